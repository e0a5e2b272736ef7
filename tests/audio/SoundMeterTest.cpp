// The sound meter's capture on the simulated desktop, on virtual time: what it taps, how a
// failed set-up is taken down, the delay from the output's latency, and delivery after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "AudioTestSupport.h"
#include "audio/SoundMeter.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One delivered reading. `at` is the loop's time when `onLevel` ran, so it tells when a reading
// arrived, not when its audio was played.
struct Level {
    TimePoint at;
    float level = 0;
    bool beat = false;
};

// Drives the meter by hand: `play` feeds the simulated tap, the loop runs the meter's jobs, and
// the results gather in `lines` and `levels` for the tests to compare.
class SoundMeterTest : public ::testing::Test, protected AudioWorld {
protected:
    SoundMeterTest() {
        speakers = hal->addDevice(output("Speakers"));
        hal->setDefaultOutput(speakers);
        // Let whatever the device changes posted run out before the meter exists, so that each
        // test starts from a quiet loop.
        loop->runUntilIdle();
        makeMeter();
        meter->onLevel = [this](float level, bool beat, const SoundBands&) {
            levels.push_back({loop->now(), level, beat});
        };
    }

    // Replaces `meter` and hooks up its log, but not `onLevel`. A test that calls this again or
    // builds its own meter gets no entries in `levels` until it sets that callback itself.
    void makeMeter() {
        meter = audio::SoundMeter::make(hal, Runtime::manual(loop));
        meter->log = [this](const std::string& line) {
            std::lock_guard<std::mutex> held(mutex);
            lines.push_back(line);
        };
    }

    // Returns a copy taken under the lock, so a caller can keep an earlier log and compare it with
    // a later one.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> held(mutex);
        return lines;
    }
    void clearLog() {
        std::lock_guard<std::mutex> held(mutex);
        lines.clear();
    }
    // A latency in frames at 48 kHz, all of it in the device's own latency.
    void setLatency(std::uint32_t frames) { hal->setOutputLatency(speakers, 48000.0, frames, 0, 0, 0); }
    // `callbacks` buffers of 512 stereo frames of a 440 Hz tone, each run on the meter's queue.
    void play(int callbacks) {
        // The clock stands still in here: `runUntilIdle` runs what is due without moving virtual
        // time. A buffer is 512 / 48000 s, about 10.7 ms of audio. At about 50 readings a second a
        // reading needs some 960 frames, so one buffer is too little and two (1024 frames) give
        // the first reading.
        for (int c = 0; c < callbacks; ++c) {
            std::vector<float> samples(1024);
            for (std::size_t i = 0; i < 512; ++i) {
                // The phase starts from zero in each buffer, so all buffers are identical. The
                // restart test relies on this when it compares two levels.
                const float s = 0.5f * float(std::sin(2.0 * 3.14159265358979 * 440.0 * double(i) / 48000.0));
                samples[2 * i] = s;
                samples[2 * i + 1] = s;
            }
            hal->play(std::move(samples), 2);
            loop->runUntilIdle();
        }
    }

    AudioObjectID speakers = 0;
    std::shared_ptr<audio::SoundMeter> meter;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Level> levels;
};

TEST_F(SoundMeterTest, AStartTapsAndWrapsItInAPrivateAggregate) {
    const auto player = hal->addProcess({501, std::string("com.example.player"), false, true});
    // This process has no identifier to match; no case expects it among the tapped processes.
    hal->addProcess({502, std::nullopt, false, true});
    // An exclusive tap lists the processes to leave out, so an empty list with `exclusive` set
    // captures the whole output. Where `listenTo` matches a process, the list names just that one,
    // `exclusive` is off and the mute value changes from 0 to 1.
    const struct {
        std::optional<std::string> listenTo;
        std::vector<AudioObjectID> processes;
        bool exclusive;
        std::uint32_t mute;
    } cases[] = {
        {std::nullopt, {}, true, 0},
        {std::string("com.example.player"), {player}, false, 1},
        {std::string("com.example.absent"), {}, true, 0},  // not running: the whole output
        {std::string("com.example.Player"), {}, true, 0},  // only an exact match counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listenTo.value_or("none"));
        // One meter serves all the cases, so the previous case's lines have to go before the exact
        // comparison below.
        clearLog();
        meter->listenTo = c.listenTo;
        meter->start();
        ASSERT_TRUE(meter->running());
        const auto capture = hal->capture();
        // Fatal on purpose: the next line dereferences `begin()`, which is not allowed on an empty
        // map.
        ASSERT_EQ(capture.taps.size(), 1u);
        const TapDescription& tap = capture.taps.begin()->second;
        EXPECT_EQ(tap.processes, c.processes);
        EXPECT_EQ(tap.exclusive, c.exclusive);
        EXPECT_EQ(tap.muteBehavior, c.mute);
        EXPECT_TRUE(tap.mixdown);
        EXPECT_TRUE(tap.isPrivate);
        EXPECT_EQ(tap.name, "Brevanto level");
        // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
        EXPECT_EQ(tap.uuid.size(), 36u);

        ASSERT_EQ(capture.aggregates.size(), 1u);
        const auto& [device, aggregate] = *capture.aggregates.begin();
        EXPECT_EQ(aggregate.name, "Brevanto level");
        EXPECT_EQ(aggregate.uid.size(), 36u);
        // The tap and the aggregate each need an identifier of their own, since the aggregate
        // refers to its tap by uid, as checked below.
        EXPECT_NE(aggregate.uid, tap.uuid);
        EXPECT_TRUE(aggregate.isPrivate);
        EXPECT_FALSE(aggregate.stacked);
        EXPECT_TRUE(aggregate.tapAutoStart);
        EXPECT_TRUE(aggregate.subdevices.empty());
        ASSERT_EQ(aggregate.taps.size(), 1u);
        EXPECT_TRUE(aggregate.taps[0].drift);
        EXPECT_EQ(aggregate.taps[0].uid, tap.uuid);

        // The aggregate is a running input device while the meter captures.
        const auto devices = hal->devices();
        EXPECT_NE(std::find(devices.begin(), devices.end(), device), devices.end());
        EXPECT_EQ(hal->uint32Value(device, audiohal::address(audiohal::runningSomewhere)), 1u);

        // The comparison is exact, so one more line, or the two in another order, fails the test.
        // The ids come from the simulation and are read back rather than written out.
        EXPECT_THAT(log(), ElementsAre("[meter] tap " + std::to_string(meter->tapID()) + " aggregate " +
                                           std::to_string(device) + ", 48000 Hz, 2 ch, delay 0 ms",
                                       "[meter] started"));

        // Starting a running meter does nothing, so without this pair the next case would still
        // see this case's tap. The empty maps below show that nothing leaks from one case into the
        // next.
        meter->setRunning(false);
        meter->stop();
        EXPECT_TRUE(hal->capture().taps.empty());
        EXPECT_TRUE(hal->capture().aggregates.empty());
    }
}

TEST_F(SoundMeterTest, StartingTwiceIsOneStart) {
    meter->start();
    // A snapshot to compare with: the second start must add no line, not even a harmless one, and
    // must make no second tap or aggregate.
    const auto once = log();
    meter->start();
    EXPECT_EQ(log(), once);
    EXPECT_EQ(hal->capture().taps.size(), 1u);
    EXPECT_EQ(hal->capture().aggregates.size(), 1u);
}

TEST_F(SoundMeterTest, TheTapFormatGivesTheRateWhenPositive) {
    // The rows depend on their order, because the meter keeps its last good rate across restarts.
    // Row two reports 0 Hz and keeps the 44100 of row one; row four has no format at all and keeps
    // the 96000.5 of row three, with 0 channels. The log shows whole hertz, while `sampleRate()`
    // keeps the fraction.
    const struct {
        double rate;
        std::uint32_t channels;
        bool hasFormat;
        const char* line;
        double kept;
    } cases[] = {
        {44100.0, 1, true, ", 44100 Hz, 1 ch, ", 44100.0},
        {0.0, 2, true, ", 44100 Hz, 2 ch, ", 44100.0},  // not positive: the last rate stays
        {96000.5, 2, true, ", 96000 Hz, 2 ch, ", 96000.5},
        {48000.0, 2, false, ", 96000 Hz, 0 ch, ", 96000.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        clearLog();
        hal->setTapFormat(c.rate, c.channels, c.hasFormat);
        meter->start();
        // Stops the test here if nothing was logged, as the next line reads the first entry.
        ASSERT_FALSE(log().empty());
        EXPECT_THAT(log()[0], HasSubstr(c.line));
        EXPECT_EQ(meter->sampleRate(), c.kept);
        meter->setRunning(false);
        meter->stop();
    }
}

TEST_F(SoundMeterTest, AFailedSetUpIsLoggedAndTakesDownWhatWasMade) {
    // Any non-zero status would do. Its decimal text turns up in the log after the name of the
    // step that failed.
    const OSStatus nope = audiohal::illegalOperation;
    const std::string s = std::to_string(nope);
    // `failure` names the step that broke and, except for the missing uid, its status. `takenDown`
    // lists what had been made by then, newest first, each with the status of its removal. A call
    // that returns 0 but yields no proc id counts as a failure too, hence "io proc 0". In the last
    // row the failing tap removal is logged with its status, and the rest of the tear-down still
    // takes place.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string failure;
        std::string takenDown;
    } cases[] = {
        {"tap", [&] { hal->failCall(SimulatedAudioCall::createTap, nope); }, "tap " + s, ""},
        {"tap uid", [&] { hal->setTapHasUID(false); }, "tap uid", "tap 0"},
        {"aggregate", [&] { hal->failCall(SimulatedAudioCall::createAggregate, nope); }, "aggregate " + s, "tap 0"},
        {"io proc", [&] { hal->failCall(SimulatedAudioCall::createIOProc, nope); }, "io proc " + s,
         "aggregate 0, tap 0"},
        {"io proc without an id", [&] { hal->setProcWithoutID(true); }, "io proc 0", "aggregate 0, tap 0"},
        {"start", [&] { hal->failCall(SimulatedAudioCall::startDevice, nope); }, "start " + s,
         "stop 0, io proc 0, aggregate 0, tap 0"},
        {"start, with a tear-down that fails too",
         [&] {
             hal->failCall(SimulatedAudioCall::startDevice, nope);
             hal->failCall(SimulatedAudioCall::destroyTap, nope);
         },
         "start " + s, "stop 0, io proc 0, aggregate 0, tap " + s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A world of its own, without devices, for each case.
        const AudioWorld fresh;
        // Point the fixture's own members at the new world. `makeMeter` hands `hal` and `loop` to
        // the meter, so it must come after this. The `arrange` lambdas reach `hal` through `this`
        // when they run, so they act on the new one as well. `speakers` still holds an id from the
        // first world and has no meaning here.
        loop = fresh.loop;
        world = fresh.world;
        hal = fresh.hal;
        makeMeter();
        clearLog();
        c.arrange();
        meter->start();
        EXPECT_FALSE(meter->running());
        EXPECT_THAT(log(), ElementsAre("[meter] could not start: " + c.failure,
                                       "[meter] taken down (" + c.takenDown + "), IO still running: no"));
        // Both ids must read 0 again, even in the row where destroying the tap fails. The
        // simulation's list of taps is not checked, because in that row the removal is made to
        // fail.
        EXPECT_EQ(meter->tapID(), 0u);
        EXPECT_EQ(meter->aggregateID(), 0u);
        EXPECT_TRUE(hal->capture().aggregates.empty());
        EXPECT_TRUE(hal->capture().procs.empty());
        EXPECT_TRUE(hal->devices().empty()) << "the aggregate device is still listed";
    }
}

TEST_F(SoundMeterTest, StopTakesDownInOrderAndSaysWhetherIOStillRuns) {
    meter->start();
    clearLog();
    // The log shows the order of a tear-down, the reverse of the set-up: stop the device, remove
    // its io proc, then the aggregate, then the tap it was built on. Each 0 is the status of that
    // step.
    meter->setRunning(false);
    meter->stop();
    EXPECT_THAT(log(), ElementsAre("[meter] taken down (stop 0, io proc 0, aggregate 0, tap 0), IO still running: no"));

    // With nothing made, the line has no entries; an unreadable own process reads "?".
    clearLog();
    hal->failRead(audiohal::systemObject, audiohal::address(audiohal::translatePIDToProcess), audiohal::unspecified);
    meter->stop();
    EXPECT_THAT(log(), ElementsAre("[meter] taken down (), IO still running: ?"));
}

TEST_F(SoundMeterTest, TheOutputLatencyGivesTheDelay) {
    // The delay is the latency less 45 ms, and never below zero: 30 ms gives 0. The four parts add
    // up to 2000 + 1000 + 1760 + 1000 = 5760 frames, 5760 / 48000 = 0.120 s, so 0.075 s. 240000
    // frames are 5 s, cut to 3 s before the subtraction, which leaves 2.955 s. A rate of 0 must
    // give a latency of 0 rather than a division by zero. The row without a default output comes
    // last, as nothing sets the output back.
    const struct {
        const char* what;
        std::function<void()> arrange;
        double latency;
        double delay;
    } cases[] = {
        {"30 ms", [&] { setLatency(1440); }, 0.030, 0.0},
        {"120 ms over four parts", [&] { hal->setOutputLatency(speakers, 48000.0, 2000, 1000, 1760, 1000); }, 0.12,
         0.075},
        {"5 s, capped at 3 s", [&] { setLatency(240000); }, 3.0, 2.955},
        {"no rate", [&] { hal->setOutputLatency(speakers, 0.0, 48000, 0, 0, 0); }, 0.0, 0.0},
        {"no default output", [&] { hal->setDefaultOutput(0); }, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_NEAR(meter->outputLatency(), c.latency, 1e-9);
        meter->start();
        EXPECT_NEAR(meter->delay(), c.delay, 1e-9);
        meter->setRunning(false);
        meter->stop();
    }
}

TEST_F(SoundMeterTest, TheDelayFollowsTheLatencyOnlyBeyond20ms) {
    // Both rows start from 120 ms of latency, a delay of 75 ms. 7200 frames are 150 ms, which
    // wants 105 ms: 30 ms away, so the delay moves and is logged once. 6480 frames are 135 ms,
    // which wants 90 ms: 15 ms away, so the old delay stays and nothing is logged.
    const struct {
        std::uint32_t frames;
        double delay;
        std::vector<std::string> logged;
    } cases[] = {
        {7200, 0.105, {"[meter] delay 75 -> 105 ms"}},  // 150 ms
        {6480, 0.075, {}},                               // 135 ms: 15 ms off, ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // Set again for each row, before the start that reads it, since the row before left
        // another latency on the device.
        setLatency(5760);  // 120 ms
        meter->start();
        ASSERT_NEAR(meter->delay(), 0.075, 1e-9);
        clearLog();
        setLatency(c.frames);
        // 188 x 512 = 96256 frames, or 2.005 s at 48 kHz. As `play` does not move the clock, the
        // meter can notice the new latency only by the audio it has received.
        play(188);  // just over 2 s of audio
        EXPECT_EQ(log(), c.logged);
        EXPECT_NEAR(meter->delay(), c.delay, 1e-9);
        meter->setRunning(false);
        meter->stop();
    }
}

TEST_F(SoundMeterTest, ReadingsArriveOnTheMainLoopAfterTheDelay) {
    setLatency(5760);  // delay 75 ms
    meter->start();
    // `play` leaves the clock alone, so this is also the moment the reading is produced, and the
    // difference below is the delay alone.
    const TimePoint produced = loop->now();
    play(2);  // one reading, produced on the meter's queue
    EXPECT_TRUE(levels.empty());
    // One millisecond short of the delay, then exactly on it: this pins the arrival to 75 ms from
    // both sides.
    loop->advanceBy(milliseconds(74));
    EXPECT_TRUE(levels.empty());
    loop->advanceBy(milliseconds(1));
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].at - produced, milliseconds(75));
    EXPECT_GT(levels[0].level, 0.0f);

    // Without onLevel a reading is dropped, not kept for later.
    auto onLevel = meter->onLevel;
    meter->onLevel = nullptr;
    play(2);
    // The callback is back before the 75 ms have passed, and still nothing arrives. What counts is
    // whether `onLevel` was set when the reading was produced, not when it would have been due.
    meter->onLevel = onLevel;
    loop->advanceBy(seconds(1));
    EXPECT_EQ(levels.size(), 1u);

    // The analysis carries on across a restart.
    meter->setRunning(false);
    meter->stop();
    meter->start();
    play(2);
    loop->advanceBy(seconds(1));
    ASSERT_EQ(levels.size(), 2u);
    // The samples are the same as for the first reading, so an analysis begun afresh would give
    // the same level again. A higher one shows that its state outlived the stop.
    EXPECT_GT(levels[1].level, levels[0].level);
}

// The virtual loop, counting the timers armed on it.
class TimerCountingLoop final : public MainLoop {
public:
    explicit TimerCountingLoop(ManualLoopPtr loop) : loop_(std::move(loop)) {}
    void post(Job job) override { loop_->post(std::move(job)); }
    TimerID postAfter(Duration delay, Job job) override {
        // Counts one-shot timers alone; `post` and `every` pass through uncounted.
        ++timers;
        return loop_->postAfter(delay, std::move(job));
    }
    TimerID every(Duration interval, Job job) override { return loop_->every(interval, std::move(job)); }
    void cancel(TimerID id) override { loop_->cancel(id); }
    TimePoint now() const override { return loop_->now(); }
    WallTime wallNow() const override { return loop_->wallNow(); }
    bool isCurrent() const override { return loop_->isCurrent(); }
    const std::string& label() const override { return loop_->label(); }
    // A plain int is enough, as the test drives the one virtual loop behind this class itself.
    int timers = 0;

private:
    ManualLoopPtr loop_;
};

// A reading with no delay to wait for is posted as it is, arming no timer; with a delay, one
// timer per reading holds it back.
TEST_F(SoundMeterTest, AReadingDueAtOnceArmsNoTimer) {
    auto counting = std::make_shared<TimerCountingLoop>(loop);
    // The counting loop takes the readings, while the meter's queue gets the plain loop, so timers
    // armed on the queue would not be counted. This meter is not the fixture's, so `onLevel` has
    // to be set again.
    meter = std::make_shared<audio::SoundMeter>(hal, counting, loop);
    meter->onLevel = [this](float level, bool beat, const SoundBands&) { levels.push_back({loop->now(), level, beat}); };
    setLatency(1440);  // 30 ms: delay 0
    meter->start();
    ASSERT_TRUE(meter->running());
    EXPECT_EQ(meter->delay(), 0.0);
    const TimePoint produced = loop->now();
    play(2);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].at, produced);
    EXPECT_EQ(counting->timers, 0);

    // Stop before changing the latency, since a start reads it at once, whereas a running meter
    // would need more audio to notice.
    meter->setRunning(false);
    meter->stop();
    setLatency(5760);  // delay 75 ms
    meter->start();
    play(2);
    // Advance by exactly the delay, so that the held reading is due. The count goes from 0 to 1
    // for this one reading.
    loop->advanceBy(milliseconds(75));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(counting->timers, 1);
}

TEST_F(SoundMeterTest, BeatsDoNotDependOnTheSizesTheCaptureDelivers) {
    // A second of ±0.01 noise, then a steady 60 Hz tone: one beat, at the tone's onset, however
    // the capture cuts it up (PulseAudio's fragments come in sizes like these).
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> mono(std::size_t(48000 * 4));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // Counting from sample 48000 starts the sine at zero, so the tone sets in without a click
        // that could pass for an onset of its own.
        mono[i] = i < 48000 ? noise(random)
                            : 0.8f * float(std::sin(2.0 * std::numbers::pi * 60.0 * double(i - 48000) / 48000.0));
    }
    meter->start();
    // One round of these sizes is 42 + 48 + 393 + 480 = 963 frames, so the edges of the buffers
    // keep shifting against those of the analysis.
    const std::size_t sizes[] = {42, 48, 393, 480};
    std::size_t played = 0;
    for (std::size_t n = 0; played < mono.size(); ++n) {
        // The last buffer takes what is left. After 199 rounds (191637 frames), 42 and 48 more
        // leave 273 of the 192000, fewer than the 393 whose turn it is.
        const std::size_t frames = std::min(sizes[n % 4], mono.size() - played);
        std::vector<float> stereo(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[played + i];
        hal->play(std::move(stereo), 2);
        played += frames;
        loop->runUntilIdle();
    }
    // Deliver any reading that is still held back by a delay.
    loop->advanceBy(seconds(1));

    std::vector<double> beats;
    for (const auto& level : levels) {
        if (level.beat) beats.push_back(level.level);
    }
    EXPECT_EQ(beats.size(), 1u);
    // Four seconds make about 200 readings; the bound leaves some slack. It also keeps the test
    // from passing on a capture that lost much of its audio.
    EXPECT_GT(levels.size(), 150u) << "about 50 readings a second";
}

}  // namespace
}  // namespace brevanto::testing
