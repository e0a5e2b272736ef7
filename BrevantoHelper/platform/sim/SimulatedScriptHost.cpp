#include "platform/sim/SimulatedScriptHost.h"

namespace brevanto {

ScriptOutcome SimulatedScriptHost::execute(const std::string& source) {
    ScriptsState::Script script;
    {
        auto held = world_->lock();
        auto& state = world_->part<ScriptsState>(held);
        state.journal.push_back(source);
        if (state.nextOutcome) {
            ScriptOutcome outcome = std::move(*state.nextOutcome);
            state.nextOutcome.reset();
            return outcome;
        }
        if (auto found = state.known.find(source); found != state.known.end()) script = found->second;
    }
    if (!script) return ScriptOutcome{false, std::nullopt, std::nullopt};
    return script(*world_);
}

void SimulatedScriptHost::add(const std::string& source, ScriptsState::Script script) {
    auto held = world_->lock();
    world_->part<ScriptsState>(held).known[source] = std::move(script);
}

void SimulatedScriptHost::answerNext(ScriptOutcome outcome) {
    auto held = world_->lock();
    world_->part<ScriptsState>(held).nextOutcome = std::move(outcome);
}

std::vector<std::string> SimulatedScriptHost::journal() const {
    auto held = world_->lock();
    return world_->part<ScriptsState>(held).journal;
}

}  // namespace brevanto
