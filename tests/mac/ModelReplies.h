#pragma once

// Sends a phone's request to a model on virtual time and waits (virtually) for its reply.

#include <optional>

#include "core/model/HelperModel.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

inline Message sendAndWait(HelperModel& model, ManualLoop& loop, const Message& request,
                           Duration step = milliseconds(100), int steps = 30) {
    std::optional<Message> reply;
    model.handle(request, ClientID{1}, [&](Message m) { reply = std::move(m); });
    loop.runUntilIdle();
    for (int i = 0; i < steps && !reply; ++i) loop.advanceBy(step);
    return reply.value_or(Message(msg::failure{"no reply"}));
}

}  // namespace brevanto::testing
