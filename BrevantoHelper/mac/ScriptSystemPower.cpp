#include "mac/ScriptSystemPower.h"

#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/ProcessLauncher.h"

namespace brevanto::mac {

namespace {

constexpr std::uint16_t kKeyQ = 12;
constexpr std::uint64_t kControlCommand = 0x40000 | 0x100000;

}  // namespace

ScriptSystemPower::ScriptSystemPower(std::shared_ptr<ProcessLauncher> launcher, std::shared_ptr<KeyEvents> keys,
                                     std::shared_ptr<Accessibility> accessibility, std::string pmset)
    : launcher_(std::move(launcher)),
      keys_(std::move(keys)),
      accessibility_(std::move(accessibility)),
      pmset_(std::move(pmset)) {}

PowerOutcome ScriptSystemPower::lock() {
    using Kind = PowerOutcome::Kind;
    if (!accessibility_ || !accessibility_->isProcessTrusted()) return {Kind::notAllowed, {}, std::nullopt};
    if (!keys_ || !keys_->canMakeKeyEvent(kKeyQ)) return {Kind::unavailable, "no key event", std::nullopt};
    // Control-Command-Q: the system's own shortcut that locks the screen. Both halves are
    // posted; one that did not go out means the screen did not lock.
    const bool down = keys_->postKey(kKeyQ, true, kControlCommand);
    const bool up = keys_->postKey(kKeyQ, false, kControlCommand);
    if (!down || !up) return {Kind::failed, "no key event", std::nullopt};
    return {};
}

PowerOutcome ScriptSystemPower::sleep() { return runPmset("sleepnow"); }

PowerOutcome ScriptSystemPower::displayOff() { return runPmset("displaysleepnow"); }

PowerOutcome ScriptSystemPower::runPmset(const std::string& action) {
    using Kind = PowerOutcome::Kind;
    if (!launcher_) return {Kind::unavailable, "no program to start", std::nullopt};
    const ProcessLauncher::Launched launched = launcher_->launch({pmset_, action});
    if (!launched.process) {
        // The launcher names the tool first; the outcome carries only why it did not start.
        std::string why = launched.error.value_or("no program to start");
        const std::string prefix = toolName(pmset_) + ": ";
        if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
        return {Kind::unavailable, why, std::nullopt};
    }
    const ExitStatus status = launched.process->wait();
    if (status.succeeded()) return {};
    return {Kind::failed, {}, status.code};
}

}  // namespace brevanto::mac
