#include "core/app/PlayerScriptBook.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/MusicAirPlayScripts.h"

namespace brevanto::audio {

namespace {

namespace scripts = audio::musicscripts;

// One escaped string literal (two groups), and a percentage.
constexpr const char* kLiteral = R"(("([^"\\]|\\.)*"))";
// Whole numbers from 0 to 100 without leading zeros: 7 and 100 match, 07 and 101 do not.
constexpr const char* kPercent = "(0|[1-9][0-9]?|100)";
// Stand-ins for a name and a number in a composed text, found again after escaping.
constexpr const char* kName = "\x01";
constexpr const char* kOther = "\x02";

// `text` as a POSIX extended expression that matches exactly it.
std::string literally(std::string_view text) {
    // strchr also finds the terminator of its list, so a NUL in `text` needs the extra check or it
    // would get a backslash. Example: `a.b` becomes `a\.b`.
    std::string escaped;
    for (char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c) && c != '\0') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

// The whole-text expression of a composed text, with its stand-ins opened up.
std::string pattern(const std::string& text, const std::vector<std::pair<std::string, std::string>>& holes) {
    // The text is escaped first, so the holes are looked up in escaped form too, while `to` goes
    // in raw to keep its groups working. A hole that is not found changes nothing.
    std::string expression = literally(text);
    for (const auto& [from, to] : holes) replaceAll(expression, literally(from), to);
    return "^" + expression + "$";
}

}  // namespace

PlayerScriptBook musicAirPlayBook() {
    PlayerScriptBook book;
    book.texts["music.airplay.macOnly"] = std::string(scripts::macOnly);
    book.texts["music.airplay.route"] = std::string(scripts::route);
    book.texts["music.airplay.speakers"] = std::string(scripts::speakers);
    book.texts["music.airplay.restartState"] = std::string(scripts::restartState);
    book.texts["music.airplay.quit"] = std::string(scripts::quit);
    book.texts["music.airplay.available"] = std::string(scripts::availableNames);
    book.texts["music.airplay.macAtOne"] = std::string(scripts::macAtOne);
    book.texts["music.airplay.playerState"] = std::string(scripts::playerState);
    book.texts["music.airplay.mute.true"] = scripts::setMusicMute(true);
    book.texts["music.airplay.mute.false"] = scripts::setMusicMute(false);

    // The holes include the quotes, since kLiteral brings its own.
    const std::string name = scripts::quoted(kName);
    const std::string other = scripts::quoted(kOther);
    const std::string device = "AirPlay device " + name;
    const std::string devices =
        std::string("(AirPlay device ") + kLiteral + "(, AirPlay device " + kLiteral + ")*)";
    book.patterns["music.airplay.setSpeakers"] = pattern(scripts::setSpeakers({kName}, false), {{device, devices}});
    book.patterns["music.airplay.setSpeakersKeepMac"] = pattern(scripts::setSpeakers({kName}, true), {{device, devices}});
    book.patterns["music.airplay.select"] =
        pattern(scripts::selectSpeaker(kName, true), {{name, kLiteral}, {" to true", " to (true|false)"}});
    book.patterns["music.airplay.speakerVolume"] =
        pattern(scripts::setSpeakerVolume(kName, 0.77f), {{name, kLiteral}, {" to 77", std::string(" to ") + kPercent}});
    book.patterns["music.airplay.resume"] = pattern(scripts::resume(kOther, kName, 7777),
                                                    {{name, kLiteral}, {other, kLiteral}, {"to 7777", "to (-?[0-9]+)"}});
    book.patterns["music.airplay.resumePlain"] = pattern(scripts::resume("", "", 7777), {{"to 7777", "to (-?[0-9]+)"}});
    return book;
}

}  // namespace brevanto::audio
