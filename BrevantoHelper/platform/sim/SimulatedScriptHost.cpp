/*
 * Runs scripts along two separate routes that share the world's ScriptsState. The host's execute()
 * looks a source up among the added scripts and calls it at once. Scripts from create() must be
 * compiled first, which picks a behaviour from the taught texts or patterns, and then run that
 * behaviour with the captured groups. Both routes choose what to call under the world's lock and
 * call it after letting go, because scripts and behaviours may take the lock themselves.
 */
#include "platform/sim/SimulatedScriptHost.h"

#include <regex.h>

#include <stdexcept>

namespace brevanto {

// Owns the compiled expression. The flag makes the destructor free it only after regcomp
// succeeded; freeing one that failed to compile is undefined.
struct ScriptsState::CompiledPattern {
    regex_t expression{};
    std::size_t groups = 0;
    bool made = false;
    ~CompiledPattern() {
        if (made) regfree(&expression);
    }
};

namespace {

std::shared_ptr<const ScriptsState::CompiledPattern> compilePattern(const std::string& expression) {
    auto compiled = std::make_shared<ScriptsState::CompiledPattern>();
    if (regcomp(&compiled->expression, expression.c_str(), REG_EXTENDED) != 0) {
        throw std::invalid_argument("not an extended expression: " + expression);
    }
    compiled->made = true;
    // The number of parenthesised groups, which sizes the match array in matchWhole.
    compiled->groups = compiled->expression.re_nsub;
    return compiled;
}

// The groups of a match of the whole text; none when it does not match all of it.
std::optional<std::vector<std::string>> matchWhole(const ScriptsState::CompiledPattern& pattern, const std::string& text) {
    // Slot 0 holds the whole match and the groups start at 1, hence one more than the group count.
    std::vector<regmatch_t> found(pattern.groups + 1);
    // regexec reads a C string and would stop at an embedded NUL, judging only the part before it.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (regexec(&pattern.expression, text.c_str(), found.size(), found.data(), 0) != 0) return std::nullopt;
    // regexec also finds matches inside a text, so the bounds are compared: the expression b finds
    // a match in abc at 1 to 2, which is refused because it does not cover 0 to 3.
    if (found[0].rm_so != 0 || static_cast<std::size_t>(found[0].rm_eo) != text.size()) return std::nullopt;
    std::vector<std::string> groups;
    for (std::size_t i = 1; i < found.size(); ++i) {
        // A group that took no part in the match has offset -1. It becomes an empty string so
        // later groups keep their index: (a)|(b) on b gives an empty string, then b.
        if (found[i].rm_so < 0) {
            groups.emplace_back();
        } else {
            groups.push_back(text.substr(static_cast<std::size_t>(found[i].rm_so),
                                         static_cast<std::size_t>(found[i].rm_eo - found[i].rm_so)));
        }
    }
    return groups;
}

// A script object of the simulated desktop: compiling looks its text up among the taught ones.
class SimulatedScript final : public Script {
public:
    SimulatedScript(SimulatedDesktopPtr world, std::string source) : world_(std::move(world)), source_(std::move(source)) {}

    std::optional<ScriptErrorInfo> compile() override {
        auto held = world_->lock();
        auto& state = world_->part<ScriptsState>(held);
        state.compiles.push_back(source_);
        // Exact texts win over patterns, whatever the order they were taught in.
        if (auto found = state.texts.find(source_); found != state.texts.end()) {
            // The behaviour is copied into the script, so teaching the text anew affects this
            // object only when it is compiled again.
            behaviour_ = found->second;
            return std::nullopt;
        }
        // The first pattern that matches wins, so among overlapping expressions the one taught
        // earlier decides.
        for (const auto& pattern : state.patterns) {
            auto groups = matchWhole(*pattern.expression, source_);
            if (!groups) continue;
            behaviour_ = pattern.behaviour;
            captures_ = std::move(*groups);
            return std::nullopt;
        }
        ScriptErrorInfo refused = ScriptErrorInfo::make(SimulatedScriptHost::unknownTextError,
                                                        "Expected end of line, etc. but found unknown token.");
        refused.entries[ScriptErrorInfo::briefMessageKey] =
            ScriptValue::text("The simulated desktop does not know this script.");
        return refused;
    }

    // Records the run and reads its duration and any queued failure under the lock, then waits and
    // calls the behaviour without it. A failing run takes its full time too.
    ScriptRun execute() override {
        Duration time = Duration::zero();
        {
            auto held = world_->lock();
            auto& state = world_->part<ScriptsState>(held);
            state.runs.push_back(source_);
            if (auto slow = state.runTime.find(source_); slow != state.runTime.end()) time = slow->second;
            // The queue stays in the map once its last failure is used, so it is checked for being
            // empty as well. A queued failure comes before the check for a compiled behaviour, so
            // it also answers a script that was never compiled.
            if (auto failing = state.failures.find(source_); failing != state.failures.end() && !failing->second.empty()) {
                ScriptErrorInfo error = std::move(failing->second.front());
                failing->second.pop_front();
                // Released before the wait, so that other users of the world are not held up for
                // the length of the run.
                held.unlock();
                pause(time);
                return error;
            }
        }
        pause(time);
        if (!behaviour_) return ScriptErrorInfo::make(-2700, "not compiled");
        return behaviour_(*world_, captures_);
    }

private:
    // Only a run that takes time waits: a virtual wait needs a queue's job.
    void pause(Duration time) const {
        if (time > Duration::zero()) world_->runtime().sleeper->sleep(time);
    }

    SimulatedDesktopPtr world_;
    std::string source_;
    ScriptsState::Behaviour behaviour_;
    std::vector<std::string> captures_;
};

}  // namespace

ScriptOutcome SimulatedScriptHost::execute(const std::string& source) {
    ScriptsState::Script script;
    {
        auto held = world_->lock();
        auto& state = world_->part<ScriptsState>(held);
        state.journal.push_back(source);
        // The prepared outcome serves one call, whatever the source. That call is still in the
        // journal, but the script added for the source does not run.
        if (state.nextOutcome) {
            ScriptOutcome outcome = std::move(*state.nextOutcome);
            state.nextOutcome.reset();
            return outcome;
        }
        // The function is copied out, so it can be called after the lock is released even if add()
        // replaces the entry meanwhile.
        if (auto found = state.known.find(source); found != state.known.end()) script = found->second;
    }
    if (!script) return ScriptOutcome{false, std::nullopt, std::nullopt};
    return script(*world_);
}

ScriptPtr SimulatedScriptHost::create(const std::string& source) {
    {
        auto held = world_->lock();
        // Checked only at creation: refusing a source later leaves script objects already handed
        // out working.
        if (world_->part<ScriptsState>(held).uncreatable.count(source) != 0) return nullptr;
    }
    return std::make_shared<SimulatedScript>(world_, source);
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

void SimulatedScriptHost::teach(const std::string& text, ScriptsState::Behaviour behaviour) {
    auto held = world_->lock();
    world_->part<ScriptsState>(held).texts[text] = std::move(behaviour);
}

void SimulatedScriptHost::teachPattern(const std::string& expression, ScriptsState::Behaviour behaviour) {
    // Compiled before anything is changed, so an invalid expression throws and leaves the taught
    // patterns as they were.
    auto compiled = compilePattern(expression);
    auto held = world_->lock();
    auto& patterns = world_->part<ScriptsState>(held).patterns;
    for (auto& pattern : patterns) {
        // Replacing in place keeps the pattern's position, and with it its precedence over later
        // patterns.
        if (pattern.source == expression) {
            pattern.behaviour = std::move(behaviour);
            return;
        }
    }
    patterns.push_back({expression, std::move(compiled), std::move(behaviour)});
}

// Applies the same tests as a script's compile() but adds nothing to the record of compiles.
bool SimulatedScriptHost::knows(const std::string& text) const {
    auto held = world_->lock();
    const auto& state = world_->part<ScriptsState>(held);
    if (state.texts.count(text) != 0) return true;
    for (const auto& pattern : state.patterns) {
        if (matchWhole(*pattern.expression, text)) return true;
    }
    return false;
}

void SimulatedScriptHost::failNextRun(const std::string& text, ScriptErrorInfo error) {
    auto held = world_->lock();
    // Failures are used up in order: two calls for one text make its next two runs fail, and the
    // third runs normally.
    world_->part<ScriptsState>(held).failures[text].push_back(std::move(error));
}

void SimulatedScriptHost::setRunTime(const std::string& text, Duration time) {
    auto held = world_->lock();
    world_->part<ScriptsState>(held).runTime[text] = time;
}

void SimulatedScriptHost::refuseCreate(const std::string& source) {
    auto held = world_->lock();
    world_->part<ScriptsState>(held).uncreatable.insert(source);
}

std::vector<std::string> SimulatedScriptHost::compiles() const {
    auto held = world_->lock();
    return world_->part<ScriptsState>(held).compiles;
}

std::vector<std::string> SimulatedScriptHost::runs() const {
    auto held = world_->lock();
    return world_->part<ScriptsState>(held).runs;
}

}  // namespace brevanto
