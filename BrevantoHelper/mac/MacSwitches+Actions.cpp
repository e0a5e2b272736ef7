// Lock, sleep, the System Events permission, and the runner of command-line tools.
#include "mac/MacSwitches.h"

#include "platform/AppCatalog.h"
#include "platform/AutomationPermission.h"
#include "platform/Power.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"
#include "platform/SettingsPanes.h"

namespace brevanto::mac {

void MacSwitches::perform(MacAction action, ErrorCompletion done) {
    auto self = shared_from_this();
    auto answer = [self, action, done = std::move(done)](ErrorText error) {
        if (self->log) {
            self->log(std::string("[action] ") + (action == MacAction::lock ? "lock" : "sleep") + (error ? ": " + *error : ""));
        }
        done(std::move(error));
    };
    if (action == MacAction::sleep) {
        // A machine that cannot sleep now says so first: "done" is only for a sleep to come.
        // Then the reply goes out; the machine sleeps a moment later, whatever the sleep answers.
        platform_->runtime.pool->run(
            mainLoop_, [self] { return self->platform_->power->sleepRefusal(); },
            [self, answer = std::move(answer)](std::optional<std::string> refusal) mutable {
                if (refusal) {
                    answer("sleep: " + *refusal);
                    return;
                }
                const SleeperPtr sleeper = self->platform_->runtime.sleeper;
                self->platform_->runtime.pool->submit([self, sleeper] {
                    sleeper->sleep(seconds(0.4));
                    (void)self->systemPower_->sleep();
                });
                answer(std::nullopt);
            });
        return;
    }
    // Locking talks to the display server or the session manager: off the main loop, in order
    // with the switch changes.
    scripts_->post([self, answer = std::move(answer)]() mutable {
        ErrorText error = lockError(self->systemPower_->lock());
        self->mainLoop_->post([error = std::move(error), answer = std::move(answer)]() mutable { answer(std::move(error)); });
    });
}

ErrorText MacSwitches::lockError(const PowerOutcome& outcome) {
    switch (outcome.kind) {
        case PowerOutcome::Kind::done:
            return std::nullopt;
        case PowerOutcome::Kind::notAllowed:
            return "lock: device control (Accessibility) not allowed";
        case PowerOutcome::Kind::unavailable:
        case PowerOutcome::Kind::failed:
            break;
    }
    // However it failed, no lock went out.
    return "lock: no key event";
}

ErrorText MacSwitches::displayOffError(const PowerOutcome& outcome) const {
    switch (outcome.kind) {
        case PowerOutcome::Kind::done:
            return std::nullopt;
        case PowerOutcome::Kind::unavailable:
            return toolName(tools_.pmset) + ": " + outcome.message;
        case PowerOutcome::Kind::notAllowed:
        case PowerOutcome::Kind::failed:
            break;
    }
    return endedWith(tools_.pmset, ExitStatus{static_cast<int>(outcome.code.value_or(1)), false});
}

void MacSwitches::allow(MacSwitch which, std::function<void()> done) {
    if (which != MacSwitch::darkMode) {
        mainLoop_->post(std::move(done));
        return;
    }
    auto self = shared_from_this();
    platform_->runtime.pool->run(
        mainLoop_, [self] { return self->systemEventsAccess(true); },
        [self, done = std::move(done)](std::optional<PlayerAccess> asked) {
            if (!asked || *asked == PlayerAccess::denied) {
                if (self->platform_->settingsPanes) (void)self->platform_->settingsPanes->open(SettingsPane::automation);
            }
            self->darkModeRefused_ = asked == PlayerAccess::denied;
            self->read([done = std::move(done)](const std::vector<SwitchState>&) { done(); });
        });
}

void MacSwitches::checkSystemEventsAtStart() {
    // Someone who refused earlier sees the switch needing the permission from the start;
    // someone never asked does not.
    std::weak_ptr<MacSwitches> weak = weak_from_this();
    auto self = shared_from_this();
    platform_->runtime.pool->run(
        mainLoop_, [self] { return self->systemEventsAccess(false); },
        [weak](std::optional<PlayerAccess> access) {
            auto controller = weak.lock();
            if (!controller || access != PlayerAccess::denied) return;
            controller->darkModeRefused_ = true;
            controller->read({});
        });
}

std::optional<PlayerAccess> MacSwitches::systemEventsAccess(bool ask) const {
    if (ask && platform_->apps->applications(systemEvents).empty()) {
        // The permission prompt needs System Events running: start it in the background.
        if (const auto path = platform_->appCatalog->applicationPath(systemEvents)) {
            (void)runTool(tools_.open, {"-g", *path});
            platform_->runtime.sleeper->sleep(seconds(0.8));
        }
    }
    return accessFromAutomationStatus(platform_->automation->determine(systemEvents, "****", "****", ask));
}

ErrorText MacSwitches::runTool(const std::string& path, const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return platform_->launcher->run(argv);
}

}  // namespace brevanto::mac
