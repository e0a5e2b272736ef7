#pragma once

// System Events' dark-mode scripts as the switches send them, written apart from the helper's
// own, taught to a simulated desktop: a text that drifts is refused there.

#include "platform/sim/SimulatedSwitchWorld.h"

namespace brevanto::testing {

inline constexpr const char* kGoldenDarkOn =
    "tell application \"System Events\" to tell appearance preferences to set dark mode to true";
inline constexpr const char* kGoldenDarkOff =
    "tell application \"System Events\" to tell appearance preferences to set dark mode to false";

inline void teachGoldenDarkMode(const SimulatedDesktopPtr& world) { teachDarkMode(world, kGoldenDarkOn, kGoldenDarkOff); }

}  // namespace brevanto::testing
