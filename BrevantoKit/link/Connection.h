#pragma once

// One network connection, plain TCP or TLS with a pre-shared key.
//
// Threading: every method may be called from any thread. State changes and receive
// completions are posted to the executor given to start() and run there, one at a
// time, in order; none is ever called from inside start(), send(), receive() or
// cancel(). A receive completion whose executor is the network thread's own may run
// straight from the socket's completion instead, when nothing of the connection waits
// in that executor. Set the state handler before start(). On the network thread,
// send(), receive() and cancel() take effect at once; from other threads they wait for it.
//
// Life: cancel() always leads to exactly one `cancelled` state (also before ready),
// and no state follows it. A connection whose last owner lets go is cancelled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/LinkError.h"
#include "link/SymmetricKey.h"
#include "link/Transport.h"
#include "runtime/Executor.h"

namespace brevanto {

struct ConnectionState {
    enum class Kind { setup, preparing, ready, waiting, failed, cancelled };
    Kind kind = Kind::setup;
    OptionalError error;  // for waiting and failed

    static ConnectionState ready() { return {Kind::ready, {}}; }
    static ConnectionState preparing() { return {Kind::preparing, {}}; }
    static ConnectionState waiting(LinkError e) { return {Kind::waiting, std::move(e)}; }
    static ConnectionState failed(LinkError e) { return {Kind::failed, std::move(e)}; }
    static ConnectionState cancelled() { return {Kind::cancelled, {}}; }
    bool operator==(const ConnectionState&) const = default;
};

// "ready", "waiting(<e>)", ...
std::string describe(const ConnectionState& state);

class Connection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // The bytes received, whether the peer ended its stream, and the error that ended the read.
    using ReceiveCompletion = std::function<void(Bytes content, bool endOfStream, OptionalError error)>;

    virtual ~Connection() = default;

    // Replaces the handler; state changes after this call go to it.
    virtual void setStateHandler(StateHandler handler) = 0;
    // Starts connecting (outbound) or the TLS handshake (inbound); a second call does nothing.
    virtual void start(ExecutorPtr queue) = 0;
    // Completes once at least `minimum` bytes (at most `maximum`) have arrived, or the
    // stream ended (content may then be shorter, endOfStream true), or an error ended it.
    // One receive at a time; one made before ready waits for it.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // Queues `data` to go out whole, after earlier sends and never interleaved with them.
    // Failures are not reported: a broken connection shows on the read side. Sends made
    // before ready wait for it; sends after a failure or cancel are dropped.
    virtual void send(Bytes data) = 0;
    // send() for bytes that several connections send alike; they are not copied.
    virtual void sendShared(std::shared_ptr<const Bytes> data) { send(Bytes(*data)); }
    virtual void cancel() = 0;

    // The executor given to start(), or null before.
    virtual ExecutorPtr queue() const = 0;
    // The peer's address and port, "127.0.0.1:5000" or "[::1]:5000"; empty when unknown.
    virtual std::string remoteEndpoint() const = 0;
    // The PSK identity that secured the connection (ours, on an outbound one); none
    // for plain TCP or before the handshake.
    virtual std::optional<std::string> pskIdentity() const = 0;
    // Inbound TLS: the identity the peer named when no key of ours has it; none otherwise.
    virtual std::optional<std::string> unknownIdentity() const { return std::nullopt; }
    // None for plain TCP or before the handshake.
    virtual std::optional<TLSMetadata> tlsMetadata() const = 0;
    // None before the connection was established.
    virtual std::optional<NetworkPath> currentPath() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace brevanto
