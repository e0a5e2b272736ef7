// The simulated sound system keeps the links the audio code relies on: listeners identified by
// their block and run on their queue, one world for every reader, the meter's device listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "audio/AudioControl.h"
#include "audio/AudioProperties.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// GoogleTest builds a new fixture object for each test, so a test adds the devices it needs before
// it reads or listens.
class SimulatedAudioTest : public ::testing::Test, protected AudioWorld {
protected:
    // The block holds count and onQueue by reference, so both must outlive its registration.
    // onQueue keeps the answer of the latest run alone. Each call makes a new shared pointer and
    // therefore a block with its own identity.
    AudioListenerBlock counting(int& count, ExecutorPtr queue, bool& onQueue) {
        return std::make_shared<const std::function<void()>>([&count, queue, &onQueue] {
            ++count;
            onQueue = queue->isCurrent();
        });
    }
};

TEST_F(SimulatedAudioTest, AListenerRemovedByItsBlockNoLongerRuns) {
    const auto speakers = hal->addDevice(output("Speakers"));
    auto queue = loop->makeQueue("listeners");
    int kept = 0;
    int removed = 0;
    bool keptOnQueue = false;
    bool removedOnQueue = false;
    // The pointers are kept because removal has to name the very block that was registered.
    auto keptBlock = counting(kept, queue, keptOnQueue);
    auto removedBlock = counting(removed, queue, removedOnQueue);
    ASSERT_EQ(hal->addPropertyListenerBlock(speakers, kOutputVolume, queue, keptBlock), audiohal::noErr);
    ASSERT_EQ(hal->addPropertyListenerBlock(speakers, kOutputVolume, queue, removedBlock), audiohal::noErr);

    // An equal but different block, or another queue, removes nothing.
    auto lookalike = std::make_shared<const std::function<void()>>(*removedBlock);
    // The copy has the same callable inside but another address, and the address is what
    // identifies a block.
    EXPECT_NE(hal->removePropertyListenerBlock(speakers, kOutputVolume, queue, lookalike), audiohal::noErr);
    EXPECT_NE(hal->removePropertyListenerBlock(speakers, kOutputVolume, loop->makeQueue("other"), removedBlock),
              audiohal::noErr);
    // This succeeds only if the two refused removals above left the registration in place.
    EXPECT_EQ(hal->removePropertyListenerBlock(speakers, kOutputVolume, queue, removedBlock), audiohal::noErr);

    hal->setFloat(speakers, kOutputVolume, 0.2f);
    // Blocks run on their queue, so the loop has to drain before the counts mean anything.
    loop->runUntilIdle();
    EXPECT_EQ(kept, 1);
    EXPECT_TRUE(keptOnQueue) << "a block runs on the queue it was registered with";
    EXPECT_EQ(removed, 0);
}

// The volume goes from 0.5 to 0.3, to 0.3 again and then to 0.8, so two of the three writes are
// changes and the count ends at 2.
TEST_F(SimulatedAudioTest, ListenersRunForWritesAndOutsideChangesButNotForTheSameValue) {
    const auto speakers = hal->addDevice(output("Speakers", 0.5f));
    // AudioControl is given no device and acts on the default output, so without this line
    // setVolume would not reach the speakers that the listener watches.
    hal->setDefaultOutput(speakers);
    auto queue = loop->makeQueue("listeners");
    int count = 0;
    bool onQueue = false;
    hal->addPropertyListenerBlock(speakers, kOutputVolume, queue, counting(count, queue, onQueue));

    audio::AudioControl control(hal);
    // setVolume answers with an optional error, so nullopt means that the write went through.
    EXPECT_EQ(control.setVolume(0.3f), std::nullopt);
    loop->runUntilIdle();
    EXPECT_EQ(count, 1);
    // This write goes straight to the simulated hardware, as a change from outside the control
    // would.
    hal->setFloat(speakers, kOutputVolume, 0.3f);
    loop->runUntilIdle();
    EXPECT_EQ(count, 1) << "nothing changed";
    hal->setFloat(speakers, kOutputVolume, 0.8f);
    loop->runUntilIdle();
    EXPECT_EQ(count, 2);
}

TEST_F(SimulatedAudioTest, TheMetersAggregateDeviceIsListedWhileItExists) {
    const auto speakers = hal->addDevice(output("Speakers"));
    hal->setDefaultOutput(speakers);
    // createAggregateDevice hands back the new device's ID through this variable, and the later
    // destroy needs that ID.
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hal->createAggregateDevice({"Brevanto level", "uid-1", true}, aggregate), audiohal::noErr);
    audio::AudioControl control(hal);
    // The speakers are output only, so the aggregate device is the one input listed.
    EXPECT_THAT(control.readState().inputs, ElementsAre(AudioDevice{aggregate, "Brevanto level", "uid-1", "aggr"}));

    EXPECT_EQ(hal->destroyAggregateDevice(aggregate), audiohal::noErr);
    // The same control sees the device disappear, so readState() reads the world again instead of
    // keeping an earlier list.
    EXPECT_TRUE(control.readState().inputs.empty());
    // The ID is dead after the first destroy, and a second one reports an error instead of passing
    // silently.
    EXPECT_EQ(hal->destroyAggregateDevice(aggregate), audiohal::badObject);
}

TEST_F(SimulatedAudioTest, ARemovedDefaultMovesToTheNextDeviceOfItsKind) {
    const auto speakers = hal->addDevice(output("Speakers"));
    const auto mic = hal->addDevice(input("Mic", false, 0.5f));
    const auto headset = hal->addDevice(output("Headset"));
    hal->setDefaultOutput(headset);
    hal->setDefaultInput(mic);
    // The microphone was added between the two outputs, yet the default goes to the speakers,
    // because a replacement must be of the same kind.
    hal->removeDevice(headset);
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kDefaultOutput), speakers);
    hal->removeDevice(mic);
    // With no other input left, the default becomes 0, the ID that stands for no device.
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kDefaultInput), 0u);
    EXPECT_THAT(hal->devices(), ElementsAre(speakers));
}

// The object is looked up first, then the property, then the size. Each call gets one of these
// wrong, so each status has a single cause.
TEST_F(SimulatedAudioTest, ReadsAnswerTheStatusCodesOfTheSystem) {
    const auto speakers = hal->addDevice(output("Speakers"));
    std::uint32_t size = 4;
    float value = 0;
    EXPECT_EQ(hal->getPropertyData(0, kOutputVolume, size, &value), audiohal::badObject);
    EXPECT_EQ(hal->getPropertyData(speakers, kInputVolume, size, &value), audiohal::unknownProperty);
    // A volume is a four-byte float, so a size of 2 is refused for reading and for writing alike.
    size = 2;
    EXPECT_EQ(hal->getPropertyData(speakers, kOutputVolume, size, &value), audiohal::badPropertySize);
    EXPECT_EQ(hal->setPropertyData(speakers, kOutputVolume, 2, &value), audiohal::badPropertySize);
    // hasProperty has no status to return, so an unknown object simply counts as lacking the
    // property.
    EXPECT_FALSE(hal->hasProperty(0, kOutputVolume));
}

TEST_F(SimulatedAudioTest, ProcessObjectsShowWhoUsesAudio) {
    const auto zoom = hal->addProcess({4242, std::string("us.zoom.xos"), true});
    // This process has no bundle identifier, which is different from having an empty one.
    const auto helper = hal->addProcess({77, std::nullopt, false});
    const auto processes = audiohal::address(audiohal::processes);
    // A list is read in two calls: the first tells its size in bytes, the second fills a buffer of
    // that size. IDs take four bytes, so two processes give 8 bytes and two entries.
    std::uint32_t size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(audiohal::systemObject, processes, size), audiohal::noErr);
    std::vector<AudioObjectID> ids(size / 4);
    ASSERT_EQ(hal->getPropertyData(audiohal::systemObject, processes, size, ids.data()), audiohal::noErr);
    EXPECT_THAT(ids, ElementsAre(zoom, helper));

    EXPECT_EQ(audio::readUInt32Property(*hal, zoom, audiohal::address(audiohal::processPID)), 4242u);
    EXPECT_EQ(audio::readUInt32Property(*hal, zoom, audiohal::address(audiohal::processRunningInput)), 1u);
    EXPECT_EQ(audio::readUInt32Property(*hal, helper, audiohal::address(audiohal::processRunningInput)), 0u);
    std::optional<std::string> bundle;
    EXPECT_EQ(hal->getStringProperty(zoom, audiohal::address(audiohal::processBundleID), bundle), audiohal::noErr);
    EXPECT_EQ(bundle, "us.zoom.xos");
    // A missing bundle identifier makes the property itself absent, so callers can ask before they
    // read.
    EXPECT_FALSE(hal->hasProperty(helper, audiohal::address(audiohal::processBundleID)));

    hal->removeProcess(zoom);
    ASSERT_EQ(hal->getPropertyDataSize(audiohal::systemObject, processes, size), audiohal::noErr);
    // One remaining ID takes four bytes; the removed process leaves no gap in the list.
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(hal->hasProperty(zoom, audiohal::address(audiohal::processPID)));

    auto mic = input("Mic", false, 0.5f);
    // The flag is set on the description before addDevice, so the device is already running when
    // it appears.
    mic.running = true;
    const auto micID = hal->addDevice(mic);
    EXPECT_EQ(audio::readUInt32Property(*hal, micID, audiohal::address(audiohal::runningSomewhere)), 1u);
}

TEST_F(SimulatedAudioTest, TheDemoWorldHasDefaultDevicesAPhoneCanChange) {
    // The seeding has to come before the read, since the state is compared with the seeded
    // devices.
    seedDemoAudio(world);
    audio::AudioControl control(hal);
    const AudioState state = control.readState();
    EXPECT_EQ(state.outputs.size(), 3u);
    EXPECT_EQ(state.inputs.size(), 2u);
    // The default devices are optional, so this check guards the dereference that follows.
    ASSERT_TRUE(state.defaultOutputDevice());
    EXPECT_EQ(state.defaultOutputDevice()->kind(), AudioDevice::Kind::builtIn);
    ASSERT_TRUE(state.defaultInputDevice());
    EXPECT_TRUE(state.volumeSettable);
    EXPECT_EQ(state.micMuteMethod, "mute");
    EXPECT_EQ(control.setVolume(0.2f), std::nullopt);
    // The float is compared exactly, so the volume must come back without being rounded to steps
    // on the way.
    EXPECT_EQ(control.readState().volume, 0.2f);
}

}  // namespace
}  // namespace brevanto::testing
