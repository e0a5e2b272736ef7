// The now-playing engine against the simulated Music and Spotify on virtual time: what it pushes,
// when it polls, the favourite override, covers, and commands without Automation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PlayerFixture.h"
#include "audio/NowPlayingEngine.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedSettingsPanes.h"

namespace brevanto::testing {
namespace {

using audio::NowPlayingEngine;
using ::testing::ElementsAre;

// Runs one engine against simulated players on a clock that the tests move by hand. A test sets
// the players up, calls start(), changes a player or sends a command, and calls settle() before it
// looks at the outcome. The engine's two callbacks fill the shared records, pushes and logged, and
// most checks count entries there. Counting matters as much as content, since a surplus push,
// reading or script run is what many of these tests would catch.
struct EngineFixture : PlayerFixture {
    // The platform and scripts come from the base fixture, which is constructed before this
    // member, so both are ready for make().
    std::shared_ptr<NowPlayingEngine> engine = NowPlayingEngine::make(platform, scripts);
    // Each value given to onChange, in order. An empty entry means that the engine reported
    // nothing to show.
    std::vector<std::optional<NowPlaying>> pushes;

    explicit EngineFixture(const std::vector<std::string>& installed = {simplayers::music, simplayers::spotify})
        : PlayerFixture(installed) {
        // The log callback captures this copy of the pointer, so it reaches the list of lines
        // without going through the fixture.
        auto lines = logged;
        engine->log = [lines](const std::string& line) { lines->push_back(line); };
        // This callback holds the fixture's address, so a fixture must stay where it was built; a
        // copy or a move would leave the engine pushing into the old object.
        engine->onChange = [this](const std::optional<NowPlaying>& value) { pushes.push_back(value); };
    }
    // The engine reference goes first, then the loop runs what is still queued. This has to happen
    // in the destructor body, while pushes and the other members that the callbacks use are still
    // alive.
    ~EngineFixture() {
        engine.reset();
        loop->runUntilIdle();
    }

    // Settles as well, so the first readings are in when it returns. This is apart from
    // setWatching(), which turns the regular polling on.
    void start() {
        engine->startWatching();
        settle();
    }
    // Lets every pending hop and note finish, without moving time on.
    void settle() {
        // Work that finishes on one queue can post more to another, so one pass may not be enough.
        // Advancing by zero runs what is due at this very moment. The number of rounds is fixed;
        // nothing checks that the work has run out.
        for (int i = 0; i < 20; ++i) {
            loop->runUntilIdle();
            loop->advanceBy(Duration::zero());
        }
    }
    // With a start position of 0, rfind() can match only at the beginning of the line, so this
    // counts prefixes. It suits lines that end in a varying time or text.
    std::size_t linesStarting(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : *logged) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Sends a command and moves the loop until its answer comes. The outer optional says whether
    // an answer came, the ErrorText inside whether it was a failure, so nullopt from here means
    // success. A command that never answers gives "no answer" and so cannot pass for a success.
    std::optional<std::string> performNow(const PlayerCommand& command, Player player) {
        std::optional<ErrorText> result;
        engine->perform(command, player, [&](ErrorText error) { result = std::move(error); });
        waitFor([&] { return result.has_value(); });
        return result.value_or(ErrorText("no answer"));
    }
};

// Makes n tracks that differ in title and id only. The ids have 16 hex digits, as in
// 0000000000000100 for track 0 and 000000000000011E for track 30; the buffer has one more place
// for the terminator.
std::vector<SimulatedTrack> tracks(int n) {
    std::vector<SimulatedTrack> all;
    for (int i = 0; i < n; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%016X", 0x100 + i);
        all.push_back(SimulatedTrack{"Track " + std::to_string(i), "Artist", "Album", 300, id, false, {}, {}});
    }
    return all;
}

TEST(NowPlayingEngine, APlayingTrackIsPushedAgainOnlyWhenItsPositionJumps) {
    struct Case {
        double drift;  // seconds moved by hand, besides playing on
        bool pushed;
    };
    // The drifts of 1.4 and 2.0 bracket the limit: a change in the engine's tolerance shows here
    // only if it leaves that range. Negative values check that a jump back counts like a jump
    // forward.
    const Case cases[] = {{0, false}, {1.0, false}, {-1.0, false}, {1.4, false}, {2.0, true}, {-2.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drift);
        // A new fixture for each case, so that the counts of pushes and lines start from zero.
        EngineFixture f;
        f.playing(simplayers::music);
        f.start();
        ASSERT_EQ(f.pushes.size(), 1u);
        EXPECT_EQ(f.pushes[0]->title, "Song");

        // The simulated position moves on by itself during these 5 s, and the drift comes on top.
        // With 2.0 the reading is 2 s ahead of where plain playing would have put it.
        f.loop->advanceBy(std::chrono::seconds(5));
        f.players.change(simplayers::music, [&](SimulatedPlayer& p) { p.position += c.drift; });
        f.settle();
        // Shows that the notification did lead to a reading. Without this check, the cases that
        // expect no push would also pass if the engine had not looked at all.
        EXPECT_EQ(f.linesStarting("[nowplaying] read music (notification)"), 1u);
        EXPECT_EQ(f.pushes.size(), c.pushed ? 2u : 1u);
    }
}

TEST(NowPlayingEngine, AHugeTitleWithEscapesAndLineFeedsIsLoggedAsOneCleanShortLine) {
    EngineFixture f;
    // The line feed is followed by text shaped like a log line of its own, so a title written out
    // raw would add a false entry to the log. The loop below then grows it to at least ten million
    // bytes.
    std::string title = "\x1b[31mRed\n2026-01-01T00:00:00.000Z [cmd] forged\r\x07";
    while (title.size() < 10'000'000) title += "la \x1b[0m\n";
    f.playing(simplayers::music, title);
    f.start();
    ASSERT_EQ(f.pushes.size(), 1u);
    EXPECT_EQ(f.pushes[0]->title, title) << "the phone still gets the whole title";

    EXPECT_EQ(f.linesStarting("[nowplaying] read music"), 1u);
    for (const auto& line : *f.logged) {
        EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
        // Where char is signed, the bytes of a UTF-8 character are negative: 0xE2 reads as -30.
        // Without the test for c >= 0 they would be counted as control characters, and the cut
        // mark checked below has such bytes.
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; }), 0)
            << line.substr(0, 200);
    }
    for (const auto& line : *f.logged) {
        if (line.rfind("[nowplaying] read music", 0) != 0) continue;
        EXPECT_NE(line.find("Red"), std::string::npos) << line;
        // These three bytes are the UTF-8 form of the ellipsis character, which stands before the
        // [cut] mark in a shortened title.
        EXPECT_NE(line.find("\xE2\x80\xA6[cut]"), std::string::npos) << line;
    }
}

TEST(NowPlayingEngine, BothPlayersQuittingGivesOneEmptyPush) {
    EngineFixture f;
    f.playing(simplayers::music, "Blue");
    f.playing(simplayers::spotify, "Green");
    f.start();
    f.players.quit(simplayers::music);
    f.settle();
    f.players.quit(simplayers::spotify);
    f.settle();
    ASSERT_FALSE(f.pushes.empty());
    EXPECT_EQ(f.pushes.back(), std::nullopt);
    // One in the whole run: after Music quit, Spotify still had a track to show, so only the
    // second quit may give an empty push.
    EXPECT_EQ(std::count(f.pushes.begin(), f.pushes.end(), std::nullopt), 1);

    // Nothing left to show stays nothing.
    bool done = false;
    // Both a refresh on request and 20 s of watching, time enough for four polls, must leave the
    // count at one. The refresh still has to call back although there is no player to read.
    f.engine->refreshIfDue("command", [&] { done = true; });
    f.engine->setWatching(true);
    f.loop->advanceBy(std::chrono::seconds(20));
    EXPECT_TRUE(done);
    EXPECT_EQ(std::count(f.pushes.begin(), f.pushes.end(), std::nullopt), 1);
    EXPECT_EQ(f.engine->snapshot(), std::nullopt);
}

TEST(NowPlayingEngine, ThePlayerThatJustStartedPlayingBecomesActive) {
    EngineFixture f;
    f.playing(simplayers::music, "Blue");
    f.start();
    // Music goes on playing, so it is the later start that decides here, not which player is the
    // only one playing.
    f.playing(simplayers::spotify, "Green");
    f.settle();
    EXPECT_EQ(f.engine->active(), Player::spotify);
    EXPECT_EQ(f.pushes.back()->title, "Green");

    // The active one pauses: the other one, still playing, takes over.
    f.players.change(simplayers::spotify, [](SimulatedPlayer& p) { p.state = "paused"; });
    f.settle();
    EXPECT_EQ(f.engine->active(), Player::music);
    EXPECT_EQ(f.pushes.back()->title, "Blue");
}

TEST(NowPlayingEngine, WithoutAutomationTheNotificationShowsWhatPlays) {
    EngineFixture f;
    f.playing(simplayers::spotify, "Green");
    // Set before start(), so the engine has no allowed reading of Spotify to fall back on later.
    f.automation.setConsent(simplayers::spotify, AutomationPermission::denied);
    f.start();
    EXPECT_EQ(f.pushes.size(), 0u);  // no notification yet: nothing to show

    // The new position matters less than the change itself, which makes the simulated player send
    // its notification.
    f.players.change(simplayers::spotify, [](SimulatedPlayer& p) { p.position = 30; });
    f.settle();
    ASSERT_FALSE(f.pushes.empty());
    const NowPlaying shown = *f.pushes.back();
    EXPECT_EQ(shown.title, "Green");
    EXPECT_EQ(shown.access, PlayerAccess::denied);
    EXPECT_EQ(shown.state, PlaybackState::playing);
    EXPECT_DOUBLE_EQ(shown.duration, 200);
    // Shuffle and volume stay unset instead of getting a made-up default, so a receiver can tell
    // unknown from off or zero. The empty list of runs below shows that no script was tried.
    EXPECT_EQ(shown.shuffle, std::nullopt);
    EXPECT_EQ(shown.ownVolume, std::nullopt);
    EXPECT_TRUE(f.host.runs().empty());

    f.players.change(simplayers::spotify, [](SimulatedPlayer& p) { p.state = "stopped"; });
    f.settle();
    EXPECT_EQ(f.pushes.back(), std::nullopt);
}

TEST(NowPlayingEngine, AMusicNoteWithoutPersistentIDNamesTheTrackByItsTexts) {
    Notification note("com.apple.Music.playerInfo",
                      nlohmann::json{{"Name", "Song"}, {"Artist", "A"}, {"Album", "B"}, {"Player State", "Playing"},
                                     {"Total Time", 215000}});
    const auto info = NowPlayingEngine::noteInfo(note, Player::music);
    // The parts are joined by the character 0x1F. The literal is split because a hex escape takes
    // in every hex digit after it: \x1FA would be read as one escape, and A and B are both hex
    // digits.
    EXPECT_EQ(info.trackID, std::string("n:Song\x1F" "A\x1F" "B"));
    EXPECT_EQ(info.state, PlaybackState::playing);
    // The note gives the total time in milliseconds, the engine's value is in seconds: 215000
    // becomes 215.
    EXPECT_DOUBLE_EQ(info.duration, 215);
    EXPECT_EQ(info.position, std::nullopt);

    // Odd input must not throw. The signed -1 is written as its 64-bit pattern, sixteen F digits;
    // a name that is a number gives an empty title; a missing state counts as stopped.
    Notification withID("com.apple.Music.playerInfo", nlohmann::json{{"PersistentID", -1}, {"Name", 5}});
    const auto signed64 = NowPlayingEngine::noteInfo(withID, Player::music);
    EXPECT_EQ(signed64.trackID, "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(signed64.title, "");
    EXPECT_EQ(signed64.state, PlaybackState::stopped);

    Notification spotify("com.spotify.client.PlaybackStateChanged",
                         nlohmann::json{{"Track ID", "spotify:track:9"}, {"Duration", 1500}, {"Playback Position", 7.5}});
    const auto fromSpotify = NowPlayingEngine::noteInfo(spotify, Player::spotify);
    EXPECT_EQ(fromSpotify.trackID, "spotify:track:9");
    // Spotify's duration is in milliseconds too, so 1500 gives 1.5, while its position is already
    // in seconds and stays 7.5.
    EXPECT_DOUBLE_EQ(fromSpotify.duration, 1.5);
    EXPECT_EQ(fromSpotify.position, 7.5);
}

TEST(NowPlayingEngine, ASetFavouriteHoldsThreeSecondsAgainstAReadingThatLags) {
    EngineFixture f;
    f.playing(simplayers::music);
    f.start();
    ASSERT_EQ(f.pushes.back()->favorited, std::nullopt);
    // Gives the engine a known "false" first, so that the lagging readings further down contradict
    // the command instead of being merely empty.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.queue[0].favorited = false; });
    f.settle();
    ASSERT_EQ(f.pushes.back()->favorited, false);

    // Music takes the command but keeps reporting the old state for a while.
    f.host.teach(goldenPlayerScripts().texts.at("music.favorite.true"),
                 [](SimulatedDesktop&, const std::vector<std::string>&) -> ScriptRun { return ScriptValue(); });
    // The taught script succeeds but changes nothing in the player, so the "true" pushed here can
    // only come from the command itself.
    EXPECT_EQ(f.performNow(PlayerCommand::favorite{true}, Player::music), std::nullopt);
    EXPECT_EQ(f.pushes.back()->favorited, true);
    const std::size_t shown = f.pushes.size();

    f.loop->advanceBy(std::chrono::seconds(2));
    // An empty change still sends a notification. The reading it causes says "false" 2 s after the
    // command, and the held value must win without another push.
    f.players.change(simplayers::music, [](SimulatedPlayer&) {});
    f.settle();
    EXPECT_EQ(f.pushes.size(), shown);
    EXPECT_EQ(f.engine->snapshot()->favorited, true);

    // Now 3.1 s have passed since the command, just over the hold, so the next reading counts
    // again and the player's "false" is shown.
    f.loop->advanceBy(std::chrono::milliseconds(1100));
    f.players.change(simplayers::music, [](SimulatedPlayer&) {});
    f.settle();
    EXPECT_EQ(f.pushes.back()->favorited, false);
}

TEST(NowPlayingEngine, CoversAreKeptForTheThirtyLatestTracks) {
    EngineFixture f;
    f.playing(simplayers::music);
    // One track more than the engine keeps covers for, so exactly the first one has to go.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.queue = tracks(31); });
    f.start();
    int lookups = 0;
    // Stands in for the catalog and answers through the loop, not from inside the call, so the
    // engine has to cope with a cover that arrives later.
    f.engine->catalogCover = [&](const std::string& title, const std::string&, const std::string&,
                                 NowPlayingEngine::CoverCompletion done) {
        ++lookups;
        (void)title;
        f.loop->post([done] { done(codec::Bytes{0xFF, 0xD8, 0xFF}); });
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 31; ++i) {
        f.players.change(simplayers::music, [i](SimulatedPlayer& p) { p.current = i; });
        // The engine must have read the new track before its cover is asked for, because a request
        // for a track that is not current is turned down.
        f.settle();
        const std::string id = f.engine->current()->trackID;
        ids.push_back(id);
        // The outer optional tells that the callback came, the inner one whether it brought a
        // cover.
        std::optional<std::optional<codec::Bytes>> cover;
        f.engine->cover(id, [&](std::optional<codec::Bytes> data) { cover = std::move(data); });
        ASSERT_TRUE(f.waitFor([&] { return cover.has_value(); }));
        ASSERT_TRUE(*cover) << i;
    }
    EXPECT_EQ(lookups, 31);
    EXPECT_EQ(f.engine->coverCount(), 30u);
    EXPECT_FALSE(f.engine->hasCover(ids[0]));
    EXPECT_TRUE(f.engine->hasCover(ids[1]));
    EXPECT_TRUE(f.engine->hasCover(ids[30]));
    // The time is 0.0 ms because the clock stands still while the posted answer runs.
    EXPECT_EQ(f.logCount("[nowplaying] cover catalog 3 bytes in 0.0 ms"), 31u);

    // A cover that is not the current track's is not looked for.
    std::optional<std::optional<codec::Bytes>> other;
    f.engine->cover(ids[0], [&](std::optional<codec::Bytes> data) { other = std::move(data); });
    ASSERT_TRUE(f.waitFor([&] { return other.has_value(); }));
    EXPECT_EQ(*other, std::nullopt);
    // The refusal names both tracks, and the unchanged count of lookups shows that the catalog was
    // not asked again for the cover that had been dropped.
    EXPECT_EQ(f.logCount("[nowplaying] cover " + ids[0] + " not answered: current track is " + ids[30]), 1u);
    EXPECT_EQ(lookups, 31);
}

TEST(NowPlayingEngine, WithoutAutomationPlaybackKeysFallBackToMediaKeysAndTheRestIsRefused) {
    EngineFixture f;
    f.playing(simplayers::music);
    f.automation.setConsent(simplayers::music, AutomationPermission::denied);
    // Keys can be posted only with this permission; its loss is tested at the end.
    SimulatedAccessibility(f.world).setTrusted(true);
    SimulatedKeys keys(f.world);
    f.start();
    const std::size_t runs = f.host.runs().size();
    SimulatedBlockingCalls blocking(f.world);
    // Recording starts after start(), so the calls made by the first readings are not among those
    // checked.
    blocking.record(true);

    EXPECT_EQ(f.performNow(PlayerCommand::next{}, Player::music), std::nullopt);
    // Posted from the player queue, never from the main loop; so is the look at whether Music runs.
    std::vector<BlockingCall> posts;
    for (const auto& call : blocking.calls()) {
        EXPECT_EQ(call.where, audio::PlayerScripts::queueLabel) << call.what;
        if (call.what == "keys.post") posts.push_back(call);
    }
    // One command posts two events, and the key journal below holds the same two.
    EXPECT_THAT(posts, ElementsAre(BlockingCall{"keys.post", audio::PlayerScripts::queueLabel},
                                   BlockingCall{"keys.post", audio::PlayerScripts::queueLabel}));
    const auto posted = keys.journal();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].kind, PostedKey::Kind::systemDefined);
    // The upper bits of data1 carry the key: they must equal 16 plus the MediaKey value.
    EXPECT_EQ(posted[0].data1 >> 16, 16 + static_cast<int>(MediaKey::next));

    // Shuffle and favourite get no key in their place. They fail with the reason, and neither a
    // key nor a script run is added.
    EXPECT_EQ(f.performNow(PlayerCommand::shuffle{true}, Player::music), ErrorText("Automation not allowed"));
    EXPECT_EQ(f.performNow(PlayerCommand::favorite{true}, Player::music), ErrorText("Automation not allowed"));
    EXPECT_EQ(keys.journal().size(), 2u);
    EXPECT_EQ(f.host.runs().size(), runs);

    SimulatedAccessibility(f.world).setTrusted(false);
    // With both permissions gone, a playback command reports the one its fallback needed, which is
    // Accessibility and not Automation.
    EXPECT_EQ(f.performNow(PlayerCommand::playPause{}, Player::music), ErrorText("Accessibility not allowed"));
}

TEST(NowPlayingEngine, APlayerThatIsNotThereTakesNoCommandAndNoMediaKeyIsSentForIt) {
    // Music installed but not running, Spotify not installed: the media key would only reach
    // some other player.
    EngineFixture f({simplayers::music});
    // Granted on purpose, so that a missing permission cannot be the reason why no key is sent.
    SimulatedAccessibility(f.world).setTrusted(true);
    SimulatedKeys keys(f.world);
    f.start();
    const std::size_t runs = f.host.runs().size();

    struct Case {
        PlayerCommand command;
        Player player;
        std::string failure;
    };
    const Case cases[] = {
        {PlayerCommand::playPause{}, Player::music, "not running"},
        {PlayerCommand::next{}, Player::music, "not running"},
        {PlayerCommand::shuffle{true}, Player::music, "not running"},
        {PlayerCommand::playPause{}, Player::spotify, "not installed"},
        {PlayerCommand::previous{}, Player::spotify, "not installed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.performNow(c.command, c.player), ErrorText(c.failure)) << c.failure;
    }
    EXPECT_TRUE(keys.journal().empty());
    EXPECT_EQ(f.host.runs().size(), runs);
    EXPECT_FALSE(SimulatedPlayers(f.world).running(simplayers::music)) << "a command never starts the player";
}

TEST(NowPlayingEngine, APlayerThatJustTimedOutFailsFastForAFewSecondsInsteadOfQueueing) {
    EngineFixture f;
    f.playing(simplayers::spotify);
    f.start();
    // From here on each script takes 2 s and then fails. The change also sends a notification, so
    // a read may already be waiting when the commands arrive.
    f.players.change(simplayers::spotify, [](SimulatedPlayer& p) {
        p.answers = false;
        p.scriptTime = std::chrono::seconds(2);
    });
    const std::size_t runs = f.host.runs().size();
    const TimePoint start = f.loop->now();
    std::vector<ErrorText> answers;
    // All thirty are sent before the loop moves. If each waited for its own time-out, the last
    // answer would come after 60 s.
    for (int i = 0; i < 30; ++i) {
        f.engine->perform(PlayerCommand::next{}, Player::spotify, [&](ErrorText e) { answers.push_back(std::move(e)); });
    }
    ASSERT_TRUE(f.waitFor([&] { return answers.size() == 30; }));
    EXPECT_LE(f.loop->now() - start, std::chrono::milliseconds(2100)) << "one time-out, not thirty";
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        // -1712 is the system's code for an Apple event that timed out. The commands that were
        // never sent must report it as well.
        EXPECT_EQ(answer->rfind("AppleScript error -1712", 0), 0u) << *answer;
    }
    EXPECT_LE(f.host.runs().size() - runs, 2u) << "at most the waiting read and one command reached the player";
    EXPECT_EQ(f.linesStarting("[nowplaying] spotify did not answer in time"), 1u);

    // Some seconds later the player is asked again, and once it answers all is as before.
    f.loop->advanceBy(std::chrono::seconds(6));
    // The notification from this change leads to a new reading, which the player now answers, so
    // the command below goes through.
    f.players.change(simplayers::spotify, [](SimulatedPlayer& p) {
        p.answers = true;
        p.scriptTime = Duration::zero();
    });
    f.settle();
    EXPECT_EQ(f.performNow(PlayerCommand::next{}, Player::spotify), std::nullopt);
    EXPECT_EQ(f.linesStarting("[nowplaying] spotify answers again"), 1u);
    EXPECT_EQ(f.linesStarting("[nowplaying] spotify did not answer in time"), 1u);
}

TEST(NowPlayingEngine, WithAutomationACommandRunsAndIsReadBack) {
    EngineFixture f;
    f.playing(simplayers::music);
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.queue = tracks(3); });
    f.start();
    EXPECT_EQ(f.performNow(PlayerCommand::next{}, Player::music), std::nullopt);
    // The player has moved, and the engine already knows it: the reading after the command is in
    // by now, without a settle() here.
    EXPECT_EQ(f.engine->current()->title, "Track 1");
    EXPECT_EQ(f.performNow(PlayerCommand::ownVolume{150}, Player::music), std::nullopt);
    // 150 is limited to 100, and the value comes from a reading, not from the command.
    EXPECT_EQ(f.engine->current()->ownVolume, 100);
    EXPECT_GE(f.linesStarting("[nowplaying] read music (command) in "), 2u);
}

TEST(NowPlayingEngine, WatchingPollsEveryFiveSecondsInOneLoop) {
    EngineFixture f;
    f.playing(simplayers::music);
    f.start();
    const std::string poll = "[nowplaying] read music (watch)";
    f.engine->setWatching(true);
    // The second call must not start a second loop; two loops would give two lines at 5 s where
    // one is expected.
    f.engine->setWatching(true);
    f.loop->advanceBy(std::chrono::milliseconds(4900));
    EXPECT_EQ(f.linesStarting(poll), 0u);
    f.loop->advanceBy(std::chrono::milliseconds(100));
    f.settle();
    EXPECT_EQ(f.linesStarting(poll), 1u);
    f.loop->advanceBy(std::chrono::seconds(5));
    f.settle();
    EXPECT_EQ(f.linesStarting(poll), 2u);

    // Stopped during a slow refresh, the loop does not start again when the refresh ends.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.scriptTime = std::chrono::milliseconds(800); });
    f.settle();
    f.loop->advanceBy(std::chrono::seconds(5));
    // The third poll has just begun and needs 0.8 s, so it is still under way when watching stops.
    // It may finish and write its line, but the 30 s that follow must bring no other.
    f.engine->setWatching(false);
    f.loop->advanceBy(std::chrono::seconds(30));
    EXPECT_EQ(f.linesStarting(poll), 3u);
    EXPECT_FALSE(f.engine->polling());

    // A paused track is not polled.
    f.players.change(simplayers::music, [](SimulatedPlayer& p) {
        p.state = "paused";
        p.scriptTime = Duration::zero();
    });
    // The engine has to know of the pause before watching starts again, since its last reading
    // decides whether to poll.
    f.settle();
    f.engine->setWatching(true);
    f.loop->advanceBy(std::chrono::seconds(20));
    EXPECT_EQ(f.linesStarting(poll), 3u);
}

TEST(NowPlayingEngine, AskingForAccessPromptsOnlyWhenNeverAsked) {
    EngineFixture f;
    f.playing(simplayers::spotify);
    f.automation.setConsent(simplayers::spotify, AutomationPermission::wouldAsk);
    // The answer that the simulated user will give once the prompt appears.
    f.automation.setAnswer(simplayers::spotify, AutomationPermission::allowed);
    f.start();
    bool done = false;
    f.engine->requestAccess(Player::spotify, [&] { done = true; });
    ASSERT_TRUE(f.waitFor([&] { return done; }));
    EXPECT_THAT(f.automation.prompts(), ElementsAre(simplayers::spotify));
    EXPECT_EQ(f.logCount("[nowplaying] access spotify after asking: allowed"), 1u);
    EXPECT_EQ(f.pushes.back()->access, PlayerAccess::allowed);
    EXPECT_EQ(f.pushes.back()->title, "Song");

    // Refused: the settings pane, no prompt.
    f.automation.setConsent(simplayers::spotify, AutomationPermission::denied);
    // Cleared so that the next wait is for the second request; left true, it would end at once.
    done = false;
    f.engine->requestAccess(Player::spotify, [&] { done = true; });
    ASSERT_TRUE(f.waitFor([&] { return done; }));
    // Still the one prompt from before: after a refusal the user can change the decision only in
    // the settings, so that pane is opened.
    EXPECT_EQ(f.automation.prompts().size(), 1u);
    EXPECT_THAT(SimulatedSettingsPanes(f.world).opened(), ElementsAre(SettingsPanes::link(SettingsPane::automation)));
}

}  // namespace
}  // namespace brevanto::testing
