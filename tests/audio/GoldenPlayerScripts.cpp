/*
 * Builds the book of AppleScript texts that read and steer Music and Spotify. The long scripts are
 * constants that the book function stores under their keys; it then calls a helper once per player
 * for the one-line commands. Reading scripts return a list whose fields are told apart by place
 * alone, so their order matters, and a stopped player gives a list of one field. One-line commands
 * without a value are whole texts, those with one are anchored expressions.
 */
#include "GoldenPlayerScripts.h"

namespace brevanto::testing {

namespace {

// Eleven fields, with the favourite tenth and the volume last. The favourite is set up to twice:
// from the track's own record, then from the first library track of the same name, artist and
// album, which wins when there is one. Each try block swallows its error, so a failed lookup
// leaves the earlier value standing.
const char* const musicRecords = R"(tell application id "com.apple.Music"
    set stateText to player state as text
    if stateText is "stopped" then return {stateText}
    set trackProps to properties of current track
    -- "true", "false", or "" when Music says nothing about it. Read from the record, no extra event.
    -- A song playing from the catalog reports as a "URL track" even when it sits in the library, so the class
    -- says nothing about whether the favourite can be set (2026-11-13: it looked that way, and it was wrong).
    set favoriteText to ""
    try
        set favoriteText to (favorited of trackProps) as text
    end try
    -- A song streamed from the catalog is handed over as a throwaway copy whose `favorited` never moves, even
    -- after the favourite was set. The real one sits on the library entry, so look that up: ~16 ms per read
    -- (measured 2026-11-13), which the poll can afford.
    try
        set n to name of trackProps
        set a to artist of trackProps
        set al to album of trackProps
        set hits to (every track of library playlist 1 whose name is n and artist is a and album is al)
        if (count of hits) > 0 then set favoriteText to (favorited of (item 1 of hits)) as text
    end try
    return {stateText, name of trackProps, artist of trackProps, album of trackProps, duration of trackProps, player position, shuffle enabled, song repeat as text, persistent ID of trackProps, favoriteText, sound volume}
end tell)";

// Ten fields, with no favourite. The track's duration comes in milliseconds and is divided by 1000
// to be in seconds like the position: 215500 becomes 215.5. The volume starts at -1, which is what
// comes back when reading it fails.
const char* const spotifyRecords = R"(tell application id "com.spotify.client"
    set appProps to properties
    set stateText to (player state of appProps) as text
    if stateText is "stopped" then return {stateText}
    set trackProps to properties of current track
    set ownVolume to -1
    try
        set ownVolume to sound volume
    end try
    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / 1000, player position of appProps, shuffling of appProps, repeating of appProps, id of trackProps, ownVolume}
end tell)";

// Asks for each value on its own through a reference to the current track instead of fetching a
// record. Nine fields: no favourite and no volume.
const char* const musicSpike = R"(tell application id "com.apple.Music"
    set playerState to player state as text
    if playerState is "stopped" then return {playerState}
    set trk to current track
    return {playerState, name of trk, artist of trk, album of trk, duration of trk, player position, shuffle enabled, song repeat as text, persistent ID of trk}
end tell)";

// Gives the same ten fields in the same order as the Spotify record script, but asks for each
// value separately.
const char* const spotifySpike = R"(tell application id "com.spotify.client"
    set playerState to player state as text
    if playerState is "stopped" then return {playerState}
    set trk to current track
    set ownVolume to -1
    try
        set ownVolume to sound volume
    end try
    return {playerState, name of trk, artist of trk, album of trk, (duration of trk) / 1000, player position, shuffling, repeating, id of trk, ownVolume}
end tell)";

// Sets the favourite on every library track with the same name, artist and album, and on the
// current track itself only when the library has none.
const char* const musicFavoriteOn = R"(tell application id "com.apple.Music"
    set t to current track
    -- The three have to be plain values first; a `whose` clause cannot read them off `t` itself.
    set n to name of t
    set a to artist of t
    set al to album of t
    set hits to (every track of library playlist 1 whose name is n and artist is a and album is al)
    if (count of hits) is 0 then
        set favorited of t to true
    else
        -- "one" is a word Music's dictionary owns (song repeat), so the loop uses another name.
        repeat with entry in hits
            set favorited of entry to true
        end repeat
    end if
end tell)";

// The matching has to stay the same as in the text that sets the favourite, so that clearing
// reaches the same library entries.
const char* const musicFavoriteOff = R"(tell application id "com.apple.Music"
    set t to current track
    -- The three have to be plain values first; a `whose` clause cannot read them off `t` itself.
    set n to name of t
    set a to artist of t
    set al to album of t
    set hits to (every track of library playlist 1 whose name is n and artist is a and album is al)
    if (count of hits) is 0 then
        set favorited of t to false
    else
        -- "one" is a word Music's dictionary owns (song repeat), so the loop uses another name.
        repeat with entry in hits
            set favorited of entry to false
        end repeat
    end if
end tell)";

// The count comes first because asking for artwork 1 of a track without artwork would fail; such a
// track gives an empty string.
const char* const musicArtwork = R"(tell application id "com.apple.Music"
    if (count of artworks of current track) is 0 then return ""
    return raw data of artwork 1 of current track
end tell)";

// Fetches the application's and the track's properties as two records and picks its nine fields
// from them.
const char* const musicTwoRecords = R"(tell application id "com.apple.Music"
    set appProps to properties
    set stateText to (player state of appProps) as text
    if stateText is "stopped" then return {stateText}
    set trackProps to properties of current track
    return {stateText, name of trackProps, artist of trackProps, album of trackProps, duration of trackProps, player position of appProps, shuffle enabled of appProps, (song repeat of appProps) as text, persistent ID of trackProps}
end tell)";

// Reads state, volume, position, shuffle and repeat directly and takes only the track as a record.
const char* const spotifyFiveEvents = R"(tell application id "com.spotify.client"
    set stateText to player state as text
    if stateText is "stopped" then return {stateText}
    set trackProps to properties of current track
    set ownVolume to -1
    try
        set ownVolume to sound volume
    end try
    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / 1000, player position, shuffling, repeating, id of trackProps, ownVolume}
end tell)";

// One-line commands: `tell application id "<id>" to <command>`.
void addOneLiners(PlayerScriptBook& book, const std::string& key, const std::string& id) {
    // `tell` begins the whole texts and `escaped` the expressions, where a bare dot would match
    // any character.
    const std::string tell = "tell application id \"" + id + "\" to ";
    std::string escaped;
    for (char c : tell) {
        // The dot is the only character in this prefix, for both identifiers passed in, that is
        // special in an expression.
        if (c == '.') escaped += '\\';
        escaped += c;
    }
    book.texts[key + ".playpause"] = tell + "playpause";
    book.texts[key + ".next"] = tell + "next track";
    book.texts[key + ".previous"] = tell + "previous track";
    book.texts[key + ".bench.position"] = tell + "player position";
    book.texts[key + ".bench.properties"] = tell + "get properties";
    book.texts[key + ".bench.trackProperties"] = tell + "get properties of current track";
    // Shortest text of the double, with a decimal point or an exponent.
    book.patterns[key + ".seek"] =
        "^" + escaped + "set player position to (-?[0-9]+\\.[0-9]+|-?[0-9]+(\\.[0-9]+)?e[-+]?[0-9]+)$";
    // 0 to 100 without a leading zero, so 07 and 101 are refused.
    book.patterns[key + ".volume"] = "^" + escaped + "set sound volume to ([0-9]|[1-9][0-9]|100)$";
    // Music has three repeat modes while Spotify's repeat is only on or off, and the property
    // names differ too.
    if (key == "music") {
        book.patterns[key + ".shuffle"] = "^" + escaped + "set shuffle enabled to (true|false)$";
        book.patterns[key + ".repeat"] = "^" + escaped + "set song repeat to (off|one|all)$";
    } else {
        book.patterns[key + ".shuffle"] = "^" + escaped + "set shuffling to (true|false)$";
        book.patterns[key + ".repeat"] = "^" + escaped + "set repeating to (true|false)$";
    }
}

}  // namespace

PlayerScriptBook goldenPlayerScripts() {
    PlayerScriptBook book;
    book.texts["music.records"] = musicRecords;
    book.texts["spotify.records"] = spotifyRecords;
    book.texts["music.spike"] = musicSpike;
    book.texts["spotify.spike"] = spotifySpike;
    book.texts["music.favorite.true"] = musicFavoriteOn;
    book.texts["music.favorite.false"] = musicFavoriteOff;
    book.texts["music.artwork"] = musicArtwork;
    // Spotify hands out an address for the artwork where Music returns the image data itself.
    book.texts["spotify.artworkURL"] = "tell application id \"com.spotify.client\" to return artwork url of current track";
    book.texts["music.bench.twoRecords"] = musicTwoRecords;
    book.texts["spotify.bench.fiveEvents"] = spotifyFiveEvents;
    // The key is more than a prefix: "music" also picks the branch for shuffle and repeat.
    addOneLiners(book, "music", "com.apple.Music");
    addOneLiners(book, "spotify", "com.spotify.client");
    return book;
}

}  // namespace brevanto::testing
