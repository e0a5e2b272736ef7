// The player scripts actor: compiling once, error texts, the read script choice and the bench,
// against the simulated Music and Spotify on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PlayerFixture.h"
#include "core/app/PlayerScriptBook.h"

namespace brevanto::testing {
namespace {

using audio::PlayerScripts;
using ScriptError = PlayerScripts::ScriptError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using RunResult = PlayerScripts::Result<ScriptValue>;
using ReadResult = PlayerScripts::Result<std::optional<NowPlaying>>;

// Used both as the text to run and as the key for failNextRun and the counts, so it has to match
// what the simulated Music was taught, letter for letter.
const std::string kMusicNext = "tell application id \"com.apple.Music\" to next track";

// Runs a raw text on the actor's queue. The star assumes an answer within onQueue's limit of 60 s
// of virtual time; source and player are copied because the body runs later.
RunResult runOn(PlayerFixture& f, const std::string& source, Player player) {
    return *f.onQueue<RunResult>([source, player](PlayerScripts& s) { return s.run(source, player); });
}

// The same path for a reading. The result has two levels: whether the read worked, and whether
// there was a track to read.
ReadResult readOn(PlayerFixture& f, Player player) {
    return *f.onQueue<ReadResult>([player](PlayerScripts& s) { return s.read(player); });
}

// Counts exact matches in the host's list of compiles or runs. std::count gives a signed number,
// so the cast avoids comparing signed with unsigned in the checks.
std::size_t count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Each error dictionary is fed in as a failed run and followed to the kind and the text that come
// out of the actor.
TEST(PlayerScripts, ErrorNumbersAndMessagesBecomeTheTextsPhonesSee) {
    struct Case {
        const char* name;
        ScriptErrorInfo info;
        ScriptError::Kind kind;
        std::string description;
    };
    // Filled entry by entry, because ScriptErrorInfo::make takes both a number and a message and
    // these cases need one of them missing.
    ScriptErrorInfo noNumber;
    noNumber.entries[ScriptErrorInfo::messageKey] = ScriptValue::text("Music got an error.");
    ScriptErrorInfo noMessage;
    noMessage.entries[ScriptErrorInfo::numberKey] = ScriptValue::integer(-1728);
    ScriptErrorInfo textNumber = ScriptErrorInfo::make(0, "busy");
    // Replaces the number with a text that looks like one. It is not converted, so the description
    // says 0 and not -1712.
    textNumber.entries[ScriptErrorInfo::numberKey] = ScriptValue::text("-1712");
    // Of these numbers only -1743 turns into notAllowed; its neighbour -1744 stays an ordinary
    // script error. A missing number counts as 0, and a missing message leaves nothing after the
    // colon and space.
    const Case cases[] = {
        {"not permitted", ScriptErrorInfo::make(-1743, "Not authorized"), ScriptError::Kind::notAllowed,
         "Automation not allowed"},
        {"time-out", ScriptErrorInfo::make(-1712, "AppleEvent timed out."), ScriptError::Kind::script,
         "AppleScript error -1712: AppleEvent timed out."},
        {"needs consent is an ordinary error", ScriptErrorInfo::make(-1744, "consent"), ScriptError::Kind::script,
         "AppleScript error -1744: consent"},
        {"no number", noNumber, ScriptError::Kind::script, "AppleScript error 0: Music got an error."},
        {"no message", noMessage, ScriptError::Kind::script, "AppleScript error -1728: "},
        {"a number that is not one", textNumber, ScriptError::Kind::script, "AppleScript error 0: busy"},
        {"empty dictionary", ScriptErrorInfo{}, ScriptError::Kind::script, "AppleScript error 0: "},
    };
    PlayerFixture f;
    f.playing(simplayers::music);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds for one run only, so it is set again for each case and a single fixture can serve
        // them all.
        f.host.failNextRun(kMusicNext, c.info);
        const RunResult result = runOn(f, kMusicNext, Player::music);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().description(), c.description);
    }
    // These two errors have no dictionary behind them, so their texts are checked directly.
    EXPECT_EQ(ScriptError::notInstalled().description(), "not installed");
    EXPECT_EQ(ScriptError::notRunning().description(), "not running");
}

// Follows the compiled-script store through the host's counters: a good text is kept after its
// first use, a failed one is not.
TEST(PlayerScripts, CompilesEachTextOnceButNeverKeepsAFailedCompile) {
    PlayerFixture f;
    f.playing(simplayers::music);
    EXPECT_TRUE(runOn(f, kMusicNext, Player::music).ok());
    EXPECT_TRUE(runOn(f, kMusicNext, Player::music).ok());
    // Two runs from one compile: the second call found the script of the first.
    EXPECT_EQ(count(f.host.compiles(), kMusicNext), 1u);
    EXPECT_EQ(count(f.host.runs(), kMusicNext), 2u);

    // A text the player does not know fails to compile every time it is used.
    const std::string drifted = "tell application id \"com.apple.Music\" to  next track";
    // The extra space makes it a different text, which the simulated Music was not taught. Going
    // round twice shows that the failure is not remembered.
    for (int i = 0; i < 2; ++i) {
        const RunResult result = runOn(f, drifted, Player::music);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ScriptError::Kind::script);
        EXPECT_THAT(result.error().description(), HasSubstr("AppleScript error compile: {\n"));
        // The description a phone sees holds the compile error as printed, while detail() gives
        // the part with the error number.
        EXPECT_THAT(result.error().detail(), HasSubstr("NSAppleScriptErrorNumber = -2741;"));
    }
    // Compiled on both rounds and not run on either.
    EXPECT_EQ(count(f.host.compiles(), drifted), 2u);
    EXPECT_EQ(count(f.host.runs(), drifted), 0u);
    // Asked on the actor's queue, since the store belongs to the actor. The one entry is
    // kMusicNext; the drifted text left none.
    EXPECT_EQ(*f.onQueue<std::size_t>([](PlayerScripts& s) { return s.compiledCount(); }), 1u);

    // A step earlier than a failed compile: the script object itself cannot be made, so there is
    // no error dictionary and the text is a fixed one.
    f.host.refuseCreate("nothing");
    const RunResult none = runOn(f, "nothing", Player::music);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().description(), "AppleScript error cannot create");
}

TEST(PlayerScripts, APlayerThatIsNotInstalledCompilesNothing) {
    // Only Music is installed, so Spotify is missing altogether and not just closed.
    PlayerFixture f({simplayers::music});
    const RunResult result = runOn(f, PlayerScripts::recordsScript(Player::spotify), Player::spotify);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ScriptError::notInstalled());
    // The installation is checked before the text is touched. Compiling for an absent application
    // would have nothing to resolve its terms against.
    EXPECT_TRUE(f.host.compiles().empty());
    EXPECT_FALSE(f.scripts->isInstalled(Player::spotify));
    EXPECT_TRUE(f.scripts->isInstalled(Player::music));
}

// Compares the read texts the actor builds with the golden ones the fixture taught. A drifted text
// fails here by name, and not later as an unexplained compile error.
TEST(PlayerScripts, TheReadScriptsAreTheOnesThePlayersKnow) {
    PlayerFixture f;
    for (Player player : {Player::music, Player::spotify}) {
        EXPECT_TRUE(f.host.knows(PlayerScripts::recordsScript(player))) << codec::rawValue(player);
        EXPECT_TRUE(f.host.knows(PlayerScripts::spikeScript(player))) << codec::rawValue(player);
    }
}

ScriptValue reply(std::vector<ScriptValue> items) { return ScriptValue::list(std::move(items)); }

// The nine items in the order the parser expects: state, title, artist, album, duration, position,
// shuffle, repeat and track ID. The Spotify cases below replace items 7 and 8 by index, so the
// order must stay as it is.
std::vector<ScriptValue> musicItems(const char* state, const char* repeat) {
    return {ScriptValue::text(state), ScriptValue::text("Song"), ScriptValue::text("Artist"), ScriptValue::text("Album"),
            ScriptValue::real(200), ScriptValue::real(12.5), ScriptValue::boolean(true), ScriptValue::text(repeat),
            ScriptValue::text("00000000000000A1")};
}

// Parsing needs no player, so replies are built by hand and handed to parseReading directly.
TEST(PlayerScripts, RepliesParseIntoReadings) {
    struct Case {
        const char* name;
        Player player;
        ScriptValue reply;
        std::optional<NowPlaying> expected;
    };
    // The reading the nine plain items give. The other expected values are copies of it with just
    // their differences changed.
    NowPlaying music;
    music.player = Player::music;
    music.state = PlaybackState::playing;
    music.title = "Song";
    music.artist = "Artist";
    music.album = "Album";
    music.duration = 200;
    music.position = 12.5;
    music.shuffle = true;
    music.repeatMode = RepeatMode::all;
    music.trackID = "00000000000000A1";
    music.access = PlayerAccess::allowed;

    auto eleven = musicItems("playing", "all");
    // An empty favourite text means unknown, so favorited stays unset. The volume 0 is a real
    // value and must not be taken for a missing one.
    eleven.push_back(ScriptValue::text(""));
    eleven.push_back(ScriptValue::integer(0));
    NowPlaying elevenRead = music;
    elevenRead.ownVolume = 0;

    // Tells the two comparisons apart: "Paused" is still understood as paused, while "All" is not
    // a repeat word and leaves repeatMode unset.
    auto favourite = musicItems("Paused", "All");
    favourite.push_back(ScriptValue::text("true"));
    favourite.push_back(ScriptValue::integer(35));
    NowPlaying favouriteRead = music;
    favouriteRead.state = PlaybackState::paused;
    favouriteRead.repeatMode.reset();
    favouriteRead.favorited = true;
    favouriteRead.ownVolume = 35;

    // Spotify's reply has ten items. Repeat is a boolean, where true reads as all, and the volume
    // follows the track ID directly because there is no favourite. The volume -1 counts as unknown
    // and leaves ownVolume unset.
    auto spotifyItems = musicItems("playing", "");
    spotifyItems[7] = ScriptValue::boolean(true);
    spotifyItems[8] = ScriptValue::text("spotify:track:1");
    spotifyItems.push_back(ScriptValue::integer(-1));
    NowPlaying spotify = music;
    spotify.player = Player::spotify;
    spotify.trackID = "spotify:track:1";
    auto spotifyOff = spotifyItems;
    // Cuts back to the items up to shuffle, so that repeat, track ID and volume can be added anew.
    spotifyOff.resize(7);
    spotifyOff.push_back(ScriptValue());  // repeating missing: off
    spotifyOff.push_back(ScriptValue::text("spotify:track:1"));
    spotifyOff.push_back(ScriptValue::integer(80));
    NowPlaying spotifyOffRead = spotify;
    spotifyOffRead.repeatMode = RepeatMode::off;
    spotifyOffRead.ownVolume = 80;

    // Besides the full replies there are three that give no reading: a list with just "stopped", a
    // list one item short of nine, and a value that is no list at all.
    const Case cases[] = {
        {"spike: nine items", Player::music, reply(musicItems("playing", "all")), music},
        {"records: empty favourite, volume 0", Player::music, reply(eleven), elevenRead},
        {"capital state counts, capital repeat does not", Player::music, reply(favourite), favouriteRead},
        {"stopped", Player::music, reply({ScriptValue::text("stopped")}), std::nullopt},
        {"eight items", Player::music, reply([] { auto i = musicItems("playing", "all"); i.pop_back(); return i; }()),
         std::nullopt},
        {"a single value", Player::music, ScriptValue::text("playing"), std::nullopt},
        {"spotify volume -1", Player::spotify, reply(spotifyItems), spotify},
        {"spotify repeat missing", Player::spotify, reply(spotifyOff), spotifyOffRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlayerScripts::parseReading(c.reply, c.player), c.expected);
    }
    // Only the exact lower-case words count. "TRUE" gives nothing instead of false, so an
    // unreadable answer is not taken for a no.
    EXPECT_EQ(audio::boolFromText(std::string("false")), false);
    EXPECT_EQ(audio::boolFromText(std::string("TRUE")), std::nullopt);
    EXPECT_EQ(audio::boolFromText(std::nullopt), std::nullopt);
}

TEST(PlayerScripts, ReadsWhatTheSimulatedPlayerPlays) {
    PlayerFixture f;
    f.playing(simplayers::music, "Blue");
    f.players.change(simplayers::music, [](SimulatedPlayer& p) {
        p.queue[0].favorited = true;
        p.soundVolume = 70;
        p.repeat = "one";
    });
    // The track plays from 0, so four seconds of virtual time put it at 4.0. The exact comparison
    // below also needs the read itself to take no virtual time.
    f.loop->advanceBy(std::chrono::seconds(4));
    const ReadResult result = readOn(f, Player::music);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result.value());
    const NowPlaying& read = *result.value();
    EXPECT_EQ(read.title, "Blue");
    EXPECT_EQ(read.state, PlaybackState::playing);
    EXPECT_DOUBLE_EQ(read.position, 4.0);
    EXPECT_EQ(read.repeatMode, RepeatMode::one);
    EXPECT_EQ(read.favorited, true);
    EXPECT_EQ(read.ownVolume, 70);
    EXPECT_EQ(read.trackID, "00000000000000A1");
}

// Looks at what the simulated players did, where the command texts alone would not show whether a
// player accepts them.
TEST(PlayerScripts, CommandsReachThePlayersInTheirOwnWords) {
    struct Case {
        const char* name;
        Player player;
        PlayerCommand command;
        std::function<void(const SimulatedPlayer&)> check;
    };
    // Spotify's repeat one ends as "all", because only on or off reaches it. The volumes 150 and
    // -5 arrive as 100 and 0. The favourite lands on the queue's track, since no library is set up
    // here.
    const Case cases[] = {
        {"music next", Player::music, PlayerCommand::next{}, [](const SimulatedPlayer& p) { EXPECT_EQ(p.current, 1u); }},
        {"spotify pause", Player::spotify, PlayerCommand::playPause{},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.state, "paused"); }},
        {"music seek 90", Player::music, PlayerCommand::seek{90},
         [](const SimulatedPlayer& p) { EXPECT_DOUBLE_EQ(p.position, 90); }},
        {"spotify seek 12.25", Player::spotify, PlayerCommand::seek{12.25},
         [](const SimulatedPlayer& p) { EXPECT_DOUBLE_EQ(p.position, 12.25); }},
        {"music volume 150", Player::music, PlayerCommand::ownVolume{150},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.soundVolume, 100); }},
        {"spotify volume -5", Player::spotify, PlayerCommand::ownVolume{-5},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.soundVolume, 0); }},
        {"music repeat one", Player::music, PlayerCommand::repeatMode{RepeatMode::one},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.repeat, "one"); }},
        {"spotify repeat one is on", Player::spotify, PlayerCommand::repeatMode{RepeatMode::one},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.repeat, "all"); }},
        {"spotify shuffle", Player::spotify, PlayerCommand::shuffle{true},
         [](const SimulatedPlayer& p) { EXPECT_TRUE(p.shuffle); }},
        {"music favourite off the library", Player::music, PlayerCommand::favorite{true},
         [](const SimulatedPlayer& p) { EXPECT_EQ(p.queue[0].favorited, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no case sees a state left by an earlier one.
        PlayerFixture f;
        const std::string id(bundleID(c.player));
        f.playing(id);
        // Adds a second track, without which "next" would have nowhere to go.
        f.players.change(id, [](SimulatedPlayer& p) { p.queue.push_back(p.queue[0]); });
        const PlayerCommand command = c.command;
        const Player player = c.player;
        using Outcome = std::optional<ScriptError>;
        const auto error = f.onQueue<Outcome>([command, player](PlayerScripts& s) { return s.perform(command, player); });
        // The outer optional is checked first: it says whether the actor answered at all, and the
        // next line dereferences it.
        ASSERT_TRUE(error.has_value());
        // The message is built only when the check fails, and then an error is there to describe.
        EXPECT_EQ(*error, std::nullopt) << (*error)->description();
        c.check(f.players.player(id));
    }
}

TEST(PlayerScripts, AFavouriteOnAMusicLibraryTrackMarksTheLibraryAndSpotifyHasNone) {
    PlayerFixture f;
    f.playing(simplayers::music, "Blue");
    // Two library entries with the playing track's ID; the queue's own copy is separate from them.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.library = {p.queue[0], p.queue[0]}; });
    using Outcome = std::optional<ScriptError>;
    EXPECT_EQ(*f.onQueue<Outcome>([](PlayerScripts& s) { return s.perform(PlayerCommand::favorite{true}, Player::music); }),
              std::nullopt);
    const SimulatedPlayer music = f.players.player(simplayers::music);
    EXPECT_EQ(music.library[0].favorited, true);
    EXPECT_EQ(music.library[1].favorited, true);
    // The fixture's track starts with no favourite value, and still having none proves that the
    // track itself was left alone.
    EXPECT_EQ(music.queue[0].favorited, std::nullopt);

    f.playing(simplayers::spotify);
    // The favourite on Music has already run scripts, so the list is not empty here. Comparing its
    // length before and after shows that Spotify's refusal ran none.
    const std::size_t runs = f.host.runs().size();
    const auto none = *f.onQueue<Outcome>([](PlayerScripts& s) { return s.perform(PlayerCommand::favorite{true}, Player::spotify); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->description(), "AppleScript error Spotify has no favourites");
    EXPECT_EQ(f.host.runs().size(), runs);

    // With Music closed an ordinary command is refused as well, now for the player's state and not
    // for the command.
    f.players.quit(simplayers::music);
    const auto closed = *f.onQueue<Outcome>([](PlayerScripts& s) { return s.perform(PlayerCommand::next{}, Player::music); });
    EXPECT_EQ(closed, ScriptError::notRunning());
}

// Ties the helper's own book to the golden one, so that players taught from either understand the
// same commands.
TEST(PlayerScripts, TheDemoWorldIsTaughtExactlyTheGoldenTexts) {
    const PlayerScriptBook golden = goldenPlayerScripts();
    const PlayerScriptBook helper = audio::helperPlayerScriptBook();
    // Goes through the helper's operations: each must be in the golden book with the same text.
    // The golden book may hold more.
    for (const auto& [operation, text] : helper.texts) {
        // Fatal, because at() on the next line throws for an operation that is missing.
        ASSERT_TRUE(golden.texts.count(operation)) << operation;
        EXPECT_EQ(text, golden.texts.at(operation)) << operation;
    }
    // Taught the helper's own book, the demo's players drive the same way.
    PlayerFixture f;
    f.players.teach(helper);
    f.playing(simplayers::spotify);
    using Outcome = std::optional<ScriptError>;
    // 61.5 goes through the seek text with its number filled in, so this covers more than a fixed
    // text would.
    EXPECT_EQ(*f.onQueue<Outcome>([](PlayerScripts& s) { return s.perform(PlayerCommand::seek{61.5}, Player::spotify); }),
              std::nullopt);
    EXPECT_DOUBLE_EQ(f.players.player(simplayers::spotify).position, 61.5);
}

TEST(PlayerScripts, ReadingAPlayerThatDoesNotRunRunsNoScript) {
    PlayerFixture f;
    const ReadResult result = readOn(f, Player::spotify);
    ASSERT_TRUE(result.ok());
    // An empty reading and no error: a closed player is a normal state when reading.
    EXPECT_EQ(result.value(), std::nullopt);
    EXPECT_TRUE(f.host.runs().empty());
    // Telling an application something in AppleScript would launch it, so a read must find out
    // that the player is closed without a script.
    EXPECT_FALSE(f.players.running(simplayers::spotify));
}

// Three stages: both scripts fail, then only the records script fails, then neither. The switch to
// the spike may become permanent only after the spike has proved itself.
TEST(PlayerScripts, ARecordsScriptErrorFallsBackToTheSpikeForGoodOnceTheSpikeWorks) {
    PlayerFixture f;
    f.playing(simplayers::spotify);
    const std::string records = PlayerScripts::recordsScript(Player::spotify);
    const std::string spike = PlayerScripts::spikeScript(Player::spotify);
    const std::string line =
        "[nowplaying] read spotify: records script failed (-1712: AppleEvent timed out.), using the spike's";

    // The spike fails too: its error is the answer and the records script is tried again next time.
    f.host.failNextRun(records, ScriptErrorInfo::make(-1712, "AppleEvent timed out."));
    // Both failures are armed before the single read below, which tries the records script first
    // and then the spike.
    f.host.failNextRun(spike, ScriptErrorInfo::make(-1728, "Can't get current track."));
    ReadResult first = readOn(f, Player::spotify);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().description(), "AppleScript error -1728: Can't get current track.");
    // Nothing is remembered yet. Otherwise a player that failed for a moment would lose the
    // records script for good.
    EXPECT_TRUE(f.onQueue<std::set<Player>>([](PlayerScripts& s) { return s.spikeOnlyPlayers(); })->empty());

    // Armed again, because the first failure was used up. This time the spike is left to work.
    f.host.failNextRun(records, ScriptErrorInfo::make(-1712, "AppleEvent timed out."));
    EXPECT_TRUE(readOn(f, Player::spotify).ok());
    EXPECT_THAT(*f.onQueue<std::set<Player>>([](PlayerScripts& s) { return s.spikeOnlyPlayers(); }),
                ElementsAre(Player::spotify));
    // Once for each fall back, so the first read logged it too although its spike failed.
    EXPECT_EQ(f.logCount(line), 2u);

    // From now on only the spike runs, and nothing more is logged.
    const std::size_t recordsRuns = count(f.host.runs(), records);
    EXPECT_TRUE(readOn(f, Player::spotify).ok());
    EXPECT_TRUE(readOn(f, Player::spotify).ok());
    EXPECT_EQ(count(f.host.runs(), records), recordsRuns);
    // One failed run in the first read, one in the second, and one in each of the two after the
    // switch.
    EXPECT_EQ(count(f.host.runs(), spike), 4u);
    EXPECT_EQ(f.logCount(line), 2u);
}

// A refusal is an answer and not a fault of the records script: trying the spike would only be
// refused again, and a permanent switch would follow from a mere permission.
TEST(PlayerScripts, ARefusedPlayerDoesNotFallBackToTheSpike) {
    // Refused by the error the records script answers with, or by the user's decision itself.
    for (const bool byDecision : {false, true}) {
        SCOPED_TRACE(byDecision ? "decision" : "error");
        PlayerFixture f;
        f.playing(simplayers::music);
        if (byDecision) {
            // The consent given by playing() is withdrawn, so no failure has to be armed in this
            // round.
            f.automation.setConsent(simplayers::music, AutomationPermission::denied);
        } else {
            f.host.failNextRun(PlayerScripts::recordsScript(Player::music),
                               ScriptErrorInfo::make(-1743, "Not authorized to send Apple events to Music."));
        }
        const ReadResult result = readOn(f, Player::music);
        ASSERT_FALSE(result.ok());
        // Both ways of being refused must end in the same error, so a phone cannot tell them
        // apart.
        EXPECT_EQ(result.error(), ScriptError::notAllowed());
        EXPECT_EQ(result.error().description(), "Automation not allowed");
        EXPECT_EQ(count(f.host.runs(), PlayerScripts::spikeScript(Player::music)), 0u);
        // No fall back took place, so its log line must be missing as well.
        EXPECT_TRUE(f.logged->empty());
    }
}

TEST(PlayerScripts, BenchReportsOnVirtualTimeWhileReadsGoOnBetweenRuns) {
    PlayerFixture f;
    f.playing(simplayers::music);
    // Time per script, whatever the number of events in it, so the "five events" row below also
    // reads 12.0.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.scriptTime = milliseconds(12); });
    // Comes on top of the 12 ms, which gives the 42.0 of the spike's row.
    f.host.setRunTime(PlayerScripts::spikeScript(Player::music), milliseconds(30));

    std::optional<std::string> report;
    const TimePoint start = f.loop->now();
    // The callback writes to a local by reference, so the test waits for the report before it
    // ends.
    f.scripts->bench(Player::music, [&](std::string text) { report = std::move(text); });
    // A read asked for after the bench started is answered long before the bench ends.
    f.loop->advanceBy(std::chrono::seconds(5));
    // Must be answered within 2 s although the bench is still going. That works only if the bench
    // leaves the queue free in the pauses between its runs.
    auto read = f.onQueue<ReadResult>([](PlayerScripts& s) { return s.read(Player::music); }, std::chrono::seconds(2));
    ASSERT_TRUE(read.has_value());
    // Proves that the read really came in the middle of the bench.
    EXPECT_FALSE(report.has_value());

    // The default limit of 60 s would be close to the bench's own length, so it gets 120 s.
    ASSERT_TRUE(f.waitFor([&] { return report.has_value(); }, std::chrono::seconds(120)));
    // Six timed rows of 5 runs, 1.5 s apart, come to 30 times 1.5, or 45 s.
    EXPECT_GE(f.loop->now() - start, std::chrono::seconds(45));
    // Median and max agree because on virtual time each run of a row takes equally long. The
    // permission check uses no virtual time and shows 0.00.
    EXPECT_EQ(*report,
              "bench music on the AppleScript queue (5 runs, 1.5 s apart; median / max in ms):\n"
              "  player position (1 event): 12.0 / 12.0\n"
              "  properties of app (1 event): 12.0 / 12.0\n"
              "  properties of current track (1 event): 12.0 / 12.0\n"
              "  full read, spike (9 events): 42.0 / 42.0\n"
              "  full read, two records: 12.0 / 12.0\n"
              "  full read, five events: 12.0 / 12.0\n"
              "  permission check: 0.00 (allowed)");
    // Every bench text is one the simulated Music knows.
    for (const auto& text : f.host.compiles()) EXPECT_TRUE(f.host.knows(text)) << text;
}

// A bench that cannot start still has to answer, or the caller would wait for a report that does
// not come.
TEST(PlayerScripts, BenchOnAPlayerThatIsClosedOrRefusedIsOneLine) {
    PlayerFixture f;
    std::optional<std::string> closed;
    f.scripts->bench(Player::spotify, [&](std::string text) { closed = std::move(text); });
    ASSERT_TRUE(f.waitFor([&] { return closed.has_value(); }));
    EXPECT_EQ(*closed, "spotify not running");

    f.players.launch(simplayers::music);
    // Launched but refused, so the bench gets past the running check and stops at the permission.
    f.automation.setConsent(simplayers::music, AutomationPermission::denied);
    std::optional<std::string> refused;
    f.scripts->bench(Player::music, [&](std::string text) { refused = std::move(text); });
    ASSERT_TRUE(f.waitFor([&] { return refused.has_value(); }));
    EXPECT_EQ(*refused, "music: Automation not allowed");
    // Neither attempt got as far as a script, which the one list shows for both.
    EXPECT_TRUE(f.host.runs().empty());
}

// Calls access() directly instead of through onQueue, as code on the main loop would, and checks
// where and when the completion runs.
TEST(PlayerScripts, MainLoopCallsCompleteOnTheMainLoopAfterTheyReturn) {
    PlayerFixture f;
    f.playing(simplayers::music);
    // A flag of its own is needed, because the answer is an optional and could arrive empty.
    bool called = false;
    std::optional<PlayerAccess> answer;
    f.scripts->access(Player::music, false, [&](std::optional<PlayerAccess> a) {
        EXPECT_TRUE(f.loop->isMainThread());
        called = true;
        answer = a;
    });
    // The completion must not run inside the call, so a caller can finish its own work before the
    // answer comes in.
    EXPECT_FALSE(called);
    ASSERT_TRUE(f.waitFor([&] { return called; }));
    EXPECT_EQ(answer, PlayerAccess::allowed);
}

}  // namespace
}  // namespace brevanto::testing
