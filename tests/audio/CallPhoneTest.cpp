// A Zoom call on the simulated desktop reaches a paired phone over 127.0.0.1 as a call push with
// its actions, and the phone's mute toggles Zoom's own button: the whole helper, with the call
// monitor and audio controllers wired as in the running helper.
#include <gtest/gtest.h>

#include "HelperFixture.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedCallApps.h"
#include "platform/sim/SimulatedPlatform.h"

namespace brevanto::e2e {
namespace {

// Drives the helper from the phone's side while the desktop behind it is simulated. adjust() puts
// that desktop and the controllers wired to it into the environment, and the test body then pairs
// a phone, starts a call and reads what was pushed. The test acts on the desktop through callApps
// and checks the mute twice: in the desktop's own state and in the pushes the phone received.
// world is the one desktop they all share.
class CallPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        world = SimulatedDesktop::create(Runtime::real(environment.mainLoop));
        SimulatedAccessibility(world).setTrusted(true);
        SimulatedAudio audio(world);
        mic = audio.addDevice(SimulatedAudioDevice::input("Mic", "mic", fourCC("bltn"), false, 0.5f));
        audio.setDefaultInput(mic);
        callApps = std::make_unique<SimulatedCallApps>(world);

        environment.platform = simulatedPlatform(world);
        // Just the three audio controllers are taken from the wired set; whatever else the
        // environment holds in controllers stays as it was.
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.callMonitor = wired.callMonitor;
    }

    // The call pushes with Zoom's state.
    std::vector<CallState> zoomPushes(ControlPhone& phone) const {
        // Keeps the order of pushesOf, which the test relies on when it takes front() and back().
        std::vector<CallState> states;
        for (const auto& push : phone.pushesOf<msg::call>()) {
            if (push.value.app == CallApp::zoom) states.push_back(push.value);
        }
        return states;
    }

    SimulatedDesktopPtr world;
    std::unique_ptr<SimulatedCallApps> callApps;
    AudioObjectID mic = 0;
};

TEST_F(CallPhoneTest, AZoomCallReachesThePhoneAndItsMuteFlipsZoomsButton) {
    const PairingResult paired = pair("PHONE-A", "Anna");
    auto phone = helloPhone("PHONE-A", paired.key, "Anna");

    const SimulatedCall zoom = callApps->launchZoom();
    callApps->joinAudio(zoom, mic, std::string("us.zoom.xos"));
    // Has to be an ASSERT, because front() on the next line needs at least one push.
    ASSERT_TRUE(changes->waitUntil([&] { return !zoomPushes(*phone).empty(); })) << "no call push";
    const CallState state = zoomPushes(*phone).front();
    EXPECT_TRUE(state.micInUse);
    EXPECT_EQ(state.appName, "Zoom");
    EXPECT_EQ(state.muted, false);
    EXPECT_EQ(state.actions, (std::vector<CallAction>{CallAction::toggleMute, CallAction::toggleCamera,
                                                      CallAction::toggleHand, CallAction::leave}));
    EXPECT_EQ(state.micApps, std::vector<std::string>{"us.zoom.xos"});

    const Message reply = phone->answer(msg::callAction{CallAction::toggleMute});
    ASSERT_TRUE(reply.get<msg::done>()) << reply.name();
    EXPECT_TRUE(callApps->muted(zoom.pid));
    // The label names what a press would do next, so a muted microphone reads "Unmute".
    const auto description = SimulatedAccessibility(world).attributes(zoom.microphone).at("AXDescription");
    EXPECT_EQ(std::get<std::string>(description), "Unmute my audio");
    ASSERT_TRUE(changes->waitUntil([&] {
        // The unmuted push from joining can still be in the list, so the last entry is tested,
        // after the empty check that back() needs.
        const auto pushes = zoomPushes(*phone);
        return !pushes.empty() && pushes.back().muted == true;
    })) << "no push of the muted state";
}

}  // namespace
}  // namespace brevanto::e2e
