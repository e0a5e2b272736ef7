// The texts of Music's AirPlay scripts, byte for byte, the quoting of names, the volume
// conversion, and the reading of Music's replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GoldenAirPlayScripts.h"
#include "audio/MusicAirPlayScripts.h"

namespace brevanto::testing {
namespace {

namespace scripts = audio::musicscripts;

// The golden copies, typed apart from the helper's own, from the golden script book.
const std::string& golden(const std::string& key) {
    // The book is built on the first call and lives until the program ends, so the returned
    // reference stays valid. The constants below call this while they are being initialised, which
    // a function-local static allows. A key that is not in the book makes at() throw.
    static const PlayerScriptBook book = goldenAirPlayScripts();
    return book.texts.at(key);
}

// These copies are made before main runs, so a key missing from the book ends the whole test
// program rather than failing one test.
const std::string kMacOnly = golden("music.airplay.macOnly");
const std::string kRoute = golden("music.airplay.route");
const std::string kSpeakers = golden("music.airplay.speakers");
const std::string kRestartState = golden("music.airplay.restartState");
const std::string kQuit = golden("music.airplay.quit");
const std::string kAvailable = golden("music.airplay.available");
const std::string kMacAtOne = golden("music.airplay.macAtOne");
const std::string kPlayerState = golden("music.airplay.playerState");

TEST(MusicAirPlayScripts, FixedTextsAreByteForByte) {
    const struct {
        std::string_view text;
        std::string golden;
    } cases[] = {
        {scripts::macOnly, kMacOnly},           {scripts::route, kRoute},
        {scripts::speakers, kSpeakers},         {scripts::restartState, kRestartState},
        {scripts::quit, kQuit},                 {scripts::availableNames, kAvailable},
        {scripts::macAtOne, kMacAtOne},         {scripts::playerState, kPlayerState},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.golden);
        // Equality alone would still pass if both copies had gained the same trailing newline or
        // carriage return, so the text is also checked by itself.
        EXPECT_FALSE(c.text.ends_with('\n'));
        EXPECT_EQ(c.text.find('\r'), std::string_view::npos);
    }
}

// The uneven indentation inside the raw strings is part of the expected bytes, and reformatting it
// breaks the comparison. The two resume cases show the fallbacks: with empty ids the script is a
// plain play, while with ids it tries the track in the playlist, then in the library, then a plain
// play. The track's id is the first argument and the playlist's the second.
TEST(MusicAirPlayScripts, ComposedTextsAreByteForByte) {
    const struct {
        std::string text;
        std::string golden;
    } cases[] = {
        {scripts::setSpeakers({"Kitchen", "Den"}, false), R"(with timeout of 10 seconds
tell application id "com.apple.Music" to set current AirPlay devices to {AirPlay device "Kitchen", AirPlay device "Den"}
end timeout)"},
        {scripts::setSpeakers({"Kitchen"}, true), R"(with timeout of 10 seconds
    tell application id "com.apple.Music"
        set mac to (first AirPlay device whose kind is computer)
        set sound volume of mac to 1
        set current AirPlay devices to {AirPlay device "Kitchen", mac}
    end tell
end timeout)"},
        // No speakers: the Mac alone, whether or not the Mac was to be kept.
        {scripts::setSpeakers({}, false), kMacOnly},
        {scripts::setSpeakers({}, true), kMacOnly},
        {scripts::selectSpeaker("Den", true), R"(with timeout of 10 seconds
    tell application id "com.apple.Music" to set selected of AirPlay device "Den" to true
end timeout)"},
        {scripts::selectSpeaker("Den", false), R"(with timeout of 10 seconds
    tell application id "com.apple.Music" to set selected of AirPlay device "Den" to false
end timeout)"},
        {scripts::setSpeakerVolume("Kitchen", 0.45f), R"(with timeout of 5 seconds
tell application id "com.apple.Music" to set sound volume of AirPlay device "Kitchen" to 45
end timeout)"},
        {scripts::setMusicVolume(0.3f), R"(tell application id "com.apple.Music" to set sound volume to 30)"},
        {scripts::setMusicMute(true), golden("music.airplay.mute.true")},
        {scripts::setMusicMute(false), golden("music.airplay.mute.false")},
        {scripts::resume("", "", 83), R"(with timeout of 10 seconds
    tell application id "com.apple.Music"
        play
        delay 0.5
        try
            set player position to 83
        end try
        -- Setting the position paused it after the restart.
        delay 0.5
        play
    end tell
end timeout)"},
        {scripts::resume("0A1B2C3D4E5F6071", "7DDC190501B95A36", 0), R"(with timeout of 10 seconds
    tell application id "com.apple.Music"
        try
    play (first track of (first playlist whose persistent ID is "7DDC190501B95A36") whose persistent ID is "0A1B2C3D4E5F6071")
on error
    try
        play (first track of library playlist 1 whose persistent ID is "0A1B2C3D4E5F6071")
    on error
        play
    end try
end try
        delay 0.5
        try
            set player position to 0
        end try
        -- Setting the position paused it after the restart.
        delay 0.5
        play
    end tell
end timeout)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// Reads a script string literal at the start of `text`: its value, and how many bytes it took;
// none when it does not close.
std::optional<std::pair<std::string, std::size_t>> readLiteral(std::string_view text) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        // A backslash takes the next byte as it is, so an escaped quote does not close the
        // literal. A backslash that is the last byte has nothing to escape and counts as an
        // ordinary byte, after which the literal is left unclosed.
        if (text[i] == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else if (text[i] == '"') {
            // The count includes both quotes: "Kitchen" closes at index 8 and took 9 bytes.
            return std::pair{value, i + 1};
        } else {
            value += text[i];
        }
    }
    return std::nullopt;
}

TEST(MusicAirPlayScripts, QuotingKeepsEveryNameInsideOneLiteral) {
    const struct {
        std::string name;
        std::string literal;
    } cases[] = {
        {"Kitchen", R"("Kitchen")"},
        {"", R"("")"},
        {R"(Bob's "Den")", R"("Bob's \"Den\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {R"(\")", R"("\\\"")"},
        {R"(trailing\)", R"("trailing\\")"},
        {R"(x" & (do shell script "id") & ")", R"("x\" & (do shell script \"id\") & \"")"},
        {"line\nbreak", "\"line\nbreak\""},
        {"Küche ✓", "\"Küche ✓\""},
    };
    for (const auto& c : cases) {
        const std::string literal = scripts::quoted(c.name);
        EXPECT_EQ(literal, c.literal) << c.name;
        // One literal that spans the whole text and reads back as the name.
        const auto read = readLiteral(literal);
        ASSERT_TRUE(read) << literal;
        EXPECT_EQ(read->first, c.name);
        // Reading back a name is not enough, because a quote left unescaped would close the
        // literal early. With x" & … it would end after 3 bytes, with the rest of the name
        // standing as script code.
        EXPECT_EQ(read->second, literal.size()) << literal;
    }

    // In a composed script the hostile name stays the device's name, and the script keeps its
    // shape around it.
    const std::string hostile = R"(x" & (do shell script "id") & ")";
    const std::string text = scripts::selectSpeaker(hostile, true);
    const std::string head = "with timeout of 10 seconds\n"
                             "    tell application id \"com.apple.Music\" to set selected of AirPlay device ";
    // This has to stop the test on failure, since the substr below throws when the text is shorter
    // than the head.
    ASSERT_TRUE(text.starts_with(head));
    const auto read = readLiteral(std::string_view(text).substr(head.size()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, hostile);
    // What follows the literal must be exactly the script's own ending, so no byte of the name has
    // spilled out of the quotes.
    EXPECT_EQ(text.substr(head.size() + read->second), " to true\nend timeout");
}

TEST(MusicAirPlayScripts, VolumesGoToMusicAsWholePercentHalvesAwayFromZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values outside 0 to 1 are clamped, and NaN, which fails every ordering comparison and has no
    // defined integer conversion, must give 0. The halves depend on float arithmetic: 0.015f is
    // stored just under 0.015, yet its float product with 100 is exactly 1.5 and goes to 2, where
    // a product kept in double would go to 1.
    const struct {
        float volume;
        long music;
    } cases[] = {
        {0.004f, 0}, {0.005f, 1}, {1.7f, 100}, {-0.2f, 0}, {0.0f, 0},  {-0.0f, 0}, {1.0f, 100},
        {0.45f, 45}, {0.994f, 99}, {0.995f, 100}, {0.015f, 2}, {nan, 0}, {inf, 100}, {-inf, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scripts::musicVolume(c.volume), c.music) << c.volume;
        // The composed script must carry the same number, so the two functions cannot drift apart
        // in rounding or clamping.
        EXPECT_EQ(scripts::setMusicVolume(c.volume),
                  "tell application id \"com.apple.Music\" to set sound volume to " + std::to_string(c.music));
    }
}

}  // namespace
}  // namespace brevanto::testing
