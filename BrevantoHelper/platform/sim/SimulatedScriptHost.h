#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

    // What compiled scripts do: `captures` holds a pattern's groups (empty for an exact text).
    // Called on the caller's queue without the world's lock; it may sleep on the runtime.
    using Behaviour = std::function<ScriptRun(SimulatedDesktop& world, const std::vector<std::string>& captures)>;
    struct CompiledPattern;  // a POSIX extended expression, compiled
    struct Pattern {
        std::string source;  // the anchored expression, as given
        std::shared_ptr<const CompiledPattern> expression;
        Behaviour behaviour;
    };
    std::map<std::string, Behaviour> texts;  // exact texts
    std::vector<Pattern> patterns;           // texts that carry a value, tried in order
    std::set<std::string> uncreatable;       // sources that give no script object
    std::map<std::string, std::deque<ScriptErrorInfo>> failures;  // the next runs of a text fail so
    std::map<std::string, Duration> runTime;                       // how long a run of a text takes
    std::vector<std::string> compiles;  // every compile, in order, known or not
    std::vector<std::string> runs;      // every compiled script run, in order
};

// Runs the scripts of the simulated desktop. Through execute(), a source it does not know gives
// no script object. Through create(), any source gives a script object, and compiling refuses
// every text it was not taught (error -2741), so a script text that drifted from what the
// simulated app understands fails loudly.
class SimulatedScriptHost final : public ScriptHost {
public:
    // The number and message of the compile error for a text the simulation does not know.
    static constexpr std::int64_t unknownTextError = -2741;

    explicit SimulatedScriptHost(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    ScriptOutcome execute(const std::string& source) override;
    ScriptPtr create(const std::string& source) override;

    // The simulation's side.
    void add(const std::string& source, ScriptsState::Script script);
    void answerNext(ScriptOutcome outcome);
    std::vector<std::string> journal() const;

    // Teaches compiled scripts: one exact text, or a POSIX extended expression for the texts
    // that carry a value, matched against the whole text (its groups reach the behaviour). A
    // later teach of the same text or expression replaces the earlier one; an expression that
    // does not compile throws std::invalid_argument.
    void teach(const std::string& text, ScriptsState::Behaviour behaviour);
    void teachPattern(const std::string& expression, ScriptsState::Behaviour behaviour);
    // Whether compiling `text` would succeed.
    bool knows(const std::string& text) const;
    // The next run of `text` fails with `error` (queued: one per call).
    void failNextRun(const std::string& text, ScriptErrorInfo error);
    // Every run of `text` takes `time` on the runtime's clock first (zero: none).
    void setRunTime(const std::string& text, Duration time);
    // `source` gives no script object.
    void refuseCreate(const std::string& source);
    std::vector<std::string> compiles() const;
    std::vector<std::string> runs() const;

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
