/*
 * Implements the recording fakes and plugs them into a HelperEnvironment. Each call here writes
 * its line to the shared recorder before it answers, so one list shows the order across server,
 * switches and login item. The environment carries factories, so the fixture's server, switches
 * and updater are filled in only when a model calls them.
 */
#include "SettingsFixture.h"

namespace brevanto::testing {

ServerPort::Error SettingsServer::setPairingWanted(bool wanted) {
    (*recorder)(std::string("server.setPairingWanted ") + (wanted ? "true" : "false"));
    return pairingError;
}

ServerPort::Error SettingsServer::updateKeys(std::vector<PresharedKey> newKeys) {
    // Only the identities are recorded, in the order given, such as "phone-1,phone-2".
    std::string ids;
    for (const auto& key : newKeys) ids += (ids.empty() ? "" : ",") + key.identity;
    (*recorder)("server.updateKeys " + ids);
    return std::string("listener refused");  // dropped by the model
}

void ScriptedSwitches::set(MacSwitch which, bool on, ErrorCompletion done) {
    (*recorder)("switches.set " + std::string(codec::rawValue(which)) + (on ? " on" : " off"));
    // Kept instead of called; the test answers through pendingSets.
    pendingSets.push_back(std::move(done));
}

void ScriptedSwitches::perform(MacAction action, ErrorCompletion done) {
    (*recorder)("switches.perform " + std::string(codec::rawValue(action)));
    // Unlike set(), this answers within the call.
    done(performError);
}

void ScriptedSwitches::allow(MacSwitch which, std::function<void()> done) {
    (*recorder)("switches.allow " + std::string(codec::rawValue(which)));
    done();
}

ErrorText RecordingLoginItem::registerItem() {
    (*recorder)("loginItem.register");
    // A refusal leaves the state alone, so enabled() still tells the truth after a failed change.
    if (!refusal) on = true;
    return refusal;
}

ErrorText RecordingLoginItem::unregisterItem() {
    (*recorder)("loginItem.unregister");
    if (!refusal) on = false;
    return refusal;
}

SettingsFixture::SettingsFixture() = default;

HelperEnvironment SettingsFixture::environment() {
    HelperEnvironment env = fakes.environment();
    // The factories hold this, so the fixture has to outlive the models made from it.
    env.makeServer = [this](const ServerPort::Config&, std::vector<PresharedKey>) {
        server = std::make_shared<SettingsServer>(fakes.recorder);
        return server;
    };
    env.controllers.macSwitches = [this](const MainLoopPtr&) {
        return switches = std::make_shared<ScriptedSwitches>(fakes.recorder);
    };
    // Decided when the environment is built, so a test has to set appInfo before that.
    if (appInfo) env.controllers.appInfo = [this](const MainLoopPtr&) { return appInfo; };
    env.loginItem = loginItem;
    env.workspace = workspace;
    env.logFile = scratch / "Brevanto" / "helper.log";
    env.makeUpdater = [this](std::weak_ptr<UpdaterDelegate> delegate, std::weak_ptr<UserDriverDelegate> driver) {
        auto made = std::make_unique<SimulatedUpdater>(fakes.loop, fakes.defaults, std::move(delegate),
                                                       std::move(driver), [this] { return feed; }, checkInterval);
        // Ownership goes to the model; this pointer is good only while the updater lives.
        updater = made.get();
        return made;
    };
    return env;
}

std::shared_ptr<HelperModel> SettingsFixture::startedModel() {
    auto model = std::make_shared<HelperModel>(environment());
    model->start();
    fakes.loop->runUntilIdle();
    // Drops what starting up recorded, so tests see only their own steps.
    fakes.recorder->clear();
    return model;
}

}  // namespace brevanto::testing
