/*
 * Carries results from the queues where channel callbacks run to the test thread that waits for
 * them. A test builds a TestServer, passes its port() to a TestClient, calls connect(), then waits
 * on the client's events or on those of a Peer. Both sides record into ChannelEvents, whose mutex
 * guards the fields and whose condition variable wakes the waiter. The wait helpers give up after
 * kWait, so a lost callback shows as a false or null result, not as a hang. Server and client each
 * close their channels and flush their queue when destroyed.
 */
#pragma once

// Loopback helpers for tests of real connections: a recorder for channel callbacks
// that tests can wait on, an echoing or recording server, and raw POSIX sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/MessageChannel.h"
#include "link/NetworkConnection.h"
#include "link/NetworkListener.h"
#include "runtime/SerialQueue.h"

namespace brevanto::test {

// An upper bound, not a delay: a wait ends as soon as its condition holds, so only failing tests
// take this long.
inline constexpr auto kWait = std::chrono::seconds(20);

// One channel's callbacks, waitable from the test thread.
struct ChannelEvents : std::enable_shared_from_this<ChannelEvents> {
    // Mutable so that the const readers below can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Two levels of optional: the outer one is empty until the callback has run, the inner one is
    // empty when it ran without an error. The same goes for `closed`.
    std::optional<OptionalError> setup;
    std::optional<OptionalError> closed;
    std::vector<std::string> payloads;

    MessageChannel::SetupCallback onSetup() {
        // The callback shares ownership, so the recorder outlives the test's own pointer while the
        // channel can still call it. This requires the object to be held by a shared_ptr,
        // otherwise shared_from_this() throws.
        return [self = shared_from_this()](OptionalError e) { self->update([&] { self->setup = std::move(e); }); };
    }
    MessageChannel::DataCallback onData(std::function<void(const Bytes&)> also = nullptr) {
        return [self = shared_from_this(), also](Bytes p) {
            // Runs before the payload is recorded and without the mutex. Once waitForPayloads(n)
            // succeeds, `also` has therefore finished for those n payloads, and it may use the
            // locking readers itself.
            if (also) also(p);
            self->update([&] { self->payloads.emplace_back(p.begin(), p.end()); });
        };
    }
    MessageChannel::CloseCallback onClose() {
        return [self = shared_from_this()](OptionalError e) { self->update([&] { self->closed = std::move(e); }); };
    }
    template <class F>
    void update(F f) {
        {
            // The lock ends before the notification, so a woken waiter does not run straight into
            // a held mutex.
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    // The predicate runs with the mutex held, so it must read the fields directly; calling
    // received() or setupError() from it would lock the same mutex twice. Returns false if the
    // condition still fails after kWait.
    template <class P>
    bool waitFor(P predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return predicate(*this); });
    }
    bool waitForSetup() { return waitFor([](const ChannelEvents& e) { return e.setup.has_value(); }); }
    bool waitForClose() { return waitFor([](const ChannelEvents& e) { return e.closed.has_value(); }); }
    bool waitForPayloads(std::size_t n) { return waitFor([n](const ChannelEvents& e) { return e.payloads.size() >= n; }); }
    // Gives nullopt both for a setup that succeeded and for one that has not ended yet, so wait
    // with waitForSetup() first. closeError() has the same limit.
    OptionalError setupError() const {
        std::lock_guard lock(mutex);
        return setup ? *setup : std::nullopt;
    }
    OptionalError closeError() const {
        std::lock_guard lock(mutex);
        return closed ? *closed : std::nullopt;
    }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex);
        return payloads;
    }
};

// A listener whose every connection becomes a channel (echoing when asked).
class TestServer {
public:
    struct Peer {
        MessageChannelPtr channel;
        std::shared_ptr<ChannelEvents> events = std::make_shared<ChannelEvents>();
    };

    // The echo flag and the handler are set before start(), because connections may arrive from
    // then on. The handler holds the shared state and not `this`, so a late call still finds valid
    // data.
    explicit TestServer(const TransportParameters& parameters, bool echo = true)
        : queue_(SerialQueue::create("test.server")), listener_(NetworkListener::createOnLoopback(parameters)),
          state_(std::make_shared<State>()) {
        state_->echo = echo;
        listener_->setNewConnectionHandler(
            [state = state_, queue = queue_](ConnectionPtr connection) { state->accept(std::move(connection), queue); });
        listener_->start(queue_);
    }
    ~TestServer() {
        // The listener stops first so that it does not keep adding peers, then the channels close,
        // and the flush lets callbacks already queued run before the members go.
        listener_->cancel();
        for (auto& p : peers()) p->channel->close();
        queue_->flush();
    }

    std::uint16_t port() const { return *listener_->port(); }
    Listener& listener() { return *listener_; }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // Returns a copy of the list, so callers such as the destructor can work on the peers without
    // holding the lock.
    std::vector<std::shared_ptr<Peer>> peers() const {
        std::lock_guard lock(state_->mutex);
        return state_->peers;
    }
    // The index counts from 0 in order of acceptance, so index 1 waits for two peers. Returns null
    // on timeout, which the caller must check before use.
    std::shared_ptr<Peer> waitForPeer(std::size_t index = 0) {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, kWait, [&] { return state_->peers.size() > index; })) return nullptr;
        return state_->peers[index];
    }

private:
    struct State {
        bool echo = true;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<Peer>> peers;

        void accept(ConnectionPtr connection, const ExecutorPtr& queue) {
            auto peer = std::make_shared<Peer>();
            peer->channel = MessageChannel::create(std::move(connection), queue);
            peer->channel->setClosesOnSetupFailure(true);
            // Weak because the channel keeps the callback: a shared pointer inside it would make
            // the channel own itself and never be freed.
            std::weak_ptr<MessageChannel> weak = peer->channel;
            const bool echoing = echo;
            peer->channel->start(peer->events->onSetup(), peer->events->onData([weak, echoing](const Bytes& p) {
                if (auto c = weak.lock(); c && echoing) c->sendData(std::span<const std::uint8_t>(p));
            }),
                                 peer->events->onClose());
            {
                // The peer is listed only after its channel has started, so a test that gets it
                // from waitForPeer() can send at once. Callbacks that come earlier are not lost,
                // since the recorder is already attached.
                std::lock_guard lock(mutex);
                peers.push_back(peer);
            }
            changed.notify_all();
        }
    };

    std::shared_ptr<SerialQueue> queue_;
    ListenerPtr listener_;
    std::shared_ptr<State> state_;
};

// An outbound channel on its own queue.
struct TestClient {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.client");
    MessageChannelPtr channel;
    std::shared_ptr<ChannelEvents> events = std::make_shared<ChannelEvents>();

    // Only creates the channel. Starting is a separate step, so a test can adjust the channel
    // before connect() or start().
    TestClient(std::uint16_t port, const TransportParameters& parameters) {
        channel = MessageChannel::create(NetworkConnection::create("127.0.0.1", port, parameters), queue);
    }
    ~TestClient() {
        channel->close();
        queue->flush();
    }
    void start() { channel->start(events->onSetup(), events->onData(), events->onClose()); }
    // Starts and waits for the setup; true when it succeeded.
    bool connect() {
        start();
        // The order matters: before the setup has ended, setupError() is empty too and would look
        // like success.
        return events->waitForSetup() && !events->setupError();
    }
};

// Returns once everything handed to the network thread before the call has run there
// (and what it posted to `queue` before that has run too).
inline bool syncWithNetworkThread(const std::shared_ptr<SerialQueue>& queue) {
    // Nothing has to listen on this port, since the probe is cancelled right after its start and
    // only the cancelled state is of interest.
    auto probe = NetworkConnection::create("127.0.0.1", 9, Transport::plainParameters(false));
    // Shared with the handler, which may still run after this function has timed out and returned.
    auto done = std::make_shared<std::promise<void>>();
    probe->setStateHandler([done](const ConnectionState& s) {
        if (s.kind == ConnectionState::Kind::cancelled) done->set_value();
    });
    probe->start(queue);
    probe->cancel();
    return done->get_future().wait_for(kWait) == std::future_status::ready;
}

// --- raw sockets ---

inline int rawConnect(std::uint16_t port) {
    // The caller owns the returned descriptor and must close it; on failure it is closed here and
    // -1 is returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain listening socket on 127.0.0.1; returns the fd and sets `port`.
inline int rawListen(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialiser, so the system picks a free one, which getsockname
    // reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

inline std::uint16_t portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

inline std::uint16_t localPort(int fd) {
    // Large enough for an IPv4 or an IPv6 address, so the socket's family need not be known
    // beforehand.
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return portOf(a);
}

inline bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would end the test process.
        // After false, part of the data may already have been sent.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace brevanto::test
