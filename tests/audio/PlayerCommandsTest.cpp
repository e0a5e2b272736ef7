// Player commands and covers, against the simulated Music and Spotify taught the golden texts:
// a drifted command text is refused there at compile time.
#include <gtest/gtest.h>

#include "PlayerFixture.h"
#include "TestImages.h"
#include "audio/PlayerCommands.h"
#include "platform/sim/SimulatedWeb.h"

namespace brevanto::testing {
namespace {

using audio::commandScript;
using audio::PlayerScripts;
using ScriptError = PlayerScripts::ScriptError;

// The expected texts are spelled out here instead of being taken from the code under test, so one
// changed word or space in a command shows up as a mismatch.
const std::string kMusic = "tell application id \"com.apple.Music\" to ";
const std::string kSpotify = "tell application id \"com.spotify.client\" to ";

// Compares texts only: no fixture, no loop and no simulated player is needed, because
// commandScript builds the text without running it.
TEST(PlayerCommands, CommandTexts) {
    struct Case {
        PlayerCommand command;
        Player player;
        std::string text;
    };
    // Seconds keep a decimal point even when whole, so 90 becomes "90.0" and 0 becomes "0.0".
    // Volumes are held within 0 to 100: 150 gives 100 and -5 gives 0. Music has three repeat
    // words, while Spotify has a plain on/off, so one and all both become "true" there.
    const Case cases[] = {
        {PlayerCommand::playPause{}, Player::music, kMusic + "playpause"},
        {PlayerCommand::next{}, Player::spotify, kSpotify + "next track"},
        {PlayerCommand::previous{}, Player::music, kMusic + "previous track"},
        {PlayerCommand::shuffle{true}, Player::music, kMusic + "set shuffle enabled to true"},
        {PlayerCommand::shuffle{false}, Player::spotify, kSpotify + "set shuffling to false"},
        {PlayerCommand::repeatMode{RepeatMode::one}, Player::music, kMusic + "set song repeat to one"},
        {PlayerCommand::repeatMode{RepeatMode::all}, Player::music, kMusic + "set song repeat to all"},
        {PlayerCommand::repeatMode{RepeatMode::off}, Player::music, kMusic + "set song repeat to off"},
        {PlayerCommand::repeatMode{RepeatMode::one}, Player::spotify, kSpotify + "set repeating to true"},
        {PlayerCommand::repeatMode{RepeatMode::all}, Player::spotify, kSpotify + "set repeating to true"},
        {PlayerCommand::repeatMode{RepeatMode::off}, Player::spotify, kSpotify + "set repeating to false"},
        {PlayerCommand::seek{90}, Player::music, kMusic + "set player position to 90.0"},
        {PlayerCommand::seek{12.25}, Player::spotify, kSpotify + "set player position to 12.25"},
        {PlayerCommand::seek{0.1}, Player::music, kMusic + "set player position to 0.1"},
        {PlayerCommand::seek{0}, Player::music, kMusic + "set player position to 0.0"},
        {PlayerCommand::ownVolume{150}, Player::spotify, kSpotify + "set sound volume to 100"},
        {PlayerCommand::ownVolume{-5}, Player::music, kMusic + "set sound volume to 0"},
        {PlayerCommand::ownVolume{42}, Player::music, kMusic + "set sound volume to 42"},
    };
    for (const auto& c : cases) {
        const auto script = commandScript(c.command, c.player);
        // Fatal, because value() on the next line needs a script to be there.
        ASSERT_TRUE(script.ok()) << c.text;
        EXPECT_EQ(script.value(), c.text);
    }
    // A favourite has no Spotify text at all, so the refusal comes from commandScript itself,
    // before anything could be compiled. This script error carries words but no number.
    const auto spotifyFavorite = commandScript(PlayerCommand::favorite{true}, Player::spotify);
    ASSERT_FALSE(spotifyFavorite.ok());
    EXPECT_EQ(spotifyFavorite.error().description(), "AppleScript error Spotify has no favourites");
}

// Two optionals are stacked here: the outer one is empty when the queue gave no answer in time,
// the inner one when the command succeeded. The star removes the outer layer, so callers compare
// with std::nullopt for success. Command and player are captured by value because the body runs
// later, on the actor's queue.
std::optional<ScriptError> performOn(PlayerFixture& f, PlayerCommand command, Player player) {
    return *f.onQueue<std::optional<ScriptError>>(
        [command, player](PlayerScripts& s) { return s.perform(command, player); });
}

TEST(PlayerCommands, CommandsReachThePlayers) {
    PlayerFixture f;
    f.playing(simplayers::music);
    f.playing(simplayers::spotify);
    // Each call drives the loop until its answer is there, so the commands take effect one after
    // another in this order.
    EXPECT_EQ(performOn(f, PlayerCommand::seek{90}, Player::music), std::nullopt);
    EXPECT_EQ(performOn(f, PlayerCommand::ownVolume{150}, Player::music), std::nullopt);
    EXPECT_EQ(performOn(f, PlayerCommand::shuffle{true}, Player::spotify), std::nullopt);
    EXPECT_EQ(performOn(f, PlayerCommand::repeatMode{RepeatMode::one}, Player::spotify), std::nullopt);
    EXPECT_EQ(performOn(f, PlayerCommand::playPause{}, Player::spotify), std::nullopt);

    const SimulatedPlayer music = f.players.player(simplayers::music);
    // Music is still playing, so its position moves with virtual time. Exactly 90 holds because
    // the commands after the seek finish without the clock being advanced: waitFor steps the time
    // only when running the loop until idle was not enough.
    EXPECT_DOUBLE_EQ(music.positionNow(f.loop->now()), 90);
    EXPECT_EQ(music.soundVolume, 100);
    const SimulatedPlayer spotify = f.players.player(simplayers::spotify);
    EXPECT_TRUE(spotify.shuffle);
    // Repeat one reaches Spotify as "repeating true", which cannot tell one from all, so only "not
    // off" is checked.
    EXPECT_NE(spotify.repeat, "off");
    EXPECT_EQ(spotify.state, "paused");
}

TEST(PlayerCommands, RefusedCommandsRunNothing) {
    PlayerFixture f;
    f.playing(simplayers::spotify);
    // Spotify is running here, so this refusal is about the command and not about the player's
    // state.
    EXPECT_EQ(performOn(f, PlayerCommand::favorite{true}, Player::spotify),
              ScriptError::script("Spotify has no favourites"));
    // Music is installed by the fixture but was not launched, which gives a different error from a
    // missing installation.
    EXPECT_EQ(performOn(f, PlayerCommand::next{}, Player::music), ScriptError::notRunning());
    // The list covers the fixture's whole life, so this one check speaks for both refusals above.
    EXPECT_TRUE(f.host.runs().empty());
}

TEST(PlayerCommands, MusicFavouriteMarksTheLibraryCopiesOrElseTheTrack) {
    const SimulatedTrack song{"Song", "Artist", "Album", 200, "00000000000000A1", false, {}, {}};
    // A new fixture for each round keeps a favourite set in the first from leaking into the
    // second.
    for (const bool inLibrary : {true, false}) {
        SCOPED_TRACE(inLibrary ? "in the library" : "not in the library");
        PlayerFixture f;
        f.playing(simplayers::music);
        f.players.change(simplayers::music, [&](SimulatedPlayer& p) {
            p.queue = {song};
            // Both library entries carry the playing track's ID, as when a song was added twice,
            // and both have to be marked.
            if (inLibrary) p.library = {song, song};
        });
        EXPECT_EQ(performOn(f, PlayerCommand::favorite{true}, Player::music), std::nullopt);
        const SimulatedPlayer music = f.players.player(simplayers::music);
        // Checked before the loop below, which would pass without looking at anything if the
        // library were unexpectedly empty.
        ASSERT_EQ(music.library.size(), inLibrary ? 2u : 0u);
        for (const auto& entry : music.library) EXPECT_EQ(entry.favorited, true);
        // The track starts as not favourited. With library copies it stays false, since the mark
        // goes to them; without any, the track itself becomes true.
        EXPECT_EQ(music.queue[0].favorited, !inLibrary);
    }
}

// Covers ---------------------------------------------------------------------------------------

PlayerScripts::Cover coverOf(PlayerFixture& f, Player player) {
    // Shared with the callback, so a late answer still has somewhere to go after this function has
    // returned. The outer optional says whether an answer came, the inner one whether it holds a
    // cover.
    auto result = std::make_shared<std::optional<PlayerScripts::Cover>>();
    // The cover arrives through a completion, perhaps after a download, so onQueue, which takes
    // what its body returns, does not fit here.
    f.scripts->post([player, result](PlayerScripts& s) { s.cover(player, [result](auto cover) { *result = cover; }); });
    EXPECT_TRUE(f.waitFor([&] { return result->has_value(); }));
    // A missing answer has already failed the test above; it is then passed on as no cover.
    return result->value_or(std::nullopt);
}

ScriptValue::Bytes bytesOf(const std::string& text) { return ScriptValue::Bytes(text.begin(), text.end()); }

// Reduces a cover to a comparable pair: {0, 0} means there was none, {-1, -1} means there were
// bytes that do not decode as a JPEG. The two failures therefore cannot be mistaken for each
// other.
std::pair<int, int> sizeOf(const PlayerScripts::Cover& cover) {
    if (!cover) return {0, 0};
    const auto decoded = decodeJpeg(std::string(cover->begin(), cover->end()));
    return decoded ? std::pair{decoded->width, decoded->height} : std::pair{-1, -1};
}

const Painter kGrey = [](int, int) { return Rgb{128, 128, 128}; };

TEST(PlayerCovers, MusicHandsOverItsArtwork) {
    struct Case {
        const char* what;
        ScriptValue::Bytes artwork;
        std::pair<int, int> size;
        std::string line;
    };
    // The longer side is limited to 900: 2000 by 1000 shrinks by 0.45 to 900 by 450. A picture of
    // 100 by 100 is not enlarged. The text "not an image" has the 12 bytes named in the log line.
    const Case cases[] = {
        {"a large PNG", bytesOf(makePng(2000, 1000, kGrey)), {900, 450}, ""},
        {"a small JPEG", bytesOf(makeJpeg(100, 100, kGrey)), {100, 100}, ""},
        {"no artwork", {}, {0, 0}, "[nowplaying] cover music: the track lists no artwork"},
        {"bytes that are no picture", bytesOf("not an image"), {0, 0},
         "[nowplaying] cover music: 12 bytes are no image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlayerFixture f;
        f.playing(simplayers::music);
        f.players.change(simplayers::music, [&](SimulatedPlayer& p) { p.queue[0].artwork = c.artwork; });
        EXPECT_EQ(sizeOf(coverOf(f, Player::music)), c.size);
        // Compares the complete log: a delivered cover must log nothing, a failed one exactly its
        // single line.
        EXPECT_EQ(*f.logged, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(PlayerCovers, SpotifyDownloadsItsArtwork) {
    const std::string address = "https://i.scdn.test/image/ab67";
    const auto page = [](long status, std::string body) {
        HttpReply reply;
        reply.http = true;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    };
    const std::string html = "<html>Not Found</html>";
    struct Case {
        const char* what;
        std::string url;
        std::optional<HttpReply> reply;  // none: the address does not answer
        std::pair<int, int> size;
        std::string line;
    };
    // 1280 by 1280 shrinks to 900 by 900. The 404 page is turned down for its content, and its log
    // line gives the size, 22 bytes, not the status. An empty text and one that is no URL end the
    // same way, without a download.
    const Case cases[] = {
        {"a picture", address, page(200, makeJpeg(1280, 1280, kGrey)), {900, 900}, ""},
        {"an error page, whatever its status", address, page(404, html), {0, 0},
         "[nowplaying] cover spotify: " + std::to_string(html.size()) + " bytes are no image"},
        {"no answer", address, std::nullopt, {0, 0}, "[nowplaying] cover spotify: download failed"},
        {"no address", "", std::nullopt, {0, 0}, "[nowplaying] cover spotify: no artwork url"},
        {"not an address", "spotify image", std::nullopt, {0, 0}, "[nowplaying] cover spotify: no artwork url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlayerFixture f;
        f.playing(simplayers::spotify);
        f.players.change(simplayers::spotify, [&](SimulatedPlayer& p) { p.queue[0].artworkURL = c.url; });
        // Declared after the fixture, so it is destroyed before the simulated desktop it was
        // given.
        SimulatedWeb web(f.world);
        // Without a reply nothing is put at the address, which makes the download fail.
        if (c.reply) web.put(address, *c.reply);
        EXPECT_EQ(sizeOf(coverOf(f, Player::spotify)), c.size);
        EXPECT_EQ(*f.logged, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(PlayerCovers, FailuresEndInNothing) {
    PlayerFixture f;
    EXPECT_EQ(coverOf(f, Player::music), std::nullopt);  // not running: no script
    EXPECT_TRUE(f.host.runs().empty());

    f.playing(simplayers::spotify);
    // Fails one run of the script that asks Spotify for its artwork address, so no download can
    // follow.
    f.host.failNextRun(audio::kSpotifyArtworkURLScript, ScriptErrorInfo::make(-1712, "AppleEvent timed out."));
    EXPECT_EQ(coverOf(f, Player::spotify), std::nullopt);
    // The single line also shows that the earlier request to the closed Music logged nothing.
    EXPECT_EQ(*f.logged, std::vector<std::string>{
                             "[nowplaying] cover spotify: script failed: AppleScript error -1712: AppleEvent timed out."});
}

}  // namespace
}  // namespace brevanto::testing
