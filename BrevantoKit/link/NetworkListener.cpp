/*
 * Accepts inbound TCP connections on the network thread and hands each one to an executor chosen
 * by the caller. The handle given to callers forwards to a shared core, which binds its socket at
 * construction but accepts nothing until started. Starting, cancelling and accepting are posted to
 * the network thread, whose handlers keep the core alive; states and new connections then travel
 * back as jobs on the caller's queue. The mutex covers the handlers, queue and keys that both
 * sides touch, while the cancel and back-off state belongs to the network thread alone.
 */
#include "link/NetworkListener.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "link/AsioNetwork.h"
#include "link/NetworkThread.h"
#include "runtime/Process.h"

namespace brevanto {

using asio::ip::tcp;

namespace {

// Asio reports accept errors in its own category, where `== std::errc::...` never holds:
// compare the converted code.
std::error_code standardCode(const std::error_code& ec) { return toLinkError(ec).code(); }

// Out of descriptors or memory: nothing is wrong with the listener, so wait and try again.
bool isResourceShortage(const std::error_code& ec) {
    const std::error_code code = standardCode(ec);
    return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system ||
           code == std::errc::no_buffer_space || code == std::errc::not_enough_memory;
}

// One connection went wrong before it could be accepted; the next one may be fine.
bool isConnectionAcceptError(const std::error_code& ec) {
    const std::error_code code = standardCode(ec);
    return code == std::errc::connection_aborted || code == std::errc::protocol_error ||
           code == std::errc::interrupted || code == std::errc::connection_reset;
}

// The wait after a resource shortage doubles up to a second, so a lasting shortage costs
// one try a second and the listener is back within a second of it ending.
constexpr std::chrono::milliseconds kFirstBackOff{50};
constexpr std::chrono::milliseconds kLongestBackOff{1000};
// How long a cancel from another thread waits for the network thread to close the socket.
constexpr std::chrono::seconds kCancelWait{2};

// Owned by shared_ptr because each pending handler holds a reference to it. A pending accept
// therefore keeps the core alive after its handle is gone, until doCancel() closes the acceptor.
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
public:
    // Binds and listens on the constructing thread, before any handler exists that could touch the
    // acceptor. The system can thus queue incoming connections before start(). Throws when the
    // local address does not parse or cannot be bound.
    ListenerCore(const TransportParameters& parameters, std::uint16_t port)
        : io_(networkContext()), acceptor_(io_), retry_(io_), options_(parameters.tcp) {
        // The TLS context is built for the first connection: OpenSSL's algorithm tables stay
        // untouched while no phone connects.
        if (parameters.tls) {
            tls_ = *parameters.tls;
            keys_ = std::make_shared<const KeyList>(parameters.keys);
        }
        std::error_code ec;
        if (!parameters.localAddress.empty()) {
            const auto address = asio::ip::make_address(parameters.localAddress, ec);
            if (ec) throw toLinkError(ec);
            if (!open(address.is_v6() ? tcp::v6() : tcp::v4(), address, port, ec)) throw toLinkError(ec);
        } else if (!open(tcp::v6(), asio::ip::address_v6::any(), port, ec)) {
            // IPv4 is the fallback when the IPv6 wildcard cannot be opened. It has its own error
            // code, so if both fail the exception carries the IPv6 error.
            std::error_code ec4;
            if (!open(tcp::v4(), asio::ip::address_v4::any(), port, ec4)) throw toLinkError(ec);
        }
        // Read back from the socket, since binding to port 0 lets the system choose the number.
        port_ = acceptor_.local_endpoint(ec).port();
    }

    void setStateHandler(Listener::StateHandler handler) {
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(Listener::NewConnectionHandler handler) {
        std::lock_guard lock(mutex_);
        connectionHandler_ = std::move(handler);
    }
    void start(ExecutorPtr queue) {
        {
            std::lock_guard lock(mutex_);
            // Only the first start with a real queue counts. The queue is not replaced afterwards,
            // so everything that runs after doStart() finds one.
            if (queue_ || !queue) return;
            queue_ = std::move(queue);
        }
        asio::post(io_, [self = shared_from_this()] { self->doStart(); });
    }
    void cancel() {
        asio::post(io_, [self = shared_from_this()] { self->doCancel(); });
    }
    // Cancels and returns once the socket is closed, so that its port can be taken again.
    void cancelAndWait() {
        // Posting and then waiting here would block the very thread that has to run the handler,
        // so the cancel runs inline.
        if (NetworkThread::shared().isCurrent()) {
            doCancel();
            return;
        }
        // Shared with the handler, because the wait can time out and return first; the handler
        // then still sets a live promise.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(io_, [self = shared_from_this(), closed] {
            self->doCancel();
            closed->set_value();
        });
        done.wait_for(kCancelWait);
    }
    std::uint16_t port() const { return port_; }
    void updateKeys(std::vector<PresharedKey> keys) {
        std::lock_guard lock(mutex_);
        // Replaces the whole list instead of editing it. A connection that already took the old
        // snapshot keeps it, and later ones get the new list. Without TLS the call does nothing.
        if (tls_) keys_ = std::make_shared<const KeyList>(std::move(keys));
    }

private:
    // Starts by closing the acceptor, so it can be called again after a failed attempt. On failure
    // the acceptor is left closed and `ec` tells why.
    bool open(const tcp& protocol, const asio::ip::address& address, std::uint16_t port, std::error_code& ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        acceptor_.open(protocol, ec);
        if (ec) return false;
        // Lets one IPv6 wildcard socket take IPv4 clients too. This and the address reuse option
        // must be set before bind() to have their effect.
        if (protocol == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ignored);
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
        acceptor_.bind(tcp::endpoint(address, port), ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor_.close(ignored);
            return false;
        }
        return true;
    }

    ExecutorPtr queue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }

    void postState(ListenerState state) {
        ExecutorPtr q = queue();
        if (!q) return;
        // The handler is looked up when the job runs, so one set after the post still gets the
        // state. It is copied and called outside the lock, so it may call back into the listener
        // without deadlocking on the mutex.
        q->post([self = shared_from_this(), state = std::move(state)] {
            Listener::StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->stateHandler_;
            }
            if (handler) handler(state);
        });
    }

    void doStart() {
        if (cancelled_) {
            // The cancel ran before there was a queue to report on; its state is delivered now,
            // once.
            if (cancelPending_) {
                cancelPending_ = false;
                postState({ListenerState::Kind::cancelled, {}});
            }
            return;
        }
        // Posted before the first accept, so ready is queued ahead of the first connection.
        postState({ListenerState::Kind::ready, {}});
        accept();
    }

    void accept() {
        acceptor_.async_accept([self = shared_from_this()](const std::error_code& ec, tcp::socket socket) {
            self->onAccept(ec, std::move(socket));
        });
    }

    // Each path either arms exactly one next step (another accept or the retry timer) or ends the
    // loop. Closing the acceptor completes the pending accept with an error, which the first check
    // drops so that a cancel is not reported as a failure.
    void onAccept(const std::error_code& ec, tcp::socket socket) {
        if (cancelled_) return;
        if (ec) {
            if (isConnectionAcceptError(ec)) return accept();
            if (!isResourceShortage(ec)) {
                // Nothing is armed again here: after failed, the listener accepts no more
                // connections.
                postState({ListenerState::Kind::failed, toLinkError(ec)});
                return;
            }
            // Reported once per shortage; accepting again reports ready.
            if (backOff_.count() == 0) {
                backOff_ = kFirstBackOff;
                postState({ListenerState::Kind::waiting, toLinkError(ec)});
            } else {
                // Successive waits are 50, 100, 200, 400 and 800 ms; the next doubling, 1600, is
                // cut to 1000 and stays there.
                backOff_ = std::min(backOff_ * 2, kLongestBackOff);
            }
            retry_.expires_after(backOff_);
            retry_.async_wait([self = shared_from_this()](const std::error_code& e) {
                // Both checks are needed: cancelling the timer cannot recall a completion already
                // queued without an error.
                if (!e && !self->cancelled_) self->accept();
            });
            return;
        }
        if (backOff_.count() != 0) {
            // An accept succeeded, so the shortage is over and the next one starts again from the
            // first wait.
            backOff_ = {};
            postState({ListenerState::Kind::ready, {}});
        }
        ConnectionPtr connection;
        KeySnapshot keys;
        {
            std::lock_guard lock(mutex_);
            keys = keys_;
        }
        try {
            // Built once and then shared by later connections. If building throws, only this
            // connection is lost; the context stays null and the next connection tries again.
            if (tls_ && !context_) context_ = makeSSLContext(*tls_, true);
            connection = makeInboundConnection(std::move(socket), context_, std::move(keys), options_);
        } catch (const std::exception&) {
            connection.reset();  // the socket closes with it
        }
        if (connection) {
            if (ExecutorPtr q = queue()) {
                q->post([self = shared_from_this(), connection] {
                    Listener::NewConnectionHandler handler;
                    {
                        std::lock_guard lock(self->mutex_);
                        handler = self->connectionHandler_;
                    }
                    if (handler) {
                        handler(connection);
                    } else {
                        // Nobody is there to take the connection, so it is cancelled instead of
                        // being left open.
                        connection->cancel();
                    }
                });
            }
        }
        // Also reached when the connection could not be set up, so one failure does not end the
        // loop.
        accept();
    }

    // Runs on the network thread and takes effect once. The flag is set before the close so that
    // the handlers completed by the close and the timer cancel see it.
    void doCancel() {
        if (cancelled_) return;
        cancelled_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        if (queue()) {
            postState({ListenerState::Kind::cancelled, {}});
        } else {
            cancelPending_ = true;
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const TCPOptions options_;
    std::optional<TLSVariant> tls_;
    SSLContextPtr context_;  // network thread only
    // Written only in the constructor, so it can be read from other threads without the lock.
    std::uint16_t port_ = 0;

    // Guards the four fields that follow.
    mutable std::mutex mutex_;
    Listener::StateHandler stateHandler_;
    Listener::NewConnectionHandler connectionHandler_;
    ExecutorPtr queue_;
    KeySnapshot keys_;

    // network thread only
    bool cancelled_ = false;
    // Cancelled before start(): doStart() still owes the cancelled state.
    bool cancelPending_ = false;
    std::chrono::milliseconds backOff_{};  // zero: not backing off
};

// Keeps the caller's lifetime apart from the core's. Dropping the handle cancels without waiting,
// whereas an explicit cancel() waits a bounded time for the socket to close.
class NetworkListenerHandle final : public Listener {
public:
    explicit NetworkListenerHandle(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
    ~NetworkListenerHandle() override { core_->cancel(); }

    void setStateHandler(StateHandler handler) override { core_->setStateHandler(std::move(handler)); }
    void setNewConnectionHandler(NewConnectionHandler handler) override {
        core_->setNewConnectionHandler(std::move(handler));
    }
    void start(ExecutorPtr queue) override { core_->start(std::move(queue)); }
    void cancel() override { core_->cancelAndWait(); }
    std::optional<std::uint16_t> port() const override { return core_->port(); }
    void updateKeys(std::vector<PresharedKey> keys) override { core_->updateKeys(std::move(keys)); }

private:
    std::shared_ptr<ListenerCore> core_;
};

}  // namespace

// A non-zero `port` wins over the one in `parameters`; if both are 0 the system picks one, which
// port() then reports.
ListenerPtr NetworkListener::create(const TransportParameters& parameters, std::uint16_t port) {
    ignoreSigpipe();
    return std::make_shared<NetworkListenerHandle>(
        std::make_shared<ListenerCore>(parameters, port != 0 ? port : parameters.port));
}

ListenerFactory NetworkListener::factory(std::string localAddress) {
    return [localAddress = std::move(localAddress)](const TransportParameters& parameters) {
        if (localAddress.empty()) return create(parameters);
        // The parameters are const and belong to the caller, so the address is changed in a copy.
        // A non-empty factory address overrides theirs.
        TransportParameters local = parameters;
        local.localAddress = localAddress;
        return create(local);
    };
}

ListenerPtr NetworkListener::createOnLoopback(TransportParameters parameters, std::uint16_t port) {
    parameters.localAddress = "127.0.0.1";
    return create(parameters, port);
}

}  // namespace brevanto
