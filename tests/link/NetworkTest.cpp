// Real connections and listeners over loopback, plain TCP.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "LinkTestSupport.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using namespace test;

// Our own socket whose local port is `local` and whose peer's port is `peer`.
std::optional<int> findSocket(std::uint16_t local, std::uint16_t peer) {
    // /proc/self/fd lists this process's open descriptors. Both ends of a loopback connection made
    // here are in that list, so the order of the two ports tells them apart: (server, client)
    // finds the accepted socket, (client, server) the connecting one.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::optional<int> found;
    while (dirent* entry = ::readdir(dir)) {
        // atoi would turn "." and ".." into 0, which is a real descriptor.
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        // The list also holds plain files, pipes and the directory stream's own descriptor.
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage a{}, b{};
        socklen_t na = sizeof a, nb = sizeof b;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &na) != 0) continue;
        // A listening socket has no peer, so the call fails and the listener is passed over,
        // although it shares its local port with the sockets it accepted.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &nb) != 0) continue;
        // No return here: the loop has to run out so that the directory gets closed.
        if (portOf(a) == local && portOf(b) == peer) found = fd;
    }
    ::closedir(dir);
    return found;
}

int intOption(int fd, int level, int name) {
    // If getsockopt fails, -1 stays, which equals none of the expected values, so the failure
    // shows up as a mismatch.
    int value = -1;
    socklen_t n = sizeof value;
    ::getsockopt(fd, level, name, &value, &n);
    return value;
}

void expectTCPOptions(int fd) {
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Together these three give up on a silent peer after roughly 5 + 3 * 2 = 11 seconds: the
    // first probe comes after 5 idle seconds, the others 2 seconds apart, and three without an
    // answer end the connection.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

// True when the peer ended its stream within the wait.
bool waitForEndOfStream(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds start again each round, so they bound the silence between arrivals and
        // not the whole wait.
        if (::poll(&p, 1, 20000) <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is an orderly end; a negative result, such as a reset, counts as an end as well. Data
        // that came first is read and dropped.
        if (n <= 0) return true;
    }
}

TEST(NetworkListener, ListensOnAChosenPortAndReportsReadyThenCancelled) {
    auto queue = SerialQueue::create("test.listener");
    auto listener = NetworkListener::createOnLoopback(Transport::plainParameters(false));
    // The port must be known before start(), because clients are given it straight after creation.
    ASSERT_TRUE(listener->port());
    EXPECT_NE(*listener->port(), 0);

    std::mutex m;
    std::condition_variable cv;
    std::vector<ListenerState::Kind> states;
    listener->setStateHandler([&](const ListenerState& s) {
        std::lock_guard lock(m);
        states.push_back(s.kind);
        cv.notify_all();
    });
    // cancel() follows at once, so this also checks that `ready` is still reported, and reported
    // first.
    listener->start(queue);
    listener->cancel();
    // The second cancel must not add another `cancelled`.
    listener->cancel();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return states.size() >= 2; }));
    // The handler locks m, so the lock has to go before the flush, or a handler still to run would
    // block on it.
    lock.unlock();
    // The wait above is satisfied by two states; the flush lets a surplus third one show up before
    // the exact comparison.
    queue->flush();
    EXPECT_EQ(states, (std::vector{ListenerState::Kind::ready, ListenerState::Kind::cancelled}));
}

TEST(NetworkListener, AConnectionWithNoHandlerIsClosed) {
    auto queue = SerialQueue::create("test.listener");
    auto listener = NetworkListener::createOnLoopback(Transport::plainParameters(false));
    listener->start(queue);
    // The kernel completes the TCP connect by itself, so this succeeds even though no handler was
    // set. The refusal is only visible as the end of the stream.
    const int fd = rawConnect(*listener->port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitForEndOfStream(fd));
    ::close(fd);
    listener->cancel();
}

TEST(NetworkConnection, PlainRoundTripInOrderWithPathAndNoTLS) {
    TestServer server(Transport::plainParameters(false));
    TestClient client(server.port(), Transport::plainParameters(false));
    ASSERT_TRUE(client.connect());

    // 1 MiB between two tiny frames: if sends or echoes could overtake one another, "three" would
    // arrive before it.
    const std::string big(1 << 20, 'b');
    client.channel->sendData(std::string_view("one"));
    client.channel->sendData(std::string_view(big));
    client.channel->sendData(std::string_view("three"));
    // The server sends back what it gets, so three payloads here mean that both directions worked.
    ASSERT_TRUE(client.events->waitForPayloads(3));
    EXPECT_EQ(client.events->received(), (std::vector<std::string>{"one", big, "three"}));

    auto peer = server.waitForPeer();
    ASSERT_TRUE(peer);
    const ConnectionPtr& accepted = peer->channel->connection();
    const ConnectionPtr& outbound = client.channel->connection();
    EXPECT_EQ(Transport::describeTLS(*accepted), "no TLS");
    EXPECT_EQ(Transport::describeTLS(*outbound), "no TLS");
    EXPECT_EQ(accepted->pskIdentity(), std::nullopt);

    const std::string serverPort = std::to_string(server.port());
    const std::string clientPort = outbound->currentPath()->localEndpoint->substr(10);
    EXPECT_EQ(accepted->remoteEndpoint(), "127.0.0.1:" + clientPort);
    // The two ends must describe the same connection with local and remote swapped.
    EXPECT_EQ(Transport::describePath(*accepted),
              "lo(loopback) local 127.0.0.1:" + serverPort + " remote 127.0.0.1:" + clientPort);
    EXPECT_EQ(Transport::describePath(*outbound),
              "lo(loopback) local 127.0.0.1:" + clientPort + " remote 127.0.0.1:" + serverPort);
}

TEST(NetworkConnection, TCPOptionsOnAcceptedAndConnectedSockets) {
    TestServer server(Transport::plainParameters(false));
    TestClient client(server.port(), Transport::plainParameters(false));
    ASSERT_TRUE(client.connect());
    auto path = client.channel->connection()->currentPath();
    ASSERT_TRUE(path && path->localEndpoint);
    const auto clientPort = static_cast<std::uint16_t>(std::stoi(path->localEndpoint->substr(10)));
    // The client's handshake ends in the kernel; the server's own socket exists once it has accepted.
    ASSERT_TRUE(server.waitForPeer());

    auto accepted = findSocket(server.port(), clientPort);
    ASSERT_TRUE(accepted);
    expectTCPOptions(*accepted);
    auto connected = findSocket(clientPort, server.port());
    ASSERT_TRUE(connected);
    expectTCPOptions(*connected);
}

TEST(NetworkConnection, EndOfStreamOverARealSocket) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string closeText;
    };
    // The strings contain zero bytes, so each passes its length. They are: length 2 with all of
    // "hi"; two of the four header bytes; length 10 with only three payload bytes. A cut header
    // still ends without an error, and only a cut payload reports `closed`. The last literal is
    // split because "\x0a" would otherwise take "abc" in as more hex digits.
    const Case cases[] = {
        {"between frames", std::string("\0\0\0\2hi", 6), "none"},
        {"inside the header", std::string("\0\0", 2), "none"},
        {"inside the payload", std::string("\0\0\0\x0a" "abc", 7), "closed"},
    };
    TestServer server(Transport::plainParameters(false), false);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int fd = rawConnect(server.port());
        ASSERT_GE(fd, 0);
        // The write side is shut down right after, which sends the FIN while the descriptor stays
        // open until the server's side has been checked.
        ASSERT_TRUE(writeAll(fd, cases[i].bytes.data(), cases[i].bytes.size()));
        ::shutdown(fd, SHUT_WR);
        // One server serves all cases, so the peer of case i is the i-th one it accepted.
        auto peer = server.waitForPeer(i);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->events->waitForClose());
        EXPECT_EQ(describeError(peer->events->closeError()), cases[i].closeText);
        ::close(fd);
    }
}

TEST(NetworkConnection, ABadLengthClosesTheConnection) {
    TestServer server(Transport::plainParameters(false), false);
    const int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    // Big-endian 1 * 2^24 + 1. No payload follows, so the channel has to refuse on the header
    // alone instead of waiting for the rest.
    const char frame[] = {0x01, 0x00, 0x00, 0x01};  // 16777217
    ASSERT_TRUE(writeAll(fd, frame, sizeof frame));
    auto peer = server.waitForPeer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->events->waitForClose());
    EXPECT_EQ(describeError(peer->events->closeError()), "unexpected(\"bad length 16777217\")");
    // Reporting the error is not enough: the socket itself must be closed too.
    EXPECT_TRUE(waitForEndOfStream(fd));
    ::close(fd);
}

TEST(NetworkConnection, ConcurrentSendersNeverInterleaveFrames) {
    TestServer server(Transport::plainParameters(false));
    TestClient client(server.port(), Transport::plainParameters(false));
    ASSERT_TRUE(client.connect());
    constexpr int kThreads = 4;
    constexpr int kFrames = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference,
        // which holds because the threads are joined before this scope ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                // Thread 2's frame 15 is "2:15:" and 1015 times 'x'. The length depends on i, so a
                // frame that lost bytes or took some from another no longer matches its own
                // prefix.
                const std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000 + i, 'x');
                client.channel->sendData(std::string_view(payload));
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(client.events->waitForPayloads(kThreads * kFrames));
    // The index expected next from each thread. Frames of different threads may mix in any order,
    // but those of one thread must count up by one.
    std::vector<int> next(kThreads, 0);
    for (const std::string& p : client.events->received()) {
        const auto a = p.find(':');
        const auto b = p.find(':', a + 1);
        const int t = std::stoi(p.substr(0, a));
        // In "2:15:xxx" a is 1 and b is 4, so two characters from position 2 give "15".
        const int i = std::stoi(p.substr(a + 1, b - a - 1));
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(p.substr(b + 1), std::string(1000 + i, 'x'));
    }
}

TEST(NetworkConnection, ConnectRefusedReportsWaiting) {
    std::uint16_t port;
    {
        // Creating a listener picks a port that was free a moment ago; leaving the scope destroys
        // it, so a connect there is refused.
        auto listener = NetworkListener::createOnLoopback(Transport::plainParameters(false));
        port = *listener->port();
    }  // closed again: nothing listens there now
    auto queue = SerialQueue::create("test.client");
    auto connection = NetworkConnection::create("127.0.0.1", port, Transport::plainParameters(false));
    std::mutex m;
    std::condition_variable cv;
    std::vector<ConnectionState> states;
    connection->setStateHandler([&](const ConnectionState& s) {
        std::lock_guard lock(m);
        states.push_back(s);
        cv.notify_all();
    });
    connection->start(queue);
    {
        std::unique_lock lock(m);
        // The two states are `preparing` and `waiting`. A refused connect does not end the
        // connection, and only the cancel below does.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return states.size() >= 2; }));
    }
    // m was released with the scope above, since the handler needs it to record `cancelled`.
    connection->cancel();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return states.size() >= 3; }));
    EXPECT_EQ(states[0].kind, ConnectionState::Kind::preparing);
    EXPECT_EQ(states[1], ConnectionState::waiting(LinkError::network(std::make_error_code(std::errc::connection_refused))));
    EXPECT_EQ(states[2].kind, ConnectionState::Kind::cancelled);
}

TEST(NetworkConnection, CancelBeforeStartGivesOneCancelledState) {
    auto queue = SerialQueue::create("test.client");
    // Nothing has to listen on this port: the connection is cancelled before it is started.
    auto connection = NetworkConnection::create("127.0.0.1", 9, Transport::plainParameters(false));
    std::mutex m;
    std::vector<ConnectionState::Kind> states;
    connection->setStateHandler([&](const ConnectionState& s) {
        std::lock_guard lock(m);
        states.push_back(s.kind);
    });
    // Three cancels around one start() must yield a single `cancelled`, and start() must not add
    // `preparing`.
    connection->cancel();
    connection->cancel();
    connection->start(queue);
    connection->cancel();
    // A surplus state would come late, so the network thread and then the queue are given their
    // turn before the comparison.
    ASSERT_TRUE(syncWithNetworkThread(queue));
    queue->flush();
    std::lock_guard lock(m);
    EXPECT_EQ(states, std::vector{ConnectionState::Kind::cancelled});
}

TEST(NetworkConnection, SendingToAResetPeerDoesNotRaiseSIGPIPE) {
    std::uint16_t port = 0;
    // port goes in as 0 and is the connect's target below, so the listening has to come first.
    const int listenFD = rawListen(port);
    auto queue = SerialQueue::create("test.client");
    auto connection = NetworkConnection::create("127.0.0.1", port, Transport::plainParameters(false));
    // The handler shares ownership of the promise, so it stays valid for as long as the handler
    // does.
    auto ready = std::make_shared<std::promise<void>>();
    connection->setStateHandler([ready](const ConnectionState& s) {
        if (s.kind == ConnectionState::Kind::ready) ready->set_value();
    });
    connection->start(queue);
    // `ready` can come before accept(), because the kernel finishes the handshake from the
    // backlog. After it, accept() has a connection to take.
    ASSERT_EQ(ready->get_future().wait_for(kWait), std::future_status::ready);
    const int fd = ::accept(listenFD, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Abortive close: our next writes meet ECONNRESET, then EPIPE.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    // With SIGPIPE at its default, a send without MSG_NOSIGNAL would kill this process.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    // Several rounds are needed, as the first write may only discover the reset and a later one
    // meets the broken pipe. Each sync lets the write happen before the next round and before the
    // old signal action returns. There is nothing to compare: the test passes by surviving.
    for (int round = 0; round < 3; ++round) {
        connection->send(Bytes(1000, 'x'));
        ASSERT_TRUE(syncWithNetworkThread(queue));
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    connection->cancel();
    ::close(listenFD);
}

TEST(NetworkConnection, CloseReachesThePeerAsAnOrderlyEnd) {
    TestServer server(Transport::plainParameters(false));
    TestClient client(server.port(), Transport::plainParameters(false));
    ASSERT_TRUE(client.connect());
    auto peer = server.waitForPeer();
    ASSERT_TRUE(peer);
    // The server's side closes here, and the client must see an end without an error.
    peer->channel->close();
    ASSERT_TRUE(client.events->waitForClose());
    EXPECT_EQ(client.events->closeError(), std::nullopt);
}

}  // namespace
}  // namespace brevanto
