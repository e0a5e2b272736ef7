/*
 * Creates the world around its runtime and runs delayed jobs only if the world still exists when
 * they come due.
 */
#include "platform/sim/SimulatedDesktop.h"

#include "platform/NotificationCenter.h"

namespace brevanto {

std::shared_ptr<SimulatedDesktop> SimulatedDesktop::create(Runtime runtime) {
    return std::shared_ptr<SimulatedDesktop>(new SimulatedDesktop(std::move(runtime)));
}

// runtime_ is declared before notifications_, so it is already in place when the notification
// center takes its main loop.
SimulatedDesktop::SimulatedDesktop(Runtime runtime)
    : runtime_(std::move(runtime)), notifications_(NotificationCenter::create(runtime_.mainLoop)) {}

void SimulatedDesktop::later(Duration delay, std::function<void(SimulatedDesktop& world)> job) {
    std::weak_ptr<SimulatedDesktop> weak = weak_from_this();
    runtime_.mainLoop->postAfter(delay, [weak, job = std::move(job)] {
        if (auto world = weak.lock()) job(*world);
    });
}

}  // namespace brevanto
