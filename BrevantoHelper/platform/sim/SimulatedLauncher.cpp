/*
 * Answers program launches from a table of in-process tools and passes the others to a real
 * launcher. The first argument is looked up as an exact path, and a tool's result is wrapped in a
 * child process that has already ended, so waiting on it returns at once.
 */
#include "platform/sim/SimulatedLauncher.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

namespace {

// A tool that ran in-process: it has ended by the time anyone looks.
class EndedTool final : public ChildProcess {
public:
    EndedTool(ToolResult result, const LaunchOptions& options) : status_(result.status) {
        // Output that was not asked for stays empty; the rest is cut to its first keepBytes bytes,
        // so "hello" with a limit of 3 becomes "hel".
        if (options.captureOutput) output_ = result.output.substr(0, options.keepBytes);
        if (options.captureError) error_ = result.error.substr(0, options.keepBytes);
    }
    int pid() const override { return 0; }
    ExitStatus wait() override { return status_; }
    std::optional<ExitStatus> waitFor(Duration) override { return status_; }
    bool terminate() override { return false; }
    std::string output() const override { return output_; }
    std::string errorOutput() const override { return error_; }

private:
    ExitStatus status_;
    std::string output_;
    std::string error_;
};

}  // namespace

ProcessLauncher::Launched SimulatedLauncher::launch(const std::vector<std::string>& argv,
                                                    const LaunchOptions& options) {
    noteBlockingCall(*world_, "launcher.launch");
    // The tool is copied out so that it can run after the lock is released; the copy also stays
    // valid if addTool replaces the entry meanwhile.
    LauncherState::Tool tool;
    {
        auto held = world_->lock();
        auto& state = world_->part<LauncherState>(held);
        state.launched.push_back(argv);
        // An empty argument vector is still recorded, then goes to the real launcher.
        if (!argv.empty()) {
            if (auto it = state.tools.find(argv.front()); it != state.tools.end()) tool = it->second;
        }
    }
    if (tool) return {std::make_shared<EndedTool>(tool(argv), options), std::nullopt};
    return real_->launch(argv, options);
}

bool SimulatedLauncher::processExists(std::int32_t pid) {
    if (pid <= 0) return false;
    {
        auto held = world_->lock();
        // A terminated app that still has an entry answers false here, without asking the real
        // machine, where the same pid may belong to an unrelated process.
        if (auto* entry = world_->part<AppsState>(held).find(pid)) return !entry->app.terminated;
    }
    return real_ && real_->processExists(pid);
}

void SimulatedLauncher::addTool(const std::string& path, LauncherState::Tool tool) {
    auto held = world_->lock();
    world_->part<LauncherState>(held).tools[path] = std::move(tool);
}

std::vector<std::vector<std::string>> SimulatedLauncher::launched() const {
    auto held = world_->lock();
    return world_->part<LauncherState>(held).launched;
}

}  // namespace brevanto
