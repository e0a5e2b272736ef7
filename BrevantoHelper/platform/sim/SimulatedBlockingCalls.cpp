/*
 * Logs the label of the place where a blocking call ran, but only while recording is on. The flag
 * and the list live in the world, so every recorder on one world shares them.
 */
#include "platform/sim/SimulatedBlockingCalls.h"

#include "runtime/CurrentExecutor.h"

namespace brevanto {

void noteBlockingCall(SimulatedDesktop& world, const char* what) {
    auto held = world.lock();
    auto& state = world.part<BlockingCallsState>(held);
    if (!state.recording) return;
    std::string where;
    // The main loop is tested first; a thread with no current executor leaves the label empty.
    if (world.runtime().mainLoop->isCurrent()) {
        where = world.runtime().mainLoop->label();
    } else if (const Executor* running = currentExecutor()) {
        where = running->label();
    }
    state.calls.push_back({what, std::move(where)});
}

void SimulatedBlockingCalls::record(bool on) {
    auto held = world_->lock();
    world_->part<BlockingCallsState>(held).recording = on;
}

std::vector<BlockingCall> SimulatedBlockingCalls::calls() const {
    auto held = world_->lock();
    return world_->part<BlockingCallsState>(held).calls;
}

void SimulatedBlockingCalls::clear() {
    auto held = world_->lock();
    world_->part<BlockingCallsState>(held).calls.clear();
}

}  // namespace brevanto
