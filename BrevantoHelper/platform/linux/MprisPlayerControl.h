#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AutomationPermission.h"
#include "platform/PlayerControl.h"
#include "platform/linux/MprisPlayers.h"
#include "runtime/Executor.h"
#include "runtime/Observable.h"

namespace brevanto {

class NotificationCenter;

// Spotify as an MPRIS player on the session bus: the player standing in for it is
// MprisPlayers::chosen(). Music has no form here: it is not installed. Blocking, like every
// player control: a call takes at most the players' call time-out.
//
// Changes a player announces (PropertiesChanged, arriving, leaving) are posted as Spotify's
// playback notification, with the keys Spotify's carries; a player that left, with nothing
// standing in, is posted as "Stopped".
class MprisPlayerControl final : public PlayerControl, public std::enable_shared_from_this<MprisPlayerControl> {
public:
    static constexpr const char* playbackNote = "com.spotify.client.PlaybackStateChanged";

    // `queue` posts the notes (a read per burst of changes); `notes` may be null (no notes).
    static std::shared_ptr<MprisPlayerControl> make(std::shared_ptr<MprisPlayers> players,
                                                    std::shared_ptr<NotificationCenter> notes, ExecutorPtr queue);
    MprisPlayerControl(std::shared_ptr<MprisPlayers> players, std::shared_ptr<NotificationCenter> notes,
                       ExecutorPtr queue);

    const std::shared_ptr<MprisPlayers>& players() const { return players_; }

    // Spotify is "installed" wherever this form runs, and runs while a player stands in for it.
    std::optional<bool> isInstalled(Player player) override;
    std::optional<bool> isRunning(Player player) override;
    PlayerResult<std::optional<NowPlaying>> read(Player player) override;
    std::optional<PlayerFailure> playPause(Player player) override;
    std::optional<PlayerFailure> next(Player player) override;
    std::optional<PlayerFailure> previous(Player player) override;
    // A position for another track than the current one is ignored as stale, so the track is
    // read right before.
    std::optional<PlayerFailure> seek(Player player, double seconds) override;
    // Spotify's 0...100 is MPRIS's 0...1.
    std::optional<PlayerFailure> setVolume(Player player, std::int64_t volume) override;
    std::optional<PlayerFailure> setShuffle(Player player, bool on) override;
    // On is the whole list ("Playlist"), off is "None".
    std::optional<PlayerFailure> setRepeat(Player player, RepeatMode mode) override;
    // MPRIS has no favourites.
    std::optional<PlayerFailure> favourite(Player player, bool on) override;
    // The track's art URL, when it names one.
    PlayerResult<PlayerArtwork> artwork(Player player) override;

private:
    // The player standing in for `player`, or the failure of asking one that is not there.
    PlayerResult<std::string> standIn(Player player) const;
    std::optional<PlayerFailure> method(Player player, const std::string& name);
    std::optional<PlayerFailure> property(Player player, const std::string& name, const MprisPlayers::Value& value);
    void changeSeen(const MprisChange& change);
    void postNote();

    std::shared_ptr<MprisPlayers> players_;
    std::shared_ptr<NotificationCenter> notes_;
    ExecutorPtr queue_;
    Subscription changes_;
    std::atomic<bool> noteQueued_{false};
    std::mutex lock_;
    std::optional<std::string> announced_;  // the player the last note was about
};

// The permission to control Spotify: MPRIS has nothing to ask, so a player on the bus may be
// controlled; without one, Spotify does not run. Other apps go to `fallback`, or have no target.
class MprisAutomation final : public AutomationPermission {
public:
    static constexpr const char* spotifyID = "com.spotify.client";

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
