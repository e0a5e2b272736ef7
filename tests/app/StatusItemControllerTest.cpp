/*
 * Checks the controller's decisions without a toolkit: a fake backend records what it is told to
 * show and plays the clicks and keys, and the model runs on a loop that moves only when a test
 * moves it. Changes made in the model reach the controller as loop jobs, so a test sets a value,
 * calls settle() and then looks at the backend. Opening, closing and input from the backend act on
 * the panel directly, while the model learns of them on its loop. The placement table at the end
 * needs neither model nor backend.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeStatusItem.h"
#include "ModelFakes.h"
#include "core/model/HelperModel.h"
#include "core/app/PanelModel.h"
#include "core/app/StatusItemController.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PairingRequest request(const char* digits, bool matched = false) {
    // The time is a constant, so no test depends on the real clock; only the digits and the
    // matched flag vary.
    return PairingRequest{"phone-9", "Ada's iPhone", PairingCode(digits), WallTime{} + std::chrono::seconds(120),
                          matched};
}

class StatusItemControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = fakes.makeModel();
        model->start();
        // The model's start is drained before the backend and the controller exist, so its jobs
        // cannot appear among the backend's events.
        fakes.loop->runUntilIdle();
        backend = std::make_shared<FakeStatusItem>();
        controller = StatusItemController::create(PanelModel::create(model, fakes.loop), backend);
    }
    void settle() { fakes.loop->runUntilIdle(); }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<FakeStatusItem> backend;
    std::shared_ptr<StatusItemController> controller;
};

TEST_F(StatusItemControllerTest, NothingHappensAtCreation) {
    settle();
    EXPECT_THAT(backend->events, IsEmpty());
    EXPECT_FALSE(backend->visible);
    EXPECT_FALSE(*model->panelOpen);
}

TEST_F(StatusItemControllerTest, APairingRequestShowsTheCodeInTwoGroupsAndOpensThePanel) {
    model->pairingRequested(request("123456"));
    settle();
    EXPECT_EQ(backend->title, " 123 456");
    EXPECT_TRUE(backend->visible);
    EXPECT_TRUE(*model->panelOpen);
    // The wish for the panel is used up by opening it and reads false again.
    EXPECT_FALSE(*model->wantsPanel);

    // The proved code asks for the panel again while it is open: it stays open, with one
    // pair of monitors.
    model->pairingRequested(request("123456", true));
    settle();
    EXPECT_TRUE(backend->visible);
    // Two is one pair; a second opening that installed its monitors again would leave four.
    EXPECT_EQ(backend->monitors(), 2u);

    // The request ends: the title empties, the panel stays.
    model->pairingRequested(std::nullopt);
    settle();
    EXPECT_EQ(backend->title, "");
    EXPECT_TRUE(backend->visible);

    controller->close();
    EXPECT_EQ(backend->monitors(), 0u);
    // With the monitors removed nobody takes the key, so Escape is reported as not swallowed.
    EXPECT_FALSE(backend->press(PanelKey::escape));
}

TEST_F(StatusItemControllerTest, ChangesInOneJobReactOnce) {
    // Both values change before the loop runs, so the controller sees them together: one title and
    // one orderFront, not a pair for each change. The zeros in 000111 survive because the digits
    // are handled as text.
    model->pairing.set(request("000111"));
    model->wantsPanel.set(true);
    settle();
    EXPECT_THAT(backend->events, ElementsAre("title ' 000 111'", "orderFront"));
}

TEST_F(StatusItemControllerTest, TitleForm) {
    // Only the six-digit code is split, three and three; five digits stay in one piece. The
    // leading blank is there even without digits, so clearing the title when a request ends cannot
    // go through this form.
    EXPECT_EQ(StatusItemController::title("012345"), " 012 345");
    EXPECT_EQ(StatusItemController::title("12345"), " 12345");
    EXPECT_EQ(StatusItemController::title(""), " ");
}

TEST_F(StatusItemControllerTest, OpeningAndClosingTellTheModelAndPolling) {
    EXPECT_DOUBLE_EQ(fakes.call->interval(), 10.0);  // no phone, no panel
    controller->open();
    settle();  // the model hears of it on its loop
    EXPECT_TRUE(*model->panelOpen);
    EXPECT_DOUBLE_EQ(fakes.call->interval(), 1.0);
    // An open panel shortens the polling: the call goes from 10.0 to 1.0 and the switches run at
    // 3.0. Closing must bring the call back to 10.0, or a hidden panel would keep it busy.
    EXPECT_DOUBLE_EQ(fakes.switches->interval(), 3.0);
    EXPECT_EQ(backend->monitors(), 2u);

    controller->close();
    settle();
    EXPECT_FALSE(*model->panelOpen);
    EXPECT_FALSE(backend->visible);
    EXPECT_DOUBLE_EQ(fakes.call->interval(), 10.0);
    EXPECT_EQ(backend->monitors(), 0u);
}

TEST_F(StatusItemControllerTest, TheIconTogglesThePanel) {
    backend->clickIcon();
    EXPECT_TRUE(backend->visible);
    backend->clickIcon();
    EXPECT_FALSE(backend->visible);
    EXPECT_EQ(backend->monitors(), 0u);
}

TEST_F(StatusItemControllerTest, AClickOutsideClosesAndTheSameClickOnTheIconDoesNotReopen) {
    controller->open();
    backend->clickOutside();
    settle();
    EXPECT_FALSE(backend->visible);
    EXPECT_FALSE(*model->panelOpen);

    // The click on the icon that took the focus away arrives just after.
    fakes.loop->advanceBy(std::chrono::milliseconds(100));
    // This click comes 100 ms after the close and is ignored; the next comes at 200 ms and opens.
    // The test fixes those two points, not the exact limit between them.
    backend->clickIcon();
    EXPECT_FALSE(backend->visible);

    // A later click opens it again.
    fakes.loop->advanceBy(std::chrono::milliseconds(100));
    backend->clickIcon();
    EXPECT_TRUE(backend->visible);

    controller->close();
    // The panel was closed by close(), so this outside click finds nothing to report to and must
    // not hold back the icon click that follows.
    backend->clickOutside();  // no monitor is left
    fakes.loop->advanceBy(std::chrono::milliseconds(500));
    backend->clickIcon();
    EXPECT_TRUE(backend->visible);
}

TEST_F(StatusItemControllerTest, EscapeClosesAndIsSwallowedOtherKeysPass) {
    controller->open();
    // The result of press tells whether the key was swallowed.
    EXPECT_FALSE(backend->press(PanelKey::other));
    EXPECT_TRUE(backend->visible);
    EXPECT_TRUE(backend->press(PanelKey::escape));
    EXPECT_FALSE(backend->visible);
    EXPECT_EQ(backend->monitors(), 0u);
}

TEST_F(StatusItemControllerTest, AMenuActionClosesThePanelAndTheRequestIsCleared) {
    controller->open();
    model->wantsPanelClosed.set(true);
    settle();
    EXPECT_FALSE(backend->visible);
    // The request is reset after use, so that setting it to true again is a change once more.
    EXPECT_FALSE(*model->wantsPanelClosed);
    EXPECT_FALSE(*model->panelOpen);
}

TEST_F(StatusItemControllerTest, ThePanelIsPlacedUnderTheIconAndFollowsItsSize) {
    backend->place = StatusItemBackend::Geometry{{1000, 0, 24, 24}, {0, 30, 1920, 1050}};
    controller->open();
    ASSERT_TRUE(backend->origin);
    // The panel's right edge lies 14 beyond the icon's right edge and its top 6 below the icon: x
    // is 1000 + 24 - 320 + 14 = 718 and y is 24 + 6 = 30.
    EXPECT_EQ(*backend->origin, (Point{1000 + 24 - 320 + 14, 24 + 6}));

    backend->resize({320, 600});
    // Only the height grew, and the origin is the top left corner, so it stays put.
    EXPECT_EQ(*backend->origin, (Point{718, 30}));

    // No icon: the panel keeps its place.
    backend->place.reset();
    backend->resize({320, 200});
    EXPECT_EQ(*backend->origin, (Point{718, 30}));
}

// In x, the place under the icon is first raised to the left limit, 8 inside the visible area, and
// then lowered to the right limit. For the icon at 1900 that is 1900 + 20 - 320 + 14 = 1614, cut
// to 1920 - 320 - 8 = 1592. When the limits cross, as with a panel of 400 on a screen of 300, the
// right one decides: -108.
TEST(StatusItemPosition, Table) {
    struct Case {
        const char* what;
        Rect icon;
        PanelSize panel;
        Rect visible;
        Point expected;
    };
    // In y, the panel starts 6 below the icon, but for an icon in a bottom panel it ends 6 above
    // it: 1056 - 480 - 6 = 570. The fallback anchor has no size, so it gives 30 + 0 + 6 = 36, the
    // same 6 down that the Qt test expects.
    const Case cases[] = {
        {"under the icon", {1000, 0, 24, 24}, {320, 480}, {0, 30, 1920, 1050}, {718, 30}},
        {"icon near the right edge", {1900, 0, 20, 24}, {320, 480}, {0, 30, 1920, 1050}, {1920 - 320 - 8, 30}},
        {"icon near the left edge", {10, 0, 24, 24}, {320, 480}, {0, 30, 1920, 1050}, {8, 30}},
        {"panel wider than the screen: the right limit wins", {100, 0, 24, 24}, {400, 300}, {0, 0, 300, 600},
         {300 - 400 - 8, 30}},
        {"no screen", {100, 0, 24, 24}, {320, 480}, {0, 0, 0, 0}, {-328, 30}},
        {"second screen", {2900, 0, 24, 24}, {320, 480}, {1920, 0, 1280, 1024}, {2618, 30}},
        {"icon in a bottom panel: above it", {1000, 1056, 24, 24}, {320, 480}, {0, 0, 1920, 1050}, {718, 570}},
        {"top-right fallback anchor", {1920, 30, 0, 0}, {320, 480}, {0, 30, 1920, 1050}, {1592, 36}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusItemController::panelOrigin(c.icon, c.panel, c.visible), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace brevanto::testing
