// The real process launcher, against small scripts standing in for tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>

#include "ScratchFolder.h"
#include "platform/linux/PosixProcessLauncher.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// Each test has its own folder for its scripts, so tool names need to be unique only within a
// test.
class Launcher : public ::testing::Test {
protected:
    test::ScratchFolder scratch;
    PosixProcessLauncher launcher;

    // A tool named `name` in the scratch folder running `body` under /bin/sh.
    std::string tool(const std::string& name, const std::string& body) {
        const auto path = scratch / name;
        // The launcher runs the path itself, so the script needs both the "#!" line and the
        // execute permission set below.
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return path.string();
    }
};

TEST_F(Launcher, AToolFillingItsErrorPipeEndsWithItsStatusAndTheCappedText) {
    // 204800 bytes is more than a Linux pipe holds by default (65536), so the tool blocks unless
    // its output is read while it runs. "done" marks the end of the text.
    const auto noisy = tool("noisy", "head -c 204800 /dev/zero | tr '\\000' e >&2\necho done >&2\nexit 3");
    LaunchOptions options;
    options.captureError = true;
    auto launched = launcher.launch({noisy}, options);
    ASSERT_TRUE(launched.process) << launched.error.value_or("");
    const auto status = launched.process->waitFor(20s);
    ASSERT_TRUE(status.has_value()) << "the tool hung on a full pipe";
    EXPECT_EQ(*status, (ExitStatus{3, false}));
    const std::string text = launched.process->errorOutput();
    EXPECT_EQ(text.size(), options.keepBytes);
    // Nothing but "e" means the start of the output was kept and the end, with "done", was cut
    // off.
    EXPECT_EQ(text.find_first_not_of('e'), std::string::npos);

    EXPECT_EQ(launcher.run({noisy}), std::optional<std::string>("noisy ended with 3"));
}

TEST_F(Launcher, ASleepingToolIsEndedThroughItsPidfdOnce) {
    // exec replaces the shell with sleep, so the signal reaches the sleeping process itself and
    // leaves no orphan behind.
    auto launched = launcher.launch({tool("sleeper", "exec sleep 30")});
    ASSERT_TRUE(launched.process);
    // No value means the time ran out and the tool is still running.
    EXPECT_FALSE(launched.process->waitFor(50ms).has_value());
    EXPECT_TRUE(launched.process->terminate());
    const auto status = launched.process->waitFor(10s);
    ASSERT_TRUE(status.has_value());
    // The true flag says that the number is a signal, not an exit status.
    EXPECT_EQ(*status, (ExitStatus{SIGTERM, true}));
    // Reaped: its pid is not ours any more and is never signalled again.
    EXPECT_FALSE(launched.process->terminate());
    EXPECT_EQ(endedWith("/usr/bin/sleeper", *status), "sleeper ended with 15");
}

TEST_F(Launcher, AMissingToolIsNamedByItsLastPathComponent) {
    const std::string missing = (scratch / "brevanto-missing-tool").string();
    auto launched = launcher.launch({missing, "-g"});
    EXPECT_FALSE(launched.process);
    EXPECT_EQ(launched.error, std::optional<std::string>("brevanto-missing-tool: No such file or directory"));
    // run() reports a failed start with the same text as launch().
    EXPECT_EQ(launcher.run({missing}), launched.error);
    EXPECT_EQ(launcher.run({}), std::optional<std::string>("no program to start"));
}

TEST_F(Launcher, OutputIsCapturedAndTheChildSeesOnlyNullAndItsPipes) {
    LaunchOptions options;
    options.captureOutput = true;
    options.captureError = true;
    auto launched = launcher.launch(
        {tool("lister", "readlink /proc/self/fd/0\nls /proc/self/fd >&2\nprintf 'tail without newline'")}, options);
    ASSERT_TRUE(launched.process);
    EXPECT_EQ(launched.process->wait(), (ExitStatus{0, false}));
    // readlink shows that standard input is /dev/null. The last line is kept although no newline
    // ends it.
    EXPECT_EQ(launched.process->output(), "/dev/null\ntail without newline");
    // 0 to 2, plus the folder that ls itself reads: no pipe end leaked into the child.
    EXPECT_EQ(launched.process->errorOutput(), "0\n1\n2\n3\n");

    // Uncaptured streams go to /dev/null and are never collected.
    auto quiet = launcher.launch({tool("quiet", "echo hidden; echo hidden >&2")});
    ASSERT_TRUE(quiet.process);
    EXPECT_TRUE(quiet.process->wait().succeeded());
    EXPECT_EQ(quiet.process->output(), "");
    EXPECT_EQ(launcher.run({tool("fine", "exit 0")}), std::nullopt);
}

TEST_F(Launcher, AGrandchildHoldingThePipeDoesNotHoldTheEnd) {
    LaunchOptions options;
    options.captureError = true;
    const auto pidFile = scratch / "grandchild";
    // The background sleep inherits the error pipe and keeps it open for 30 seconds. Waiting for
    // the pipe to close would take that long, so the wait must end with the tool itself.
    auto launched =
        launcher.launch({tool("forker", "sleep 30 >&2 &\necho $! > " + pidFile.string() + "\necho bye >&2\nexit 0")},
                        options);
    ASSERT_TRUE(launched.process);
    const auto before = std::chrono::steady_clock::now();
    const auto status = launched.process->waitFor(10s);
    const auto took = std::chrono::steady_clock::now() - before;
    const std::string grandchild = test::readFile(pidFile);
    // Done before the assertions below, so a failing test does not leave the sleeper running.
    if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(took, 5s);
    EXPECT_EQ(launched.process->errorOutput(), "bye\n");
}

}  // namespace
}  // namespace brevanto
