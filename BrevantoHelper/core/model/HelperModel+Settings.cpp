// The panel's settings and menu actions. Each setting is stored, logged and handed to the
// part of the helper it concerns; actions that hand the user to another window close the panel.
#include <algorithm>
#include <filesystem>

#include "core/model/HelperModel.h"
#include "core/updater/HelperUpdater.h"
#include "core/log/Log.h"
#include "core/settings/LoginItem.h"
#include "support/Paths.h"
#include "platform/Accessibility.h"
#include "platform/SettingsPanes.h"
#include "platform/Workspace.h"

namespace brevanto {

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

// Wait after a switch has answered before its state is read again.
constexpr Duration kSwitchSettle = seconds(2.5);
// Wait between asking the panel to close and carrying out sleep or lock.
constexpr Duration kActionDelay = milliseconds(250);

}  // namespace

// When the environment brings no login item, an autostart one for the running executable is made
// on the first call and kept in env_, so later calls use the same object.
void HelperModel::setOpensAtLogin(bool on) {
    if (!env_.loginItem) {
        env_.loginItem = std::make_shared<AutostartLoginItem>(Paths::current().autostartFile(),
                                                              AutostartLoginItem::runningExecutable());
    }
    LoginItem& item = *env_.loginItem;
    if (auto error = on ? item.registerItem() : item.unregisterItem()) log("[helper] login item: " + *error);
    // What the system holds now, not what was asked for.
    opensAtLogin.set(item.enabled());
    log(std::string("[settings] open at login ") + onOff(*opensAtLogin));
}

// The choice is stored even without a server: start() reads allowNewPhones and hands it to the
// server it starts.
void HelperModel::setAllowNewPhones(bool on) {
    allowNewPhones.set(on);
    defaults().set(DefaultsKey::allowNewPhones, on);
    log(std::string("[settings] new iPhones ") + (on ? "allowed" : "not allowed"));
    if (server_) {
        if (auto error = server_->setPairingWanted(on)) log("[settings] pairing listener: " + *error);
    }
    // A code still on show goes with the listener.
    if (!on) pairing.set(std::nullopt);
}

void HelperModel::setCoverLookup(bool on) {
    coverLookup.set(on);
    defaults().set(DefaultsKey::coverLookup, on);
    log(std::string("[settings] cover lookup ") + onOff(on));
    nowPlaying_->setCatalogLookup(on);
    // Tracks not found before are looked up again.
    if (on) nowPlaying_->clearCatalogMisses();
}

// Unlike the other settings, this one is not written to defaults(), because the framework keeps
// it. Without an updater only the shown value changes, and setUpUpdater() later replaces it with
// the framework's.
void HelperModel::setCheckUpdates(bool on) {
    checkUpdates.set(on);
    if (updater_) updater_->controller().setAutomaticallyChecksForUpdates(on);
    // An update already announced is withdrawn when checks are turned off.
    if (!on) update.set(std::nullopt);
    log(std::string("[settings] update check ") + onOff(on));
}

void HelperModel::checkForUpdatesNow() {
    wantsPanelClosed.set(true);
    // The framework shows its own window; there is no application to bring forward here.
    if (updater_) updater_->controller().checkForUpdates();
}

void HelperModel::revealLog() {
    const std::filesystem::path file = env_.logFile.empty() ? Paths::current().logFile() : env_.logFile;
    std::error_code error;
    if (!env_.workspace) {
        log("[settings] no file manager to show " + file.string() + " in");
    } else if (std::filesystem::exists(file, error)) {
        env_.workspace->revealFile(file);
    } else {
        env_.workspace->openFolder(file.parent_path());
    }
    wantsPanelClosed.set(true);
}

// The new value must be set first: updateMeter() and currentAudioState() both read levelMeterOn.
// The meter still starts only if a phone watches levels and the Mac is awake.
void HelperModel::setLevelMeterOn(bool on) {
    levelMeterOn.set(on);
    defaults().set(DefaultsKey::levelMeter, on);
    log(std::string("[meter] switched ") + onOff(on));
    updateMeter();
    // The audio state carries the setting.
    pushAudio();
}

void HelperModel::setSwitch(MacSwitch which, bool on) {
    if (on && (which == MacSwitch::displayOff || which == MacSwitch::screenSaver)) wantsPanelClosed.set(true);

    // Shown at once; the switch's own answer follows.
    const auto& states = *switchStates;
    // A switch missing from the list is not added; the list then stays untouched.
    if (std::find_if(states.begin(), states.end(), [&](const SwitchState& s) { return s.id == which; }) !=
        states.end()) {
        switchStates.mutate([&](std::vector<SwitchState>& list) {
            for (auto& state : list) {
                if (state.id == which) {
                    state.on = on;
                    break;
                }
            }
        });
    }

    std::weak_ptr<HelperModel> weak = weak_from_this();
    switches_->set(which, on, [weak](ErrorText error) {
        auto model = weak.lock();
        if (!model) return;
        // A failure takes back the early change at once. Success or failure, the list is read
        // again kSwitchSettle after the answer, so a switch that settles 2 s later is still shown
        // correctly.
        if (error) model->switchStates.set(model->switches_->current());
        model->mainLoop()->postAfter(kSwitchSettle, [weak] {
            if (auto model = weak.lock()) model->switchStates.set(model->switches_->current());
        });
    });
}

void HelperModel::perform(MacAction action) {
    wantsPanelClosed.set(true);
    std::weak_ptr<HelperModel> weak = weak_from_this();
    // The job holds the model weakly: if the helper quits within the 250 ms, nothing is performed.
    mainLoop()->postAfter(kActionDelay, [weak, action] {
        auto model = weak.lock();
        if (!model) return;
        model->switches_->perform(action, [action](ErrorText error) {
            if (error) {
                log(std::string("[switch] ") + (action == MacAction::sleep ? "sleep" : "lock") + " from the menu: " + *error);
            }
        });
    });
}

void HelperModel::allowSwitch(MacSwitch which, std::function<void()> done) {
    // The wrapper gives allow() a callable even when done is empty, since calling an empty
    // std::function throws.
    switches_->allow(which, [done = std::move(done)] {
        if (done) done();
    });
}

// `accessibilityTrusted` is left alone: the panel's next refresh shows the answer.
void HelperModel::promptForAccessibility(std::function<void()> done) {
    std::weak_ptr<HelperModel> weak = weak_from_this();
    // Shared ending for both paths below. The settings pane opens only on a refusal while the
    // model lives, but done runs even when the model is gone.
    auto prompted = [weak, done = std::move(done)](bool trusted) {
        if (auto model = weak.lock(); model && !trusted && model->platform().settingsPanes) {
            (void)model->platform().settingsPanes->open(SettingsPane::accessibility);
        }
        if (done) done();
    };
    const auto accessibility = platform().accessibility;
    // With nothing to ask or no pool to ask on, the answer counts as not trusted. It is posted, so
    // done does not run inside this call.
    if (!accessibility || !platform().runtime.pool) {
        mainLoop()->post([prompted = std::move(prompted)] { prompted(false); });
        return;
    }
    // The prompt runs on the pool so that waiting for it does not hold up the main loop. The job
    // captures its own copy of the accessibility pointer and does not touch the model.
    platform().runtime.pool->run(
        mainLoop(), [accessibility] { return accessibility->promptForTrust(); }, std::move(prompted));
}

}  // namespace brevanto
