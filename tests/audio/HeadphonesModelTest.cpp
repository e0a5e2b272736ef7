// A phone connects paired headphones through the model on the simulated desktop: the connect's
// answer, and the new output becoming the Mac's output once it shows up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedBluetooth.h"

namespace brevanto::testing {
namespace {

// Runs a HelperModel with wired audio controllers over simulated audio and Bluetooth that share
// one desktop, which is how a Bluetooth connect can bring up an audio output. The tests move the
// time themselves by advancing the loop in `fakes`.
class HeadphonesModelTest : public ::testing::Test {
protected:
    HeadphonesModelTest() {
        speakersID = hal->addDevice(SimulatedAudioDevice::output("Speakers", "speakers", fourCC("bltn"), 0.5f));
        hal->setDefaultOutput(speakersID);
        bluetooth->pair({4, false, "a1-b2-c3-d4-e5-f6", "Studio Buds"});
        // Paired like the other one, but its connect is set to fail with this error.
        bluetooth->pair({4, false, "a1-b2-c3-d4-e5-00", "Refusing Buds"}, Bluetooth::generalError);

        HelperEnvironment environment = fakes.environment();
        const ControllerFactory wired = wireControllers(environment.platform);
        // Only the two audio controllers come from the wiring; the other controllers stay as the
        // fakes supply them.
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        // The connect runs on a pool on virtual time.
        environment.backgroundPool = fakes.loop->makePool();
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->advanceBy(seconds(1));
    }
    ~HeadphonesModelTest() override {
        // The model goes first, then the work still waiting in the loop runs while the fakes
        // exist.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return replyTo(*model, *fakes.loop, request); }

    std::size_t logged(const std::string& line) const {
        const auto lines = logs.lines();
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }

    // Searches the model's state, not the simulated audio, so an output the model has not taken in
    // yet gives nothing.
    std::optional<AudioObjectID> outputWithUid(const std::string& uid) {
        for (const auto& device : model->audio()->readState().outputs) {
            if (device.uid == uid) return device.id;
        }
        return std::nullopt;
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<SimulatedAudio> hal = std::make_shared<SimulatedAudio>(fakes.desktop);
    std::shared_ptr<SimulatedBluetooth> bluetooth = std::make_shared<SimulatedBluetooth>(fakes.desktop);
    AudioObjectID speakersID = 0;
    std::shared_ptr<HelperModel> model;
};

TEST_F(HeadphonesModelTest, PairedHeadphonesAreTheModelsToOffer) {
    // Refusing Buds was paired second but is expected first, so the list is not in pairing order.
    EXPECT_THAT(model->audio()->pairedHeadphones(),
                ::testing::ElementsAre(Headphones{"Refusing Buds", "a1-b2-c3-d4-e5-00"},
                                       Headphones{"Studio Buds", "a1-b2-c3-d4-e5-f6"}));
}

TEST_F(HeadphonesModelTest, TheConnectedOutputBecomesTheOutputHalfASecondLater) {
    // The request has the address in capitals with colons, the pairing in lower case with dashes;
    // the two must still match.
    const Message reply = send(msg::headphonesConnect{"A1:B2:C3:D4:E5:F6"});
    EXPECT_TRUE(reply.get<msg::done>());
    EXPECT_EQ(logged("[bluetooth] connecting A1:B2:C3:D4:E5:F6"), 1u);

    // The output arrives 0.5 s after the connect; the wait looks every 0.25 s.
    fakes.loop->advanceBy(milliseconds(499));
    // One millisecond before the arrival the speakers must still be the default output.
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, audiohal::address(audiohal::defaultOutput)), speakersID);
    // 799 ms in all: past the arrival at 500 ms and long enough for one more look after it.
    fakes.loop->advanceBy(milliseconds(300));
    const auto buds = outputWithUid("A1-B2-C3-D4-E5-F6:output");
    ASSERT_TRUE(buds);
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, audiohal::address(audiohal::defaultOutput)), *buds);
    EXPECT_EQ(logged("[bluetooth] Studio Buds is the output"), 1u);
    // The count has to stay at one, so the switch is not announced again later.
    fakes.loop->advanceBy(seconds(15));
    EXPECT_EQ(logged("[bluetooth] Studio Buds is the output"), 1u);
}

TEST_F(HeadphonesModelTest, FailedConnectsAnswerThePhoneAndStartNoWait) {
    const struct {
        const char* address;
        const char* failure;
    } cases[] = {
        {"a1-b2-c3-d4-e5-00", "headphones: openConnection 0xe00002bc"},
        {"99:99:99:99:99:99", "headphones: unknown device 99:99:99:99:99:99"},
    };
    // One device refuses the connection and the other was never paired; each answer carries its
    // own reason.
    for (const auto& c : cases) {
        const Message reply = send(msg::headphonesConnect{c.address});
        const auto* failure = reply.get<msg::failure>();
        ASSERT_TRUE(failure) << c.address;
        EXPECT_EQ(failure->value, c.failure);
    }
    fakes.loop->advanceBy(seconds(15));
    // After 15 s of virtual time neither device may have left a line about an output that did not
    // appear.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("but no output appeared"), std::string::npos) << line;
}

}  // namespace
}  // namespace brevanto::testing
