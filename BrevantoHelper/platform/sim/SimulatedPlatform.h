#pragma once

#include <memory>

#include "platform/PlatformBundle.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// Every member over the one simulated world; programs the world does not know go to the real
// launcher.
std::shared_ptr<PlatformBundle> simulatedPlatform(const SimulatedDesktopPtr& world);

// The small demo world of BREVANTO_SIMULATED_DESKTOP=1: a trusted desktop with a few apps
// running, one of them in front. Each simulated service adds its own seed below the others.
void seedDemoWorld(const SimulatedDesktopPtr& world);

}  // namespace brevanto
