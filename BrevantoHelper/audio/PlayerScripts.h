#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ports/PlayerScripts.h"
#include "platform/PlatformBundle.h"
#include "platform/PlayerControl.h"
#include "platform/ScriptHost.h"
#include "runtime/Executor.h"
#include "wire/Codec.h"
#include "wire/NowPlaying.h"

namespace brevanto::audio {

class AccessCheck;
class CoverDownloads;
class ScriptPlayerControl;

// The one place where the helper drives Music and Spotify: an actor on its own serial queue,
// so player calls run one at a time and never on the main loop. The players are reached
// through the platform's PlayerControl where it has one, otherwise through their scripts
// (ScriptPlayerControl). It compiles each distinct text once, turns failures into ScriptError,
// leaves a player that timed out alone for a while and measures the reads for the bench.
//
// Members marked "On the queue" run only as jobs of queue() (through hop(), post() or from
// another member on the queue); they block it while their script runs. The brevanto::
// PlayerScripts overrides are the main loop's way in: each hops to the queue and back.
class PlayerScripts final : public brevanto::PlayerScripts, public std::enable_shared_from_this<PlayerScripts> {
public:
    static constexpr const char* queueLabel = "com.zentrovia.brevanto.applescript";

    // Why a script failed; description() is the text that reaches phones.
    class ScriptError {
    public:
        enum class Kind { script, notInstalled, notRunning, notAllowed };

        static ScriptError script(std::string detail) { return ScriptError(Kind::script, std::move(detail)); }
        static ScriptError notInstalled() { return ScriptError(Kind::notInstalled, {}); }
        static ScriptError notRunning() { return ScriptError(Kind::notRunning, {}); }
        static ScriptError notAllowed() { return ScriptError(Kind::notAllowed, {}); }

        Kind kind() const { return kind_; }
        // The bare detail of a `script` error ("-1712: timed out", "compile: {...}"); empty
        // for the other kinds.
        const std::string& detail() const { return detail_; }
        // "AppleScript error <detail>", "not installed", "not running", "Automation not allowed".
        std::string description() const;
        bool operator==(const ScriptError&) const = default;

        // The same failure in the port's terms, and back: a player's own failure becomes
        // "<number>: <message>", numbered as the scripting system numbers it.
        PlayerFailure failure() const;
        static ScriptError from(const PlayerFailure& failure);

    private:
        ScriptError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        std::string detail_;
    };

    // A value or the ScriptError that took its place.
    template <class T>
    using Result = ValueOr<T, ScriptError>;

    using Cover = std::optional<codec::Bytes>;

    // Needs the bundle's players or scripts (see available()). Whether a player runs or is
    // installed comes from the players (or the script host) when they know, else from apps and
    // appCatalog (missing: no). Without automation every permission query has no answer.
    static std::shared_ptr<PlayerScripts> make(PlatformPtr platform);
    static bool available(const PlatformBundle& platform);
    PlayerScripts(PlatformPtr platform, ExecutorPtr queue);
    ~PlayerScripts() override;

    // The actor's executor.
    const ExecutorPtr& queue() const { return queue_; }
    // Where the covers are downloaded (the players' artwork and the catalogue's), made on first
    // use. Any thread.
    std::shared_ptr<CoverDownloads> coverDownloads() const;
    const PlatformPtr& platform() const { return platform_; }

    // Runs `body` on the queue, then `done` with its result on the main loop: how the main loop
    // awaits the actor. `done` runs once, never before hop() returns; it does not run when the
    // actor is gone before `body` ran.
    template <class R>
    void hop(std::function<R(PlayerScripts&)> body, std::function<void(R)> done);
    // Runs `body` on the queue (while the actor lives).
    void post(std::function<void(PlayerScripts&)> body);

    // --- Any thread ---
    // The player's app is installed (the host says so, or the catalogue knows its bundle id).
    bool isInstalled(Player player) const override;
    // The player runs (the host says so, or an app with its bundle id runs).
    bool isRunning(Player player) const override;

    // --- On the queue ---
    // Compiles `source` once (a failed compile is not kept) and runs it. Does not check that the
    // player runs.
    Result<ScriptValue> run(const std::string& source, Player player);
    // The player's reading: none when it does not run or is stopped.
    Result<std::optional<NowPlaying>> read(Player player);
    // The permission, from a cache younger than 10 s unless `fresh`; none when the player does
    // not run and no cache entry serves.
    std::optional<PlayerAccess> access(Player player, bool fresh);
    // None on success.
    std::optional<ScriptError> perform(const PlayerCommand& command, Player player);
    // The current track's cover as a JPEG; `done` runs on the queue, once, maybe after a
    // download during which other jobs run on the queue.
    void cover(Player player, std::function<void(Cover)> done);
    // The bench report; `done` runs on the queue, once, after about 45 s during which other
    // jobs run on the queue between the timed runs.
    void runBench(Player player, std::function<void(std::string report)> done);

    // Music's AirPlay: the operations behind the main-loop overloads below.
    std::optional<MusicAirPlay> musicRoute();
    std::optional<std::vector<MusicSpeakerReading>> musicSpeakers();
    std::optional<ScriptError> setMusicSpeakers(const std::vector<std::string>& names, bool keepMac);
    std::optional<ScriptError> restartMusic(const RestoreList& restoring, bool keepMac);
    std::optional<ScriptError> selectSpeaker(const std::string& name, bool on);
    std::optional<ScriptError> setSpeakerVolume(const std::string& name, float volume);
    std::optional<ScriptError> setMusicVolume(float volume);
    std::optional<ScriptError> setMusicMute(bool muted);

    // --- Texts and parsing (any thread, no state) ---
    static const std::string& recordsScript(Player player);
    static const std::string& spikeScript(Player player);
    // The bench's third read of Spotify: the track's properties, one event each.
    static const std::string& spotifyFiveEventsScript();
    // A read's reply as a reading; none for a reply of fewer than 9 items.
    static std::optional<NowPlaying> parseReading(const ScriptValue& reply, Player player);

    // --- The main loop's way in (completions on the main loop) ---
    void access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) override;
    void bench(Player player, std::function<void(std::string report)> done) override;
    void setMusicVolume(float volume, ErrorCompletion done) override;
    void setMusicMute(bool muted, ErrorCompletion done) override;
    void setSpeakerVolume(const std::string& name, float volume, ErrorCompletion done) override;
    void selectSpeaker(const std::string& name, bool on, ErrorCompletion done) override;
    void setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) override;
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override;
    void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) override;
    void restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) override;

    // For tests: how many distinct texts are compiled, and which players read with the spike.
    std::size_t compiledCount() const;  // on the queue
    std::set<Player> spikeOnlyPlayers() const;  // on the queue

private:
    struct AccessEntry {
        std::optional<PlayerAccess> value;
        TimePoint at;
    };
    struct BenchRun;
    // A player whose script just timed out: until when its scripts fail at once, and how.
    struct Silence {
        TimePoint until;
        std::string detail;
    };

    // The players as this platform reaches them.
    PlayerControl& control() const { return *control_; }
    // The players are reached through their scripts.
    bool scripted() const;
    // A player that timed out a moment ago fails at once with the time-out's failure.
    std::optional<ScriptError> silenced(Player player);
    // A time-out that cost its wait silences the player for a while; an answer ends that.
    void timedOut(Player player, TimePoint started, const std::string& detail);
    void answered(Player player);
    // Runs `body` against the players; a platform's own players are silenced as scripts are.
    std::optional<ScriptError> call(Player player, const std::function<std::optional<PlayerFailure>()>& body);

    // Hops an optional error back as the port's error text.
    void hopError(std::function<std::optional<ScriptError>(PlayerScripts&)> body, ErrorCompletion done);
    void benchStep(std::shared_ptr<BenchRun> run);

    PlatformPtr platform_;
    ExecutorPtr queue_;
    std::shared_ptr<AccessCheck> accessCheck_;
    // On the queue only.
    std::map<std::string, ScriptPtr> compiled_;
    std::shared_ptr<ScriptPlayerControl> scriptForm_;
    // The platform's players, or the script form.
    std::shared_ptr<PlayerControl> control_;
    std::map<Player, AccessEntry> accessCache_;
    std::map<Player, Silence> silent_;
    mutable std::mutex downloadsMutex_;
    mutable std::shared_ptr<CoverDownloads> downloads_;
    // Players whose time-out was logged and that have not answered since.
    std::set<Player> silenceLogged_;
};

// The system's permission answer for the player: allowed, notAsked, denied, or none for any
// other status or when there is no permission service. With `ask` the user may be prompted and
// the call blocks until they answer. Never on the main loop or the actor's queue with ask false.
std::optional<PlayerAccess> automationPermission(const PlatformBundle& platform, Player player, bool ask);

// "true" and "false" exactly; anything else, and no text, gives none.
std::optional<bool> boolFromText(const std::optional<std::string>& text);

template <class R>
void PlayerScripts::hop(std::function<R(PlayerScripts&)> body, std::function<void(R)> done) {
    std::weak_ptr<PlayerScripts> weak = weak_from_this();
    MainLoopPtr mainLoop = platform_->runtime.mainLoop;
    queue_->post([weak, mainLoop, body = std::move(body), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        R result = body(*self);
        mainLoop->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

}  // namespace brevanto::audio
