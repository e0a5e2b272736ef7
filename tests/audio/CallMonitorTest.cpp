// The call monitor on the simulated desktop and virtual time: what counts as a microphone in
// use, who uses it, the cameras, the app's controls with their 3 s grace, and the actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallTestSupport.h"
#include "audio/CallMonitor.h"
#include "platform/sim/SimulatedBlockingCalls.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Stands for the helper's own process, which must not be listed among the microphone's users.
constexpr std::int32_t kOwnPID = 4242;
constexpr AudioPropertyAddress kName = audiohal::address(audiohal::name);
constexpr AudioPropertyAddress kRunning = audiohal::address(audiohal::runningSomewhere);

class CallMonitorTest : public ::testing::Test, protected CallWorld {
protected:
    CallMonitorTest() {
        mic = audio->addDevice(SimulatedAudioDevice::input("Mic", "mic", fourCC("bltn"), false, 0.5f));
        make(nullptr);
    }

    // The monitor as the helper makes it: reads and actions on its own queue.
    void makeQueued() {
        // The call apps' actions and the monitor's reads share one queue, which is what keeps them
        // in order with each other. This replaces the monitor built by the constructor, so
        // closures set on that earlier one are lost.
        auto queue = world->runtime().makeQueue(audio::CallMonitor::kQueueLabel);
        calls->actionsOn(queue);
        make(std::move(queue));
    }

    // A monitor that reads inline, or on `queue` as the helper's does.
    void make(ExecutorPtr queue) {
        // With a null queue the reads run inside poll() itself, so a test can look at `changes`
        // straight afterwards. With a queue the loop has to run first.
        monitor = std::make_shared<audio::CallMonitor>(
            audio::CallMonitor::Services{audio, cameras, apps, calls, loop, kOwnPID, std::move(queue)});
        monitor->onChange = [this](const CallState& state) { changes.push_back(state); };
        loop->runUntilIdle();
    }

    // The model's closures, over a system mute the test holds.
    void installSystemMute() {
        // The write completes at once and changes the same variable that the read returns, so the
        // next reading sees the new mute. `systemWrites` keeps the requests in order.
        monitor->systemMicMuted = [this] { return systemMuted; };
        monitor->setSystemMicMuted = [this](bool muted, ErrorCompletion done) {
            systemWrites.push_back(muted);
            systemMuted = muted;
            done(std::nullopt);
        };
    }

    ErrorText perform(CallAction action) {
        // Two layers of optional: the outer one is empty until an answer arrives, the inner one is
        // empty when the action succeeded. Up to ten steps of 100 ms are allowed before "no
        // answer" is returned.
        std::optional<ErrorText> answer;
        monitor->perform(action, [&](ErrorText text) { answer = std::move(text); });
        // The completion must not run inside the call, whether or not the monitor has a queue, so
        // callers can rely on perform() returning first.
        EXPECT_FALSE(answer) << "the completion came before perform returned";
        for (int i = 0; i < 10 && !answer; ++i) loop->advanceBy(milliseconds(100));
        return answer.value_or("no answer");
    }

    // A queued monitor that has polled once, in a Teams call with the system mute installed.
    void inATeamsCallOnTheQueue() {
        // The order matters: makeQueued() builds a new monitor, so the system mute has to be
        // installed after it. One poll then gives the monitor a current reading, without which an
        // action would answer "no call".
        makeQueued();
        installSystemMute();
        const auto teams = callApps.launchTeams();
        callApps.joinAudio(teams, mic, std::string("com.microsoft.teams2"));
        monitor->poll();
        loop->runUntilIdle();
    }

    AudioObjectID mic = 0;
    std::shared_ptr<audio::CallMonitor> monitor;
    std::vector<CallState> changes;
    // No value stands for a system mute that cannot be read, which differs from false.
    std::optional<bool> systemMuted = false;
    std::vector<bool> systemWrites;
};

TEST_F(CallMonitorTest, OnlyARunningInputOtherThanTheMetersCounts) {
    audio->addDevice(SimulatedAudioDevice::output("Speakers", "speakers", fourCC("bltn"), 0.5f));
    auto meter = SimulatedAudioDevice::input("Brevanto level", "meter", fourCC("aggr"), std::nullopt, std::nullopt);
    // The meter is a running input device like any other, so only its name can tell it from a
    // microphone. The fixture's own microphone is present but idle at this point.
    meter.running = true;
    audio->addDevice(meter);
    EXPECT_FALSE(monitor->read().micInUse) << "the meter's own device";

    auto speakersRunning = SimulatedAudioDevice::output("Playing", "playing", fourCC("bltn"), 0.5f);
    speakersRunning.running = true;
    audio->addDevice(speakersRunning);
    EXPECT_FALSE(monitor->read().micInUse) << "an output in use";

    // A device whose name cannot be read stays a microphone.
    audio->failRead(mic, kName, audiohal::unknownProperty);
    audio->setUInt32(mic, kRunning, 1);
    EXPECT_TRUE(monitor->read().micInUse);
    // The two failures are treated differently: an unreadable name still counts as a microphone,
    // whereas an unreadable running state counts as not in use.
    audio->failRead(mic, kRunning, audiohal::badObject);
    EXPECT_FALSE(monitor->read().micInUse) << "an unreadable \"gone\"";
}

TEST_F(CallMonitorTest, MicrophoneUsersAreNamedByIdAppOrPid) {
    const std::int32_t recorder = apps->launch({"com.example.Recorder", "Recorder"});
    audio->setUInt32(mic, kRunning, 1);
    audio->addProcess({std::uint32_t(kOwnPID), std::string("com.zentrovia.brevanto"), true});
    audio->addProcess({777, std::nullopt, true});
    audio->addProcess({std::uint32_t(recorder), std::string(""), true});
    audio->addProcess({888, std::string("com.example.Idle"), false});
    audio->addProcess({999, std::string("com.example.Twice"), true});
    audio->addProcess({999, std::string("com.example.Twice"), true});
    const CallState state = monitor->read();
    // The helper's own process and the idle one are left out. 777 has no id and no known app, so
    // its pid serves; an empty id counts as none, so that app's name is used. The entry added
    // twice stays twice, and the first of the list becomes appName.
    EXPECT_THAT(state.micApps, ElementsAre("pid 777", "Recorder", "com.example.Twice", "com.example.Twice"));
    EXPECT_EQ(state.app, CallApp::other);
    EXPECT_EQ(state.appName, "pid 777");
    EXPECT_EQ(state.actions, std::vector<CallAction>{CallAction::toggleMute});
    EXPECT_EQ(monitor->processName(99, kOwnPID), std::nullopt) << "no such process object";
}

TEST_F(CallMonitorTest, CamerasAloneAreNoCall) {
    cameras->addCamera(std::string("FaceTime HD Camera"), true);
    cameras->addCamera(std::nullopt, true);
    cameras->addCamera(std::string("Idle Camera"), false);
    // This camera claims to be running, but its state cannot be read, so its name must be missing
    // below. The one without a name is listed as "camera".
    const AudioObjectID broken = cameras->addCamera(std::string("Broken"), true);
    cameras->failRead(broken, kRunning, audiohal::badObject);
    monitor->poll();
    ASSERT_EQ(changes.size(), 1u);
    const CallState& state = changes[0];
    EXPECT_FALSE(state.micInUse);
    EXPECT_TRUE(state.cameraInUse);
    EXPECT_THAT(state.cameraNames, ElementsAre("FaceTime HD Camera", "camera"));
    EXPECT_FALSE(state.app);
    EXPECT_FALSE(state.micSince);
}

TEST_F(CallMonitorTest, IdenticalReadingsReportOnceAndMicSinceHoldsThroughTheCall) {
    installSystemMute();
    const WallTime wall = std::chrono::system_clock::from_time_t(1'800'000'000);
    loop->setWallTime(wall);
    const auto zoom = callApps.launchZoom();
    callApps.joinAudio(zoom, mic, std::string("us.zoom.xos"));
    loop->advanceBy(milliseconds(250));
    monitor->start();
    loop->advanceBy(seconds(5));
    ASSERT_EQ(changes.size(), 1u);
    // The clock stands at 0.25 s when start() is called and the first poll comes one interval
    // later, at 1.25 s. The polls up to 5.25 s read the same and must neither report again nor
    // move micSince.
    EXPECT_EQ(changes[0].micSince, 1'800'000'000.0 + 1.25);
    EXPECT_EQ(monitor->current().micSince, changes[0].micSince);
    EXPECT_EQ(changes[0].app, CallApp::zoom);
    EXPECT_EQ(changes[0].appName, "Zoom");
    EXPECT_EQ(changes[0].muted, false);
    EXPECT_EQ(changes[0].handRaised, false);

    audio->setUInt32(mic, kRunning, 0);
    loop->advanceBy(seconds(1));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[1].micSince);
    EXPECT_FALSE(changes[1].app);
    EXPECT_TRUE(changes[1].micApps.empty());
    audio->setUInt32(mic, kRunning, 1);
    loop->advanceBy(seconds(1));
    ASSERT_EQ(changes.size(), 3u);
    // The poll at 6.25 s sees the microphone free and clears the start time, so the poll at 7.25 s
    // sets a new one instead of going back to 1.25 s.
    EXPECT_EQ(changes[2].micSince, 1'800'000'000.0 + 7.25) << "a new stretch of use";
}

TEST_F(CallMonitorTest, TeamsKeepsItsLastReadingForUnder3Seconds) {
    installSystemMute();
    // Set opposite to the state of Teams' own button, so that each value of `muted` below shows
    // where it came from.
    systemMuted = true;
    const auto teams = callApps.launchTeams();
    callApps.joinAudio(teams, mic, std::string("com.microsoft.teams2"));
    const std::vector<CallAction> teamsActions{CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave};
    monitor->start();
    loop->advanceBy(seconds(1));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].muted, false) << "Teams' own button";
    EXPECT_EQ(changes[0].actions, teamsActions);

    // The last good reading is from the poll at 1 s. The polls at 2 s and 3 s find it one and two
    // seconds old and keep it; at 4 s it is three seconds old and the system's mute takes over.
    ax->setHung(teams.pid, true);
    loop->advanceBy(seconds(2));
    EXPECT_EQ(changes.size(), 1u) << "the last good reading serves at 1 s and 2 s";
    loop->advanceBy(seconds(1));
    ASSERT_EQ(changes.size(), 2u) << "at 3 s it is too old";
    EXPECT_EQ(changes[1].muted, true) << "the system's mute";
    EXPECT_EQ(changes[1].actions, std::vector<CallAction>{CallAction::toggleMute});

    // A button found whose title cannot be read keeps Teams' other actions.
    ax->setHung(teams.pid, false);
    // The app answers again and only this title fails. The state then comes from the system at
    // once, while the actions still come from Teams, unlike the hung case above.
    ax->failRead(teams.microphone, "AXTitle", axerror::cannotComplete);
    loop->advanceBy(seconds(1));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].muted, true);
    EXPECT_EQ(changes[2].actions, teamsActions);
}

TEST_F(CallMonitorTest, AZoomMuteWithoutAStateGoesToTheSystemMute) {
    installSystemMute();
    const auto zoom = callApps.launchZoom();
    callApps.joinAudio(zoom, mic, std::string("us.zoom.xos"));
    // The button is there, so Zoom's actions are all offered, but its description gives no state
    // and `muted` has to come from the system.
    ax->set(zoom.microphone, "AXDescription", std::string("Audio"));
    monitor->poll();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].muted, false);
    EXPECT_EQ(changes[0].actions, (std::vector<CallAction>{CallAction::toggleMute, CallAction::toggleCamera,
                                                           CallAction::toggleHand, CallAction::leave}));

    ax->clearJournal();
    EXPECT_EQ(perform(CallAction::toggleMute), std::nullopt);
    // The toggle writes the opposite of what was read, so false becomes true.
    EXPECT_THAT(systemWrites, ElementsAre(true));
    EXPECT_TRUE(ax->journal().empty()) << "Zoom's button is not pressed";
    loop->advanceBy(milliseconds(300));
    ASSERT_EQ(changes.size(), 2u) << "read again 0.3 s after the action";
    EXPECT_EQ(changes[1].muted, true);

    // An unreadable system mute mutes.
    systemMuted = std::nullopt;
    // With no state to invert, the monitor chooses muted, so the second write is true as well and
    // not a toggle back.
    EXPECT_EQ(perform(CallAction::toggleMute), std::nullopt);
    EXPECT_THAT(systemWrites, ElementsAre(true, true));
}

TEST_F(CallMonitorTest, ZoomsOwnMuteIsPressedAndReadAgainAfterTheAction) {
    installSystemMute();
    const auto zoom = callApps.launchZoom();
    callApps.joinAudio(zoom, mic, std::string("us.zoom.xos"));
    monitor->poll();
    const TimePoint t0 = loop->now();
    std::vector<Duration> reported;
    // Replaces the recording callback to note the virtual time of each report. The poll above has
    // already reported the call, so the one entry expected is the change made by the action.
    monitor->onChange = [&](const CallState& state) {
        changes.push_back(state);
        reported.push_back(loop->now() - t0);
    };
    std::optional<ErrorText> answer;
    monitor->perform(CallAction::toggleMute, [&](ErrorText text) { answer = text; });
    loop->advanceBy(seconds(2));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(callApps.muted(zoom.pid));
    // Zoom's button shows its own state here, so the system mute must stay untouched.
    EXPECT_TRUE(systemWrites.empty());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], milliseconds(300));
    EXPECT_EQ(changes.back().muted, true);
}

TEST_F(CallMonitorTest, FaceTimeOffersTheSystemMuteOnly) {
    installSystemMute();
    apps->launch({"com.apple.FaceTime", "FaceTime"});
    // The microphone's user is another process with another id than the app itself, and the
    // monitor still has to report it as FaceTime.
    audio->addProcess({600, std::string("com.apple.avconference"), true});
    audio->setUInt32(mic, kRunning, 1);
    monitor->poll();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].app, CallApp::facetime);
    EXPECT_EQ(changes[0].muted, false);
    EXPECT_EQ(changes[0].handRaised, std::nullopt);
    EXPECT_EQ(changes[0].actions, std::vector<CallAction>{CallAction::toggleMute});
    EXPECT_EQ(perform(CallAction::toggleMute), std::nullopt);
    EXPECT_THAT(systemWrites, ElementsAre(true));
    EXPECT_EQ(perform(CallAction::toggleCamera), "no controls for FaceTime");
}

// The button gives no state, so a mute could only go to the system, and here no closures lead
// there.
TEST_F(CallMonitorTest, WithoutTheModelsClosuresThereIsNoMicrophone) {
    const auto zoom = callApps.launchZoom();
    callApps.joinAudio(zoom, mic, std::string("us.zoom.xos"));
    ax->set(zoom.microphone, "AXDescription", std::string("Audio"));
    // Zoom is already in the call, but perform() goes by the last reading and there has been none.
    // After the poll the error changes to "no microphone".
    EXPECT_EQ(perform(CallAction::toggleMute), "no call") << "nothing read yet";
    monitor->poll();
    EXPECT_EQ(monitor->current().muted, std::nullopt);
    EXPECT_EQ(perform(CallAction::toggleMute), "no microphone");
}

TEST_F(CallMonitorTest, TheTimerPollsAtTheIntervalOfItsLastStart) {
    EXPECT_FALSE(monitor->hasTimer());
    EXPECT_EQ(monitor->interval(), 1.0);
    monitor->start();
    EXPECT_TRUE(monitor->hasTimer());
    audio->setUInt32(mic, kRunning, 1);
    loop->advanceBy(seconds(1));
    EXPECT_EQ(changes.size(), 1u);
    // start() is called again after the new interval is set and has to replace the running timer.
    // If the old one went on, the freed microphone would be reported after one second, not ten.
    monitor->setInterval(10.0);
    monitor->start();
    audio->setUInt32(mic, kRunning, 0);
    loop->advanceBy(seconds(9));
    EXPECT_EQ(changes.size(), 1u);
    loop->advanceBy(seconds(1));
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(CallMonitorTest, OnItsQueueReadsWaitThereAndTheMainLoopOnlyComparesAndReports) {
    makeQueued();
    installSystemMute();
    const auto zoom = callApps.launchZoom();
    callApps.joinAudio(zoom, mic, std::string("us.zoom.xos"));
    // Without a state on Zoom's button the reading needs the system mute, which brings the main
    // loop's share of the work into play.
    ax->set(zoom.microphone, "AXDescription", std::string("Audio"));
    bool reportedOnMain = false;
    monitor->onChange = [&](const CallState& state) {
        changes.push_back(state);
        reportedOnMain = world->runtime().mainLoop->isCurrent();
    };
    SimulatedBlockingCalls blocking(world);
    // Recording begins before the poll, so a blocking call made on the main loop inside poll()
    // itself would show up.
    blocking.record(true);

    monitor->poll();
    EXPECT_THAT(blocking.calls(), IsEmpty()) << "poll() only hands the read over";
    EXPECT_TRUE(changes.empty());
    loop->runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(reportedOnMain);
    EXPECT_EQ(changes[0].app, CallApp::zoom);
    EXPECT_EQ(changes[0].muted, false) << "the system mute, read on the main loop";
    const auto appLists = [&] {
        const auto made = blocking.calls();
        return std::count_if(made.begin(), made.end(), [](const BlockingCall& call) { return call.what == "apps.running"; });
    };
    const auto perRead = appLists();
    // A count of zero would make the comparison with 2 * perRead below pass without proving
    // anything, and Each would pass on an empty list.
    ASSERT_GT(perRead, 0);
    EXPECT_THAT(blocking.calls(), Each(Field(&BlockingCall::where, std::string(audio::CallMonitor::kQueueLabel))));

    // Polls asked while one waits become a single one after it.
    blocking.clear();
    // The first poll is handed over and the other two merge into one that follows it, so there are
    // two readings: with one app list per reading the count is 2, not 3.
    monitor->poll();
    monitor->poll();
    monitor->poll();
    loop->runUntilIdle();
    EXPECT_EQ(appLists(), 2 * perRead);

    // The mute reads the app afresh on the queue, then answers as before.
    blocking.clear();
    EXPECT_EQ(perform(CallAction::toggleMute), std::nullopt);
    EXPECT_THAT(systemWrites, ElementsAre(true));
    EXPECT_THAT(blocking.calls(), Each(Field(&BlockingCall::where, std::string(audio::CallMonitor::kQueueLabel))));
    loop->advanceBy(milliseconds(300));
    // The new reading is made on the queue and handed back, so the loop is run until idle to let
    // the comparison and the report happen.
    loop->runUntilIdle();
    ASSERT_EQ(changes.size(), 2u) << "read again 0.3 s after the action";
    EXPECT_EQ(changes[1].muted, true);
}

TEST_F(CallMonitorTest, OnItsQueueACallAppsShortcutIsTypedFromThereAndAnsweredOnTheMainLoop) {
    inATeamsCallOnTheQueue();
    ASSERT_EQ(changes.size(), 1u);
    SimulatedBlockingCalls blocking(world);
    blocking.record(true);

    std::optional<ErrorText> answer;
    bool answeredOnMain = false;
    monitor->perform(CallAction::leave, [&](ErrorText error) {
        answer = std::move(error);
        answeredOnMain = world->runtime().mainLoop->isCurrent();
    });
    // Nothing may block the caller, not even bringing Teams to the front, so the record must be
    // empty until the loop runs.
    EXPECT_THAT(blocking.calls(), IsEmpty()) << "perform() only hands the action over";
    loop->advanceBy(seconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(answeredOnMain);
    EXPECT_EQ(keys->journal().size(), 2u) << "the shortcut's key down and up";
    const auto made = blocking.calls();
    EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string("apps.activate"))));
    EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string("keys.post"))));
    // The two checks before this prove that the expected calls were recorded; this one then proves
    // that none of them ran outside the queue.
    EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(audio::CallMonitor::kQueueLabel))));
}

TEST_F(CallMonitorTest, OnItsQueueActionsAskedInARowReachTheAppInThatOrder) {
    inATeamsCallOnTheQueue();
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].muted, false) << "Teams shows its own mute";

    // The mute first reads the app afresh; the leave asked right after must still come second.
    std::vector<ErrorText> answers;
    // A mute takes a fresh reading before it acts, so a leave that went straight to the app could
    // overtake it. Both must pass through the same queue.
    monitor->perform(CallAction::toggleMute, [&](ErrorText error) { answers.push_back(std::move(error)); });
    monitor->perform(CallAction::leave, [&](ErrorText error) { answers.push_back(std::move(error)); });
    loop->advanceBy(seconds(2));
    // Checked first because Each accepts an empty list. An empty optional for each answer means
    // both actions succeeded.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_THAT(answers, Each(std::optional<std::string>()));
    std::vector<std::uint16_t> typed;
    for (const auto& key : keys->journal()) {
        // Each shortcut is a key down and a key up, so counting only the downs gives one entry for
        // each action.
        if (key.down) typed.push_back(key.keyCode);
    }
    EXPECT_THAT(typed, ElementsAre(46, 4)) << "Teams' mute shortcut, then its leave shortcut";
    EXPECT_TRUE(systemWrites.empty());
}

}  // namespace
}  // namespace brevanto::testing
