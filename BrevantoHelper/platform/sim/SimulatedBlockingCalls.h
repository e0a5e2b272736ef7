#pragma once

#include <string>
#include <vector>

#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// One call that waits on a real desktop (a sound server's answer, a tool's exit, an X round
// trip), with where it ran: the main loop's label, a queue's label, or "" on a pool thread.
struct BlockingCall {
    std::string what;
    std::string where;
    friend bool operator==(const BlockingCall&, const BlockingCall&) = default;
};

struct BlockingCallsState {
    bool recording = false;
    std::vector<BlockingCall> calls;
};

// Records `what` while a test records; the simulated services call it at their blocking calls.
void noteBlockingCall(SimulatedDesktop& world, const char* what);

// Where the blocking calls ran, so tests can show that none of them holds the main loop.
// Off until a test starts it: the simulated helper runs for hours.
class SimulatedBlockingCalls {
public:
    explicit SimulatedBlockingCalls(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    void record(bool on);
    std::vector<BlockingCall> calls() const;
    void clear();

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
