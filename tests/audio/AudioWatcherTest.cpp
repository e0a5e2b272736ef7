// The audio watcher on virtual time: which listeners it keeps, and how bursts of changes
// become one report.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "audio/AudioWatcher.h"

namespace brevanto::testing {
namespace {

// Keeps one watcher and the virtual time of each report it makes, so a test can check both how
// many reports came and when. AudioWorld is a base class, so loop and hal are ready before the
// devices are added.
class AudioWatcherTest : public ::testing::Test, protected AudioWorld {
protected:
    AudioWatcherTest() {
        speakers = hal->addDevice(output("Speakers"));
        headset = hal->addDevice(output("Headset"));
        mic = hal->addDevice(input("Mic", false, 0.5f));
        hal->setDefaultOutput(speakers);
        hal->setDefaultInput(mic);
        // Clears whatever the set-up queued before a watcher exists.
        loop->runUntilIdle();
    }

    // Left to each test to call, because some arrange their devices first. The callback is set
    // before start, so no report can find it missing.
    void startWatcher() {
        watcher = audio::AudioWatcher::make(hal, Runtime::manual(loop));
        watcher->onChange = [this] { changes.push_back(loop->now()); };
        watcher->start();
    }

    // Goes through at(), so a report that never came throws instead of reading past the end.
    Duration since(TimePoint start, std::size_t index) const { return changes.at(index) - start; }

    AudioObjectID speakers = 0;
    AudioObjectID headset = 0;
    AudioObjectID mic = 0;
    std::shared_ptr<audio::AudioWatcher> watcher;
    std::vector<TimePoint> changes;
};

TEST_F(AudioWatcherTest, ABurstOfChangesGivesOneReport80msAfterTheLast) {
    startWatcher();
    const TimePoint start = loop->now();
    for (int i = 0; i < 4; ++i) {
        // Writes 0.1, 0.2, 0.3 and 0.4 at 0, 30, 60 and 90 ms. The gaps are shorter than 80 ms, so
        // each write starts the quiet time again.
        hal->setFloat(speakers, kOutputVolume, 0.1f * float(i + 1));
        loop->advanceBy(milliseconds(30));
    }
    // The last change came at 90 ms: nothing until 170 ms.
    loop->advanceBy(milliseconds(49));
    EXPECT_TRUE(changes.empty());
    // The loop ended at 120 ms and 49 ms more made 169, so this step reaches 170, which is 90 plus
    // 80.
    loop->advanceBy(milliseconds(1));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(since(start, 0), milliseconds(170));
    // Shows that the earlier writes of the burst left no report of their own behind.
    loop->advanceBy(seconds(1));
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(AudioWatcherTest, EachListenedPropertyReportsAChange) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // One watcher serves all cases in this order. The volume and mute cases come before the
    // defaults move, because afterwards the speakers and the microphone would have no listeners.
    const Case cases[] = {
        {"output volume", [&] { hal->setFloat(speakers, kOutputVolume, 0.9f); }},
        {"output mute", [&] { hal->setUInt32(speakers, kOutputMute, 1); }},
        {"input mute", [&] { hal->setUInt32(mic, kInputMute, 1); }},
        {"input volume", [&] { hal->setFloat(mic, kInputVolume, 0.1f); }},
        {"default output", [&] { hal->setDefaultOutput(headset); }},
        {"default input", [&] { hal->setDefaultInput(0); }},
        {"device list", [&] { hal->addDevice(output("Display")); }},
    };
    startWatcher();
    for (const auto& c : cases) {
        changes.clear();
        c.change();
        // Covers the 80 ms quiet time, so each report is out before the next case begins and two
        // cases cannot merge into one.
        loop->advanceBy(milliseconds(100));
        EXPECT_EQ(changes.size(), 1u) << c.what;
    }
}

TEST_F(AudioWatcherTest, ANewDefaultOutputTakesTheVolumeListenersAlong) {
    startWatcher();
    hal->setDefaultOutput(headset);
    loop->advanceBy(milliseconds(100));
    ASSERT_EQ(changes.size(), 1u);
    // The count comes from the sound system itself, so a listener that was left behind shows even
    // while it is silent.
    EXPECT_EQ(hal->listenerCount(speakers, kOutputVolume), 0u) << "removed by the block that was added";
    EXPECT_EQ(hal->listenerCount(speakers, kOutputMute), 0u);

    // The speakers were at 0.5, so this is a real change, and silence can only mean that nobody
    // listens.
    hal->setFloat(speakers, kOutputVolume, 0.9f);
    loop->advanceBy(milliseconds(100));
    EXPECT_EQ(changes.size(), 1u) << "the old output no longer reports";

    // The counterpart: the headset also moves from 0.5 to 0.9, and this time it is reported.
    hal->setFloat(headset, kOutputVolume, 0.9f);
    loop->advanceBy(milliseconds(100));
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(AudioWatcherTest, TwoSystemChangesWithin80msRebindTwiceButReportOnce) {
    startWatcher();
    hal->addDevice(output("Display"));
    // Half the quiet time: the first report is still waiting when the second change comes at 40
    // ms, which moves it to 120 ms.
    loop->advanceBy(milliseconds(40));
    hal->setDefaultOutput(headset);
    loop->advanceBy(milliseconds(200));
    EXPECT_EQ(changes.size(), 1u);
    // Each rebind replaced the device listeners instead of adding to them.
    EXPECT_EQ(hal->listenerCount(headset, kOutputVolume), 1u);
    EXPECT_EQ(hal->listenerCount(headset, kOutputMute), 1u);
    // The microphone stayed the default throughout, yet its listener must not double when the
    // device listeners are replaced.
    EXPECT_EQ(hal->listenerCount(mic, kInputMute), 1u);
    EXPECT_EQ(hal->listenerCount(audiohal::systemObject, kDevices), 1u);
}

// Each case needs its own world, arranged before the watcher looks at it, so this test does
// without the fixture.
TEST(AudioWatcherListeners, OnlyPropertiesTheDefaultsHaveAreListenedTo) {
    struct Case {
        const char* what;
        // Runs once the defaults are set and before the watcher is made.
        std::function<void(SimulatedAudio&, AudioObjectID mic)> arrange;
        std::size_t outputVolume, outputMute, inputMute, inputVolume;
    };
    const Case cases[] = {
        {"output and input", [](SimulatedAudio&, AudioObjectID) {}, 1, 1, 1, 1},
        {"no default input", [](SimulatedAudio& h, AudioObjectID) { h.setDefaultInput(0); }, 1, 1, 0, 0},
        {"input without a mute", [](SimulatedAudio& h, AudioObjectID id) { h.removeProperty(id, kInputMute); }, 1, 1,
         0, 1},
        {"output without volume or mute",
         [](SimulatedAudio& h, AudioObjectID) {
             // Here there is no default output at all, so the speakers get no listeners while the
             // microphone keeps both of its own.
             h.setDefaultOutput(0);
         },
         0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        AudioWorld world;
        const auto speakers = world.hal->addDevice(AudioWorld::output("Speakers"));
        const auto mic = world.hal->addDevice(AudioWorld::input("Mic", false, 0.5f));
        world.hal->setDefaultOutput(speakers);
        world.hal->setDefaultInput(mic);
        c.arrange(*world.hal, mic);
        auto watcher = audio::AudioWatcher::make(world.hal, Runtime::manual(world.loop));
        // The loop is not run after this: the listeners must be in place when start returns.
        watcher->start();
        EXPECT_EQ(world.hal->listenerCount(speakers, kOutputVolume), c.outputVolume) << c.what;
        EXPECT_EQ(world.hal->listenerCount(speakers, kOutputMute), c.outputMute) << c.what;
        EXPECT_EQ(world.hal->listenerCount(mic, kInputMute), c.inputMute) << c.what;
        EXPECT_EQ(world.hal->listenerCount(mic, kInputVolume), c.inputVolume) << c.what;
    }
}

TEST_F(AudioWatcherTest, ADeviceThatIsBothDefaultsGetsAllFourListeners) {
    // The helpers describe one direction only, so the input side is filled in by hand.
    SimulatedAudioDevice both = output("Headset with mic");
    both.inputs = true;
    both.inputMuted = false;
    both.inputVolume = 0.5f;
    const auto id = hal->addDevice(both);
    hal->setDefaultOutput(id);
    hal->setDefaultInput(id);
    startWatcher();
    // Volume and mute differ by scope, so one device id carries four separate listeners, and none
    // may be dropped or added twice because both defaults are the same device.
    for (const auto& a : {kOutputVolume, kOutputMute, kInputMute, kInputVolume}) {
        EXPECT_EQ(hal->listenerCount(id, a), 1u);
    }
}

TEST_F(AudioWatcherTest, NothingHappensOnceTheWatcherIsGone) {
    startWatcher();
    hal->setFloat(speakers, kOutputVolume, 0.9f);
    // 20 ms into the quiet time, the report is still waiting when the watcher is destroyed.
    loop->advanceBy(milliseconds(20));
    // A report waiting for its quiet time, and a notification after the end.
    watcher.reset();
    // These changes touch properties the watcher had been listening to, so a listener it left
    // behind would be called here.
    hal->setFloat(speakers, kOutputVolume, 0.1f);
    hal->setDefaultOutput(headset);
    loop->advanceBy(seconds(1));
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace brevanto::testing
