// A phone's links through the model, with the buttons the helper wires, on the simulated
// desktop whose opener takes its time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "mac/MacButtons.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedPlatform.h"

namespace brevanto::testing {
namespace {

using ::testing::Each;
using ::testing::UnorderedElementsAre;

class LinksModelTest : public ::testing::Test {
protected:
    // The buttons are the real ones over the simulated desktop. The catalog and the call recorder
    // made in the test use that same desktop, so they steer and observe what the buttons do.
    LinksModelTest() {
        auto platform = simulatedPlatform(fakes.desktop);
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        environment.controllers.macButtons = wireControllers(platform, fakes.defaults).macButtons;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->runUntilIdle();
    }
    ~LinksModelTest() override {
        // The model ends before the loop's last run and before the fakes it was built on.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HelperModel> model;
};

TEST_F(LinksModelTest, ASlowOpenerDoesNotDelayAnotherPhonesPing) {
    // Set up before the first link is sent, so that each opening takes the 1.5 seconds.
    SimulatedAppCatalog catalog(fakes.desktop);
    catalog.setOpenURLTime(milliseconds(1500));
    SimulatedBlockingCalls calls(fakes.desktop);
    calls.record(true);

    std::vector<std::string> answered;
    const auto record = [&](std::string what) {
        // The label is captured by value because the reply comes long after record() has returned.
        return [&answered, what](Message reply) { answered.push_back(what + " " + std::string(reply.name())); };
    };
    for (int i = 0; i < 10; ++i) {
        model->handle(msg::linkOpen{"https://example.com/" + std::to_string(i)}, ClientID{1}, record(std::to_string(i)));
    }
    model->handle(msg::linkOpen{"javascript:alert(1)"}, ClientID{1}, record("script"));
    // Sent last and by another client, behind ten links that take 15 seconds together.
    model->handle(msg::ping{}, ClientID{2}, record("ping"));
    // Runs what is due without moving the clock, so the first link is still being opened.
    fakes.loop->runUntilIdle();
    EXPECT_THAT(answered, UnorderedElementsAre("script failure", "ping pong"))
        << "the other phone and a refused link are answered while the opener works";

    fakes.loop->advanceBy(milliseconds(1500));
    // The refused link, the ping and link 0.
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered.back(), "0 done");
    // Nine links remain at 1.5 seconds each; with them come 12 answers, the refused link and the
    // ping included.
    fakes.loop->advanceBy(milliseconds(1500 * 9));
    ASSERT_EQ(answered.size(), 12u);
    EXPECT_EQ(answered.back(), "9 done") << "links are opened one after another, in order";
    EXPECT_EQ(catalog.openedURLs().size(), 10u);
    // The refused link does not reach the opener, and no recorded blocking call ran outside the
    // links queue.
    EXPECT_THAT(calls.calls(), Each(BlockingCall{"catalog.openURL", mac::MacButtons::kLinksQueueLabel}));
    // A refused link is logged with a question mark in place of its address.
    EXPECT_TRUE(fakes.recorder->has("log: [links] open ?: links: not allowed"));
    EXPECT_TRUE(fakes.recorder->has("log: [links] open example.com"));
}

}  // namespace
}  // namespace brevanto::testing
