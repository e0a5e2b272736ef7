// A paired phone changes the volume over 127.0.0.1: the whole helper (real server, model, the
// audio controllers) runs on the simulated desktop, and the phone sees the change come back as
// one audio push.
#include <gtest/gtest.h>

#include "HelperFixture.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedPlatform.h"

namespace brevanto::e2e {
namespace {

constexpr AudioPropertyAddress kOutputVolume = audiohal::address(audiohal::volume, audiohal::scopeOutput);

class AudioPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        world = SimulatedDesktop::create(Runtime::real(environment.mainLoop));
        hal = std::make_shared<SimulatedAudio>(world);
        speakersID = hal->addDevice(SimulatedAudioDevice::output("Speakers", "speakers", fourCC("bltn"), 0.5f));
        hal->setDefaultOutput(speakersID);

        environment.platform = simulatedPlatform(world);
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
    }

    SimulatedDesktopPtr world;
    std::shared_ptr<SimulatedAudio> hal;
    AudioObjectID speakersID = 0;
};

TEST_F(AudioPhoneTest, VolumeSetReachesTheDeviceAndComesBackAsOnePush) {
    const PairingResult paired = pair("PHONE-A", "Anna");
    auto phone = helloPhone("PHONE-A", paired.key, "Anna");

    const Message before = phone->answer(msg::audioGet{});
    ASSERT_TRUE(before.get<msg::audio>()) << before.name();
    EXPECT_EQ(before.get<msg::audio>()->value.volume, 0.5f);

    EXPECT_TRUE(phone->answer(msg::volumeSet{0.3f}).get<msg::done>());
    EXPECT_EQ(hal->floatValue(speakersID, kOutputVolume), 0.3f);

    ASSERT_TRUE(changes->waitUntil([&] { return !phone->pushesOf<msg::audio>().empty(); })) << "no audio push";
    // A round trip after the push: anything the helper pushed before its reply has arrived.
    EXPECT_TRUE(phone->answer(msg::ping{}).get<msg::pong>());
    const auto pushes = phone->pushesOf<msg::audio>();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].value.volume, 0.3f);
}

}  // namespace
}  // namespace brevanto::e2e
