// Which texts the MPRIS form of the script host answers, and the local cover files it lets
// through; no bus needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "GoldenPlayerScripts.h"
#include "MprisTestSupport.h"
#include "audio/PlayerScripts.h"
#include "platform/LocalArtwork.h"
#include "platform/linux/MprisScriptHost.h"

namespace brevanto {
namespace {

using Command = MprisScriptHost::Command;
using Kind = Command::Kind;

const std::string kPrefix = "tell application id \"com.spotify.client\" to ";

const std::string kSpike =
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

const std::string kFiveEvents =
    "tell application id \"com.spotify.client\"\n"
    "    set stateText to player state as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    set ownVolume to -1\n"
    "    try\n"
    "        set ownVolume to sound volume\n"
    "    end try\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / "
    "1000, player position, shuffling, repeating, id of trackProps, ownVolume}\n"
    "end tell";

TEST(MprisTexts, SpotifysTextsAreUnderstoodExactly) {
    const std::vector<std::pair<std::string, Command>> table = {
        {kSpike, {Kind::read}},
        {kFiveEvents, {Kind::read}},
        {kPrefix + "player position", {Kind::position}},
        {kPrefix + "get properties", {Kind::properties}},
        {kPrefix + "get properties of current track", {Kind::properties}},
        {kPrefix + "playpause", {Kind::playPause}},
        {kPrefix + "next track", {Kind::next}},
        {kPrefix + "previous track", {Kind::previous}},
        {kPrefix + "set shuffling to true", {Kind::shuffle, true}},
        {kPrefix + "set shuffling to false", {Kind::shuffle, false}},
        {kPrefix + "set repeating to true", {Kind::repeat, true}},
        {kPrefix + "set player position to 90.0", {Kind::seek, false, 90.0}},
        {kPrefix + "set player position to 0.25", {Kind::seek, false, 0.25}},
        {kPrefix + "set player position to 1e-05", {Kind::seek, false, 1e-05}},
        {kPrefix + "set sound volume to 100", {Kind::volume, false, 0, 100}},
        {kPrefix + "set sound volume to 0", {Kind::volume, false, 0, 0}},
        {"tell application id \"com.spotify.client\" to return artwork url of current track", {Kind::artworkURL}},
    };
    for (const auto& [text, command] : table) {
        const auto understood = MprisScriptHost::understand(text);
        ASSERT_TRUE(understood) << text;
        EXPECT_EQ(*understood, command) << text;
    }
}

TEST(MprisTexts, OtherTextsAreNotUnderstood) {
    const std::vector<std::string> table = {
        "",
        kSpike + "\n",  // a drifted constant
        "tell application id \"com.apple.Music\" to playpause",
        "tell application \"System Events\" to tell appearance preferences to set dark mode to true",
        kPrefix + "playpause ",
        kPrefix + "Playpause",
        kPrefix + "set shuffling to yes",
        kPrefix + "set player position to 90,0",
        kPrefix + "set player position to nan",
        kPrefix + "set player position to inf",
        kPrefix + "set player position to 1e999",
        kPrefix + "set player position to ",
        kPrefix + "set player position to 9 & (do shell script \"id\")",
        kPrefix + "set sound volume to 5.5",
        kPrefix + "set sound volume to 99999999999999999999",
        kPrefix + "quit",
    };
    for (const auto& text : table) EXPECT_FALSE(MprisScriptHost::understand(text)) << text;
}

// The helper's own constants and the golden copies of Spotify's texts (both written apart from
// this form's) are all understood, so a drift on either side shows here.
TEST(MprisTexts, TheHelpersAndTheGoldenSpotifyTextsAreUnderstood) {
    EXPECT_EQ(MprisScriptHost::understand(audio::PlayerScripts::recordsScript(Player::spotify)), Command{Kind::read});
    EXPECT_EQ(MprisScriptHost::understand(audio::PlayerScripts::spikeScript(Player::spotify)), Command{Kind::read});
    EXPECT_FALSE(MprisScriptHost::understand(audio::PlayerScripts::recordsScript(Player::music)));
    std::size_t spotifyTexts = 0;
    for (const auto& [operation, text] : testing::goldenPlayerScripts().texts) {
        if (operation.rfind("spotify.", 0) != 0) continue;
        ++spotifyTexts;
        EXPECT_TRUE(MprisScriptHost::understand(text)) << operation << ": " << text;
    }
    EXPECT_GT(spotifyTexts, 0u);
}

// A Music text is refused when it compiles, like any text this form does not know.
TEST(MprisTexts, UnknownTextsFailToCompile) {
    auto host = MprisScriptHost::make(nullptr, nullptr, nullptr);
    auto script = host->create("tell application id \"com.apple.Music\" to playpause");
    ASSERT_TRUE(script);
    const auto error = script->compile();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->entries.at(ScriptErrorInfo::numberKey), ScriptValue::integer(-2741));
}

TEST(LocalArtwork, OnlyRegularLocalFilesWithinTheLimitAreRead) {
    testing::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const auto dir = folder.path();
    {
        std::ofstream(dir / "cover one.jpg", std::ios::binary) << "JPEGDATA";
        std::ofstream(dir / "big.jpg", std::ios::binary) << std::string(100, 'x');
    }
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const std::string base = "file://" + dir.string();

    struct Case {
        std::string url;
        bool read;
    };
    const std::vector<Case> table = {
        {base + "/cover%20one.jpg", true},
        {"file://localhost" + dir.string() + "/cover%20one.jpg", true},
        {"FILE://" + dir.string() + "/cover%20one.jpg", true},
        {base + "/cover one.jpg", true},
        {"file://elsewhere" + dir.string() + "/cover%20one.jpg", false},
        {"https://covers.example/cover.jpg", false},
        {"file:cover.jpg", false},
        {"file://", false},
        {base + "/cover%20one.jpg%00.png", false},
        {base + "/cover%2", false},
        {base + "/cover%zzone.jpg", false},
        {base + "/cover%20one.jpg?size=2", false},
        {base + "/big.jpg", false},  // over the limit below
        {base + "/pipe", false},     // must not wait for a writer
        {base + "/folder", false},
        {base + "/missing.jpg", false},
        {"file:///dev/zero", false},
    };
    for (const auto& row : table) {
        const auto bytes = readLocalArtwork(row.url, 50);
        EXPECT_EQ(bytes.has_value(), row.read) << row.url;
        if (bytes && row.read) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "JPEGDATA") << row.url;
        }
    }
}

}  // namespace
}  // namespace brevanto
