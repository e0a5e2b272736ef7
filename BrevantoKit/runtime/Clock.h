#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brevanto {

// Monotonic time drives every timer; wall time only stamps values that phones see.
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using Job = std::function<void()>;
// 0 never names a timer, so it can stand for "no timer".
using TimerID = std::uint64_t;

inline constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline constexpr Duration milliseconds(std::int64_t ms) { return std::chrono::milliseconds(ms); }

inline double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of stored records.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
double toReferenceSeconds(WallTime t);
WallTime fromReferenceSeconds(double seconds);

}  // namespace brevanto
