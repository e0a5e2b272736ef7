#pragma once

// Internal to link/: the Asio and OpenSSL side of connections and listeners.
// Included only by .cpp files, so Asio and OpenSSL stay out of public headers.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/Connection.h"
#include "link/NetworkThread.h"
#include "link/Transport.h"

namespace brevanto {

struct NetworkThread::Impl {
    // One thread runs it: posts made on that thread skip the lock and the reactor wake-up.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

inline asio::io_context& networkContext() { return NetworkThread::shared().impl().io; }

// Jobs that a socket completion hands on to the network thread run right after that
// completion has returned, before the thread goes back to the reactor: no trip through
// Asio's queue and no extra epoll_wait between a request and its reply. Anywhere else
// they are posted as usual.
class AfterCompletion {
public:
    // Opened by a socket completion; the outermost one runs what was deferred as it closes.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    // True on the network thread inside a Scope (also while its deferred jobs run).
    static bool isOpen();
    // Runs `job` as the open Scope closes, after the jobs deferred before it.
    static void defer(std::function<void()> job);
    // The same, run as `run(owner, job)` with `owner` kept alive until then: no wrapper around
    // `job` to allocate.
    using Runner = void (*)(void* owner, const std::function<void()>& job);
    static void defer(std::shared_ptr<void> owner, Runner run, std::function<void()> job);
};

using KeyList = std::vector<PresharedKey>;
using KeySnapshot = std::shared_ptr<const KeyList>;
using SSLContextPtr = std::shared_ptr<SSL_CTX>;

// What one TLS connection's PSK callbacks read and record. Attached to its SSL object;
// owned by the connection, which outlives the SSL object.
struct TLSSession {
    KeySnapshot keys;          // server: every acceptable key; client: its one key
    std::string identity;      // the identity that was used, set by the callback
    bool hasIdentity = false;
    std::string unknownIdentity;  // server: the one named when no key has it (cut short)
    bool hasUnknownIdentity = false;
};

// A context for one variant: the versions, the suite, no certificate, no hint, no tickets,
// no session cache, no renegotiation. Throws LinkError when OpenSSL refuses a setting.
SSLContextPtr makeSSLContext(TLSVariant variant, bool server);
// Attaches `session` to `ssl` for the PSK callbacks.
void attachTLSSession(SSL* ssl, TLSSession* session);

// Sets no-delay and keepalive on a connected socket; failures are ignored (the socket may
// already be gone, and the read side reports that).
void applyTCPOptions(asio::ip::tcp::socket& socket, const TCPOptions& options);

// "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped addresses read as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);
std::string addressText(const asio::ip::address& address);

// Asio reports errno values in its own "asio.system" category; give them the standard
// generic category so that `code() == std::errc::...` holds, keeping the library's text.
inline LinkError toLinkError(const std::error_code& ec) {
    if (ec.category() == asio::system_category()) {
        return LinkError::network(std::error_code(ec.value(), std::generic_category()), ec.message());
    }
    return LinkError::network(ec);
}

// An accepted socket as a connection, not yet started; `context` is null for plain TCP.
ConnectionPtr makeInboundConnection(asio::ip::tcp::socket socket, SSLContextPtr context, KeySnapshot keys,
                                    TCPOptions options);

}  // namespace brevanto
