#pragma once

// Recording fakes of the server and the controllers, and a model environment made of them,
// on a manual loop with in-memory settings and secrets.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/MusicRouting.h"
#include "core/model/ControllerFactory.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/server/ServerPort.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedDesktop.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// Every call the fakes see and every logged line, in order.
struct Recorder {
    std::vector<std::string> events;
    void operator()(std::string event) { events.push_back(std::move(event)); }
    bool has(const std::string& event) const;
    void clear() { events.clear(); }
};
using RecorderPtr = std::shared_ptr<Recorder>;

// Captures log() into a recorder as "log: <line>" for the life of the object.
class LogCapture {
public:
    explicit LogCapture(RecorderPtr recorder);
    ~LogCapture();
    std::vector<std::string> lines() const;

private:
    RecorderPtr recorder_;
};

class FakeServer final : public ServerPort {
public:
    FakeServer(RecorderPtr recorder, Config config, std::vector<PresharedKey> keys)
        : recorder(std::move(recorder)), config(std::move(config)), keys(std::move(keys)) {}

    Error start() override;
    Error setPairingWanted(bool wanted) override;
    Error updateKeys(std::vector<PresharedKey> newKeys) override;
    void push(const Message& message, std::optional<ClientID> to) override;
    void disconnect(const std::string& deviceID) override;
    void allowPairing() override { (*recorder)("server.allowPairing"); }
    void declinePairing() override { (*recorder)("server.declinePairing"); }
    std::optional<std::uint16_t> pairingPort() const override { return std::nullopt; }
    std::optional<std::uint16_t> controlPort() const override { return std::nullopt; }

    std::vector<std::string> identities() const;

    RecorderPtr recorder;
    Config config;
    std::vector<PresharedKey> keys;
    std::vector<Message> pushes;
    std::vector<std::optional<ClientID>> pushTargets;  // beside `pushes`: none for every phone
    std::optional<std::string> startError;
    bool pairingWanted = true;
};

class FakeAudioControl final : public AudioControl {
public:
    explicit FakeAudioControl(RecorderPtr r) : recorder(std::move(r)) {}
    AudioState readState() override { (*recorder)("audio.readState"); return state; }
    ErrorText setVolume(float) override { return std::nullopt; }
    ErrorText setOutputMuted(bool) override { return std::nullopt; }
    ErrorText setDefaultOutput(std::uint32_t) override { return std::nullopt; }
    ErrorText setInputMuted(bool muted) override;
    ErrorText connectHeadphones(const std::string&) override { return std::nullopt; }
    std::vector<Headphones> pairedHeadphones() override { return headphones; }

    RecorderPtr recorder;
    AudioState state;
    std::vector<Headphones> headphones;
    ErrorText inputMuteError;
};

class FakeAudioWatcher final : public AudioWatcher {
public:
    explicit FakeAudioWatcher(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override { (*recorder)(std::string("audioWatcher.start onChange=") + (onChange ? "set" : "unset")); }
    RecorderPtr recorder;
};

class FakeCallMonitor final : public CallMonitor {
public:
    explicit FakeCallMonitor(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override;
    void poll() override { (*recorder)("call.poll"); }
    void perform(CallAction, ErrorCompletion) override {}
    CallState current() const override { return {}; }
    double interval() const override { return interval_; }
    void setInterval(double seconds) override;
    bool hasTimer() const override { return started; }

    RecorderPtr recorder;
    bool started = false;
    double interval_ = 1.0;
};

class FakePlayerScripts final : public PlayerScripts {
public:
    FakePlayerScripts(RecorderPtr r, MainLoopPtr loop) : recorder(std::move(r)), loop(std::move(loop)) {}
    bool isInstalled(Player player) const override { return installed.count(player) > 0; }
    bool isRunning(Player player) const override { return running.count(player) > 0; }
    void access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) override;
    void bench(Player, std::function<void(std::string)>) override {}
    void setMusicVolume(float, ErrorCompletion) override {}
    void setMusicMute(bool, ErrorCompletion) override {}
    void setSpeakerVolume(const std::string&, float, ErrorCompletion) override {}
    void selectSpeaker(const std::string&, bool, ErrorCompletion) override {}
    void setMusicSpeakers(const std::vector<std::string>&, bool, ErrorCompletion) override {}
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)>) override {}
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)>) override {}
    void restartMusic(RestoreList, bool, ErrorCompletion) override {}

    RecorderPtr recorder;
    MainLoopPtr loop;
    std::set<Player> installed;
    std::set<Player> running;
    std::map<Player, PlayerAccess> answers;  // a player without an entry answers none
};

class FakeNowPlayingEngine final : public NowPlayingEngine {
public:
    FakeNowPlayingEngine(RecorderPtr r, std::shared_ptr<PlayerScripts> s) : recorder(std::move(r)), scripts_(std::move(s)) {}
    std::shared_ptr<PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override;
    std::optional<NowPlaying> snapshot() const override { return std::nullopt; }
    void refreshIfDue(const std::string&, std::function<void()>) override {}
    void cover(const std::string&, std::function<void(std::optional<codec::Bytes>)>) override {}
    void perform(const PlayerCommand&, Player, ErrorCompletion) override {}
    void requestAccess(Player player, std::function<void()> done) override;
    bool watching() const override { return watching_; }
    void setWatching(bool w) override { watching_ = w; }
    bool catalogLookup() const override { return catalogLookup_; }
    void setCatalogLookup(bool allowed) override;
    void clearCatalogMisses() override { (*recorder)("nowPlaying.clearCatalogMisses"); }
    std::vector<double> readTimes() const override { return {}; }

    RecorderPtr recorder;
    std::shared_ptr<PlayerScripts> scripts_;
    bool watching_ = false;
    bool catalogLookup_ = true;
};

class FakeWindowControl final : public WindowControl {
public:
    explicit FakeWindowControl(RecorderPtr r) : recorder(std::move(r)) {}
    void watch(bool on) override { (*recorder)(std::string("windows.watch ") + (on ? "true" : "false")); }
    bool hasTimer() const override { return false; }
    std::optional<WindowSnapshot> last() const override { return std::nullopt; }
    void snapshot(bool, std::function<void(WindowSnapshot)>) override {}
    void place(const WindowKey&, Placement, ErrorCompletion) override {}
    void arrange(const std::vector<ArrangedWindow>&, ErrorCompletion) override {}
    void showDesktop(bool, ErrorCompletion) override {}
    RecorderPtr recorder;
};

class FakeMacSwitches final : public MacSwitches {
public:
    explicit FakeMacSwitches(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override;
    double interval() const override { return interval_; }
    void setInterval(double seconds) override;
    bool hasTimer() const override { return started; }
    void startPolling() override { (*recorder)("switches.startPolling"); }
    void read(StatesCompletion) override { (*recorder)("switches.read"); }
    std::vector<SwitchState> current() const override { return {}; }
    void set(MacSwitch, bool, ErrorCompletion) override {}
    void perform(MacAction, ErrorCompletion) override {}
    void allow(MacSwitch, std::function<void()>) override {}

    RecorderPtr recorder;
    bool started = false;
    double interval_ = 3.0;
};

class FakeSoundMeter final : public SoundMeter {
public:
    explicit FakeSoundMeter(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override { (*recorder)("meter.start"); }
    void stop() override { (*recorder)("meter.stop"); }
    bool running() const override { return running_; }
    void setRunning(bool r) override { running_ = r; }
    RecorderPtr recorder;
    bool running_ = false;
};

class FakeAirPlayBrowser final : public AirPlayBrowser {
public:
    explicit FakeAirPlayBrowser(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override { (*recorder)(std::string("airPlay.start log=") + (log ? "set" : "unset")); }
    std::set<std::string> seen() const override { return names; }
    RecorderPtr recorder;
    std::set<std::string> names;
};

class FakeAppInfo final : public AppInfo {
public:
    std::string version() const override { return "1.4.2"; }
    std::optional<std::int64_t> build() const override { return 42; }
};

class FakeMacInfo final : public MacInfo {
public:
    std::string modelName() const override { return "MacBook Air"; }
};

class FakeSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return hostName; }
    std::string operatingSystemVersion() const override { return "Debian GNU/Linux 12 6.1.0"; }
    bool loginItemEnabled() const override { return loginItem; }

    std::optional<std::string> hostName = std::string("Studio");
    bool loginItem = false;
};

class FakeSleepSource final : public SleepSource {
public:
    void observe(std::function<void(const std::string&)> h) override { handlers.push_back(std::move(h)); }
    std::vector<std::function<void(const std::string&)>> handlers;
};

// A secret store that refuses writes of the ids in `refused`.
class RefusingStore final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return inner.data(key); }
    void set(const Bytes& bytes, const std::string& key) override;
    void remove(const std::string& key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return inner.keys(); }

    MemoryStore inner;
    std::set<std::string> refused;
};

// The fakes one model is made of, kept so tests can reach them.
struct Fakes {
    RecorderPtr recorder = std::make_shared<Recorder>();
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    std::shared_ptr<RefusingStore> secrets = std::make_shared<RefusingStore>();
    std::shared_ptr<FakeSystemInfo> system = std::make_shared<FakeSystemInfo>();
    std::shared_ptr<FakeSleepSource> sleepSource = std::make_shared<FakeSleepSource>();
    // The desktop the model acts on: untrusted until a test says otherwise.
    SimulatedDesktopPtr desktop = SimulatedDesktop::create(Runtime::manual(loop));
    std::set<Player> installedPlayers;
    std::map<Player, PlayerAccess> accessAnswers;
    std::optional<std::string> serverStartError;

    // What the model made.
    std::shared_ptr<FakeServer> server;
    std::shared_ptr<FakeAudioControl> audio;
    std::shared_ptr<FakeCallMonitor> call;
    std::shared_ptr<FakePlayerScripts> scripts;
    std::shared_ptr<FakeNowPlayingEngine> nowPlaying;
    std::shared_ptr<FakeMacSwitches> switches;
    std::shared_ptr<FakeWindowControl> windows;
    std::shared_ptr<FakeSoundMeter> meter;

    void trust(bool trusted) { SimulatedAccessibility(desktop).setTrusted(trusted); }

    HelperEnvironment environment();
    std::shared_ptr<HelperModel> makeModel() { return std::make_shared<HelperModel>(environment()); }
};

// Sends `request` as `client`, runs the loop until idle and expects exactly one reply (a failure
// of the test otherwise); the reply, or a `failure` "no reply".
Message replyTo(HelperModel& model, ManualLoop& loop, const Message& request, ClientID client = ClientID{1});

// A paired phone with a key of 32 bytes of `fill`.
PairedDevice device(const std::string& id, const std::string& name, double pairedAt, std::uint8_t fill);

}  // namespace brevanto::testing
