#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brevanto {

// How starting the screen saver went.
struct ScreenSaverStart {
    enum class Kind {
        done,
        notInstalled,  // there is no screen saver to start
        failed,        // it did not start: `message` says why
    };
    Kind kind = Kind::done;
    std::string message;
};

// The screen saver as the switches drive it: whether it shows, starting and ending it, and the
// idle time after which it starts by itself. Blocking, except start(): the caller runs it on its
// own queue.
class ScreenSaver {
public:
    using Started = std::function<void(ScreenSaverStart)>;

    virtual ~ScreenSaver() = default;
    // Whether it shows now.
    virtual bool running() = 0;
    // Starts it; `done` on the main loop.
    virtual void start(Started done) = 0;
    // Ends it where it shows; nothing where it does not.
    virtual void end() = 0;
    // Seconds without input before it starts, 0 for never; none when unset or not a number.
    virtual std::optional<std::int64_t> idleTime() = 0;
    // Writes and saves the idle time; false when it was not kept.
    virtual bool setIdleTime(std::int64_t seconds) = 0;
};

}  // namespace brevanto
