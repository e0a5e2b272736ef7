// Windows on a real X display (Xvfb without a window manager, started by with-xvfb.sh): the
// test's own windows are listed front to back, read with their titles, and placed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "mac/WindowControl.h"
#include "platform/linux/X11Windows.h"
#include "runtime/ManualLoop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brevanto {
namespace {

class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with-xvfb.sh";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        x11 = X11Windows::open();
        ASSERT_TRUE(x11);
        platform->windows = x11;
        platform->apps = x11;
        platform->accessibility = x11;
        control = mac::WindowControl::make(platform);
        control->log = [this](const std::string& line) { lines.push_back(line); };
        const bool managed = x11->describe().find("without a window manager") == std::string::npos;
        if (managed != wantsManager()) GTEST_SKIP() << (managed ? "a window manager runs" : "no window manager runs");
    }
    virtual bool wantsManager() const { return false; }

    // The window manager acts on its own time: waits, bounded, for `condition`.
    template <class Condition>
    static bool eventually(Condition condition) {
        for (int i = 0; i < 150; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // The frame as the window element reports it (client and decorations).
    Rect frame(::Window window, std::int32_t pid) {
        AXValue position, size;
        const AXElement element{pid, static_cast<std::uint64_t>(window)};
        if (x11->copyAttribute(element, "AXPosition", position) != axerror::success) return {};
        if (x11->copyAttribute(element, "AXSize", size) != axerror::success) return {};
        const auto p = std::get<AXPoint>(position);
        const auto s = std::get<AXSize>(size);
        return Rect{p.x, p.y, s.width, s.height};
    }

    // Waits until the window manager has placed and decorated the window: its frame holds still
    // over two reads and a snapshot lists it. While the frame moves, a read can miss it.
    bool settled(::Window window, std::int32_t pid) {
        Rect last{-1, -1, -1, -1};
        return eventually([&] {
            const Rect now = frame(window, pid);
            const bool still = now == last && now.width > 400;
            last = now;
            if (!still) return false;
            for (const auto& w : snapshot().windows) {
                if (w.ref.windowNumber == window) return true;
            }
            return false;
        });
    }

    ErrorText place(::Window window, std::int32_t pid, Placement placement) {
        std::optional<ErrorText> result;
        control->place({pid, static_cast<std::uint32_t>(window)}, placement, [&](ErrorText e) { result = std::move(e); });
        loop->advanceBy(seconds(2));
        EXPECT_TRUE(result);
        return result.value_or("no answer");
    }
    void TearDown() override {
        control.reset();
        loop->runUntilIdle();
        if (display == nullptr) return;
        for (auto window : made) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    // A top-level window of process `pid`, shown.
    ::Window make(long pid, const char* cls, const std::string& title, int x, int y, unsigned w, unsigned h) {
        const ::Window root = DefaultRootWindow(display);
        const ::Window window = XCreateSimpleWindow(display, root, x, y, w, h, 0, 0, 0);
        std::string name = cls;
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(display, window, &hint);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XMapWindow(display, window);
        XSync(display, False);
        made.push_back(window);
        return window;
    }

    Rect geometry(::Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    }

    WindowSnapshot snapshot() {
        std::optional<WindowSnapshot> result;
        control->snapshot(true, [&](WindowSnapshot s) { result = std::move(s); });
        loop->runUntilIdle();
        EXPECT_TRUE(result);
        return result.value_or(WindowSnapshot{});
    }

    Display* display = nullptr;
    std::vector<::Window> made;
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<PlatformBundle> platform = basicPlatform(Runtime::manual(loop));
    std::shared_ptr<X11Windows> x11;
    std::shared_ptr<mac::WindowControl> control;
    std::vector<std::string> lines;
};

TEST_F(X11WindowsTest, TheListHoldsTheClientsFrontToBackWithOwnerTitleAndFrame) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    const auto photo = make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    const nlohmann::json list = x11->copyWindowInfo(WindowList::optionOnScreenOnly | WindowList::optionExcludeDesktopElements, 0);
    ASSERT_TRUE(list.is_array());
    std::vector<nlohmann::json> ours;
    for (const auto& entry : list) {
        const auto number = entry.at(WindowList::number).get<std::uint32_t>();
        if (number == doc || number == photo) ours.push_back(entry);
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0].at(WindowList::number).get<std::uint32_t>(), photo) << "the last shown is in front";
    EXPECT_EQ(ours[1].at(WindowList::ownerPID), 4242);
    EXPECT_EQ(ours[1].at(WindowList::name), "Doc");
    EXPECT_EQ(ours[1].at(WindowList::ownerName), "Editor");
    EXPECT_EQ(ours[1].at(WindowList::layer), 0);
    EXPECT_EQ(ours[1].at(WindowList::bounds), (nlohmann::json{{"X", 100.0}, {"Y", 100.0}, {"Width", 400.0}, {"Height", 300.0}}));

    const Screens screens = x11->screens();
    ASSERT_EQ(screens.list.size(), 1u);
    EXPECT_EQ(screens.list[0].frame, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(screens.main, std::optional<std::size_t>(0));
    EXPECT_EQ(x11->describe().substr(0, 4), "X11 ");
}

TEST_F(X11WindowsTest, TheControlReadsTitlesThroughTheWindowElementsAndPlacesAWindow) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    const WindowSnapshot before = snapshot();
    const WindowInfo* found = nullptr;
    for (const auto& w : before.windows) {
        if (w.ref.windowNumber == doc) found = &w;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ref.pid, 4242);
    EXPECT_EQ(found->axTitle, std::optional<std::string>("Doc"));
    EXPECT_EQ(found->bundleID, std::optional<std::string>("Editor"));
    ASSERT_EQ(before.displays.size(), 1u);
    EXPECT_EQ(before.displays[0].visibleFrame, (Rect{0, 0, 1440, 900}));

    std::optional<ErrorText> result;
    control->place({4242, static_cast<std::uint32_t>(doc)}, Placement::left, [&](ErrorText e) { result = std::move(e); });
    loop->advanceBy(seconds(2));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(geometry(doc), (Rect{0, 0, 720, 900}));
    EXPECT_THAT(lines, ::testing::ElementsAre("[windows] Editor left in 21 steps"));
}

TEST_F(X11WindowsTest, WithoutAWindowManagerNothingIsHiddenOrMinimizedAndStrangersAreRefused) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    EXPECT_FALSE(x11->hide(4242));
    EXPECT_FALSE(x11->unhide(4242));
    EXPECT_FALSE(x11->hide(99999));
    const AXElement window{4242, static_cast<std::uint64_t>(doc)};
    EXPECT_EQ(x11->setAttribute(window, "AXMinimized", true), axerror::cannotComplete);
    EXPECT_EQ(x11->setAttribute(AXElement{4343, static_cast<std::uint64_t>(doc)}, "AXPosition", AXPoint{0, 0}),
              axerror::invalidUIElement) << "a window is reached only through its own app";
    AXValue value;
    EXPECT_EQ(x11->copyAttribute(Accessibility::application(99999), "AXWindows", value), axerror::cannotComplete);
    EXPECT_EQ(geometry(doc), (Rect{100, 100, 400, 300}));
}

// The same with openbox managing the display (with-openbox.sh).
class X11ManagedTest : public X11WindowsTest {
protected:
    bool wantsManager() const override { return true; }
};

TEST_F(X11ManagedTest, APlacementPutsTheDecoratedFrameOnTheWorkArea) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    ASSERT_TRUE(settled(doc, 4242)) << "openbox decorates the window";
    EXPECT_EQ(place(doc, 4242, Placement::left), std::nullopt);
    EXPECT_TRUE(eventually([&] { return frame(doc, 4242) == Rect{0, 0, 720, 900}; }))
        << frame(doc, 4242).x << "," << frame(doc, 4242).y << " " << frame(doc, 4242).width << "x" << frame(doc, 4242).height;
}

TEST_F(X11ManagedTest, MinimizedWindowsLeaveTheScreenAndComeBackToTheFront) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    ASSERT_TRUE(settled(doc, 4242));
    EXPECT_EQ(place(doc, 4242, Placement::minimize), std::nullopt);
    AXValue minimized;
    ASSERT_TRUE(eventually([&] {
        return x11->copyAttribute(AXElement{4242, static_cast<std::uint64_t>(doc)}, "AXMinimized", minimized) ==
                   axerror::success &&
               std::get<bool>(minimized);
    }));
    // Listed as minimized under its own number once the window manager's iconify animation
    // has settled (while the frame moves, the off-screen entry and the element disagree).
    auto listedMinimized = [&] {
        for (const auto& w : snapshot().windows) {
            if (w.ref.windowNumber == doc) return w.minimized == true;
        }
        return false;
    };
    Rect last;
    EXPECT_TRUE(eventually([&] {
        const Rect now = frame(doc, 4242);
        const bool settled = now == last;
        last = now;
        return settled && listedMinimized();
    }));

    EXPECT_EQ(place(doc, 4242, Placement::front), std::nullopt);
    EXPECT_TRUE(eventually([&] {
        return x11->copyAttribute(AXElement{4242, static_cast<std::uint64_t>(doc)}, "AXMinimized", minimized) ==
                   axerror::success &&
               !std::get<bool>(minimized);
    }));
    EXPECT_TRUE(eventually([&] { return x11->frontmostApplication() && x11->frontmostApplication()->pid == 4242; }));
}

TEST_F(X11ManagedTest, ShowingTheDesktopHidesTheAppsAndBringingThemBackShowsThem) {
    make(4242, "Editor", "Doc", 100, 100, 400, 300);
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    ASSERT_TRUE(eventually([&] { return x11->application(4242) && x11->application(4343); })) << "managed";
    EXPECT_EQ(control->showDesktop(true), std::nullopt);
    EXPECT_TRUE(eventually([&] { return x11->application(4242) && x11->application(4242)->hidden; }));
    EXPECT_EQ(snapshot().desktopShown, std::optional<bool>(true));
    EXPECT_EQ(control->showDesktop(false), std::nullopt);
    EXPECT_TRUE(eventually([&] { return x11->application(4343) && !x11->application(4343)->hidden; }));
    EXPECT_THAT(lines, ::testing::ElementsAre("[windows] desktop: hid 2 apps", "[windows] desktop: showed 2 apps again"));
}

}  // namespace
}  // namespace brevanto
