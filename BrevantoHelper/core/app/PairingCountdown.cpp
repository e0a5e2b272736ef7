/*
 * Turns a pairing request's expiry and code into the text shown to the user, with countdownTime
 * built on secondsLeft.
 */
#include "core/app/PairingCountdown.h"

#include <cmath>
#include <cstdio>

namespace brevanto::menu {

std::int64_t secondsLeft(WallTime expires, WallTime now) {
    const double left = std::chrono::duration<double>(expires - now).count();
    // 0.4 s left counts as 1, so 0 comes from the expiry on, when the difference is zero or
    // negative.
    const double whole = std::ceil(left);
    return whole < 1 ? 0 : static_cast<std::int64_t>(whole);
}

std::string countdownTime(WallTime expires, WallTime now) {
    const std::int64_t seconds = secondsLeft(expires, now);
    char text[32];
    // 125 s gives 2:05; minutes are not split into hours, so 3600 s gives 60:00.
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::string groupedCode(std::string_view code) {
    if (code.size() != 6) return std::string(code);
    return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

}  // namespace brevanto::menu
