/*
 * Runs the Qt status item on the offscreen platform together with the controller, the panel model
 * and the helper model, with the rest of the model's environment coming from Fakes. Model, panel
 * and backend share one QtMainLoop, and the tests enter it with runHere to start the model, open
 * or close the panel and deliver pairing requests. What the controller does to the panel during
 * such a call is checked at once; after a pairing request, settle() has to pump the loop first.
 * Keys and loss of activation are synthetic events sent straight to the widgets.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWidget>

#include "ModelFakes.h"
#include "QtTestApp.h"
#include "core/model/HelperModel.h"
#include "core/app/PanelModel.h"
#include "core/app/StatusItemController.h"
#include "panel/MenuView.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"

// The panel's fonts leave fontconfig's own patterns unfreed at exit (inside the library, for as
// long as the process lives); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace brevanto::testing {
namespace {

// Records the keys that reach it.
class KeyRecorder final : public QObject {
public:
    // Returning false lets the event travel on, so recording a key does not change where it ends
    // up.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) keys.push_back(static_cast<QKeyEvent*>(event)->key());
        return false;
    }
    std::vector<int> keys;
};

class QtStatusItemTest : public ::testing::Test {
protected:
    // The application object has to exist before a QWidget is built, so it comes first. The
    // environment gets the Qt loop before the model takes it over; otherwise the model would run
    // on another loop than the panel and the backend.
    void SetUp() override {
        qtTestApp();
        loop = QtMainLoop::create();
        auto environment = fakes.environment();
        environment.mainLoop = loop;
        model = std::make_shared<HelperModel>(std::move(environment));
        loop->runHere([&] { model->start(); });
        auto panel = PanelModel::create(model, loop);
        backend = std::make_shared<QtStatusItem>(panel, loop);
        controller = StatusItemController::create(panel, backend);
    }

    void settle() {
        // The posted job is a marker: once it has run, work that was already due on the loop has
        // had its turn. The 20 s limit ends the wait even if the marker never runs.
        bool done = false;
        loop->postAfter(std::chrono::milliseconds(20), [&] { done = true; });
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    void press(QWidget* target, int key) {
        // sendEvent delivers before it returns, first through the filters on the application and
        // then through those on the target, so the effect can be checked on the next line.
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &down);
    }

    // Members are destroyed in reverse order, so the fakes outlive the log capture and the model
    // built from them.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<QtMainLoop> loop;
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<QtStatusItem> backend;
    std::shared_ptr<StatusItemController> controller;
};

TEST_F(QtStatusItemTest, ThePanelShowsAtItsContentSizeUnderTheFallbackAnchorAndHides) {
    QWidget* panel = backend->panel();
    EXPECT_FALSE(panel->isVisible());
    loop->runHere([&] { controller->open(); });
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(MenuView::kWidth, MenuView::kInitialContentHeight));
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);

    // No tray geometry and no click: the top right of the screen's usable area, 8 in, 6 down.
    const auto geometry = backend->geometry();
    ASSERT_TRUE(geometry);
    const QRect area(int(geometry->visible.x), int(geometry->visible.y), int(geometry->visible.width),
                     int(geometry->visible.height));
    // The position is worked out from the reported area, so the test holds for any screen size:
    // with an area 800 wide at x 0 and a panel 320 wide, x would be 800 - 320 - 8 = 472.
    EXPECT_EQ(panel->pos(), QPoint(area.x() + area.width() - MenuView::kWidth - 8, area.y() + 6));

    loop->runHere([&] { controller->close(); });
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(*model->panelOpen);
}

TEST_F(QtStatusItemTest, EscapeThroughTheApplicationFilterClosesAndIsSwallowed) {
    loop->runHere([&] { controller->open(); });
    QWidget* view = backend->panel()->findChild<MenuView*>();
    ASSERT_NE(view, nullptr);
    KeyRecorder recorder;
    view->installEventFilter(&recorder);

    // An ordinary key passes the application filter, reaches the recorder and leaves the panel
    // open.
    press(view, Qt::Key_A);
    EXPECT_TRUE(backend->panel()->isVisible());
    press(view, Qt::Key_Escape);
    EXPECT_FALSE(backend->panel()->isVisible());
    // Escape is missing here because the application filter took it before the view's own filters
    // were asked.
    EXPECT_EQ(recorder.keys, std::vector<int>{Qt::Key_A});

    // Closed: the filter is gone and Escape reaches the view again.
    press(view, Qt::Key_Escape);
    EXPECT_EQ(recorder.keys, (std::vector<int>{Qt::Key_A, Qt::Key_Escape}));
    view->removeEventFilter(&recorder);
}

TEST_F(QtStatusItemTest, LosingActivationClosesThePanel) {
    loop->runHere([&] { controller->open(); });
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(backend->panel(), &deactivate);
    EXPECT_FALSE(backend->panel()->isVisible());
    // The monitors must be gone too: a panel that was merely hidden would still swallow Escape.
    EXPECT_FALSE(controller->hasMonitors());
}

TEST_F(QtStatusItemTest, APairingCodeGoesIntoTheToolTipAndOpensThePanel) {
    EXPECT_EQ(backend->toolTip(), "Brevanto");
    loop->runHere([&] {
        model->pairingRequested(PairingRequest{"phone-1", "Ada", PairingCode("654321"), WallTime{}, false});
    });
    // The tool tip and the panel follow the request through the loop, so they are checked only
    // after it has been pumped.
    settle();
    EXPECT_EQ(backend->toolTip(), "Brevanto 654 321");
    EXPECT_TRUE(backend->panel()->isVisible());

    loop->runHere([&] { model->pairingRequested(std::nullopt); });
    settle();
    EXPECT_EQ(backend->toolTip(), "Brevanto");
    loop->runHere([&] { controller->close(); });
}

}  // namespace
}  // namespace brevanto::testing
