/*
 * Turns requests about a player into script texts, runs them through the shared PlayerScripts and
 * maps the outcome to a result or a PlayerFailure. The control calls pack their arguments into a
 * PlayerCommand and share perform(). Reading has two scripts to choose from, and spikeOnly_
 * remembers between calls which players have to use the second. Questions about being installed or
 * running bypass run() and go straight to the platform's script host.
 */
#include "audio/ScriptPlayerControl.h"

#include "audio/PlayerCommands.h"
#include "core/log/Log.h"
#include "link/LogSafe.h"

namespace brevanto::audio {

// Without a script host the answer is empty, meaning unknown, which callers must keep apart from
// false.
std::optional<bool> ScriptPlayerControl::isInstalled(Player player) {
    const auto& host = scripts_.platform()->scripts;
    return host ? host->isInstalled(std::string(bundleID(player))) : std::nullopt;
}

std::optional<bool> ScriptPlayerControl::isRunning(Player player) {
    const auto& host = scripts_.platform()->scripts;
    return host ? host->isRunning(std::string(bundleID(player))) : std::nullopt;
}

PlayerResult<std::optional<NowPlaying>> ScriptPlayerControl::read(Player player) {
    using ScriptError = PlayerScripts::ScriptError;
    // A player in this set skips the records script, so its reads don't pay for a run that has
    // already failed once.
    if (spikeOnly_.count(player) != 0) {
        auto spike = scripts_.run(PlayerScripts::spikeScript(player), player);
        if (!spike) return spike.error().failure();
        return PlayerScripts::parseReading(spike.value(), player);
    }
    auto records = scripts_.run(PlayerScripts::recordsScript(player), player);
    if (records) return PlayerScripts::parseReading(records.value(), player);
    // Just a failure of the script itself leads to the second script. Other kinds are returned at
    // once, so the player isn't asked twice.
    if (records.error().kind() != ScriptError::Kind::script) return records.error().failure();
    log("[nowplaying] read " + std::string(codec::rawValue(player)) + ": records script failed (" +
        logSafe(records.error().detail()) + "), using the spike's");
    auto spike = scripts_.run(PlayerScripts::spikeScript(player), player);
    if (!spike) return spike.error().failure();
    // Remembered once the spike has run, whatever parseReading() then makes of it. Had the spike
    // failed too, the next read would try the records script again.
    spikeOnly_.insert(player);
    return PlayerScripts::parseReading(spike.value(), player);
}

// An empty result means success, the reverse of the usual reading of an optional. A command for
// which commandScript() gives an error is returned as a failure before anything runs.
std::optional<PlayerFailure> ScriptPlayerControl::perform(const PlayerCommand& command, Player player) {
    const auto script = commandScript(command, player);
    if (!script) return script.error().failure();
    const auto ran = scripts_.run(script.value(), player);
    if (!ran) return ran.error().failure();
    return std::nullopt;
}

std::optional<PlayerFailure> ScriptPlayerControl::playPause(Player player) {
    return perform(PlayerCommand{PlayerCommand::playPause{}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::next(Player player) {
    return perform(PlayerCommand{PlayerCommand::next{}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::previous(Player player) {
    return perform(PlayerCommand{PlayerCommand::previous{}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::seek(Player player, double seconds) {
    return perform(PlayerCommand{PlayerCommand::seek{seconds}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::setVolume(Player player, std::int64_t volume) {
    return perform(PlayerCommand{PlayerCommand::ownVolume{volume}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::setShuffle(Player player, bool on) {
    return perform(PlayerCommand{PlayerCommand::shuffle{on}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::setRepeat(Player player, RepeatMode mode) {
    return perform(PlayerCommand{PlayerCommand::repeatMode{mode}}, player);
}

std::optional<PlayerFailure> ScriptPlayerControl::favourite(Player player, bool on) {
    return perform(PlayerCommand{PlayerCommand::favorite{on}}, player);
}

// Fills one field and leaves the other at its default: bytes for music, a URL for any other
// player. Callers have to check which one is there.
PlayerResult<PlayerArtwork> ScriptPlayerControl::artwork(Player player) {
    PlayerArtwork artwork;
    if (player == Player::music) {
        const auto ran = scripts_.run(kMusicArtworkScript, player);
        if (!ran) return ran.error().failure();
        artwork.bytes = ran.value().dataValue();
        return artwork;
    }
    const auto ran = scripts_.run(kSpotifyArtworkURLScript, player);
    if (!ran) return ran.error().failure();
    artwork.url = ran.value().stringValue();
    return artwork;
}

}  // namespace brevanto::audio
