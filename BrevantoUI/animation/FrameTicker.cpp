/*
 * Drives many keyed animations from one repeating timer on the main loop. run() stores a job and
 * starts the timer if none is going, and each tick calls the stored jobs, dropping those whose
 * time is up. When the map is empty, stop() or the tick cancels the timer.
 */
#include "animation/FrameTicker.h"

#include <vector>

namespace brevanto {

std::shared_ptr<FrameTicker> FrameTicker::create(MainLoopPtr loop) {
    return std::make_shared<FrameTicker>(std::move(loop));
}

FrameTicker::~FrameTicker() {
    if (timer_ != 0) loop_->cancel(timer_);
}

void FrameTicker::run(const void* key, TimePoint until, Job frame) {
    entries_[key] = Entry{until, std::move(frame)};
    if (timer_ == 0) {
        // A strong pointer here would let the timer keep its ticker alive, and the destructor
        // would not get to cancel it.
        std::weak_ptr<FrameTicker> weak = weak_from_this();
        timer_ = loop_->every(kFrame, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
}

void FrameTicker::stop(const void* key) {
    entries_.erase(key);
    if (entries_.empty() && timer_ != 0) {
        loop_->cancel(timer_);
        timer_ = 0;
    }
}

void FrameTicker::tick() {
    const TimePoint now = loop_->now();
    // A frame may start or stop other animations; work on a snapshot of the keys.
    std::vector<const void*> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    for (const void* key : keys) {
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;
        const bool last = it->second.until <= now;
        // Copied, since the job may replace or stop its own entry while it runs.
        Job frame = it->second.frame;
        // Erased before the call, so a job that runs its key again keeps the new entry.
        if (last) entries_.erase(it);
        if (frame) frame();
    }
    if (entries_.empty() && timer_ != 0) {
        loop_->cancel(timer_);
        timer_ = 0;
    }
}

}  // namespace brevanto
