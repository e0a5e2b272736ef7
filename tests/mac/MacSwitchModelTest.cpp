// A phone's switch requests through the model, with the switches the helper wires for the
// desktop it runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPreferences.h"

namespace brevanto::testing {
namespace {

class SwitchModelTest : public ::testing::Test {
protected:
    void build(std::shared_ptr<PlatformBundle> platform) {
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        environment.controllers.macSwitches = wireControllers(platform, fakes.defaults).macSwitches;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->runUntilIdle();
    }
    ~SwitchModelTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request); }

    std::vector<std::vector<SwitchState>> switchPushes() const {
        std::vector<std::vector<SwitchState>> pushes;
        for (const auto& message : fakes.server->pushes) {
            if (const auto* push = message.get<msg::switches>()) pushes.push_back(push->value);
        }
        return pushes;
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HelperModel> model;
};

TEST_F(SwitchModelTest, OnTheSimulatedDesktopDarkModeOnIsFollowedByASwitchesPush) {
    auto platform = simulatedPlatform(fakes.desktop);
    SimulatedApps(fakes.desktop).launch({"com.apple.systemevents", "System Events"});
    SimulatedAutomation(fakes.desktop).setConsent("com.apple.systemevents", AutomationPermission::allowed);
    build(platform);
    ASSERT_TRUE(fakes.server);
    const auto before = switchPushes().size();
    ASSERT_GE(before, 1u) << "the first read is pushed";
    EXPECT_FALSE(switchPushes().back()[0].on);

    const Message reply = send(msg::switchSet{MacSwitch::darkMode, true});
    EXPECT_TRUE(reply.get<msg::done>()) << reply.name();
    EXPECT_TRUE(SimulatedPreferences(fakes.desktop).dark());
    const auto pushes = switchPushes();
    ASSERT_GT(pushes.size(), before);
    EXPECT_EQ(pushes.back()[0], (SwitchState{MacSwitch::darkMode, true, false}));

    const Message states = send(msg::switchesGet{});
    ASSERT_TRUE(states.get<msg::switches>());
    EXPECT_TRUE(states.get<msg::switches>()->value[0].on);
    EXPECT_EQ(model->switchStates->size(), 6u);
}

TEST_F(SwitchModelTest, WithoutTheSwitchesServicesASetAnswersAFailure) {
    build(basicPlatform(Runtime::manual(fakes.loop)));
    const Message reply = send(msg::switchSet{MacSwitch::darkMode, true});
    ASSERT_TRUE(reply.get<msg::failure>()) << reply.name();
    EXPECT_FALSE(reply.get<msg::failure>()->value.empty());
}

}  // namespace
}  // namespace brevanto::testing
