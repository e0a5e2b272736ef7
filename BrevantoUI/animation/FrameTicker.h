#pragma once

#include <map>
#include <memory>

#include "runtime/Executor.h"

namespace brevanto {

// The one frame clock of the kit's animations, on the main loop's time. Its timer runs only
// while some animation is under way, so an idle panel costs no wake-ups, and tests step it
// with the manual loop.
class FrameTicker : public std::enable_shared_from_this<FrameTicker> {
public:
    static constexpr Duration kFrame = std::chrono::milliseconds(16);

    static std::shared_ptr<FrameTicker> create(MainLoopPtr loop);
    explicit FrameTicker(MainLoopPtr loop) : loop_(std::move(loop)) {}
    ~FrameTicker();
    FrameTicker(const FrameTicker&) = delete;
    FrameTicker& operator=(const FrameTicker&) = delete;

    TimePoint now() const { return loop_->now(); }
    // The main loop whose clock this is; one-shot timers of the widgets run on it.
    const MainLoopPtr& loop() const { return loop_; }

    // Calls `frame` on every tick until `until` has passed, the last call at or after it.
    // A later call with the same key replaces the earlier one. Main loop only.
    void run(const void* key, TimePoint until, Job frame);
    void stop(const void* key);
    bool active() const { return timer_ != 0; }

private:
    struct Entry {
        TimePoint until;
        Job frame;
    };
    void tick();

    MainLoopPtr loop_;
    std::map<const void*, Entry> entries_;
    TimerID timer_ = 0;
};

using FrameTickerPtr = std::shared_ptr<FrameTicker>;

}  // namespace brevanto
