/*
 * Process-wide setup: makes SIGPIPE ignored and fills in the session bus address from the runtime
 * folder when the environment has none.
 */
#include "runtime/Process.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace brevanto {

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

std::string sessionBusAddress(std::string_view runtimeDirectory) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    std::string path(runtimeDirectory);
    path += "/bus";
    for (const char c : path) {
        // Unsigned, because a negative char would make `byte >> 4` a negative index into `hex`. A
        // space (0x20) becomes "%20", while "/run/user/1000" passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '_' || byte == '/' || byte == '.' || byte == '\\' || byte == '*';
        if (plain) {
            address += c;
        } else {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 0x0F];
        }
    }
    return address;
}

void pinSessionBus() {
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address set to the empty string counts as unset.
    if (named != nullptr && named[0] != '\0') return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is passed over like a missing one, and the uid's folder is used.
    const std::string folder =
        runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/run/user/" + std::to_string(::getuid());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBusAddress(folder).c_str(), 1);
}

}  // namespace brevanto
