#pragma once

#include <memory>

#include "link/InProcessRegistry.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// The simulated desktop's local network: one in-process DNS-SD registry, where tests put the
// services (AirPlay speakers) that the helper's browsers find.
std::shared_ptr<InProcessRegistry> simulatedNetwork(const SimulatedDesktopPtr& world);

}  // namespace brevanto
