/*
 * Exercises the Linux side of the helper: the autostart entry, the workspace that shows files and
 * folders, and the process spawner. The entry tests write real files in a scratch folder and read
 * them back through the same calls the helper uses. The workspace tests inject two recording
 * functions and run the loop by hand, so no file manager or tool starts. The spawn tests start
 * real programs and read what those print about themselves, which means changing signal state and
 * descriptors of the test process and restoring them afterwards.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScratchFolder.h"
#include "core/settings/LoginItem.h"
#include "platform/linux/DesktopWorkspace.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/Spawn.h"
#include "runtime/BackgroundPool.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- the autostart entry ---

TEST(AutostartLoginItem, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // The lone backslash shows both passes: quoting turns one into two, doubling turns two into
    // four. A percent sign is doubled instead, because a single one starts a field code in Exec. A
    // newline leaves as a backslash and the letter n, so the value stays on one line.
    const std::vector<Case> cases = {
        {"/usr/bin/brevanto-helper", R"("/usr/bin/brevanto-helper")"},
        {"/opt/My Apps/brevanto", R"("/opt/My Apps/brevanto")"},
        // " ` $ and \ take a backslash inside the quotes; every backslash is then doubled again.
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/x%f", R"("/100%%/x%%f")"},
        {"/line\nbreak", R"("/line\nbreak")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(AutostartLoginItem::execValue(c.path), c.exec);
        // Holds for the path with a newline too: no path may put an empty line into the entry.
        EXPECT_EQ(AutostartLoginItem::entryText(c.path).find("\n\n"), std::string::npos);
    }
}

TEST(AutostartLoginItem, RegisterWritesTheEntryWithItsFolderAndReplacesAHiddenOne) {
    test::ScratchFolder scratch;
    // The autostart folder does not exist yet, so the first registerItem has to create it.
    const auto entry = scratch / "autostart" / "brevanto-helper.desktop";
    AutostartLoginItem item(entry, "/usr/bin/brevanto-helper");
    EXPECT_FALSE(item.enabled());

    // The user turned it off in the desktop's settings.
    ASSERT_FALSE(item.registerItem().has_value());
    test::writeFile(entry, "[Desktop Entry]\nExec=/usr/bin/brevanto-helper\nHidden=true\n");
    // The file is still there, so enabled() has to read its content and not just look for it.
    EXPECT_FALSE(item.enabled());

    // Registering again rewrites the whole entry, which is how the Hidden line disappears.
    ASSERT_FALSE(item.registerItem().has_value());
    EXPECT_TRUE(item.enabled());
    // Checked after the rewrite, so the mode has to hold for a replaced entry and not only for a
    // new one.
    EXPECT_EQ(test::modeOf(entry), 0644);
    EXPECT_THAT(test::readFile(entry), HasSubstr("Exec=\"/usr/bin/brevanto-helper\"\n"));
    EXPECT_THAT(test::readFile(entry), ::testing::Not(HasSubstr("Hidden")));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_FALSE(item.unregisterItem().has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(item.unregisterItem().has_value());  // already gone is no error
}

TEST(AutostartLoginItem, HiddenCountsOnlyInTheMainGroup) {
    test::ScratchFolder scratch;
    const auto entry = scratch / "brevanto-helper.desktop";
    AutostartLoginItem item(entry, "/x");
    // Spaces around the equals sign and a carriage return at the end must not hide the value,
    // while a Hidden line in a later group or behind a # must not count.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
        {"[Desktop Entry]\n# Hidden=true\n", true},
    };
    LinuxSystemInfo::Files files;
    files.autostartEntry = entry;
    const LinuxSystemInfo system(files);
    for (const auto& [text, enabled] : cases) {
        SCOPED_TRACE(text);
        test::writeFile(entry, text);
        EXPECT_EQ(item.enabled(), enabled);
        // The state the model starts with is read the same way as the toggle's.
        EXPECT_EQ(system.loginItemEnabled(), enabled);
    }
}

TEST(AutostartLoginItem, AReplacedBinaryIsStartedFromItsPathNotTheDeletedFile) {
    // Linux adds this suffix to the link of a running program once its file has been unlinked, as
    // happens when an upgrade replaces it. Cutting it gives the path where the new file lies.
    EXPECT_EQ(AutostartLoginItem::executableFromLink("/opt/brevanto/brevanto-helper (deleted)"),
              "/opt/brevanto/brevanto-helper");
    EXPECT_EQ(AutostartLoginItem::executableFromLink("/opt/brevanto/brevanto-helper"), "/opt/brevanto/brevanto-helper");
    // Cutting here would leave an empty path, which registerItem refuses, so the text stays whole.
    EXPECT_EQ(AutostartLoginItem::executableFromLink(" (deleted)"), " (deleted)");
    // The running test binary itself is never mistaken for a deleted one.
    const std::string running = AutostartLoginItem::runningExecutable();
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running.find(" (deleted)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_THAT(AutostartLoginItem::entryText(running), HasSubstr(AutostartLoginItem::execValue(running)));
}

TEST(AutostartLoginItem, AnUnknownProgramIsNotRegistered) {
    test::ScratchFolder scratch;
    // An empty path stands for an unknown program. registerItem has to return an error text and
    // leave no file behind.
    AutostartLoginItem item(scratch / "a.desktop", "");
    EXPECT_TRUE(item.registerItem().has_value());
    EXPECT_FALSE(std::filesystem::exists(scratch / "a.desktop"));
    EXPECT_FALSE(AutostartLoginItem::runningExecutable().empty());
}

// --- the workspace ---

TEST(DesktopWorkspace, FileURIsArePercentEncoded) {
    // Encoding goes byte by byte: C3 AB, one letter in UTF-8, becomes %C3%AB. Slashes stay as
    // separators, but %, # and ? are encoded because they would start an escape, a fragment or a
    // query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/.local/state/Brevanto/helper.log", "file:///home/ann/.local/state/Brevanto/helper.log"},
        {"/home/a b/100%", "file:///home/a%20b/100%25"},
        {"/home/zo\xC3\xAB/#?", "file:///home/zo%C3%AB/%23%3F"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(DesktopWorkspace::fileURI(path), uri);
}

// A workspace whose two ways out are recorded instead of taken. The loop is declared first because
// the workspace's pool is built from it, and both functions hold this, so a rig must not be copied
// or moved.
struct WorkspaceRig {
    ManualLoopPtr loop = ManualLoop::create();
    std::vector<std::string> uris;
    std::vector<std::vector<std::string>> spawned;
    // Read at each call, so a test can change it after the rig is built.
    bool fileManagerAnswers = true;
    DesktopWorkspace workspace{std::make_shared<ExecutorPool>(loop),
                               [this](const std::string& uri) {
                                   uris.push_back(uri);
                                   return fileManagerAnswers;
                               },
                               [this](const std::vector<std::string>& argv) -> ErrorText {
                                   spawned.push_back(argv);
                                   return std::nullopt;
                               }};
};

TEST(DesktopWorkspace, RevealAsksTheFileManagerOffTheMainLoop) {
    WorkspaceRig rig;
    rig.workspace.revealFile("/s/Brevanto/helper.log");
    EXPECT_THAT(rig.uris, IsEmpty());  // not on the caller's stack
    rig.loop->runUntilIdle();
    EXPECT_THAT(rig.uris, ElementsAre("file:///s/Brevanto/helper.log"));
    EXPECT_THAT(rig.spawned, IsEmpty());
}

TEST(DesktopWorkspace, WithoutAFileManagerXdgOpenGetsTheFolder) {
    WorkspaceRig rig;
    rig.fileManagerAnswers = false;
    rig.workspace.revealFile("/s/Brevanto/helper.log");
    rig.workspace.openFolder("/s/Other folder");
    rig.loop->runUntilIdle();
    // A file is reduced to its parent folder, while a folder goes through as given. Paths are
    // plain arguments here, not URIs, so the space stays a space.
    EXPECT_THAT(rig.spawned, ElementsAre(ElementsAre("xdg-open", "/s/Brevanto"), ElementsAre("xdg-open", "/s/Other folder")));
}

// --- the spawner ---

// Runs the tool with its standard output in `file` and waits for it.
void runInto(const std::filesystem::path& file, const std::vector<std::string>& argv) {
    // Close-on-exec holds for this descriptor only. The copy that dup2 puts on 1 does not inherit
    // the flag, so the tool keeps its output.
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    // The tool inherits descriptor 1, so the test's own output is set aside for the spawn and put
    // back right after it.
    const int saved = ::dup(1);
    ::dup2(out, 1);
    const Spawned spawned = spawnProcess(argv);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(out);
    // Judged only once descriptor 1 is back, since a failing ASSERT returns at once and would
    // leave the test's output in the file.
    ASSERT_FALSE(spawned.error.has_value()) << *spawned.error;
    int result = 0;
    // Waiting for the end makes sure the file is complete when the caller reads it.
    ASSERT_EQ(::waitpid(spawned.pid, &result, 0), spawned.pid);
    ASSERT_TRUE(WIFEXITED(result));
}

// One field of /proc/<pid>/status, as a number.
unsigned long statusMask(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":\t");
    // A missing field gives all bits set, so a check for zero fails instead of passing by
    // accident.
    if (at == std::string::npos) return ~0UL;
    // The 2 steps over the colon and the tab; the mask follows as 16 hexadecimal digits.
    return std::stoul(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(Spawn, TheToolGetsDefaultSignalsAnEmptyMaskAndOnlyTheStandardDescriptors) {
    test::ScratchFolder scratch;
    const auto status = scratch / "status";
    const auto fds = scratch / "fds";

    // What the helper has: SIGPIPE ignored, a blocked signal and a descriptor without close-on-exec.
    struct sigaction previous{};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);

    // /proc/self is whichever process reads it, so grep reports its own signal masks and ls its
    // own descriptors.
    runInto(status, {"grep", "^Sig", "/proc/self/status"});
    runInto(fds, {"ls", "/proc/self/fd"});

    ::close(57);
    ::close(leaked);
    // A failed ASSERT inside runInto returns only from runInto, so this cleanup still runs, and it
    // comes before the results are judged.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    const std::string text = test::readFile(status);
    EXPECT_EQ(statusMask(text, "SigBlk"), 0UL) << text;
    // Signal n is bit n - 1: SIGPIPE is 13, so the bit is 1 << 12, or 0x1000. Other ignored
    // signals are not judged.
    EXPECT_EQ(statusMask(text, "SigIgn") & (1UL << (SIGPIPE - 1)), 0UL) << text;

    const std::string list = test::readFile(fds);
    // Shows that ls listed something; an empty file would also lack 57.
    EXPECT_NE(list.find("2\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("57\n"), std::string::npos) << list;
}

TEST(Spawn, AMissingToolIsAnErrorAndNothingRuns) {
    const Spawned spawned = spawnProcess({"/nonexistent/brevanto-tool", "x"});
    // The failed start comes back as the bare system text for ENOENT, without the tool's name.
    EXPECT_EQ(spawned.error, std::optional<std::string>("No such file or directory"));
    EXPECT_EQ(spawnDetached({}), std::optional<std::string>("no program to start"));
}

}  // namespace
}  // namespace brevanto
