/*
 * Converts wall time to and from seconds since 2001 by shifting the Unix count: Unix second
 * 978307210 becomes 10, and earlier times become negative.
 */
#include "runtime/Clock.h"

namespace brevanto {

double toReferenceSeconds(WallTime t) {
    const auto sinceUnix = std::chrono::duration<double>(t.time_since_epoch()).count();
    return sinceUnix - static_cast<double>(kReferenceDateUnixSeconds);
}

WallTime fromReferenceSeconds(double seconds) {
    const auto sinceUnix = std::chrono::duration<double>(seconds + static_cast<double>(kReferenceDateUnixSeconds));
    return WallTime(std::chrono::duration_cast<WallTime::duration>(sinceUnix));
}

}  // namespace brevanto
