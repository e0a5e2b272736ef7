// A phone's switch requests through the model, with the switches the helper wires for the
// desktop it runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GoldenDarkMode.h"
#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "mac/MacSwitches.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPreferences.h"

namespace brevanto::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Runs a HelperModel over fakes: a request goes in through send() or handle(), its reply comes
// back through a completion, and state changes show up as pushes on the fake server. Queued work
// waits until the manual loop is run, which lets a test look at the moment between asking and
// doing.
class SwitchModelTest : public ::testing::Test {
protected:
    void build(std::shared_ptr<PlatformBundle> platform) {
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        // Just the switches are taken from the wired controllers; the others stay as the fakes
        // supply them. The platform given to build() therefore decides which switch services there
        // are.
        environment.controllers.macSwitches = wireControllers(platform, fakes.defaults).macSwitches;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->runUntilIdle();
    }
    // The model goes first, while the fakes and their loop still exist. The loop is then drained
    // so that work left in the queue ends before the members are destroyed.
    ~SwitchModelTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request); }

    std::vector<std::vector<SwitchState>> switchPushes() const {
        std::vector<std::vector<SwitchState>> pushes;
        // Pushes of other kinds are passed over. The result is a copy, so a list taken earlier
        // does not grow with later pushes.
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
    teachGoldenDarkMode(fakes.desktop);
    // With System Events running and consent given, the set goes on to the script without the
    // start-up wait or a prompt.
    SimulatedApps(fakes.desktop).launch({"com.apple.systemevents", "System Events"});
    SimulatedAutomation(fakes.desktop).setConsent("com.apple.systemevents", AutomationPermission::allowed);
    build(platform);
    ASSERT_TRUE(fakes.server);
    const auto before = switchPushes().size();
    // Asserted rather than expected, since the next line calls back(), which is undefined on an
    // empty list.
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

TEST_F(SwitchModelTest, AnotherPhonesPingIsAnsweredWhileReadsAndTheLockWaitOnTheSwitchesQueue) {
    build(simulatedPlatform(fakes.desktop));
    // Without this trust the lock is refused and posts no keys.
    fakes.trust(true);
    SimulatedBlockingCalls calls(fakes.desktop);
    // Recording starts after build(), so the blocking calls of the model's first read stay out of
    // the list.
    calls.record(true);
    std::vector<Message> replies;
    std::vector<std::string> names;
    // Names and replies grow together, so an index into one fits the other. The label is captured
    // by value because the parameter is gone when the reply arrives.
    const auto record = [&](const char* what) {
        return [&, what](Message reply) {
            names.push_back(std::string(what) + " " + std::string(reply.name()));
            replies.push_back(std::move(reply));
        };
    };
    model->handle(msg::switchSet{MacSwitch::screenSaverEnabled, false}, ClientID{1}, record("set"));
    model->handle(msg::switchesGet{}, ClientID{1}, record("get"));
    model->handle(msg::macAction{MacAction::lock}, ClientID{1}, record("lock"));
    model->handle(msg::ping{}, ClientID{2}, record("ping"));
    EXPECT_THAT(names, ElementsAre("ping pong")) << "the other phone is answered while the switches wait";
    EXPECT_THAT(calls.calls(), IsEmpty()) << "nothing blocking ran in the handlers";

    fakes.loop->runUntilIdle();
    // The set answers after its own read of the result; the get and the lock had theirs first.
    EXPECT_THAT(names, ElementsAre("ping pong", "get switches", "lock done", "set done"));
    // Reply 0 is the pong and reply 1 the get; position 4 in the states is screenSaverEnabled.
    EXPECT_FALSE(replies[1].get<msg::switches>()->value[4].on) << "the read waited for the change asked before it";
    EXPECT_EQ(SimulatedKeys(fakes.desktop).journal().size(), 2u) << "the lock's key down and up";
    EXPECT_THAT(calls.calls(), Each(Field(&BlockingCall::where, std::string(mac::MacSwitches::queueLabel))));
    EXPECT_TRUE(fakes.recorder->has("log: [action] lock"));
}

}  // namespace
}  // namespace brevanto::testing
