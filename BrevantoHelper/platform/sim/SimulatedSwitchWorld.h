#pragma once

#include <string>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedLauncher.h"

namespace brevanto {

// The system apps and tools behind the Mac switches on the simulated desktop: System Events,
// Finder and its desktop preference through the defaults and killall tools, the screen saver
// engine, and pmset for the display and the machine's sleep. Every effect is one readers of the
// world see.
void installSwitchWorld(const SimulatedDesktopPtr& world, SimulatedLauncher& launcher);

// Teaches System Events its two dark-mode scripts, as whoever sends them writes them: run
// without Automation for System Events they fail with -1743; otherwise they start System Events
// and set the appearance.
void teachDarkMode(const SimulatedDesktopPtr& world, const std::string& darkText, const std::string& lightText);

namespace simapps {
inline constexpr const char* systemEvents = "com.apple.systemevents";
inline constexpr const char* screenSaverEngine = "com.apple.ScreenSaver.Engine";
inline constexpr const char* finder = "com.apple.finder";
inline constexpr const char* systemEventsPath = "/System/Library/CoreServices/System Events.app";
inline constexpr const char* screenSaverEnginePath = "/System/Library/CoreServices/ScreenSaverEngine.app";
inline constexpr const char* finderPath = "/System/Library/CoreServices/Finder.app";
}  // namespace simapps

}  // namespace brevanto
