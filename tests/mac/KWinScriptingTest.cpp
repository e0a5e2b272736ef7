// Windows on KDE Plasma through KWin's scripting interface, against a stand-in KWin on a
// private bus (with-kwin-standin.sh) that runs the helper's scripts in node over a desktop of
// two windows and a panel: a phone lists them, places one on the left half of the work area and
// shows the desktop; every script is loaded, run and unloaded; only KWin's reports count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "WindowListModel.h"
#include "platform/linux/CompositorWindows.h"
#include "platform/linux/KWinScripting.h"
#include "platform/linux/LinuxPlatform.h"

namespace brevanto {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Empty when the variable is not set; the fixture then fails in SetUp, while the start line test
// skips itself.
std::string journalPath() {
    const char* path = std::getenv("BREVANTO_KWIN_JOURNAL");
    return path ? path : "";
}

// Reads the file afresh on each call, so it also shows lines added since the last one. A file that
// cannot be opened gives an empty list.
std::vector<std::string> journal() {
    std::ifstream in(journalPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line != "ready") lines.push_back(line);
    }
    return lines;
}

// rfind with position 0 can only match at the start of the line, which makes it a prefix test.
long countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class KWinScriptingTest : public ::testing::Test, public testing::WindowListModel {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use windows without
    // checking it.
    void SetUp() override {
        ASSERT_FALSE(journalPath().empty()) << "run under with-kwin-standin.sh";
        auto kwin = KWinScripting::connect();
        ASSERT_TRUE(kwin);
        windows = std::make_shared<CompositorWindows>(kwin);
    }
    // Runs after a failed test too, so the impostor switch cannot leak into the next one.
    void TearDown() override {
        stop();
        ::unlink((journalPath() + ".impostor").c_str());
    }

    std::shared_ptr<CompositorWindows> windows;
};

TEST_F(KWinScriptingTest, TheScriptListsNormalWindowsFrontToBackAndTheScreensWorkArea) {
    // The order matters to the checks below: the first entry is the front window, here Photo of
    // process 4343.
    const nlohmann::json list = windows->copyWindowInfo(WindowList::optionOnScreenOnly, 0);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0][WindowList::ownerPID], 4343);
    EXPECT_EQ(list[0][WindowList::name], "Photo");
    EXPECT_EQ(list[1][WindowList::ownerPID], 4242);
    EXPECT_EQ(list[1][WindowList::bounds], (nlohmann::json{{"X", 100}, {"Y", 100}, {"Width", 800}, {"Height", 600}}));

    const Screens screens = windows->screens();
    ASSERT_EQ(screens.list.size(), 1u);
    EXPECT_EQ(screens.list[0].name, "DP-1");
    // The frame's y counts from the bottom edge: 44 units lie below the work area, and its top is
    // KWin's y 0. That is why the placement test expects the window at y 0 with height 1036, not
    // at y 44.
    EXPECT_EQ(screens.list[0].visibleFrame, (Rect{0, 44, 1920, 1036}));

    const auto apps = windows->runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].bundleID, std::optional<std::string>("org.kde.gwenview"));
    EXPECT_TRUE(apps[0].active);
    EXPECT_EQ(apps[1].bundleID, std::optional<std::string>("org.kde.kate"));

    // Each read is one script, loaded, run and unloaded again, that reported back.
    const auto lines = journal();
    // Three reads came before the journal was taken: copyWindowInfo, screens and
    // runningApplications.
    EXPECT_EQ(countOf(lines, "loadScript "), 3);
    EXPECT_EQ(countOf(lines, "run "), 3);
    EXPECT_EQ(countOf(lines, "Report"), 3);
    EXPECT_EQ(countOf(lines, "unloadScript "), 3);
    EXPECT_EQ(countOf(lines, "script failed"), 0) << lines.back();
}

TEST_F(KWinScriptingTest, APhonePlacesAWindowAndShowsTheDesktopThroughScripts) {
    start(windows);
    const auto photo = listed(4343);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->bundleID, std::optional<std::string>("org.kde.gwenview"));
    EXPECT_EQ(photo->frame, (Rect{900, 150, 500, 400}));

    // The left half of a work area 1920 wide and 1036 high is 960 by 1036.
    EXPECT_TRUE(send(msg::windowPlace{photo->ref, Placement::left}).get<msg::done>());
    EXPECT_THAT(journal(), Contains("frameGeometry 4343 0 0 960 1036"));
    // Listing again asks KWin anew, so this confirms the frame the window really took, not the one
    // requested.
    EXPECT_EQ(listed(4343)->frame, (Rect{0, 0, 960, 1036}));

    EXPECT_TRUE(send(msg::desktopShow{true}).get<msg::done>());
    EXPECT_THAT(journal(), Contains("minimized 4242 true"));
    EXPECT_THAT(journal(), Contains("minimized 4343 true"));
    fakes.loop->advanceBy(seconds(2.5));
    EXPECT_TRUE(send(msg::desktopShow{false}).get<msg::done>());
    EXPECT_THAT(journal(), Contains("minimized 4242 false"));
    EXPECT_THAT(journal(), Contains("minimized 4343 false"));
    // Compared with each other and not with a number, because the model decides how many reads its
    // requests take. Equal counts mean no script stayed loaded.
    EXPECT_EQ(countOf(journal(), "loadScript "), countOf(journal(), "unloadScript "));
    EXPECT_EQ(countOf(journal(), "script failed"), 0);
}

TEST_F(KWinScriptingTest, AReportFromAnyoneButKWinIsRefused) {
    // The switch must be in place before the read it is to disturb. Process 666 marks the forged
    // window, so finding that number in the list would mean the false report was taken.
    std::ofstream(journalPath() + ".impostor") << "on\n";
    const nlohmann::json list = windows->copyWindowInfo(WindowList::optionAll, 0);
    ASSERT_TRUE(list.is_array());
    for (const auto& entry : list) EXPECT_NE(entry[WindowList::ownerPID], 666);
    // The genuine report still arrives: refusing the other one must not cost the reader its two
    // windows.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_THAT(journal(), Contains("impostor refused"));
}

TEST(KWinStartLine, NamesKWinScriptingOnPlasma) {
    if (journalPath().empty()) GTEST_SKIP() << "run under with-kwin-standin.sh";
    auto loop = ManualLoop::create();
    auto platform = linuxPlatform(Runtime::manual(loop), PortalConsentStore::inMemory());
    EXPECT_THAT(platform->description(), HasSubstr("windows: KWin scripting; keys: not available (no RemoteDesktop portal)"));
    EXPECT_TRUE(std::dynamic_pointer_cast<CompositorWindows>(platform->windows));
    // The loop runs once more after the platform is gone, to finish work its end may have queued.
    platform.reset();
    loop->runUntilIdle();
}

}  // namespace
}  // namespace brevanto
