// The players' read scripts and the reply parser.
#include "audio/PlayerScripts.h"

namespace brevanto::audio {

namespace {

// The order of the returned list is what parseReading() indexes: 1 state, 2 to 4 name, artist and
// album, 5 duration, 6 position, 7 shuffle, 8 repeat, 9 id, 10 favourite, 11 volume. A stopped
// player returns before `current track` is touched. Each `try` lets a failed favourite lookup keep
// the text found so far, so it cannot cost the whole reading.
const std::string kMusicRecords =
    "tell application id \"com.apple.Music\"\n"
    "    set stateText to player state as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    -- \"true\", \"false\", or \"\" when Music says nothing about it. Read from the record, no extra event.\n"
    "    -- A song playing from the catalog reports as a \"URL track\" even when it sits in the library, so the class\n"
    "    -- says nothing about whether the favourite can be set (2026-11-13: it looked that way, and it was wrong).\n"
    "    set favoriteText to \"\"\n"
    "    try\n"
    "        set favoriteText to (favorited of trackProps) as text\n"
    "    end try\n"
    "    -- A song streamed from the catalog is handed over as a throwaway copy whose `favorited` never moves, even\n"
    "    -- after the favourite was set. The real one sits on the library entry, so look that up: ~16 ms per read\n"
    "    -- (measured 2026-11-13), which the poll can afford.\n"
    "    try\n"
    "        set n to name of trackProps\n"
    "        set a to artist of trackProps\n"
    "        set al to album of trackProps\n"
    "        set hits to (every track of library playlist 1 whose name is n and artist is a and album is al)\n"
    "        if (count of hits) > 0 then set favoriteText to (favorited of (item 1 of hits)) as text\n"
    "    end try\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, duration of trackProps, "
    "player position, shuffle enabled, song repeat as text, persistent ID of trackProps, favoriteText, sound volume}\n"
    "end tell";

// Same order as Music's list up to item 9, but without a favourite, so the volume is item 10. The
// duration is divided by 1000 to give seconds: 215000 becomes 215. A volume that cannot be read
// stays -1, which parseReading() drops.
const std::string kSpotifyRecords =
    "tell application id \"com.spotify.client\"\n"
    "    set appProps to properties\n"
    "    set stateText to (player state of appProps) as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    set ownVolume to -1\n"
    "    try\n"
    "        set ownVolume to sound volume\n"
    "    end try\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / "
    "1000, player position of appProps, shuffling of appProps, repeating of appProps, id of trackProps, ownVolume}\n"
    "end tell";

// Asks for each property by itself instead of fetching the track's record. Its nine items are the
// fewest parseReading() accepts; favourite and volume are then missing from the reading.
const std::string kMusicSpike =
    "tell application id \"com.apple.Music\"\n"
    "    set playerState to player state as text\n"
    "    if playerState is \"stopped\" then return {playerState}\n"
    "    set trk to current track\n"
    "    return {playerState, name of trk, artist of trk, album of trk, duration of trk, player position, shuffle "
    "enabled, song repeat as text, persistent ID of trk}\n"
    "end tell";

// Returns the ten items of kSpotifyRecords in the same order, so one parser serves both, but reads
// them one by one from the player and the track.
const std::string kSpotifySpike =
    "tell application id \"com.spotify.client\"\n"
    "    set playerState to player state as text\n"
    "    if playerState is \"stopped\" then return {playerState}\n"
    "    set trk to current track\n"
    "    set ownVolume to -1\n"
    "    try\n"
    "        set ownVolume to sound volume\n"
    "    end try\n"
    "    return {playerState, name of trk, artist of trk, album of trk, (duration of trk) / 1000, player position, "
    "shuffling, repeating, id of trk, ownVolume}\n"
    "end tell";

}  // namespace

const std::string& PlayerScripts::recordsScript(Player player) {
    return player == Player::music ? kMusicRecords : kSpotifyRecords;
}

const std::string& PlayerScripts::spikeScript(Player player) {
    return player == Player::music ? kMusicSpike : kSpotifySpike;
}

// A missing text compares unequal to both words, so it needs no check of its own. Music's "" for
// an unknown favourite also ends as none.
std::optional<bool> boolFromText(const std::optional<std::string>& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// Indexes count from 1, as AppleScript lists do, and must follow the order of the four scripts
// above. Only a reply that is too short gives no reading; a single item that is missing or of
// another kind falls back to an empty text, zero or none.
std::optional<NowPlaying> PlayerScripts::parseReading(const ScriptValue& reply, Player player) {
    // An item beyond the count, or one that gives no value of the kind asked for, is missing.
    auto text = [&](std::size_t i) -> std::optional<std::string> {
        auto item = reply.item(i);
        return item ? item->stringValue() : std::nullopt;
    };
    auto number = [&](std::size_t i) -> std::optional<double> {
        auto item = reply.item(i);
        return item ? item->doubleValue() : std::nullopt;
    };
    auto flag = [&](std::size_t i) -> std::optional<bool> {
        auto item = reply.item(i);
        return item ? item->booleanValue() : std::nullopt;
    };
    auto whole = [&](std::size_t i) -> std::optional<std::int32_t> {
        auto item = reply.item(i);
        return item ? item->int32Value() : std::nullopt;
    };

    NowPlaying reading;
    reading.state = playbackState(text(1).value_or(""));
    // A stopped player answers with its state alone.
    if (reply.count() < 9) return std::nullopt;
    reading.player = player;
    reading.title = text(2).value_or("");
    reading.artist = text(3).value_or("");
    reading.album = text(4).value_or("");
    reading.duration = number(5).value_or(0);
    reading.position = number(6).value_or(0);
    // Stays none when the player gave no usable flag, so unknown is kept apart from off.
    reading.shuffle = flag(7);
    const bool music = player == Player::music;
    if (music) {
        const auto repeat = text(8);
        // Only the three known words are converted; any other reply leaves the mode as the new
        // reading had it.
        if (repeat == "off" || repeat == "one" || repeat == "all") reading.repeatMode = codec::fromRawValue<RepeatMode>(*repeat);
        reading.favorited = boolFromText(text(10));
    } else {
        // Spotify reports on or off only, so on is shown as `all`, and a missing flag counts as
        // off.
        reading.repeatMode = flag(8).value_or(false) ? RepeatMode::all : RepeatMode::off;
    }
    reading.trackID = text(9).value_or("");
    // Music's favourite at item 10 pushes its volume to 11. A negative number is the script's mark
    // for an unreadable volume and is skipped, while 0 is a real volume and is kept.
    if (const auto volume = whole(music ? 11 : 10); volume && *volume >= 0) reading.ownVolume = *volume;
    // A full reply can only come from a player that let itself be asked, so no permission query is
    // needed here.
    reading.access = PlayerAccess::allowed;
    return reading;
}

}  // namespace brevanto::audio
