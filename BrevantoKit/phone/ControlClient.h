// The phone's control connection to a paired helper: TLS with the pre-shared key from
// pairing, requests sent as envelopes with ids of the client's own, replies matched to
// them by id, a timeout per request, and pushes (id 0) handed to onPush.
//
//   auto client = ControlClient::create(loop, endpoint, deviceID, key, TLSVariant::tls12EcdhePsk, false);
//   client->connect([=](Result<void> r) {
//       client->request(msg::ping{}, seconds(5), [](Result<ControlClient::Reply> reply) { ... });
//   });
//
// connect, request and close may be called from any thread; their completions run once on
// the loop given at creation, never inside the call. onPush and onClose run on the
// channel's queue, by default the network thread: they must not block. The client sends no
// hello of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "link/Connection.h"
#include "link/Discovery.h"
#include "link/MessageChannel.h"
#include "link/SymmetricKey.h"
#include "link/Transport.h"
#include "phone/ClientError.h"
#include "phone/Open.h"
#include "runtime/Executor.h"
#include "wire/Message.h"

namespace brevanto {

class ControlClient : public std::enable_shared_from_this<ControlClient> {
public:
    static constexpr const char* kQueueLabel = "brevanto.channel";

    struct Reply {
        Message message;
        // From sending to the reply, truncated to whole microseconds.
        std::int64_t roundTripMicros = 0;
    };

    using PushHandler = std::function<void(const Message&)>;
    using CloseHandler = std::function<void(OptionalError)>;

    // TLS with one pre-shared key (`identity`, the phone's device id, and `key`) to
    // `endpoint`'s address and port. `queue` runs the channel (when null, an executor
    // "brevanto.channel" on the network thread; tests pass a queue on virtual time). Throws LinkError
    // when the TLS context cannot be built.
    static std::shared_ptr<ControlClient> create(ExecutorPtr loop, const DiscoveredEndpoint& endpoint,
                                                 std::string identity, SymmetricKey key, TLSVariant variant,
                                                 bool peerToPeer, ExecutorPtr queue = nullptr);
    // Over a connection made elsewhere, not yet started.
    static std::shared_ptr<ControlClient> create(ExecutorPtr loop, ConnectionPtr connection,
                                                 ExecutorPtr queue = nullptr);

    ControlClient(ExecutorPtr loop, ConnectionPtr connection, ExecutorPtr queue);
    // Ends every pending request with ChannelError::closed, a connect not yet set up with
    // ChannelError::cancelled, and closes the channel. onClose is not called.
    ~ControlClient();

    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Opens the channel; completes once TLS is up (then tls() and route() describe the
    // link), or with the setup error. After an error the channel stays open until close().
    void connect(std::function<void(Result<void>)> completion);

    // Sends `message` under a new id and completes with the reply, or with
    // ChannelError::timeout after the timeout's whole seconds (1.9 s waits 1 s; below 1 s,
    // as soon as the queue runs the timer), or with the error that closed the channel.
    // A `failure` reply is an ordinary reply. The frame leaves from the channel's queue,
    // in the order of the calls made on one thread.
    void request(Message message, Duration timeout, std::function<void(Result<Reply>)> completion);

    // Closes the channel: pending requests end with ChannelError::closed, then onClose
    // runs with none. Requests made afterwards end by their timeout.
    void close();

    // "TLS 1.2, suite 0xCCAC"; empty before connect succeeded. Read on the loop.
    const std::string& tls() const { return tls_; }
    // The path's interfaces and endpoints; empty before connect succeeded.
    const std::string& route() const { return route_; }

    void setOnPush(PushHandler handler);
    void setOnClose(CloseHandler handler);

    const MessageChannelPtr& channel() const { return channel_; }
    const ExecutorPtr& queue() const { return queue_; }
    std::size_t pendingCount() const;
    // For tests of the id wrap.
    void setNextIDForTesting(std::uint32_t id);

private:
    struct Pending {
        TimePoint start;
        TimePoint due;  // when its timeout ends it
        std::function<void(Result<Reply>)> completion;
    };

    // On the channel's queue: sends the request's frame, then makes sure a sweep comes by `due`.
    void dispatch(std::uint32_t id, TimePoint due, std::optional<std::string> text);
    void armSweep(TimePoint due);
    void receive(const Bytes& payload);
    // Ends every request whose timeout has passed, and sets the sweep for the next one.
    void expireDue();
    void channelClosed(OptionalError error);
    void post(std::function<void(Result<Reply>)> completion, Result<Reply> result);

    const ExecutorPtr loop_;
    const ExecutorPtr queue_;
    const MessageChannelPtr channel_;
    mutable std::mutex lock_;  // guards nextID_, pending_, the sweep, the handlers and opening_
    std::uint32_t nextID_ = 1;
    std::unordered_map<std::uint32_t, Pending> pending_;
    // One timer for all timeouts, due at the earliest of them (not one per request); none
    // while nothing is pending.
    TimerID sweep_ = 0;
    TimePoint sweepDue_{};
    PushHandler onPush_;
    CloseHandler onClose_;
    bool connecting_ = false;
    std::shared_ptr<OpenWait> opening_;
    std::string tls_;
    std::string route_;
};

}  // namespace brevanto
