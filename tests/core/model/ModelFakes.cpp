#include "ModelFakes.h"

#include <gtest/gtest.h>

#include "GoldenDarkMode.h"

#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedPlatform.h"

#include <algorithm>

#include "link/KeychainError.h"

namespace brevanto::testing {

bool Recorder::has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

LogCapture::LogCapture(RecorderPtr recorder) : recorder_(std::move(recorder)) {
    auto target = recorder_;
    setLogSink([target](std::string_view line) { (*target)("log: " + std::string(line)); });
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    for (const auto& event : recorder_->events) {
        if (event.rfind("log: ", 0) == 0) lines.push_back(event.substr(5));
    }
    return lines;
}

ServerPort::Error FakeServer::start() {
    (*recorder)(std::string("server.start callbacks=") +
                (onPairingRequest && storePaired && handler && onClientClosed ? "set" : "unset"));
    return startError;
}

ServerPort::Error FakeServer::setPairingWanted(bool wanted) {
    pairingWanted = wanted;
    (*recorder)(std::string("server.setPairingWanted ") + (wanted ? "true" : "false"));
    return std::nullopt;
}

ServerPort::Error FakeServer::updateKeys(std::vector<PresharedKey> newKeys) {
    keys = std::move(newKeys);
    std::string ids;
    for (const auto& id : identities()) ids += (ids.empty() ? "" : ",") + id;
    (*recorder)("server.updateKeys " + ids);
    return std::string("listener refused");  // the model drops it
}

void FakeServer::push(const Message& message, std::optional<ClientID> to) {
    pushes.push_back(message);
    pushTargets.push_back(to);
}

void FakeServer::disconnect(const std::string& deviceID) { (*recorder)("server.disconnect " + deviceID); }

std::vector<std::string> FakeServer::identities() const {
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.push_back(key.identity);
    return ids;
}

ErrorText FakeAudioControl::setInputMuted(bool muted) {
    (*recorder)(std::string("audio.setInputMuted ") + (muted ? "true" : "false"));
    return inputMuteError;
}

void FakeCallMonitor::start() {
    started = true;
    (*recorder)(std::string("call.start systemMicMuted=") + (systemMicMuted ? "set" : "unset") +
                " setSystemMicMuted=" + (setSystemMicMuted ? "set" : "unset") +
                " onChange=" + (onChange ? "set" : "unset"));
}

void FakeCallMonitor::setInterval(double seconds) {
    interval_ = seconds;
    (*recorder)("call.setInterval " + std::to_string(static_cast<int>(seconds)));
}

void FakeMacSwitches::setInterval(double seconds) {
    interval_ = seconds;
    (*recorder)("switches.setInterval " + std::to_string(static_cast<int>(seconds)));
}

void FakePlayerScripts::access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) {
    (*recorder)("scripts.access " + std::string(codec::rawValue(player)) + (fresh ? " fresh" : ""));
    std::optional<PlayerAccess> answer;
    if (auto it = answers.find(player); it != answers.end()) answer = it->second;
    loop->post([done = std::move(done), answer] { done(answer); });
}

void FakeNowPlayingEngine::startWatching() {
    (*recorder)(std::string("nowPlaying.startWatching onChange=") + (onChange ? "set" : "unset") +
                " catalogLookup=" + (catalogLookup_ ? "true" : "false"));
}

void FakeNowPlayingEngine::requestAccess(Player player, std::function<void()> done) {
    (*recorder)("nowPlaying.requestAccess " + std::string(codec::rawValue(player)));
    if (done) done();
}

void FakeNowPlayingEngine::setCatalogLookup(bool allowed) {
    catalogLookup_ = allowed;
    (*recorder)(std::string("nowPlaying.setCatalogLookup ") + (allowed ? "true" : "false"));
}

void FakeMacSwitches::start() {
    started = true;
    (*recorder)(std::string("switches.start onChange=") + (onChange ? "set" : "unset"));
}

void RefusingStore::set(const Bytes& bytes, const std::string& key) {
    if (refused.count(key)) throw KeychainError(KeychainError::interactionNotAllowed);
    inner.set(bytes, key);
}

HelperEnvironment Fakes::environment() {
    HelperEnvironment env;
    env.mainLoop = loop;
    env.defaults = defaults;
    env.system = system;
    env.sleepSource = sleepSource;
    env.platform = simulatedPlatform(desktop);
    teachGoldenDarkMode(desktop);
    env.keychain = [this] {
        (*recorder)("keychain");
        return secrets;
    };
    env.migrateLegacyDevices = [this](const PairedDeviceStore& store) {
        (*recorder)(std::string("migrateLegacyDevices helperID=") + (defaults->string("helperID") ? "set" : "unset") +
                    " store=" + (store.store() == secrets ? "ours" : "other"));
    };
    env.makeServer = [this](const ServerPort::Config& config, std::vector<PresharedKey> keys) {
        server = std::make_shared<FakeServer>(recorder, config, std::move(keys));
        server->startError = serverStartError;
        (*recorder)("server.create");
        return server;
    };

    auto& make = env.controllers;
    make.audioControl = [this](const MainLoopPtr&) {
        (*recorder)("create audio");
        return audio = std::make_shared<FakeAudioControl>(recorder);
    };
    make.audioWatcher = [this](const MainLoopPtr&) {
        (*recorder)("create audioWatcher");
        return std::make_shared<FakeAudioWatcher>(recorder);
    };
    make.callMonitor = [this](const MainLoopPtr&) {
        (*recorder)("create call");
        return call = std::make_shared<FakeCallMonitor>(recorder);
    };
    make.playerScripts = [this](const MainLoopPtr& main) {
        (*recorder)("create playerScripts");
        scripts = std::make_shared<FakePlayerScripts>(recorder, main);
        scripts->installed = installedPlayers;
        scripts->answers = accessAnswers;
        return scripts;
    };
    make.nowPlayingEngine = [this](const MainLoopPtr&, std::shared_ptr<PlayerScripts> s) {
        (*recorder)("create nowPlaying");
        return nowPlaying = std::make_shared<FakeNowPlayingEngine>(recorder, std::move(s));
    };
    make.windowControl = [this](const MainLoopPtr&) {
        (*recorder)("create windows");
        return windows = std::make_shared<FakeWindowControl>(recorder);
    };
    make.macSwitches = [this](const MainLoopPtr&) {
        (*recorder)("create switches");
        return switches = std::make_shared<FakeMacSwitches>(recorder);
    };
    make.macStatusSampler = [this](const MainLoopPtr& main) {
        (*recorder)("create macStats");
        return machineControllers().macStatusSampler(main);
    };
    make.soundMeter = [this](const MainLoopPtr&) {
        (*recorder)("create meter");
        return meter = std::make_shared<FakeSoundMeter>(recorder);
    };
    make.airPlayBrowser = [this](const MainLoopPtr&) {
        (*recorder)("create airPlay");
        return std::make_shared<FakeAirPlayBrowser>(recorder);
    };
    make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>(); };
    make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>(); };
    return env;
}

Message replyTo(HelperModel& model, ManualLoop& loop, const Message& request, ClientID client) {
    std::vector<Message> replies;
    model.handle(request, client, [&](Message reply) { replies.push_back(std::move(reply)); });
    loop.runUntilIdle();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Message(msg::failure{"no reply"}) : replies.front();
}

PairedDevice device(const std::string& id, const std::string& name, double pairedAt, std::uint8_t fill) {
    return PairedDevice{id, name, Bytes(32, fill), pairedAt};
}

}  // namespace brevanto::testing
