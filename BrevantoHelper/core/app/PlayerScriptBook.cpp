/*
 * Builds a table from operation names to the script texts the helper sends, so that simulated
 * players can recognise them. The texts are taken from commandScript() and PlayerScripts rather
 * than written out here, so a change there reaches the table by itself. A fixed text goes into
 * `texts` whole; a text with an open value is made once with a sample, and pattern() swaps the
 * sample for a regular expression group in `patterns`. A missing script or a misplaced sample
 * throws std::logic_error instead of leaving a gap.
 */
#include "core/app/PlayerScriptBook.h"

#include <stdexcept>
#include <string_view>

#include "audio/PlayerCommands.h"
#include "audio/PlayerScripts.h"

namespace brevanto::audio {

namespace {

// Puts a backslash before regular expression metacharacters so that script text matches only
// itself: "a.b(c)" becomes "a\.b\(c\)".
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The helper's own text of a command that has one.
std::string helperText(const PlayerCommand& command, Player player) {
    auto script = commandScript(command, player);
    if (!script) throw std::logic_error("a command without a script: " + script.error().description());
    return script.value();
}

// The helper's text for a sample value, with that value turned into `group`.
std::string pattern(const std::string& text, const std::string& sample, const std::string& group) {
    // The length is compared first because the unsigned subtraction would wrap for a text shorter
    // than its sample.
    if (text.size() < sample.size() || text.compare(text.size() - sample.size(), sample.size(), sample) != 0) {
        throw std::logic_error("a command text does not end with its value");
    }
    // The anchors make the whole text count, not a part of it: "volume 40" with sample "40" and
    // group "([0-9]+)" gives "^volume ([0-9]+)$".
    std::string out = "^";
    out += escaped(text.substr(0, text.size() - sample.size()));
    out += group;
    out += '$';
    return out;
}

}  // namespace

PlayerScriptBook helperPlayerScriptBook() {
    PlayerScriptBook book;
    for (Player player : codec::allCases<Player>()) {
        const std::string key(codec::rawValue(player));
        book.texts[key + ".records"] = PlayerScripts::recordsScript(player);
        book.texts[key + ".spike"] = PlayerScripts::spikeScript(player);
        book.texts[key + ".playpause"] = helperText(PlayerCommand::playPause{}, player);
        book.texts[key + ".next"] = helperText(PlayerCommand::next{}, player);
        book.texts[key + ".previous"] = helperText(PlayerCommand::previous{}, player);
        book.patterns[key + ".shuffle"] =
            pattern(helperText(PlayerCommand::shuffle{true}, player), "true", "(true|false)");
        // The group is wider than the sample: it also takes whole, negative and exponent forms
        // such as "-3" or "1e-05".
        book.patterns[key + ".seek"] =
            pattern(helperText(PlayerCommand::seek{1.5}, player), "1.5", "(-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?)");
        book.patterns[key + ".volume"] =
            pattern(helperText(PlayerCommand::ownVolume{40}, player), "40", "([0-9]+)");
    }
    // Repeat stands outside the loop because the same mode ends as "all" in one player's text and
    // as "true" in the other's, so sample and group differ.
    book.patterns["music.repeat"] = pattern(
        helperText(PlayerCommand::repeatMode{RepeatMode::all}, Player::music), "all", "(off|one|all)");
    book.patterns["spotify.repeat"] = pattern(
        helperText(PlayerCommand::repeatMode{RepeatMode::all}, Player::spotify), "true", "(true|false)");
    book.texts["music.favorite.true"] = helperText(PlayerCommand::favorite{true}, Player::music);
    book.texts["music.favorite.false"] = helperText(PlayerCommand::favorite{false}, Player::music);
    book.texts["music.artwork"] = kMusicArtworkScript;
    book.texts["spotify.artworkURL"] = kSpotifyArtworkURLScript;
    return book;
}

}  // namespace brevanto::audio
