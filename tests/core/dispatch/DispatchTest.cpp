/*
 * Drives the model's request dispatch and checks three things for a request: the reply sent back,
 * the calls recorded by the fake controllers, and the lines written to the log. Tests first set up
 * fake state, or an error or delay on the shared recorder, then call send for a finished reply or
 * start for a list that fills as the loop runs. Time is virtual and moves only when the loop is
 * driven, so durations in replies and log lines can be compared exactly. Calls and log lines pile
 * up within one test, so tests that send repeatedly clear them or expect the whole sequence.
 */
#include <gmock/gmock.h>

#include <utility>

#include "DispatchFixture.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// MARK: pass-through rows

struct PassThrough {
    // Ends up in the trace and in the error text, so one row's failure cannot be mistaken for
    // another's.
    std::string label;
    Message request;
    std::string op;    // the recorder's name of the controller operation
    std::string call;  // the call as recorded
    bool async;        // completes later (timed at 1500 µs) or answers at once (0 µs)
};

// One row per request that maps to a single controller call. The recorded text holds only part of
// some requests: the arrange row shows just the count of its two windows, and the place row shows
// 42 but not 7.
std::vector<PassThrough> passThroughRows() {
    WindowKey key{42, 7};
    KeyCombo combo;
    combo.key = "f5";
    return {
        {"volume", msg::volumeSet{0.5f}, "audio.setVolume", "audio.setVolume 0.5", false},
        {"mute", msg::outputMuteSet{true}, "audio.setOutputMuted", "audio.setOutputMuted true", false},
        {"output", msg::outputSet{7}, "audio.setDefaultOutput", "audio.setDefaultOutput 7", false},
        {"mic", msg::micMuteSet{true}, "audio.setInputMuted", "audio.setInputMuted true", false},
        {"call", msg::callAction{CallAction::leave}, "call.perform", "call.perform leave", true},
        {"player", msg::player{Player::spotify, PlayerCommand{}}, "nowPlaying.perform", "nowPlaying.perform spotify", true},
        {"mediaKey", msg::mediaKey{MediaKey::next}, "extras.postMediaKey", "extras.postMediaKey next", false},
        {"place", msg::windowPlace{key, Placement::left}, "windows.place", "windows.place 42 left", true},
        {"arrange", msg::windowsArrange{{ArrangedWindow{}, ArrangedWindow{}}}, "windows.arrange", "windows.arrange 2", true},
        {"desktop", msg::desktopShow{true}, "windows.showDesktop", "windows.showDesktop true", true},
        {"switch", msg::switchSet{MacSwitch::darkMode, true}, "switches.set", "switches.set darkMode true", true},
        {"macAction", msg::macAction{MacAction::lock}, "switches.perform", "switches.perform lock", true},
        {"shortcut", msg::shortcutRun{"abc"}, "buttons.run", "buttons.run abc", true},
        {"key", msg::keyPress{combo}, "buttons.press", "buttons.press f5", true},
        {"app", msg::appOpen{"com.example.app"}, "buttons.openApp", "buttons.openApp com.example.app", true},
        {"link", msg::linkOpen{"https://example.com/a"}, "buttons.openLink", "buttons.openLink https://example.com/a", true},
    };
}

// Runs every row twice, first succeeding and then failing, so both replies are checked against the
// same recorded call.
TEST_F(DispatchTest, PassThroughRowsCallTheirControllerAndAnswerDoneOrTheFailureText) {
    // Only the async rows take this time. Rows that answer at once must still report 0 µs with the
    // delay set, which shows they do not wait on the loop.
    recorder->delay = kOperationTime;
    for (const auto& row : passThroughRows()) {
        for (const bool failing : {false, true}) {
            SCOPED_TRACE(row.label + (failing ? " failing" : " succeeding"));
            // The recorder and log are shared by all passes. Without clearing them, the exact
            // one-element matches below would also see the previous pass's entries.
            calls().clear();
            clearLines();
            recorder->errors.clear();
            const std::string error = "it broke: " + row.label;
            // Errors are looked up by operation name, not by the full recorded call, so this fails
            // the operation whatever its arguments are.
            if (failing) recorder->errors[row.op] = error;

            const Message reply = send(row.request);

            // A failing operation is still recorded, so exactly one call is expected in both
            // passes: no retry after an error and no skipped call.
            EXPECT_THAT(calls(), ElementsAre(row.call));
            const std::int64_t micros = row.async ? 1500 : 0;
            if (failing) {
                EXPECT_EQ(reply, Message(msg::failure{error}));
            } else {
                EXPECT_EQ(reply, Message(msg::done{micros}));
            }
            // The failure reply carries no duration, but the log line does. A failing "place" row
            // logs its error text with 1500 µs, and a failing "volume" row logs 0.
            EXPECT_THAT(linesStarting("[cmd]"),
                        ElementsAre(commandLine(row.request.name(), failing ? error : "ok", micros)));
        }
    }
}

// These requests answer done with 0 µs. An empty call text means the row makes no claim about
// calls, as for watchLevels, whose effect on the meter has its own test.
TEST_F(DispatchTest, RowsThatAlwaysSucceedLogOk) {
    const std::vector<std::pair<Message, std::string>> rows = {
        {msg::watchMusic{true}, "nowPlaying.setWatching true"},
        {msg::watchLevels{true}, ""},
        {msg::requestAccess{Player::spotify}, "nowPlaying.requestAccess spotify"},
        {msg::windowsAllow{}, ""},
        {msg::switchAllow{MacSwitch::darkMode}, "switches.allow darkMode"},
        {msg::levelMeterSet{false}, ""},
    };
    for (const auto& [request, call] : rows) {
        SCOPED_TRACE(std::string(request.name()));
        calls().clear();
        clearLines();
        EXPECT_EQ(send(request), Message(msg::done{0}));
        if (!call.empty()) {
            // Contains rather than ElementsAre, so a row may cause further calls beside the one
            // named.
            EXPECT_THAT(calls(), ::testing::Contains(call));
        }
        EXPECT_THAT(linesStarting("[cmd]"), ElementsAre(commandLine(request.name(), "ok", 0)));
    }
}

// The reply must be there before the loop takes a turn, while the controller call is still queued.
// Calling the controller inline would record it too early and break the empty check.
TEST_F(DispatchTest, RequestAccessAnswersBeforeThePromptRuns) {
    auto replies = start(msg::requestAccess{Player::music});
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE(calls().empty());
    loop->runUntilIdle();
    EXPECT_THAT(calls(), ElementsAre("nowPlaying.requestAccess music"));
}

// The phone gets the failure text byte for byte, but the log must stay one line per command. A raw
// newline would split the entry, and an escape byte would reach whatever displays the log.
TEST_F(DispatchTest, FailureTextsFromThePhoneAreCleanedInTheLogButNotInTheReply) {
    recorder->errors["switches.perform"] = "bad\nthing\x1b";
    EXPECT_EQ(send(msg::macAction{MacAction::sleep}), Message(msg::failure{"bad\nthing\x1b"}));
    const auto cmd = linesStarting("[cmd]");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].find('\n'), std::string::npos);
    EXPECT_EQ(cmd[0].find('\x1b'), std::string::npos);
    EXPECT_NE(cmd[0].find("bad"), std::string::npos);
}

// Key presses and app launches write their own line besides the command line, with the error after
// a colon when they fail. The prefix appears twice in "[keys] press: keys: no key event" because
// the error text brings its own.
TEST_F(DispatchTest, ExtraLinesOfKeysAppsAndShortcuts) {
    KeyCombo combo;
    combo.key = "a";
    send(msg::keyPress{combo});
    recorder->errors["buttons.press"] = "keys: no key event";
    send(msg::keyPress{combo});
    send(msg::appOpen{"com.x"});
    recorder->errors["buttons.openApp"] = "apps: com.y is not installed";
    send(msg::appOpen{"com.y"});
    send(msg::shortcutRun{"id1"});
    auto notCmd = lines();
    // rfind with position 0 can match only at the start, so this drops the command lines and
    // leaves the extra ones in order.
    std::erase_if(notCmd, [](const std::string& line) { return line.rfind("[cmd]", 0) == 0; });
    EXPECT_THAT(notCmd, ElementsAre("[keys] press", "[keys] press: keys: no key event", "[apps] open",
                                    "[apps] open: apps: com.y is not installed", "[shortcuts] run"));
}

// The line must exist while the shortcut is still running, so a run that never finishes leaves a
// trace. The reply comes only after the operation time has passed.
TEST_F(DispatchTest, ShortcutRunIsLoggedBeforeTheRun) {
    recorder->delay = kOperationTime;
    auto replies = start(msg::shortcutRun{"x"});
    EXPECT_THAT(lines(), ElementsAre("[shortcuts] run"));
    EXPECT_TRUE(replies->empty());
    loop->advanceBy(kOperationTime);
    EXPECT_EQ(replies->size(), 1u);
}

// MARK: link host

TEST_F(DispatchTest, LinkOpenLogsThePercentEncodedHostOrAQuestionMark) {
    // Only the host may reach the log: user, password, port, path, query and fragment are dropped,
    // as are the brackets of an IPv6 address. Letter case is kept, a space becomes %20 and a
    // newline %0A. Links without a host give a question mark, yet the request itself still
    // succeeds.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://user:pw@Example.com:8080/path?q#f", "[links] open Example.com"},
        {"http://[::1]:80/", "[links] open ::1"},
        {"http://exa mple.com/", "[links] open exa%20mple.com"},
        {"http://a\nb/", "[links] open a%0Ab"},
        {"mailto:someone@example.com", "[links] open ?"},
        {"file:///tmp/x", "[links] open ?"},
        {"", "[links] open ?"},
    };
    for (const auto& [link, line] : rows) {
        SCOPED_TRACE(link);
        clearLines();
        EXPECT_EQ(send(msg::linkOpen{link}), Message(msg::done{0}));
        EXPECT_THAT(linesStarting("[links]"), ElementsAre(line));
    }
}

// With no host to show, the question mark takes its place and the controller's error follows the
// colon. The reply carries the same error.
TEST_F(DispatchTest, LinkOpenThatIsNoUrlLogsTheErrorAfterTheQuestionMark) {
    recorder->errors["buttons.openLink"] = "links: not a link";
    EXPECT_EQ(send(msg::linkOpen{"not a link"}), Message(msg::failure{"links: not a link"}));
    EXPECT_THAT(linesStarting("[links]"), ElementsAre("[links] open ?: links: not a link"));
}

// MARK: state replies

TEST_F(DispatchTest, StateRequestsAnswerWithTheStateAndWriteNoCommandLine) {
    // Each fake gets a value that differs from a default, so a reply built from an empty state
    // would not match.
    audio->state.defaultOutput = 3;
    call->state.micInUse = true;
    switches->states = {SwitchState{MacSwitch::keepAwake, true, false}};
    macStats->status.storageFree = 99;

    EXPECT_EQ(send(msg::ping{}), Message(msg::pong{}));
    const Message audioReply = send(msg::audioGet{});
    ASSERT_TRUE(audioReply.is<msg::audio>());
    EXPECT_EQ(audioReply.get<msg::audio>()->value.defaultOutput, 3u);
    // The next push is computed against what the phone was just told: nothing new, no push.
    model->audioChanged();
    // Answering audioGet also updates what the model believes the phones know. If it did not, this
    // unchanged state would be pushed again.
    EXPECT_TRUE(server->pushes.empty());
    EXPECT_EQ(send(msg::callGet{}), Message(msg::call{call->state}));
    EXPECT_EQ(send(msg::switchesGet{}), Message(msg::switches{switches->states}));
    EXPECT_EQ(send(msg::macStatusGet{}), Message(msg::macStatus{macStats->status}));
    EXPECT_EQ(send(msg::iconGet{"com.example.known"}),
              Message(msg::icon{"com.example.known", codec::Bytes{0x89, 'P', 'N', 'G'}}));
    // An unknown app is not a failure: the reply is still an icon message with the same
    // identifier, but with no data.
    EXPECT_EQ(send(msg::iconGet{"com.example.unknown"}), Message(msg::icon{"com.example.unknown", std::nullopt}));

    // Only the switches, status and icon requests reach a recorded operation. Ping, audioGet and
    // callGet add no entry here.
    EXPECT_THAT(calls(), ElementsAre("switches.read", "macStats.read", "extras.appIconPNG com.example.known 96",
                                     "extras.appIconPNG com.example.unknown 96"));
    EXPECT_THAT(lines(), IsEmpty());
}

// Loading an icon may block, so it must run away from the main loop. Otherwise the second phone's
// ping would wait the full five seconds.
TEST_F(DispatchTest, ASlowIconDoesNotHoldUpAnotherPhonesPing) {
    // makeModel reads this pool while building the environment, so it has to be set first and the
    // model made again. The default pool runs its jobs on the loop itself, where a slow icon would
    // hold up the ping.
    backgroundPool = loop->makePool();
    makeModel();
    extras->iconSleeper = loop->sleeper();
    extras->iconTime = seconds(5.0);
    const TimePoint asked = loop->now();

    auto icon = start(msg::iconGet{"com.example.known"}, ClientID{1});
    auto pong = start(msg::ping{}, ClientID{2});
    loop->runUntilIdle();
    EXPECT_THAT(*pong, ElementsAre(Message(msg::pong{})));
    // Proves the pong came without any virtual time passing, rather than after the icon's sleep.
    EXPECT_EQ(loop->now(), asked);
    EXPECT_THAT(*icon, IsEmpty());

    loop->advanceBy(seconds(5.0));
    EXPECT_THAT(*icon, ElementsAre(Message(msg::icon{"com.example.known", codec::Bytes{0x89, 'P', 'N', 'G'}})));
}

// The refresh is asked for with the reason "command" before the state is read. With nothing
// playing, the reply is an empty nowPlaying message and not a failure.
TEST_F(DispatchTest, NowPlayingGetRefreshesForTheCommandFirst) {
    NowPlaying playing;
    playing.title = "Song";
    nowPlaying->playing = playing;
    EXPECT_EQ(send(msg::nowPlayingGet{}), Message(msg::nowPlaying{playing}));
    EXPECT_THAT(calls(), ElementsAre("nowPlaying.refreshIfDue command"));
    nowPlaying->playing.reset();
    EXPECT_EQ(send(msg::nowPlayingGet{}), Message(msg::nowPlaying{std::nullopt}));
}

// The two snapshots differ in one field each, so the reply shows which was used. While nobody
// watches, the stored one may be stale and is ignored even though it is set; the "true" in the
// recorded call asks for minimized windows too.
TEST_F(DispatchTest, WindowsGetAnswersTheStoredSnapshotWhileWatchedElseReadsWithMinimized) {
    WindowSnapshot stored;
    stored.accessibilityTrusted = true;
    WindowSnapshot fresh;
    fresh.desktopShown = true;
    windows->stored = stored;
    windows->fresh = fresh;

    EXPECT_EQ(send(msg::windowsGet{}), Message(msg::windows{fresh}));
    EXPECT_THAT(calls(), ElementsAre("windows.snapshot true"));

    calls().clear();
    windows->watching = true;
    EXPECT_EQ(send(msg::windowsGet{}), Message(msg::windows{stored}));
    EXPECT_THAT(calls(), IsEmpty());

    // Watching, but nothing read yet: a fresh read.
    windows->stored.reset();
    EXPECT_EQ(send(msg::windowsGet{}), Message(msg::windows{fresh}));
}

// The listing requests write a count line and no command line. The word is plural whatever the
// count, hence "1 apps".
TEST_F(DispatchTest, ListingsRunDetachedAndLogTheirCounts) {
    buttons->shortcuts = {MacShortcut{"1", "One"}, MacShortcut{"2", "Two"}};
    buttons->apps = {MacApp{"Mail", "com.apple.mail"}};
    EXPECT_EQ(send(msg::shortcutsGet{}), Message(msg::shortcuts{buttons->shortcuts}));
    EXPECT_EQ(send(msg::appsGet{}), Message(msg::apps{buttons->apps}));
    EXPECT_THAT(lines(), ElementsAre("[shortcuts] 2 shortcuts", "[apps] 1 apps"));
}

// Right after start there is neither a call nor a reply, so the listing has not run inside the
// dispatch itself. It runs once the loop takes its turns.
TEST_F(DispatchTest, ListingsRunOnTheBackgroundPoolNotInline) {
    auto replies = start(msg::appsGet{});
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(replies->empty());
    loop->runUntilIdle();
    EXPECT_THAT(calls(), ElementsAre("buttons.installedApps"));
    EXPECT_EQ(replies->size(), 1u);
}

// The time is logged in milliseconds with one decimal, so 1500 µs reads 1.5 ms. A missing cover
// counts as 0 bytes, and the track identifier is cleaned in the log while the reply keeps its
// newline.
TEST_F(DispatchTest, CoverGetLogsMillisecondsAndBytes) {
    recorder->delay = kOperationTime;
    EXPECT_EQ(send(msg::coverGet{"t1"}), Message(msg::cover{"t1", std::nullopt}));
    nowPlaying->coverData = codec::Bytes{1, 2, 3, 4};
    EXPECT_EQ(send(msg::coverGet{"t\n2"}), Message(msg::cover{"t\n2", codec::Bytes{1, 2, 3, 4}}));
    const auto cover = linesStarting("[cmd] cover");
    ASSERT_EQ(cover.size(), 2u);
    EXPECT_EQ(cover[0], "[cmd] cover t1 in 1.5 ms: 0 bytes");
    EXPECT_EQ(cover[1].find('\n'), std::string::npos);
    EXPECT_TRUE(cover[1].ends_with(" in 1.5 ms: 4 bytes")) << cover[1];
    EXPECT_EQ(lines().size(), 2u);
}

// A phone cannot wipe the log with one long value: the texts it sends are cut in log lines
// (and only there; the reply keeps them whole).
TEST_F(DispatchTest, PhoneTextInLogLinesIsCutAndMarked) {
    const std::string huge(6 * 1024 * 1024, 'x');
    EXPECT_EQ(send(msg::coverGet{huge}), Message(msg::cover{huge, std::nullopt}));
    EXPECT_EQ(send(msg::linkOpen{"https://" + huge + ".example/"}).name(), std::string("done"));
    const auto said = lines();
    // One line for the cover and two for the link: its host line and its command line.
    ASSERT_EQ(said.size(), 3u);
    for (const auto& line : said) {
        EXPECT_LT(line.size(), 400u) << line.substr(0, 80);
    }
    // The text is cut after 256 bytes and then marked with an ellipsis and "[cut]". For the link,
    // the cut falls inside the long host label, so ".example" is gone from the line below.
    EXPECT_EQ(said[0], "[cmd] cover " + std::string(256, 'x') + "\xE2\x80\xA6[cut] in 0.0 ms: 0 bytes");
    EXPECT_EQ(said[1], "[links] open " + std::string(256, 'x') + "\xE2\x80\xA6[cut]");
}

// MARK: not requests

template <std::size_t... I>
std::vector<Message> helperCases(std::index_sequence<I...>) {
    // The fold over the comma operator visits the variant's alternatives in order and keeps a
    // default-made message for those whose direction is helper. The if constexpr discards the
    // others at compile time.
    std::vector<Message> out;
    (
        [&] {
            using Case = std::variant_alternative_t<I, Message::Variant>;
            if constexpr (Case::direction == Direction::helper) out.emplace_back(Case{});
        }(),
        ...);
    return out;
}

TEST_F(DispatchTest, EveryReplyAndPushCaseIsNotARequest) {
    const auto cases = helperCases(std::make_index_sequence<std::variant_size_v<Message::Variant>>{});
    // Guards against a filter that silently matches nothing. Adding or removing a reply or push
    // type means changing this number.
    ASSERT_EQ(cases.size(), 16u);
    for (const auto& message : cases) {
        SCOPED_TRACE(std::string(message.name()));
        // A phone sending one of the helper's own message types gets a plain refusal, and the
        // checks after the loop show that nothing was logged, called or marked as connected.
        EXPECT_EQ(send(message), Message(msg::failure{std::string(kNotARequest)}));
    }
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_TRUE(model->connected->empty());
    // No phone was told any audio: the next change is pushed whatever it holds.
    model->audioChanged();
    EXPECT_EQ(server->pushes.size(), 1u);
}

// Still recognised as a request, but answered with its own text that names the replacement instead
// of the general refusal.
TEST_F(DispatchTest, TestWindowOpenIsGone) {
    EXPECT_EQ(send(msg::testWindowOpen{}), Message(msg::failure{"the test window is gone; use windowPlace"}));
    EXPECT_THAT(lines(), IsEmpty());
}

// MARK: hello

TEST_F(DispatchTest, HelloWelcomesAndKeepsTheLatestCleanedName) {
    const Message first = send(msg::hello{"ABCDEFGHIJ", "  Anna's\x01 phone "});
    EXPECT_EQ(first, Message(msg::welcome{"Desk", "Debian 12 (6.1.0)", 3}));
    EXPECT_EQ(model->connected->at(ClientID{1}), "Anna's phone");

    send(msg::hello{"ABCDEFGHIJ", "Ben"});
    EXPECT_EQ(model->connected->at(ClientID{1}), "Ben");
    EXPECT_EQ(model->connected->size(), 1u);
    EXPECT_THAT(lines(), ElementsAre("[cmd] hello from Anna's phone (ABCDEFGH)", "[cmd] hello from Ben (ABCDEFGH)"));
}

// Subscribers are told on every hello, not only when the value changes. Skipping equal values
// would leave the count at 1.
TEST_F(DispatchTest, HelloNotifiesThePanelEvenWithTheSameName) {
    int notified = 0;
    auto subscription = model->connected.subscribe([&](const auto&) { ++notified; });
    send(msg::hello{"id", "Ann"});
    send(msg::hello{"id", "Ann"});
    EXPECT_EQ(notified, 2);
}

TEST_F(DispatchTest, HelloCutsTheDeviceIdOnCharacterBoundaries) {
    // Shorter than eight characters, so it is logged whole.
    send(msg::hello{"AB12C", "P"}, ClientID{2});
    // Seven "é" written as e + combining accent, then more: eight characters, sixteen code points.
    std::string accented;
    for (int i = 0; i < 9; ++i) accented += "e\xCC\x81";
    send(msg::hello{accented, "Q"}, ClientID{3});
    send(msg::hello{"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98"
                    "\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                    "R"},
         ClientID{4});
    // The expected cut counts characters as a reader sees them. Eight accented letters are 16 code
    // points and 24 bytes, and eight faces are 8 code points and 32 bytes; cutting by bytes or
    // code points would split or lose some.
    std::string eightAccented;
    for (int i = 0; i < 8; ++i) eightAccented += "e\xCC\x81";
    std::string eightFaces;
    for (int i = 0; i < 8; ++i) eightFaces += "\xF0\x9F\x98\x80";
    EXPECT_THAT(lines(), ElementsAre("[cmd] hello from P (AB12C)", "[cmd] hello from Q (" + eightAccented + ")",
                                     "[cmd] hello from R (" + eightFaces + ")"));
    EXPECT_EQ(model->connected->size(), 3u);
}

TEST_F(DispatchTest, HelloIdWithControlCharactersIsCleanedInTheLog) {
    send(msg::hello{"a\nb", "P"});
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].find('\n'), std::string::npos);
}

// MARK: watchers

TEST_F(DispatchTest, WatchMusicFollowsTheSetNotTheRequest) {
    EXPECT_EQ(send(msg::watchMusic{false}, ClientID{1}), Message(msg::done{0}));
    send(msg::watchMusic{true}, ClientID{1});
    send(msg::watchMusic{true}, ClientID{2});
    send(msg::watchMusic{true}, ClientID{2});
    send(msg::watchMusic{false}, ClientID{1});
    EXPECT_THAT(calls(), ElementsAre("nowPlaying.setWatching false", "nowPlaying.setWatching true",
                                     "nowPlaying.setWatching true", "nowPlaying.setWatching true",
                                     "nowPlaying.setWatching true"));
    // Client 2 asked twice but is held once, so the single request below is enough to empty the
    // set.
    EXPECT_EQ(model->watchers().of(Watchers::Kind::music), std::set<ClientID>{ClientID{2}});
    send(msg::watchMusic{false}, ClientID{2});
    EXPECT_EQ(calls().back(), "nowPlaying.setWatching false");
}

TEST_F(DispatchTest, WatchWindowsFollowsTheSet) {
    send(msg::watchWindows{true}, ClientID{1});
    send(msg::watchWindows{true}, ClientID{2});
    send(msg::watchWindows{false}, ClientID{1});
    send(msg::watchWindows{false}, ClientID{2});
    EXPECT_THAT(calls(),
                ElementsAre("windows.watch true", "windows.watch true", "windows.watch true", "windows.watch false"));
}

TEST_F(DispatchTest, WatchLevelsAppliesTheMeterRule) {
    // The meter runs only with both the setting on and a watcher present, so the setting comes
    // first and the watcher's coming and going then starts and stops it.
    model->levelMeterOn.set(true);
    send(msg::watchLevels{true}, ClientID{1});
    EXPECT_EQ(model->watchers().of(Watchers::Kind::levels), std::set<ClientID>{ClientID{1}});
    EXPECT_TRUE(meter->running());
    send(msg::watchLevels{false}, ClientID{1});
    EXPECT_FALSE(model->watchers().any(Watchers::Kind::levels));
    EXPECT_FALSE(meter->running());
}

// MARK: timing and interleaving

TEST_F(DispatchTest, TwoRequestsInFlightEachGetTheirOwnReply) {
    recorder->delay = std::chrono::milliseconds(10);
    auto slow = start(msg::switchSet{MacSwitch::keepAwake, true});
    recorder->delay = kOperationTime;
    auto fast = start(msg::callAction{CallAction::toggleMute});
    loop->advanceBy(std::chrono::milliseconds(2));
    ASSERT_EQ(fast->size(), 1u);
    EXPECT_TRUE(slow->empty());
    loop->advanceBy(std::chrono::milliseconds(10));
    EXPECT_THAT(*fast, ElementsAre(Message(msg::done{1500})));
    // The clock stands at 12 ms by now, but the duration is taken when the operation completes, so
    // it reads 10000 µs. The log lines follow completion order, not request order.
    EXPECT_THAT(*slow, ElementsAre(Message(msg::done{10000})));
    EXPECT_THAT(linesStarting("[cmd]"), ElementsAre(commandLine("callAction", "ok", 1500),
                                                   commandLine("switchSet", "ok", 10000)));
}

// 2,999,999 ns is 2999.999 µs and must give 2999, not 3000. The second case checks that whole
// seconds are counted in: 3 s plus 250 µs is 3,000,250.
TEST_F(DispatchTest, FinishTruncatesToWholeMicroseconds) {
    recorder->delay = std::chrono::nanoseconds(2'999'999);
    EXPECT_EQ(send(msg::callAction{CallAction::leave}), Message(msg::done{2999}));
    recorder->delay = std::chrono::seconds(3) + std::chrono::nanoseconds(250'000);
    EXPECT_EQ(send(msg::callAction{CallAction::leave}), Message(msg::done{3'000'250}));
}

// Needs no model, since the name comes from the message alone.
TEST(DispatchNames, CommandNameIsTheJsonKey) {
    EXPECT_EQ(HelperModel::commandName(msg::musicSpeakerVolumeSet{}), "musicSpeakerVolumeSet");
    EXPECT_EQ(HelperModel::commandName(msg::ping{}), "ping");
    EXPECT_EQ(HelperModel::commandName(msg::player{}), "player");
}

}  // namespace
}  // namespace brevanto::testing
