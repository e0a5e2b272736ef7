#pragma once

// The helper's end of the secure link: the pairing listener (plain TCP, only while new
// phones may pair) and the control listener (TLS with one pre-shared key per paired
// phone), both advertised under the helper's name.
//
// Threading: one serial queue ("brevanto.server") runs the listeners, the pairing
// connections, the pairing timers and the bodies of allowPairing() and declinePairing();
// control connections run on the control queue (the network thread by default).
// start(), setPairingWanted(), updateKeys(), stop() and closeAllControlChannels() are
// called from the owner's thread, one at a time; push() and disconnect() from any
// thread. Request handlers run on the background pool, or on the queue when they return
// at once (setHandler). A control connection closed from another thread is closed on the
// queue, after the requests it has delivered. One lock
// guards the shared state; no callback, send, close or listener call runs under it.
//
// Life: held in a shared_ptr (create()). Handlers installed in listeners and
// connections hold it weakly and do nothing once it is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/LogSafe.h"
#include "link/Advertiser.h"
#include "link/ClientID.h"
#include "link/LinkError.h"
#include "link/Listener.h"
#include "link/LogRateLimit.h"
#include "link/PairingRequest.h"
#include "link/PairingResult.h"
#include "link/Transport.h"
#include "runtime/BackgroundPool.h"
#include "runtime/Executor.h"

namespace brevanto {

class Message;
class MessageChannel;
struct PairingMessage;
struct PairingState;

class BrevantoServer : public std::enable_shared_from_this<BrevantoServer> {
public:
    struct Config {
        std::string helperID;
        std::string helperName;
        TLSVariant variant = TLSVariant::tls12EcdhePsk;
        bool advertise = true;
        bool peerToPeer = true;
        // Extra TXT entries after "id" and "v", in this order; "id" or "v" here replaces that entry.
        TxtRecord txt;
        // The ports to listen on first (the last run's); 0: any. A port that cannot be had
        // gives way to one the system chooses. A restarted listener keeps its port.
        std::uint16_t pairingPort = 0;
        std::uint16_t controlPort = 0;

        friend bool operator==(const Config&, const Config&) = default;
    };

    enum class ListenerKind { pairing, control };

    // What the server runs on. Tests give a virtual-time queue, fake or loopback
    // listeners and an in-process registry; missing members get the real ones.
    struct Environment {
        ExecutorPtr queue;              // default: a SerialQueue "brevanto.server"
        ListenerFactory makeListener;   // default: NetworkListener::factory()
        AdvertiserPtr advertiser;       // none: nothing is advertised
        BackgroundPoolPtr pool;         // where request handlers run; default: a shared pool
        // Where control connections run, their request handling and closes included.
        // Default: `queue` when one is given, else the network thread, so that a request
        // reaches the handler with no thread hop.
        ExecutorPtr controlQueue;
    };

    // Sends the reply to one request. The first call sends; later calls do nothing.
    using Reply = std::function<void(Message)>;
    using LogHandler = std::function<void(const std::string& line)>;
    using PairingRequestHandler = std::function<void(const std::optional<PairingRequest>&)>;
    using PairedHandler = std::function<void(const PairingResult&)>;
    // Keeps a new phone's key before the phone is told it is paired; `stored` is called once,
    // from any thread, with none when the key is kept or the reason it is not.
    using StoredHandler = std::function<void(std::optional<std::string> error)>;
    using StorePairedHandler = std::function<void(const PairingResult&, StoredHandler stored)>;
    using RequestHandler = std::function<void(const Message& request, ClientID client, Reply reply)>;
    using ClientClosedHandler = std::function<void(ClientID)>;
    using ListeningHandler = std::function<void(ListenerKind kind, std::uint16_t port)>;
    using UnknownIdentityHandler = std::function<void(const std::string& identity)>;

    // Pairing limits and times.
    static constexpr std::size_t kMaxPairingConnections = 4;
    static constexpr Duration kStartTimeout = std::chrono::seconds(10);
    static constexpr Duration kPairingExpiry = std::chrono::seconds(120);
    static constexpr Duration kCodeLifetime = std::chrono::seconds(120);
    static constexpr Duration kLockoutWindow = std::chrono::seconds(600);
    static constexpr std::size_t kLockoutThreshold = 5;
    static constexpr Duration kRejectedCloseDelay = std::chrono::milliseconds(200);
    static constexpr Duration kAcceptedCloseDelay = std::chrono::milliseconds(500);

    // Bounds against peers that nobody vouches for. A phone answers the offer at once, so
    // a connection that does not is closed long before its code would expire; one host may
    // hold at most two pairing connections (a phone's old one and its new one).
    static constexpr Duration kRevealTimeout = std::chrono::seconds(10);
    static constexpr std::size_t kMaxPairingConnectionsPerAddress = 2;
    // Control connections still in their TLS handshake, in all and from one address. A new
    // one over either bound takes the place of the oldest unfinished handshake of its own
    // address, or, over the total, of the address holding the most: hosts that keep
    // connections open and silent only crowd out each other, and a phone that finishes its
    // handshake in milliseconds gets in.
    static constexpr std::size_t kMaxHandshakes = 64;
    static constexpr std::size_t kMaxHandshakesPerAddress = 8;
    // Lines about such connections (each kind of listener on its own): a burst, then one
    // every few seconds, with a note of how many were left out.
    static constexpr std::size_t kUnauthenticatedLogBurst = 30;
    static constexpr Duration kUnauthenticatedLogInterval = std::chrono::seconds(5);

    static std::shared_ptr<BrevantoServer> create(Config config, std::vector<PresharedKey> keys,
                                                  Environment environment = {});
    BrevantoServer(Config config, std::vector<PresharedKey> keys, Environment environment);
    ~BrevantoServer();
    BrevantoServer(const BrevantoServer&) = delete;
    BrevantoServer& operator=(const BrevantoServer&) = delete;

    // Callbacks, set by the owner before start(); each may be called from any thread.
    // onPairingRequest and onPaired run on the server queue (onPairingRequest(none) also
    // on the caller of setPairingWanted(false)); handler on the background pool;
    // onClientClosed on the thread that closed the connection. The log callback is read
    // when a listener starts or a connection is accepted, which then keeps it.
    void setLog(LogHandler log);
    void setOnPairingRequest(PairingRequestHandler handler);
    void setOnPaired(PairedHandler handler);
    // When set, a pairing the user allowed and the phone proved is stored through it first:
    // only a kept key sends `accepted`; a failure sends `rejected` "failed" and pairs nothing.
    void setStorePaired(StorePairedHandler handler);
    // A handler that `returnsAtOnce` (it only hands the request on, as the model's posts it
    // to its main loop) is called on the connection's queue as each request arrives, so a
    // connection's requests, and then its close, reach it in the order they happened. Any
    // other handler runs on the background pool, where requests may overtake each other.
    void setHandler(RequestHandler handler, bool returnsAtOnce = false);
    void setOnClientClosed(ClientClosedHandler handler);
    // Called on the queue with a listener's port each time one is ready, after its log line.
    void setOnListening(ListeningHandler handler);
    // A control handshake failed because no key has the identity the peer named (a phone
    // paired while its key could not be read, say); called on the control queue.
    void setOnUnknownIdentity(UnknownIdentityHandler handler);

    // Starts the pairing listener (when pairing is wanted), then the control listener.
    // Throws the LinkError of a listener that cannot be made.
    void start();
    // Before start() this only records the wish. Throws when the pairing listener cannot be made.
    void setPairingWanted(bool wanted);
    // Replaces the keys and restarts the control listener; open connections keep theirs.
    void updateKeys(std::vector<PresharedKey> keys);
    // Closes every connection and cancels both listeners.
    void stop();
    // Closes every control connection; the listeners keep running.
    void closeAllControlChannels();

    // Sends `message` in an envelope with id 0 to one connection, or to all of them.
    void push(const Message& message, std::optional<ClientID> to = std::nullopt);
    // Sends `message` with id 0 to each of these connections that is still open.
    void pushToEach(const Message& message, const std::vector<ClientID>& to);
    // Closes the control connections of that phone and every one that has not said who it is.
    void disconnect(const std::string& deviceID);

    // The user's answer to the code on show; both return at once and work on the queue.
    void allowPairing();
    void declinePairing();

    std::optional<std::uint16_t> pairingPort() const;
    std::optional<std::uint16_t> controlPort() const;

    const Config& config() const { return config_; }
    const ExecutorPtr& queue() const { return queue_; }
    // The TXT record of both services: "id", "v", then the extras.
    TxtRecord txtRecord() const;

    // A phone's name as shown and stored: no control, format, separator, private-use or
    // unassigned characters, at most 40 characters, no surrounding blanks, "iPhone" if empty.
    static std::string cleanDeviceName(std::string_view name);
    // The address part of an endpoint text: "127.0.0.1:5000" -> "127.0.0.1", "[::1]:5000" -> "::1".
    static std::string addressOf(std::string_view endpoint);

private:
    struct PairingEntry {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<PairingState> state;
        std::string address;  // the peer's, for the limit per address
    };
    struct HandshakeSlot;

    LogHandler logHandler() const;
    PairingRequestHandler pairingRequestHandler() const;
    PairedHandler pairedHandler() const;
    StorePairedHandler storePairedHandler() const;
    // Shared, so that a request costs a reference count instead of a copy of the handler.
    std::shared_ptr<const RequestHandler> requestHandler(bool* returnsAtOnce = nullptr) const;
    // Closes each channel on its own queue, after whatever it has already delivered.
    static void closeOnTheirQueues(std::vector<std::shared_ptr<MessageChannel>> channels);
    ClientClosedHandler clientClosedHandler() const;
    ListeningHandler listeningHandler() const;
    UnknownIdentityHandler unknownIdentityHandler() const;

    ListenerPtr startListener(ListenerKind kind, TransportParameters parameters);
    // A listener on the kind's last port, or on any port when that one cannot be had.
    ListenerPtr makeListenerOnLastPort(ListenerKind kind, TransportParameters parameters);
    void startPairingListener();
    void startControlListener();
    void advertise(ListenerKind kind, std::uint16_t port, const LogHandler& log);
    void handleListenerState(const ListenerState& state, ListenerKind kind, std::uint16_t port,
                             const LogHandler& log);

    // Control connections.
    // A place among the connections still in their handshake; `evicted` gets the channel of
    // the unfinished handshake whose place it took, if any, for the caller to close.
    std::shared_ptr<HandshakeSlot> admitHandshake(const std::string& address,
                                                  std::shared_ptr<MessageChannel>& evicted);
    void endHandshake(HandshakeSlot* slot);
    void acceptControlConnection(ConnectionPtr connection);
    void receiveControl(const Bytes& payload, ClientID client, const std::shared_ptr<MessageChannel>& channel,
                        const LogHandler& log);
    void controlClosed(const OptionalError& error, ClientID client, const LogHandler& log);
    static void sendPush(const Message& message, const std::vector<std::shared_ptr<MessageChannel>>& targets);

    // Pairing connections.
    void acceptPairingConnection(ConnectionPtr connection);
    void receivePairing(const Bytes& payload, std::uint64_t key, const std::shared_ptr<PairingState>& state,
                        const std::shared_ptr<MessageChannel>& channel, const LogHandler& log);
    void handlePairing(const PairingMessage& message, std::uint64_t key, const std::shared_ptr<PairingState>& state,
                       const std::shared_ptr<MessageChannel>& channel, const LogHandler& log);
    void finishPairing(const std::shared_ptr<PairingState>& state, const std::shared_ptr<MessageChannel>& channel,
                       const LogHandler& log);
    void pairingStored(const std::shared_ptr<PairingState>& state, const std::shared_ptr<MessageChannel>& channel,
                       const LogHandler& log, const PairingMessage& reply, const PairingResult& result,
                       const std::optional<std::string>& error);
    void pairingClosed(std::uint64_t key, const std::shared_ptr<PairingState>& state, const LogHandler& log);
    bool isLockedOut();
    void countFailure();
    void reject(PairingState& state, const std::shared_ptr<MessageChannel>& channel, std::string_view reason,
                OptionalError closeError = std::nullopt);
    void closeLater(const std::shared_ptr<MessageChannel>& channel, Duration delay, OptionalError error);
    std::vector<PairingEntry> entriesShowingCode();

    const Config config_;
    const ExecutorPtr controlQueue_;
    const ExecutorPtr queue_;
    const ListenerFactory makeListener_;
    const AdvertiserPtr advertiser_;
    const BackgroundPoolPtr pool_;
    // Lines about control connections before their handshake, and about pairing connections.
    const std::shared_ptr<LogRateLimit> handshakeLog_;
    const std::shared_ptr<LogRateLimit> pairingLog_;

    // Guards the fields below it, up to the listeners.
    mutable std::mutex lock_;
    std::vector<PresharedKey> keys_;
    std::map<std::uint64_t, PairingEntry> pairingChannels_;  // by a never-reused counter, in order of acceptance
    std::map<ClientID, std::shared_ptr<MessageChannel>> controlChannels_;
    std::unordered_map<ClientID, std::string> controlIdentities_;
    std::vector<TimePoint> failedAttempts_;  // monotonic: moving the wall clock changes nothing
    // Unfinished handshakes by peer address, oldest first.
    std::map<std::string, std::vector<HandshakeSlot*>> handshakes_;
    std::size_t handshakeCount_ = 0;
    std::uint64_t nextHandshake_ = 0;
    bool pairingWanted_ = true;
    std::uint64_t nextPairingKey_ = 1;
    std::uint64_t nextClient_ = 1;

    // Written only by the owner's calls.
    ListenerPtr pairingListener_;
    ListenerPtr controlListener_;
    std::uint16_t lastPairingPort_ = 0;  // 0: none yet
    std::uint16_t lastControlPort_ = 0;
    std::shared_ptr<Advertisement> pairingAdvertisement_;
    std::shared_ptr<Advertisement> controlAdvertisement_;
    // Written on the queue when a listener is ready; -1: none.
    std::atomic<std::int32_t> pairingPort_{-1};
    std::atomic<std::int32_t> controlPort_{-1};

    mutable std::mutex callbacksLock_;
    LogHandler log_;
    PairingRequestHandler onPairingRequest_;
    PairedHandler onPaired_;
    StorePairedHandler storePaired_;
    std::shared_ptr<const RequestHandler> handler_;
    bool handlerReturnsAtOnce_ = false;
    ClientClosedHandler onClientClosed_;
    ListeningHandler onListening_;
    UnknownIdentityHandler onUnknownIdentity_;
};

using BrevantoServerPtr = std::shared_ptr<BrevantoServer>;

}  // namespace brevanto
