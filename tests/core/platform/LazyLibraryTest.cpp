// Libraries opened on first use: a missing one is one log line and a null symbol, never a
// crash; and the sound library is loaded only where a server may answer.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../ScratchFolder.h"
#include "core/log/Log.h"
#include "lazy/LazyLibrary.h"
#include "lazy/PulseLibrary.h"

namespace brevanto::testing {
namespace {

// Pins down how run-time loading behaves by counting exact log lines. CapturedLog swaps the
// process-wide log sink for one that stores lines, so a test sees what was logged during its own
// scope. The retry test drives the library with a clock variable it owns and makes the missing
// file appear by copying a real zlib into a scratch folder. The sound tests need no server: they
// build a PulseServerLookup over an empty scratch folder, change one thing in it and ask
// pulseServerMayAnswer.
class CapturedLog {
public:
    CapturedLog() {
        // The sink holds `this`, so the object has to stay in place for as long as the sink is
        // installed. Lines are copied into strings because a string_view need not outlive the
        // call.
        previous_ = setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Puts back the sink found at construction. Captures therefore have to end in reverse order of
    // their making, or a sink pointing at a dead object would come back.
    ~CapturedLog() { setLogSink(previous_); }
    std::vector<std::string> lines;

private:
    LogSink previous_;
};

TEST(LazyLibrary, OpensOnFirstUseAndSaysOnceWhatIsMissing) {
    struct Case {
        const char* soname;
        const char* symbol;
        bool found;
        std::vector<std::string> expectedParts;  // of the one line logged, none when empty
    };
    const std::vector<Case> cases = {
        {"libz.so.1", "zlibVersion", true, {}},
        {"libz.so.1", "brevanto_no_such_function", false, {"[helper] compression not available: ", "libz.so.1 has no brevanto_no_such_function"}},
        {"libbrevanto-missing.so.0", "anything", false, {"[helper] compression not available: ", "libbrevanto-missing.so.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " " + c.symbol);
        CapturedLog log;
        // Library and capture are new for each case, so an earlier failure can neither silence nor
        // add a line here.
        LazyLibrary library(c.soname, "compression");
        EXPECT_EQ(library.symbol(c.symbol) != nullptr, c.found);
        // A found symbol has to be silent as well as non-null, so an empty list is a check in
        // itself and not a skipped one.
        if (c.expectedParts.empty()) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        // Fatal, because the next statement reads lines[0]. Only parts of the line are compared,
        // which leaves the wording between them free.
        ASSERT_EQ(log.lines.size(), 1u);
        for (const auto& part : c.expectedParts) EXPECT_NE(log.lines[0].find(part), std::string::npos) << log.lines[0];
    }
}

TEST(LazyLibrary, AMissingLibraryIsTriedAndLoggedOnlyOnce) {
    CapturedLog log;
    LazyLibrary library("libbrevanto-missing.so.0", "sound");
    // available() makes the first attempt, with no symbol named. The two symbol() calls after it
    // must answer from that failure without adding a line.
    EXPECT_FALSE(library.available());
    EXPECT_EQ(library.symbol("a"), nullptr);
    EXPECT_EQ(library.symbol("b"), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
}

// The file the loader found for `soname`.
std::filesystem::path loadedFile(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    // An empty path stands for failure; the caller asserts on it before using the path.
    if (!handle) return {};
    link_map* map = nullptr;
    std::filesystem::path path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    // The path has been copied out of the link map by now. The map belongs to the loader and may
    // go with the handle, so closing has to come last.
    dlclose(handle);
    return path;
}

// One that could not be opened (no descriptor left, a package half upgraded) is tried again
// on a use after the retry time, not before; its failure is one line, its return another.
TEST(LazyLibrary, AFailedLibraryIsTriedAgainLaterAndItsFailureLoggedOnce) {
    // Copying a library that the loader already accepts means the file that turns up later can be
    // opened and does export zlibVersion.
    const std::filesystem::path real = loadedFile("libz.so.1");
    ASSERT_FALSE(real.empty());
    test::ScratchFolder folder;
    const std::filesystem::path later = folder.path() / "libz-later.so.1";
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    CapturedLog log;
    LazyLibrary::Hooks hooks;
    // The hook reads `now` by reference, so adding to that variable moves the library's time
    // without sleeping. The variable is declared before the library and so outlives it.
    hooks.now = [&] { return now; };
    LazyLibrary library(later.string(), "compression", hooks);
    // A slot owned by the caller, passed with each lookup of zlibVersion. It starts null and must
    // hold the symbol once the library has opened.
    std::atomic<void*> cached{nullptr};

    struct Step {
        std::chrono::seconds advance;
        bool fileThere;
        bool found;
        std::size_t lines;
    };
    // With R for kRetryAfter, the clock reads 0, 1s, 1s+R, 2s+R, 2s+2R and 2s+2R. Attempts are due
    // at 0, at 1s+R and at 2s+2R. The fourth step finds the file present but comes one second
    // after a failed attempt, so it must still answer null; this needs R to be longer than one
    // second.
    const std::vector<Step> steps = {
        {std::chrono::seconds(0), false, false, 1},   // fails, said once
        {std::chrono::seconds(1), false, false, 1},   // not tried again yet, nothing more said
        {LazyLibrary::kRetryAfter, false, false, 1},  // tried again, fails again, said no more
        {std::chrono::seconds(1), true, false, 1},    // there now, but the retry time has not passed
        {LazyLibrary::kRetryAfter, true, true, 2},    // opened: "available again"
        {std::chrono::seconds(0), true, true, 2},     // kept
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        now += step.advance;
        // Copies once: copy_file reports an error when the target exists, and the later steps also
        // have fileThere set.
        if (step.fileThere && !std::filesystem::exists(later)) std::filesystem::copy_file(real, later);
        // symbol() and available() are asked at the same clock time and must agree. The line count
        // after them shows that the second call logged nothing of its own.
        EXPECT_EQ(library.symbol("zlibVersion", cached) != nullptr, step.found);
        EXPECT_EQ(library.available(), step.found);
        EXPECT_EQ(log.lines.size(), step.lines);
    }
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("[helper] compression not available: ", 0), 0u) << log.lines[0];
    EXPECT_EQ(log.lines[1], "[helper] compression available again");
    EXPECT_NE(cached.load(), nullptr);

    // A symbol the library lacks is said once, however often it is asked for.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(library.symbol("brevanto_no_such_function"), nullptr);
    // Two lines were there already, the failure and the return; three requests for the absent
    // symbol add one.
    EXPECT_EQ(log.lines.size(), 3u);
}

// A listening Unix socket at `path`, as a sound server leaves it.
void listenAt(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Fatal assertions need a function returning void, and they leave this helper, not the test
    // that called it.
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array and the text needs room for its closing zero, hence strictly less.
    // A long temporary folder fails here instead of being cut short by snprintf.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket's file, and closing the descriptor does not remove it, so the path
    // is still there for the lookup.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, flushed and closed at the end of the statement, so the text is on
    // disk before the lookup reads it.
    std::ofstream(file) << text;
}

TEST(PulseServerLookup, LoadsTheSoundLibraryOnlyWhereAServerMayAnswer) {
    struct Case {
        const char* name;
        std::function<void(PulseServerLookup&, const std::filesystem::path&)> arrange;
        bool mayAnswer;
    };
    // Most cases add one sign of a server to an otherwise empty setup. An unknown runtime folder
    // also counts as yes, since no socket can be ruled out there. The commented-out settings use
    // both `;` and `#` and must count as nothing, while leading blanks before a real setting must
    // not hide it.
    const std::vector<Case> cases = {
        {"nothing anywhere", [](auto&, auto&) {}, false},
        {"PULSE_SERVER", [](auto& l, auto&) { l.pulseServer = "unix:/nowhere"; }, true},
        {"an X display", [](auto& l, auto&) { l.display = ":5"; }, true},
        {"no runtime folder", [](auto& l, auto&) { l.xdgRuntimeDir.clear(); }, true},
        {"the session's socket", [](auto&, auto& root) { listenAt(root / "run/pulse/native"); }, true},
        {"PULSE_RUNTIME_PATH", [](auto& l, auto& root) {
             l.runtimePath = (root / "pulse-runtime").string();
             listenAt(root / "pulse-runtime/native");
         }, true},
        {"the system socket", [](auto&, auto& root) { listenAt(root / "system-run/native"); }, true},
        {"commented out in the system client.conf", [](auto&, auto& root) {
             write(root / "etc/client.conf", "; default-server =\n# default-server = tcp:host\n");
         }, false},
        {"default-server in the system client.conf", [](auto&, auto& root) {
             write(root / "etc/client.conf", "  default-server = tcp:sound.local\n");
         }, true},
        {"auto-connect-localhost in client.conf.d", [](auto&, auto& root) {
             write(root / "etc/client.conf.d/50-tcp.conf", "auto-connect-localhost = yes\n");
         }, true},
        {"the user's client.conf", [](auto&, auto& root) {
             write(root / "config/pulse/client.conf", "default-server = unix:/tmp/x\n");
         }, true},
        {"PULSE_CLIENTCONFIG", [](auto& l, auto& root) {
             l.clientConfig = (root / "elsewhere.conf").string();
             write(root / "elsewhere.conf", "default-server = unix:/tmp/x\n");
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchFolder root;
        PulseServerLookup lookup;
        // The folders all point into the scratch root, so sound settings on the machine running
        // the test cannot decide a case.
        lookup.xdgRuntimeDir = (root / "run").string();
        lookup.home = (root / "home").string();
        lookup.xdgConfigHome = (root / "config").string();
        lookup.systemConfigDir = (root / "etc").string();
        lookup.systemRuntimeDir = (root / "system-run").string();
        // Runs after the defaults are filled in, because a case may clear or replace one of them,
        // as "no runtime folder" does.
        c.arrange(lookup, root.path());
        EXPECT_EQ(pulseServerMayAnswer(lookup), c.mayAnswer);
    }
}

}  // namespace
}  // namespace brevanto::testing
