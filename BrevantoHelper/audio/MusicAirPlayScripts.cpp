/*
 * Builds the AppleScript texts that read and steer Music's AirPlay output, and turns the replies
 * into values. The builder functions splice names, volumes and positions into the text, each name
 * through quoted and each volume through musicVolume. Nothing here runs a script or keeps state.
 * Reply items are matched by position, so the lists that route and speakers return must keep the
 * order that parseRoute and parseSpeakers read.
 */
#include "audio/MusicAirPlayScripts.h"

#include <algorithm>
#include <cmath>

namespace brevanto::audio::musicscripts {

// Setting the output takes a list of devices, so the Mac is fetched as a list, then again as a
// single device to read its volume. Volumes 0 and 1 count as nearly silent; setSpeakers and
// macAtOne leave the Mac at 1, too low for the only output.
const std::string_view macOnly =
    "with timeout of 10 seconds\n"
    "    tell application id \"com.apple.Music\"\n"
    "        set mac to (every AirPlay device whose kind is computer)\n"
    "        set current AirPlay devices to mac\n"
    "        set macOne to (first AirPlay device whose kind is computer)\n"
    "        if sound volume of macOne < 2 then set sound volume of macOne to 100\n"
    "    end tell\n"
    "end timeout";

// The Mac's volume is lifted only when no speaker was read, the Mac is selected and its volume is
// 0 or 1. The fourth item is worked out after that, so a Mac just lifted to 100 no longer counts
// as quiet, while one kept at 1 beside speakers does.
const std::string_view route =
    "with timeout of 5 seconds\n"
    "    tell application id \"com.apple.Music\"\n"
    "        -- With no speaker selected this read fails (-1728) instead of giving an empty list.\n"
    "        set speakers to {}\n"
    "        try\n"
    "            set speakers to name of every AirPlay device whose selected is true and kind is not computer\n"
    "        end try\n"
    "        set mac to (first AirPlay device whose kind is computer)\n"
    "        set raised to false\n"
    "        if (count of speakers) is 0 and (selected of mac) and (sound volume of mac) < 2 then\n"
    "            set sound volume of mac to 100\n"
    "            set raised to true\n"
    "        end if\n"
    "        return {sound volume, mute, speakers, (selected of mac) and (sound volume of mac) < 2, raised}\n"
    "    end tell\n"
    "end timeout";

const std::string_view speakers =
    "with timeout of 5 seconds\n"
    "    tell application id \"com.apple.Music\"\n"
    "        set out to {}\n"
    "        repeat with d in (every AirPlay device whose kind is not computer and kind is not Bluetooth device)\n"
    "            set end of out to {name of d, (kind of d) as text, selected of d, sound volume of d, available of d}\n"
    "        end repeat\n"
    "        return out\n"
    "    end tell\n"
    "end timeout";

// The two try blocks are separate, so a playlist that cannot be read does not cost the track and
// position. What fails keeps its preset value, and the player state is read outside both.
const std::string_view restartState =
    "with timeout of 5 seconds\n"
    "    tell application id \"com.apple.Music\"\n"
    "        set trackID to \"\"\n"
    "        set listID to \"\"\n"
    "        set pos to 0\n"
    "        try\n"
    "            set trackID to persistent ID of current track\n"
    "            set pos to player position\n"
    "        end try\n"
    "        try\n"
    "            set listID to persistent ID of current playlist\n"
    "        end try\n"
    "        return {trackID, listID, pos, (player state as text)}\n"
    "    end tell\n"
    "end timeout";

const std::string_view quit =
    "with timeout of 10 seconds\n"
    "tell application id \"com.apple.Music\" to quit\n"
    "end timeout";

const std::string_view availableNames =
    "with timeout of 3 seconds\n"
    "    tell application id \"com.apple.Music\" to get name of every AirPlay device whose available is true\n"
    "end timeout";

const std::string_view macAtOne =
    "with timeout of 5 seconds\n"
    "    tell application id \"com.apple.Music\" to set sound volume of (first AirPlay device whose kind is computer) to 1\n"
    "end timeout";

const std::string_view playerState =
    "with timeout of 5 seconds\n"
    "    tell application id \"com.apple.Music\" to return player state as text\n"
    "end timeout";

// Two passes: the first doubles each backslash, the second puts one before each double quote. The
// text a"b\c becomes "a\"b\\c", outer quotes included.
std::string quoted(std::string_view text) {
    // Backslashes first, so the backslash that escapes a quote is not doubled afterwards.
    std::string backslashes;
    for (char c : text) {
        if (c == '\\') backslashes += '\\';
        backslashes += c;
    }
    std::string literal = "\"";
    for (char c : backslashes) {
        if (c == '"') literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}

long musicVolume(float volume) {
    // In float: 0.005f * 100 is exactly 0.5 there (in double it is just below), and halves go
    // away from zero.
    if (!(volume > 0.0f)) return 0;
    // The cap makes 1.7 give 100; inside the range 0.454 gives 45 and 0.005 gives 1.
    return std::lround(std::min(volume, 1.0f) * 100.0f);
}

// Den and Kitchen become the list AirPlay device "Den", AirPlay device "Kitchen". It replaces the
// whole selection, so a speaker left out is switched off.
std::string setSpeakers(const std::vector<std::string>& names, bool keepMac) {
    // With no speakers the Mac is the only output whatever keepMac says, and macOnly also lifts a
    // volume that is too low.
    if (names.empty()) return std::string(macOnly);
    std::string devices;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) devices += ", ";
        devices += "AirPlay device " + quoted(names[i]);
    }
    if (!keepMac) {
        return "with timeout of 10 seconds\n"
               "tell application id \"com.apple.Music\" to set current AirPlay devices to {" +
               devices + "}\nend timeout";
    }
    // The volume goes down to 1 before the Mac joins the list; the other way round it could play
    // at its former volume for a moment.
    return "with timeout of 10 seconds\n"
           "    tell application id \"com.apple.Music\"\n"
           "        set mac to (first AirPlay device whose kind is computer)\n"
           "        set sound volume of mac to 1\n"
           "        set current AirPlay devices to {" +
           devices +
           ", mac}\n"
           "    end tell\n"
           "end timeout";
}

std::string selectSpeaker(const std::string& name, bool on) {
    return "with timeout of 10 seconds\n"
           "    tell application id \"com.apple.Music\" to set selected of AirPlay device " +
           quoted(name) + " to " + (on ? "true" : "false") + "\nend timeout";
}

std::string setSpeakerVolume(const std::string& name, float volume) {
    return "with timeout of 5 seconds\n"
           "tell application id \"com.apple.Music\" to set sound volume of AirPlay device " +
           quoted(name) + " to " + std::to_string(musicVolume(volume)) + "\nend timeout";
}

std::string setMusicVolume(float volume) {
    return "tell application id \"com.apple.Music\" to set sound volume to " + std::to_string(musicVolume(volume));
}

std::string setMusicMute(bool muted) {
    return std::string("tell application id \"com.apple.Music\" to set mute to ") + (muted ? "true" : "false");
}

std::string resume(const std::string& trackID, const std::string& listID, long position) {
    std::string play = "play";
    if (!trackID.empty()) {
        // A failed lookup raises an error, and its handler tries the next fallback. The inserted
        // lines keep their own indents, which AppleScript ignores.
        play = "try\n"
               "    play (first track of (first playlist whose persistent ID is " +
               quoted(listID) + ") whose persistent ID is " + quoted(trackID) +
               ")\n"
               "on error\n"
               "    try\n"
               "        play (first track of library playlist 1 whose persistent ID is " +
               quoted(trackID) +
               ")\n"
               "    on error\n"
               "        play\n"
               "    end try\n"
               "end try";
    }
    // The first pause gives playback time to begin before the position is set. That step has its
    // own try block, so a refused position still leaves the last play to run.
    return "with timeout of 10 seconds\n"
           "    tell application id \"com.apple.Music\"\n"
           "        " +
           play +
           "\n"
           "        delay 0.5\n"
           "        try\n"
           "            set player position to " +
           std::to_string(position) +
           "\n"
           "        end try\n"
           "        -- Setting the position paused it after the restart.\n"
           "        delay 0.5\n"
           "        play\n"
           "    end tell\n"
           "end timeout";
}

namespace {

// A descriptor read as a flag or a number gives false or 0 where it has no such value.
bool flag(const std::optional<ScriptValue>& item) { return item && item->booleanValue().value_or(false); }
std::int32_t integer(const std::optional<ScriptValue>& item) { return item ? item->int32Value().value_or(0) : 0; }

}  // namespace

RouteReading parseRoute(const ScriptValue& reply) {
    RouteReading reading;
    const auto names = reply.item(3);
    // Items 1 to 3 are required, 4 and 5 optional. A shorter reply gives no route and leaves
    // raised false.
    if (reply.count() <= 2 || !names) return reading;
    // Set before the speakers are looked at: the script lifts the volume only when it found no
    // speaker, the very case that returns without a route further down.
    reading.raised = reply.count() > 4 && flag(reply.item(5));

    MusicAirPlay route;
    if (names->count() < 1) {
        // A single value, not a list: one name when it has text.
        if (auto text = names->stringValue(); text && !text->empty()) route.speakers.push_back(*text);
    } else {
        for (std::size_t i = 1; i <= names->count(); ++i) {
            if (auto item = names->item(i)) {
                if (auto text = item->stringValue()) route.speakers.push_back(*text);
            }
        }
    }
    if (route.speakers.empty()) return reading;
    route.volume = static_cast<float>(integer(reply.item(1))) / 100.0f;
    route.muted = flag(reply.item(2));
    if (reply.count() >= 4) {
        // Stays unset when the reply has no fourth item, so unknown can be told from false.
        if (auto item = reply.item(4)) route.macListening = flag(item);
    }
    reading.route = std::move(route);
    return reading;
}

std::vector<brevanto::PlayerScripts::MusicSpeakerReading> parseSpeakers(const ScriptValue& reply) {
    std::vector<brevanto::PlayerScripts::MusicSpeakerReading> rows;
    for (std::size_t i = 1; i <= reply.count(); ++i) {
        const auto row = reply.item(i);
        if (!row || row->count() < 4) continue;
        const auto nameItem = row->item(1);
        const auto name = nameItem ? nameItem->stringValue() : std::nullopt;
        if (!name) continue;
        brevanto::PlayerScripts::MusicSpeakerReading reading;
        reading.speaker.name = *name;
        if (auto kind = row->item(2)) reading.speaker.kind = kind->stringValue().value_or("");
        reading.speaker.selected = flag(row->item(3));
        reading.speaker.volume = static_cast<float>(integer(row->item(4))) / 100.0f;
        if (row->count() >= 5) {
            if (auto item = row->item(5)) reading.available = flag(item);
        }
        // This holds for one reading only. MusicRouting::speakerStatus turns it into a flag once
        // it has lasted four seconds.
        reading.speaker.stuck = reading.speaker.selected && !reading.available;
        rows.push_back(std::move(reading));
    }
    return rows;
}

}  // namespace brevanto::audio::musicscripts
