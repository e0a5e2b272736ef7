#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace brevanto {

// One helper per set of settings: two at once would share an identity, a settings file and a
// log. The running helper holds an exclusive lock on a file beside its settings, with its pid
// in it; the lock goes with the process, however it ends.
class SingleInstance {
public:
    struct Outcome {
        bool acquired = false;
        // The helper that holds the lock, when it could be read.
        std::optional<pid_t> holder;
        // Why the lock could not be checked at all (the helper then runs anyway).
        std::optional<std::string> problem;
    };

    // Takes the lock on `file` (made with its folder when missing) and keeps it for the life
    // of the process; never released.
    static Outcome acquire(const std::filesystem::path& file);

    // "already running (pid 1234)", or "already running" when the pid is unknown.
    static std::string alreadyRunning(const std::optional<pid_t>& holder);
};

}  // namespace brevanto
