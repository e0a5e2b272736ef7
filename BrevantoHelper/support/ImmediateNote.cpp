/*
 * Guards synchronous delivery of notifications: firing first checks that the current executor is
 * the main loop, and only then runs the handler on the caller's stack.
 */
#include "support/ImmediateNote.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "runtime/CurrentExecutor.h"
#include "runtime/Executor.h"

namespace brevanto {
namespace {

bool onMainLoop() {
    const auto* loop = dynamic_cast<const MainLoop*>(currentExecutor());
    return loop != nullptr && loop->isCurrent();
}

}  // namespace

// Rejecting an empty handler here lets fire call it unchecked. The private constructor rules out
// make_shared.
std::shared_ptr<ImmediateNote> ImmediateNote::create(Handler handler) {
    if (!handler) throw std::invalid_argument("ImmediateNote needs a handler");
    return std::shared_ptr<ImmediateNote>(new ImmediateNote(std::move(handler)));
}

ImmediateNote::ImmediateNote(Handler handler) : handler_(std::move(handler)) {}

void ImmediateNote::fire(const Notification& notification) const {
    if (!onMainLoop()) {
        std::fprintf(stderr, "ImmediateNote::fire(%s) called off the main loop\n", notification.name.c_str());
        // Aborts before the handler has touched anything.
        std::abort();
    }
    handler_(notification);
}

}  // namespace brevanto
