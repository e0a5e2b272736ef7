// Windows on a real headless sway (started by with-sway.sh) with two foot terminals as the
// clients: a phone lists them with their app and frame, places one on the left half of the
// output, and shows the desktop and brings the windows back. What sway did is checked in its
// own tree, read with swaymsg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "WindowListModel.h"
#include "platform/linux/CompositorWindows.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SwayIpc.h"

namespace brevanto {
namespace {

using nlohmann::json;

// The bounded wait for what sway and its clients do on their own time: generous, since a
// terminal starting on a busy machine can take seconds.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// sway's own view of the window with that app id, read with swaymsg: its node, whether it is
// floating, and its frame with the title bar.
struct SwayNode {
    json node;
    bool floating = false;
    bool visible = false;
    Rect frame;
};

std::optional<SwayNode> swayNode(const std::string& appID) {
    FILE* pipe = ::popen("swaymsg -r -t get_tree", "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
    const json tree = json::parse(text, nullptr, false);
    std::optional<SwayNode> found;
    auto visit = [&](auto& self, const json& node) -> void {
        if (!node.is_object()) return;
        if (node.value("app_id", json()).is_string() && node["app_id"] == appID) {
            const auto& r = node["rect"];
            const double title = node["deco_rect"]["height"].get<double>();
            found = SwayNode{node, node["type"] == "floating_con", node.value("visible", false),
                             Rect{r["x"].get<double>(), r["y"].get<double>() - title, r["width"].get<double>(),
                                  r["height"].get<double>() + title}};
            return;
        }
        for (const char* key : {"nodes", "floating_nodes"}) {
            if (node.contains(key)) {
                for (const auto& child : node[key]) self(self, child);
            }
        }
    };
    visit(visit, tree);
    return found;
}

class SwayWindowsTest : public ::testing::Test, public testing::WindowListModel {
protected:
    void SetUp() override {
        const char* socket = std::getenv("SWAYSOCK");
        ASSERT_NE(socket, nullptr) << "run under with-sway.sh";
        auto ipc = SwayIpc::connect(socket);
        ASSERT_TRUE(ipc);
        windows = std::make_shared<CompositorWindows>(ipc);
    }
    void TearDown() override {
        stop();
        for (pid_t pid : clients) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A foot terminal with that app id and title, its output dropped.
    pid_t client(const std::string& appID, const std::string& title) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv{"foot", "--app-id=" + appID, "--title=" + title, "sleep", "120"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, "foot", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned == 0) clients.push_back(pid);
        return pid;
    }

    std::shared_ptr<CompositorWindows> windows;
    std::vector<pid_t> clients;
};

TEST_F(SwayWindowsTest, APhoneListsPlacesAndShowsTheDesktopWithSwaysWindows) {
    // One after the other, so that the editor tiles on the left: both side by side on the
    // 1440x900 output.
    const pid_t editor = client("brevanto.editor", "Doc");
    ASSERT_TRUE(eventually([&] {
        const auto a = swayNode("brevanto.editor");
        return a && a->visible;
    })) << "sway shows the editor";
    const pid_t viewer = client("brevanto.viewer", "Photo");
    ASSERT_TRUE(eventually([&] {
        const auto a = swayNode("brevanto.editor"), b = swayNode("brevanto.viewer");
        return a && b && a->visible && b->visible && a->frame.width == 720 && b->frame.width == 720;
    })) << "sway shows both terminals";
    start(windows);

    // Listed with their app (the app id, no desktop entries here), title and frame, on the
    // output's display.
    for (auto [pid, app, title] : {std::tuple{editor, "brevanto.editor", "Doc"}, {viewer, "brevanto.viewer", "Photo"}}) {
        const auto got = listed(pid);
        ASSERT_TRUE(got) << app;
        EXPECT_EQ(got->bundleID, std::optional<std::string>(app));
        EXPECT_EQ(got->title(), std::optional<std::string>(title));
        EXPECT_EQ(got->frame, swayNode(app)->frame) << app;
        EXPECT_EQ(got->minimized, std::optional<bool>(false)) << app;
    }
    const Message reply = send(msg::windowsGet{});
    ASSERT_TRUE(reply.get<msg::windows>());
    const auto& displays = reply.get<msg::windows>()->value.displays;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].frame, (Rect{0, 0, 1440, 900}));

    // The right one placed left: floated, its frame (title bar included) on the left half.
    const auto viewerWindow = listed(viewer);
    ASSERT_TRUE(viewerWindow);
    EXPECT_EQ(viewerWindow->frame.x, 720);
    EXPECT_TRUE(send(msg::windowPlace{viewerWindow->ref, Placement::left}).get<msg::done>());
    // sway reports the new frame once the client has taken it.
    EXPECT_TRUE(eventually([&] {
        const auto placed = swayNode("brevanto.viewer");
        return placed && placed->floating && placed->frame == Rect{0, 0, 720, 900};
    })) << "sway floats the viewer on the left half";
    EXPECT_EQ(listed(viewer)->frame, (Rect{0, 0, 720, 900}));

    // Show desktop takes both to the scratchpad; bringing them back shows them again, the
    // tiled one tiled again and the floating one where it was.
    EXPECT_TRUE(send(msg::desktopShow{true}).get<msg::done>());
    EXPECT_TRUE(eventually([&] {
        const auto a = swayNode("brevanto.editor"), b = swayNode("brevanto.viewer");
        return a && b && !a->visible && !b->visible;
    })) << "both windows hidden";
    fakes.loop->advanceBy(seconds(2.5));
    EXPECT_TRUE(send(msg::desktopShow{false}).get<msg::done>());
    EXPECT_TRUE(eventually([&] {
        const auto a = swayNode("brevanto.editor"), b = swayNode("brevanto.viewer");
        return a && b && a->visible && b->visible && !a->floating && b->floating && b->frame == Rect{0, 0, 720, 900};
    })) << "both windows back, the editor tiled and the viewer floating on the left half";
}

TEST_F(SwayWindowsTest, ASocketWhereNothingAnswersGivesNoForm) {
    EXPECT_FALSE(SwayIpc::connect("/nonexistent/sway-ipc.sock"));
    EXPECT_FALSE(SwayIpc::connect(""));
}

// The start line names the window form the session offers. Under a stand-in portal as well
// (with-portal-standin.sh with-sway.sh): nothing reaches the machine's own session bus.
TEST(SwayStartLine, NamesSwaysIpcOrWhyThereAreNoWindows) {
    if (std::getenv("BREVANTO_PORTAL_JOURNAL") == nullptr) GTEST_SKIP() << "run under with-portal-standin.sh";
    ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under with-sway.sh";
    const std::string socket = std::getenv("SWAYSOCK");
    const std::string desktop = std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
    struct Case {
        std::optional<std::string> swaysock;
        const char* desktop;
        const char* line;
    } cases[] = {
        {socket, "sway", "windows: sway IPC; keys: RemoteDesktop portal"},
        {"/nonexistent/sway-ipc.sock", "sway", "windows: not available (the sway IPC socket does not answer)"},
        {std::nullopt, "ubuntu:GNOME", "windows: not available (GNOME Shell opens no window interface to other programs)"},
        {std::nullopt, "Hyprland", "windows: not available (Wayland: the compositor opens no window interface)"},
    };
    for (const Case& c : cases) {
        if (c.swaysock) {
            ::setenv("SWAYSOCK", c.swaysock->c_str(), 1);
        } else {
            ::unsetenv("SWAYSOCK");
        }
        ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        auto loop = ManualLoop::create();
        auto platform = linuxPlatform(Runtime::manual(loop), PortalConsentStore::inMemory());
        EXPECT_NE(platform->description().find(c.line), std::string::npos) << platform->description();
        EXPECT_EQ(std::dynamic_pointer_cast<CompositorWindows>(platform->windows) != nullptr, c.swaysock == socket)
            << c.line;
        platform.reset();
        loop->runUntilIdle();
    }
    ::setenv("SWAYSOCK", socket.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", desktop.c_str(), 1);
}

}  // namespace
}  // namespace brevanto
