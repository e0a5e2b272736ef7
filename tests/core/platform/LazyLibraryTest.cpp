// Libraries opened on first use: a missing one is one log line and a null symbol, never a
// crash; and the sound library is loaded only where a server may answer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../ScratchFolder.h"
#include "core/log/Log.h"
#include "platform/linux/LazyLibrary.h"
#include "platform/linux/PulseLibrary.h"

namespace brevanto::testing {
namespace {

class CapturedLog {
public:
    CapturedLog() {
        previous_ = setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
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
        LazyLibrary library(c.soname, "compression");
        EXPECT_EQ(library.symbol(c.symbol) != nullptr, c.found);
        if (c.expectedParts.empty()) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        for (const auto& part : c.expectedParts) EXPECT_NE(log.lines[0].find(part), std::string::npos) << log.lines[0];
    }
}

TEST(LazyLibrary, AMissingLibraryIsTriedAndLoggedOnlyOnce) {
    CapturedLog log;
    LazyLibrary library("libbrevanto-missing.so.0", "sound");
    EXPECT_FALSE(library.available());
    EXPECT_EQ(library.symbol("a"), nullptr);
    EXPECT_EQ(library.symbol("b"), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
}

// A listening Unix socket at `path`, as a sound server leaves it.
void listenAt(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(PulseServerLookup, LoadsTheSoundLibraryOnlyWhereAServerMayAnswer) {
    struct Case {
        const char* name;
        std::function<void(PulseServerLookup&, const std::filesystem::path&)> arrange;
        bool mayAnswer;
    };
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
        lookup.xdgRuntimeDir = (root / "run").string();
        lookup.home = (root / "home").string();
        lookup.xdgConfigHome = (root / "config").string();
        lookup.systemConfigDir = (root / "etc").string();
        lookup.systemRuntimeDir = (root / "system-run").string();
        c.arrange(lookup, root.path());
        EXPECT_EQ(pulseServerMayAnswer(lookup), c.mayAnswer);
    }
}

}  // namespace
}  // namespace brevanto::testing
