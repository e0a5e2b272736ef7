// The Wayland window forms without a compositor: sway's tree read into the window table, and
// the window list, apps and elements over a compositor that keeps its windows in memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/CompositorWindows.h"
#include "platform/linux/SwayIpc.h"

namespace brevanto {
namespace {

using nlohmann::json;

json rect(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// A view as sway describes it: its rectangle below a 25-pixel title bar, the client inside a
// 2-pixel border.
json view(std::uint32_t id, int pid, const char* app, const char* title, json r, bool focused, bool visible,
          bool titled = true) {
    const double w = r["width"], h = r["height"];
    return {{"id", id},
            {"type", "con"},
            {"pid", pid},
            {"app_id", app},
            {"name", title},
            {"rect", r},
            {"deco_rect", titled ? rect(0, 0, w, 25) : rect(0, 0, 0, 0)},
            {"window_rect", rect(2, 0, w - 4, h - 2)},
            {"focused", focused},
            {"visible", visible},
            {"nodes", json::array()},
            {"floating_nodes", json::array()}};
}

json workspace(const char* name, json r, json nodes, json floating = json::array()) {
    return {{"type", "workspace"}, {"name", name}, {"layout", "splith"}, {"rect", r},
            {"nodes", std::move(nodes)}, {"floating_nodes", std::move(floating)}};
}

json output(const char* name, json workspaces) {
    return {{"type", "output"}, {"name", name}, {"nodes", std::move(workspaces)}, {"floating_nodes", json::array()}};
}

// Two outputs, the second one listed first; a bar of 30 pixels on the first; a tiled editor
// and two floating viewers on its shown workspace, a terminal on a workspace not shown and a
// note in the scratchpad.
struct SwayFixture {
    json tree;
    json outputs;
    SwayFixture() {
        json floatingOne = view(12, 300, "viewer", "Photo A", rect(100, 125, 400, 275), false, true);
        floatingOne["type"] = "floating_con";
        json floatingTwo = view(13, 300, "viewer", "Photo B", rect(200, 225, 400, 275), false, true);
        floatingTwo["type"] = "floating_con";
        json note = view(15, 500, "notes", "Note", rect(50, 60, 300, 200), false, false, false);
        note["type"] = "floating_con";
        tree = {{"type", "root"},
                {"nodes",
                 json::array({output("__i3", json::array({workspace("__i3_scratch", rect(0, 0, 1440, 900),
                                                                    json::array(), json::array({note}))})),
                  output("DP-2", json::array({workspace("5", rect(1440, 0, 1024, 768),
                                                         json::array({view(14, 400, "term", "Shell",
                                                                           rect(1440, 25, 1024, 743), false, false)}))})),
                  output("DP-1", json::array({workspace("1", rect(0, 30, 1440, 870),
                                                         json::array({view(11, 200, "editor", "Doc",
                                                                           rect(0, 55, 1440, 845), true, true)}),
                                                         json::array({floatingOne, floatingTwo}))}))})}};
        // DP-2 names workspace 6 as current while the tree holds 5, so its work area has to fall
        // back to the whole output. HDMI-1 is switched off, with null for its workspace, and must
        // not become a monitor.
        outputs = json::array({
            {{"name", "DP-2"}, {"active", true}, {"rect", rect(1440, 0, 1024, 768)}, {"current_workspace", "6"}},
            {{"name", "DP-1"}, {"active", true}, {"rect", rect(0, 0, 1440, 900)}, {"current_workspace", "1"}},
            {{"name", "HDMI-1"}, {"active", false}, {"rect", rect(0, 0, 0, 0)}, {"current_workspace", nullptr}},
        });
    }
};

TEST(SwayTable, WindowsRunFocusedFloatingTiledThenHiddenWithTheirTitleBarsInTheFrame) {
    SwayFixture sway;
    std::map<std::uint32_t, bool> floating;
    const WindowTable table = SwayIpc::table(sway.tree, sway.outputs, &floating);

    std::vector<std::uint32_t> order;
    for (const auto& w : table.windows) order.push_back(w.id);
    // The floating list holds 12 then 13, and the later entry lies on top, so it is read
    // backwards. With the focused 11 put in front, this gives 11, 13, 12, followed by 14 on the
    // workspace not shown and 15 from the scratchpad, although the scratchpad comes first in the
    // tree.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{11, 13, 12, 14, 15}));
    EXPECT_EQ(table.active, std::optional<std::uint32_t>(11));
    EXPECT_TRUE(table.managed);

    // Sway's rectangle starts below the title bar, so the frame is taller by its 25 pixels and
    // starts higher: window 11 goes from y 55, height 845 to y 30, height 870. Window 14 is on a
    // workspace not shown, so it is not viewable but not minimized either; the scratchpad window
    // 15 counts as minimized.
    struct Case {
        std::uint32_t id;
        std::int32_t pid;
        const char* app;
        Rect frame;
        bool viewable, minimized, floating;
    } cases[] = {
        {11, 200, "editor", {0, 30, 1440, 870}, true, false, false},
        {12, 300, "viewer", {100, 100, 400, 300}, true, false, true},
        {14, 400, "term", {1440, 0, 1024, 768}, false, false, false},
        {15, 500, "notes", {50, 60, 300, 200}, false, true, true},  // no title bar while stowed away
    };
    for (const Case& c : cases) {
        const DesktopWindow* w = table.find(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->pid, c.pid) << c.id;
        EXPECT_EQ(w->appID, std::optional<std::string>(c.app)) << c.id;
        EXPECT_EQ(w->frame, c.frame) << c.id;
        EXPECT_EQ(w->viewable, c.viewable) << c.id;
        EXPECT_EQ(w->minimized, c.minimized) << c.id;
        EXPECT_EQ(floating[c.id], c.floating) << c.id;
    }
    // The client sits inside the border and below the title bar.
    const DesktopWindow* editor = table.find(11);
    // The order is left, right, top, bottom. For the editor's client of 1436 by 843 at x 2 inside
    // 1440 by 845, left is 2, right 1440 - 2 - 1436 = 2, top the title bar's 25, and bottom 845 -
    // 843 = 2.
    EXPECT_EQ((std::vector<std::int64_t>(editor->extents, editor->extents + 4)),
              (std::vector<std::int64_t>{2, 2, 25, 2}));

    // The output at the origin first, the one that is off left out; the shown workspace is the
    // work area (the whole output where the workspace is not in the tree).
    ASSERT_EQ(table.monitors.size(), 2u);
    EXPECT_EQ(table.monitors[0].name, "DP-1");
    EXPECT_EQ(table.monitors[0].workArea, (Rect{0, 30, 1440, 870}));
    EXPECT_EQ(table.monitors[1].name, "DP-2");
    EXPECT_EQ(table.monitors[1].workArea, (Rect{1440, 0, 1024, 768}));
}

TEST(SwayTable, AnythingButATreeGivesNoWindowsAndNoMonitors) {
    // A negative id does not fit the unsigned window id; converted it would turn into 4294967292,
    // so the node has to be dropped.
    const json negativeID = json::array({json{{"type", "con"}, {"pid", 1}, {"id", -4}}});
    for (const json& tree : {json(nullptr), json::array(), json{{"type", "root"}, {"nodes", "x"}},
                             json{{"type", "root"}, {"nodes", negativeID}}}) {
        const WindowTable table = SwayIpc::table(tree, json::object());
        EXPECT_TRUE(table.windows.empty()) << tree.dump();
        EXPECT_TRUE(table.monitors.empty()) << tree.dump();
    }
}

// A compositor in memory: minimising takes a window off the screen, restoring brings it back,
// every request is journaled, and it can stop answering.
class MemoryCompositor final : public Compositor {
public:
    WindowTable table;
    // When false, read gives no table at all, which is different from an empty one. The requests
    // below do not look at this flag.
    bool answers = true;
    // A refused setFrame leaves the window where it was. The other requests still change the table
    // and return false.
    bool refuses = false;
    std::vector<std::string> journal;

    std::optional<WindowTable> read() override {
        if (!answers) return std::nullopt;
        return table;
    }
    // The id must be in the table, since the result is used without a check. The cast drops the
    // const of the pointer that find returns, which is allowed because the table itself is not
    // const.
    DesktopWindow& at(std::uint32_t id) { return *const_cast<DesktopWindow*>(table.find(id)); }
    bool setFrame(const DesktopWindow& w, std::optional<AXPoint> p, std::optional<AXSize> s) override {
        journal.push_back("frame " + std::to_string(w.id));
        if (refuses) return false;
        // Position and size are independent, and an absent one keeps its old value. The comma
        // joins both assignments into the one statement the if governs; with a semicolon the
        // second would run unconditionally.
        if (p) at(w.id).frame.x = p->x, at(w.id).frame.y = p->y;
        if (s) at(w.id).frame.width = s->width, at(w.id).frame.height = s->height;
        return true;
    }
    bool focus(const DesktopWindow& w) override {
        journal.push_back("focus " + std::to_string(w.id));
        table.active = w.id;
        return !refuses;
    }
    bool minimize(const DesktopWindow& w) override {
        journal.push_back("minimize " + std::to_string(w.id));
        at(w.id).minimized = true;
        at(w.id).viewable = false;
        return !refuses;
    }
    bool restore(const DesktopWindow& w) override {
        journal.push_back("restore " + std::to_string(w.id));
        at(w.id).minimized = false;
        at(w.id).viewable = true;
        return !refuses;
    }
    std::string describe() const override { return "memory"; }
};

// Two apps with three windows on one output. The test keeps a hold on the compositor it shares
// with CompositorWindows, so it can alter the table, read the journal or stop the answers after
// construction.
struct CompositorWindowsTest : ::testing::Test {
    std::shared_ptr<MemoryCompositor> compositor = std::make_shared<MemoryCompositor>();
    std::shared_ptr<CompositorWindows> windows;
    void SetUp() override {
        auto window = [](std::uint32_t id, std::int32_t pid, const char* app, Rect frame) {
            DesktopWindow w;
            w.id = id;
            w.pid = pid;
            w.appID = app;
            w.name = std::string(app) + " window";
            w.subrole = "AXStandardWindow";
            w.viewable = true;
            w.frame = frame;
            return w;
        };
        compositor->table.managed = true;
        // The output starts at x -1024, so the compositor's coordinates and the reported ones
        // differ by 1024; with an origin of 0 a forgotten shift would go unnoticed.
        compositor->table.monitors = {{"B", {-1024, 0, 1024, 768}, {-1024, 0, 1024, 768}}};
        compositor->table.windows = {window(1, 10, "editor", {-1000, 100, 400, 300}),
                                     window(2, 10, "editor", {-900, 150, 400, 300}),
                                     window(3, 20, "viewer", {-500, 200, 300, 200})};
        compositor->table.active = 1;
        windows = std::make_shared<CompositorWindows>(compositor);
    }
    // Takes the window id before the pid, the reverse of AXElement. The value is returned even
    // when the read failed, after the failure has been recorded.
    AXValue attribute(std::uint32_t id, std::int32_t pid, const char* name) {
        AXValue value;
        EXPECT_EQ(windows->copyAttribute(AXElement{pid, id}, name, value), axerror::success) << name;
        return value;
    }
};

TEST_F(CompositorWindowsTest, ElementsAnswerRelativeToTheFirstOutputAndMovesGoBackInTheCompositorsSpace) {
    EXPECT_EQ(windows->describe(), "windows: memory");
    const json list = windows->copyWindowInfo(WindowList::optionOnScreenOnly, 0);
    ASSERT_EQ(list.size(), 3u);
    // Window 1 stands at x -1000, and -1000 + 1024 = 24. Window 3 below follows the same sum: -500
    // + 1024 = 524.
    EXPECT_EQ(list[0][WindowList::bounds]["X"], 24);
    EXPECT_EQ(std::get<AXPoint>(attribute(3, 20, "AXPosition")), (AXPoint{524, 200}));

    // Writing goes the other way: x 0 becomes -1024 in the compositor's table. The size is passed
    // on unshifted.
    EXPECT_EQ(windows->setAttribute(AXElement{20, 3}, "AXPosition", AXPoint{0, 0}), axerror::success);
    EXPECT_EQ(windows->setAttribute(AXElement{20, 3}, "AXSize", AXSize{512, 768}), axerror::success);
    EXPECT_EQ(compositor->table.find(3)->frame, (Rect{-1024, 0, 512, 768}));
    // The next element read asks again: it sees where the window went.
    EXPECT_EQ(std::get<AXSize>(attribute(3, 20, "AXSize")), (AXSize{512, 768}));

    // Another app's pid, an unknown window, a refused move.
    AXValue value;
    // Window 3 exists but belongs to pid 20, so the pair has to match, not just the id.
    EXPECT_EQ(windows->copyAttribute(AXElement{10, 3}, "AXTitle", value), axerror::invalidUIElement);
    EXPECT_EQ(windows->setAttribute(AXElement{20, 9}, "AXPosition", AXPoint{0, 0}), axerror::invalidUIElement);
    compositor->refuses = true;
    EXPECT_EQ(windows->setAttribute(AXElement{20, 3}, "AXPosition", AXPoint{5, 5}), axerror::cannotComplete);
}

TEST_F(CompositorWindowsTest, HidingMinimisesTheAppsShownWindowsAndUnhidingBringsBackOnlyThose) {
    // Window 2 is minimised before its app is hidden, and the journal is cleared afterwards so
    // that it shows what hiding itself asks for.
    EXPECT_EQ(windows->setAttribute(AXElement{10, 2}, "AXMinimized", true), axerror::success);
    EXPECT_EQ(std::get<bool>(attribute(2, 10, "AXMinimized")), true);
    compositor->journal.clear();

    EXPECT_TRUE(windows->hide(10));
    EXPECT_EQ(compositor->journal, (std::vector<std::string>{"minimize 1"}));
    const auto app = windows->application(10);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->hidden);
    EXPECT_EQ(app->bundleID, std::optional<std::string>("editor"));
    // Taken away for hiding, the window counts as hidden with its app, not minimised.
    EXPECT_EQ(std::get<bool>(attribute(1, 10, "AXMinimized")), false);
    EXPECT_FALSE(windows->application(20)->hidden);

    EXPECT_TRUE(windows->unhide(10));
    EXPECT_EQ(compositor->journal, (std::vector<std::string>{"minimize 1", "restore 1"}));
    // Restoring 2 as well would undo what was minimised before, so the windows taken away by hide
    // have to be remembered apart from the other minimised ones.
    EXPECT_TRUE(compositor->table.find(2)->minimized);
    EXPECT_FALSE(windows->application(10)->hidden);

    // Unknown apps are refused; an app the person brought back by hand is no longer hidden.
    EXPECT_FALSE(windows->hide(99));
    EXPECT_FALSE(windows->unhide(99));
    EXPECT_TRUE(windows->hide(20));
    // The table is changed behind the back of CompositorWindows, without a restore request, so the
    // hidden state has to be worked out from a fresh read and not from the earlier hide alone.
    compositor->at(3).minimized = false;
    compositor->at(3).viewable = true;
    EXPECT_FALSE(windows->runningApplications()[1].hidden);
}

TEST_F(CompositorWindowsTest, ACompositorThatStopsAnsweringLeavesNothingOldBehind) {
    // A first successful read gives CompositorWindows something it could keep, which makes the
    // empty answers below meaningful.
    ASSERT_EQ(windows->runningApplications().size(), 2u);
    compositor->answers = false;
    EXPECT_TRUE(windows->copyWindowInfo(WindowList::optionAll, 0).is_null());
    EXPECT_TRUE(windows->screens().list.empty());
    EXPECT_TRUE(windows->runningApplications().empty());
    AXValue value;
    // Silence does not prove that the window is gone, so the code is cannotComplete instead of
    // invalidUIElement.
    EXPECT_EQ(windows->copyAttribute(AXElement{10, 1}, "AXTitle", value), axerror::cannotComplete);
    EXPECT_EQ(windows->setAttribute(AXElement{10, 1}, "AXPosition", AXPoint{0, 0}), axerror::cannotComplete);
    // MemoryCompositor would accept these requests even now, so the false must come from the
    // failed read that precedes them.
    EXPECT_FALSE(windows->hide(10));
    EXPECT_FALSE(windows->activate(10));
}

}  // namespace
}  // namespace brevanto
