// The polling policy, the meter rule, sleep and wake, and the AirPlay tick, on virtual time.
#include <gmock/gmock.h>

#include "PushFixture.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kWillSleep = SleepSource::willSleep;
constexpr const char* kScreensSleep = SleepSource::screensDidSleep;
constexpr const char* kDidWake = SleepSource::didWake;
constexpr const char* kScreensWake = SleepSource::screensDidWake;

class PollingTest : public PushFixture {};

TEST_F(PollingTest, StartSlowsBothTimersWithoutAnImmediateRead) {
    model = std::make_shared<HelperModel>(environment());
    model->start();
    // The monitors start at 1 s and 3 s; with nobody looking the policy restarts both at 10 s.
    EXPECT_THAT(events->calls(), ElementsAre("call.start 1", "call.poll", "call.start 10", "switches.startPolling 10"));
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
}

// Every combination of phones, panel and sleep, walked through in one run: the policy depends
// only on the state it finds, whatever the way there.
TEST_F(PollingTest, IntervalsForEveryCombinationOfPhonesPanelAndSleep) {
    struct Row {
        bool phone, panel, asleep;
        double call, switches;
    };
    const std::vector<Row> table = {
        {false, false, false, 10, 10}, {true, false, false, 1, 3},   {true, true, false, 1, 3},
        {false, true, false, 1, 3},    {false, true, true, 10, 10},  {true, true, true, 10, 10},
        {true, false, true, 10, 10},   {false, false, true, 10, 10}, {true, false, false, 1, 3},
        {false, false, false, 10, 10},
    };
    startModel();
    bool phone = false, panel = false, asleep = false;
    for (const auto& row : table) {
        SCOPED_TRACE(std::string("phone ") + (row.phone ? "yes" : "no") + ", panel " + (row.panel ? "open" : "closed") +
                     ", " + (row.asleep ? "asleep" : "awake"));
        if (row.asleep != asleep) {
            if (row.asleep) {
                announce(kWillSleep);
            } else {
                announce(kDidWake);
                loop->advanceBy(seconds(2.0));
            }
            asleep = row.asleep;
        }
        if (row.phone != phone) {
            row.phone ? hello(ClientID{1}) : close(ClientID{1});
            phone = row.phone;
        }
        if (row.panel != panel) {
            model->panelOpen.set(row.panel);
            model->updatePolling();  // as the status item does on open and close
            panel = row.panel;
        }
        EXPECT_EQ(model->isAsleep(), row.asleep);
        EXPECT_EQ(intervals(), std::make_pair(row.call, row.switches));
    }
}

TEST_F(PollingTest, AHelloSpeedsUpAtOnceAndTheLastCloseSlowsDown) {
    startModel();
    hello(ClientID{1});
    EXPECT_THAT(events->events, ElementsAre("log: [cmd] hello from Phone 1 (DEVICE-1)", "call.start 1", "call.poll",
                                            "switches.startPolling 3", "switches.read"));

    // Already fast: a second phone changes nothing.
    events->clear();
    hello(ClientID{2});
    EXPECT_THAT(events->events, ElementsAre("log: [cmd] hello from Phone 2 (DEVICE-2)"));

    close(ClientID{1});
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0)) << "one phone is still connected";
    events->clear();
    close(ClientID{2});
    EXPECT_THAT(events->events, ElementsAre("call.start 10", "switches.startPolling 10", "nowPlaying.watching false",
                                            "windows.watch false"));
}

TEST_F(PollingTest, ThePanelSpeedsUpAndClosingItSlowsDown) {
    startModel();
    model->panelOpen.set(true);
    model->updatePolling();
    EXPECT_THAT(events->events, ElementsAre("call.start 1", "call.poll", "switches.startPolling 3", "switches.read"));
    events->clear();
    model->updatePolling();
    EXPECT_THAT(events->events, IsEmpty()) << "an unchanged interval restarts nothing";
    model->panelOpen.set(false);
    model->updatePolling();
    EXPECT_THAT(events->events, ElementsAre("call.start 10", "switches.startPolling 10"));
}

TEST_F(PollingTest, ANewIntervalIsOnlyStoredWhileTheTimersDoNotExist) {
    model = std::make_shared<HelperModel>(environment());
    model->connected.set({{ClientID{1}, "A"}});
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0));
    model->connected.set({});
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
    EXPECT_THAT(events->events, IsEmpty()) << "no timer to restart, no immediate read";
}

TEST_F(PollingTest, WhileAsleepAHelloOrThePanelLeavesBothSlow) {
    startModel();
    announce(kWillSleep);
    events->clear();
    hello(ClientID{1});
    model->panelOpen.set(true);
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
    EXPECT_THAT(events->events, ElementsAre("log: [cmd] hello from Phone 1 (DEVICE-1)"));
}

// --- sleep and wake ---

TEST_F(PollingTest, SleepStopsTheMeterAndSlowsPollingWakeRestoresBoth2SecondsLater) {
    defaults->set("levelMeter", true);
    startModel();
    hello(ClientID{1});
    request(msg::watchLevels{true}, ClientID{1});
    ASSERT_TRUE(meter->running());
    events->clear();

    announce(kWillSleep);
    EXPECT_TRUE(model->isAsleep());
    EXPECT_THAT(events->events,
                ElementsAre("meter.stop", "log: [meter] stopped", "call.start 10", "switches.startPolling 10",
                            "log: [sleep] NSWorkspaceWillSleepNotification: meter stopped, polling paused"));

    events->clear();
    announce(kDidWake);
    loop->advanceBy(milliseconds(1999));
    EXPECT_TRUE(model->isAsleep());
    EXPECT_THAT(events->events, IsEmpty());

    loop->advanceBy(milliseconds(1));
    EXPECT_FALSE(model->isAsleep());
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0));
    EXPECT_THAT(events->events, ElementsAre("call.start 1", "call.poll", "switches.startPolling 3", "switches.read",
                                            "meter.start", "log: [meter] started",
                                            "log: [sleep] NSWorkspaceDidWakeNotification: awake, meter on"));
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, WakeWithNobodyLookingKeepsPollingSlowAndTheMeterOff) {
    startModel();
    announce(kScreensSleep);
    EXPECT_EQ(events->logs(), std::vector<std::string>{
                                  "[sleep] NSWorkspaceScreensDidSleepNotification: meter stopped, polling paused"});
    events->clear();
    announce(kScreensWake);
    loop->advanceBy(seconds(2.0));
    EXPECT_THAT(events->events, ElementsAre("log: [sleep] NSWorkspaceScreensDidWakeNotification: awake, meter off"));
}

TEST_F(PollingTest, ASleepWithinTheWakeDelayCancelsTheWakeUp) {
    startModel();
    announce(kWillSleep);
    announce(kDidWake);
    loop->advanceBy(seconds(1.0));
    announce(kScreensSleep);
    loop->advanceBy(seconds(10.0));
    EXPECT_TRUE(model->isAsleep());
    EXPECT_EQ(events->logs(),
              std::vector<std::string>{"[sleep] NSWorkspaceWillSleepNotification: meter stopped, polling paused"});
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, AWakeWhileAwakeChangesNothing) {
    startModel();
    announce(kDidWake);
    loop->advanceBy(seconds(5.0));
    EXPECT_THAT(events->events, IsEmpty());
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, EachWakeReportRearmsTheDelayAndTheLastOneIsNamed) {
    startModel();
    announce(kWillSleep);
    events->clear();
    announce(kDidWake);
    loop->advanceBy(seconds(1.0));
    announce(kScreensWake);
    loop->advanceBy(milliseconds(1999));
    EXPECT_TRUE(model->isAsleep()) << "2 s after the first report, but only 1.999 s after the second";
    loop->advanceBy(seconds(5.0));
    EXPECT_EQ(events->logs(), std::vector<std::string>{"[sleep] NSWorkspaceScreensDidWakeNotification: awake, meter off"});
}

TEST_F(PollingTest, AWakeUpPendingWhenTheModelGoesDoesNothing) {
    startModel();
    announce(kWillSleep);
    announce(kDidWake);
    events->clear();
    model.reset();
    loop->advanceBy(seconds(5.0));
    EXPECT_THAT(events->events, IsEmpty());
}

// --- the meter rule ---

TEST_F(PollingTest, TheMeterRunsOnlyWhenAllowedWatchedAndAwake) {
    struct Row {
        bool allowed, watched, asleep, runs;
    };
    const std::vector<Row> table = {
        {true, true, false, true},   {false, true, false, false}, {true, false, false, false},
        {true, true, true, false},   {false, false, true, false},
    };
    startModel();
    hello(ClientID{1});
    bool asleep = false;
    for (const auto& row : table) {
        SCOPED_TRACE(std::string("allowed ") + (row.allowed ? "yes" : "no") + ", watched " +
                     (row.watched ? "yes" : "no") + ", " + (row.asleep ? "asleep" : "awake"));
        model->levelMeterOn.set(row.allowed);
        request(msg::watchLevels{row.watched}, ClientID{1});
        if (row.asleep != asleep) {
            announce(row.asleep ? kWillSleep : kDidWake);
            if (!row.asleep) loop->advanceBy(seconds(2.0));
            asleep = row.asleep;
        }
        ASSERT_EQ(model->isAsleep(), row.asleep);
        model->updateMeter();
        EXPECT_EQ(meter->running(), row.runs);
    }
}

TEST_F(PollingTest, AStoppedMeterIsLeftAloneAndLogsNothing) {
    startModel();
    model->stopMeter();
    EXPECT_THAT(events->events, IsEmpty());
}

// --- the AirPlay tick ---

TEST_F(PollingTest, TheAirPlayTickReadsOnlyWhenAwakeAndNoReadingIsUnderWay) {
    startModel();
    MusicRouting& music = model->musicRouting();
    music.tick();
    EXPECT_TRUE(music.isReading());
    loop->runUntilIdle();
    EXPECT_FALSE(music.isReading()) << "the reading's end clears the flag";

    announce(kWillSleep);
    music.tick();
    EXPECT_FALSE(music.isReading()) << "no reading while asleep";
}

}  // namespace
}  // namespace brevanto::testing
