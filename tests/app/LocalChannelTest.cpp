/*
 * Runs LocalChannel on a real Unix socket in a scratch folder and talks to it through plain
 * descriptors, as another process would. The tests cover the permissions on disk, lines in both
 * directions, who may take over a socket path, and the limit on a line's length. The handlers fill
 * lines, lastClient and closes when the test turns the manual loop, so a test must wait with
 * turnUntil() before it reads them. Each test closes the client descriptors it opens.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

#include "../core/ScratchFolder.h"
#include "core/app/LocalChannel.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// The channel's thread is real; its reports arrive on a manual loop that the test turns until
// they are there, for at most a few seconds.
class LocalChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the paths are worked out here. A test either lets the channel create the folder or
        // makes it first with a mode of its own choosing.
        folder = scratch / "run" / "brevanto";
        path = folder / "helper.sock";
    }

    std::shared_ptr<LocalChannel> open() {
        LocalChannel::Handlers handlers;
        // These handlers touch the fixture without a lock because they run on the loop that the
        // test's own thread turns.
        handlers.onLine = [this](LocalChannel::Client client, std::string line) {
            lines.push_back(line);
            lastClient = client;
        };
        handlers.onClosed = [this](LocalChannel::Client) { ++closes; };
        // The result holds either the channel or the reason there is none. A reason is reported as
        // a failure and becomes a null pointer, which callers must check before use.
        auto opened = LocalChannel::open(path, loop, std::move(handlers));
        if (auto* why = std::get_if<std::string>(&opened)) ADD_FAILURE() << *why;
        return std::get_if<std::shared_ptr<LocalChannel>>(&opened) ? std::get<std::shared_ptr<LocalChannel>>(opened)
                                                                   : nullptr;
    }

    template <class Check>
    bool turnUntil(Check check) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The check comes first, so a condition that already holds returns without turning the
        // loop. The short sleep gives the channel's thread time to work, as runUntilIdle() does
        // not wait for it.
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The caller owns the returned descriptor and must close it; -1 means the failure has already
    // been reported.
    static int connectTo(const fs::path& at) {
        auto connected = LocalChannel::connect(at);
        if (auto* why = std::get_if<std::string>(&connected)) {
            ADD_FAILURE() << *why;
            return -1;
        }
        return std::get<int>(connected);
    }

    // Whatever the peer sends within a few seconds, until it closes or a newline arrives.
    static std::string readLine(int fd, bool* closed = nullptr) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd watched{fd, POLLIN, 0};
            // Waiting at most 100 ms at a time brings the loop back to its deadline even when the
            // peer stays silent.
            if (::poll(&watched, 1, 100) <= 0) continue;
            char c;
            // Reading one byte at a time takes nothing beyond the newline, so a following line
            // stays in the socket for the next call.
            const ssize_t n = ::read(fd, &c, 1);
            // Zero is the end of the stream and a negative result an error, such as a reset when
            // the peer closes with data unread; both count as closed.
            if (n <= 0) {
                if (closed) *closed = true;
                return got;
            }
            if (c == '\n') return got;
            got += c;
        }
        return got;
    }

    test::ScratchFolder scratch;
    fs::path folder;
    fs::path path;
    ManualLoopPtr loop = ManualLoop::create();
    std::vector<std::string> lines;
    LocalChannel::Client lastClient = 0;
    int closes = 0;
};

TEST_F(LocalChannelTest, OnlyTheUserCanReachItAndLinesGoBothWays) {
    auto channel = open();
    ASSERT_TRUE(channel);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions: 0700 lets only the owner
    // enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // Two lines in a single write: the channel has to split them at the newlines and deliver them
    // in order, without the newlines.
    const std::string two = "{\"watch\":\"pairing\"}\n{\"open\":\"panel\"}\n";
    ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    ASSERT_TRUE(turnUntil([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines[0], "{\"watch\":\"pairing\"}");
    EXPECT_EQ(lines[1], "{\"open\":\"panel\"}");

    // lastClient is set when a line arrives, so a reply is possible only after the wait above.
    channel->send(lastClient, "{\"pairing\":null}");
    EXPECT_EQ(readLine(fd), "{\"pairing\":null}");
    ::close(fd);
    EXPECT_TRUE(turnUntil([&] { return closes == 1; }));
}

TEST_F(LocalChannelTest, AFolderOthersMayEnterIsRefused) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // The channel is opened directly here, because the fixture's open() would report the expected
    // refusal as a test failure.
    LocalChannel::Handlers handlers;
    auto opened = LocalChannel::open(path, loop, handlers);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_NE(std::get<std::string>(opened).find("is open to other users"), std::string::npos);
}

TEST_F(LocalChannelTest, ALeftOverSocketIsReplacedALiveOneIsNot) {
    // The mode 0700 satisfies the folder check, so that only the socket file decides the outcome.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // A socket file nobody listens on, as a killed helper leaves it.
    {
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind() creates the file and close() does not remove it, which leaves the path in place
        // with nobody behind it.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    auto channel = open();
    ASSERT_TRUE(channel);

    LocalChannel::Handlers handlers;
    // The first channel is still held by this test, so the path answers and must not be taken
    // over.
    auto second = LocalChannel::open(path, loop, handlers);
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_NE(std::get<std::string>(second).find("another helper answers at"), std::string::npos);
    // The first still answers.
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST_F(LocalChannelTest, AnEndlessLineClosesTheConnectionAndDeliversNothing) {
    auto channel = open();
    ASSERT_TRUE(channel);
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // Ten bytes over the limit and no newline, so the line cannot end in time. The channel may
    // close during the send; MSG_NOSIGNAL keeps that from ending the test program with SIGPIPE.
    const std::string flood(LocalChannel::kMaxLine + 10, 'x');
    (void)::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    bool closed = false;
    readLine(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(turnUntil([&] { return closes == 1; }));
    EXPECT_TRUE(lines.empty());
    ::close(fd);
}

}  // namespace
}  // namespace brevanto
