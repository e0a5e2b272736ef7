#pragma once

// Scripted stand-ins for Connection and Listener, for tests of the code built on them.
// They behave like the real ones where it matters to their users: every state and
// receive completion is posted to the executor given to start(), never run inline;
// cancel() gives exactly one `cancelled` state and no state after it. What a test feeds
// is served to receives; what the code under test sends is recorded.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/Connection.h"
#include "link/Listener.h"

namespace brevanto {

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    static std::shared_ptr<FakeConnection> create();

    // Connection
    void setStateHandler(StateHandler handler) override;
    void start(ExecutorPtr queue) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void send(Bytes data) override;
    void cancel() override;
    ExecutorPtr queue() const override;
    std::string remoteEndpoint() const override;
    std::optional<std::string> pskIdentity() const override;
    std::optional<TLSMetadata> tlsMetadata() const override;
    std::optional<NetworkPath> currentPath() const override;

    // Script. States given before start() are posted when it comes; none after cancelled.
    void deliverState(ConnectionState state);
    void feed(const Bytes& bytes);
    void feed(std::string_view bytes);
    // `payload` with its 4-byte big-endian length.
    void feedFrame(std::string_view payload);
    void feedEndOfStream();
    void feedError(LinkError error);

    void setRemoteEndpoint(std::string endpoint);
    void setPskIdentity(std::optional<std::string> identity);
    void setTLSMetadata(std::optional<TLSMetadata> metadata);
    void setPath(std::optional<NetworkPath> path);

    // What happened.
    bool started() const;
    int cancelCount() const;
    // One entry per send() before the cancel; sends after it are dropped, as on a real one.
    std::vector<Bytes> sent() const;
    // The payloads of the frames sent so far (a partial last frame is left out).
    std::vector<std::string> sentFrames() const;
    // Waits up to `timeout` (real time) until at least `count` sends were made.
    bool waitForSends(std::size_t count, Duration timeout) const;

    // Splits a byte stream of frames into their payloads.
    static std::vector<std::string> frames(const Bytes& stream);

private:
    struct Pending {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct Delivery {
        ReceiveCompletion completion;
        Bytes content;
        bool endOfStream = false;
        OptionalError error;
    };

    // Under mutex_: takes the pending receive when it can be served now.
    std::optional<Delivery> serveLocked();
    void post(Delivery delivery);
    void postState(ConnectionState state);

    mutable std::mutex mutex_;
    mutable std::condition_variable sentChanged_;
    StateHandler handler_;
    ExecutorPtr queue_;
    std::vector<ConnectionState> heldStates_;
    bool cancelled_ = false;
    int cancelCount_ = 0;
    Bytes incoming_;
    bool endOfStream_ = false;
    OptionalError error_;
    std::optional<Pending> pending_;
    std::vector<Bytes> sent_;
    std::string remote_ = "127.0.0.1:50000";
    std::optional<std::string> identity_;
    std::optional<TLSMetadata> tls_;
    std::optional<NetworkPath> path_;
};

class FakeListener final : public Listener, public std::enable_shared_from_this<FakeListener> {
public:
    static std::shared_ptr<FakeListener> create(TransportParameters parameters = {}, std::uint16_t port = 49152);

    // Listener. start() posts `ready` like the real one unless readyOnStart is turned off.
    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void start(ExecutorPtr queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;
    void updateKeys(std::vector<PresharedKey> keys) override;

    // Script: posted to the queue after start().
    void deliverState(ListenerState state);
    void deliverConnection(ConnectionPtr connection);
    void setReadyOnStart(bool value);
    void setPort(std::optional<std::uint16_t> port);

    bool started() const;
    int cancelCount() const;
    const TransportParameters& parameters() const { return parameters_; }
    // The identities of the current keys, in order.
    std::vector<std::string> identities() const;

private:
    FakeListener(TransportParameters parameters, std::uint16_t port);
    ExecutorPtr queueLocked() const { return queue_; }

    const TransportParameters parameters_;
    mutable std::mutex mutex_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    ExecutorPtr queue_;
    bool readyOnStart_ = true;
    bool cancelled_ = false;
    int cancelCount_ = 0;
    std::optional<std::uint16_t> port_;
    std::vector<PresharedKey> keys_;
};

}  // namespace brevanto
