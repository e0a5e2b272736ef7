// The players' commands.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "audio/PlayerCommands.h"

namespace brevanto::audio {

namespace {

// The app is addressed by bundle id. The text ends without a space, so the caller adds " to " and
// the command after it.
std::string tellPrefix(Player player) { return "tell application id \"" + std::string(bundleID(player)) + "\""; }

// AppleScript's own words for the two values; std::to_string would give 1 and 0 instead.
const char* boolText(bool value) { return value ? "true" : "false"; }

// Sets the favourite on every library track that shares name, artist and album with the current
// one, and on the current track itself only when the library has no match. Two library copies of
// one song therefore change together, so the Music read, which looks at the first match, sees the
// new value whichever copy comes first.
std::string musicFavoriteScript(bool on) {
    const std::string b = boolText(on);
    return "tell application id \"com.apple.Music\"\n"
           "    set t to current track\n"
           "    -- The three have to be plain values first; a `whose` clause cannot read them off `t` itself.\n"
           "    set n to name of t\n"
           "    set a to artist of t\n"
           "    set al to album of t\n"
           "    set hits to (every track of library playlist 1 whose name is n and artist is a and album is al)\n"
           "    if (count of hits) is 0 then\n"
           "        set favorited of t to " + b + "\n"
           "    else\n"
           "        -- \"one\" is a word Music's dictionary owns (song repeat), so the loop uses another name.\n"
           "        repeat with entry in hits\n"
           "            set favorited of entry to " + b + "\n"
           "        end repeat\n"
           "    end if\n"
           "end tell";
}

// The command text after "to "; none for Music's favourite (a script of its own) and
// Spotify's (no script at all).
struct CommandText {
    // Decides the wording where the two dictionaries differ, which is shuffle and repeat; the
    // other texts suit both players.
    Player player;

    std::optional<std::string> operator()(const PlayerCommand::playPause&) const { return "playpause"; }
    std::optional<std::string> operator()(const PlayerCommand::next&) const { return "next track"; }
    std::optional<std::string> operator()(const PlayerCommand::previous&) const { return "previous track"; }
    std::optional<std::string> operator()(const PlayerCommand::shuffle& c) const {
        return std::string(player == Player::music ? "set shuffle enabled to " : "set shuffling to ") + boolText(c.value);
    }
    // Spotify's repeat is a plain switch, so `one` and `all` both become true, and a later reading
    // shows either as `all`. Music takes the mode's name, looked up by the enum's numeric value,
    // so the names must stay in the order of the enumerators.
    std::optional<std::string> operator()(const PlayerCommand::repeatMode& c) const {
        if (player == Player::spotify) return std::string("set repeating to ") + boolText(c.value != RepeatMode::off);
        return "set song repeat to " + std::string(codec::EnumNames<RepeatMode>::names[static_cast<int>(c.value)]);
    }
    std::optional<std::string> operator()(const PlayerCommand::seek& c) const {
        return "set player position to " + secondsText(c.seconds);
    }
    std::optional<std::string> operator()(const PlayerCommand::favorite&) const { return std::nullopt; }
    // Clamped while still 64 bits wide: 130 is sent as 100 and -5 as 0.
    std::optional<std::string> operator()(const PlayerCommand::ownVolume& c) const {
        return "set sound volume to " + std::to_string(std::clamp<std::int64_t>(c.value, 0, 100));
    }
};

}  // namespace

const std::string kMusicArtworkScript =
    "tell application id \"com.apple.Music\"\n"
    "    if (count of artworks of current track) is 0 then return \"\"\n"
    "    return raw data of artwork 1 of current track\n"
    "end tell";

const std::string kSpotifyArtworkURLScript =
    "tell application id \"com.spotify.client\" to return artwork url of current track";

std::string secondsText(double seconds) {
    char buffer[64];
    // Writes the shortest text that reads back as the same number, with a point whatever the
    // locale. The buffer holds any double in this form, so the error code is not looked at.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, written.ptr);
    // Keeps whole seconds a real number in the script: 90 becomes "90.0", while 12.5 and 1e+20
    // stay as they are. Infinity and NaN get no suffix.
    if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

PlayerScripts::Result<std::string> commandScript(const PlayerCommand& command, Player player) {
    // The favourite has to be dealt with before the visit below: CommandText gives no text for it,
    // and the visit's result is dereferenced unchecked.
    if (const auto* favorite = std::get_if<PlayerCommand::favorite>(&command.value)) {
        if (player == Player::spotify) return PlayerScripts::ScriptError::script("Spotify has no favourites");
        return musicFavoriteScript(favorite->value);
    }
    // A seek to 90 ends in "to set player position to 90.0".
    return tellPrefix(player) + " to " + *std::visit(CommandText{player}, command.value);
}

namespace {

// Each command as the players' call that carries it out.
struct Carry {
    PlayerControl& players;
    Player player;

    std::optional<PlayerFailure> operator()(const PlayerCommand::playPause&) const { return players.playPause(player); }
    std::optional<PlayerFailure> operator()(const PlayerCommand::next&) const { return players.next(player); }
    std::optional<PlayerFailure> operator()(const PlayerCommand::previous&) const { return players.previous(player); }
    std::optional<PlayerFailure> operator()(const PlayerCommand::shuffle& c) const { return players.setShuffle(player, c.value); }
    std::optional<PlayerFailure> operator()(const PlayerCommand::repeatMode& c) const {
        return players.setRepeat(player, c.value);
    }
    std::optional<PlayerFailure> operator()(const PlayerCommand::seek& c) const { return players.seek(player, c.seconds); }
    std::optional<PlayerFailure> operator()(const PlayerCommand::favorite& c) const {
        return players.favourite(player, c.value);
    }
    // The same range as in CommandText, applied again because a platform's own players never pass
    // through that text.
    std::optional<PlayerFailure> operator()(const PlayerCommand::ownVolume& c) const {
        return players.setVolume(player, std::clamp<std::int64_t>(c.value, 0, 100));
    }
};

}  // namespace

std::optional<PlayerScripts::ScriptError> PlayerScripts::perform(const PlayerCommand& command, Player player) {
    // Checked before anything is sent, since an AppleScript command would start a player that is
    // not running.
    if (!isRunning(player)) return ScriptError::notRunning();
    // Spotify keeps no favourites, whichever way it is reached.
    if (player == Player::spotify && std::holds_alternative<PlayerCommand::favorite>(command.value))
        return commandScript(command, player).error();
    // The lambda runs inside call(), before perform() returns, so capturing by reference is
    // enough. call() also makes a player that recently timed out fail at once.
    return call(player, [&] { return std::visit(Carry{control(), player}, command.value); });
}

}  // namespace brevanto::audio
