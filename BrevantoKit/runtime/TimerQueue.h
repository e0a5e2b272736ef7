#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/Clock.h"

namespace brevanto {

class Executor;

// Ordered one-shot and repeating jobs; the owner guards it with its own lock.
// Jobs due at the same time run in the order they were scheduled.
class TimerQueue {
public:
    struct Ready {
        TimerID id = 0;
        Job job;
        Executor* owner = nullptr;
        bool repeating = false;
    };

    TimerID add(TimePoint due, Duration interval, Job job, Executor* owner);
    void cancel(TimerID id);
    std::optional<TimePoint> nextDue() const;
    // Takes the earliest job due at or before `now`. A repeating job stays
    // registered and is rescheduled by `finished`, unless cancelled meanwhile.
    std::optional<Ready> takeDue(TimePoint now);
    void finished(const Ready& ready, TimePoint now);
    bool empty() const { return entries_.empty(); }
    void clear();

private:
    struct Entry {
        TimePoint due;
        Duration interval{};  // zero for one-shot jobs
        Job job;
        Executor* owner = nullptr;
        std::uint64_t order = 0;
        bool running = false;
    };
    using Key = std::pair<TimePoint, std::uint64_t>;

    std::unordered_map<TimerID, Entry> entries_;
    std::map<Key, TimerID> schedule_;
    TimerID nextID_ = 1;
    std::uint64_t nextOrder_ = 1;
};

}  // namespace brevanto
