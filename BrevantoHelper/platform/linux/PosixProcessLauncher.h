#pragma once

#include "platform/ProcessLauncher.h"

namespace brevanto {

// Real processes through spawnProcess(). Each tool gets a watcher thread of its own that drains
// its captured streams while it runs, notices its end through a pidfd and reaps it; once the
// tool has ended, the watcher waits at most 100 ms more for the pipes to close, since a
// grandchild may still hold them. Termination goes through the pidfd, so a reaped tool whose
// pid was reused is never signalled.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) override;
};

}  // namespace brevanto
