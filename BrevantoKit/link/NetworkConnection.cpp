#include "link/NetworkConnection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "link/AsioNetwork.h"
#include "runtime/Process.h"

namespace brevanto {

using asio::ip::tcp;

namespace {

constexpr std::size_t kInitialReceiveBuffer = 64 * 1024;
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

// The connection's state on the network thread. Everything below "network thread only"
// is touched only there; what other threads read sits under `mutex_`.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    ConnectionCore(tcp::socket socket, SSLContextPtr context, KeySnapshot keys, TCPOptions options, bool inbound,
                   std::string host = {}, std::uint16_t port = 0)
        : io_(networkContext()),
          socket_(io_),
          resolver_(io_),
          context_(std::move(context)),
          options_(options),
          inbound_(inbound),
          host_(std::move(host)),
          port_(port) {
        session_.keys = std::move(keys);
        if (context_) {
            SSL* ssl = SSL_new(context_.get());
            if (!ssl) throw LinkError::network(std::make_error_code(std::errc::not_enough_memory), "SSL_new failed");
            attachTLSSession(ssl, &session_);
            tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), ssl);
        } else {
            socket_ = std::move(socket);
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
        asio::post(io_, [self = shared_from_this(), minimum, maximum, c = std::move(completion)]() mutable {
            self->doReceive(minimum, maximum, std::move(c));
        });
    }

    void send(Bytes data) { sendShared(std::make_shared<const Bytes>(std::move(data))); }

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
        queuedBytes_ += data->size();
        writes_.push_back(std::move(data));
        if (queuedBytes_ > options_.sendQueueLimit) fallBehind();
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

    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        Bytes buffer;
        std::size_t got = 0;
        Connection::ReceiveCompletion completion;
    };

    tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }

    void recordEndpoints() {
        std::error_code ec;
        const tcp::endpoint remote = socket().remote_endpoint(ec);
        std::error_code lec;
        const tcp::endpoint local = socket().local_endpoint(lec);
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
        q->post([self = shared_from_this(), state = std::move(state)] {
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
        if (!inbound_ || tls_) {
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
        asio::async_connect(socket(), results, [self = shared_from_this()](const std::error_code& ec2, const tcp::endpoint&) {
            self->onConnected(ec2);
        });
    }

    void onConnected(const std::error_code& ec) {
        if (phase_ != Phase::connecting) return;
        if (ec) return enterWaiting(toLinkError(ec));
        applyTCPOptions(socket(), options_);
        recordEndpoints();
        beginHandshake();
    }

    void beginHandshake() {
        if (!tls_) return becomeEstablished();
        phase_ = Phase::handshaking;
        tls_->async_handshake(inbound_ ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                              [self = shared_from_this()](const std::error_code& ec) { self->onHandshake(ec); });
    }

    void onHandshake(const std::error_code& ec) {
        if (phase_ != Phase::handshaking) return;
        if (ec) return enterFailed(toLinkError(ec));
        SSL* ssl = tls_->native_handle();
        // Asio has OpenSSL free its record buffers after every record; an established
        // connection keeps them instead of allocating tens of KB per round trip.
        SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        TLSMetadata meta;
        meta.version = static_cast<std::uint16_t>(SSL_version(ssl));
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) meta.suite = SSL_CIPHER_get_protocol_id(cipher);
        {
            std::lock_guard lock(mutex_);
            tlsMetadata_ = meta;
            if (session_.hasIdentity) identity_ = session_.identity;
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
        if (rx_ && !reading_) readMore();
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
    void fallBehind() {
        enterFailed(LinkError::network(std::make_error_code(std::errc::no_buffer_space),
                                       "more than " + std::to_string(options_.sendQueueLimit) +
                                           " bytes waiting to be sent: the peer does not read"));
    }

    void endSetup(Phase phase, LinkError error) {
        phase_ = phase;
        setupError_ = error;
        cancelDeadline();
        closeTransport(false);
        dropQueuedWrites();
        postState(phase == Phase::waiting ? ConnectionState::waiting(error) : ConnectionState::failed(error));
        if (rx_ && !reading_) completeReceive(false, error);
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
        if (rx_ && !reading_) completeReceive(false, LinkError::network(canceledCode()));
    }

    void cancelDeadline() {
        if (deadline_ && deadlineQueue_) deadlineQueue_->cancel(deadline_);
        deadline_ = 0;
        deadlineQueue_.reset();
    }

    void closeTransport(bool sendCloseNotify) {
        std::error_code ignored;
        resolver_.cancel();
        // close_notify goes out with the shutdown's first write, which Asio attempts at once;
        // closing right after means never waiting for the peer's own close_notify.
        if (tls_ && sendCloseNotify && !writing_) {
            tls_->async_shutdown([self = shared_from_this()](const std::error_code&) {});
        }
        socket().close(ignored);
    }

    // The write in flight keeps its buffer until its completion runs.
    void dropQueuedWrites() {
        if (writing_ && !writes_.empty()) {
            writes_.erase(writes_.begin() + 1, writes_.end());
        } else {
            writes_.clear();
        }
        queuedBytes_ = writes_.empty() ? 0 : writes_.front()->size();
    }

    void doSend(std::shared_ptr<const Bytes> data) {
        enqueue(std::move(data));
        pumpWrites();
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

    void onWritten(const std::error_code& ec) {
        writing_ = false;
        if (ec) {
            // The read side reports the broken connection.
            writes_.clear();
            queuedBytes_ = 0;
            return;
        }
        if (!writes_.empty()) {
            queuedBytes_ -= writes_.front()->size();
            writes_.pop_front();
        }
        pumpWrites();
    }

    void doReceive(std::size_t minimum, std::size_t maximum, Connection::ReceiveCompletion completion) {
        if (rx_) {
            deliverReceive(std::move(completion), {}, false,
                           LinkError::network(std::make_error_code(std::errc::operation_in_progress)));
            return;
        }
        maximum = std::max<std::size_t>(maximum, 1);
        minimum = std::clamp<std::size_t>(minimum, 1, maximum);
        // The buffer grows with what arrives: a peer that only announces a large frame must
        // not make us hold that much memory.
        rx_ = PendingReceive{minimum, maximum, Bytes(std::min(maximum, kInitialReceiveBuffer)), 0, std::move(completion)};
        if (phase_ == Phase::cancelled) return completeReceive(false, LinkError::network(canceledCode()));
        if (phase_ == Phase::waiting || phase_ == Phase::failed) return completeReceive(false, setupError_);
        if (readEnded_) return completeReceive(true, std::nullopt);
        if (phase_ == Phase::established) readMore();
    }

    void readMore() {
        reading_ = true;
        if (rx_->got == rx_->buffer.size()) {
            rx_->buffer.resize(std::min(rx_->maximum, rx_->buffer.size() * 2));
        }
        auto buffer = asio::buffer(rx_->buffer.data() + rx_->got, rx_->buffer.size() - rx_->got);
        auto done = [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->onRead(ec, n); };
        if (tls_) {
            tls_->async_read_some(buffer, std::move(done));
        } else {
            socket_.async_read_some(buffer, std::move(done));
        }
    }

    void onRead(const std::error_code& ec, std::size_t n) {
        reading_ = false;
        if (!rx_) return;
        rx_->got += n;
        if (ec) {
            if (isEndOfStream(ec)) {
                readEnded_ = true;
                return completeReceive(true, std::nullopt);
            }
            return completeReceive(false, toLinkError(ec));
        }
        if (rx_->got >= rx_->minimum) return completeReceive(false, std::nullopt);
        if (phase_ == Phase::established) return readMore();
        completeReceive(false, LinkError::network(canceledCode()));
    }

    void completeReceive(bool endOfStream, OptionalError error) {
        PendingReceive rx = std::move(*rx_);
        rx_.reset();
        rx.buffer.resize(rx.got);
        deliverReceive(std::move(rx.completion), std::move(rx.buffer), endOfStream, std::move(error));
    }

    void deliverReceive(Connection::ReceiveCompletion completion, Bytes content, bool endOfStream, OptionalError error) {
        ExecutorPtr q = queue();
        if (!q || !completion) return;
        q->post([c = std::move(completion), content = std::move(content), endOfStream, error = std::move(error)]() mutable {
            c(std::move(content), endOfStream, std::move(error));
        });
    }

    asio::io_context& io_;
    tcp::socket socket_;  // plain TCP; under TLS the stream owns the socket
    tcp::resolver resolver_;
    SSLContextPtr context_;
    TLSSession session_;  // declared before tls_: the SSL object refers to it until it is freed
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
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
    bool established_ = false;

    // network thread only
    Phase phase_ = Phase::idle;
    bool cancelPending_ = false;
    TimerID deadline_ = 0;
    ExecutorPtr deadlineQueue_;
    OptionalError setupError_;
    // Shared: a push's frame is the same bytes for every phone that gets it.
    std::deque<std::shared_ptr<const Bytes>> writes_;
    std::size_t queuedBytes_ = 0;  // of writes_, the one in flight included
    bool writing_ = false;
    std::optional<PendingReceive> rx_;
    bool reading_ = false;
    bool readEnded_ = false;
};

// One write in flight at a time, whole frames in order: frames never interleave.
void ConnectionCore::pumpWrites() {
    if (writing_ || writes_.empty() || phase_ != Phase::established) return;
    writing_ = true;
    coalesceFront();
    auto buffer = asio::buffer(*writes_.front());
    auto done = [self = shared_from_this()](const std::error_code& ec, std::size_t) { self->onWritten(ec); };
    if (tls_) {
        asio::async_write(*tls_, buffer, std::move(done));
    } else {
        asio::async_write(socket_, buffer, std::move(done));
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
