#pragma once

// Keeps peers that nobody vouches for from filling the log: lets a burst of lines through,
// then one more each `interval`, and says how many it held back with the next line it lets
// through. Thread-safe; the log is written outside its lock.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/Clock.h"

namespace brevanto {

class LogRateLimit {
public:
    using Log = std::function<void(const std::string& line)>;
    using Now = std::function<TimePoint()>;

    // `area` and `subject` make the note of what was held back: "[control] left out 12 lines
    // about unauthenticated connections".
    LogRateLimit(std::string area, std::string subject, std::size_t burst, Duration interval, Now now);

    // Writes `line` to `log`, after the note when lines were held back, or holds it back.
    void write(const Log& log, const std::string& line);

private:
    const std::string area_;
    const std::string subject_;
    const double burst_;
    const Duration interval_;
    const Now now_;

    std::mutex lock_;
    double tokens_;
    TimePoint last_{};
    bool started_ = false;
    std::size_t heldBack_ = 0;
};

}  // namespace brevanto
