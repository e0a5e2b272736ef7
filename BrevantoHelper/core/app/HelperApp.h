#pragma once

#include <string>

#include "core/model/HelperModel.h"
#include "runtime/Executor.h"

namespace brevanto {

// How the helper process is put together: the real services behind the model, and the
// headless run on a main loop that shares the network thread. The panel's run lives with
// the Qt code.
class HelperApp {
public:
    // The model's services for this process on `loop`: user defaults under $XDG_CONFIG_HOME,
    // the Keychain, logind's sleep signal, this system's facts, the real server, and the
    // platform with the controllers wired to it.
    static HelperEnvironment environment(const MainLoopPtr& loop);

    // The desktop the helper acts on: the real Linux forms this machine offers, or, with
    // BREVANTO_SIMULATED_DESKTOP=1, the simulated desktop seeded with its demo world.
    // `defaults` keeps what the real forms remember between runs (the desktop portal's grant);
    // the forms' detached tasks run on `pool` (unset: the runtime library's shared pool).
    static std::shared_ptr<PlatformBundle> platform(const MainLoopPtr& loop,
                                                    const std::shared_ptr<UserDefaults>& defaults = nullptr,
                                                    std::shared_ptr<BackgroundPool> pool = nullptr);
    static bool simulatedDesktopWanted();

    // Whether a desktop session is named to show the status item (DISPLAY, WAYLAND_DISPLAY, or
    // Qt's own platform choice QT_QPA_PLATFORM).
    static bool hasDisplay();
    // The variables that name it, for log lines: "DISPLAY=:1, WAYLAND_DISPLAY=wayland-0".
    static std::string displayNames();

    // The local channel for this user's commands (`brevanto-helper pairing`, a second start)
    // with the pairing approval behind it; none, with a log line, when it cannot be opened.
    static std::shared_ptr<void> openLocalChannel(const std::shared_ptr<HelperModel>& model, bool hasPanel);

    // Runs the helper without a status item on the calling thread; ends the process.
    [[noreturn]] static void runHeadless();
};

}  // namespace brevanto
