/*
 * Keeps timers in two maps: one holds each timer by id, the other sorts the waiting ones by due
 * time and then by order number. A caller takes a due job, runs it and reports back through
 * finished(), which puts a repeating timer into the schedule again. Between those two calls a
 * repeating timer is registered but not scheduled.
 */
#include "runtime/TimerQueue.h"

namespace brevanto {

TimerID TimerQueue::add(TimePoint due, Duration interval, Job job, Executor* owner) {
    const TimerID id = nextID_++;
    const std::uint64_t order = nextOrder_++;
    entries_.emplace(id, Entry{due, interval, std::move(job), owner, order, false});
    schedule_.emplace(Key{due, order}, id);
    return id;
}

void TimerQueue::cancel(TimerID id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // takeDue() has already removed a running timer's key, so only a waiting one has a key to
    // erase.
    if (!it->second.running) schedule_.erase(Key{it->second.due, it->second.order});
    entries_.erase(it);
}

std::optional<TimePoint> TimerQueue::nextDue() const {
    if (schedule_.empty()) return std::nullopt;
    return schedule_.begin()->first.first;
}

std::optional<TimerQueue::Ready> TimerQueue::takeDue(TimePoint now) {
    if (schedule_.empty() || schedule_.begin()->first.first > now) return std::nullopt;
    const TimerID id = schedule_.begin()->second;
    schedule_.erase(schedule_.begin());
    auto it = entries_.find(id);
    Entry& entry = it->second;
    if (entry.interval == Duration::zero()) {
        Ready ready{id, std::move(entry.job), entry.owner, false};
        entries_.erase(it);
        return ready;
    }
    entry.running = true;
    // The job is copied, not moved, because the entry needs it for the next run.
    return Ready{id, entry.job, entry.owner, true};
}

void TimerQueue::finished(const Ready& ready, TimePoint now) {
    if (!ready.repeating) return;
    auto it = entries_.find(ready.id);
    if (it == entries_.end()) return;  // cancelled while it ran
    Entry& entry = it->second;
    entry.running = false;
    TimePoint next = entry.due + entry.interval;
    // With due 10 and interval 5, finishing at 12 gives 15; finishing at 27 gives 32, skipping the
    // missed runs.
    if (next <= now) next = now + entry.interval;  // no catch-up burst after a stall
    entry.due = next;
    entry.order = nextOrder_++;
    schedule_.emplace(Key{entry.due, entry.order}, ready.id);
}

void TimerQueue::clear() {
    entries_.clear();
    schedule_.clear();
}

}  // namespace brevanto
