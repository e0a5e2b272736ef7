// The model as the helper makes it: its version, model name and status sampler are the real
// ones, so the start line, the advertised TXT record and macStatusGet carry this machine's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "mac/MacInfo.h"
#include "platform/linux/LinuxHardwareModel.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Runs the helper model on fakes, except for the three factories under test.
class HelperWiringTest : public ::testing::Test {
protected:
    // The factories are swapped before the model is made, because the model is built from this
    // environment. Whatever is not replaced here stays as the fakes supply it.
    HelperWiringTest() {
        const ControllerFactory production = machineControllers();
        environment.controllers.appInfo = production.appInfo;
        environment.controllers.macInfo = production.macInfo;
        environment.controllers.macStatusSampler = production.macStatusSampler;
        model = std::make_shared<HelperModel>(environment);
    }
    ~HelperWiringTest() override {
        // The model goes first, then the loop runs what its end left queued, while the fakes still
        // exist.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return replyTo(*model, *fakes.loop, request); }

    // Declared first and so destroyed last: the log capture and the environment are made from it.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    HelperEnvironment environment = fakes.environment();
    std::shared_ptr<HelperModel> model;
};

TEST_F(HelperWiringTest, TheStartLineAndTheTxtRecordCarryTheBuildVersionAndThisMachinesModel) {
    // Read by the same function from the real hardware, so the expectation holds on whichever
    // machine runs the test.
    const std::string modelName = mac::MacInfo::readModelName(LinuxHardwareModel());
    model->start();

    ASSERT_FALSE(logs.lines().empty());
    EXPECT_THAT(logs.lines().front(), HasSubstr("(" + modelName + ") id "));
    // The version macro is a string literal, joined with its neighbours at compile time.
    EXPECT_THAT(logs.lines().front(), HasSubstr(", helper " BREVANTO_EXPECTED_VERSION ", accessibility "));
    ASSERT_TRUE(fakes.server);
    EXPECT_THAT(fakes.server->config.txt, ElementsAre(Pair("model", modelName), Pair("app", BREVANTO_EXPECTED_VERSION)));
}

TEST_F(HelperWiringTest, MacStatusGetAnswersWithThisMachinesFigures) {
    model->start();
    const Message reply = send(msg::macStatusGet{});
    const auto* answer = reply.get<msg::macStatus>();
    ASSERT_TRUE(answer) << reply.name();
    const MacStatus& status = answer->value;
    EXPECT_GT(status.storageTotal, 0);
    EXPECT_GT(status.storageFree, 0);
    ASSERT_TRUE(status.memoryTotal);
    EXPECT_GT(*status.memoryTotal, 0);
    ASSERT_TRUE(status.memoryUsed);
    EXPECT_GT(*status.memoryUsed, 0);
    EXPECT_TRUE(status.thermal);
    // Processor load and network rates are differences between two readings, so one request cannot
    // give them yet.
    EXPECT_FALSE(status.cpu) << "the first request only sets the baselines";
    EXPECT_FALSE(status.netIn);

    // Sampling runs on the model's loop and stops by itself once phones stop asking.
    fakes.loop->advanceBy(seconds(2.5));
    const Message later = send(msg::macStatusGet{});
    ASSERT_TRUE(later.get<msg::macStatus>());
    EXPECT_TRUE(later.get<msg::macStatus>()->value.netIn) << "the interface listing failed";
    // After 25 seconds without a request the earlier baseline is gone, so this request is again a
    // first one and has no network rate.
    fakes.loop->advanceBy(seconds(25.0));
    EXPECT_FALSE(send(msg::macStatusGet{}).get<msg::macStatus>()->value.netIn);
}

}  // namespace
}  // namespace brevanto::testing
