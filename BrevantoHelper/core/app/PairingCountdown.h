#pragma once

// What the pairing card and the local approval command both show of a request: the code in
// two groups and the time left for it.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/Clock.h"

namespace brevanto::menu {

// Whole seconds left until `expires`, rounded up; 0 once less than one is left.
std::int64_t secondsLeft(WallTime expires, WallTime now);
// "m:ss", e.g. "2:00", "0:09"; never negative.
std::string countdownTime(WallTime expires, WallTime now);

// The code as two groups of three characters ("012 345"); a code that is not six characters
// long shows as it is.
std::string groupedCode(std::string_view code);

}  // namespace brevanto::menu
