/*
 * Builds the book of AppleScript texts for Music's AirPlay devices: routing, speaker volume, mute,
 * quitting and resuming. Fixed scripts go into `texts` as whole strings, those that carry a name
 * or number into `patterns` as anchored expressions joined from shared fragments. Line breaks and
 * indentation inside the raw strings belong to the script, so reformatting them changes what is
 * expected. A second function joins this book to the player book.
 */
#include "GoldenAirPlayScripts.h"

#include "GoldenPlayerScripts.h"

namespace brevanto::testing {

namespace {

// One escaped string literal: anything but a quote or a backslash, or a backslash and any one
// character. Two groups.
const std::string kLiteral = R"(("([^"\\]|\\.)*"))";
// Whole percentages from 0 to 100 without a leading zero: 7 and 100 fit, 07 and 101 do not,
// because the script text on both sides is fixed. One group.
const std::string kPercent = "(0|[1-9][0-9]?|100)";

}  // namespace

PlayerScriptBook goldenAirPlayScripts() {
    PlayerScriptBook book;
    book.texts["music.airplay.macOnly"] = R"(with timeout of 10 seconds
    tell application id "com.apple.Music"
        set mac to (every AirPlay device whose kind is computer)
        set current AirPlay devices to mac
        set macOne to (first AirPlay device whose kind is computer)
        if sound volume of macOne < 2 then set sound volume of macOne to 100
    end tell
end timeout)";
    // The fourth field is worked out after the raise. With no speaker and a selected Mac at volume
    // 1, the volume goes to 100, so that field is false and `raised` is true. With a speaker
    // selected as well, the Mac stays at 1 and the field is true.
    book.texts["music.airplay.route"] = R"(with timeout of 5 seconds
    tell application id "com.apple.Music"
        -- With no speaker selected this read fails (-1728) instead of giving an empty list.
        set speakers to {}
        try
            set speakers to name of every AirPlay device whose selected is true and kind is not computer
        end try
        set mac to (first AirPlay device whose kind is computer)
        set raised to false
        if (count of speakers) is 0 and (selected of mac) and (sound volume of mac) < 2 then
            set sound volume of mac to 100
            set raised to true
        end if
        return {sound volume, mute, speakers, (selected of mac) and (sound volume of mac) < 2, raised}
    end tell
end timeout)";
    book.texts["music.airplay.speakers"] = R"(with timeout of 5 seconds
    tell application id "com.apple.Music"
        set out to {}
        repeat with d in (every AirPlay device whose kind is not computer and kind is not Bluetooth device)
            set end of out to {name of d, (kind of d) as text, selected of d, sound volume of d, available of d}
        end repeat
        return out
    end tell
end timeout)";
    // The try blocks are separate, so a playlist that cannot be read still leaves the track and
    // position. What fails keeps its empty or zero start value.
    book.texts["music.airplay.restartState"] = R"(with timeout of 5 seconds
    tell application id "com.apple.Music"
        set trackID to ""
        set listID to ""
        set pos to 0
        try
            set trackID to persistent ID of current track
            set pos to player position
        end try
        try
            set listID to persistent ID of current playlist
        end try
        return {trackID, listID, pos, (player state as text)}
    end tell
end timeout)";
    book.texts["music.airplay.quit"] = R"(with timeout of 10 seconds
tell application id "com.apple.Music" to quit
end timeout)";
    book.texts["music.airplay.available"] = R"(with timeout of 3 seconds
    tell application id "com.apple.Music" to get name of every AirPlay device whose available is true
end timeout)";
    book.texts["music.airplay.macAtOne"] = R"(with timeout of 5 seconds
    tell application id "com.apple.Music" to set sound volume of (first AirPlay device whose kind is computer) to 1
end timeout)";
    book.texts["music.airplay.playerState"] = R"(with timeout of 5 seconds
    tell application id "com.apple.Music" to return player state as text
end timeout)";
    book.texts["music.airplay.mute.true"] = R"(tell application id "com.apple.Music" to set mute to true)";
    book.texts["music.airplay.mute.false"] = R"(tell application id "com.apple.Music" to set mute to false)";

    // One or more devices parted by a comma and a space, so an empty list never matches. Six
    // groups: the whole list, two in the first literal, the repeated part and two in its literal.
    const std::string devices = "(AirPlay device " + kLiteral + "(, AirPlay device " + kLiteral + ")*)";
    book.patterns["music.airplay.setSpeakers"] = R"(^with timeout of 10 seconds
tell application id "com\.apple\.Music" to set current AirPlay devices to \{)" + devices + R"(\}
end timeout$)";
    // The Mac is turned down to 1 before it joins the speakers, and it stands last in the list.
    book.patterns["music.airplay.setSpeakersKeepMac"] = R"(^with timeout of 10 seconds
    tell application id "com\.apple\.Music"
        set mac to \(first AirPlay device whose kind is computer\)
        set sound volume of mac to 1
        set current AirPlay devices to \{)" + devices + R"(, mac\}
    end tell
end timeout$)";
    book.patterns["music.airplay.select"] = R"(^with timeout of 10 seconds
    tell application id "com\.apple\.Music" to set selected of AirPlay device )" + kLiteral + R"( to (true|false)
end timeout$)";
    book.patterns["music.airplay.speakerVolume"] = R"(^with timeout of 5 seconds
tell application id "com\.apple\.Music" to set sound volume of AirPlay device )" + kLiteral + " to " + kPercent + R"(
end timeout$)";

    // Shared ending of both resume patterns, up to the closing anchor. The position is in whole
    // seconds, so 42 fits and 42.5 does not.
    const std::string resumeTail = R"(
        delay 0\.5
        try
            set player position to (-?[0-9]+)
        end try
        -- Setting the position paused it after the restart\.
        delay 0\.5
        play
    end tell
end timeout$)";
    // Tries the track in its playlist, then in the library, then a plain play. The three literals
    // take groups 1 to 6, so the position is group 7.
    book.patterns["music.airplay.resume"] = R"(^with timeout of 10 seconds
    tell application id "com\.apple\.Music"
        try
    play \(first track of \(first playlist whose persistent ID is )" + kLiteral + R"(\) whose persistent ID is )" +
                                            kLiteral + R"(\)
on error
    try
        play \(first track of library playlist 1 whose persistent ID is )" + kLiteral + R"(\)
    on error
        play
    end try
end try)" + resumeTail;
    // With no literal before the shared ending, the position is group 1 here.
    book.patterns["music.airplay.resumePlain"] = R"(^with timeout of 10 seconds
    tell application id "com\.apple\.Music"
        play)" + resumeTail;
    return book;
}

PlayerScriptBook goldenMusicAndAirPlayScripts() {
    PlayerScriptBook book = goldenPlayerScripts();
    // The keys added here start with music.airplay., a prefix the player book does not use, so no
    // key meets another.
    book.merge(goldenAirPlayScripts());
    return book;
}

}  // namespace brevanto::testing
