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

#include "ModelFakes.h"
#include "ModelReplies.h"
#include "ScratchFolder.h"
#include "WindowListModel.h"
#include "core/app/ControllerWiring.h"
#include "mac/WindowControl.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/XdgAppCatalog.h"
#include "platform/linux/X11Windows.h"
#include "runtime/ManualLoop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace brevanto {
namespace {

// Checks WindowControl and X11Windows against a live X server, where two clocks run side by side.
// The control's timers follow a manual loop that the helpers advance, while the server and a
// window manager act in real time, so their effects are awaited by polling with eventually. Tests
// create and inspect windows over a connection of their own, `display`, and X11Windows reads them
// over another, which makes the server the one place where both meet. SetUp skips a test when the
// display doesn't have the kind of management its fixture wants. Derived fixtures add a window
// manager, more monitors or a whole model.
class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here leaves SetUp and skips the test body, but TearDown still runs,
        // so it has to cope with whatever wasn't set up.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with-xvfb.sh";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        x11 = X11Windows::open();
        ASSERT_TRUE(x11);
        // One object fills all three roles, so that a pid or window number from the list also
        // names the app and the window element.
        platform->windows = x11;
        platform->apps = x11;
        platform->accessibility = x11;
        control = mac::WindowControl::make(platform);
        // The handler writes into this fixture, which is why TearDown drops the control before the
        // members go.
        control->log = [this](const std::string& line) { lines.push_back(line); };
        const bool managed = x11->describe().find("without a window manager") == std::string::npos;
        // The same tests can be started with and without a window manager: those that don't fit
        // the display are skipped, not failed. The fixture is complete by now, so TearDown has its
        // usual work.
        if (managed != wantsManager()) GTEST_SKIP() << (managed ? "a window manager runs" : "no window manager runs");
    }
    virtual bool wantsManager() const { return false; }

    // The window manager acts on its own time, slower on a busy machine: waits up to 10 s for
    // `condition`.
    template <class Condition>
    static bool eventually(Condition condition) {
        // 500 tries 20 ms apart make the 10 s, and the last look comes after the final sleep. The
        // condition may run many times, so one that gathers results must start them afresh on each
        // try. The manual loop stands still meanwhile unless the condition advances it.
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // The frame as the window element reports it (client and decorations).
    Rect frame(::Window window, std::int32_t pid) {
        AXValue position, size;
        const AXElement element{pid, static_cast<std::uint64_t>(window)};
        // A window that can't be read gives an empty rectangle, which callers that compare frames
        // see as a mismatch with any real one.
        if (x11->copyAttribute(element, "AXPosition", position) != axerror::success) return {};
        if (x11->copyAttribute(element, "AXSize", size) != axerror::success) return {};
        const auto p = std::get<AXPoint>(position);
        const auto s = std::get<AXSize>(size);
        return Rect{p.x, p.y, s.width, s.height};
    }

    // Waits until the window manager has placed and decorated the window: its frame holds still
    // over two reads and a snapshot lists it. While the frame moves, a read can miss it.
    bool settled(::Window window, std::int32_t pid) {
        // No real frame equals this, so the first read never counts as still and at least two
        // reads are needed.
        Rect last{-1, -1, -1, -1};
        return eventually([&] {
            const Rect now = frame(window, pid);
            // The windows passed in are 400 wide as created, so a frame wider than that has its
            // decorations. The width also rules out two failed reads in a row, whose empty
            // rectangles would be equal.
            const bool still = now == last && now.width > 400;
            last = now;
            if (!still) return false;
            for (const auto& w : snapshot().windows) {
                if (w.ref.windowNumber == window) return true;
            }
            return false;
        });
    }

    ErrorText showDesktop(bool show) {
        // Two levels: the outer optional tells whether an answer came, the inner one holds the
        // error, with nullopt for success.
        std::optional<ErrorText> result;
        control->showDesktop(show, [&](ErrorText e) { result = std::move(e); });
        loop->runUntilIdle();
        EXPECT_TRUE(result);
        // A missing answer is turned into an error text, so a caller that expects nullopt can't
        // take silence for success.
        return result.value_or("no answer");
    }
    ErrorText place(::Window window, std::int32_t pid, Placement placement) {
        std::optional<ErrorText> result;
        control->place({pid, static_cast<std::uint32_t>(window)}, placement, [&](ErrorText e) { result = std::move(e); });
        // Manual time, so it costs no waiting. The move is made in timed steps and answers at its
        // end, well within these 2 s.
        loop->advanceBy(seconds(2));
        EXPECT_TRUE(result);
        return result.value_or("no answer");
    }
    void TearDown() override {
        // The control goes first and the loop then runs out, so late callbacks still find x11 and
        // `lines`.
        control.reset();
        loop->runUntilIdle();
        // Null when SetUp failed or skipped before connecting; the Xlib calls below need a
        // connection.
        if (display == nullptr) return;
        // Holds just the windows that still exist. Destroying one twice raises an X error, which
        // Xlib's default handler answers by ending the process, so a test that destroys a window
        // itself must take it out of `made`.
        for (auto window : made) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    // A top-level window of process `pid` (none when 0), shown.
    ::Window make(long pid, const char* cls, const std::string& title, int x, int y, unsigned w, unsigned h,
                  const std::string& applicationID = {}) {
        const ::Window root = DefaultRootWindow(display);
        const ::Window window = XCreateSimpleWindow(display, root, x, y, w, h, 0, 0, 0);
        // XClassHint wants writable strings, hence the copy. Instance and class get the same name.
        std::string name = cls;
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(display, window, &hint);
        if (pid != 0) {
            // Xlib takes properties of format 32 as an array of long, also where a long has 64
            // bits. That is why `pid` is a long here and its address can be passed as it is. The
            // number need not belong to a running process.
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        if (!applicationID.empty()) {
            XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                            XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(applicationID.data()),
                            static_cast<int>(applicationID.size()));
        }
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // Mapped after the properties are set, so whoever learns of the window by its mapping can
        // already read its pid, class and title.
        XMapWindow(display, window);
        // Waits until the server has handled the requests. Without it they could still sit in this
        // connection's buffer while X11Windows asks over its own.
        XSync(display, False);
        made.push_back(window);
        return window;
    }

    Rect geometry(::Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        int x = 0, y = 0;
        ::Window child = 0;
        // The attributes give a position relative to the parent, which under a window manager is
        // the decoration frame. Translating the window's own origin to the root gives the place on
        // the screen, without the frame and inside any X border.
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    }

    WindowSnapshot snapshot() {
        std::optional<WindowSnapshot> result;
        control->snapshot(true, [&](WindowSnapshot s) { result = std::move(s); });
        // No time is advanced: the answer has to come from work that is already due.
        loop->runUntilIdle();
        EXPECT_TRUE(result);
        return result.value_or(WindowSnapshot{});
    }

    Display* display = nullptr;
    std::vector<::Window> made;
    // Must stand before `platform`, whose runtime is built on this loop; members are initialized
    // in the order they are declared.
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
        // Keeps the list's order while dropping whatever else the display shows, so the positions
        // in `ours` still tell front from back.
        if (number == doc || number == photo) ours.push_back(entry);
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0].at(WindowList::number).get<std::uint32_t>(), photo) << "the last shown is in front";
    EXPECT_EQ(ours[1].at(WindowList::ownerPID), 4242);
    EXPECT_EQ(ours[1].at(WindowList::name), "Doc");
    EXPECT_EQ(ours[1].at(WindowList::ownerName), "Editor");
    EXPECT_EQ(ours[1].at(WindowList::layer), 0);
    // The bounds are compared as JSON with the exact key names, since readers of the list look the
    // values up by them.
    EXPECT_EQ(ours[1].at(WindowList::bounds), (nlohmann::json{{"X", 100.0}, {"Y", 100.0}, {"Width", 400.0}, {"Height", 300.0}}));

    const Screens screens = x11->screens();
    ASSERT_EQ(screens.list.size(), 1u);
    // The size the test display is started with; the expected halves in the tests below follow
    // from it.
    EXPECT_EQ(screens.list[0].frame, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(screens.main, std::optional<std::size_t>(0));
    EXPECT_EQ(x11->describe().substr(0, 4), "X11 ");
}

TEST_F(X11WindowsTest, TheControlReadsTitlesThroughTheWindowElementsAndPlacesAWindow) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    const WindowSnapshot before = snapshot();
    // Points into `before`, which therefore has to stay alive and unchanged while `found` is used.
    const WindowInfo* found = nullptr;
    for (const auto& w : before.windows) {
        if (w.ref.windowNumber == doc) found = &w;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ref.pid, 4242);
    EXPECT_EQ(found->axTitle, std::optional<std::string>("Doc"));
    // No desktop entries have been given to X11Windows here, so the window's class stands in as
    // the app's id.
    EXPECT_EQ(found->bundleID, std::optional<std::string>("Editor"));
    ASSERT_EQ(before.displays.size(), 1u);
    // With no window manager there is no panel to leave room for, so the whole screen is usable
    // and its left half is 720 by 900.
    EXPECT_EQ(before.displays[0].visibleFrame, (Rect{0, 0, 1440, 900}));

    std::optional<ErrorText> result;
    control->place({4242, static_cast<std::uint32_t>(doc)}, Placement::left, [&](ErrorText e) { result = std::move(e); });
    loop->advanceBy(seconds(2));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(geometry(doc), (Rect{0, 0, 720, 900}));
    // The whole log, so the move succeeded in one go, with the same 21 steps as on the simulated
    // desktop.
    EXPECT_THAT(lines, ::testing::ElementsAre("[windows] Editor left in 21 steps"));
}

TEST_F(X11WindowsTest, WithoutAWindowManagerNothingIsHiddenOrMinimizedAndStrangersAreRefused) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    // Hiding works by minimizing windows, which on X is a request to the window manager. With none
    // running the call has to report false and not claim a success that nobody carries out.
    EXPECT_FALSE(x11->hide(4242));
    EXPECT_FALSE(x11->unhide(4242));
    EXPECT_FALSE(x11->hide(99999));
    const AXElement window{4242, static_cast<std::uint64_t>(doc)};
    EXPECT_EQ(x11->setAttribute(window, "AXMinimized", true), axerror::cannotComplete);
    // The window exists, but the element names another app's pid. The pair is checked as a whole,
    // so a stale or mixed-up pid can't move a stranger's window.
    EXPECT_EQ(x11->setAttribute(AXElement{4343, static_cast<std::uint64_t>(doc)}, "AXPosition", AXPoint{0, 0}),
              axerror::invalidUIElement) << "a window is reached only through its own app";
    AXValue value;
    EXPECT_EQ(x11->copyAttribute(Accessibility::application(99999), "AXWindows", value), axerror::cannotComplete);
    // The refused move to 0,0 must have left the window where it was, not just returned an error.
    EXPECT_EQ(geometry(doc), (Rect{100, 100, 400, 300}));
}

// The same with openbox managing the display (with-openbox.sh).
class X11ManagedTest : public X11WindowsTest {
protected:
    // SetUp asks through this virtual, so the one override turns its skip rule round, for the
    // fixtures derived from this one too.
    bool wantsManager() const override { return true; }
};

TEST_F(X11ManagedTest, APlacementPutsTheDecoratedFrameOnTheWorkArea) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    // The placement starts from the frame it reads, so the window manager must have finished
    // placing and decorating first.
    ASSERT_TRUE(settled(doc, 4242)) << "openbox decorates the window";
    EXPECT_EQ(place(doc, 4242, Placement::left), std::nullopt);
    // Compares the decorated frame, not the client: it's the outer edge that has to fill the half.
    // The window manager applies the request in its own time, so the answer alone doesn't mean the
    // frame is there yet.
    EXPECT_TRUE(eventually([&] { return frame(doc, 4242) == Rect{0, 0, 720, 900}; }))
        << frame(doc, 4242).x << "," << frame(doc, 4242).y << " " << frame(doc, 4242).width << "x" << frame(doc, 4242).height;
}

TEST_F(X11ManagedTest, MinimizedWindowsLeaveTheScreenAndComeBackToTheFront) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    // Shown after the first window and so in front of it, which gives the later move to the front
    // something to overtake.
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    ASSERT_TRUE(settled(doc, 4242));
    EXPECT_EQ(place(doc, 4242, Placement::minimize), std::nullopt);
    AXValue minimized;
    // The value is looked at after a successful read alone; && stops before std::get otherwise,
    // which would throw on a value that isn't a bool.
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

    // One placement has to do two things, undo the minimizing and make the app the frontmost, and
    // each is awaited on its own.
    EXPECT_EQ(place(doc, 4242, Placement::front), std::nullopt);
    EXPECT_TRUE(eventually([&] {
        return x11->copyAttribute(AXElement{4242, static_cast<std::uint64_t>(doc)}, "AXMinimized", minimized) ==
                   axerror::success &&
               !std::get<bool>(minimized);
    }));
    EXPECT_TRUE(eventually([&] { return x11->frontmostApplication() && x11->frontmostApplication()->pid == 4242; }));
}

TEST_F(X11ManagedTest, HidingOneAppMinimisesOnlyItsWindowsAndUnhidingBringsThemBack) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    // A second window under the same pid, since hiding goes by app and must take all its windows.
    const auto notes = make(4242, "Editor", "Notes", 150, 150, 400, 300);
    const auto photo = make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    ASSERT_TRUE(settled(doc, 4242) && settled(notes, 4242) && settled(photo, 4343));
    auto viewable = [&](::Window window) {
        XWindowAttributes attributes{};
        // IsViewable needs the window and all its ancestors mapped, so a client whose decoration
        // frame is unmapped doesn't count either.
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    };

    EXPECT_TRUE(x11->hide(4242));
    EXPECT_TRUE(eventually([&] { return !viewable(doc) && !viewable(notes); }));
    EXPECT_TRUE(viewable(photo));
    // Asks twice because the app may be unknown for a moment; the first call guards the second
    // against an empty result.
    EXPECT_TRUE(eventually([&] { return x11->application(4242) && x11->application(4242)->hidden; }));
    ASSERT_TRUE(x11->application(4343));
    EXPECT_FALSE(x11->application(4343)->hidden);
    // Listed as hidden with their app, not as minimised.
    EXPECT_TRUE(eventually([&] {
        // Counted afresh on each try. Both of the app's windows must say hidden and not minimized
        // in the same snapshot, although on the X side each was minimized.
        int hidden = 0;
        for (const auto& w : snapshot().windows) {
            if (w.ref.pid == 4242 && w.hidden == true && w.minimized == false) ++hidden;
        }
        return hidden == 2;
    }));

    EXPECT_TRUE(x11->unhide(4242));
    EXPECT_TRUE(eventually([&] { return viewable(doc) && viewable(notes); }));
    EXPECT_TRUE(eventually([&] { return x11->application(4242) && !x11->application(4242)->hidden; }));
    // The other app was never touched, so it must be visible at the end as it was in the middle.
    EXPECT_TRUE(viewable(photo));
}

TEST_F(X11ManagedTest, ShowingTheDesktopHidesTheAppsAndBringingThemBackShowsThem) {
    make(4242, "Editor", "Doc", 100, 100, 400, 300);
    make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    // Hiding covers the apps known at that moment. Starting before both are known could hide just
    // one, and the log would then count 1 app instead of 2.
    ASSERT_TRUE(eventually([&] { return x11->application(4242) && x11->application(4343); })) << "managed";
    EXPECT_EQ(showDesktop(true), std::nullopt);
    EXPECT_TRUE(eventually([&] { return x11->application(4242) && x11->application(4242)->hidden; }));
    EXPECT_EQ(snapshot().desktopShown, std::optional<bool>(true));
    EXPECT_EQ(showDesktop(false), std::nullopt);
    EXPECT_TRUE(eventually([&] { return x11->application(4343) && !x11->application(4343)->hidden; }));
    // Bringing back names the same number as hiding did, and no other line may have been logged.
    EXPECT_THAT(lines, ::testing::ElementsAre("[windows] desktop: hid 2 apps", "[windows] desktop: showed 2 apps again"));
}


// A client of another process that names no process of its own (xmessage sets no
// _NET_WM_PID), started here and ended by its pid.
class Stranger {
public:
    explicit Stranger(std::vector<std::string> argv) {
        std::vector<char*> args;
        // posix_spawnp wants a null-terminated array of writable strings. The pointers lead into
        // `argv`, which lives until the call has returned.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // A failed spawn leaves the pid unspecified, so it is set to -1 to mark that there is no
        // process to end.
        if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Stranger() {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // after the signal reaps the child, so none is left as a zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns its process; a copy would signal and await the same pid a second time, when
    // it may belong to someone else.
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(X11WindowsTest, AWindowWithoutAPidIsFoundThroughTheServerListedUnderItsAppAndPlaced) {
    // The test's own window: the server names this process.
    const auto own = make(0, "Clock", "Clock", 100, 100, 400, 300);
    bool ownFound = false;
    for (const auto& entry : x11->copyWindowInfo(WindowList::optionAll, 0)) {
        if (entry.at(WindowList::number).get<std::uint32_t>() == own) {
            ownFound = true;
            EXPECT_EQ(entry.at(WindowList::ownerPID).get<std::int32_t>(), ::getpid());
        }
    }
    EXPECT_TRUE(ownFound);

    Stranger xmessage({"xmessage", "-geometry", "400x300+200+150", "no pid here"});
    ASSERT_GT(xmessage.pid(), 0);
    std::optional<WindowInfo> found;
    ASSERT_TRUE(eventually([&] {
        for (const auto& w : snapshot().windows) {
            // Copied, since the snapshot is a temporary that ends with the loop.
            if (w.ref.pid == xmessage.pid()) found = w;
        }
        return found.has_value();
    })) << "xmessage's window is listed under its process";
    EXPECT_EQ(found->app, "Xmessage");
    EXPECT_EQ(found->bundleID, std::optional<std::string>("Xmessage"));
    // Its frame holds its X border, as placing it does.
    const Rect outer = geometry(static_cast<::Window>(found->ref.windowNumber));
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, static_cast<::Window>(found->ref.windowNumber), &attributes);
    const double border = attributes.border_width;
    // geometry measures inside the border, the listed frame outside it. With a border of 1 the
    // client is at 201,151 and 400x300, and the frame is 200,150 and 402x302.
    EXPECT_EQ(found->frame, (Rect{outer.x - border, outer.y - border, 400 + 2 * border, 300 + 2 * border}));
    EXPECT_EQ(outer, (Rect{200 + border, 150 + border, 400, 300}));
    const auto app = x11->application(xmessage.pid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->name, std::optional<std::string>("Xmessage"));

    // The placement is told the outer frame, so the client ends up smaller by the border on each
    // side: with a border of 1 it is at 1,1 and 718x898.
    EXPECT_EQ(place(static_cast<::Window>(found->ref.windowNumber), xmessage.pid(), Placement::left), std::nullopt);
    EXPECT_TRUE(eventually([&] {
        return geometry(static_cast<::Window>(found->ref.windowNumber)) ==
               Rect{border, border, 720 - 2 * border, 900 - 2 * border};
    }));
}

// Many windows: every one listed with its frame and title, and a read asks the server a few
// times however many windows and attributes there are.
TEST_F(X11WindowsTest, EveryWindowIsListedFromTheTableInAFewRoundTripsAtAnyCount) {
    // The cost of a read at 10 windows, against which the larger counts are held.
    std::optional<std::uint64_t> first;
    int shown = 0;
    for (int count : {10, 100, 500}) {
        // `shown` carries on from the previous count, so the rounds add 10, 90 and 400 windows to
        // those already there.
        for (; shown < count; ++shown) {
            // Each value follows from the index, so the checks can work it out again. Window 38
            // gets pid 5038, class App1, position 266,190 and size 338x238. The remainders also
            // keep the windows on the 1440x900 screen: the right edge is at most 899 + 349.
            make(5000 + shown, ("App" + std::to_string(shown % 37)).c_str(), "Window " + std::to_string(shown),
                 (shown * 7) % 900, (shown * 5) % 500, 300 + shown % 50, 200 + shown % 40);
        }
        snapshot();  // the new windows read once
        // Taken after the read that met the new windows, so the difference counts a read of
        // windows the table already knows.
        const std::uint64_t before = x11->roundTrips();
        const WindowSnapshot listed = snapshot();
        const std::uint64_t trips = x11->roundTrips() - before;
        std::map<std::uint32_t, const WindowInfo*> byNumber;
        // The pointers lead into `listed`, which isn't changed while the map is used.
        for (const auto& w : listed.windows) byNumber[w.ref.windowNumber] = &w;
        for (int i = 0; i < count; ++i) {
            // `made` is in order of creation, so its index is the number the window was built
            // from.
            const ::Window window = made[static_cast<std::size_t>(i)];
            auto it = byNumber.find(static_cast<std::uint32_t>(window));
            ASSERT_NE(it, byNumber.end()) << "window " << i << " of " << count;
            EXPECT_EQ(it->second->ref.pid, 5000 + i);
            EXPECT_EQ(it->second->axTitle, std::optional<std::string>("Window " + std::to_string(i)));
            EXPECT_EQ(it->second->frame, (Rect{double((i * 7) % 900), double((i * 5) % 500), double(300 + i % 50),
                                               double(200 + i % 40)}));
        }
        if (!first) first = trips;
        // Equality is the point: a read that asked once per window would cost 90 more trips at the
        // second count. The fixed limit below then keeps the constant part small.
        EXPECT_EQ(trips, *first) << "round trips of one read at " << count << " windows";
        EXPECT_LE(trips, 6u) << count << " windows";

        // Every attribute of every window answers from the table.
        const std::uint64_t beforeAttributes = x11->roundTrips();
        for (const auto& w : listed.windows) {
            const AXElement element{w.ref.pid, w.ref.windowNumber};
            for (const char* attribute : {"AXSubrole", "AXTitle", "AXPosition", "AXSize", "AXMinimized"}) {
                AXValue value;
                EXPECT_EQ(x11->copyAttribute(element, attribute, value), axerror::success);
            }
        }
        // The 5 attributes of 500 windows are 2500 reads, and not one may reach the server.
        EXPECT_EQ(x11->roundTrips(), beforeAttributes) << count << " windows";
    }
}

// The table follows the server: a title, a move and a closed window show in the next read.
TEST_F(X11WindowsTest, TheTableFollowsTitlesMovesAndClosedWindows) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    const auto photo = make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    // Fills the table with the old title, frame and both windows, so the later checks show that it
    // was updated and not just filled late.
    snapshot();
    const std::string title = "Renamed";
    XChangeProperty(display, doc, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMoveResizeWindow(display, doc, 50, 60, 500, 350);
    XDestroyWindow(display, photo);
    // Already destroyed above, so TearDown must not destroy it again.
    made.erase(std::find(made.begin(), made.end(), photo));
    XSync(display, False);
    std::optional<WindowInfo> renamed;
    bool photoListed = false;
    EXPECT_TRUE(eventually([&] {
        // Cleared on each try, so a result left from an earlier snapshot can't make the condition
        // true.
        renamed.reset();
        photoListed = false;
        for (const auto& w : snapshot().windows) {
            if (w.ref.windowNumber == doc) renamed = w;
            photoListed |= w.ref.windowNumber == photo;
        }
        // All of it in one snapshot: a table that has the new title but still the old frame or the
        // closed window doesn't pass.
        return renamed && renamed->cgTitle == title && renamed->frame == Rect{50, 60, 500, 350} && !photoListed;
    }));
}

// A client that ends frees its windows' ids, and the server hands them to the next client: the
// table must take the new window for new, not keep the old one's title and owner. Under a window
// manager nothing on the root says so: the client is mapped inside its frame.
TEST_F(X11ManagedTest, AWindowIdTheServerGivesAgainIsReadAsANewWindow) {
    auto open = [](long pid, const char* cls, const std::string& title) {
        // A connection of its own for each client, because the server takes a client's ids back
        // when its connection ends. The fixture's shared connection couldn't show that. These
        // windows stay out of `made`; closing the connection destroys them.
        Display* client = XOpenDisplay(nullptr);
        const ::Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 10, 10, 200, 100, 0, 0, 0);
        std::string name = cls;
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(client, window, &hint);
        XChangeProperty(client, window, XInternAtom(client, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XChangeProperty(client, window, XInternAtom(client, "_NET_WM_NAME", False),
                        XInternAtom(client, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XMapWindow(client, window);
        XSync(client, False);
        return std::pair{client, window};
    };
    auto listed = [&](::Window window) -> std::optional<WindowInfo> {
        for (const auto& w : snapshot().windows) {
            if (w.ref.windowNumber == window) return w;
        }
        return std::nullopt;
    };

    // Plain variables, not structured bindings: clang 14 cannot capture those in a lambda.
    auto [first, oldWindow] = open(5151, "Chromium", "Daily standup");
    const ::Window old = oldWindow;
    // The table must hold the first window before it goes, or there would be no old entry to
    // confuse with the new one.
    ASSERT_TRUE(eventually([&] { return listed(old).has_value(); }));
    XCloseDisplay(first);
    // Opened right after the close, with no snapshot in between, so the table has never been read
    // at a time when the id was free.
    auto [second, reusedWindow] = open(5252, "zoom", "Zoom Meeting");
    const ::Window reused = reusedWindow;
    // The premise of the test: with another id the window would be new anyway and the checks below
    // would prove nothing.
    ASSERT_EQ(reused, old) << "the server gave the new client other ids";
    std::optional<WindowInfo> now;
    EXPECT_TRUE(eventually([&] {
        now = listed(reused);
        // Title and owner both have to be the new client's; either could be kept from the old
        // entry on its own.
        return now && now->cgTitle == "Zoom Meeting" && now->ref.pid == 5252;
    })) << (now ? now->cgTitle.value_or("?") : std::string("not listed"));
    XCloseDisplay(second);
}

// Two RandR monitors side by side: the first one claims the screen's output, so the
// server's own monitor for it gives way.
class X11MonitorsTest : public X11WindowsTest {
protected:
    void addMonitor(const char* name, int x, bool primary, bool claimsOutput) {
        // The number of outputs sets how many entries `outputs` has, so outputs[0] may be written
        // only when one was asked for. A monitor without an output is allowed and just names an
        // area.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, claimsOutput ? 1 : 0);
        ASSERT_NE(monitor, nullptr);
        monitor->name = XInternAtom(display, name, False);
        monitor->primary = primary;
        monitor->x = x;
        monitor->y = 0;
        monitor->width = 720;
        monitor->height = 900;
        monitor->mwidth = 190;
        monitor->mheight = 240;
        if (claimsOutput) {
            XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
            ASSERT_TRUE(resources && resources->noutput > 0);
            // The output id is a plain number and is copied, so the resources can be freed right
            // after.
            monitor->outputs[0] = resources->outputs[0];
            XRRFreeScreenResources(resources);
        }
        XRRSetMonitor(display, DefaultRootWindow(display), monitor);
        // The name atom is what deletes the monitor later; it's kept because the structure is
        // freed next.
        added.push_back(monitor->name);
        XRRFreeMonitors(monitor);
        XSync(display, False);
    }
    void TearDown() override {
        // The monitors belong to the server and not to this connection, so they would stay for the
        // next test on the display. They must go before the base class closes the connection.
        if (display) {
            for (Atom name : added) XRRDeleteMonitor(display, DefaultRootWindow(display), name);
            XSync(display, False);
        }
        X11WindowsTest::TearDown();
    }
    std::vector<Atom> added;
};

TEST_F(X11MonitorsTest, EachMonitorIsAScreenAndWindowsKnowTheirs) {
    // The two halves of 720 fill the 1440 wide screen without overlap, so a point belongs to one
    // monitor alone.
    addMonitor("LEFT", 0, true, true);
    addMonitor("RIGHT", 720, false, false);
    const Screens screens = x11->screens();
    ASSERT_EQ(screens.list.size(), 2u);
    EXPECT_EQ(screens.list[0].name, "LEFT");
    EXPECT_EQ(screens.list[0].frame, (Rect{0, 0, 720, 900}));
    EXPECT_EQ(screens.list[1].name, "RIGHT");
    EXPECT_EQ(screens.list[1].frame, (Rect{720, 0, 720, 900}));
    EXPECT_EQ(screens.list[1].visibleFrame, (Rect{720, 0, 720, 900}));

    // Spans x 800 to 1200, all of it beyond 720 and so on the right monitor.
    const auto photo = make(4343, "Viewer", "Photo", 800, 100, 400, 300);
    const WindowSnapshot listed = snapshot();
    ASSERT_EQ(listed.displays.size(), 2u);
    for (const auto& w : listed.windows) {
        if (w.ref.windowNumber == photo) {
            EXPECT_EQ(w.displayID, listed.displays[1].id);
        }
    }
}

// Two monitors side by side as Xinerama lays them out (with-xephyr.sh): each is a display of
// its own, and a window is placed on the one it is on.
class X11TwoMonitorsTest : public X11WindowsTest {
protected:
    void SetUp() override {
        const char* monitors = std::getenv("BREVANTO_TEST_MONITORS");
        // Skips before the base class connects. TearDown still runs and then finds no control and
        // no display, which it allows for.
        if (!monitors || std::string(monitors) != "2") GTEST_SKIP() << "run under with-xephyr.sh";
        X11WindowsTest::SetUp();
    }
};

TEST_F(X11TwoMonitorsTest, EachMonitorIsADisplayAndAPlacementStaysOnTheWindowsOwn) {
    // At x 1500 it lies past the first monitor's 1280 and so on the second, while the other window
    // starts on the first.
    const auto photo = make(4343, "Viewer", "Photo", 1500, 100, 400, 300);
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    const WindowSnapshot listed = snapshot();
    ASSERT_EQ(listed.displays.size(), 2u);
    EXPECT_EQ(listed.displays[0].frame, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(listed.displays[1].frame, (Rect{1280, 0, 1280, 800}));
    EXPECT_EQ(listed.displays[1].visibleFrame, (Rect{1280, 0, 1280, 800}));
    EXPECT_NE(listed.displays[0].id, listed.displays[1].id);
    for (const auto& w : listed.windows) {
        if (w.ref.windowNumber == photo) {
            EXPECT_EQ(w.displayID, listed.displays[1].id);
        } else if (w.ref.windowNumber == doc) {
            EXPECT_EQ(w.displayID, listed.displays[0].id);
        }
    }

    // Half of the window's own display: 1280 / 2 = 640 wide, starting at that display's left edge,
    // x 1280. Halving the whole 2560 wide desktop would give x 0 and a width of 1280.
    EXPECT_EQ(place(photo, 4343, Placement::left), std::nullopt);
    EXPECT_TRUE(eventually([&] { return geometry(photo) == Rect{1280, 0, 640, 800}; }))
        << geometry(photo).x << "," << geometry(photo).y << " " << geometry(photo).width << "x" << geometry(photo).height;
    EXPECT_EQ(place(doc, 4242, Placement::right), std::nullopt);
    // The right half of the first display starts at 640 and ends where the second begins.
    EXPECT_TRUE(eventually([&] { return geometry(doc) == Rect{640, 0, 640, 800}; }));
}

TEST_F(X11WindowsTest, AppsGoByTheIdsOfTheDesktopEntriesTheyWereStartedFrom) {
    test::ScratchFolder data;
    std::filesystem::create_directories(data.path() / "applications");
    // The file name of this test's own executable, so that an entry's Exec line can name a process
    // that really runs.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const std::pair<const char*, std::string> entries[] = {
        {"org.example.Editor.desktop", "Exec=editor\n"},
        {"viewer.desktop", "Exec=viewer\nStartupWMClass=PhotoViewer\n"},
        {"notes.desktop", "Exec=notes-app\n"},
        {"runner.desktop", "Exec=" + self + " --run\n"},
        {"gone.desktop", "Exec=gone\nHidden=true\nStartupWMClass=Gone\n"},
    };
    for (const auto& [file, keys] : entries) {
        // All entries have the same Name, so none can be found by it.
        test::writeFile(data.path() / "applications" / file, "[Desktop Entry]\nType=Application\nName=App\n" + keys);
    }
    XdgAppCatalog::Options options;
    // Just the scratch folder is searched, so entries installed on the machine can't match a test
    // window.
    options.dataDirs = {data.path()};
    // Set before the windows are made, so the entries are there when X11Windows first meets each
    // app.
    x11->identifyAppsWith(std::make_shared<XdgAppCatalog>(loop, std::make_shared<PosixProcessLauncher>(), options));

    struct Case {
        long pid;
        const char* wmClass;
        std::string applicationID;
        std::string id;
    };
    const Case cases[] = {
        {4242, "Editor", "org.example.Editor", "org.example.Editor.desktop"},  // application id
        {4343, "PhotoViewer", "", "viewer.desktop"},                           // StartupWMClass
        {4444, "NOTES", "", "notes.desktop"},                                  // id, any case
        {static_cast<long>(::getpid()), "Runner", "", "runner.desktop"},       // the executable
        {4545, "Gone", "", "Gone"},                                            // a hidden entry is no app
    };
    // The class also serves as the title. Each case has a pid of its own, as the lookup below goes
    // by pid.
    for (const Case& c : cases) make(c.pid, c.wmClass, c.wmClass, 100, 100, 400, 300, c.applicationID);
    for (const Case& c : cases) {
        const auto app = x11->application(static_cast<std::int32_t>(c.pid));
        ASSERT_TRUE(app) << c.wmClass;
        EXPECT_EQ(app->bundleID, std::optional<std::string>(c.id)) << c.wmClass;
    }
}

// A phone through the model as the helper wires it, on the desktop openbox manages.
class X11ModelTest : public X11ManagedTest, public testing::WindowListModel {
protected:
    // The model gets the fixture's own X11Windows, so both look at the same windows. Its timers
    // run on fakes.loop, though, and not on `loop`, which drives the fixture's snapshot and place.
    void start() { WindowListModel::start(x11); }
    // The model is stopped first, while the display and x11 it works with are still there.
    void TearDown() override {
        stop();
        X11ManagedTest::TearDown();
    }

    std::optional<WindowInfo> listed(const WindowSnapshot& snapshot, ::Window window) {
        for (const auto& w : snapshot.windows) {
            if (w.ref.windowNumber == window) return w;
        }
        return std::nullopt;
    }
    std::optional<WindowInfo> fromWindowsGet(::Window window) {
        const Message reply = send(msg::windowsGet{});
        const auto* windows = reply.get<msg::windows>();
        return windows ? listed(windows->value, window) : std::nullopt;
    }
    std::optional<WindowInfo> lastPushed(::Window window) {
        for (auto it = fakes.server->pushes.rbegin(); it != fakes.server->pushes.rend(); ++it) {
            // The newest windows push decides, even when it doesn't list the window; an older one
            // that did would be out of date.
            if (const auto* push = it->get<msg::windows>()) return listed(push->value, window);
        }
        return std::nullopt;
    }
    std::vector<unsigned long> property(::Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        // Reads up to 64 items and deletes nothing. A property that is absent, or has another type
        // or format, gives an empty list.
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actual,
                               &format, &count, &after, &data) == Success && data && format == 32) {
            // Xlib hands back items of format 32 as longs, whatever the size of a long, so the
            // data has to be read as such.
            values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        }
        if (data) XFree(data);
        return values;
    }
    bool viewable(::Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }

};

TEST_F(X11ModelTest, APhoneListsPlacesMinimizesAndShowsTheDesktopWithTheRealWindows) {
    const auto doc = make(4242, "Editor", "Doc", 100, 100, 400, 300);
    const auto photo = make(4343, "Viewer", "Photo", 600, 100, 400, 300);
    ASSERT_TRUE(settled(doc, 4242) && settled(photo, 4343));
    // Started once the windows are settled, so the model's first read finds them in their final
    // frames.
    start();

    const auto got = fromWindowsGet(doc);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ref.pid, 4242);
    EXPECT_EQ(got->axTitle, std::optional<std::string>("Doc"));
    EXPECT_EQ(got->frame, frame(doc, 4242));

    // Placed left: the frame fills the left half of the work area; the client inside it is
    // smaller by the decorations, and watching phones get the new frame.
    send(msg::watchWindows{true});
    EXPECT_TRUE(send(msg::windowPlace{{4242, static_cast<std::uint32_t>(doc)}, Placement::left}).get<msg::done>());
    const Rect left{0, 0, 720, 900};
    EXPECT_TRUE(eventually([&] {
        // Both clocks are needed here: eventually gives the window manager real time to move the
        // window, and this advances the model's loop so that it reads again and pushes what it
        // found.
        fakes.loop->advanceBy(seconds(0.5));
        const auto pushed = lastPushed(doc);
        return pushed && pushed->frame == left;
    })) << "no push with the placed frame";
    const auto extents = property(doc, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    ASSERT_EQ(extents.size(), 4u);
    const double l = double(extents[0]), r = double(extents[1]), t = double(extents[2]), b = double(extents[3]);
    // The extents come as left, right, top, bottom. With 1, 1, 20 and 5 the client would be at
    // 1,20 and 718x875 inside the 720x900 frame.
    EXPECT_EQ(geometry(doc), (Rect{l, t, 720 - l - r, 900 - t - b}));

    // Minimized: the window manager marks it hidden, and the snapshot shows it minimized.
    EXPECT_TRUE(send(msg::windowPlace{{4343, static_cast<std::uint32_t>(photo)}, Placement::minimize}).get<msg::done>());
    const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
    // Asks the window manager's own mark first, so a snapshot that fails to show the window as
    // minimized afterwards can be told from a request that was never carried out.
    EXPECT_TRUE(eventually([&] {
        const auto states = property(photo, "_NET_WM_STATE", XA_ATOM);
        return std::find(states.begin(), states.end(), hidden) != states.end();
    }));
    EXPECT_TRUE(eventually([&] {
        fakes.loop->advanceBy(seconds(0.5));
        const auto pushed = lastPushed(photo);
        return pushed && pushed->minimized == true;
    }));

    // Showing the desktop takes the rest away; bringing it back maps them again.
    EXPECT_TRUE(send(msg::desktopShow{true}).get<msg::done>());
    EXPECT_TRUE(eventually([&] { return !viewable(doc); }));
    fakes.loop->advanceBy(seconds(2.5));
    EXPECT_TRUE(send(msg::desktopShow{false}).get<msg::done>());
    EXPECT_TRUE(eventually([&] { return viewable(doc); }));
}

// A display of the test's own that goes away while the table holds its windows: every
// request answers a failure at once, and nothing of the old table is passed off as current.
TEST(X11DisplayGoingAway, RequestsFailOnceTheServerIsGone) {
    int fds[2];
    // The server inherits the write end and reports its display number there, which avoids
    // guessing a free one. This process closes its own copy after the spawn, so a server that dies
    // ends the read at once.
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t server = -1;
    ASSERT_EQ(::posix_spawnp(&server, "Xvfb", nullptr, nullptr, args.data(), environ), 0);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    // The loop takes one byte at a time up to the newline and gives each byte at most 5000 ms, so
    // a server that never starts fails the test instead of hanging it.
    pollfd wait{fds[0], POLLIN, 0};
    while (::poll(&wait, 1, 5000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb named no display";
    const std::string name = ":" + number;

    Display* own = XOpenDisplay(name.c_str());
    ASSERT_NE(own, nullptr);
    const ::Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 10, 10, 300, 200, 0, 0, 0);
    const long pid = 4242;
    XChangeProperty(own, window, XInternAtom(own, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    std::string cls = "Editor";
    XClassHint hint{cls.data(), cls.data()};
    XSetClassHint(own, window, &hint);
    XMapWindow(own, window);
    XSync(own, False);

    auto x11 = X11Windows::open(name.c_str());
    ASSERT_TRUE(x11);
    // A fresh server with no window manager holds this one window. This read and the next fill the
    // table, so there is old data that could wrongly be given out later.
    ASSERT_EQ(x11->copyWindowInfo(WindowList::optionAll, 0).size(), 1u);
    ASSERT_TRUE(x11->application(4242));

    // Closed while the server still runs: Xlib ends the process when a connection it uses has
    // broken, and closing uses it.
    XCloseDisplay(own);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The server has been awaited by now, so it is certainly gone and the time measured is that of
    // the requests alone.
    const auto began = std::chrono::steady_clock::now();
    // Null and not an empty array: the list couldn't be read, which differs from a desktop without
    // windows.
    EXPECT_TRUE(x11->copyWindowInfo(WindowList::optionAll, 0).is_null());
    EXPECT_TRUE(x11->screens().list.empty());
    EXPECT_TRUE(x11->runningApplications().empty());
    EXPECT_FALSE(x11->application(4242));
    EXPECT_FALSE(x11->hide(4242));
    const AXElement element{4242, static_cast<std::uint64_t>(window)};
    AXValue value;
    EXPECT_EQ(x11->copyAttribute(element, "AXTitle", value), axerror::cannotComplete);
    EXPECT_EQ(x11->setAttribute(element, "AXPosition", AXPoint{0, 0}), axerror::cannotComplete);
    EXPECT_EQ(x11->performAction(element, "AXRaise"), axerror::cannotComplete);
    // One limit for all the requests together, so none may sit out a long timeout on the dead
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    x11.reset();  // its event thread ends with it
}

TEST(X11WithoutADisplay, NoneOpensAndWindowRequestsFailAtOnce) {
    EXPECT_FALSE(X11Windows::open(":9876"));
    testing::Fakes fakes;
    auto desktop = basicPlatform(Runtime::manual(fakes.loop));
    HelperEnvironment environment = fakes.environment();
    // The basic platform replaces the fakes' one, and the control is wired from the same bundle,
    // so model and control agree that there are no windows to reach.
    environment.platform = desktop;
    environment.controllers.windowControl = wireControllers(desktop).windowControl;
    auto model = std::make_shared<HelperModel>(environment);
    model->start();
    fakes.loop->runUntilIdle();
    // Each answer is in once the loop has run what was due: nothing waits on a display.
    for (const Message& request : {Message(msg::windowPlace{{4242, 7}, Placement::left}), Message(msg::desktopShow{true}),
                                   Message(msg::windowsArrange{})}) {
        // Fresh for each request, so an answer to the one before can't count for this one.
        std::optional<Message> reply;
        model->handle(request, ClientID{1}, [&](Message m) { reply = std::move(m); });
        fakes.loop->runUntilIdle();
        ASSERT_TRUE(reply) << request.name();
        EXPECT_TRUE(reply->get<msg::failure>()) << request.name() << " answered " << reply->name();
    }
    std::optional<Message> windows;
    model->handle(msg::windowsGet{}, ClientID{1}, [&](Message m) { windows = std::move(m); });
    fakes.loop->runUntilIdle();
    ASSERT_TRUE(windows);
    ASSERT_TRUE(windows->get<msg::windows>()) << windows->name();
    // Asking for the list is no failure here, unlike the requests above: the phone gets a proper
    // reply with no windows in it.
    EXPECT_TRUE(windows->get<msg::windows>()->value.windows.empty());
    // Released before the last run of the loop, so what its end queues is still carried out while
    // the fakes exist.
    model.reset();
    fakes.loop->runUntilIdle();
}

}  // namespace
}  // namespace brevanto
