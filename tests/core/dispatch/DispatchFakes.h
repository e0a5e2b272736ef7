/*
 * Lets a HelperModel handle requests without real devices, on a clock that moves only when a test
 * moves it. DispatchWorld owns one loop and one recorder, hands the recorder to the fakes that
 * log, and makeModel gives the model factories that return those same fakes. A test therefore
 * steers the model by setting public fields on a fake or errors on the recorder, and afterwards
 * reads the shared call list. Plain getters mostly answer from fields and leave no entry.
 * makeModel has to run before an asynchronous operation, since it connects the recorder to the
 * loop.
 */
#pragma once

// Recording fakes of every controller the dispatcher reaches, and a model built on them over a
// virtual-time loop. Each fake writes one entry per call into a shared list ("audio.setVolume
// 0.5"); an operation fails with the text stored under its name in `errors`. Asynchronous
// operations complete on the loop after `delay` (zero: at the next turn). Used by the
// dispatcher's tests and its fuzz target, so it needs no test framework.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/MusicRouting.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "runtime/BackgroundPool.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// How long a timed operation takes in the tables: 1500 µs.
inline constexpr Duration kOperationTime = std::chrono::microseconds(1500);

// Shared by the fakes through one pointer, so calls to different controllers land in a single list
// in the order they were made.
struct Recorder {
    // Null until DispatchWorld::makeModel sets it. record works without it, but later and complete
    // dereference it.
    ManualLoopPtr loop;
    std::vector<std::string> calls;
    // Keyed by the operation alone, without its arguments, such as "audio.setVolume". An entry
    // stays in force for repeated calls until the test removes it.
    std::map<std::string, std::string> errors;
    // How long each asynchronous operation takes on the virtual clock.
    Duration delay{};

    // The call is listed before the error is looked up, so a failing operation still shows in the
    // list. With "audio.setVolume" and "0.5" the entry is "audio.setVolume 0.5", while the lookup
    // uses "audio.setVolume". Empty arguments add no trailing space.
    ErrorText record(const std::string& op, const std::string& args = "") {
        calls.push_back(args.empty() ? op : op + " " + args);
        if (auto it = errors.find(op); it != errors.end()) return it->second;
        return std::nullopt;
    }
    // The delay is read when the job is posted; changing it afterwards does not move jobs already
    // waiting.
    template <class F>
    void later(F job) {
        loop->postAfter(delay, std::move(job));
    }
    // Records at once but answers later. The error is fixed at the time of the call, so editing
    // errors while the operation is pending does not change its outcome. The completion is called
    // without a check and must hold a function.
    void complete(const std::string& op, const std::string& args, ErrorCompletion done) {
        ErrorText error = record(op, args);
        later([done = std::move(done), error] { done(error); });
    }
};
using RecorderPtr = std::shared_ptr<Recorder>;

// Streams with the default six significant digits, so 0.8f becomes "0.8" and 0.25f becomes "0.25".
// Expected call entries in the tests rely on this short form.
template <class T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
// Preferred over the template for a bool, which would otherwise print as 1 or 0.
inline std::string text(bool value) { return value ? "true" : "false"; }

// The audio operations are synchronous: the error is the return value and the loop is not
// involved, so the recorder's delay has no effect here.
class FakeAudioControl final : public AudioControl {
public:
    explicit FakeAudioControl(RecorderPtr r) : r_(std::move(r)) {}
    AudioState readState() override { return state; }
    // Only recorded; the state that readState returns keeps its old volume. The mute setters
    // behave the same way.
    ErrorText setVolume(float v) override { return r_->record("audio.setVolume", text(v)); }
    ErrorText setOutputMuted(bool m) override { return r_->record("audio.setOutputMuted", text(m)); }
    ErrorText setDefaultOutput(std::uint32_t id) override {
        auto error = r_->record("audio.setDefaultOutput", text(id));
        // A successful switch shows in the next readState. When an error is stored under
        // "audio.setDefaultOutput", the old device stays the default, as after a real failure.
        if (!error) state.defaultOutput = id;
        return error;
    }
    ErrorText setInputMuted(bool m) override { return r_->record("audio.setInputMuted", text(m)); }
    ErrorText connectHeadphones(const std::string& address) override {
        return r_->record("audio.connectHeadphones", address);
    }
    // Leaves no entry, so a reading of the paired headphones does not disturb a test that compares
    // the whole call list.
    std::vector<Headphones> pairedHeadphones() override { return headphones; }
    // Set by the test, for example with the output that connected headphones should appear as.
    AudioState state;
    std::vector<Headphones> headphones;

private:
    RecorderPtr r_;
};

// Never reports a change; a test that changes the audio state must cause the next reading itself.
class FakeAudioWatcher final : public AudioWatcher {
public:
    void start() override {}
};

class FakeCallMonitor final : public CallMonitor {
public:
    explicit FakeCallMonitor(RecorderPtr r) : r_(std::move(r)) {}
    void start() override {}
    // The result is dropped, so an error stored under "call.poll" has no effect.
    void poll() override { r_->record("call.poll"); }
    // Records the action and completes later, but does not touch the call state; a test that needs
    // the call to change sets state itself.
    void perform(CallAction action, ErrorCompletion done) override {
        r_->complete("call.perform", std::string(codec::rawValue(action)), std::move(done));
    }
    CallState current() const override { return state; }
    // Gives back what setInterval stored, one second at first, though no timer runs on it.
    double interval() const override { return interval_; }
    void setInterval(double s) override { interval_ = s; }
    bool hasTimer() const override { return false; }
    CallState state;

private:
    RecorderPtr r_;
    double interval_ = 1.0;
};

// Write operations go through complete and can fail by name. The reads ignore stored errors; a
// test makes them fail by leaving their answer empty.
class FakePlayerScripts final : public PlayerScripts {
public:
    explicit FakePlayerScripts(RecorderPtr r) : r_(std::move(r)) {}
    bool isInstalled(Player) const override { return false; }
    bool isRunning(Player) const override { return false; }
    // Answers without a result after the delay and leaves no entry in the call list.
    void access(Player, bool, std::function<void(std::optional<PlayerAccess>)> done) override {
        r_->later([done = std::move(done)] { done(std::nullopt); });
    }
    // Only the call is recorded; an error stored under "scripts.bench" is ignored, and a failed
    // bench is expressed through benchText.
    void bench(Player player, std::function<void(std::string)> done) override {
        r_->record("scripts.bench", std::string(codec::rawValue(player)));
        // Uses benchTime and not the shared delay, so a bench can run for seconds while other
        // operations stay immediate. The report is copied now, so changing benchText during the
        // bench has no effect.
        r_->loop->postAfter(benchTime, [done = std::move(done), report = benchText] { done(report); });
    }
    void setMusicVolume(float v, ErrorCompletion done) override {
        r_->complete("scripts.setMusicVolume", text(v), std::move(done));
    }
    void setMusicMute(bool m, ErrorCompletion done) override {
        r_->complete("scripts.setMusicMute", text(m), std::move(done));
    }
    void setSpeakerVolume(const std::string& name, float v, ErrorCompletion done) override {
        r_->complete("scripts.setSpeakerVolume", name + " " + text(v), std::move(done));
    }
    void selectSpeaker(const std::string& name, bool on, ErrorCompletion done) override {
        r_->complete("scripts.selectSpeaker", name + " " + text(on), std::move(done));
    }
    // The names keep the order they were given in, so the entry also shows whether the caller
    // sorted them. Den and Kitchen without the Mac give "[Den,Kitchen] keepMac false", and an
    // empty list gives "[] keepMac false".
    void setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) override {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
        r_->complete("scripts.setMusicSpeakers", "[" + list + "] keepMac " + text(keepMac), std::move(done));
    }
    // The answer is the route as it stood at the call, not at completion, so a test may reset
    // route while a read is still pending.
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override {
        r_->record("scripts.musicRoute");
        r_->later([done = std::move(done), route = route] { done(route); });
    }
    // Copies speakers at the call in the same way as musicRoute does with its route.
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) override {
        r_->record("scripts.musicSpeakers");
        r_->later([done = std::move(done), speakers = speakers] { done(speakers); });
    }
    // Lists the volume after each name, so the entry shows what the restart should restore, such
    // as "[Kitchen 0.5,Den 0.4] keepMac false".
    void restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) override {
        std::string list;
        for (const auto& [name, volume] : restoring) list += (list.empty() ? "" : ",") + name + " " + text(volume);
        r_->complete("scripts.restartMusic", "[" + list + "] keepMac " + text(keepMac), std::move(done));
    }
    // What Music's reads answer.
    std::optional<MusicAirPlay> route;
    // No value stands for a read without an answer, which is different from an answer with an
    // empty list.
    std::optional<std::vector<MusicSpeakerReading>> speakers;
    std::string benchText = "Music: 3 reads";
    // Long enough for a test to look at the model while the bench is still running.
    Duration benchTime = seconds(2.0);

private:
    RecorderPtr r_;
};

// Answers from playing, coverData and times. The operations do not change these fields, so a test
// decides what plays before and after a command.
class FakeNowPlayingEngine final : public NowPlayingEngine {
public:
    FakeNowPlayingEngine(RecorderPtr r, std::shared_ptr<PlayerScripts> scripts)
        : r_(std::move(r)), scripts_(std::move(scripts)) {}
    // The object given at construction; DispatchWorld passes the same fake scripts that the model
    // gets from its own factory.
    std::shared_ptr<PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override {}
    std::optional<NowPlaying> snapshot() const override { return playing; }
    // Records the reason and completes after the delay. The snapshot stays as it is, so a refresh
    // finds new music only if the test has put it in playing.
    void refreshIfDue(const std::string& reason, std::function<void()> done) override {
        r_->record("nowPlaying.refreshIfDue", reason);
        r_->later(std::move(done));
    }
    // The cover data is copied at the call, and the track ID only reaches the entry; the same data
    // answers for whatever track is asked.
    void cover(const std::string& trackID, std::function<void(std::optional<codec::Bytes>)> done) override {
        r_->record("nowPlaying.cover", trackID);
        r_->later([done = std::move(done), data = coverData] { done(data); });
    }
    // Only the player is recorded. The command itself is ignored, so the entry cannot tell one
    // command from another for the same player.
    void perform(const PlayerCommand&, Player player, ErrorCompletion done) override {
        r_->complete("nowPlaying.perform", std::string(codec::rawValue(player)), std::move(done));
    }
    void requestAccess(Player player, std::function<void()> done) override {
        r_->record("nowPlaying.requestAccess", std::string(codec::rawValue(player)));
        r_->later(std::move(done));
    }
    bool watching() const override { return watching_; }
    // Recorded even when the value does not change, so a redundant call is visible in the list.
    void setWatching(bool w) override {
        r_->record("nowPlaying.setWatching", text(w));
        watching_ = w;
    }
    bool catalogLookup() const override { return true; }
    void setCatalogLookup(bool) override {}
    void clearCatalogMisses() override {}
    // Returned in the order the test stored them, so whoever computes a median has to sort them.
    std::vector<double> readTimes() const override { return times; }

    std::optional<NowPlaying> playing;
    std::optional<codec::Bytes> coverData;
    std::vector<double> times;

private:
    RecorderPtr r_;
    std::shared_ptr<PlayerScripts> scripts_;
    bool watching_ = false;
};

// Keeps two snapshots apart: stored is what last returns at once, and fresh is what an
// asynchronous snapshot delivers.
class FakeWindowControl final : public WindowControl {
public:
    explicit FakeWindowControl(RecorderPtr r) : r_(std::move(r)) {}
    void watch(bool on) override {
        r_->record("windows.watch", text(on));
        watching = on;
    }
    // Follows watch, so the timer counts as running exactly while watching is on.
    bool hasTimer() const override { return watching; }
    std::optional<WindowSnapshot> last() const override { return stored; }
    // Delivers a copy of fresh taken at the call and does not move it into stored; a following
    // last still returns the old value.
    void snapshot(bool minimized, std::function<void(WindowSnapshot)> done) override {
        r_->record("windows.snapshot", text(minimized));
        r_->later([done = std::move(done), fresh = fresh] { done(fresh); });
    }
    // The entry holds the process ID and the placement only, so two windows of one process look
    // alike in the call list.
    void place(const WindowKey& key, Placement placement, ErrorCompletion done) override {
        r_->complete("windows.place", text(key.pid) + " " + std::string(codec::rawValue(placement)), std::move(done));
    }
    // Records how many windows were arranged, not which ones or where.
    void arrange(const std::vector<ArrangedWindow>& list, ErrorCompletion done) override {
        r_->complete("windows.arrange", text(list.size()), std::move(done));
    }
    void showDesktop(bool show, ErrorCompletion done) override {
        r_->complete("windows.showDesktop", text(show), std::move(done));
    }

    bool watching = false;
    std::optional<WindowSnapshot> stored;
    WindowSnapshot fresh;

private:
    RecorderPtr r_;
};

// Answers read and current from the same states field. set and perform leave it unchanged, so a
// test that expects a switch to flip has to edit states itself.
class FakeMacSwitches final : public MacSwitches {
public:
    explicit FakeMacSwitches(RecorderPtr r) : r_(std::move(r)) {}
    void start() override {}
    double interval() const override { return 3.0; }
    void setInterval(double) override {}
    bool hasTimer() const override { return false; }
    void startPolling() override {}
    void read(StatesCompletion done) override {
        r_->record("switches.read");
        // The states are copied at the call. This completion may be empty and is checked, unlike
        // those passed through complete; the read is recorded either way.
        r_->later([done = std::move(done), states = states] {
            if (done) done(states);
        });
    }
    std::vector<SwitchState> current() const override { return states; }
    void set(MacSwitch which, bool on, ErrorCompletion done) override {
        r_->complete("switches.set", std::string(codec::rawValue(which)) + " " + text(on), std::move(done));
    }
    void perform(MacAction action, ErrorCompletion done) override {
        r_->complete("switches.perform", std::string(codec::rawValue(action)), std::move(done));
    }
    // Records the switch and completes without an error value, so a refusal cannot be expressed
    // here.
    void allow(MacSwitch which, std::function<void()> done) override {
        r_->record("switches.allow", std::string(codec::rawValue(which)));
        r_->later(std::move(done));
    }
    std::vector<SwitchState> states;

private:
    RecorderPtr r_;
};

class FakeMacStatusSampler final : public MacStatusSampler {
public:
    explicit FakeMacStatusSampler(RecorderPtr r) : r_(std::move(r)) {}
    // Answers at once on the caller's stack; the entry lets a test count how often the status is
    // sampled.
    MacStatus read() override {
        r_->record("macStats.read");
        return status;
    }
    MacStatus status;

private:
    RecorderPtr r_;
};

class FakeSoundMeter final : public SoundMeter {
public:
    explicit FakeSoundMeter(RecorderPtr r) : r_(std::move(r)) {}
    void start() override {
        r_->record("meter.start");
        running_ = true;
    }
    void stop() override { r_->record("meter.stop"); }
    bool running() const override { return running_; }
    // Changes the flag without an entry, whereas start both records and sets it.
    void setRunning(bool running) override { running_ = running; }

private:
    RecorderPtr r_;
    bool running_ = false;
};

// Sees no speakers, so what a test knows about speakers comes from the scripts' readings.
class FakeAirPlayBrowser final : public AirPlayBrowser {
public:
    void start() override {}
    std::set<std::string> seen() const override { return {}; }
};

class FakeMacButtons final : public MacButtons {
public:
    explicit FakeMacButtons(RecorderPtr r) : r_(std::move(r)) {}
    // Only the combo's key text is recorded; anything else in the combo does not show in the
    // entry.
    void press(const KeyCombo& combo, ErrorCompletion done) override {
        r_->complete("buttons.press", combo.key, std::move(done));
    }
    void openApp(const std::string& bundleID, ErrorCompletion done) override {
        r_->complete("buttons.openApp", bundleID, std::move(done));
    }
    void openLink(const std::string& link, ErrorCompletion done) override {
        r_->complete("buttons.openLink", link, std::move(done));
    }
    // Synchronous, like listShortcuts: the list comes straight from the field and the recorder's
    // delay does not apply.
    std::vector<MacApp> installedApps() override {
        r_->record("buttons.installedApps");
        return apps;
    }
    std::vector<MacShortcut> listShortcuts() override {
        r_->record("buttons.listShortcuts");
        return shortcuts;
    }
    void run(const std::string& id, ErrorCompletion done) override {
        r_->complete("buttons.run", id, std::move(done));
    }
    std::vector<MacApp> apps;
    std::vector<MacShortcut> shortcuts;

private:
    RecorderPtr r_;
};

class FakeMacExtras final : public MacExtras {
public:
    explicit FakeMacExtras(RecorderPtr r) : r_(std::move(r)) {}
    ErrorText postMediaKey(MediaKey key) override {
        return r_->record("extras.postMediaKey", std::string(codec::rawValue(key)));
    }
    // The request is recorded before the sleep, so a test can see that an icon was asked for while
    // the drawing is still blocked.
    std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) override {
        r_->record("extras.appIconPNG", bundleID + " " + text(size));
        // A slow icon source: the drawing blocks its job on virtual time.
        if (iconSleeper) iconSleeper->sleep(iconTime);
        // The only bundle ID with an icon. The bytes are a short stub and no drawable image; any
        // other ID gives no icon.
        if (bundleID == "com.example.known") return codec::Bytes{0x89, 'P', 'N', 'G'};
        return std::nullopt;
    }
    // Null by default, which makes icons immediate. Both this and iconTime have to be set for a
    // slow icon.
    SleeperPtr iconSleeper;
    Duration iconTime{};

private:
    RecorderPtr r_;
};

// Fixed answers, so expected replies can be written out literally; FakeMacInfo and FakeSystemInfo
// do the same.
class FakeAppInfo final : public AppInfo {
public:
    std::string version() const override { return "1.2"; }
    std::optional<std::int64_t> build() const override { return 7; }
};

class FakeMacInfo final : public MacInfo {
public:
    std::string modelName() const override { return "Test Mac"; }
};

class FakeSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return "Desk"; }
    std::string operatingSystemVersion() const override { return "Debian 12 (6.1.0)"; }
    bool loginItemEnabled() const override { return false; }
};

// Has no recorder: pushes go into their own list and do not appear among the recorded calls.
// Starting, pairing and key updates succeed without doing anything.
class FakeServer final : public ServerPort {
public:
    Error start() override { return std::nullopt; }
    Error setPairingWanted(bool) override { return std::nullopt; }
    Error updateKeys(std::vector<PresharedKey>) override { return std::nullopt; }
    // Keeps the target beside the message, exactly as passed, so a test can check both.
    void push(const Message& message, std::optional<ClientID> to) override { pushes.emplace_back(message, to); }
    void disconnect(const std::string&) override {}
    void allowPairing() override {}
    void declinePairing() override {}
    std::optional<std::uint16_t> pairingPort() const override { return std::nullopt; }
    std::optional<std::uint16_t> controlPort() const override { return std::nullopt; }

    std::vector<std::pair<Message, std::optional<ClientID>>> pushes;
};

// Every fake, the virtual loop, and the model made of them.
struct DispatchWorld {
    // Makes the model over the fakes and lets its start-up work run.
    void makeModel() {
        // Has to come before the model is made, because its start-up work may already call fakes
        // that post on this loop.
        recorder->loop = loop;
        HelperEnvironment env;
        env.mainLoop = loop;
        env.defaults = defaults;
        // Makes a new store on each call, held in memory, so no test touches the keychain of the
        // machine.
        env.keychain = [] { return std::make_shared<MemoryStore>(); };
        env.system = std::make_shared<FakeSystemInfo>();
        env.migrateLegacyDevices = [](const PairedDeviceStore&) {};
        auto& make = env.controllers;
        // The factories capture this and read the member when they are called. A fake replaced
        // before makeModel is therefore the one used, and the world must outlive any call to them.
        make.audioControl = [this](const MainLoopPtr&) { return audio; };
        make.audioWatcher = [](const MainLoopPtr&) { return std::make_shared<FakeAudioWatcher>(); };
        make.callMonitor = [this](const MainLoopPtr&) { return call; };
        make.playerScripts = [this](const MainLoopPtr&) { return scripts; };
        // The scripts passed in are ignored, since the engine was already built with the world's
        // own. Replacing scripts alone would leave the engine with the old object.
        make.nowPlayingEngine = [this](const MainLoopPtr&, std::shared_ptr<PlayerScripts>) { return nowPlaying; };
        make.windowControl = [this](const MainLoopPtr&) { return windows; };
        make.macSwitches = [this](const MainLoopPtr&) { return switches; };
        make.macStatusSampler = [this](const MainLoopPtr&) { return macStats; };
        make.soundMeter = [this](const MainLoopPtr&) { return meter; };
        make.airPlayBrowser = [](const MainLoopPtr&) { return std::make_shared<FakeAirPlayBrowser>(); };
        make.macButtons = [this](const MainLoopPtr&) { return buttons; };
        make.macExtras = [this](const MainLoopPtr&) { return extras; };
        make.appInfo = [](const MainLoopPtr&) { return std::make_shared<FakeAppInfo>(); };
        make.macInfo = [](const MainLoopPtr&) { return std::make_shared<FakeMacInfo>(); };

        // With the default pool, blocking work also runs on virtual time and in a repeatable
        // order. A test that wants another pool sets backgroundPool before makeModel.
        env.backgroundPool = backgroundPool ? backgroundPool : std::make_shared<ExecutorPool>(loop);
        env.server = server;
        model = std::make_shared<HelperModel>(std::move(env));
        // Start-up work that is due now runs here, so the first request meets a model that has
        // settled; timers set for later stay pending.
        loop->runUntilIdle();
    }

    // Pending jobs hold the model, and the model holds the loop: lets them finish.
    void settle() {
        // Moves at most two minutes of virtual time. The bound matters because a timer that keeps
        // rearming itself would otherwise hold the loop here forever.
        for (int i = 0; i < 120 && loop->hasPending(); ++i) loop->advanceBy(seconds(1.0));
    }

    ManualLoopPtr loop = ManualLoop::create();
    // The model's pool for blocking work; by default its jobs run on the loop itself.
    BackgroundPoolPtr backgroundPool;
    // Declared before the fakes because their initialisers copy this pointer, and members are
    // initialised in declaration order.
    RecorderPtr recorder = std::make_shared<Recorder>();
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    std::shared_ptr<FakeAudioControl> audio = std::make_shared<FakeAudioControl>(recorder);
    std::shared_ptr<FakeCallMonitor> call = std::make_shared<FakeCallMonitor>(recorder);
    std::shared_ptr<FakePlayerScripts> scripts = std::make_shared<FakePlayerScripts>(recorder);
    // Needs both recorder and scripts, so it must stay below them.
    std::shared_ptr<FakeNowPlayingEngine> nowPlaying = std::make_shared<FakeNowPlayingEngine>(recorder, scripts);
    std::shared_ptr<FakeWindowControl> windows = std::make_shared<FakeWindowControl>(recorder);
    std::shared_ptr<FakeMacSwitches> switches = std::make_shared<FakeMacSwitches>(recorder);
    std::shared_ptr<FakeMacStatusSampler> macStats = std::make_shared<FakeMacStatusSampler>(recorder);
    std::shared_ptr<FakeSoundMeter> meter = std::make_shared<FakeSoundMeter>(recorder);
    std::shared_ptr<FakeMacButtons> buttons = std::make_shared<FakeMacButtons>(recorder);
    std::shared_ptr<FakeMacExtras> extras = std::make_shared<FakeMacExtras>(recorder);
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    // Null until makeModel runs. As the last member it is released first, while the world still
    // holds the fakes and the loop.
    std::shared_ptr<HelperModel> model;
};

}  // namespace brevanto::testing
