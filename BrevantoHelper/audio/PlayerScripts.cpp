/*
 * Runs requests to the two players one after another on a serial queue and turns what goes wrong
 * into one error type. Main-loop calls hop to that queue, run the member of the same name there,
 * and post the result back. On the queue a request passes through call(), which uses the
 * platform's own players if there are any, or else the script form, whose scripts go through
 * run(). Both ways share one record of players that timed out, so a hanging player makes later
 * requests fail at once instead of holding up the queue. The caches and that record have no lock
 * and rely on being touched on the queue alone; only the cover downloads are guarded by a mutex.
 */
#include "audio/PlayerScripts.h"

#include "audio/AccessCheck.h"
#include "audio/CoverDownloads.h"
#include "audio/ScriptPlayerControl.h"
#include "core/log/Log.h"
#include "link/LogSafe.h"
#include "platform/AppCatalog.h"
#include "platform/AutomationPermission.h"
#include "platform/RunningApps.h"

namespace brevanto::audio {

namespace {

constexpr Duration kAccessCacheAge = std::chrono::seconds(10);
constexpr Duration kAccessTimeout = std::chrono::seconds(1);
// The scripting system's numbers for an app that did not answer in time, that is not running,
// that has no such object, and for an event that failed otherwise.
constexpr std::int64_t kTimedOut = -1712;
constexpr std::int64_t kNotRunning = -600;
constexpr std::int64_t kNoSuchObject = -1728;
constexpr std::int64_t kEventFailed = -10000;
// Kept apart from the numbers above: run() turns it into an error kind of its own instead of a
// numbered text.
constexpr std::int64_t kNotAllowed = -1743;
// How long a player that timed out is left alone: a few seconds, so that a player that comes
// back is asked again soon.
constexpr Duration kSilentPlayerWait = std::chrono::seconds(5);
// A time-out that came this late cost its wait; one reported at once costs nothing to retry.
constexpr Duration kLongWait = std::chrono::seconds(1);

std::string caseName(Player player) { return std::string(codec::rawValue(player)); }

// The error number as the error dictionary holds it: 0 when missing or not a whole number.
std::int64_t errorNumber(const ScriptErrorInfo& info) {
    auto found = info.entries.find(ScriptErrorInfo::numberKey);
    if (found == info.entries.end()) return 0;
    if (const auto* number = std::get_if<std::int64_t>(&found->second.storage())) return *number;
    return 0;
}

std::string errorMessage(const ScriptErrorInfo& info) {
    auto found = info.entries.find(ScriptErrorInfo::messageKey);
    return found == info.entries.end() ? std::string() : found->second.describe();
}

}  // namespace

std::string PlayerScripts::ScriptError::description() const {
    switch (kind_) {
        case Kind::script:
            return "AppleScript error " + detail_;
        case Kind::notInstalled:
            return "not installed";
        case Kind::notRunning:
            return "not running";
        case Kind::notAllowed:
            return "Automation not allowed";
    }
    return {};
}

// A script error travels as `unasked` with its detail untouched, because that detail already holds
// its number. from() hands such a message back as it is, so "-1712: timed out" survives the round
// trip; sent as `failed`, it would come back with a second number in front.
PlayerFailure PlayerScripts::ScriptError::failure() const {
    using FailureKind = PlayerFailure::Kind;
    switch (kind_) {
        case Kind::script:
            return PlayerFailure{FailureKind::unasked, detail_, std::nullopt};
        case Kind::notInstalled:
            return PlayerFailure{FailureKind::notInstalled, {}, std::nullopt};
        case Kind::notRunning:
            return PlayerFailure{FailureKind::notRunning, {}, std::nullopt};
        case Kind::notAllowed:
            return PlayerFailure{FailureKind::notAllowed, {}, std::nullopt};
    }
    return PlayerFailure{};
}

PlayerScripts::ScriptError PlayerScripts::ScriptError::from(const PlayerFailure& failure) {
    using FailureKind = PlayerFailure::Kind;
    // Stands for `failed` and for any kind that sets no number of its own below.
    std::int64_t number = kEventFailed;
    switch (failure.kind) {
        case FailureKind::notInstalled:
            return notInstalled();
        case FailureKind::notRunning:
            return notRunning();
        case FailureKind::notAllowed:
            return notAllowed();
        case FailureKind::unasked:
            return script(failure.message);
        case FailureKind::gone:
            number = kNotRunning;
            break;
        case FailureKind::timedOut:
            number = kTimedOut;
            break;
        case FailureKind::noSuchObject:
            number = kNoSuchObject;
            break;
        case FailureKind::failed:
            break;
    }
    // A code the player supplied wins over the number chosen by kind. A time-out without a code
    // and with the message "no reply" becomes "-1712: no reply".
    return script(std::to_string(failure.code.value_or(number)) + ": " + failure.message);
}

// The object has to be owned by a shared_ptr: post() and hop() reach it through weak_from_this(),
// which is empty otherwise, and their jobs would then be dropped without a word.
std::shared_ptr<PlayerScripts> PlayerScripts::make(PlatformPtr platform) {
    ExecutorPtr queue = platform->runtime.makeQueue(queueLabel);
    return std::make_shared<PlayerScripts>(std::move(platform), std::move(queue));
}

bool PlayerScripts::available(const PlatformBundle& platform) { return platform.players || platform.scripts; }

// The members are initialised in the order the class declares them, so platform_ is filled before
// accessCheck_ copies it. The script form gets *this while the object is still being built, so its
// constructor must not call back into it.
PlayerScripts::PlayerScripts(PlatformPtr platform, ExecutorPtr queue)
    : platform_(std::move(platform)),
      queue_(std::move(queue)),
      accessCheck_(std::make_shared<AccessCheck>(platform_)),
      scriptForm_(std::make_shared<ScriptPlayerControl>(*this)) {
    // The script form is made even when the platform has players of its own, since scripted()
    // compares against it and spikeOnlyPlayers() asks it.
    control_ = platform_->players ? platform_->players : scriptForm_;
}

PlayerScripts::~PlayerScripts() = default;

std::shared_ptr<CoverDownloads> PlayerScripts::coverDownloads() const {
    // Callers come from any thread, and without the lock two first calls could each make their own
    // downloads. The returned pointer keeps the downloads alive even after this object is gone.
    std::lock_guard lock(downloadsMutex_);
    if (!downloads_) downloads_ = std::make_shared<CoverDownloads>(platform_->http, platform_->runtime);
    return downloads_;
}

void PlayerScripts::post(std::function<void(PlayerScripts&)> body) {
    // A waiting job does not keep the actor alive. If the actor has gone by the time the job
    // starts, the body is skipped; otherwise the locked pointer holds it until the body returns.
    std::weak_ptr<PlayerScripts> weak = weak_from_this();
    queue_->post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

bool PlayerScripts::isInstalled(Player player) const {
    // A plain "no" from the players is final; only when they cannot tell is the catalogue asked.
    if (auto known = control_->isInstalled(player)) return *known;
    const std::string id(bundleID(player));
    return platform_->appCatalog && platform_->appCatalog->applicationPath(id).has_value();
}

bool PlayerScripts::isRunning(Player player) const {
    // As above, with the running apps as the second source.
    if (auto known = control_->isRunning(player)) return *known;
    const std::string id(bundleID(player));
    return platform_->apps && !platform_->apps->applications(id).empty();
}

// Compares the pointers, so it is true exactly when the constructor found no players on the
// platform.
bool PlayerScripts::scripted() const { return control_ == scriptForm_; }

std::optional<PlayerScripts::ScriptError> PlayerScripts::silenced(Player player) {
    auto quiet = silent_.find(player);
    if (quiet == silent_.end()) return std::nullopt;
    // Repeats the text of the original time-out, so callers see the same failure whether the
    // player was asked or not. At `until` itself the player is asked again.
    if (queue_->now() < quiet->second.until) return ScriptError::script(quiet->second.detail);
    // Only the wait ends here. The player stays in silenceLogged_ until it really answers, so
    // another time-out is not logged again.
    silent_.erase(quiet);
    return std::nullopt;
}

void PlayerScripts::timedOut(Player player, TimePoint started, const std::string& detail) {
    // Measures the wait that really passed: a time-out reported after 0.2 s changes nothing, one
    // reported after 2 s silences the player until 5 s from now.
    if (queue_->now() - started < kLongWait) return;
    // Every call queued behind one that waited out its time-out would wait as long: the player
    // is not asked again for a while, and what is queued fails at once.
    silent_[player] = Silence{queue_->now() + kSilentPlayerWait, detail};
    // True only for the first time-out since the last answer, so a player that hangs for minutes
    // gives one line and not one per retry.
    if (silenceLogged_.insert(player).second) {
        log("[nowplaying] " + caseName(player) + " did not answer in time; its scripts fail at once for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSilentPlayerWait).count()) + " s");
    }
}

// Called after each success; it logs only if a time-out was logged before, which pairs the two
// messages.
void PlayerScripts::answered(Player player) {
    if (silenceLogged_.erase(player) != 0) log("[nowplaying] " + caseName(player) + " answers again");
}

// The wrapper round each request to the players. `body` runs at most once and before call()
// returns; during a silence it does not run at all, so whatever it would fill in stays as it was.
std::optional<PlayerScripts::ScriptError> PlayerScripts::call(
    Player player, const std::function<std::optional<PlayerFailure>()>& body) {
    // The script form keeps the silence in run() already.
    if (scripted()) {
        // The failure comes from run() in this case, which has already recorded a time-out; doing
        // so again here would be double work.
        const auto failure = body();
        return failure ? std::optional(ScriptError::from(*failure)) : std::nullopt;
    }
    if (auto quiet = silenced(player)) return quiet;
    const TimePoint started = queue_->now();
    const auto failure = body();
    if (!failure) {
        answered(player);
        return std::nullopt;
    }
    ScriptError error = ScriptError::from(*failure);
    // Only a time-out silences the player. Other failures leave the silence alone, and they do not
    // count as an answer either.
    if (failure->kind == PlayerFailure::Kind::timedOut) timedOut(player, started, error.detail());
    return error;
}

// The installed check and the silence come first, so neither a missing player nor a silenced one
// costs a compile. Running is left to the caller, as in read() and perform().
PlayerScripts::Result<ScriptValue> PlayerScripts::run(const std::string& source, Player player) {
    if (!isInstalled(player)) return ScriptError::notInstalled();
    if (auto quiet = silenced(player)) return *quiet;
    ScriptPtr script;
    // The whole text is the key, so a script with other values in it is a different entry.
    if (auto found = compiled_.find(source); found != compiled_.end()) {
        script = found->second;
    } else {
        // No script host and a host that cannot make the script end in the same error.
        script = platform_->scripts ? platform_->scripts->create(source) : nullptr;
        if (!script) return ScriptError::script("cannot create");
        // A text that failed to compile is compiled again on its next use.
        if (auto error = script->compile()) return ScriptError::script("compile: " + error->description());
        compiled_.emplace(source, script);
    }
    // Taken after compiling, so that a slow compile is not counted as time spent waiting for the
    // player.
    const TimePoint started = queue_->now();
    ScriptRun outcome = script->execute();
    if (auto* value = std::get_if<ScriptValue>(&outcome)) {
        answered(player);
        return std::move(*value);
    }
    const auto& info = std::get<ScriptErrorInfo>(outcome);
    const std::int64_t number = errorNumber(info);
    // Sorted out before the numbered text is built, so a refused permission reaches callers as
    // notAllowed and not as a script error they would have to parse.
    if (number == kNotAllowed) return ScriptError::notAllowed();
    std::string detail = std::to_string(number) + ": " + errorMessage(info);
    if (number == kTimedOut) timedOut(player, started, detail);
    return ScriptError::script(std::move(detail));
}

PlayerScripts::Result<std::optional<NowPlaying>> PlayerScripts::read(Player player) {
    using Reading = std::optional<NowPlaying>;
    // A player that does not run is a successful read with no reading, unlike perform(), which
    // reports it as an error.
    if (!isRunning(player)) return Reading();
    Reading reading;
    const auto error = call(player, [&]() -> std::optional<PlayerFailure> {
        auto read = control_->read(player);
        if (!read) return read.error();
        // Carries the reading out of the lambda, which can only return a failure. It may still be
        // none, for a stopped player.
        reading = std::move(read.value());
        return std::nullopt;
    });
    if (error) return *error;
    return reading;
}

std::optional<PlayerAccess> PlayerScripts::access(Player player, bool fresh) {
    const TimePoint now = queue_->now();
    auto cached = accessCache_.find(player);
    // An entry without an answer does not count as cached, so a query that gave none is asked
    // again next time.
    const bool present = cached != accessCache_.end() && cached->second.value.has_value();
    // Looked at before the running check, so a player that has just quit can still get its last
    // answer for up to 10 s. An entry exactly 10 s old is too old.
    if (!fresh && present && now - cached->second.at < kAccessCacheAge) return cached->second.value;
    if (!isRunning(player)) return std::nullopt;
    // Handed to the check as the answer to fall back on: the last known one however old, or
    // allowed when there is none.
    const PlayerAccess fallback = present ? *cached->second.value : PlayerAccess::allowed;
    const std::optional<PlayerAccess> answer = accessCheck_->check(player, fallback, kAccessTimeout);
    // Stamped with the time before the check, so a check that took 1 s leaves an entry good for 9
    // s more. An answer of none replaces the old value too, and the next fallback is then allowed.
    accessCache_[player] = AccessEntry{answer, now};
    return answer;
}

std::size_t PlayerScripts::compiledCount() const { return compiled_.size(); }

std::set<Player> PlayerScripts::spikeOnlyPlayers() const { return scriptForm_->spikeOnly(); }

// Works from the bundle alone and neither reads nor fills the access cache, so it needs no actor
// and no queue.
std::optional<PlayerAccess> automationPermission(const PlatformBundle& platform, Player player, bool ask) {
    if (!platform.automation) return std::nullopt;
    return accessFromAutomationStatus(
        platform.automation->determine(std::string(bundleID(player)), "****", "****", ask));
}

// The main loop's way in.

void PlayerScripts::hopError(std::function<std::optional<ScriptError>(PlayerScripts&)> body, ErrorCompletion done) {
    // Success arrives as no text, and an error as its description. The conversion runs on the main
    // loop, just before `done` is called.
    hop<std::optional<ScriptError>>(std::move(body), [done = std::move(done)](std::optional<ScriptError> error) {
        done(error ? ErrorText(error->description()) : std::nullopt);
    });
}

void PlayerScripts::access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) {
    // The call with two arguments picks the overload that runs on the queue; with three it would
    // hop again.
    hop<std::optional<PlayerAccess>>([player, fresh](PlayerScripts& self) { return self.access(player, fresh); },
                                     std::move(done));
}

void PlayerScripts::bench(Player player, std::function<void(std::string report)> done) {
    // Copied up front, so the report can still be delivered if the actor goes away before the
    // bench is over.
    MainLoopPtr mainLoop = platform_->runtime.mainLoop;
    post([player, mainLoop, done = std::move(done)](PlayerScripts& self) mutable {
        // hop() would not do here, as it posts the result as soon as the body returns, while
        // runBench() delivers its report later through a callback.
        self.runBench(player, [mainLoop, done = std::move(done)](std::string report) mutable {
            mainLoop->post([done = std::move(done), report = std::move(report)] { done(report); });
        });
    });
}

void PlayerScripts::setMusicVolume(float volume, ErrorCompletion done) {
    hopError([volume](PlayerScripts& self) { return self.setMusicVolume(volume); }, std::move(done));
}

void PlayerScripts::setMusicMute(bool muted, ErrorCompletion done) {
    hopError([muted](PlayerScripts& self) { return self.setMusicMute(muted); }, std::move(done));
}

void PlayerScripts::setSpeakerVolume(const std::string& name, float volume, ErrorCompletion done) {
    // The name is captured by value, because the caller's string may be gone when the job runs.
    hopError([name, volume](PlayerScripts& self) { return self.setSpeakerVolume(name, volume); }, std::move(done));
}

void PlayerScripts::selectSpeaker(const std::string& name, bool on, ErrorCompletion done) {
    hopError([name, on](PlayerScripts& self) { return self.selectSpeaker(name, on); }, std::move(done));
}

void PlayerScripts::setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) {
    hopError([names, keepMac](PlayerScripts& self) { return self.setMusicSpeakers(names, keepMac); }, std::move(done));
}

void PlayerScripts::musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) {
    // Failure has no error text on this way; the caller sees only that there is no value.
    hop<std::optional<MusicAirPlay>>([](PlayerScripts& self) { return self.musicRoute(); }, std::move(done));
}

void PlayerScripts::musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) {
    hop<std::optional<std::vector<MusicSpeakerReading>>>([](PlayerScripts& self) { return self.musicSpeakers(); },
                                                         std::move(done));
}

void PlayerScripts::restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) {
    // The list is moved into the job, which owns it until the restart is done.
    hopError([restoring = std::move(restoring), keepMac](PlayerScripts& self) {
        return self.restartMusic(restoring, keepMac);
    }, std::move(done));
}

}  // namespace brevanto::audio
