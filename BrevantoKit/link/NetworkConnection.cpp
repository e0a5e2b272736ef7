// The TLS pump is shaped by scripts/bench's "helper side (blocking client)" rows (target 1.2x
// the raw TLS-PSK echo in a process of its own): one SSL_read only when bytes are there, an
// unqueued reply written straight away, the error queue cleared only when it holds something.
// RawTLSPeerTest (tests/link) holds the write-queue bound; the link and pairing labels hold
// the rest. A simpler pump costs per-request system calls and allocations those rows show.
#include "link/NetworkConnection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "link/AsioNetwork.h"
#include "runtime/Process.h"

namespace brevanto {

using asio::ip::tcp;

namespace {

// Frames queued behind each other go out in one TLS write, up to this much.
constexpr std::size_t kCoalescedWrite = 64 * 1024;


std::error_code canceledCode() { return std::make_error_code(std::errc::operation_canceled); }

// Under TLS a FIN without close_notify reads as stream_truncated; both are an end of stream.
bool isEndOfStream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

InterfaceType interfaceType(const ifaddrs* entry) {
    if (entry->ifa_flags & IFF_LOOPBACK) return InterfaceType::loopback;
    const std::string base = std::string("/sys/class/net/") + entry->ifa_name;
    if (::access((base + "/wireless").c_str(), F_OK) == 0) return InterfaceType::wifi;
    std::ifstream typeFile(base + "/type");
    int type = -1;
    if (typeFile >> type && type == 1) return InterfaceType::wiredEthernet;  // ARPHRD_ETHER
    return InterfaceType::other;
}

// The interfaces that hold `address`, in the system's order.
std::vector<NetworkInterface> interfacesHolding(const std::string& address) {
    std::vector<NetworkInterface> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || !p->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (p->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, text, sizeof text);
        } else if (p->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        if (address != text) continue;
        bool seen = false;
        for (const auto& i : result) seen = seen || i.name == p->ifa_name;
        if (!seen) result.push_back({p->ifa_name, interfaceType(p)});
    }
    ::freeifaddrs(list);
    return result;
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

std::string addressText(const asio::ip::address& address) { return unmapped(address).to_string(); }

std::string endpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address a = unmapped(endpoint.address());
    const std::string port = std::to_string(endpoint.port());
    return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

void applyTCPOptions(tcp::socket& socket, const TCPOptions& options) {
    const int fd = socket.native_handle();
    const int noDelay = options.noDelay ? 1 : 0;
    const int keepalive = options.enableKeepalive ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive);
    if (options.enableKeepalive) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepaliveIdle, sizeof options.keepaliveIdle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.keepaliveInterval, sizeof options.keepaliveInterval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.keepaliveCount, sizeof options.keepaliveCount);
    }
}

namespace {

// What one read takes from OpenSSL at most: a TLS record holds 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;
// What one read takes from the socket at most: a whole record with its header and tag.
constexpr std::size_t kSocketChunk = 17 * 1024;

// The network thread's one buffer for plaintext: what a read brings is copied out at once.
std::uint8_t* readScratch() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadChunk]);
    return buffer.get();
}

// How the socket's write side ended, for the error a failed TLS write reports.
struct SocketIO {
    int fd = -1;
    int writeErrno = 0;
};

ssize_t socketSend(SocketIO& io, const void* in, std::size_t length) {
    for (;;) {
        const ssize_t n = ::send(io.fd, in, length, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) io.writeErrno = errno;
        return -1;
    }
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// SSL_get_error needs an empty error queue before each call; clearing an empty one still
// walks and frees all its slots, so only a queue with something in it is cleared.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// OpenSSL writes straight to the socket through this BIO (no copy through a BIO pair, no
// SIGPIPE); it reads from a memory BIO that each socket read fills.
int bioWrite(BIO* bio, const char* in, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const ssize_t n = socketSend(*static_cast<SocketIO*>(BIO_get_data(bio)), in, static_cast<std::size_t>(length));
    if (n < 0 && wouldBlock()) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made again while OpenSSL cannot make it (its library may load later).
const BIO_METHOD* socketBIOMethod() {
    static std::atomic<BIO_METHOD*> method{nullptr};
    static std::mutex making;
    if (BIO_METHOD* made = method.load(std::memory_order_acquire)) return made;
    std::lock_guard guard(making);
    if (!method.load(std::memory_order_relaxed)) {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brevanto socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        method.store(m, std::memory_order_release);
    }
    return method.load(std::memory_order_relaxed);
}

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class ConnectionCore;

// What waits to be sent, over all connections and per peer. Network thread only, but for
// the two figures that other threads may read.
struct SendBacklog {
    std::size_t total = 0;
    // Kept when they fall to zero: only identities a handshake proved, so few, and each
    // connection keeps a pointer to its own.
    std::unordered_map<std::string, std::size_t> byPeer;
    std::vector<ConnectionCore*> holding;  // connections with something waiting
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> peak{0};
    bool trimPosted = false;

    static SendBacklog& shared() {
        static auto* backlog = new SendBacklog;  // never destroyed: the network thread outlives statics
        return *backlog;
    }
};

// A backlog this large, once let go of, is given back to the system: freed heap otherwise
// stays with the process, and one flood would keep it large for good.
constexpr std::size_t kReturnedBacklog = 1024 * 1024;

void returnFreedMemory() {
    SendBacklog& backlog = SendBacklog::shared();
    if (backlog.trimPosted) return;
    backlog.trimPosted = true;
    // After the jobs of the moment, so that what they still hold is freed first.
    asio::post(networkContext(), [] {
        SendBacklog::shared().trimPosted = false;
        ::malloc_trim(0);
    });
}

// The connection's state on the network thread. Everything below "network thread only"
// is touched only there; what other threads read sits under `mutex_`.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    ConnectionCore(tcp::socket socket, SSLContextPtr context, KeySnapshot keys, TCPOptions options, bool inbound,
                   std::string host = {}, std::uint16_t port = 0)
        : io_(networkContext()),
          socket_(std::move(socket)),
          resolver_(io_),
          context_(std::move(context)),
          options_(options),
          inbound_(inbound),
          host_(std::move(host)),
          port_(port) {
        session_.keys = std::move(keys);
        if (context_) {
            ssl_.reset(SSL_new(context_.get()));
            const BIO_METHOD* method = socketBIOMethod();
            BIO* out = method ? BIO_new(method) : nullptr;
            BIO* in = BIO_new(BIO_s_mem());
            if (!ssl_ || !out || !in) {
                BIO_free(out);
                BIO_free(in);
                throw LinkError::network(std::make_error_code(std::errc::not_enough_memory), "SSL_new failed");
            }
            BIO_set_data(out, &socketIO_);
            BIO_set_mem_eof_return(in, -1);  // empty means "wait for the socket", not an end
            SSL_set_bio(ssl_.get(), in, out);
            input_ = in;
            attachTLSSession(ssl_.get(), &session_);
            // Handshakes hold no record buffers while they wait; an established connection
            // keeps them (onHandshake). Read-ahead takes all that arrived in one read.
            SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_read_ahead(ssl_.get(), 1);
            if (inbound_) {
                SSL_set_accept_state(ssl_.get());
            } else {
                SSL_set_connect_state(ssl_.get());
            }
        }
        if (inbound_) recordEndpoints();
    }

    // --- any thread ---

    void setStateHandler(Connection::StateHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    void start(ExecutorPtr queue) {
        {
            std::lock_guard lock(mutex_);
            if (queue_ || !queue) return;
            queue_ = std::move(queue);
        }
        asio::post(io_, [self = shared_from_this()] { self->doStart(); });
    }

    void receive(std::size_t minimum, std::size_t maximum, Connection::ReceiveCompletion completion) {
        // Inline on the network thread: no job and no wake between one read and the next.
        if (NetworkThread::shared().isCurrent()) {
            const bool outermost = !insideReceive_;
            insideReceive_ = true;
            doReceive(minimum, maximum, std::move(completion));
            if (outermost) insideReceive_ = false;
            return;
        }
        asio::post(io_, [self = shared_from_this(), minimum, maximum, c = std::move(completion)]() mutable {
            self->doReceive(minimum, maximum, std::move(c));
        });
    }

    void send(Bytes data) {
        if (NetworkThread::shared().isCurrent()) return doSendOwned(std::move(data));
        sendShared(std::make_shared<const Bytes>(std::move(data)));
    }

    // On the network thread the frame goes out inline (nothing here calls back into the
    // owner); from other threads it waits in the outbox with the other frames of the moment.
    void sendShared(std::shared_ptr<const Bytes> data);

    void cancel() {
        // Inline on the network thread, so a send made after it there is dropped, as it
        // would be on any other thread.
        if (NetworkThread::shared().isCurrent()) return doCancel();
        asio::post(io_, [self = shared_from_this()] { self->doCancel(); });
    }

    // --- network thread only, for the outbox ---

    // Queues a frame without starting a write; dropped once the connection has ended.
    void enqueue(std::shared_ptr<const Bytes> data) {
        if (phase_ == Phase::waiting || phase_ == Phase::failed || phase_ == Phase::cancelled) return;
        const std::size_t size = data->size();
        writes_.push_back(std::move(data));
        setQueued(queuedBytes_ + size);
        if (queuedBytes_ > options_.sendQueueLimit) return fallBehind(Bound::connection);
        enforceSharedLimits();
    }
    void pumpWrites();
    bool pumpPending = false;

    ExecutorPtr queue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    std::string remoteEndpoint() const {
        std::lock_guard lock(mutex_);
        return remote_;
    }
    std::optional<std::string> pskIdentity() const {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    std::optional<std::string> unknownIdentity() const {
        std::lock_guard lock(mutex_);
        return unknownIdentity_;
    }
    std::optional<TLSMetadata> tlsMetadata() const {
        std::lock_guard lock(mutex_);
        return tlsMetadata_;
    }
    std::optional<NetworkPath> currentPath() const {
        std::string local, remote, localAddress;
        {
            std::lock_guard lock(mutex_);
            if (!established_) return std::nullopt;
            local = local_;
            remote = remote_;
            localAddress = localAddress_;
        }
        NetworkPath path;
        path.interfaces = interfacesHolding(localAddress);
        if (!local.empty()) path.localEndpoint = local;
        if (!remote.empty()) path.remoteEndpoint = remote;
        return path;
    }

private:
    enum class Phase { idle, connecting, handshaking, established, waiting, failed, cancelled };
    // Which side waits for the socket: reads (and the handshake) or writes.
    enum Side { reader = 0, writer = 1 };

    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        Bytes buffer;
        Connection::ReceiveCompletion completion;
    };

    // What one read or write on the socket (through TLS or not) came to.
    struct IOResult {
        enum Kind { done, wantRead, wantWrite, ended, failed } kind;
        std::size_t count = 0;
        std::error_code error;
    };

    void recordEndpoints() {
        std::error_code ec;
        const tcp::endpoint remote = socket_.remote_endpoint(ec);
        std::error_code lec;
        const tcp::endpoint local = socket_.local_endpoint(lec);
        std::lock_guard lock(mutex_);
        if (!ec) remote_ = endpointText(remote);
        if (!lec) {
            local_ = endpointText(local);
            localAddress_ = addressText(local.address());
            if (const auto percent = localAddress_.find('%'); percent != std::string::npos) localAddress_.resize(percent);
        }
    }

    // --- network thread only ---

    void postState(ConnectionState state) {
        ExecutorPtr q = queue();
        if (!q) return;
        ++queuedCallbacks_;
        q->post([self = shared_from_this(), state = std::move(state)] {
            --self->queuedCallbacks_;
            Connection::StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->handler_;
            }
            if (handler) handler(state);
        });
    }

    void doStart() {
        if (phase_ == Phase::cancelled) {
            // Cancelled before it was started: the cancelled state is owed now.
            if (cancelPending_) {
                cancelPending_ = false;
                postState(ConnectionState::cancelled());
            }
            return;
        }
        if (!inbound_ || ssl_) {
            std::weak_ptr<ConnectionCore> weak = shared_from_this();
            ExecutorPtr q = queue();
            deadlineQueue_ = q;
            deadline_ = q->postAfter(options_.connectionTimeout, [weak] {
                if (auto self = weak.lock()) asio::post(self->io_, [self] { self->onDeadline(); });
            });
        }
        postState(ConnectionState::preparing());
        if (inbound_) {
            beginHandshake();
            return;
        }
        phase_ = Phase::connecting;
        resolver_.async_resolve(host_, std::to_string(port_), asio::ip::resolver_base::numeric_service,
                                [self = shared_from_this()](const std::error_code& ec, tcp::resolver::results_type results) {
                                    self->onResolved(ec, std::move(results));
                                });
    }

    void onResolved(const std::error_code& ec, tcp::resolver::results_type results) {
        if (phase_ != Phase::connecting) return;
        if (ec) return enterWaiting(toLinkError(ec));
        asio::async_connect(socket_, results, [self = shared_from_this()](const std::error_code& ec2, const tcp::endpoint&) {
            self->onConnected(ec2);
        });
    }

    void onConnected(const std::error_code& ec) {
        if (phase_ != Phase::connecting) return;
        if (ec) return enterWaiting(toLinkError(ec));
        applyTCPOptions(socket_, options_);
        recordEndpoints();
        beginHandshake();
    }

    void beginHandshake() {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
        socketIO_.fd = socket_.native_handle();
        if (!ssl_) return becomeEstablished();
        phase_ = Phase::handshaking;
        continueHandshake();
    }

    void continueHandshake() {
        if (phase_ != Phase::handshaking) return;
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_.get());
        if (result == 1) return onHandshake();
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_READ && !socketError_) return readSocket();
        if (error == SSL_ERROR_WANT_WRITE) return waitFor(writer, tcp::socket::wait_write);
        if (session_.hasUnknownIdentity) {
            std::lock_guard lock(mutex_);
            unknownIdentity_ = session_.unknownIdentity;
        }
        enterFailed(toLinkError(error == SSL_ERROR_WANT_READ ? socketError_ : tlsError(error, reader)));
    }

    void onHandshake() {
        SSL* ssl = ssl_.get();
        // An established connection keeps OpenSSL's record buffers instead of allocating
        // tens of KB per round trip.
        SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        TLSMetadata meta;
        meta.version = static_cast<std::uint16_t>(SSL_version(ssl));
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) meta.suite = SSL_CIPHER_get_protocol_id(cipher);
        {
            std::lock_guard lock(mutex_);
            tlsMetadata_ = meta;
            if (session_.hasIdentity) identity_ = session_.identity;
        }
        // Anything queued before the handshake stays counted without a peer.
        if (session_.hasIdentity && queuedBytes_ == 0) {
            peerQueued_ = &SendBacklog::shared().byPeer[session_.identity];
        }
        becomeEstablished();
    }

    void becomeEstablished() {
        phase_ = Phase::established;
        cancelDeadline();
        {
            std::lock_guard lock(mutex_);
            established_ = true;
        }
        postState(ConnectionState::ready());
        pumpWrites();
        pumpRead();
    }

    void onDeadline() {
        const LinkError timedOut = LinkError::network(std::make_error_code(std::errc::timed_out));
        if (phase_ == Phase::connecting) {
            enterWaiting(timedOut);
        } else if (phase_ == Phase::handshaking) {
            enterFailed(timedOut);
        }
    }

    void enterWaiting(LinkError error) { endSetup(Phase::waiting, std::move(error)); }
    void enterFailed(LinkError error) { endSetup(Phase::failed, std::move(error)); }

    // The peer does not take what is sent to it: the connection fails (after ready as
    // before it) instead of holding ever more.
    enum class Bound { connection, peer, total };
    void fallBehind(Bound over) {
        const std::size_t limit = over == Bound::peer    ? options_.sendQueuePeerLimit
                                  : over == Bound::total ? options_.sendQueueTotalLimit
                                                         : options_.sendQueueLimit;
        const char* where = over == Bound::peer    ? " over all this peer's connections"
                            : over == Bound::total ? " over all connections"
                                                   : "";
        enterFailed(LinkError::network(std::make_error_code(std::errc::no_buffer_space),
                                       "more than " + std::to_string(limit) + " bytes waiting to be sent" + where +
                                           ": the peer does not read"));
    }

    // Keeps this connection's share of the process's backlog up to date.
    void setQueued(std::size_t bytes) {
        SendBacklog& backlog = SendBacklog::shared();
        const std::size_t before = queuedBytes_;
        if (bytes == before) return;
        backlog.total = backlog.total - before + bytes;
        if (peerQueued_) *peerQueued_ = *peerQueued_ - before + bytes;
        if (before == 0) backlog.holding.push_back(this);
        if (bytes == 0) std::erase(backlog.holding, this);
        queuedBytes_ = bytes;
        peakQueued_ = std::max(peakQueued_, bytes);
        if (bytes == 0 && std::exchange(peakQueued_, 0) >= kReturnedBacklog) returnFreedMemory();
        backlog.published.store(backlog.total, std::memory_order_relaxed);
        if (backlog.total > backlog.peak.load(std::memory_order_relaxed)) {
            backlog.peak.store(backlog.total, std::memory_order_relaxed);
        }
    }

    // Over this peer's bound or the process's, the connection with the most waiting fails:
    // the one that reads least, whichever it is.
    void enforceSharedLimits() {
        SendBacklog& backlog = SendBacklog::shared();
        // Each failure lets go of that connection's backlog, so both loops end.
        std::size_t* const peerQueued = peerQueued_;
        while (peerQueued && *peerQueued > options_.sendQueuePeerLimit) {
            ConnectionCore* worst = largestBacklog(peerQueued);
            if (!worst) break;
            worst->fallBehind(Bound::peer);
        }
        while (backlog.total > options_.sendQueueTotalLimit) {
            ConnectionCore* worst = largestBacklog(nullptr);
            if (!worst) break;
            worst->fallBehind(Bound::total);
        }
    }

    // Of one peer (by its count), or of all when `peer` is null.
    static ConnectionCore* largestBacklog(const std::size_t* peer) {
        ConnectionCore* worst = nullptr;
        for (ConnectionCore* core : SendBacklog::shared().holding) {
            if (peer && core->peerQueued_ != peer) continue;
            if (!worst || core->queuedBytes_ > worst->queuedBytes_) worst = core;
        }
        return worst;
    }

public:
    ~ConnectionCore() { setQueued(0); }

private:

    void endSetup(Phase phase, LinkError error) {
        phase_ = phase;
        setupError_ = error;
        cancelDeadline();
        closeTransport(false);
        dropQueuedWrites();
        postState(phase == Phase::waiting ? ConnectionState::waiting(error) : ConnectionState::failed(error));
        if (rx_) completeReceive(false, error);
    }

    void doCancel() {
        if (phase_ == Phase::cancelled) return;
        const bool wasEstablished = phase_ == Phase::established;
        phase_ = Phase::cancelled;
        cancelDeadline();
        if (queue()) {
            postState(ConnectionState::cancelled());
        } else {
            cancelPending_ = true;
        }
        closeTransport(wasEstablished);
        dropQueuedWrites();
        if (rx_) completeReceive(false, LinkError::network(canceledCode()));
    }

    void cancelDeadline() {
        if (deadline_ && deadlineQueue_) deadlineQueue_->cancel(deadline_);
        deadline_ = 0;
        deadlineQueue_.reset();
    }

    void closeTransport(bool sendCloseNotify) {
        std::error_code ignored;
        resolver_.cancel();
        // close_notify goes out now if the socket takes it; never waiting for the peer's own.
        // Not behind half a record still waiting to be written.
        if (ssl_ && sendCloseNotify && !writeRetry_ && socketIO_.fd >= 0) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
        // Ends the waits still queued (operation_aborted).
        socket_.close(ignored);
        socketIO_.fd = -1;
    }

    void dropQueuedWrites() {
        writes_.clear();
        setQueued(0);
        writeOffset_ = 0;
        writeRetry_ = false;
    }

    void doSend(std::shared_ptr<const Bytes> data) {
        enqueue(std::move(data));
        pumpWrites();
    }

    // A frame nobody else holds, on the network thread: with nothing queued ahead of it, it
    // goes straight to the socket and is queued only if the socket does not take it whole.
    void doSendOwned(Bytes data) {
        if (!writes_.empty() || phase_ != Phase::established || waiting_[writer]) {
            return doSend(std::make_shared<const Bytes>(std::move(data)));
        }
        const IOResult r = writeSome(data.data(), data.size());
        if (r.kind == IOResult::done && r.count == data.size()) return;
        if (r.kind == IOResult::failed) return;  // the read side reports the broken connection
        enqueue(std::make_shared<const Bytes>(std::move(data)));
        if (writes_.empty()) return;  // over the queue's limit: the connection has failed
        if (r.kind == IOResult::done) {
            writeOffset_ = r.count;
            return pumpWrites();
        }
        // OpenSSL wants the same write again: once the socket allows, or after the next read.
        writeRetry_ = true;
        if (r.kind == IOResult::wantWrite) return waitFor(writer, tcp::socket::wait_write);
        writeNeedsInput_ = true;
        readSocket();
    }

    // Joins the frames at the front of the queue, up to kCoalescedWrite, into one buffer,
    // so that they leave in one TLS record and one system call.
    void coalesceFront() {
        std::size_t count = 0;
        std::size_t total = 0;
        for (const auto& frame : writes_) {
            if (count > 0 && total + frame->size() > kCoalescedWrite) break;
            total += frame->size();
            ++count;
        }
        if (count < 2) return;
        auto joined = std::make_shared<Bytes>();
        joined->reserve(total);
        for (std::size_t i = 0; i < count; ++i) {
            joined->insert(joined->end(), writes_.front()->begin(), writes_.front()->end());
            writes_.pop_front();
        }
        writes_.push_front(std::move(joined));
    }

    // Waits until the socket is readable or writable, then carries on with that side (or the
    // handshake). A side waits at most once at a time; closing the socket ends the wait.
    void waitFor(Side side, tcp::socket::wait_type type) {
        if (waiting_[side]) return;
        waiting_[side] = true;
        socket_.async_wait(type, [self = shared_from_this(), side](const std::error_code& ec) {
            AfterCompletion::Scope scope;
            self->waiting_[side] = false;
            if (ec == asio::error::operation_aborted) return;
            if (self->phase_ == Phase::handshaking) return self->continueHandshake();
            if (side == reader) {
                self->pumpRead();
            } else {
                self->pumpWrites();
            }
        });
    }

    // The error that ended a TLS read, write or handshake, as Asio's stream gave it: a clean
    // close_notify is eof, an end without it stream_truncated, OpenSSL's reason in Asio's
    // ssl category, a socket error in the system category.
    std::error_code tlsError(int sslError, Side side) {
        const unsigned long reason = ERR_get_error();
        ERR_clear_error();
        if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
        if (side == writer && socketIO_.writeErrno != 0) return {socketIO_.writeErrno, asio::error::get_system_category()};
        if (reason != 0 && ERR_GET_REASON(reason) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return {static_cast<int>(reason), asio::error::get_ssl_category()};
        }
        if (socketEnded_ || reason != 0) return asio::ssl::error::stream_truncated;
        return asio::ssl::error::unspecified_system_error;
    }

    // Plaintext out of what the socket brought.
    IOResult readSome(std::uint8_t* out, std::size_t length) {
        clearErrors();
        const int n = SSL_read(ssl_.get(), out, static_cast<int>(length));
        if (n > 0) return {IOResult::done, static_cast<std::size_t>(n), {}};
        const int error = SSL_get_error(ssl_.get(), n);
        if (error == SSL_ERROR_WANT_READ) return {IOResult::wantRead, 0, {}};
        if (error == SSL_ERROR_WANT_WRITE) return {IOResult::wantWrite, 0, {}};
        const std::error_code ec = tlsError(error, reader);
        if (isEndOfStream(ec)) return {IOResult::ended, 0, {}};
        return {IOResult::failed, 0, ec};
    }

    IOResult writeSome(const std::uint8_t* in, std::size_t length) {
        length = std::min<std::size_t>(length, 1 << 30);
        if (ssl_) {
            clearErrors();
            const int n = SSL_write(ssl_.get(), in, static_cast<int>(length));
            if (n > 0) return {IOResult::done, static_cast<std::size_t>(n), {}};
            const int error = SSL_get_error(ssl_.get(), n);
            if (error == SSL_ERROR_WANT_READ) return {IOResult::wantRead, 0, {}};
            if (error == SSL_ERROR_WANT_WRITE) return {IOResult::wantWrite, 0, {}};
            return {IOResult::failed, 0, tlsError(error, writer)};
        }
        const ssize_t n = socketSend(socketIO_, in, length);
        if (n >= 0) return {IOResult::done, static_cast<std::size_t>(n), {}};
        if (wouldBlock()) return {IOResult::wantWrite, 0, {}};
        return {IOResult::failed, 0, {socketIO_.writeErrno, asio::error::get_system_category()}};
    }

    void doReceive(std::size_t minimum, std::size_t maximum, Connection::ReceiveCompletion completion) {
        if (rx_) {
            deliverReceive(std::move(completion), {}, false,
                           LinkError::network(std::make_error_code(std::errc::operation_in_progress)));
            return;
        }
        maximum = std::max<std::size_t>(maximum, 1);
        minimum = std::clamp<std::size_t>(minimum, 1, maximum);
        rx_ = PendingReceive{minimum, maximum, {}, std::move(completion)};
        if (phase_ == Phase::cancelled) return completeReceive(false, LinkError::network(canceledCode()));
        if (phase_ == Phase::waiting || phase_ == Phase::failed) return completeReceive(false, setupError_);
        if (readEnded_) return completeReceive(true, std::nullopt);
        pumpRead();
    }

    // Hands on what has arrived (up to the receive's maximum), or reads the socket.
    void pumpRead() {
        if (!rx_ || phase_ != Phase::established) return;
        if (!ssl_) {
            // Plain TCP: each socket read completes the receive.
            if (socketError_) return completeReceive(false, toLinkError(socketError_));
            if (socketEnded_) return completeReceive(true, std::nullopt);
            return readSocket();
        }
        std::uint8_t* scratch = readScratch();
        for (;;) {
            Bytes& buffer = rx_->buffer;
            if (buffer.size() >= rx_->maximum) return completeReceive(false, std::nullopt);
            if (drained()) {
                // An SSL_read would only say that the socket must be read first.
                if (buffer.size() >= rx_->minimum) return completeReceive(false, std::nullopt);
                return readSocket();
            }
            const IOResult r = readSome(scratch, std::min(rx_->maximum - buffer.size(), kReadChunk));
            switch (r.kind) {
                case IOResult::done:
                    buffer.insert(buffer.end(), scratch, scratch + r.count);
                    break;
                case IOResult::wantRead:
                    if (buffer.size() >= rx_->minimum) return completeReceive(false, std::nullopt);
                    if (socketError_) return completeReceive(false, toLinkError(socketError_));
                    return readSocket();
                case IOResult::wantWrite:
                    if (buffer.size() >= rx_->minimum) return completeReceive(false, std::nullopt);
                    return waitFor(reader, tcp::socket::wait_write);
                case IOResult::ended:
                    readEnded_ = true;
                    return completeReceive(true, std::nullopt);
                case IOResult::failed:
                    return completeReceive(false, toLinkError(r.error));
            }
        }
    }

    // True when an SSL_read could only end in SSL_ERROR_WANT_READ: no record or plaintext
    // left in OpenSSL, no bytes waiting in the input BIO, and the socket neither ended nor
    // failed (those SSL_read must report).
    bool drained() const {
        return !socketEnded_ && !socketError_ && SSL_has_pending(ssl_.get()) == 0 && BIO_ctrl_pending(input_) == 0;
    }

    // One read of the socket by the reactor. Asio reads at once only while the last read
    // may have left bytes behind; otherwise it waits for epoll without another system call.
    void readSocket() {
        if (waiting_[reader] || readDeferred_) return;
        // The next receive of a channel that has just handed on its frames: ask the socket
        // after the jobs those frames started, so that a reply leaves first.
        if (insideReceive_ && AfterCompletion::isOpen()) {
            readDeferred_ = true;
            AfterCompletion::defer([self = shared_from_this()] {
                self->readDeferred_ = false;
                self->pumpRead();
            });
            return;
        }
        waiting_[reader] = true;
        if (!socketBuffer_) socketBuffer_.reset(new std::uint8_t[kSocketChunk]);
        std::size_t size = kSocketChunk;
        if (!ssl_ && rx_) size = std::min(size, rx_->maximum - rx_->buffer.size());
        socket_.async_receive(asio::buffer(socketBuffer_.get(), size),
                              [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->onSocketRead(ec, n); });
    }

    void onSocketRead(const std::error_code& ec, std::size_t n) {
        AfterCompletion::Scope scope;
        waiting_[reader] = false;
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::eof) {
            socketEnded_ = true;
        } else if (ec) {
            socketError_ = ec;
        }
        if (!ssl_) {
            if (rx_ && n > 0) {
                rx_->buffer.insert(rx_->buffer.end(), socketBuffer_.get(), socketBuffer_.get() + n);
                if (rx_->buffer.size() >= rx_->minimum) return completeReceive(false, std::nullopt);
            }
            return pumpRead();
        }
        if (n > 0) BIO_write(input_, socketBuffer_.get(), static_cast<int>(n));
        // OpenSSL sees the end once it has taken every byte that came before it.
        if (socketEnded_) BIO_set_mem_eof_return(input_, 0);
        if (phase_ == Phase::handshaking) return continueHandshake();
        if (std::exchange(writeNeedsInput_, false)) pumpWrites();
        pumpRead();
    }

    void completeReceive(bool endOfStream, OptionalError error) {
        PendingReceive rx = std::move(*rx_);
        rx_.reset();
        deliverReceive(std::move(rx.completion), std::move(rx.buffer), endOfStream, std::move(error));
    }

    void deliverReceive(Connection::ReceiveCompletion completion, Bytes content, bool endOfStream, OptionalError error) {
        ExecutorPtr q = queue();
        if (!q || !completion) return;
        // A completion whose executor is this thread runs at once, unless that would call it
        // from inside receive() or ahead of a state change still queued.
        if (!insideReceive_ && queuedCallbacks_ == 0 && q->isCurrent()) {
            return completion(std::move(content), endOfStream, std::move(error));
        }
        ++queuedCallbacks_;
        q->post([self = shared_from_this(), c = std::move(completion), content = std::move(content), endOfStream,
                 error = std::move(error)]() mutable {
            --self->queuedCallbacks_;
            c(std::move(content), endOfStream, std::move(error));
        });
    }

    asio::io_context& io_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    SSLContextPtr context_;
    // Declared before ssl_: the SSL object and its BIO refer to them until it is freed.
    TLSSession session_;
    SocketIO socketIO_;
    std::unique_ptr<SSL, SSLFree> ssl_;  // null for plain TCP
    BIO* input_ = nullptr;                // owned by ssl_
    const TCPOptions options_;
    const bool inbound_;
    const std::string host_;
    const std::uint16_t port_;

    mutable std::mutex mutex_;
    Connection::StateHandler handler_;
    ExecutorPtr queue_;
    std::string remote_;
    std::string local_;
    std::string localAddress_;
    std::optional<TLSMetadata> tlsMetadata_;
    std::optional<std::string> identity_;
    std::optional<std::string> unknownIdentity_;
    bool established_ = false;

    // Callbacks posted to the queue and not yet run (they may run on another thread).
    std::atomic<int> queuedCallbacks_{0};

    // network thread only
    Phase phase_ = Phase::idle;
    bool cancelPending_ = false;
    TimerID deadline_ = 0;
    ExecutorPtr deadlineQueue_;
    OptionalError setupError_;
    // Shared: a push's frame is the same bytes for every phone that gets it.
    std::deque<std::shared_ptr<const Bytes>> writes_;
    std::size_t queuedBytes_ = 0;   // through setQueued() only
    std::size_t peakQueued_ = 0;    // since the queue was last empty
    std::size_t* peerQueued_ = nullptr;  // what waits for the proved identity, for its bound
    std::size_t writeOffset_ = 0;  // of the front frame, already written
    bool writeRetry_ = false;      // the front frame's last write is owed a retry
    bool writeNeedsInput_ = false;  // ... after the next socket read
    bool waiting_[2] = {false, false};
    std::optional<PendingReceive> rx_;
    bool readEnded_ = false;
    bool insideReceive_ = false;
    bool readDeferred_ = false;
    std::unique_ptr<std::uint8_t[]> socketBuffer_;  // what the pending socket read fills
    bool socketEnded_ = false;
    std::error_code socketError_;
};

// One write at a time, whole frames in order: frames never interleave.
void ConnectionCore::pumpWrites() {
    if (phase_ != Phase::established || waiting_[writer]) return;
    while (!writes_.empty()) {
        if (writeOffset_ == 0 && !writeRetry_) coalesceFront();
        const Bytes& frame = *writes_.front();
        const IOResult r = writeSome(frame.data() + writeOffset_, frame.size() - writeOffset_);
        if (r.kind == IOResult::done) {
            writeRetry_ = false;
            writeOffset_ += r.count;
            if (writeOffset_ < frame.size()) continue;
            const std::size_t sent = frame.size();
            writeOffset_ = 0;
            writes_.pop_front();
            setQueued(queuedBytes_ - sent);
            continue;
        }
        if (r.kind == IOResult::wantWrite) {
            // OpenSSL wants the same write again once the socket allows.
            writeRetry_ = true;
            return waitFor(writer, tcp::socket::wait_write);
        }
        if (r.kind == IOResult::wantRead) {
            // ... or once the peer has sent something: the next socket read retries it.
            writeRetry_ = true;
            writeNeedsInput_ = true;
            return readSocket();
        }
        // The read side reports the broken connection.
        dropQueuedWrites();
        return;
    }
}

// Frames sent from threads other than the network thread. One job on the network thread
// takes all that gathered meanwhile, so a burst of replies or a push to many phones wakes
// it once, and each connection's frames leave together in one write.
class Outbox {
public:
    static Outbox& shared() {
        static auto* outbox = new Outbox;  // never destroyed: the network thread outlives statics
        return *outbox;
    }

    void add(std::shared_ptr<ConnectionCore> core, std::shared_ptr<const Bytes> frame) {
        bool first;
        {
            std::lock_guard lock(lock_);
            first = frames_.empty();
            frames_.emplace_back(std::move(core), std::move(frame));
        }
        if (first) asio::post(networkContext(), [this] { drain(); });
    }

private:
    void drain() {
        std::vector<std::pair<std::shared_ptr<ConnectionCore>, std::shared_ptr<const Bytes>>> frames;
        {
            std::lock_guard lock(lock_);
            frames.swap(frames_);
        }
        std::vector<ConnectionCore*> touched;
        for (auto& [core, frame] : frames) {
            core->enqueue(std::move(frame));
            if (!core->pumpPending) {
                core->pumpPending = true;
                touched.push_back(core.get());
            }
        }
        for (ConnectionCore* core : touched) {
            core->pumpPending = false;
            core->pumpWrites();
        }
    }

    std::mutex lock_;
    std::vector<std::pair<std::shared_ptr<ConnectionCore>, std::shared_ptr<const Bytes>>> frames_;
};

void ConnectionCore::sendShared(std::shared_ptr<const Bytes> data) {
    if (NetworkThread::shared().isCurrent()) return doSend(std::move(data));
    Outbox::shared().add(shared_from_this(), std::move(data));
}

// What owners hold. Letting go of the last one cancels the connection; pending network
// work keeps the core alive until it has finished.
class NetworkConnectionHandle final : public Connection {
public:
    explicit NetworkConnectionHandle(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
    ~NetworkConnectionHandle() override { core_->cancel(); }

    void setStateHandler(StateHandler handler) override { core_->setStateHandler(std::move(handler)); }
    void start(ExecutorPtr queue) override { core_->start(std::move(queue)); }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        core_->receive(minimum, maximum, std::move(completion));
    }
    void send(Bytes data) override { core_->send(std::move(data)); }
    void sendShared(std::shared_ptr<const Bytes> frame) override { core_->sendShared(std::move(frame)); }
    void cancel() override { core_->cancel(); }
    ExecutorPtr queue() const override { return core_->queue(); }
    std::string remoteEndpoint() const override { return core_->remoteEndpoint(); }
    std::optional<std::string> pskIdentity() const override { return core_->pskIdentity(); }
    std::optional<std::string> unknownIdentity() const override { return core_->unknownIdentity(); }
    std::optional<TLSMetadata> tlsMetadata() const override { return core_->tlsMetadata(); }
    std::optional<NetworkPath> currentPath() const override { return core_->currentPath(); }

private:
    std::shared_ptr<ConnectionCore> core_;
};

}  // namespace

ConnectionPtr makeInboundConnection(tcp::socket socket, SSLContextPtr context, KeySnapshot keys, TCPOptions options) {
    applyTCPOptions(socket, options);
    auto core = std::make_shared<ConnectionCore>(std::move(socket), std::move(context), std::move(keys), options, true);
    return std::make_shared<NetworkConnectionHandle>(std::move(core));
}

std::size_t NetworkConnection::bytesWaiting() {
    return SendBacklog::shared().published.load(std::memory_order_relaxed);
}

std::size_t NetworkConnection::peakBytesWaiting() { return SendBacklog::shared().peak.load(std::memory_order_relaxed); }

void NetworkConnection::resetPeakWaiting() {
    SendBacklog& backlog = SendBacklog::shared();
    backlog.peak.store(backlog.published.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

ConnectionPtr NetworkConnection::create(std::string host, std::uint16_t port, const TransportParameters& parameters) {
    ignoreSigpipe();
    SSLContextPtr context;
    KeySnapshot keys;
    if (parameters.tls) {
        context = makeSSLContext(*parameters.tls, false);
        keys = std::make_shared<const KeyList>(parameters.keys);
    }
    auto core = std::make_shared<ConnectionCore>(tcp::socket(networkContext()), std::move(context), std::move(keys),
                                                 parameters.tcp, false, std::move(host), port);
    return std::make_shared<NetworkConnectionHandle>(std::move(core));
}

}  // namespace brevanto
