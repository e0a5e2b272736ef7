/*
 * Lets the chosen MPRIS player stand in for Spotify, translating readings, commands and errors
 * both ways. A command asks standIn for the player's bus name, goes through MprisPlayers and has
 * its MprisError turned into a PlayerFailure. In the other direction a player's change reaches
 * changeSeen, which filters it and queues postNote, and that reads the player and posts a playback
 * note. lock_ guards the last announced player, and noteQueued_ folds bursts into one note.
 * MprisAutomation answers the permission question from the same choice of player.
 */
#include "platform/linux/MprisPlayerControl.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"

namespace brevanto {

namespace {

using Kind = PlayerFailure::Kind;

PlayerFailure failure(Kind kind, std::string message) { return PlayerFailure{kind, std::move(message), std::nullopt}; }

// The first kind that matches wins, and what none of the tests recognises is a plain failure. An
// error without a message is reported by its name.
PlayerFailure failure(const MprisError& error) {
    const Kind kind = error.timedOut() ? Kind::timedOut
                      : error.gone()   ? Kind::gone
                      : error.unknown() ? Kind::noSuchObject
                                        : Kind::failed;
    return failure(kind, error.message.empty() ? error.name : error.message);
}

std::optional<PlayerFailure> outcome(const std::optional<MprisError>& error) {
    if (error) return failure(*error);
    return std::nullopt;
}

std::string lowered(std::string text) {
    // Only ASCII letters change, whatever the locale; the bytes of UTF-8 text pass through.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

double seconds(const std::optional<std::int64_t>& microseconds) {
    return microseconds ? static_cast<double>(*microseconds) / 1e6 : 0.0;
}

// Spotify's own volume is 0...100; MPRIS players may go past 1.0 (amplified).
std::optional<std::int64_t> ownVolume(const std::optional<double>& volume) {
    // Non-finite values must go before the cast below, because converting NaN to an integer is
    // undefined.
    if (!volume || !std::isfinite(*volume)) return std::nullopt;
    const double scaled = std::round(*volume * 100.0);
    if (scaled < 0) return std::nullopt;
    // 0.256 gives 26, and an amplified 1.5 gives 150, cut to 100.
    return static_cast<std::int64_t>(std::min(scaled, 100.0));
}

// A stopped player has no reading.
std::optional<NowPlaying> reading(const MprisPlayerState& state) {
    const std::string status = lowered(state.playbackStatus);
    if (status.empty() || status == "stopped") return std::nullopt;
    NowPlaying reading;
    reading.player = Player::spotify;
    reading.state = playbackState(status);
    reading.title = state.title.value_or("");
    reading.artist = joined(state.artists);
    reading.album = state.album.value_or("");
    reading.duration = seconds(state.length);
    reading.position = seconds(state.position);
    reading.shuffle = state.shuffle;
    // Repeating one track and repeating the list both read as all; a player that tells no loop
    // status reads as off.
    reading.repeatMode = state.loopStatus && *state.loopStatus != "None" ? RepeatMode::all : RepeatMode::off;
    reading.trackID = state.trackID.value_or("");
    reading.ownVolume = ownVolume(state.volume);
    reading.access = PlayerAccess::allowed;
    return reading;
}

}  // namespace

// Subscribing happens here and not in the constructor, because a weak pointer to the control needs
// a shared owner first. The callback holds it weakly, so the subscription kept in changes_ does
// not keep its own control alive.
std::shared_ptr<MprisPlayerControl> MprisPlayerControl::make(std::shared_ptr<MprisPlayers> players,
                                                             std::shared_ptr<NotificationCenter> notes,
                                                             ExecutorPtr queue) {
    auto control = std::make_shared<MprisPlayerControl>(std::move(players), std::move(notes), std::move(queue));
    // Without a note center or a queue there is no subscription, but reading and commands still
    // work.
    if (control->notes_ && control->queue_) {
        std::weak_ptr<MprisPlayerControl> weak = control;
        control->changes_ = control->players_->observe([weak](const MprisChange& change) {
            if (auto self = weak.lock()) self->changeSeen(change);
        });
    }
    return control;
}

MprisPlayerControl::MprisPlayerControl(std::shared_ptr<MprisPlayers> players, std::shared_ptr<NotificationCenter> notes,
                                       ExecutorPtr queue)
    : players_(std::move(players)), notes_(std::move(notes)), queue_(std::move(queue)) {}

std::optional<bool> MprisPlayerControl::isInstalled(Player player) { return player == Player::spotify; }

std::optional<bool> MprisPlayerControl::isRunning(Player player) {
    return player == Player::spotify && players_->chosen().has_value();
}

PlayerResult<std::string> MprisPlayerControl::standIn(Player player) const {
    if (player != Player::spotify) return failure(Kind::notInstalled, {});
    // Asked afresh for each command, so when another player is chosen the next command goes to it.
    if (auto chosen = players_->chosen()) return *chosen;
    return failure(Kind::gone, "Spotify got an error: Application isn't running.");
}

PlayerResult<std::optional<NowPlaying>> MprisPlayerControl::read(Player player) {
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    const MprisRead read = players_->read(busName.value());
    if (read.error) return failure(*read.error);
    // The state is used only after the error test. A stopped player is a success that holds no
    // reading, unlike a failure.
    return reading(*read.state);
}

std::optional<PlayerFailure> MprisPlayerControl::method(Player player, const std::string& name) {
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    return outcome(players_->call(busName.value(), name));
}

std::optional<PlayerFailure> MprisPlayerControl::property(Player player, const std::string& name,
                                                          const MprisPlayers::Value& value) {
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    return outcome(players_->setProperty(busName.value(), name, value));
}

std::optional<PlayerFailure> MprisPlayerControl::playPause(Player player) { return method(player, "PlayPause"); }

std::optional<PlayerFailure> MprisPlayerControl::next(Player player) { return method(player, "Next"); }

std::optional<PlayerFailure> MprisPlayerControl::previous(Player player) { return method(player, "Previous"); }

std::optional<PlayerFailure> MprisPlayerControl::seek(Player player, double seconds) {
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    // Tested before the clamp, which would let NaN through to the rounding.
    if (!std::isfinite(seconds)) return failure(Kind::failed, "not a position");
    const MprisRead read = players_->read(busName.value());
    if (read.error) return failure(*read.error);
    // MPRIS sets a position for a named track, so the current track's id is read first; without
    // one there is nothing to seek in.
    if (!read.state->trackID) return failure(Kind::noSuchObject, "Spotify got an error: there is no current track.");
    // Negative positions become 0. The upper bound of 9.0e12 seconds gives 9.0e18 microseconds,
    // just under the 64-bit limit of about 9.22e18, so the rounding cannot overflow.
    const double micros = std::clamp(seconds, 0.0, 9.0e12) * 1e6;
    return outcome(players_->setPosition(busName.value(), *read.state->trackID, std::llround(micros)));
}

std::optional<PlayerFailure> MprisPlayerControl::setVolume(Player player, std::int64_t volume) {
    // From 0...100 to the MPRIS scale: 55 becomes 0.55, and 140 is first cut to 100 and becomes
    // 1.0.
    return property(player, "Volume", static_cast<double>(std::clamp<std::int64_t>(volume, 0, 100)) / 100.0);
}

std::optional<PlayerFailure> MprisPlayerControl::setShuffle(Player player, bool on) {
    return property(player, "Shuffle", on);
}

std::optional<PlayerFailure> MprisPlayerControl::setRepeat(Player player, RepeatMode mode) {
    // Each mode other than off is written as Playlist, which reading() gives back as all.
    return property(player, "LoopStatus", std::string(mode != RepeatMode::off ? "Playlist" : "None"));
}

std::optional<PlayerFailure> MprisPlayerControl::favourite(Player player, bool) {
    // Resolved first so that a missing player is reported as such and not as one without
    // favourites.
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    return failure(Kind::noSuchObject, "the player keeps no favourites");
}

PlayerResult<PlayerArtwork> MprisPlayerControl::artwork(Player player) {
    const auto busName = standIn(player);
    if (!busName) return busName.error();
    const MprisRead read = players_->read(busName.value());
    if (read.error) return failure(*read.error);
    PlayerArtwork artwork;
    artwork.url = read.state->artUrl;
    return artwork;
}

void MprisPlayerControl::changeSeen(const MprisChange& change) {
    // Only what the phone would see: the standing-in player's changes, or another one taking
    // its place.
    {
        std::lock_guard guard(lock_);
        // Chosen under the lock, so that comparing with announced_ and updating it are one step
        // when changes arrive on several threads.
        const auto chosen = players_->chosen();
        // With A announced and still chosen, a change from B stops here. When A quits and B is
        // chosen, A's change passes, because B is not yet announced; so does the last player's
        // leaving, when nothing is chosen.
        if (chosen != change.busName && chosen == announced_) return;
        announced_ = chosen;
    }
    // One read per burst: changes that arrive while a note is queued ride along with it.
    if (noteQueued_.exchange(true)) return;
    std::weak_ptr<MprisPlayerControl> weak = weak_from_this();
    // Held weakly, so a queued note neither keeps the control alive nor runs on one that is gone.
    queue_->post([weak] {
        if (auto self = weak.lock()) self->postNote();
    });
}

void MprisPlayerControl::postNote() {
    // Cleared before the read: a change that arrives during it queues another note. Cleared
    // afterwards, that change could be lost.
    noteQueued_ = false;
    nlohmann::json info = nlohmann::json::object();
    const auto player = players_->chosen();
    MprisRead read;
    if (player) read = players_->read(*player);
    // A player can vanish between being chosen and being read; that counts as stopped, just as
    // having no player does.
    if (!player || (read.error && read.error->gone())) {
        info["Player State"] = "Stopped";
    } else if (read.error) {
        return;  // a player that does not answer announces nothing
    } else {
        const MprisPlayerState& state = *read.state;
        const std::string status = lowered(state.playbackStatus);
        info["Player State"] = status == "playing" ? "Playing" : status == "paused" ? "Paused" : "Stopped";
        // Unknown fields are left out of the note, where reading() fills in empty text or 0.
        if (state.title) info["Name"] = *state.title;
        if (!state.artists.empty()) info["Artist"] = joined(state.artists);
        if (state.album) info["Album"] = *state.album;
        // The duration goes out in milliseconds but the position below in seconds: 215000000
        // microseconds become 215000, while a position of 30500000 becomes 30.5.
        if (state.length) info["Duration"] = static_cast<double>(*state.length) / 1000.0;
        if (state.position) info["Playback Position"] = static_cast<double>(*state.position) / 1e6;
        if (state.trackID) info["Track ID"] = *state.trackID;
    }
    notes_->post(playbackNote, info);
}

std::optional<int> MprisAutomation::determine(const std::string& bundleID, const std::string& eventClass,
                                              const std::string& eventID, bool askUserIfNeeded) {
    // Other apps are left to the fallback, and without one there is no answer.
    if (bundleID != spotifyID) {
        if (fallback_) return fallback_->determine(bundleID, eventClass, eventID, askUserIfNeeded);
        return std::nullopt;
    }
    return players_->chosen() ? AutomationPermission::allowed : AutomationPermission::notRunning;
}

}  // namespace brevanto
