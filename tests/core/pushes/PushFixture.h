#pragma once

// A started model over recording fakes on virtual time, for pushes, polling, sleep and wake.
// Every fake writes one entry per call into one list ("call.start 10", "log: [sleep] ...");
// the server encodes each push per target connection as the real one does and keeps only
// what it could send.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/MusicRouting.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "runtime/ManualLoop.h"
#include "wire/Message.h"

namespace brevanto::testing {

struct Events {
    std::vector<std::string> list;
    void operator()(std::string event) { list.push_back(std::move(event)); }
    bool has(const std::string& event) const { return std::find(list.begin(), list.end(), event) != list.end(); }
    std::size_t count(const std::string& event) const { return std::count(list.begin(), list.end(), event); }
    std::vector<std::string> logs() const {
        std::vector<std::string> lines;
        for (const auto& e : list) {
            if (e.rfind("log: ", 0) == 0) lines.push_back(e.substr(5));
        }
        return lines;
    }
    // Everything but the log lines.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& e : list) {
            if (e.rfind("log: ", 0) != 0) out.push_back(e);
        }
        return out;
    }
    void clear() { list.clear(); }
};
using EventsPtr = std::shared_ptr<Events>;

inline std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// One frame that left the server: the target connection and the message as the phone decodes it.
struct Sent {
    ClientID to;
    Message message;
};

class FakeServer final : public ServerPort {
public:
    Error start() override { return std::nullopt; }
    Error setPairingWanted(bool) override { return std::nullopt; }
    Error updateKeys(std::vector<PresharedKey>) override { return std::nullopt; }
    void push(const Message& message, std::optional<ClientID> to) override {
        ++pushCalls;
        if (throwOnEncodeError) (void)encodeEnvelope(Envelope{0, message});  // throws for NaN
        std::vector<ClientID> targets;
        if (to) {
            if (std::count(open.begin(), open.end(), *to)) targets.push_back(*to);
        } else {
            targets = open;
        }
        for (ClientID client : targets) {
            auto text = tryEncode(Envelope{0, message});
            if (!text) continue;  // not sent, not reported
            sent.push_back({client, decodeEnvelope(*text).message});
        }
    }
    void disconnect(const std::string&) override {}
    void allowPairing() override {}
    void declinePairing() override {}
    std::optional<std::uint16_t> pairingPort() const override { return std::nullopt; }
    std::optional<std::uint16_t> controlPort() const override { return std::nullopt; }

    // The messages of one case that reached `client`, in order.
    template <class Case>
    std::vector<Case> received(ClientID client) const {
        std::vector<Case> out;
        for (const auto& frame : sent) {
            if (frame.to != client) continue;
            if (auto value = frame.message.get<Case>()) out.push_back(*value);
        }
        return out;
    }
    template <class Case>
    std::size_t countOf() const {
        return std::count_if(sent.begin(), sent.end(),
                             [](const Sent& f) { return f.message.is<Case>(); });
    }

    std::vector<ClientID> open;  // the open control connections
    std::vector<Sent> sent;
    int pushCalls = 0;
    bool throwOnEncodeError = false;
};

class FakeAudioControl final : public AudioControl {
public:
    AudioState readState() override { return state; }
    ErrorText setVolume(float) override { return std::nullopt; }
    ErrorText setOutputMuted(bool) override { return std::nullopt; }
    ErrorText setDefaultOutput(std::uint32_t) override { return std::nullopt; }
    ErrorText setInputMuted(bool muted) override {
        lastInputMute = muted;
        return inputMuteError;
    }
    ErrorText connectHeadphones(const std::string&) override { return std::nullopt; }
    std::vector<Headphones> pairedHeadphones() override { return {}; }
    AudioState state;
    std::optional<bool> lastInputMute;
    ErrorText inputMuteError;
};

class FakeAudioWatcher final : public AudioWatcher {
public:
    void start() override {}
};

class FakeCallMonitor final : public CallMonitor {
public:
    explicit FakeCallMonitor(EventsPtr e) : events(std::move(e)) {}
    void start() override {
        timer = true;
        (*events)("call.start " + number(interval_));
    }
    void poll() override { (*events)("call.poll"); }
    void perform(CallAction, ErrorCompletion) override {}
    CallState current() const override { return {}; }
    double interval() const override { return interval_; }
    void setInterval(double s) override { interval_ = s; }
    bool hasTimer() const override { return timer; }
    EventsPtr events;
    double interval_ = 1.0;
    bool timer = false;
};

class FakePlayerScripts final : public PlayerScripts {
public:
    bool isInstalled(Player) const override { return false; }
    bool isRunning(Player) const override { return false; }
    void access(Player, bool, std::function<void(std::optional<PlayerAccess>)>) override {}
    void bench(Player, std::function<void(std::string)>) override {}
    void setMusicVolume(float, ErrorCompletion) override {}
    void setMusicMute(bool, ErrorCompletion) override {}
    void setSpeakerVolume(const std::string&, float, ErrorCompletion) override {}
    void selectSpeaker(const std::string&, bool, ErrorCompletion) override {}
    void setMusicSpeakers(const std::vector<std::string>&, bool, ErrorCompletion) override {}
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override {
        if (answers) done(route);
    }
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) override {
        if (answers) done(std::vector<MusicSpeakerReading>{});
    }
    void restartMusic(RestoreList, bool, ErrorCompletion) override {}

    // Unset: Music's reads are never answered. Set: answered at once with `route` and no speakers.
    bool answers = false;
    std::optional<MusicAirPlay> route;
};

class FakeNowPlayingEngine final : public NowPlayingEngine {
public:
    FakeNowPlayingEngine(EventsPtr e, std::shared_ptr<PlayerScripts> s) : events(std::move(e)), scripts_(std::move(s)) {}
    std::shared_ptr<PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override {}
    std::optional<NowPlaying> snapshot() const override { return playing; }
    void refreshIfDue(const std::string&, std::function<void()>) override {}
    void cover(const std::string&, std::function<void(std::optional<codec::Bytes>)>) override {}
    void perform(const PlayerCommand&, Player, ErrorCompletion) override {}
    void requestAccess(Player, std::function<void()>) override {}
    bool watching() const override { return watching_; }
    void setWatching(bool w) override {
        watching_ = w;
        (*events)(std::string("nowPlaying.watching ") + (w ? "true" : "false"));
    }
    bool catalogLookup() const override { return true; }
    void setCatalogLookup(bool) override {}
    void clearCatalogMisses() override {}
    std::vector<double> readTimes() const override { return {}; }
    EventsPtr events;
    std::shared_ptr<PlayerScripts> scripts_;
    std::optional<NowPlaying> playing;
    bool watching_ = false;
};

class FakeWindowControl final : public WindowControl {
public:
    explicit FakeWindowControl(EventsPtr e) : events(std::move(e)) {}
    void watch(bool on) override {
        watching = on;
        (*events)(std::string("windows.watch ") + (on ? "true" : "false"));
    }
    bool hasTimer() const override { return watching; }
    std::optional<WindowSnapshot> last() const override { return std::nullopt; }
    void snapshot(bool, std::function<void(WindowSnapshot)>) override {}
    void place(const WindowKey&, Placement, ErrorCompletion) override {}
    void arrange(const std::vector<ArrangedWindow>&, ErrorCompletion) override {}
    void showDesktop(bool, ErrorCompletion) override {}
    EventsPtr events;
    bool watching = false;
};

class FakeMacSwitches final : public MacSwitches {
public:
    explicit FakeMacSwitches(EventsPtr e) : events(std::move(e)) {}
    void start() override { timer = true; }
    double interval() const override { return interval_; }
    void setInterval(double s) override { interval_ = s; }
    bool hasTimer() const override { return timer; }
    void startPolling() override { (*events)("switches.startPolling " + number(interval_)); }
    void read(StatesCompletion) override { (*events)("switches.read"); }
    std::vector<SwitchState> current() const override { return {}; }
    void set(MacSwitch, bool, ErrorCompletion) override {}
    void perform(MacAction, ErrorCompletion) override {}
    void allow(MacSwitch, std::function<void()>) override {}
    EventsPtr events;
    double interval_ = 3.0;
    bool timer = false;
};

// Starts unless told to fail, logging as a real meter does.
class FakeSoundMeter final : public SoundMeter {
public:
    explicit FakeSoundMeter(EventsPtr e) : events(std::move(e)) {}
    void start() override {
        if (running_) return;
        (*events)("meter.start");
        if (startError) {
            log("[meter] could not start: " + *startError);
            return;
        }
        running_ = true;
        log("[meter] started");
    }
    void stop() override { (*events)("meter.stop"); }
    bool running() const override { return running_; }
    void setRunning(bool r) override { running_ = r; }
    EventsPtr events;
    bool running_ = false;
    std::optional<std::string> startError;

};

class FakeAirPlayBrowser final : public AirPlayBrowser {
public:
    void start() override {}
    std::set<std::string> seen() const override { return {}; }
};
class FakeAppInfo final : public AppInfo {
public:
    std::string version() const override { return "1.0"; }
    std::optional<std::int64_t> build() const override { return 1; }
};
class FakeMacInfo final : public MacInfo {
public:
    std::string modelName() const override { return "Mac"; }
};
class FakeSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return std::string("Studio"); }
    std::string operatingSystemVersion() const override { return "Linux"; }
    bool loginItemEnabled() const override { return false; }
};

// The simulated workspace: tests announce sleep and wake by name.
class SimulatedSleepSource final : public SleepSource {
public:
    void observe(std::function<void(const std::string&)> h) override { handlers.push_back(std::move(h)); }
    void announce(const std::string& name) {
        for (const auto& h : handlers) h(name);
    }
    std::vector<std::function<void(const std::string&)>> handlers;
};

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
    EventsPtr events = std::make_shared<Events>();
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
    std::shared_ptr<SimulatedSleepSource> sleepSource = std::make_shared<SimulatedSleepSource>();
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
        env.mainLoop = loop;
        env.defaults = defaults;
        env.system = std::make_shared<FakeSystemInfo>();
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
        make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>(); };
        make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>(); };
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
        scripts->answers = true;
        scripts->route = std::move(route);
        model->musicRouting().read({});
        loop->runUntilIdle();
        scripts->answers = false;
    }
    void announce(const std::string& name) {
        sleepSource->announce(name);
        loop->runUntilIdle();
    }
    std::pair<double, double> intervals() const { return {call->interval(), switches->interval()}; }
};

}  // namespace brevanto::testing
