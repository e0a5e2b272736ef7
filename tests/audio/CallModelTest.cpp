// A phone's call requests through the model with the helper's own call monitor and audio
// control on the simulated desktop: a call app whose mute cannot be read falls back to the
// system's input mute through the closures the model installs.
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedCallApps.h"

namespace brevanto::testing {
namespace {

// Used to read the mute from the simulated device itself, so the test does not rely on what the
// model reports about it.
constexpr AudioPropertyAddress kInputMute = audiohal::address(audiohal::mute, audiohal::scopeInput);

class CallModelTest : public ::testing::Test {
protected:
    // The microphone exists and is the default input before the model starts. Only the three audio
    // and call controllers are the helper's own; the rest of the environment comes from the fakes.
    CallModelTest() {
        fakes.trust(true);
        micID = hal->addDevice(SimulatedAudioDevice::input("Mic", "mic", fourCC("bltn"), false, 0.6f));
        hal->setDefaultInput(micID);

        HelperEnvironment environment = fakes.environment();
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.callMonitor = wired.callMonitor;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->advanceBy(seconds(1));
    }
    // The model goes first, then the loop is drained, so that work left over from its end runs
    // while the loop and the simulated hardware still exist.
    ~CallModelTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    // The order of the pushes is kept, so back() is the newest state sent out.
    std::vector<CallState> callPushes() const {
        std::vector<CallState> states;
        for (const auto& message : fakes.server->pushes) {
            if (const auto* call = message.get<msg::call>()) states.push_back(call->value);
        }
        return states;
    }

    // Declared first because the simulated audio and call apps below are built on its desktop, and
    // members are initialised in the order of declaration.
    Fakes fakes;
    std::shared_ptr<SimulatedAudio> hal = std::make_shared<SimulatedAudio>(fakes.desktop);
    SimulatedCallApps callApps{fakes.desktop};
    AudioObjectID micID = 0;
    std::shared_ptr<HelperModel> model;
};

TEST_F(CallModelTest, AMissingMuteStateFallsBackToTheSystemMute) {
    const auto zoom = callApps.launchZoom();
    // "Audio" says neither mute nor unmute, so Zoom's button is present but its state cannot be
    // told.
    SimulatedAccessibility(fakes.desktop).set(zoom.microphone, "AXDescription", std::string("Audio"));
    callApps.joinAudio(zoom, micID, std::string("us.zoom.xos"));
    fakes.loop->advanceBy(seconds(10));

    const Message before = replyTo(*model, *fakes.loop, msg::callGet{});
    ASSERT_TRUE(before.get<msg::call>()) << before.name();
    const CallState& state = before.get<msg::call>()->value;
    EXPECT_EQ(state.app, CallApp::zoom);
    EXPECT_EQ(state.muted, false) << "the microphone's own mute";

    std::optional<Message> reply;
    // The answer comes through a callback, so the loop has to run before the reply can be checked.
    // The state was not muted, so the toggle must write 1 to the device.
    model->handle(msg::callAction{CallAction::toggleMute}, ClientID{1}, [&](Message m) { reply = std::move(m); });
    fakes.loop->runUntilIdle();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->get<msg::done>()) << reply->name();
    EXPECT_EQ(hal->uint32Value(micID, kInputMute), 1u);
    EXPECT_FALSE(callApps.muted(zoom.pid)) << "Zoom's own button is left alone";

    // A virtual second leaves time for the reading that follows an action to reach the pushes.
    fakes.loop->advanceBy(seconds(1));
    const auto pushes = callPushes();
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().muted, true);
}

// No app has joined the audio here, so the action is refused before any mute is touched.
TEST_F(CallModelTest, NoCallWithoutAMicrophoneInUse) {
    const Message reply = replyTo(*model, *fakes.loop, msg::callAction{CallAction::toggleMute});
    ASSERT_TRUE(reply.get<msg::failure>()) << reply.name();
    EXPECT_EQ(reply.get<msg::failure>()->value, "no call");
}

}  // namespace
}  // namespace brevanto::testing
