// The phone's side of pairing: plain TCP to a helper's pairing service, the initiator
// of the pairing protocol, ending with the helper's id and name and the key the phone
// then uses on the control connection.
//
//   auto client = PairingClient::create(loop, endpoint, deviceID, deviceName, false);
//   client->setOnEnded([](ClientError e) { /* the helper ended it; on the channel queue */ });
//   client->connect([=](Result<std::string> name) {
//       // the Mac now shows the code; the user types it on the phone
//       client->confirm(typed, [](Result<PairingResult> r) { ... });
//   });
//
// Call connect, confirm, cancel and the readers on the loop given at creation; their
// completions run there once, never inside the call. Call connect once, then confirm
// (again after a wrong code); never overlap them. cancel() may come at any time.
//
// After connect or confirm failed, the channel stays open until cancel() (or the client
// goes away). Errors: the channel's (ChannelError, or a network error) and PairingError.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/Connection.h"
#include "link/Discovery.h"
#include "link/MessageChannel.h"
#include "link/PairingInitiator.h"
#include "link/PairingMessage.h"
#include "link/PairingResult.h"
#include "phone/ClientError.h"
#include "phone/Inbox.h"
#include "phone/Open.h"
#include "runtime/Executor.h"

namespace brevanto {

class PairingClient : public std::enable_shared_from_this<PairingClient> {
public:
    // How long connect waits for the offer, and confirm for the helper's answer.
    static constexpr Duration kOfferTimeout = std::chrono::seconds(10);
    static constexpr Duration kAnswerTimeout = std::chrono::seconds(130);
    // The label of the client's serial queue.
    static constexpr const char* kQueueLabel = "brevanto.channel";

    using EndedHandler = std::function<void(ClientError)>;

    // A plain TCP connection to `endpoint`'s address and port. `queue` runs the channel
    // (a new serial queue "brevanto.channel" when null; tests pass a queue on virtual time).
    static std::shared_ptr<PairingClient> create(ExecutorPtr loop, const DiscoveredEndpoint& endpoint,
                                                 std::string deviceID, std::string deviceName, bool peerToPeer,
                                                 ExecutorPtr queue = nullptr);
    // Over a connection made elsewhere, not yet started.
    static std::shared_ptr<PairingClient> create(ExecutorPtr loop, ConnectionPtr connection, std::string deviceID,
                                                 std::string deviceName, ExecutorPtr queue = nullptr);

    PairingClient(ExecutorPtr loop, ConnectionPtr connection, std::string deviceID, std::string deviceName,
                  ExecutorPtr queue);
    // Closes the channel; a wait still under way ends with ChannelError::closed, a connect
    // not yet set up with ChannelError::cancelled. onEnded is not called.
    ~PairingClient();

    PairingClient(const PairingClient&) = delete;
    PairingClient& operator=(const PairingClient&) = delete;

    // Opens the channel, sends the start, waits up to 10 s for the offer and answers it
    // with the reveal; completes with the helper's name.
    void connect(std::function<void(Result<std::string>)> completion);
    // Checks the typed code (only its numeric characters count); a wrong code, or a call
    // before the offer, fails at once and sends nothing. Otherwise commits, sends the
    // confirmation and waits up to 130 s for the helper's answer, which comes once the
    // user allowed the phone on the Mac; then closes the channel.
    void confirm(std::string code, std::function<void(Result<PairingResult>)> completion);
    // Ends the exchange: a wait under way ends with ChannelError::closed; onEnded stays silent.
    void cancel();

    // The six-digit code derived from the offer; none before it. Only for comparing with
    // what the Mac shows in tests: the user must type the code the Mac shows.
    std::optional<std::string> code() const;
    // Empty until the offer arrived.
    const std::string& helperName() const { return helperName_; }

    // Called at most once, on the channel's queue, when the helper rejects or the connection
    // closes before the phone committed (confirm passed its local check) or cancelled.
    void setOnEnded(EndedHandler handler);

    const MessageChannelPtr& channel() const { return channel_; }
    const ExecutorPtr& queue() const { return queue_; }

private:
    void send(const PairingMessage& message);
    void closeChannel();
    // Test-and-set of `over`; true when it was still false.
    bool markOver();

    static void receive(const std::weak_ptr<PairingClient>& weak, const std::shared_ptr<Inbox<PairingMessage>>& inbox,
                        const std::weak_ptr<Executor>& loop, const Bytes& payload);
    static void channelClosed(const std::weak_ptr<PairingClient>& weak,
                              const std::shared_ptr<Inbox<PairingMessage>>& inbox, const std::weak_ptr<Executor>& loop,
                              OptionalError error);

    const ExecutorPtr loop_;
    const ExecutorPtr queue_;
    const MessageChannelPtr channel_;
    const std::shared_ptr<Inbox<PairingMessage>> inbox_;
    std::mutex lock_;  // guards over_ and onEnded_
    bool over_ = false;
    EndedHandler onEnded_;
    PairingInitiator initiator_;
    std::string helperName_;
    std::shared_ptr<OpenWait> opening_;
};

}  // namespace brevanto
