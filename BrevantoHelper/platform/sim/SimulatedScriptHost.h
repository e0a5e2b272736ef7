#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScriptHost.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct ScriptsState {
    // The scripts the simulated desktop understands, by their exact source. Called without the
    // world's lock; a script that changes the world takes it itself.
    using Script = std::function<ScriptOutcome(SimulatedDesktop& world)>;
    std::map<std::string, Script> known;
    std::vector<std::string> journal;  // every source run, in order
    std::optional<ScriptOutcome> nextOutcome;  // answers the next run in place of the script
};

// Runs the scripts of the simulated desktop; a source it does not know gives no script object.
class SimulatedScriptHost final : public ScriptHost {
public:
    explicit SimulatedScriptHost(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    ScriptOutcome execute(const std::string& source) override;

    // The simulation's side.
    void add(const std::string& source, ScriptsState::Script script);
    void answerNext(ScriptOutcome outcome);
    std::vector<std::string> journal() const;

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
