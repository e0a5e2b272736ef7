#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// What an in-process tool of the simulated desktop answers.
struct ToolResult {
    ExitStatus status;
    std::string output;
    std::string error;
};

struct LauncherState {
    // The simulated desktop's own tools by program path. Called without the world's lock; a
    // tool that changes the world takes it itself.
    using Tool = std::function<ToolResult(const std::vector<std::string>& argv)>;
    std::map<std::string, Tool> tools;
    // Every argument vector launched, in order, tools of the desktop or real ones.
    std::vector<std::vector<std::string>> launched;
};

// The launcher of the simulated desktop: the desktop's own tools (registered by the simulated
// services that stand behind them) answer in-process, with effects the world's readers see;
// every other program is handed to the real launcher, so tests can still point a tool path at
// a script.
class SimulatedLauncher final : public ProcessLauncher {
public:
    SimulatedLauncher(SimulatedDesktopPtr world, std::shared_ptr<ProcessLauncher> real)
        : world_(std::move(world)), real_(std::move(real)) {}

    Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) override;
    // The simulated apps' processes exist while they run; other pids are the real machine's.
    bool processExists(std::int32_t pid) override;

    void addTool(const std::string& path, LauncherState::Tool tool);
    std::vector<std::vector<std::string>> launched() const;

private:
    SimulatedDesktopPtr world_;
    std::shared_ptr<ProcessLauncher> real_;
};

}  // namespace brevanto
