#pragma once

// A started model over the recording fakes on virtual time, for pushes, polling, sleep and wake.
// Every fake writes one entry per call into one list ("call.start 10", "log: [sleep] ...");
// the server encodes each push per target connection as the real one does and keeps only
// what it could send.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/Fakes.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"

namespace brevanto::testing {

inline AudioDevice device(std::uint32_t id, const std::string& name) {
    AudioDevice d;
    d.id = id;
    d.name = name;
    d.uid = name + "-uid";
    d.transport = "bltn";
    return d;
}

class PushFixture : public ::testing::Test {
protected:
    RecorderPtr events = makeRecorder(Recording::polling);
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<FakeServer> server;
    // False: the model gets no server; `server` is still made, unreached, for the tests' phones.
    bool serverAvailable = true;
    std::shared_ptr<FakeAudioControl> audio = std::make_shared<FakeAudioControl>();
    std::shared_ptr<FakeCallMonitor> call = std::make_shared<FakeCallMonitor>(events);
    std::shared_ptr<FakePlayerScripts> scripts = std::make_shared<FakePlayerScripts>();
    std::shared_ptr<FakeNowPlayingEngine> nowPlaying;
    std::shared_ptr<FakeWindowControl> windows = std::make_shared<FakeWindowControl>(events);
    std::shared_ptr<FakeMacSwitches> switches = std::make_shared<FakeMacSwitches>(events);
    std::shared_ptr<FakeSoundMeter> meter = std::make_shared<FakeSoundMeter>(events);
    std::shared_ptr<FakeSleepSource> sleepSource = std::make_shared<FakeSleepSource>();
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    std::shared_ptr<HelperModel> model;

    void SetUp() override {
        setLogSink([e = events](std::string_view line) { (*e)("log: " + std::string(line)); });
        audio->state = AudioState({device(1, "Speakers"), device(9, "Brevanto level")},
                                  {device(2, "Microphone"), device(9, "Brevanto level")}, 1, 2, 0.5f, true, false,
                                  true, false, "mute");
    }
    void TearDown() override {
        model.reset();
        setLogSink(nullptr);
    }

    HelperEnvironment environment() {
        HelperEnvironment env;
        events->loop = loop;
        env.mainLoop = loop;
        env.defaults = defaults;
        auto system = std::make_shared<FakeSystemInfo>();
        system->osVersion = "Linux";
        env.system = system;
        env.sleepSource = sleepSource;
        env.backgroundPool = loop->makePool();
        env.keychain = [] { return std::make_shared<MemoryStore>(); };
        env.migrateLegacyDevices = [](const PairedDeviceStore&) {};
        env.makeServer = [this](const ServerPort::Config&, std::vector<PresharedKey>) -> std::shared_ptr<ServerPort> {
            server = std::make_shared<FakeServer>();
            if (!serverAvailable) return nullptr;
            return server;
        };
        auto& make = env.controllers;
        make.audioControl = [this](const MainLoopPtr&) { return audio; };
        make.audioWatcher = [](const MainLoopPtr&) { return std::make_shared<FakeAudioWatcher>(); };
        make.callMonitor = [this](const MainLoopPtr&) { return call; };
        make.playerScripts = [this](const MainLoopPtr&) { return scripts; };
        make.nowPlayingEngine = [this](const MainLoopPtr&, std::shared_ptr<PlayerScripts> s) {
            return nowPlaying = std::make_shared<FakeNowPlayingEngine>(events, std::move(s));
        };
        make.windowControl = [this](const MainLoopPtr&) { return windows; };
        make.macSwitches = [this](const MainLoopPtr&) { return switches; };
        make.soundMeter = [this](const MainLoopPtr&) { return meter; };
        make.airPlayBrowser = [](const MainLoopPtr&) { return std::make_shared<FakeAirPlayBrowser>(); };
        make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>("1.0", 1); };
        make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>("Mac"); };
        return env;
    }

    // A started model with every start-up job done and the event list empty.
    void startModel() {
        model = std::make_shared<HelperModel>(environment());
        model->start();
        loop->runUntilIdle();
        events->clear();
    }

    void request(const Message& message, ClientID client) {
        model->handle(message, client, [](Message) {});
        loop->runUntilIdle();
    }
    // A phone connects and says hello.
    void hello(ClientID client) {
        server->open.push_back(client);
        request(msg::hello{"DEVICE-" + std::to_string(client.raw), "Phone " + std::to_string(client.raw)}, client);
    }
    // The connection closes, reported from the server's side.
    void close(ClientID client) {
        std::erase(server->open, client);
        server->onClientClosed(client);
        loop->runUntilIdle();
    }
    // Music plays to `route`, as a reading finds it (a phone must be connected); the reading
    // stores it and pushes audio when that is news.
    void musicReads(std::optional<MusicAirPlay> route) {
        scripts->musicAnswers = true;
        scripts->route = std::move(route);
        model->musicRouting().read({});
        loop->runUntilIdle();
        scripts->musicAnswers = false;
    }
    void announce(const std::string& name) {
        sleepSource->announce(name);
        loop->runUntilIdle();
    }
    std::pair<double, double> intervals() const { return {call->interval(), switches->interval()}; }
};

}  // namespace brevanto::testing
