/*
 * Carries out the phone's side of a pairing exchange over a message channel. connect() opens the
 * channel, sends the first message, answers the helper's offer and yields the helper's name;
 * confirm() then sends the confirmation for a code and waits for the result. Incoming payloads are
 * decoded on the channel's queue and posted through an inbox to the loop, where the waits
 * complete. A flag under the lock records that the exchange is over, so the ended handler runs at
 * most once.
 */
#include "phone/PairingClient.h"

#include <openssl/crypto.h>

#include <string_view>
#include <utility>

#include "link/NetworkConnection.h"
#include "link/Transport.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

namespace {

// For outcomes already known inside a call: posting them makes the completion run as a separate
// job on the loop, as it does for outcomes that arrive later. An empty completion is skipped.
template <class T>
void postResult(const ExecutorPtr& loop, std::function<void(Result<T>)> completion, Result<T> result) {
    loop->post([completion = std::move(completion), result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
    });
}

// A view into the payload, not a copy, so it must not outlive the bytes.
std::string_view textOf(const Bytes& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

}  // namespace

std::shared_ptr<PairingClient> PairingClient::create(ExecutorPtr loop, const DiscoveredEndpoint& endpoint,
                                                     std::string deviceID, std::string deviceName, bool peerToPeer,
                                                     ExecutorPtr queue) {
    auto connection = NetworkConnection::create(endpoint.host, endpoint.port, Transport::plainParameters(peerToPeer));
    return create(std::move(loop), std::move(connection), std::move(deviceID), std::move(deviceName),
                  std::move(queue));
}

// Shared ownership is required, because connect() and confirm() reach the client through
// weak_from_this(); without it their steps would find no client and complete with closed.
std::shared_ptr<PairingClient> PairingClient::create(ExecutorPtr loop, ConnectionPtr connection, std::string deviceID,
                                                     std::string deviceName, ExecutorPtr queue) {
    return std::make_shared<PairingClient>(std::move(loop), std::move(connection), std::move(deviceID),
                                           std::move(deviceName), std::move(queue));
}

// The channel is built from queue_ and the inbox from loop_, so those two members must be declared
// before them in the class. Without a given queue the client makes its own serial one, on which
// the channel's callbacks run.
PairingClient::PairingClient(ExecutorPtr loop, ConnectionPtr connection, std::string deviceID, std::string deviceName,
                             ExecutorPtr queue)
    : loop_(std::move(loop)),
      queue_(queue ? std::move(queue) : SerialQueue::create(kQueueLabel)),
      // The channel's defaults: the 16 MiB frame limit, no closing on setup failure.
      channel_(MessageChannel::create(std::move(connection), queue_)),
      inbox_(Inbox<PairingMessage>::create(loop_)),
      initiator_(std::move(deviceID), std::move(deviceName)) {}

PairingClient::~PairingClient() {
    {
        std::lock_guard lock(lock_);
        over_ = true;
    }
    // Null when connect() was never called. A setup still under way ends as cancelled; after the
    // channel has reported, this does nothing.
    if (opening_) opening_->abandon();
    // The close callback no longer finds this client; it still fails the inbox, which
    // ends a wait under way with `closed`.
    channel_->close();
}

void PairingClient::connect(std::function<void(Result<std::string>)> completion) {
    // opening_ doubles as the mark that connect() was called and is not reset after a failure, so
    // each client connects once.
    if (opening_) {
        postResult<std::string>(loop_, std::move(completion), LinkError::unexpected("connect called twice"));
        return;
    }
    std::weak_ptr<PairingClient> weak = weak_from_this();
    std::weak_ptr<Executor> loop = loop_;
    // The callbacks hold the inbox strongly but the client weakly, so a close can still end a wait
    // after the client is gone.
    auto inbox = inbox_;
    opening_ = open(
        channel_, loop_, [weak, inbox, loop](Bytes payload) { receive(weak, inbox, loop, payload); },
        [weak, inbox, loop](OptionalError error) { channelClosed(weak, inbox, loop, std::move(error)); },
        [weak, completion = std::move(completion)](Result<void> setup) {
            if (!setup) return completion(setup.error());
            auto self = weak.lock();
            if (!self) return completion(ChannelError::closed);
            // An answer cannot be missed between the send and the wait: receive() only posts it to
            // the loop, and the inbox buffers a value that nobody awaits yet.
            self->send(self->initiator_.start());
            self->inbox_->next(kOfferTimeout, [weak, completion](Result<PairingMessage> message) {
                if (!message) return completion(message.error());
                auto self = weak.lock();
                if (!self) return completion(ChannelError::closed);
                // Only an offer sets the name. Any other message still goes to handle(), which
                // decides what to do with it.
                if (const auto* offer = message.value().get<PairingMessage::offer>())
                    self->helperName_ = offer->helperName;
                PairingMessage reveal;
                try {
                    reveal = self->initiator_.handle(message.value());
                } catch (const PairingError& e) {
                    return completion(e);
                } catch (const CryptoError&) {
                    // A key the agreement cannot use (a low-order point, say).
                    return completion(PairingError(PairingError::Kind::badKey));
                }
                self->send(reveal);
                completion(self->helperName_);
            });
        });
}

// The code is taken by value so that this copy can be wiped on both paths below; a copy the caller
// keeps is not touched. OPENSSL_cleanse is used because a plain memset before the string dies may
// be optimised away. If the initiator throws a PairingError, nothing is sent and over_ is
// unchanged, so a later end still goes to onEnded.
void PairingClient::confirm(std::string code, std::function<void(Result<PairingResult>)> completion) {
    PairingMessage confirmation;
    try {
        confirmation = initiator_.confirm(code);
    } catch (const PairingError& e) {
        OPENSSL_cleanse(code.data(), code.size());
        postResult<PairingResult>(loop_, std::move(completion), e);
        return;
    }
    OPENSSL_cleanse(code.data(), code.size());
    // Committed before the confirmation leaves: whatever ends the exchange from here on
    // reaches the caller as the error of this wait, never through onEnded.
    markOver();
    send(confirmation);
    std::weak_ptr<PairingClient> weak = weak_from_this();
    inbox_->next(kAnswerTimeout, [weak, completion = std::move(completion)](Result<PairingMessage> message) {
        if (!message) return completion(message.error());
        auto self = weak.lock();
        if (!self) return completion(ChannelError::closed);
        PairingResult result;
        try {
            // A rejection also arrives here, since receive() puts it in the inbox like other
            // messages.
            result = self->initiator_.finish(message.value());
        } catch (const PairingError& e) {
            return completion(e);
        }
        // over_ was set before the wait began, so the close that follows success is not reported
        // through onEnded.
        self->closeChannel();
        completion(std::move(result));
    });
}

// The flag is set first, so the close this causes does not reach onEnded. A wait under way still
// ends, through the inbox, when the close callback runs.
void PairingClient::cancel() {
    markOver();
    closeChannel();
}

// None until the initiator has a code. initiator_ is not guarded by lock_ and connect()'s steps
// change it on the loop, so call this there.
std::optional<std::string> PairingClient::code() const {
    auto code = initiator_.code();
    if (!code) return std::nullopt;
    return std::string(code->digits());
}

void PairingClient::setOnEnded(EndedHandler handler) {
    std::lock_guard lock(lock_);
    onEnded_ = std::move(handler);
}

void PairingClient::send(const PairingMessage& message) { channel_->send(message); }

void PairingClient::closeChannel() {
    // On the channel's queue, where its close callback then runs like every other.
    queue_->post([channel = channel_] { channel->close(); });
}

// True only for the call that ends the exchange: the first finds over_ false and returns true,
// later ones return false.
bool PairingClient::markOver() {
    std::lock_guard lock(lock_);
    return !std::exchange(over_, true);
}

void PairingClient::receive(const std::weak_ptr<PairingClient>& weak,
                            const std::shared_ptr<Inbox<PairingMessage>>& inbox, const std::weak_ptr<Executor>& loop,
                            const Bytes& payload) {
    auto message = PairingMessage::tryDecode(textOf(payload));
    // An undecodable payload is dropped without ending the wait, which goes on until a message, a
    // close or its timeout.
    if (!message) return;
    if (const auto* rejected = message->get<PairingMessage::rejected>()) {
        if (auto self = weak.lock()) {
            EndedHandler ended;
            {
                std::lock_guard lock(self->lock_);
                // Testing the flag and copying the handler under one lock lets only one of a
                // rejection and the close after it be reported. The handler runs after the lock is
                // released, so it may call cancel(), which takes the same lock.
                if (!std::exchange(self->over_, true)) ended = self->onEnded_;
            }
            if (ended) ended(PairingError::rejected(rejected->reason));
        }
    }
    if (auto l = loop.lock()) l->post([inbox, message = std::move(*message)] { inbox->put(message); });
}

void PairingClient::channelClosed(const std::weak_ptr<PairingClient>& weak,
                                  const std::shared_ptr<Inbox<PairingMessage>>& inbox,
                                  const std::weak_ptr<Executor>& loop, OptionalError error) {
    const ClientError reason = error ? ClientError(std::move(*error)) : ClientError(ChannelError::closed);
    if (auto self = weak.lock()) {
        EndedHandler ended;
        {
            std::lock_guard lock(self->lock_);
            if (!std::exchange(self->over_, true)) ended = self->onEnded_;
        }
        if (ended) ended(reason);
    }
    // Posted to the same loop as the messages, so those received before the close are put in the
    // inbox ahead of the failure and still come out first.
    if (auto l = loop.lock()) l->post([inbox, reason] { inbox->fail(reason); });
}

}  // namespace brevanto
