#pragma once

// The one set of recording fakes of the server and of every controller the model reaches.
// Each fake writes one entry per call into a shared Recorder; what it writes, and which calls
// complete, follows the recorder's `recording`: the model's tests follow the start-up wiring,
// the pushes and polling tests the timers and their intervals, the dispatcher's tests each
// operation with its arguments. A fake made without a recorder writes nothing. Needs no test
// framework: the dispatcher's fuzz target uses it too.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/MusicRouting.h"
#include "core/model/ControllerFactory.h"
#include "core/model/HelperModel.h"
#include "core/server/ServerPort.h"
#include "runtime/ManualLoop.h"
#include "runtime/Sleeper.h"
#include "wire/Message.h"

namespace brevanto::testing {

// What the fakes write, and which of their operations complete (see the top of this file).
enum class Recording {
    wiring,      // start-up and polling calls with the hooks they found set; operations stay silent
    polling,     // timer starts with their interval; operations stay silent
    operations,  // every operation with its arguments, completed on the loop; start-up stays silent
};

// How long a timed operation takes in the dispatcher's tables: 1500 µs.
inline constexpr Duration kOperationTime = std::chrono::microseconds(1500);

template <class T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
inline std::string text(bool value) { return value ? "true" : "false"; }

// A number as a person writes it: "10", "0.5".
std::string number(double value);

// Every call the fakes see (and, where a test captures the log into it, every logged line as
// "log: <line>"), in order.
struct Recorder {
    std::vector<std::string> events;
    Recording recording = Recording::wiring;
    // Where asynchronous operations complete.
    ManualLoopPtr loop;
    // An operation fails with the text stored under its name.
    std::map<std::string, std::string> errors;
    // How long each asynchronous operation takes on the virtual clock.
    Duration delay{};

    void operator()(std::string event) { events.push_back(std::move(event)); }
    bool has(const std::string& event) const;
    std::size_t count(const std::string& event) const;
    // The logged lines, without their "log: ".
    std::vector<std::string> logs() const;
    // Everything but the log lines.
    std::vector<std::string> calls() const;
    void clear() { events.clear(); }

    // Writes "<op> <args>" and answers the failure stored for `op`, if any.
    ErrorText record(const std::string& op, const std::string& args = "");
    template <class F>
    void later(F job) {
        loop->postAfter(delay, std::move(job));
    }
    void complete(const std::string& op, const std::string& args, ErrorCompletion done);
};
using RecorderPtr = std::shared_ptr<Recorder>;

// A recorder that writes what `kind` records.
inline RecorderPtr makeRecorder(Recording kind) {
    auto recorder = std::make_shared<Recorder>();
    recorder->recording = kind;
    return recorder;
}

// The base of every recording fake: the recorder, which may be none.
class RecordingFake {
protected:
    explicit RecordingFake(RecorderPtr r) : recorder(std::move(r)) {}
    bool records(Recording how) const { return recorder && recorder->recording == how; }
    void write(std::string event) const {
        if (recorder) (*recorder)(std::move(event));
    }

public:
    RecorderPtr recorder;
};

// Records its calls and every push; with `open` connections, also encodes each push per target
// as the real server does and keeps what it could send in `sent`.
class FakeServer final : public ServerPort, public RecordingFake {
public:
    FakeServer() : RecordingFake(nullptr) {}
    FakeServer(RecorderPtr recorder, Config config, std::vector<PresharedKey> keys)
        : RecordingFake(std::move(recorder)), config(std::move(config)), keys(std::move(keys)) {}

    Error start() override;
    Error setPairingWanted(bool wanted) override;
    Error updateKeys(std::vector<PresharedKey> newKeys) override;
    void push(const Message& message, std::optional<ClientID> to) override;
    void disconnect(const std::string& deviceID) override { write("server.disconnect " + deviceID); }
    void allowPairing() override { write("server.allowPairing"); }
    void declinePairing() override { write("server.declinePairing"); }
    std::optional<std::uint16_t> pairingPort() const override { return std::nullopt; }
    std::optional<std::uint16_t> controlPort() const override { return std::nullopt; }

    std::vector<std::string> identities() const;

    // One frame that left the server: the target connection and the message as the phone decodes it.
    struct Sent {
        ClientID to;
        Message message;
    };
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
        std::size_t n = 0;
        for (const auto& frame : sent) n += frame.message.is<Case>() ? 1 : 0;
        return n;
    }

    Config config;
    std::vector<PresharedKey> keys;
    std::vector<Message> pushes;
    std::vector<std::optional<ClientID>> pushTargets;  // beside `pushes`: none for every phone
    std::optional<std::string> startError;
    std::optional<std::string> updateKeysError;
    bool pairingWanted = true;
    std::vector<ClientID> open;  // the open control connections
    std::vector<Sent> sent;
    int pushCalls = 0;
    bool throwOnEncodeError = false;  // a push that does not encode throws, as encoding does
};

class FakeAudioControl final : public AudioControl, public RecordingFake {
public:
    explicit FakeAudioControl(RecorderPtr r = nullptr) : RecordingFake(std::move(r)) {}
    AudioState readState() override;
    ErrorText setVolume(float v) override;
    ErrorText setOutputMuted(bool m) override;
    ErrorText setDefaultOutput(std::uint32_t id) override;
    ErrorText setInputMuted(bool muted) override;
    ErrorText connectHeadphones(const std::string& address) override;
    std::vector<Headphones> pairedHeadphones() override { return headphones; }

    AudioState state;
    std::vector<Headphones> headphones;
    ErrorText inputMuteError;
    std::optional<bool> lastInputMute;
};

class FakeAudioWatcher final : public AudioWatcher, public RecordingFake {
public:
    explicit FakeAudioWatcher(RecorderPtr r = nullptr) : RecordingFake(std::move(r)) {}
    void start() override;
};

class FakeCallMonitor final : public CallMonitor, public RecordingFake {
public:
    explicit FakeCallMonitor(RecorderPtr r) : RecordingFake(std::move(r)) {}
    void start() override;
    void poll() override { write("call.poll"); }
    void perform(CallAction action, ErrorCompletion done) override;
    CallState current() const override { return state; }
    double interval() const override { return interval_; }
    void setInterval(double seconds) override;
    bool hasTimer() const override { return started; }

    CallState state;
    bool started = false;
    double interval_ = 1.0;
};

class FakePlayerScripts final : public PlayerScripts, public RecordingFake {
public:
    explicit FakePlayerScripts(RecorderPtr r = nullptr) : RecordingFake(std::move(r)) {}
    bool isInstalled(Player player) const override { return installed.count(player) > 0; }
    bool isRunning(Player player) const override { return running.count(player) > 0; }
    void access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) override;
    void bench(Player player, std::function<void(std::string)> done) override;
    void setMusicVolume(float v, ErrorCompletion done) override;
    void setMusicMute(bool m, ErrorCompletion done) override;
    void setSpeakerVolume(const std::string& name, float v, ErrorCompletion done) override;
    void selectSpeaker(const std::string& name, bool on, ErrorCompletion done) override;
    void setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) override;
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override;
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) override;
    void restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) override;

    std::set<Player> installed;
    std::set<Player> running;
    std::map<Player, PlayerAccess> answers;  // a player without an entry answers none
    // What Music's reads answer. Without a recorder, only while `musicAnswers` is set, at once
    // and with no speakers; unset, they are never answered.
    std::optional<MusicAirPlay> route;
    std::optional<std::vector<MusicSpeakerReading>> speakers;
    bool musicAnswers = false;
    std::string benchText = "Music: 3 reads";
    Duration benchTime = seconds(2.0);
};

class FakeNowPlayingEngine final : public NowPlayingEngine, public RecordingFake {
public:
    FakeNowPlayingEngine(RecorderPtr r, std::shared_ptr<PlayerScripts> s)
        : RecordingFake(std::move(r)), scripts_(std::move(s)) {}
    std::shared_ptr<PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override;
    std::optional<NowPlaying> snapshot() const override { return playing; }
    void refreshIfDue(const std::string& reason, std::function<void()> done) override;
    void cover(const std::string& trackID, std::function<void(std::optional<codec::Bytes>)> done) override;
    void perform(const PlayerCommand&, Player player, ErrorCompletion done) override;
    void requestAccess(Player player, std::function<void()> done) override;
    bool watching() const override { return watching_; }
    void setWatching(bool w) override;
    bool catalogLookup() const override { return catalogLookup_; }
    void setCatalogLookup(bool allowed) override;
    void clearCatalogMisses() override;
    std::vector<double> readTimes() const override { return times; }

    std::shared_ptr<PlayerScripts> scripts_;
    std::optional<NowPlaying> playing;
    std::optional<codec::Bytes> coverData;
    std::vector<double> times;
    bool watching_ = false;
    bool catalogLookup_ = true;
};

class FakeWindowControl final : public WindowControl, public RecordingFake {
public:
    explicit FakeWindowControl(RecorderPtr r) : RecordingFake(std::move(r)) {}
    void watch(bool on) override;
    // The model's tests keep it without a timer, so every list is read afresh.
    bool hasTimer() const override { return watching && !records(Recording::wiring); }
    std::optional<WindowSnapshot> last() const override { return stored; }
    void snapshot(bool minimized, std::function<void(WindowSnapshot)> done) override;
    void place(const WindowKey& key, Placement placement, ErrorCompletion done) override;
    void arrange(const std::vector<ArrangedWindow>& list, ErrorCompletion done) override;
    void showDesktop(bool show, ErrorCompletion done) override;

    bool watching = false;
    std::optional<WindowSnapshot> stored;
    WindowSnapshot fresh;
};

class FakeMacSwitches final : public MacSwitches, public RecordingFake {
public:
    explicit FakeMacSwitches(RecorderPtr r) : RecordingFake(std::move(r)) {}
    void start() override;
    double interval() const override { return interval_; }
    void setInterval(double seconds) override;
    bool hasTimer() const override { return started; }
    void startPolling() override;
    void read(StatesCompletion done) override;
    std::vector<SwitchState> current() const override { return states; }
    void set(MacSwitch which, bool on, ErrorCompletion done) override;
    void perform(MacAction action, ErrorCompletion done) override;
    void allow(MacSwitch which, std::function<void()> done) override;

    std::vector<SwitchState> states;
    bool started = false;
    double interval_ = 3.0;
};

class FakeMacStatusSampler final : public MacStatusSampler, public RecordingFake {
public:
    explicit FakeMacStatusSampler(RecorderPtr r) : RecordingFake(std::move(r)) {}
    MacStatus read() override {
        write("macStats.read");
        return status;
    }
    MacStatus status;
};

// For the polling tests it starts unless told to fail, logging as a real meter does; for the
// dispatcher's it runs once started; for the model's it only records.
class FakeSoundMeter final : public SoundMeter, public RecordingFake {
public:
    explicit FakeSoundMeter(RecorderPtr r) : RecordingFake(std::move(r)) {}
    void start() override;
    void stop() override { write("meter.stop"); }
    bool running() const override { return running_; }
    void setRunning(bool r) override { running_ = r; }

    bool running_ = false;
    std::optional<std::string> startError;
};

class FakeAirPlayBrowser final : public AirPlayBrowser, public RecordingFake {
public:
    explicit FakeAirPlayBrowser(RecorderPtr r = nullptr) : RecordingFake(std::move(r)) {}
    void start() override { write(std::string("airPlay.start log=") + (log ? "set" : "unset")); }
    std::set<std::string> seen() const override { return names; }
    std::set<std::string> names;
};

class FakeMacButtons final : public MacButtons, public RecordingFake {
public:
    explicit FakeMacButtons(RecorderPtr r) : RecordingFake(std::move(r)) {}
    void press(const KeyCombo& combo, ErrorCompletion done) override;
    void openApp(const std::string& bundleID, ErrorCompletion done) override;
    void openLink(const std::string& link, ErrorCompletion done) override;
    std::vector<MacApp> installedApps() override;
    std::vector<MacShortcut> listShortcuts() override;
    void run(const std::string& id, ErrorCompletion done) override;
    std::vector<MacApp> apps;
    std::vector<MacShortcut> shortcuts;
};

class FakeMacExtras final : public MacExtras, public RecordingFake {
public:
    explicit FakeMacExtras(RecorderPtr r) : RecordingFake(std::move(r)) {}
    ErrorText postMediaKey(MediaKey key) override;
    // Known only for "com.example.known".
    std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) override;
    // A slow icon source: the drawing blocks its job on virtual time.
    SleeperPtr iconSleeper;
    Duration iconTime{};
};

class FakeAppInfo final : public AppInfo {
public:
    explicit FakeAppInfo(std::string version = "1.4.2", std::int64_t build = 42)
        : versionText(std::move(version)), buildNumber(build) {}
    std::string version() const override { return versionText; }
    std::optional<std::int64_t> build() const override { return buildNumber; }
    std::string versionText;
    std::int64_t buildNumber;
};

class FakeMacInfo final : public MacInfo {
public:
    explicit FakeMacInfo(std::string model = "MacBook Air") : name(std::move(model)) {}
    std::string modelName() const override { return name; }
    std::string name;
};

class FakeSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return hostName; }
    std::string operatingSystemVersion() const override { return osVersion; }
    bool loginItemEnabled() const override { return loginItem; }

    std::optional<std::string> hostName = std::string("Studio");
    std::string osVersion = "Debian GNU/Linux 12 6.1.0";
    bool loginItem = false;
};

// The simulated workspace: tests announce sleep and wake by name.
class FakeSleepSource final : public SleepSource {
public:
    void observe(std::function<void(const std::string&)> h) override { handlers.push_back(std::move(h)); }
    void announce(const std::string& name) {
        for (const auto& h : handlers) h(name);
    }
    std::vector<std::function<void(const std::string&)>> handlers;
};

}  // namespace brevanto::testing
