// Setting the six switches: each by its own means, then the same closing steps.
#include "mac/MacSwitches.h"

#include "support/PortTypes.h"
#include "platform/AppCatalog.h"
#include "platform/Power.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"
#include "wire/Codec.h"

namespace brevanto::mac {

namespace {

constexpr const char* kAssertionName = "Brevanto keeps the Mac awake (switched on from the iPhone)";
constexpr const char* kEndScreenSaver = "Brevanto ends the screen saver";
constexpr const char* kDisplayOn = "Brevanto turns the display on";

std::string accessWord(const std::optional<PlayerAccess>& access) {
    if (!access) return "unknown";
    return std::string(codec::EnumNames<PlayerAccess>::names[static_cast<std::size_t>(*access)]);
}

}  // namespace

void MacSwitches::set(MacSwitch which, bool on, ErrorCompletion done) {
    // The completion keeps the controller alive until the set has run to its end.
    auto self = shared_from_this();
    ErrorCompletion finish = [self, which, on, done = std::move(done)](ErrorText error) {
        self->finishSet(which, on, std::move(error), done);
    };

    // Tools, power assertions and settings wait on other processes: each change runs on the
    // switches queue, in the order asked, and the closing steps follow on the main loop.
    switch (which) {
        case MacSwitch::darkMode:
            setDarkModeSwitch(on, std::move(finish));
            return;
        case MacSwitch::keepAwake:
            scripts_->post([self, on, finish = std::move(finish)]() mutable {
                ErrorText error = self->setKeepAwake(on);
                // The queue keeps the assertion it made; the main loop learns it with the answer.
                self->mainLoop_->post([self, held = self->heldAssertion_, error = std::move(error),
                                       finish = std::move(finish)]() mutable {
                    self->assertion_ = held;
                    finish(std::move(error));
                });
            });
            return;
        case MacSwitch::hideDesktop:
            onQueue([self, on] { return self->setDesktopIcons(!on); }, std::move(finish));
            return;
        case MacSwitch::screenSaver:
            if (on) {
                // The screen saver's service answers over the session bus.
                scripts_->post([self, finish = std::move(finish)]() mutable { self->startScreenSaver(std::move(finish)); });
                return;
            }
            onQueue(
                [self] {
                    ErrorText error = self->declareUserActivity(kEndScreenSaver);
                    // Whatever the activity did, the screen saver is asked to end a little later.
                    self->scripts_->postAfter(seconds(0.7), [screenSaver = self->screenSaver_] { screenSaver->end(); });
                    return error;
                },
                std::move(finish));
            return;
        case MacSwitch::screenSaverEnabled:
            onQueue([self, on] { return self->setScreenSaverEnabled(on); }, std::move(finish));
            return;
        case MacSwitch::displayOff:
            onQueue(
                [self, on] {
                    return on ? self->displayOffError(self->systemPower_->displayOff()) : self->declareUserActivity(kDisplayOn);
                },
                std::move(finish));
            return;
    }
}

void MacSwitches::onQueue(std::function<ErrorText()> work, ErrorCompletion finish) {
    scripts_->post([loop = mainLoop_, work = std::move(work), finish = std::move(finish)]() mutable {
        ErrorText error = work();
        loop->post([error = std::move(error), finish = std::move(finish)]() mutable { finish(std::move(error)); });
    });
}

void MacSwitches::finishSet(MacSwitch which, bool on, ErrorText error, const ErrorCompletion& done) {
    if (log) {
        const std::string name(codec::EnumNames<MacSwitch>::names[static_cast<std::size_t>(which)]);
        log("[switch] " + name + " \u2192 " + (on ? "on" : "off") + (error ? ": " + *error : std::string()));
    }
    // The answer follows the read, so the states it reports are current by then.
    read([done, error](const std::vector<SwitchState>&) { done(error); });
    // Finder, the screen saver and the display take a moment to show the change.
    if (which == MacSwitch::hideDesktop || which == MacSwitch::screenSaver || which == MacSwitch::displayOff) {
        auto self = shared_from_this();
        mainLoop_->postAfter(seconds(1.2), [self] { self->read({}); });
    }
}

// Dark mode: the permission is settled before any script runs.
void MacSwitches::setDarkModeSwitch(bool on, ErrorCompletion finish) {
    auto self = shared_from_this();
    platform_->runtime.pool->run(
        mainLoop_, [self] { return self->systemEventsAccess(false); },
        [self, on, finish = std::move(finish)](std::optional<PlayerAccess> first) mutable {
            if (first == PlayerAccess::allowed) {
                self->runDarkModeScript(on, std::move(finish));
                return;
            }
            // Phones and the panel see the switch needing a permission while the user is asked.
            self->darkModeRefused_ = true;
            self->read({});
            self->platform_->runtime.pool->run(
                self->mainLoop_, [self] { return self->systemEventsAccess(true); },
                [self, on, finish = std::move(finish)](std::optional<PlayerAccess> asked) mutable {
                    self->afterSystemEventsAsked(on, asked, std::move(finish));
                });
        });
}

void MacSwitches::afterSystemEventsAsked(bool on, std::optional<PlayerAccess> asked, ErrorCompletion finish) {
    if (log) log("[switch] System Events: " + accessWord(asked));
    if (asked == PlayerAccess::allowed) {
        runDarkModeScript(on, std::move(finish));
        return;
    }
    darkModeRefused_ = asked.has_value();
    finish("dark mode: Automation for System Events " + accessWord(asked));
}

void MacSwitches::runDarkModeScript(bool on, ErrorCompletion finish) {
    auto self = shared_from_this();
    scripts_->post([self, on, finish = std::move(finish)]() mutable {
        const DarkModeOutcome outcome = self->setDarkMode(on);
        self->mainLoop_->post([self, outcome, finish = std::move(finish)] {
            switch (outcome.kind) {
                case DarkModeOutcome::Kind::done:
                    self->darkModeRefused_ = false;
                    finish(std::nullopt);
                    return;
                case DarkModeOutcome::Kind::notAllowed:
                    self->darkModeRefused_ = true;
                    finish("dark mode: Automation for System Events not allowed");
                    return;
                case DarkModeOutcome::Kind::failed:
                    finish("dark mode: " + std::to_string(outcome.code.value_or(0)) + ": " + outcome.message);
                    return;
                case DarkModeOutcome::Kind::unavailable:
                    finish("dark mode: " + outcome.message);
                    return;
            }
        });
    });
}

DarkModeOutcome MacSwitches::setDarkMode(bool on) const { return appearance_->setDark(on); }

ErrorText MacSwitches::setKeepAwake(bool on) {
    Power& power = *platform_->power;
    if (on) {
        if (heldAssertion_) return std::nullopt;  // one assertion, however often it is asked for
        std::uint32_t id = 0;
        const int code = power.createAssertion(Power::preventUserIdleDisplaySleep, Power::assertionLevelOn, kAssertionName, id);
        if (code != 0) return "power assertion failed (" + std::to_string(code) + ")";
        heldAssertion_ = id;
        return std::nullopt;
    }
    if (heldAssertion_) {
        (void)power.releaseAssertion(*heldAssertion_);
        heldAssertion_.reset();
    }
    return std::nullopt;
}

ErrorText MacSwitches::setDesktopIcons(bool shown) const {
    if (ErrorText error = runTool(tools_.defaults, {"write", finder, "CreateDesktop", "-bool", shown ? "true" : "false"})) {
        return error;
    }
    return runTool(tools_.killall, {"Finder"});
}

void MacSwitches::startScreenSaver(ErrorCompletion done) const {
    screenSaver_->start([done = std::move(done)](const ScreenSaverStart& started) {
        switch (started.kind) {
            case ScreenSaverStart::Kind::done:
                done(std::nullopt);
                return;
            case ScreenSaverStart::Kind::notInstalled:
                done("ScreenSaverEngine not found");
                return;
            case ScreenSaverStart::Kind::failed:
                done("screen saver: " + started.message);
                return;
        }
    });
}

ErrorText MacSwitches::declareUserActivity(const std::string& reason) const {
    std::uint32_t id = 0;
    const int code = platform_->power->declareUserActivity(reason, id);
    if (code != 0) return "user activity failed (" + std::to_string(code) + ")";
    (void)platform_->power->releaseAssertion(id);
    return std::nullopt;
}

ErrorText MacSwitches::setScreenSaverEnabled(bool on) const {
    const std::int64_t current = screenSaver_->idleTime().value_or(defaultIdleTime);
    // Switching off again while already off keeps the value saved the first time.
    if (!on && current > 0) (void)defaults_->set(DefaultsKey::screenSaverIdleTimeBefore, current);
    const std::int64_t saved = defaults_->integer(DefaultsKey::screenSaverIdleTimeBefore).value_or(0);
    const std::int64_t wanted = on ? (saved > 0 ? saved : defaultIdleTime) : 0;
    if (!screenSaver_->setIdleTime(wanted)) return "screen saver setting not saved";
    return std::nullopt;
}

}  // namespace brevanto::mac
