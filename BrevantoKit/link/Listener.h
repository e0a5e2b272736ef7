#pragma once

// Accepts connections on one port.
//
// Threading: every method may be called from any thread. State changes and new
// connections are posted to the executor given to start(); neither is ever called
// from inside a method. Set both handlers before start(). A new connection is handed
// over not yet started: the handler starts it (or cancels it). With no handler set
// it is cancelled.
//
// States: `ready` once started; `waiting` while the system is out of descriptors or
// memory for new connections (the listener backs off and tries again), then `ready`
// again once it accepts; `failed` when it cannot go on; `cancelled` last.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/Connection.h"
#include "link/LinkError.h"
#include "link/Transport.h"
#include "runtime/Executor.h"

namespace brevanto {

struct ListenerState {
    enum class Kind { setup, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    OptionalError error;  // for waiting and failed

    bool operator==(const ListenerState&) const = default;
};

class Listener {
public:
    using StateHandler = std::function<void(const ListenerState&)>;
    using NewConnectionHandler = std::function<void(ConnectionPtr)>;

    virtual ~Listener() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    // Posts `ready` and starts accepting; a second call does nothing.
    virtual void start(ExecutorPtr queue) = 0;
    // Stops accepting and posts `cancelled` once; connections already handed over stay. The
    // port is free again when it returns, so that a new listener can take it over.
    virtual void cancel() = 0;
    // The port it listens on, known from creation; none for a listener without one.
    virtual std::optional<std::uint16_t> port() const = 0;
    // Replaces the keys that later TLS handshakes accept; handshakes under way keep theirs.
    virtual void updateKeys(std::vector<PresharedKey> keys) = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Makes a listener for the given parameters; throws LinkError when the socket cannot be
// made. Owners that tests run with fakes take one of these.
using ListenerFactory = std::function<ListenerPtr(const TransportParameters&)>;

}  // namespace brevanto
