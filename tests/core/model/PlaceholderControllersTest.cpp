// The stand-in controllers must never report success for work they did not do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/ControllerFactory.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using ::testing::IsEmpty;

class PlaceholderTest : public ::testing::Test {
protected:
    ManualLoopPtr loop = ManualLoop::create();
    // The same object as `loop`, under the type the factory takes, so running `loop` runs whatever
    // the controllers post to `main`.
    MainLoopPtr main = loop;
    ControllerFactory factory;

    // Runs `operation` with a completion and checks that it failed, and only after returning.
    void expectFailure(const char* what, const std::function<void(ErrorCompletion)>& operation) {
        SCOPED_TRACE(what);
        // Counts completions, because `result` alone can't tell a reported success from a
        // completion that never ran: it is empty in both cases.
        int calls = 0;
        ErrorText result;
        operation([&](ErrorText error) {
            ++calls;
            result = std::move(error);
        });
        // Zero calls here and one after the loop has run prove that the completion was queued and
        // ran exactly once.
        EXPECT_EQ(calls, 0) << "completed before returning";
        loop->runUntilIdle();
        EXPECT_EQ(calls, 1);
        // ASSERT guards the dereference below. It leaves only this helper, so the test still goes
        // on to the next operation.
        ASSERT_TRUE(result.has_value()) << "reported success";
        EXPECT_NE(result->find("not available"), std::string::npos) << *result;
    }
    // For operations that return their error directly: there is no completion to wait for, so the
    // loop isn't needed.
    static void expectError(const char* what, const ErrorText& error) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(error.has_value()) << "reported success";
        EXPECT_NE(error->find("not available"), std::string::npos) << *error;
    }
};

TEST_F(PlaceholderTest, EveryOperationFails) {
    auto audio = factory.audioControl(main);
    expectError("setVolume", audio->setVolume(0.5f));
    expectError("setOutputMuted", audio->setOutputMuted(true));
    expectError("setDefaultOutput", audio->setDefaultOutput(7));
    expectError("setInputMuted", audio->setInputMuted(true));
    expectError("connectHeadphones", audio->connectHeadphones("aa-bb"));
    // The helpers look only for "not available"; this pins the whole text once, including the
    // controller's name in front.
    EXPECT_EQ(*audio->setVolume(0.5f), "audio: not available");

    auto call = factory.callMonitor(main);
    // `done` is the counting completion from expectFailure; the controller receives it as its last
    // argument.
    expectFailure("call perform", [&](auto done) { call->perform(CallAction::leave, done); });

    auto scripts = factory.playerScripts(main);
    expectFailure("setMusicVolume", [&](auto done) { scripts->setMusicVolume(0.3f, done); });
    expectFailure("setMusicMute", [&](auto done) { scripts->setMusicMute(true, done); });
    expectFailure("setSpeakerVolume", [&](auto done) { scripts->setSpeakerVolume("Kitchen", 0.3f, done); });
    expectFailure("selectSpeaker", [&](auto done) { scripts->selectSpeaker("Kitchen", true, done); });
    expectFailure("setMusicSpeakers", [&](auto done) { scripts->setMusicSpeakers({"Kitchen"}, false, done); });
    expectFailure("restartMusic", [&](auto done) { scripts->restartMusic({{"Kitchen", 0.5f}}, true, done); });

    auto engine = factory.nowPlayingEngine(main, scripts);
    expectFailure("player perform", [&](auto done) { engine->perform(PlayerCommand::next{}, Player::music, done); });

    auto windows = factory.windowControl(main);
    expectFailure("place", [&](auto done) { windows->place(WindowKey{1, 2}, Placement::left, done); });
    // An empty list of windows must fail too, rather than count as nothing to do and so as done.
    expectFailure("arrange", [&](auto done) { windows->arrange({}, done); });
    expectFailure("showDesktop", [&](auto done) { windows->showDesktop(true, done); });

    auto switches = factory.macSwitches(main);
    expectFailure("switch set", [&](auto done) { switches->set(MacSwitch::darkMode, true, done); });
    expectFailure("lock", [&](auto done) { switches->perform(MacAction::lock, done); });

    auto buttons = factory.macButtons(main);
    expectFailure("press", [&](auto done) { buttons->press(KeyCombo{"a"}, done); });
    expectFailure("openApp", [&](auto done) { buttons->openApp("org.example.App", done); });
    expectFailure("openLink", [&](auto done) { buttons->openLink("https://example.org", done); });
    expectFailure("run", [&](auto done) { buttons->run("shortcut-1", done); });

    // The error comes back as the return value here, so this goes through expectError.
    expectError("postMediaKey", factory.macExtras(main)->postMediaKey(MediaKey::next));
}

TEST_F(PlaceholderTest, ReadsAreEmptyOrIdle) {
    const auto state = factory.audioControl(main)->readState();
    EXPECT_THAT(state.outputs, IsEmpty());
    EXPECT_THAT(state.inputs, IsEmpty());
    EXPECT_FALSE(state.volumeSettable);
    EXPECT_FALSE(state.canMuteMic());

    // Compared with a default-constructed CallState, so each field that its equality covers must
    // have its default value.
    EXPECT_EQ(factory.callMonitor(main)->current(), CallState{});
    EXPECT_FALSE(factory.macExtras(main)->appIconPNG("org.example.App", 96).has_value());

    auto buttons = factory.macButtons(main);
    EXPECT_THAT(buttons->installedApps(), IsEmpty());
    EXPECT_THAT(buttons->listShortcuts(), IsEmpty());

    auto switches = factory.macSwitches(main);
    // Empty until the callback runs, which keeps "not answered yet" apart from "answered with an
    // empty list".
    std::optional<std::vector<SwitchState>> states;
    switches->read([&](const std::vector<SwitchState>& read) { states = read; });
    EXPECT_FALSE(states) << "answered before read() returned";
    loop->runUntilIdle();
    // Must hold before the dereference on the next line.
    ASSERT_TRUE(states);
    EXPECT_THAT(*states, IsEmpty());
    // No timer is set, yet the interval can still be read.
    EXPECT_FALSE(switches->hasTimer());
    EXPECT_DOUBLE_EQ(switches->interval(), 3.0);
    EXPECT_DOUBLE_EQ(factory.callMonitor(main)->interval(), 1.0);

    EXPECT_THAT(factory.audioControl(main)->pairedHeadphones(), IsEmpty());
    EXPECT_THAT(factory.airPlayBrowser(main)->seen(), IsEmpty());

    auto scripts = factory.playerScripts(main);
    EXPECT_FALSE(scripts->isInstalled(Player::music));
    EXPECT_FALSE(scripts->isRunning(Player::music));
    // Two layers: the outer optional says whether the callback ran, the inner one is the answer.
    // An empty answer still fills the outer one, so after the loop has run `access` has a value
    // while `*access` has none.
    std::optional<std::optional<PlayerAccess>> access;
    scripts->access(Player::music, true, [&](auto answer) { access = answer; });
    std::optional<std::optional<MusicAirPlay>> route;
    scripts->musicRoute([&](auto answer) { route = std::move(answer); });
    std::optional<std::optional<std::vector<PlayerScripts::MusicSpeakerReading>>> speakers;
    scripts->musicSpeakers([&](auto answer) { speakers = std::move(answer); });
    // Nothing has run the loop since the request, so an answer here would have come from inside
    // the call.
    EXPECT_FALSE(route.has_value()) << "answered before returning";
    std::optional<std::string> report;
    scripts->bench(Player::spotify, [&](std::string text) { report = std::move(text); });

    auto engine = factory.nowPlayingEngine(main, scripts);
    // Pointer equality: the engine must hand back the very object it was given, not another one of
    // its own.
    EXPECT_EQ(engine->scripts(), scripts);
    EXPECT_FALSE(engine->snapshot().has_value());
    std::optional<std::optional<codec::Bytes>> cover;
    engine->cover("track", [&](auto data) { cover = std::move(data); });

    auto windows = factory.windowControl(main);
    // Even when asked to watch, the controller starts no timer and has no last snapshot.
    windows->watch(true);
    EXPECT_FALSE(windows->hasTimer());
    EXPECT_FALSE(windows->last().has_value());
    // One layer is enough, as the callback passes a plain snapshot; the answer is checked against
    // a default one below.
    std::optional<WindowSnapshot> snapshot;
    windows->snapshot(true, [&](WindowSnapshot s) { snapshot = std::move(s); });

    // One run delivers the answers to the reads above. Their callbacks write to locals of this
    // test, which are still alive here.
    loop->runUntilIdle();
    ASSERT_TRUE(access.has_value());
    EXPECT_FALSE(access->has_value());
    ASSERT_TRUE(route.has_value());
    EXPECT_FALSE(route->has_value());
    ASSERT_TRUE(speakers.has_value());
    EXPECT_FALSE(speakers->has_value());
    ASSERT_TRUE(report.has_value());
    // The benchmark has no separate error, so its report text has to carry the refusal.
    EXPECT_NE(report->find("not available"), std::string::npos);
    ASSERT_TRUE(cover.has_value());
    EXPECT_FALSE(cover->has_value());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(*snapshot, WindowSnapshot{});
}

TEST_F(PlaceholderTest, TheMeterNeverRunsAndSaysWhy) {
    auto meter = factory.soundMeter(main);
    std::vector<std::string> lines;
    // Set before start(), which reports its failure through this callback and not through a return
    // value or a completion.
    meter->log = [&](const std::string& line) { lines.push_back(line); };
    meter->start();
    EXPECT_FALSE(meter->running());
    // Comparing the whole vector also proves that the failure is logged once and that nothing else
    // is. The reason has the same form as the audio error: name, colon, "not available".
    EXPECT_EQ(lines, std::vector<std::string>{"[meter] could not start: meter: not available"});

    // The gain is kept for a start that never comes.
    EXPECT_FLOAT_EQ(meter->gain(), 1.0f);
    EXPECT_FALSE(meter->listenTo.has_value());
    // Well above the initial 1.0, so a gain that was ignored or capped at 1 would show. It is set
    // after the failed start and must read back unchanged.
    meter->setGain(30.0f);
    EXPECT_FLOAT_EQ(meter->gain(), 30.0f);
}

}  // namespace
}  // namespace brevanto
