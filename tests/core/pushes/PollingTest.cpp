// The polling policy, the meter rule, sleep and wake, and the AirPlay tick, on virtual time.
#include <gmock/gmock.h>

#include <algorithm>

#include "PushFixture.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests drive a HelperModel through the fixture and check the two polling intervals, the meter
// and the order of the recorded calls. A watching phone or an open panel asks for the fast pace of
// 1 s and 3 s; sleep overrides both and holds 10 s. Time moves only when a test advances the loop,
// so the 2 s wake delay can be checked to the millisecond. Clearing the event list marks the start
// of the step that a later exact comparison covers.
constexpr const char* kWillSleep = SleepSource::willSleep;
constexpr const char* kScreensSleep = SleepSource::screensDidSleep;
constexpr const char* kDidWake = SleepSource::didWake;
constexpr const char* kScreensWake = SleepSource::screensDidWake;

class PollingTest : public PushFixture {};

TEST_F(PollingTest, StartSlowsBothTimersWithoutAnImmediateRead) {
    // Built by hand, because startModel clears the event list and the start-up calls are what is
    // checked here.
    model = std::make_shared<HelperModel>(environment());
    model->start();
    // The monitors start at 1 s and 3 s; with nobody looking the policy restarts both at 10 s.
    EXPECT_THAT(events->calls(), ElementsAre("call.start 1", "call.poll", "call.start 10", "switches.startPolling 10"));
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
}

// Every combination of watching phones, panel and sleep, walked through in one run: the policy
// depends only on the state it finds, whatever the way there.
TEST_F(PollingTest, IntervalsForEveryCombinationOfPhonesPanelAndSleep) {
    // Three inputs, then the call and switch intervals expected once they are in place.
    struct Row {
        bool phone, panel, asleep;
        double call, switches;
    };
    // The first eight rows are the eight combinations. The last two return to a watching phone and
    // to nobody after a sleep, which shows that sleeping leaves nothing behind.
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
        // Only what differs from the row before is applied, so the model carries its state from
        // row to row. From the eighth row to the ninth, for example, it wakes first and the phone
        // joins afterwards.
        if (row.asleep != asleep) {
            if (row.asleep) {
                announce(kWillSleep);
            } else {
                announce(kDidWake);
                // A wake report counts only after its 2 s delay; without this step the model would
                // still be asleep at the checks below.
                loop->advanceBy(seconds(2.0));
            }
            asleep = row.asleep;
        }
        if (row.phone != phone) {
            if (row.phone) {
                hello(ClientID{1});
                // The hello alone would leave the pace at 10 s; it is the watch that makes the
                // phone count.
                request(msg::watchWindows{true}, ClientID{1});
            } else {
                // No watch is taken back first: the closing connection has to remove it.
                close(ClientID{1});
            }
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

// A connected phone that watches nothing costs no fast polling: calls and switches still reach
// it, at the idle pace. Watching any kind speeds both up at once; the last watcher gone, by its
// request or its connection closing, slows them down.
TEST_F(PollingTest, WatchingSpeedsUpAtOnceAndTheLastWatcherGoneSlowsDown) {
    startModel();
    hello(ClientID{1});
    EXPECT_THAT(events->list, ElementsAre("log: [cmd] hello from Phone 1 (DEVICE-1)"));
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
    loop->advanceBy(seconds(30.0));
    EXPECT_THAT(events->calls(), IsEmpty()) << "nothing beyond the idle timers";

    const std::vector<std::pair<const char*, Message>> kinds = {
        {"music", msg::watchMusic{true}}, {"levels", msg::watchLevels{true}}, {"windows", msg::watchWindows{true}}};
    for (const auto& [kind, watch] : kinds) {
        SCOPED_TRACE(kind);
        events->clear();
        request(watch, ClientID{1});
        EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0));
        const auto calls = events->calls();
        // Counted one by one, not compared as a whole list, because a kind may add a call of its
        // own, as music does with "nowPlaying.watching true". A count of 1 also rules out a second
        // restart or a second read.
        for (const char* expected : {"call.start 1", "call.poll", "switches.startPolling 3", "switches.read"}) {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), 1) << expected;
        }
        // All three kinds are switched off whichever was on, so ending a watch that was never
        // begun must do no harm.
        request(msg::watchMusic{false}, ClientID{1});
        request(msg::watchLevels{false}, ClientID{1});
        request(msg::watchWindows{false}, ClientID{1});
        EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0)) << "nobody watches any more";
    }

    // Already fast: a second watcher changes nothing; one watcher's close leaves the other.
    request(msg::watchLevels{true}, ClientID{1});
    hello(ClientID{2});
    events->clear();
    request(msg::watchMusic{true}, ClientID{2});
    // No "call.start" or "switches.startPolling" here: the intervals were already 1 s and 3 s, so
    // the timers keep running undisturbed.
    EXPECT_THAT(events->calls(), ElementsAre("nowPlaying.watching true"));
    close(ClientID{1});
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0)) << "one phone still watches";
    events->clear();
    close(ClientID{2});
    // The timers slow down first, then the controllers hear who is left. The window control is
    // told false even though neither phone was watching windows at this point.
    EXPECT_THAT(events->calls(), ElementsAre("call.start 10", "switches.startPolling 10", "nowPlaying.watching false",
                                             "windows.watch false"));
}

TEST_F(PollingTest, ThePanelSpeedsUpAndClosingItSlowsDown) {
    startModel();
    model->panelOpen.set(true);
    model->updatePolling();
    EXPECT_THAT(events->list, ElementsAre("call.start 1", "call.poll", "switches.startPolling 3", "switches.read"));
    events->clear();
    model->updatePolling();
    EXPECT_THAT(events->list, IsEmpty()) << "an unchanged interval restarts nothing";
    model->panelOpen.set(false);
    model->updatePolling();
    // Slowing down only restarts the timers. The immediate "call.poll" and "switches.read" belong
    // to speeding up.
    EXPECT_THAT(events->list, ElementsAre("call.start 10", "switches.startPolling 10"));
}

TEST_F(PollingTest, ANewIntervalIsOnlyStoredWhileTheTimersDoNotExist) {
    // start() is left out on purpose, so there are no timers yet and the chosen intervals can only
    // be remembered.
    model = std::make_shared<HelperModel>(environment());
    model->panelOpen.set(true);
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0));
    model->panelOpen.set(false);
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
    EXPECT_THAT(events->list, IsEmpty()) << "no timer to restart, no immediate read";
}

TEST_F(PollingTest, WhileAsleepAHelloOrThePanelLeavesBothSlow) {
    startModel();
    announce(kWillSleep);
    events->clear();
    hello(ClientID{1});
    model->panelOpen.set(true);
    model->updatePolling();
    EXPECT_EQ(intervals(), std::make_pair(10.0, 10.0));
    // The hello's log line is the only entry: the intervals were 10 s already, so neither timer is
    // restarted.
    EXPECT_THAT(events->list, ElementsAre("log: [cmd] hello from Phone 1 (DEVICE-1)"));
}

// --- sleep and wake ---

TEST_F(PollingTest, SleepStopsTheMeterAndSlowsPollingWakeRestoresBoth2SecondsLater) {
    // With the meter allowed and a phone watching levels the meter runs, which gives the sleep
    // something to stop.
    defaults->set("levelMeter", true);
    startModel();
    hello(ClientID{1});
    request(msg::watchLevels{true}, ClientID{1});
    ASSERT_TRUE(meter->running());
    events->clear();

    announce(kWillSleep);
    EXPECT_TRUE(model->isAsleep());
    // The meter stops before the timers slow down, and the summary line comes last, once both are
    // done.
    EXPECT_THAT(events->list,
                ElementsAre("meter.stop", "log: [meter] stopped", "call.start 10", "switches.startPolling 10",
                            "log: [sleep] NSWorkspaceWillSleepNotification: meter stopped, polling paused"));

    events->clear();
    announce(kDidWake);
    // One millisecond short of the 2 s delay nothing may have happened yet; the single millisecond
    // below completes it.
    loop->advanceBy(milliseconds(1999));
    EXPECT_TRUE(model->isAsleep());
    EXPECT_THAT(events->list, IsEmpty());

    loop->advanceBy(milliseconds(1));
    EXPECT_FALSE(model->isAsleep());
    // The phone's watch outlived the sleep, so the fast pace returns without a new request.
    EXPECT_EQ(intervals(), std::make_pair(1.0, 3.0));
    // Polling comes back before the meter, and the summary is written after the meter's start so
    // that it can say "meter on".
    EXPECT_THAT(events->list, ElementsAre("call.start 1", "call.poll", "switches.startPolling 3", "switches.read",
                                          "meter.start", "log: [meter] started",
                                          "log: [sleep] NSWorkspaceDidWakeNotification: awake, meter on"));
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, WakeWithNobodyLookingKeepsPollingSlowAndTheMeterOff) {
    startModel();
    announce(kScreensSleep);
    // The summary says "meter stopped" although none was running; an actual stop would have added
    // a "[meter] stopped" line.
    EXPECT_EQ(events->logs(), std::vector<std::string>{
                                  "[sleep] NSWorkspaceScreensDidSleepNotification: meter stopped, polling paused"});
    events->clear();
    announce(kScreensWake);
    loop->advanceBy(seconds(2.0));
    // The wake line stands alone because the pace stays at 10 s, so no timer is restarted and
    // nothing is read.
    EXPECT_THAT(events->list, ElementsAre("log: [sleep] NSWorkspaceScreensDidWakeNotification: awake, meter off"));
}

TEST_F(PollingTest, ASleepWithinTheWakeDelayCancelsTheWakeUp) {
    startModel();
    announce(kWillSleep);
    announce(kDidWake);
    loop->advanceBy(seconds(1.0));
    // The wake-up was due at 2 s and this sleep comes at 1 s. The 10 s that follow would show it
    // if it were still pending.
    announce(kScreensSleep);
    loop->advanceBy(seconds(10.0));
    EXPECT_TRUE(model->isAsleep());
    // A single line proves two things: no wake-up followed, and the second sleep report, arriving
    // while already asleep, was not logged.
    EXPECT_EQ(events->logs(),
              std::vector<std::string>{"[sleep] NSWorkspaceWillSleepNotification: meter stopped, polling paused"});
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, AWakeWhileAwakeChangesNothing) {
    startModel();
    announce(kDidWake);
    loop->advanceBy(seconds(5.0));
    EXPECT_THAT(events->list, IsEmpty());
    EXPECT_FALSE(model->wakePending());
}

TEST_F(PollingTest, EachWakeReportRearmsTheDelayAndTheLastOneIsNamed) {
    startModel();
    announce(kWillSleep);
    events->clear();
    announce(kDidWake);
    loop->advanceBy(seconds(1.0));
    announce(kScreensWake);
    // Counted from the first report, the wake-up would have come at 2 s; the second moved it to 3
    // s, and this stops at 2.999 s.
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
    // The loop outlives the model, so the delayed wake-up can still come due and must cope with
    // the model being gone. The list is cleared before the reset, so anything done on the way out
    // would show as well.
    model.reset();
    loop->advanceBy(seconds(5.0));
    EXPECT_THAT(events->list, IsEmpty());
}

// --- the meter rule ---

TEST_F(PollingTest, TheMeterRunsOnlyWhenAllowedWatchedAndAwake) {
    struct Row {
        bool allowed, watched, asleep, runs;
    };
    // The first row meets all three conditions, the next three each break exactly one, and the
    // last breaks them all.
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
        // Asked for outright once the row is in place, so the verdict rests on the three inputs
        // and not on which of them changed last.
        model->updateMeter();
        EXPECT_EQ(meter->running(), row.runs);
    }
}

TEST_F(PollingTest, AStoppedMeterIsLeftAloneAndLogsNothing) {
    startModel();
    model->stopMeter();
    // Neither "meter.stop" nor a log line: stopping a meter that does not run never reaches the
    // meter itself.
    EXPECT_THAT(events->list, IsEmpty());
}

// --- the AirPlay tick ---

TEST_F(PollingTest, TheAirPlayTickReadsOnlyWhenAwakeAndNoReadingIsUnderWay) {
    startModel();
    MusicRouting& music = model->musicRouting();
    music.tick();
    // The tick only begins the reading; its end needs the loop to run, so the flag can be seen set
    // in between.
    EXPECT_TRUE(music.isReading());
    loop->runUntilIdle();
    EXPECT_FALSE(music.isReading()) << "the reading's end clears the flag";

    announce(kWillSleep);
    music.tick();
    // Checked before the loop runs again, so a reading that had begun would still show here.
    EXPECT_FALSE(music.isReading()) << "no reading while asleep";
}

}  // namespace
}  // namespace brevanto::testing
