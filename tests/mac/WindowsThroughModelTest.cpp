// Windows end to end on the simulated desktop: the model as the helper wires it, a phone's
// requests through the dispatcher, and the pushes that reach the phones that watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "mac/WindowControl.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedWindows.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Runs the real window control inside a HelperModel on a simulated desktop, under a loop whose
// clock moves when a test advances it, so delays can be checked to a hundredth of a second.
// Requests go in through send or straight through handle, the window work runs as the loop runs,
// and what the phones would receive is read back from the fake server's recorded pushes. The
// simulated apps and windows share one desktop with the model's platform, so a change made through
// them is what the next read finds. One editor window is open before the model starts.
class WindowsThroughModelTest : public ::testing::Test {
protected:
    WindowsThroughModelTest() {
        fakes.trust(true);
        // The visible rectangle counts y from the bottom of the screen, while snapshots count from
        // the top: 900 - (0 + 875) = 25, so the tests expect the usable area to start at y 25.
        windows.setScreens({Screen{3, "Studio Display", {0, 0, 1440, 900}, {0, 0, 1440, 875}}}, 0);
        editor = apps.launch({"com.example.Editor", "Editor"});
        first = windows.open(editor, {.title = "Doc", .frame = {100, 100, 400, 300}});
        // Just the window control is taken from the wiring; the other controllers stay as the
        // fakes set them up.
        environment.controllers.windowControl = wireControllers(environment.platform).windowControl;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // Work queued by the start is done before a test begins, so it can't mix with what the
        // test measures.
        fakes.loop->runUntilIdle();
    }
    ~WindowsThroughModelTest() override {
        // The model goes first and the loop runs once more, so that work it left queued still
        // finds the fakes alive; the members are destroyed after this body.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request, ClientID client = ClientID{1}) {
        return replyTo(*model, *fakes.loop, request, client);
    }

    // The windows pushes so far, each with the phone it went to.
    std::vector<std::pair<WindowSnapshot, std::optional<ClientID>>> windowPushes() const {
        std::vector<std::pair<WindowSnapshot, std::optional<ClientID>>> list;
        // pushes and pushTargets run in parallel, one target for each push, so the index must be
        // kept even when a push of another kind is skipped.
        for (std::size_t i = 0; i < fakes.server->pushes.size(); ++i) {
            if (const auto* push = fakes.server->pushes[i].get<msg::windows>()) {
                list.emplace_back(push->value, fakes.server->pushTargets[i]);
            }
        }
        return list;
    }

    static bool lists(const WindowSnapshot& snapshot, std::uint32_t number) {
        for (const auto& w : snapshot.windows) {
            if (w.ref.windowNumber == number) return true;
        }
        return false;
    }

    // Declared first because the members below are built from its recorder, desktop and
    // environment; it is also destroyed last.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    SimulatedApps apps{fakes.desktop};
    SimulatedWindowList windows{fakes.desktop};
    HelperEnvironment environment = fakes.environment();
    std::shared_ptr<HelperModel> model;
    std::int32_t editor = 0;
    std::uint32_t first = 0;
};

TEST_F(WindowsThroughModelTest, AWatchingPhoneGetsTheWindowsAndANewWindowAfterItHasSettled) {
    ASSERT_TRUE(send(msg::watchWindows{true}).get<msg::done>());
    auto pushes = windowPushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].second, std::optional<ClientID>(ClientID{1}));
    const WindowSnapshot& snapshot = pushes[0].first;
    ASSERT_EQ(snapshot.windows.size(), 1u);
    EXPECT_EQ(snapshot.windows[0].ref, (WindowKey{editor, first}));
    EXPECT_EQ(snapshot.windows[0].axTitle, std::optional<std::string>("Doc"));
    ASSERT_EQ(snapshot.displays.size(), 1u);
    EXPECT_EQ(snapshot.displays[0].visibleFrame, (Rect{0, 25, 1440, 875}));
    EXPECT_EQ(snapshot.desktopShown, std::optional<bool>(false));

    // Opens the window between two reads. Were a read due at the very moment of opening, the 0.9 s
    // would be over before the check at 1.0 s.
    fakes.loop->advanceBy(seconds(0.25));
    const auto added = windows.open(editor, {.title = "Second", .frame = {600, 100, 400, 300}});
    const TimePoint opened = fakes.loop->now();
    // The first read to see it is at most 0.5 s away; from then it settles for 0.9 s.
    fakes.loop->advanceBy(seconds(1.0));
    EXPECT_EQ(windowPushes().size(), 1u) << "published before it settled";
    // Now 1.5 s after opening, which covers the slowest case: 0.5 s until a read sees the window
    // plus 0.9 s of settling is 1.4 s.
    fakes.loop->advanceBy(seconds(0.5));
    pushes = windowPushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_TRUE(lists(pushes[1].first, added));
    EXPECT_GE(fakes.loop->now() - opened, seconds(0.9));
    EXPECT_TRUE(fakes.recorder->has("log: [windows] + Editor #" + std::to_string(added)));

    // While watched, a windows request gets the published picture.
    const Message reply = send(msg::windowsGet{});
    ASSERT_TRUE(reply.get<msg::windows>());
    EXPECT_EQ(reply.get<msg::windows>()->value, pushes[1].first);
}

TEST_F(WindowsThroughModelTest, OnlyWatchersGetPushesAndAClosedWatcherStopsTheWatching) {
    send(msg::watchWindows{true}, ClientID{1});
    send(msg::watchWindows{true}, ClientID{2});
    // One phone leaving must not end the watch for the other, which the push after the close then
    // proves.
    send(msg::watchWindows{false}, ClientID{2});
    fakes.loop->runUntilIdle();
    windows.close(first);
    fakes.loop->advanceBy(seconds(1.5));
    auto pushes = windowPushes();
    // A lower bound, since the picture may be published more than once on the way; the last push
    // is the one that must lack the closed window.
    ASSERT_GE(pushes.size(), 2u);
    EXPECT_FALSE(lists(pushes.back().first, first));
    // Looks at all pushes since the start, so the second phone must have got none before it
    // stopped watching either.
    for (const auto& [snapshot, to] : pushes) EXPECT_EQ(to, std::optional<ClientID>(ClientID{1}));

    model->clientClosed(ClientID{1});
    const auto count = windowPushes().size();
    windows.open(editor, {.title = "Unseen", .frame = {600, 100, 400, 300}});
    // More than twice the 1.4 s a new window can need to be published, so a watch still running
    // would show up as another push.
    fakes.loop->advanceBy(seconds(3.0));
    EXPECT_EQ(windowPushes().size(), count);
}

TEST_F(WindowsThroughModelTest, AWindowsRequestWithoutWatchersReadsAfreshWithMinimizedWindows) {
    // The test lets no settling time pass after this, so the window can be in the reply just
    // because the request reads for itself.
    const auto docked = windows.open(editor, {.title = "Draft", .frame = {0, 0, 300, 300}, .minimized = true});
    const Message reply = send(msg::windowsGet{});
    ASSERT_TRUE(reply.get<msg::windows>());
    const WindowSnapshot& snapshot = reply.get<msg::windows>()->value;
    EXPECT_TRUE(lists(snapshot, first));
    EXPECT_TRUE(lists(snapshot, docked));
    EXPECT_TRUE(snapshot.accessibilityTrusted);
    EXPECT_TRUE(windowPushes().empty());
}

TEST_F(WindowsThroughModelTest, APlacementMovesTheWindowAnswersDoneAndWatchersSeeItAtOnce) {
    send(msg::watchWindows{true});
    fakes.loop->advanceBy(seconds(0.2));
    auto control = std::dynamic_pointer_cast<mac::WindowControl>(model->windows());
    ASSERT_TRUE(control);
    const auto pushesBefore = windowPushes().size();

    std::vector<Message> replies;
    // Calls handle directly so that the moment of the reply can be observed between two advances
    // of the clock.
    model->handle(msg::windowPlace{{editor, first}, Placement::left}, ClientID{1},
                  [&](Message reply) { replies.push_back(std::move(reply)); });
    fakes.loop->advanceBy(seconds(0.34));
    EXPECT_TRUE(replies.empty()) << "the window is still moving";
    fakes.loop->advanceBy(seconds(0.01));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].get<msg::done>()) << replies[0].name();
    // Left half of the visible frame: 1440 / 2 = 720 wide, below the 25 points at the top and 875
    // high.
    const Rect target{0, 25, 720, 875};
    EXPECT_EQ(windows.frame(first), std::optional<Rect>(target));

    auto pushes = windowPushes();
    ASSERT_EQ(pushes.size(), pushesBefore + 1) << "the read right after the placement";
    EXPECT_EQ(pushes.back().first.windows.at(0).frame, target);
    // ticks tells a read that found nothing new from no read at all, which the pushes alone can't
    // show.
    const auto ticks = control->ticks();
    fakes.loop->advanceBy(seconds(0.35));
    EXPECT_GE(control->ticks(), ticks + 1) << "the follow-up read";
    EXPECT_EQ(windowPushes().size(), pushes.size()) << "nothing changed since, so nothing more is pushed";
    EXPECT_TRUE(fakes.recorder->has("log: [windows] Editor left in 21 steps"));
}

TEST_F(WindowsThroughModelTest, AnotherPhonesPingIsAnsweredWhileWindowRequestsWaitOnTheWindowQueue) {
    SimulatedBlockingCalls calls(fakes.desktop);
    calls.record(true);
    std::vector<std::string> replies;
    const auto record = [&](const char* what) {
        // `what` is copied into the handler because the parameter is gone when the reply comes;
        // `replies` is taken by reference and outlives the handlers.
        return [&replies, what](Message reply) { replies.push_back(std::string(what) + " " + std::string(reply.name())); };
    };
    model->handle(msg::windowPlace{{editor, first}, Placement::left}, ClientID{1}, record("place"));
    model->handle(msg::desktopShow{true}, ClientID{1}, record("show"));
    model->handle(msg::desktopShow{false}, ClientID{1}, record("back"));
    // Sent last but answered first: the loop hasn't run yet, so an answer now can come only from
    // the handler itself.
    model->handle(msg::ping{}, ClientID{2}, record("ping"));
    EXPECT_THAT(replies, ElementsAre("ping pong")) << "the other phone is answered while the window work waits";
    EXPECT_THAT(calls.calls(), IsEmpty()) << "nothing asked of the display server from the handlers";

    fakes.loop->advanceBy(seconds(2));
    const auto made = calls.calls();
    EXPECT_THAT(replies, ElementsAre("ping pong", "place done", "show done", "back done"));
    EXPECT_FALSE(apps.application(editor)->hidden) << "hidden, then brought back, in the order asked";
    EXPECT_EQ(windows.frame(first), std::optional<Rect>(Rect{0, 25, 720, 875}));
    EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string("apps.hide"))));
    // Each also holds for an empty list; the Contains check before it makes sure that calls were
    // recorded at all.
    EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(mac::WindowControl::kQueueLabel))));
    EXPECT_TRUE(fakes.recorder->has("log: [windows] desktop: hid 1 apps"));
    EXPECT_TRUE(fakes.recorder->has("log: [windows] desktop: showed 1 apps again"));
}

}  // namespace
}  // namespace brevanto::testing
