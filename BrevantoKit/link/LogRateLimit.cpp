/*
 * Runs a token bucket: a line spends one token or is only counted, and elapsed time refills the
 * bucket in fractions up to burst_.
 */
#include "link/LogRateLimit.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace brevanto {

LogRateLimit::LogRateLimit(std::string area, std::string subject, std::size_t burst, Duration interval, Now now)
    : area_(std::move(area)),
      subject_(std::move(subject)),
      burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
      interval_(interval),
      now_(std::move(now)),
      tokens_(burst_) {}

void LogRateLimit::write(const Log& log, const std::string& line) {
    std::size_t heldBack = 0;
    {
        std::lock_guard guard(lock_);
        const TimePoint now = now_ ? now_() : TimePoint{};
        if (started_ && now > last_ && interval_.count() > 0) {
            // With a burst of 5 and an interval of 10 s, an empty bucket holds 0.4 after 4 s,
            // still too little, and 1.0 after 10 s.
            tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_) / interval_);
        }
        // A clock reading that goes back leaves last_ alone, so the same stretch of time cannot
        // earn tokens twice.
        if (!started_ || now > last_) last_ = now;
        started_ = true;
        if (tokens_ < 1.0) {
            ++heldBack_;
            return;
        }
        tokens_ -= 1.0;
        heldBack = std::exchange(heldBack_, 0);
    }
    if (!log) return;
    if (heldBack > 0) {
        log(area_ + " left out " + std::to_string(heldBack) + (heldBack == 1 ? " line" : " lines") + " about " +
            subject_);
    }
    log(line);
}

}  // namespace brevanto
