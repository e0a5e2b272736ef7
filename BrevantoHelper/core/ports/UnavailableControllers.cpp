/*
 * Answers controller calls with failures and empty results. Synchronous setters return their error
 * text directly, while operations with a completion post it to the main loop through later() or
 * failLater(), so the caller's code after the call runs without having been re-entered. Error
 * texts come from notAvailable(), and the area word passed to it is the part that tells one
 * failure from another. No operation here changes a controller's state.
 */
#include "core/ports/UnavailableControllers.h"

#include <utility>

namespace brevanto {

namespace {

// Completions are never called before the operation returns.
template <class F>
void later(const MainLoopPtr& mainLoop, F job) {
    // The job runs after the caller's frame may be gone, so it must own what it uses; the lambdas
    // below capture by move or by value for that reason.
    mainLoop->post(std::move(job));
}

// Both arguments move into the job, and the text is built when it runs: area "calls" gives "calls:
// not available". `done` is called unchecked, so it must be callable.
void failLater(const MainLoopPtr& mainLoop, ErrorCompletion done, std::string area) {
    later(mainLoop, [done = std::move(done), area = std::move(area)] { done(notAvailable(area)); });
}

}  // namespace

std::string notAvailable(const std::string& area) { return area + ": not available"; }

// Fields other than micMuteMethod keep the defaults of AudioState.
AudioState UnavailableAudioControl::readState() {
    AudioState state;
    state.micMuteMethod = "none";
    return state;
}
// Returned directly, so the inherited apply() passes this text to its `done` before apply() itself
// returns.
ErrorText UnavailableAudioControl::setVolume(float) { return notAvailable("audio"); }
ErrorText UnavailableAudioControl::setOutputMuted(bool) { return notAvailable("audio"); }
ErrorText UnavailableAudioControl::setDefaultOutput(std::uint32_t) { return notAvailable("audio"); }
ErrorText UnavailableAudioControl::setInputMuted(bool) { return notAvailable("audio"); }
// Uses its own area, so a failed connection reads "bluetooth: not available" and not as an audio
// error.
ErrorText UnavailableAudioControl::connectHeadphones(const std::string&) { return notAvailable("bluetooth"); }

void UnavailableCallMonitor::perform(CallAction, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "calls");
}

// An empty permission matches the port's answer for a player that is not running with nothing
// cached, in line with isRunning() being false. `fresh` makes no difference.
void UnavailablePlayerScripts::access(Player, bool, std::function<void(std::optional<PlayerAccess>)> done) {
    later(mainLoop_, [done = std::move(done)] { done(std::nullopt); });
}
// The completion takes a report and has no error slot, so the failure text itself is delivered as
// the report.
void UnavailablePlayerScripts::bench(Player, std::function<void(std::string)> done) {
    later(mainLoop_, [done = std::move(done)] { done(notAvailable("players")); });
}
// Shared by the Music setters and restartMusic(), which thus all report "players: not available".
void UnavailablePlayerScripts::fail(ErrorCompletion done) { failLater(mainLoop_, std::move(done), "players"); }
void UnavailablePlayerScripts::setMusicVolume(float, ErrorCompletion done) { fail(std::move(done)); }
void UnavailablePlayerScripts::setMusicMute(bool, ErrorCompletion done) { fail(std::move(done)); }
void UnavailablePlayerScripts::setSpeakerVolume(const std::string&, float, ErrorCompletion done) {
    fail(std::move(done));
}
void UnavailablePlayerScripts::selectSpeaker(const std::string&, bool, ErrorCompletion done) {
    fail(std::move(done));
}
void UnavailablePlayerScripts::setMusicSpeakers(const std::vector<std::string>&, bool, ErrorCompletion done) {
    fail(std::move(done));
}

// None is also the port's value for a failed reading, so callers need no extra case.
void UnavailablePlayerScripts::musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) {
    later(mainLoop_, [done = std::move(done)] { done(std::nullopt); });
}
void UnavailablePlayerScripts::musicSpeakers(
    std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) {
    later(mainLoop_, [done = std::move(done)] { done(std::nullopt); });
}
void UnavailablePlayerScripts::restartMusic(RestoreList, bool, ErrorCompletion done) { fail(std::move(done)); }

// `done` is posted as it is, with no once-a-second limit, and onChange is not called.
void UnavailableNowPlayingEngine::refreshIfDue(const std::string&, std::function<void()> done) {
    later(mainLoop_, std::move(done));
}
void UnavailableNowPlayingEngine::cover(const std::string&, std::function<void(std::optional<codec::Bytes>)> done) {
    later(mainLoop_, [done = std::move(done)] { done(std::nullopt); });
}
void UnavailableNowPlayingEngine::perform(const PlayerCommand&, Player, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "players");
}
// The completion carries no result: it tells that the request has ended, not that access was
// granted.
void UnavailableNowPlayingEngine::requestAccess(Player, std::function<void()> done) {
    later(mainLoop_, std::move(done));
}

// The trust is read now, on the caller's thread, and travels in the captured copy; a change before
// the job runs is not seen. With no source given, the && stops early and the flag is false.
void UnavailableWindowControl::snapshot(bool, std::function<void(WindowSnapshot)> done) {
    WindowSnapshot empty;
    empty.accessibilityTrusted = trusted_ && trusted_();
    later(mainLoop_, [done = std::move(done), empty] { done(empty); });
}
void UnavailableWindowControl::place(const WindowKey&, Placement, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "windows");
}
void UnavailableWindowControl::arrange(const std::vector<ArrangedWindow>&, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "windows");
}
void UnavailableWindowControl::showDesktop(bool, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "windows");
}

void UnavailableMacSwitches::set(MacSwitch, bool, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "switches");
}
// The port allows an empty `done`, so nothing is posted then. Otherwise it gets an empty list, not
// six switches that are off.
void UnavailableMacSwitches::read(StatesCompletion done) {
    if (done) later(mainLoop_, [done = std::move(done)] { done({}); });
}
void UnavailableMacSwitches::perform(MacAction, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "switches");
}
void UnavailableMacSwitches::allow(MacSwitch, std::function<void()> done) { later(mainLoop_, std::move(done)); }

// Leaves running_ false, so a repeated start logs again, unless the caller has called
// setRunning(true). The line reads "[meter] could not start: meter: not available".
void UnavailableSoundMeter::start() {
    if (running_) return;
    if (log) log("[meter] could not start: " + notAvailable("meter"));
}

// The four operations below differ in their area word: keys, apps, links and shortcuts.
void UnavailableMacButtons::press(const KeyCombo&, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "keys");
}
void UnavailableMacButtons::openApp(const std::string&, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "apps");
}
void UnavailableMacButtons::openLink(const std::string&, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "links");
}
void UnavailableMacButtons::run(const std::string&, ErrorCompletion done) {
    failLater(mainLoop_, std::move(done), "shortcuts");
}

// Shares the area "keys" with press(). The inherited pressMediaKey() hands this text to its `done`
// at once, on the caller's thread.
ErrorText UnavailableMacExtras::postMediaKey(MediaKey) { return notAvailable("keys"); }

}  // namespace brevanto
