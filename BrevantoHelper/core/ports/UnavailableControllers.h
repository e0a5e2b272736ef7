/*
 * Implements the controller ports with fixed answers, so that code written against the ports runs
 * unchanged. Classes whose operations take a completion hold the main loop and post to it; those
 * that answer by return value need none. Settings such as intervals and flags are stored and read
 * back but drive nothing. The change and level callbacks inherited from the ports are never called
 * here, so an owner gets values by asking, not by waiting.
 */
#pragma once

// Stand-ins for controllers that this build does not have yet. Each operation fails with
// "<area>: not available", each read gives an empty or idle state, and completions come
// back on the main loop after the call returns. None of them ever reports success for work
// it did not do.

#include <memory>
#include <string>

#include "core/ports/AirPlayBrowser.h"
#include "core/ports/AppInfo.h"
#include "core/ports/AudioControl.h"
#include "core/ports/AudioWatcher.h"
#include "core/ports/CallMonitor.h"
#include "core/ports/MacButtons.h"
#include "core/ports/MacExtras.h"
#include "core/ports/MacInfo.h"
#include "core/ports/MacStatusSampler.h"
#include "core/ports/MacSwitches.h"
#include "core/ports/NowPlayingEngine.h"
#include "core/ports/PlayerScripts.h"
#include "core/ports/SoundMeter.h"
#include "core/ports/WindowControl.h"
#include "runtime/Executor.h"

namespace brevanto {

// "<area>: not available"
std::string notAvailable(const std::string& area);

// Holds no main loop, since its setters return their error. apply() is inherited and runs the
// change at once on the caller's thread, calling `done` before it returns.
class UnavailableAudioControl final : public AudioControl {
public:
    AudioState readState() override;
    ErrorText setVolume(float) override;
    ErrorText setOutputMuted(bool) override;
    ErrorText setDefaultOutput(std::uint32_t) override;
    ErrorText setInputMuted(bool) override;
    ErrorText connectHeadphones(const std::string&) override;
    // An empty list is a normal answer of the port and reads as no paired device waiting to be
    // connected.
    std::vector<Headphones> pairedHeadphones() override { return {}; }
};

// Since start() does nothing, onChange never fires and the owner sees no device changes.
class UnavailableAudioWatcher final : public AudioWatcher {
public:
    void start() override {}
};

// current() stays the default CallState for the object's whole life, so poll() has no difference
// to report.
class UnavailableCallMonitor final : public CallMonitor {
public:
    // The loop must not be null: perform() posts to it without a check.
    explicit UnavailableCallMonitor(MainLoopPtr mainLoop) : mainLoop_(std::move(mainLoop)) {}
    void start() override {}
    void poll() override {}
    void perform(CallAction, ErrorCompletion done) override;
    CallState current() const override { return {}; }
    double interval() const override { return interval_; }
    // Only stored, so that interval() gives back what was set; with no timer there is nothing to
    // restart.
    void setInterval(double seconds) override { interval_ = seconds; }
    // False even after start(), so code that tests for the timer must not take this as start() not
    // having been called.
    bool hasTimer() const override { return false; }

private:
    MainLoopPtr mainLoop_;
    // Seconds, reported until setInterval() replaces it.
    double interval_ = 1.0;
};

// With isInstalled() and isRunning() both false, the empty route, speaker list and permission
// agree with each other.
class UnavailablePlayerScripts final : public PlayerScripts {
public:
    explicit UnavailablePlayerScripts(MainLoopPtr mainLoop) : mainLoop_(std::move(mainLoop)) {}
    // Touches no member, so it may be called from any thread, as the port requires; the same holds
    // for isRunning().
    bool isInstalled(Player) const override { return false; }
    bool isRunning(Player) const override { return false; }
    void access(Player, bool, std::function<void(std::optional<PlayerAccess>)> done) override;
    void bench(Player, std::function<void(std::string)> done) override;
    void setMusicVolume(float, ErrorCompletion done) override;
    void setMusicMute(bool, ErrorCompletion done) override;
    void setSpeakerVolume(const std::string&, float, ErrorCompletion done) override;
    void selectSpeaker(const std::string&, bool, ErrorCompletion done) override;
    void setMusicSpeakers(const std::vector<std::string>&, bool, ErrorCompletion done) override;
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override;
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) override;
    void restartMusic(RestoreList, bool, ErrorCompletion done) override;

private:
    // Posts the "players" failure to the main loop; `done` must be callable.
    void fail(ErrorCompletion done);
    MainLoopPtr mainLoop_;
};

// Keeps the two settings and the scripts object it was given, but reads no player and pushes no
// track.
class UnavailableNowPlayingEngine final : public NowPlayingEngine {
public:
    // The scripts are shared with whoever else holds them. A null pointer is accepted here and
    // returned by scripts() as it is, so callers of scripts() depend on what was passed in.
    UnavailableNowPlayingEngine(MainLoopPtr mainLoop, std::shared_ptr<PlayerScripts> scripts)
        : mainLoop_(std::move(mainLoop)), scripts_(std::move(scripts)) {}
    std::shared_ptr<PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override {}
    std::optional<NowPlaying> snapshot() const override { return std::nullopt; }
    void refreshIfDue(const std::string&, std::function<void()> done) override;
    void cover(const std::string&, std::function<void(std::optional<codec::Bytes>)> done) override;
    void perform(const PlayerCommand&, Player, ErrorCompletion done) override;
    void requestAccess(Player, std::function<void()> done) override;
    bool watching() const override { return watching_; }
    // Changes the flag alone: true starts no polling, and watching() then returns true all the
    // same.
    void setWatching(bool watching) override { watching_ = watching; }
    bool catalogLookup() const override { return catalogLookup_; }
    void setCatalogLookup(bool allowed) override { catalogLookup_ = allowed; }
    // No catalogue lookup is ever made, so there are no misses to forget.
    void clearCatalogMisses() override {}
    std::vector<double> readTimes() const override { return {}; }

private:
    MainLoopPtr mainLoop_;
    std::shared_ptr<PlayerScripts> scripts_;
    bool watching_ = false;
    // Lookup counts as allowed until setCatalogLookup(false).
    bool catalogLookup_ = true;
};

// Its empty snapshot still carries the desktop's Accessibility trust when given its source,
// so that it agrees with the model's.
class UnavailableWindowControl final : public WindowControl {
public:
    // `trusted` may be left out; snapshot() then reports no Accessibility trust.
    explicit UnavailableWindowControl(MainLoopPtr mainLoop, std::function<bool()> trusted = {})
        : mainLoop_(std::move(mainLoop)), trusted_(std::move(trusted)) {}
    // The request is not remembered: after watch(true), hasTimer() is still false and last() still
    // none.
    void watch(bool) override {}
    bool hasTimer() const override { return false; }
    std::optional<WindowSnapshot> last() const override { return std::nullopt; }
    void snapshot(bool, std::function<void(WindowSnapshot)> done) override;
    void place(const WindowKey&, Placement, ErrorCompletion done) override;
    void arrange(const std::vector<ArrangedWindow>&, ErrorCompletion done) override;
    void showDesktop(bool, ErrorCompletion done) override;

private:
    MainLoopPtr mainLoop_;
    // Called anew on each snapshot(), on the caller's thread, so the answer follows the current
    // trust and is not cached.
    std::function<bool()> trusted_;
};

// Both current() and read() give an empty list, so callers must look switches up and not index
// into six entries.
class UnavailableMacSwitches final : public MacSwitches {
public:
    explicit UnavailableMacSwitches(MainLoopPtr mainLoop) : mainLoop_(std::move(mainLoop)) {}
    void start() override {}
    double interval() const override { return interval_; }
    void setInterval(double seconds) override { interval_ = seconds; }
    bool hasTimer() const override { return false; }
    // There is no timer to replace, so calling it after setInterval() has no effect and hasTimer()
    // stays false.
    void startPolling() override {}
    void read(StatesCompletion done) override;
    std::vector<SwitchState> current() const override { return {}; }
    void set(MacSwitch, bool, ErrorCompletion done) override;
    void perform(MacAction, ErrorCompletion done) override;
    void allow(MacSwitch, std::function<void()> done) override;

private:
    MainLoopPtr mainLoop_;
    // Seconds, reported until setInterval() replaces it.
    double interval_ = 3.0;
};

// Never runs: a start is logged as failed, as a real meter logs a capture it cannot set up.
class UnavailableSoundMeter final : public SoundMeter {
public:
    void start() override;
    // Leaves running_ alone, as the port asks: the caller clears it with setRunning(false).
    void stop() override {}
    bool running() const override { return running_; }
    // The one place that writes running_. After setRunning(true), start() returns without logging.
    void setRunning(bool running) override { running_ = running; }

private:
    bool running_ = false;
};

// Callers that match speaker names against seen() find none, whether or not start() was called.
class UnavailableAirPlayBrowser final : public AirPlayBrowser {
public:
    void start() override {}
    std::set<std::string> seen() const override { return {}; }
};

// The two lists are returned directly and empty, while the four actions fail through the main
// loop, which must not be null.
class UnavailableMacButtons final : public MacButtons {
public:
    explicit UnavailableMacButtons(MainLoopPtr mainLoop) : mainLoop_(std::move(mainLoop)) {}
    void press(const KeyCombo&, ErrorCompletion done) override;
    void openApp(const std::string&, ErrorCompletion done) override;
    void openLink(const std::string&, ErrorCompletion done) override;
    std::vector<MacApp> installedApps() override { return {}; }
    std::vector<MacShortcut> listShortcuts() override { return {}; }
    void run(const std::string&, ErrorCompletion done) override;

private:
    MainLoopPtr mainLoop_;
};

// Needs no main loop: the key error is the return value, and the inherited pressMediaKey()
// completes on the caller's thread.
class UnavailableMacExtras final : public MacExtras {
public:
    ErrorText postMediaKey(MediaKey) override;
    // Same answer as for an unknown bundle id, so callers take their usual path for an app without
    // an icon.
    std::optional<codec::Bytes> appIconPNG(const std::string&, int) override { return std::nullopt; }
};

// Where no build or machine reading is wired: version "0", no build number, no model name,
// and a status with nothing measured.
class UnavailableAppInfo final : public AppInfo {
public:
    // The port's value for an unknown version, so the text is never empty.
    std::string version() const override { return "0"; }
    std::optional<std::int64_t> build() const override { return std::nullopt; }
};

class UnavailableMacInfo final : public MacInfo {
public:
    // The port has no value for "unknown", so callers must cope with an empty name.
    std::string modelName() const override { return {}; }
};

class UnavailableMacStatusSampler final : public MacStatusSampler {
public:
    // A default MacStatus each time; no sampler is started or kept running.
    MacStatus read() override { return {}; }
};

}  // namespace brevanto
