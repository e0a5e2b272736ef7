#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/AutomationPermission.h"
#include "platform/ScriptHost.h"
#include "platform/linux/MprisPlayers.h"
#include "runtime/Executor.h"
#include "runtime/Observable.h"

namespace brevanto {

class NotificationCenter;

// Spotify's scripts answered by an MPRIS player on the session bus, with the replies laid out
// as Spotify's own: the read texts, the bench's one-liners, every command and the artwork URL.
// The player standing in for Spotify is MprisPlayers::chosen(). Texts that are not Spotify's
// go to `fallback`; with none they give no script. Blocking, like every script host: a call
// takes at most the players' call time-out.
//
// Changes a player announces (PropertiesChanged, arriving, leaving) are posted as Spotify's
// playback notification, with the keys Spotify's carries; a player that left, with nothing
// standing in, is posted as "Stopped".
class MprisScriptHost final : public ScriptHost, public std::enable_shared_from_this<MprisScriptHost> {
public:
    static constexpr const char* bundleID = "com.spotify.client";
    static constexpr const char* playbackNote = "com.spotify.client.PlaybackStateChanged";

    // The errors a script gets, as the scripting system numbers them.
    static constexpr std::int64_t timedOut = -1712;
    static constexpr std::int64_t notRunning = -600;
    static constexpr std::int64_t noSuchObject = -1728;
    static constexpr std::int64_t eventFailed = -10000;

    // What one text asks for.
    struct Command {
        enum class Kind {
            read,            // the records, spike and five-events texts
            properties,      // the bench's "get properties" one-liners
            position,        // "player position"
            playPause,
            next,
            previous,
            shuffle,         // `flag`
            repeat,          // `flag`
            seek,            // `seconds`
            volume,          // `volume`
            artworkURL,
        };
        Kind kind = Kind::read;
        bool flag = false;
        double seconds = 0;
        std::int64_t volume = 0;
        bool operator==(const Command&) const = default;
    };

    // A script's answer: a list, a single value, or nothing; or an error.
    struct Answer {
        using Value = std::variant<std::monostate, std::string, double, bool, std::int64_t>;
        bool isList = false;
        std::vector<Value> items;  // a list reply; std::monostate is a missing value
        Value value;               // otherwise
        std::optional<std::int64_t> errorNumber;
        std::string errorMessage;
    };

    // `queue` posts the notes (a read per burst of changes); `notes` may be null (no notes).
    static std::shared_ptr<MprisScriptHost> make(std::shared_ptr<MprisPlayers> players,
                                                 std::shared_ptr<NotificationCenter> notes, ExecutorPtr queue,
                                                 std::shared_ptr<ScriptHost> fallback = nullptr);

    // None for a text that is not one of Spotify's, exactly as written.
    static std::optional<Command> understand(const std::string& source);
    Answer run(const Command& command);

    // A player stands in for Spotify now.
    bool isRunning() const;
    const std::shared_ptr<MprisPlayers>& players() const { return players_; }

    ScriptOutcome execute(const std::string& source) override;
    // A text that is not Spotify's goes to `fallback`; with none, its compile fails as a syntax
    // error would (-2741).
    ScriptPtr create(const std::string& source) override;
    // Spotify is "installed" wherever this form runs, and runs while a player stands in for it;
    // other apps are the fallback's to answer.
    std::optional<bool> isRunning(const std::string& bundleID) override;
    std::optional<bool> isInstalled(const std::string& bundleID) override;
    // An answer as the script's result: a missing value is a null item.
    static ScriptRun toRun(const Answer& answer);

    MprisScriptHost(std::shared_ptr<MprisPlayers> players, std::shared_ptr<NotificationCenter> notes,
                    ExecutorPtr queue, std::shared_ptr<ScriptHost> fallback);

private:
    void changeSeen(const MprisChange& change);
    void postNote();

    std::shared_ptr<MprisPlayers> players_;
    std::shared_ptr<NotificationCenter> notes_;
    ExecutorPtr queue_;
    std::shared_ptr<ScriptHost> fallback_;
    Subscription changes_;
    std::atomic<bool> noteQueued_{false};
    std::mutex lock_;
    std::optional<std::string> announced_;  // the player the last note was about
};

// The permission to script Spotify: MPRIS has nothing to ask, so a player on the bus may be
// scripted; without one, Spotify does not run. Other apps go to `fallback`, or have no target.
class MprisAutomation final : public AutomationPermission {
public:
    explicit MprisAutomation(std::shared_ptr<MprisPlayers> players,
                             std::shared_ptr<AutomationPermission> fallback = nullptr)
        : players_(std::move(players)), fallback_(std::move(fallback)) {}
    std::optional<int> determine(const std::string& bundleID, const std::string& eventClass,
                                 const std::string& eventID, bool askUserIfNeeded) override;

private:
    std::shared_ptr<MprisPlayers> players_;
    std::shared_ptr<AutomationPermission> fallback_;
};

}  // namespace brevanto
