/*
 * Follows the helper's life cycle through one ordered record of events: launch, SIGTERM, SIGINT
 * and normal quit. The delegate gets hooks that record their calls and keep the signal handlers,
 * so a test can fire a signal by calling a function and no process really exits. Work is posted to
 * a fake loop and run until idle, which keeps the order repeatable. Most shutdown tests clear the
 * record after launch, so the expected list holds only what the shutdown did.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeStatusItem.h"
#include "ModelFakes.h"
#include "core/app/HelperDelegate.h"
#include "core/app/PanelModel.h"
#include "core/model/HelperModel.h"
#include "core/app/StatusItemController.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HelperDelegateTest : public ::testing::Test {
protected:
    HelperDelegate::Hooks hooks() {
        HelperDelegate::Hooks hooks;
        hooks.registerFonts = [r = fakes.recorder] { (*r)("fonts"); };
        // Notes whether the model already has its server at this moment, which is how the launch
        // test knows that the model started first.
        hooks.makeStatusItem = [this](const std::shared_ptr<HelperModel>& model) {
            (*fakes.recorder)(std::string("statusItem server=") + (model->server() ? "set" : "unset"));
            return StatusItemController::create(PanelModel::create(model, fakes.loop), std::make_shared<FakeStatusItem>());
        };
        hooks.installSigterm = [this](Job handler) -> std::shared_ptr<void> {
            (*fakes.recorder)("sigterm installed");
            sigtermHandler = std::move(handler);
            // Any non-null pointer will do: the delegate keeps it as its signal source, and the
            // tests only check that it is set.
            return std::make_shared<int>(0);
        };
        hooks.installSigint = [this](Job handler) -> std::shared_ptr<void> {
            (*fakes.recorder)("sigint installed");
            sigintHandler = std::move(handler);
            return std::make_shared<int>(0);
        };
        // Records the status and returns, so code after the exit call goes on running here, unlike
        // in a real exit.
        hooks.exit = [this](int status) {
            (*fakes.recorder)("exit " + std::to_string(status));
            exitStatus = status;
        };
        return hooks;
    }

    std::shared_ptr<HelperDelegate> launch() {
        auto delegate = HelperDelegate::create([this] { return fakes.makeModel(); }, hooks());
        // Launching is posted instead of called directly, so it runs on the loop as its current
        // work. The lambda's copy of the pointer keeps the delegate alive until then.
        fakes.loop->post([delegate] { delegate->applicationDidFinishLaunching(); });
        fakes.loop->runUntilIdle();
        return delegate;
    }

    // The recorded events from the first one that starts with `prefix`.
    std::vector<std::string> eventsFrom(const std::string& prefix) const {
        auto& events = fakes.recorder->events;
        auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
        return {it, events.end()};
    }
    std::size_t indexOf(const std::string& prefix) const {
        auto& events = fakes.recorder->events;
        auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
        // A missing event gives the size of the list, one past the last valid index, so callers
        // can tell it apart by comparing with that size.
        return static_cast<std::size_t>(it - events.begin());
    }

    Fakes fakes;
    // Declared after fakes because it takes the recorder from it. Log lines land in the same list
    // as the other events, so their order can be compared.
    LogCapture logs{fakes.recorder};
    Job sigtermHandler;
    Job sigintHandler;
    std::optional<int> exitStatus;
};

TEST_F(HelperDelegateTest, TheModelIsMadeAtCreationAndStartsOnlyWhenLaunchingHasFinished) {
    auto delegate = HelperDelegate::create([this] { return fakes.makeModel(); }, hooks());
    ASSERT_NE(delegate->model, nullptr);
    // Creation builds the model but does not start it: there is no server, no log line and no
    // signal handler yet.
    EXPECT_EQ(delegate->model->server(), nullptr);
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_EQ(delegate->statusItem, nullptr);
    EXPECT_EQ(delegate->termSource, nullptr);
    EXPECT_FALSE(sigtermHandler);
}

TEST_F(HelperDelegateTest, LaunchOrderIsFontsModelStatusItemThenSigterm) {
    auto delegate = launch();
    const auto fonts = indexOf("fonts");
    const auto start = indexOf("log: [helper] start ");
    const auto serverStart = indexOf("server.start");
    const auto statusItem = indexOf("statusItem");
    const auto sigterm = indexOf("sigterm installed");
    const auto end = fakes.recorder->events.size();
    // With this bound, the chain of comparisons below also proves that each event happened, since
    // a missing one would have the index end and could not be smaller than the next.
    ASSERT_LT(sigterm, end);
    EXPECT_LT(fonts, start);
    EXPECT_LT(start, serverStart);
    EXPECT_LT(serverStart, statusItem);
    EXPECT_LT(statusItem, sigterm);
    EXPECT_TRUE(fakes.recorder->has("statusItem server=set"));
    EXPECT_NE(delegate->statusItem, nullptr);
    EXPECT_NE(delegate->termSource, nullptr);
    EXPECT_FALSE(exitStatus);
}

TEST_F(HelperDelegateTest, SigtermWhileTheMeterRunsStopsItLogsAndExitsZero) {
    auto delegate = launch();
    fakes.meter->setRunning(true);
    // Drops the launch events, so the list compared below must match the shutdown exactly, in
    // order and with nothing extra.
    fakes.recorder->clear();
    // Posted so that the handler runs on the loop, where stopping the meter belongs.
    fakes.loop->post(sigtermHandler);
    fakes.loop->runUntilIdle();
    EXPECT_THAT(fakes.recorder->events, ElementsAre("meter.stop", "log: [meter] stopped",
                                                    "log: [helper] SIGTERM: meter stopped, quitting", "exit 0"));
    EXPECT_FALSE(fakes.meter->running());
    EXPECT_EQ(exitStatus, 0);
}

TEST_F(HelperDelegateTest, CtrlCEndsTheHelperTheWaySigtermDoes) {
    auto delegate = launch();
    EXPECT_NE(delegate->intSource, nullptr);
    // Both signals are installed during launch, SIGTERM first. The expected events differ from the
    // SIGTERM test only in the signal's name.
    EXPECT_LT(indexOf("sigterm installed"), indexOf("sigint installed"));
    fakes.meter->setRunning(true);
    fakes.recorder->clear();
    fakes.loop->post(sigintHandler);
    fakes.loop->runUntilIdle();
    EXPECT_THAT(fakes.recorder->events, ElementsAre("meter.stop", "log: [meter] stopped",
                                                    "log: [helper] SIGINT: meter stopped, quitting", "exit 0"));
    EXPECT_EQ(exitStatus, 0);
}

TEST_F(HelperDelegateTest, SigtermWithAnIdleMeterOnlyLogsAndExitsZero) {
    auto delegate = launch();
    fakes.recorder->clear();
    // Called directly, without the loop. The idle meter gets no stop call, so only the log line
    // and the exit remain.
    delegate->handleSigterm();
    EXPECT_THAT(fakes.recorder->events, ElementsAre("log: [helper] SIGTERM: meter stopped, quitting", "exit 0"));
}

TEST_F(HelperDelegateTest, SigtermAfterTheDelegateIsGoneStillLogsAndExits) {
    auto delegate = launch();
    auto meter = fakes.meter;
    meter->setRunning(true);
    // The handler kept by the test outlives the delegate, so it must not depend on it. The list
    // shows that logging and exiting still happen, with no stop call reaching the meter.
    delegate.reset();
    fakes.recorder->clear();
    sigtermHandler();
    EXPECT_THAT(fakes.recorder->events, ElementsAre("log: [helper] SIGTERM: meter stopped, quitting", "exit 0"));
}

TEST_F(HelperDelegateTest, NormalQuitStopsOnlyARunningMeterAndLogsNothingOfItsOwn) {
    auto delegate = launch();
    fakes.recorder->clear();
    {
        // The call is made directly from the test, so the scope names the fake loop as the current
        // executor for its duration.
        CurrentExecutorScope onMain(fakes.loop.get());
        delegate->applicationWillTerminate();
    }
    EXPECT_THAT(fakes.recorder->events, IsEmpty());

    fakes.meter->setRunning(true);
    {
        CurrentExecutorScope onMain(fakes.loop.get());
        delegate->applicationWillTerminate();
    }
    EXPECT_THAT(fakes.recorder->events, ElementsAre("meter.stop", "log: [meter] stopped"));
    // A normal quit is already under way when this method is called, so it must not ask for an
    // exit itself.
    EXPECT_FALSE(exitStatus);
}

TEST_F(HelperDelegateTest, HeadlessLaunchHasNoStatusItem) {
    auto h = hooks();
    // Empty hooks stand for running without a panel: launch has to skip them and still go on to
    // install the signal handlers.
    h.makeStatusItem = nullptr;
    h.registerFonts = nullptr;
    auto delegate = HelperDelegate::create([this] { return fakes.makeModel(); }, std::move(h));
    fakes.loop->post([delegate] { delegate->applicationDidFinishLaunching(); });
    fakes.loop->runUntilIdle();
    EXPECT_EQ(delegate->statusItem, nullptr);
    EXPECT_TRUE(fakes.recorder->has("sigterm installed"));
}

}  // namespace
}  // namespace brevanto::testing
