#pragma once

// A model over the recording fakes on a virtual-time loop, for the dispatcher. Each fake writes
// one entry per operation into a shared list ("audio.setVolume 0.5"); an operation fails with
// the text stored under its name in `errors`. Asynchronous operations complete on the loop after
// `delay` (zero: at the next turn). Used by the dispatcher's tests and its fuzz target, so it
// needs no test framework.

#include <memory>

#include "../support/Fakes.h"
#include "core/log/Log.h"
#include "core/model/HelperModel.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "runtime/BackgroundPool.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// Every fake, the virtual loop, and the model made of them.
struct DispatchWorld {
    // Makes the model over the fakes and lets its start-up work run.
    void makeModel() {
        recorder->loop = loop;
        HelperEnvironment env;
        env.mainLoop = loop;
        env.defaults = defaults;
        env.keychain = [] { return std::make_shared<MemoryStore>(); };
        auto system = std::make_shared<FakeSystemInfo>();
        system->hostName = "Desk";
        system->osVersion = "Debian 12 (6.1.0)";
        env.system = system;
        env.migrateLegacyDevices = [](const PairedDeviceStore&) {};
        auto& make = env.controllers;
        make.audioControl = [this](const MainLoopPtr&) { return audio; };
        make.audioWatcher = [](const MainLoopPtr&) { return std::make_shared<FakeAudioWatcher>(); };
        make.callMonitor = [this](const MainLoopPtr&) { return call; };
        make.playerScripts = [this](const MainLoopPtr&) { return scripts; };
        make.nowPlayingEngine = [this](const MainLoopPtr&, std::shared_ptr<PlayerScripts>) { return nowPlaying; };
        make.windowControl = [this](const MainLoopPtr&) { return windows; };
        make.macSwitches = [this](const MainLoopPtr&) { return switches; };
        make.macStatusSampler = [this](const MainLoopPtr&) { return macStats; };
        make.soundMeter = [this](const MainLoopPtr&) { return meter; };
        make.airPlayBrowser = [](const MainLoopPtr&) { return std::make_shared<FakeAirPlayBrowser>(); };
        make.macButtons = [this](const MainLoopPtr&) { return buttons; };
        make.macExtras = [this](const MainLoopPtr&) { return extras; };
        make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>("1.2", 7); };
        make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>("Test Mac"); };

        env.backgroundPool = backgroundPool ? backgroundPool : std::make_shared<ExecutorPool>(loop);
        env.server = server;
        model = std::make_shared<HelperModel>(std::move(env));
        loop->runUntilIdle();
    }

    // Pending jobs hold the model, and the model holds the loop: lets them finish.
    void settle() {
        for (int i = 0; i < 120 && loop->hasPending(); ++i) loop->advanceBy(seconds(1.0));
    }

    ManualLoopPtr loop = ManualLoop::create();
    // The model's pool for blocking work; by default its jobs run on the loop itself.
    BackgroundPoolPtr backgroundPool;
    RecorderPtr recorder = makeRecorder(Recording::operations);
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    std::shared_ptr<FakeAudioControl> audio = std::make_shared<FakeAudioControl>(recorder);
    std::shared_ptr<FakeCallMonitor> call = std::make_shared<FakeCallMonitor>(recorder);
    std::shared_ptr<FakePlayerScripts> scripts = std::make_shared<FakePlayerScripts>(recorder);
    std::shared_ptr<FakeNowPlayingEngine> nowPlaying = std::make_shared<FakeNowPlayingEngine>(recorder, scripts);
    std::shared_ptr<FakeWindowControl> windows = std::make_shared<FakeWindowControl>(recorder);
    std::shared_ptr<FakeMacSwitches> switches = std::make_shared<FakeMacSwitches>(recorder);
    std::shared_ptr<FakeMacStatusSampler> macStats = std::make_shared<FakeMacStatusSampler>(recorder);
    std::shared_ptr<FakeSoundMeter> meter = std::make_shared<FakeSoundMeter>(recorder);
    std::shared_ptr<FakeMacButtons> buttons = std::make_shared<FakeMacButtons>(recorder);
    std::shared_ptr<FakeMacExtras> extras = std::make_shared<FakeMacExtras>(recorder);
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<HelperModel> model;
};

}  // namespace brevanto::testing
