/*
 * Gives every caller over the same world one shared registry, created when the world is first
 * asked for it.
 */
#include "platform/sim/SimulatedNetwork.h"

namespace brevanto {

namespace {

struct NetworkState {
    std::shared_ptr<InProcessRegistry> registry = InProcessRegistry::create();
};

}  // namespace

std::shared_ptr<InProcessRegistry> simulatedNetwork(const SimulatedDesktopPtr& world) {
    auto held = world->lock();
    return world->part<NetworkState>(held).registry;
}

}  // namespace brevanto
