#pragma once

#include <optional>
#include <string>

namespace brevanto {

// Where a PulseAudio client would look for its server, as the environment gives it. Unset
// values stay empty.
struct PulseServerLookup {
    std::string pulseServer;     // PULSE_SERVER
    std::string display;         // DISPLAY: the X root window may name a server
    std::string runtimePath;     // PULSE_RUNTIME_PATH
    std::string xdgRuntimeDir;   // XDG_RUNTIME_DIR
    std::string home;            // HOME
    std::string xdgConfigHome;   // XDG_CONFIG_HOME
    std::string clientConfig;    // PULSE_CLIENTCONFIG
    std::string systemConfigDir = "/etc/pulse";
    std::string systemRuntimeDir = "/var/run/pulse";

    static PulseServerLookup fromEnvironment();
};

// False only when no server can answer: no server named anywhere and no socket where the
// client library looks. The sound library is then never loaded; any doubt answers true.
bool pulseServerMayAnswer(const PulseServerLookup& lookup);

}  // namespace brevanto
