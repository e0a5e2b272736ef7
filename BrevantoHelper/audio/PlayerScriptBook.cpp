/*
 * Builds a table of the script texts that PlayerScripts makes, keyed by player and command:
 * scripts that never vary as whole texts, those ending in a value as anchored regular expressions.
 * Each expression comes from a real command made with a sample value, which is cut off the end and
 * replaced by a group. New wording in PlayerScripts therefore reaches the table by itself, but a
 * command that no longer ends with its value makes the build throw.
 */
#include "audio/PlayerScriptBook.h"

#include <stdexcept>
#include <string_view>

#include "audio/PlayerScripts.h"

namespace brevanto::audio {

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The backslash is in the set too, so one pass is enough: "com.apple.Music" becomes
        // "com\.apple\.Music".
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The helper's text for a sample value, with that value turned into `group`.
std::string pattern(const std::optional<std::string>& text, const std::string& sample, const std::string& group) {
    // The length is tested before the subtraction, which would wrap around on a text shorter than
    // the sample. A command that gave no text throws here as well.
    if (!text || text->size() < sample.size() || text->compare(text->size() - sample.size(), sample.size(), sample) != 0) {
        throw std::logic_error("a command text does not end with its value");
    }
    return "^" + escaped(text->substr(0, text->size() - sample.size())) + group + "$";
}

}  // namespace

PlayerScriptBook helperPlayerScriptBook() {
    PlayerScriptBook book;
    for (Player player : codec::allCases<Player>()) {
        const std::string key(codec::rawValue(player));
        book.texts[key + ".records"] = PlayerScripts::recordsScript(player);
        book.texts[key + ".spike"] = PlayerScripts::spikeScript(player);
        // The results are dereferenced unchecked, so this loop may hold only commands that have a
        // script for both players.
        book.texts[key + ".playpause"] = *PlayerScripts::commandScript(PlayerCommand::playPause{}, player);
        book.texts[key + ".next"] = *PlayerScripts::commandScript(PlayerCommand::next{}, player);
        book.texts[key + ".previous"] = *PlayerScripts::commandScript(PlayerCommand::previous{}, player);
        book.patterns[key + ".shuffle"] =
            pattern(PlayerScripts::commandScript(PlayerCommand::shuffle{true}, player), "true", "(true|false)");
        // The sample has to be a number whose written form is known exactly, and 1.5 is written
        // "1.5". The group also takes a sign and an exponent, since the shortest text of a double
        // can have one.
        book.patterns[key + ".seek"] =
            pattern(PlayerScripts::commandScript(PlayerCommand::seek{1.5}, player), "1.5", "(-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?)");
        book.patterns[key + ".volume"] =
            pattern(PlayerScripts::commandScript(PlayerCommand::ownVolume{40}, player), "40", "([0-9]+)");
    }
    // Repeat stands outside the loop because the players end it differently: for the same
    // RepeatMode::all, Music's text ends in "all" and Spotify's in "true".
    book.patterns["music.repeat"] = pattern(
        PlayerScripts::commandScript(PlayerCommand::repeatMode{RepeatMode::all}, Player::music), "all", "(off|one|all)");
    book.patterns["spotify.repeat"] = pattern(
        PlayerScripts::commandScript(PlayerCommand::repeatMode{RepeatMode::all}, Player::spotify), "true", "(true|false)");
    // Favourites are kept as two whole texts, and for Music only: Spotify's command gives an
    // error, which must not be dereferenced.
    book.texts["music.favorite.true"] = *PlayerScripts::commandScript(PlayerCommand::favorite{true}, Player::music);
    book.texts["music.favorite.false"] = *PlayerScripts::commandScript(PlayerCommand::favorite{false}, Player::music);
    return book;
}

}  // namespace brevanto::audio
