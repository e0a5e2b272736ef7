/*
 * Wires a model to recording fakes, so that a test can drive it on a manual loop and read back
 * what it did as one ordered list of events. The hooks that environment() fills in run when the
 * model calls them; most note an event, and many keep the fake they made in Fakes for the test to
 * reach. They capture the Fakes object itself, so it must outlive the model. Log lines can join
 * the same list, which puts them in order with the other events.
 */
#include "ModelFakes.h"

#include <gtest/gtest.h>

#include "GoldenDarkMode.h"

#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedPlatform.h"

#include <algorithm>

#include "link/KeychainError.h"

namespace brevanto::testing {

LogCapture::LogCapture(RecorderPtr recorder) : recorder_(std::move(recorder)) {
    // The sink holds its own reference to the recorder, not to this object.
    auto target = recorder_;
    setLogSink([target](std::string_view line) { (*target)("log: " + std::string(line)); });
}

// Clears the sink outright and restores no earlier one, so captures must not overlap.
LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    for (const auto& event : recorder_->events) {
        // rfind from position 0 matches only at the start; "log: " is five characters, so "log:
        // ready" yields "ready".
        if (event.rfind("log: ", 0) == 0) lines.push_back(event.substr(5));
    }
    return lines;
}

void RefusingStore::set(const Bytes& bytes, const std::string& key) {
    // Throws before touching `inner`, so a refused key keeps the value it had.
    if (refused.count(key)) throw KeychainError(KeychainError::interactionNotAllowed);
    inner.set(bytes, key);
}

HelperEnvironment Fakes::environment() {
    HelperEnvironment env;
    recorder->loop = loop;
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
    // Nothing is migrated. The event shows whether the helper ID was already stored at this point,
    // and whether the model passed the very store that `keychain` returned.
    env.migrateLegacyDevices = [this](const PairedDeviceStore& store) {
        (*recorder)(std::string("migrateLegacyDevices helperID=") + (defaults->string("helperID") ? "set" : "unset") +
                    " store=" + (store.store() == secrets ? "ours" : "other"));
    };
    env.makeServer = [this](const ServerPort::Config& config, std::vector<PresharedKey> keys) {
        server = std::make_shared<FakeServer>(recorder, config, std::move(keys));
        // Read when the model makes its server, so a test sets serverStartError before that.
        server->startError = serverStartError;
        server->updateKeysError = std::string("listener refused");  // the model drops it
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
    make.playerScripts = [this](const MainLoopPtr&) {
        (*recorder)("create playerScripts");
        scripts = std::make_shared<FakePlayerScripts>(recorder);
        // Copied at creation: later changes to installedPlayers or accessAnswers don't reach this
        // fake.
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
    // Records the event, then hands over the sampler of machineControllers() instead of a fake.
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
    // These two leave no event, so lists of "create" events lack them.
    make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>(); };
    make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>(); };
    return env;
}

Message replyTo(HelperModel& model, ManualLoop& loop, const Message& request, ClientID client) {
    std::vector<Message> replies;
    // The callback refers to the local vector, so the loop is run before it goes out of scope.
    model.handle(request, client, [&](Message reply) { replies.push_back(std::move(reply)); });
    loop.runUntilIdle();
    // EXPECT, because ASSERT can't be used in a function that returns a value; with two replies
    // the test fails and the first is returned.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Message(msg::failure{"no reply"}) : replies.front();
}

PairedDevice device(const std::string& id, const std::string& name, double pairedAt, std::uint8_t fill) {
    // The key comes before pairedAt here, unlike in the parameters.
    return PairedDevice{id, name, Bytes(32, fill), pairedAt};
}

}  // namespace brevanto::testing
