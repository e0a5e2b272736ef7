// The pairing connections: new phones running the pairing protocol against the helper.

#include <exception>
#include <mutex>
#include <utility>

#include "link/BrevantoServer.h"
#include "link/MessageChannel.h"
#include "link/PairingError.h"
#include "link/PairingMessage.h"
#include "link/PairingState.h"

namespace brevanto {

namespace {

// Encoding a pairing message cannot fail (no numbers travel); a failure would send nothing.
void sendPairing(MessageChannel& channel, const PairingMessage& message) {
    std::string text;
    try {
        text = message.encode();
    } catch (...) {
        return;
    }
    channel.sendData(std::string_view(text));
}

}  // namespace

void BrevantoServer::acceptPairingConnection(ConnectionPtr connection) {
    const LogHandler log = logHandler();
    const std::string endpoint = logSafe(connection->remoteEndpoint());
    const std::string address = addressOf(connection->remoteEndpoint());
    // Every line before a start is about a peer nobody vouches for: rate-limited.
    const std::shared_ptr<LogRateLimit> limited = pairingLog_;
    const LogHandler limitedLog = [log, limited](const std::string& line) { limited->write(log, line); };
    bool wanted;
    std::size_t open = 0;
    std::size_t fromAddress = 0;
    {
        std::lock_guard guard(lock_);
        wanted = pairingWanted_;
        for (const auto& [key, entry] : pairingChannels_) {
            ++open;
            if (entry.address == address) ++fromAddress;
        }
    }
    if (!wanted) {
        limitedLog("[pairing] ignored from " + endpoint + ": new iPhones are not allowed");
        connection->cancel();
        return;
    }
    // One host cannot take every place: the others stay free for the phone that wants to pair.
    if (open >= kMaxPairingConnections || fromAddress >= kMaxPairingConnectionsPerAddress) {
        limitedLog("[pairing] refused from " + endpoint + ": too many open pairing connections");
        connection->cancel();
        return;
    }
    limitedLog("[pairing] incoming from " + endpoint);

    // The responder's key pair: without a working crypto library there is none, and the phone
    // is refused instead of the error ending the helper.
    std::shared_ptr<PairingState> state;
    try {
        state = std::make_shared<PairingState>(config_.helperID, config_.helperName);
    } catch (const std::exception& error) {
        limitedLog("[pairing] refused from " + endpoint + ": " + logSafe(error.what()));
        connection->cancel();
        return;
    }
    auto channel = MessageChannel::create(connection, queue_);
    channel->setMaximumFrameSize(MessageChannel::kPairingMaximumFrameSize);
    channel->setClosesOnSetupFailure(true);
    std::uint64_t key;
    {
        std::lock_guard guard(lock_);
        key = nextPairingKey_++;
    }

    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    channel->start(
        [limitedLog](OptionalError error) {
            if (error)
                limitedLog("[pairing] connection failed: " + error->description());
            else
                limitedLog("[pairing] connection ready");
        },
        [weak, weakChannel, key, state, log](Bytes payload) {
            auto self = weak.lock();
            auto channel = weakChannel.lock();
            if (self && channel) self->receivePairing(payload, key, state, channel, log);
        },
        [weak, key, state, log](OptionalError) {
            if (auto self = weak.lock()) self->pairingClosed(key, state, log);
        });

    bool orphan = false;
    {
        std::lock_guard guard(lock_);
        // Pairing may have been switched off since the check above; then nobody would close this one.
        if (pairingWanted_)
            pairingChannels_[key] = PairingEntry{channel, state, address};
        else
            orphan = true;
    }
    if (orphan) {
        channel->close();
        return;
    }

    // They hold the state and the channel but not the server, and are cancelled when the
    // connection closes, so a connection that is gone holds nothing and logs nothing.
    state->timers.push_back(queue_->postAfter(kStartTimeout, [state, channel, limitedLog] {
        if (state->deviceID) return;
        limitedLog("[pairing] closed: no start within 10 s");
        channel->close(LinkError(ChannelError::timeout));
    }));
    std::weak_ptr<Executor> weakQueue = queue_;
    state->timers.push_back(queue_->postAfter(kPairingExpiry, [state, channel, weakQueue] {
        if (state->done) return;
        state->closing = true;
        sendPairing(*channel, PairingMessage::rejectedWith(PairingRejection::expired));
        if (auto queue = weakQueue.lock()) {
            queue->postAfter(kRejectedCloseDelay, [channel] { channel->close(LinkError(ChannelError::timeout)); });
        }
    }));
}

void BrevantoServer::receivePairing(const Bytes& payload, std::uint64_t key, const std::shared_ptr<PairingState>& state,
                                    const std::shared_ptr<MessageChannel>& channel, const LogHandler& log) {
    // A connection that was sent a rejection, or that pairing-off or stop() took away, is
    // only waiting for its close: nothing it sends can count any more.
    if (state->closing) return;
    {
        std::lock_guard guard(lock_);
        if (!pairingChannels_.count(key)) return;
    }
    std::optional<PairingMessage> message =
        PairingMessage::tryDecode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!message) {
        pairingLog_->write(log, "[pairing] undecodable message (" + std::to_string(payload.size()) + " bytes)");
        return;
    }
    handlePairing(*message, key, state, channel, log);
}

void BrevantoServer::reject(PairingState& state, const std::shared_ptr<MessageChannel>& channel,
                            std::string_view reason, OptionalError closeError) {
    state.closing = true;
    sendPairing(*channel, PairingMessage{PairingMessage::rejected{std::string(reason)}});
    closeLater(channel, kRejectedCloseDelay, std::move(closeError));
}

void BrevantoServer::closeLater(const std::shared_ptr<MessageChannel>& channel, Duration delay, OptionalError error) {
    queue_->postAfter(delay, [channel, error = std::move(error)] { channel->close(error); });
}

void BrevantoServer::countFailure() {
    const TimePoint now = queue_->now();
    std::lock_guard guard(lock_);
    failedAttempts_.push_back(now);
}

bool BrevantoServer::isLockedOut() {
    const TimePoint cutoff = queue_->now() - kLockoutWindow;
    std::lock_guard guard(lock_);
    std::erase_if(failedAttempts_, [cutoff](TimePoint t) { return t < cutoff; });
    return failedAttempts_.size() >= kLockoutThreshold;
}

void BrevantoServer::handlePairing(const PairingMessage& message, std::uint64_t key,
                                   const std::shared_ptr<PairingState>& state,
                                   const std::shared_ptr<MessageChannel>& channel, const LogHandler& log) {
    try {
        if (const auto* start = message.get<PairingMessage::start>()) {
            if (isLockedOut()) {
                reject(*state, channel, rawValue(PairingRejection::tooManyAttempts));
                return;
            }
            std::vector<PairingEntry> others;
            {
                std::lock_guard guard(lock_);
                for (const auto& [otherKey, entry] : pairingChannels_) {
                    if (otherKey != key && entry.state->deviceID) others.push_back(entry);
                }
            }
            if (!others.empty()) {
                bool samePhone = true;
                for (const auto& entry : others) samePhone = samePhone && *entry.state->deviceID == start->deviceID;
                if (!samePhone) {
                    reject(*state, channel, rawValue(PairingRejection::busy));
                    return;
                }
                // The same phone came back: its older attempts give way, and each counts as an
                // attempt, so reconnecting cannot show code after code without a lock-out.
                for (const auto& entry : others) {
                    entry.state->replaced = true;
                    entry.channel->close();
                }
            }
            state->deviceID = start->deviceID;
            PairingMessage cleaned{PairingMessage::start{start->deviceID, cleanDeviceName(start->deviceName), start->commitment}};
            PairingMessage offer = state->responder.handleStart(cleaned);
            sendPairing(*channel, offer);
            // A phone reveals as soon as it has the offer: one that does not only holds the
            // place that makes every other phone "busy".
            const LogHandler limitedLog = [log, limited = pairingLog_](const std::string& line) {
                limited->write(log, line);
            };
            state->timers.push_back(queue_->postAfter(kRevealTimeout, [state, channel, limitedLog] {
                if (state->revealed || state->closing) return;
                limitedLog("[pairing] closed: no reveal within 10 s");
                channel->close(LinkError(ChannelError::timeout));
            }));
            return;
        }

        if (message.is<PairingMessage::reveal>()) {
            PairingCode code = state->responder.handleReveal(message);
            state->revealed = true;
            state->showingCode = true;
            PairingRequest request;
            request.deviceID = state->deviceID.value_or(std::string());
            request.deviceName = state->responder.deviceName().value_or(std::string());
            request.code = std::move(code);
            request.expires = queue_->wallNow() + std::chrono::duration_cast<WallTime::duration>(kCodeLifetime);
            request.codeMatched = false;
            log("[pairing] code shown for " + logSafe(request.deviceName));
            state->request = request;
            if (auto callback = pairingRequestHandler()) callback(request);
            return;
        }

        if (message.is<PairingMessage::confirm>()) {
            // Before a code exists a confirmation proves nothing, so it is no failed attempt:
            // counting it would let anyone lock pairing for everybody.
            if (!state->revealed) throw PairingError(PairingError::Kind::outOfOrder);
            std::optional<PairingResponder::Confirmation> confirmation;
            try {
                confirmation = state->responder.handleConfirm(message);
            } catch (...) {
                if (!state->counted) {
                    state->counted = true;
                    countFailure();
                }
                throw;
            }
            if (state->done) return;
            state->pending = PairingState::Pending{std::move(confirmation->reply), std::move(confirmation->result)};
            if (state->allowed) {
                finishPairing(state, channel, log);
            } else if (state->request) {
                state->request->codeMatched = true;
                const PairingRequest updated = *state->request;
                if (auto callback = pairingRequestHandler()) callback(updated);
            }
            return;
        }

        // offer, accepted, rejected: the helper's own messages.
        throw PairingError(PairingError::Kind::outOfOrder);
    } catch (const std::exception& error) {
        pairingLog_->write(log, std::string("[pairing] error: ") + logSafe(error.what()));
        state->closing = true;
        sendPairing(*channel, PairingMessage::rejectedWith(PairingRejection::failed));
        channel->close(LinkError::unexpected(error.what()));
    }
}

void BrevantoServer::finishPairing(const std::shared_ptr<PairingState>& state,
                                   const std::shared_ptr<MessageChannel>& channel, const LogHandler& log) {
    if (state->done || !state->pending) return;
    PairingState::Pending pending = std::move(*state->pending);
    state->pending.reset();
    state->done = true;
    StorePairedHandler store = storePairedHandler();
    if (!store) {
        pairingStored(state, channel, log, pending.reply, pending.result, std::nullopt);
        return;
    }
    // The phone hears "accepted" only once its key is kept: told it is paired with a key the
    // helper lost, it would fail on every control connection.
    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    ExecutorPtr queue = queue_;
    auto once = std::make_shared<std::once_flag>();
    store(pending.result, [weak, queue, once, state, channel, log, reply = pending.reply,
                           result = pending.result](std::optional<std::string> error) {
        std::call_once(*once, [&] {
            queue->post([weak, state, channel, log, reply, result, error] {
                if (auto self = weak.lock()) self->pairingStored(state, channel, log, reply, result, error);
            });
        });
    });
}

void BrevantoServer::pairingStored(const std::shared_ptr<PairingState>& state,
                                   const std::shared_ptr<MessageChannel>& channel, const LogHandler& log,
                                   const PairingMessage& reply, const PairingResult& result,
                                   const std::optional<std::string>& error) {
    if (error) {
        log("[pairing] not paired with " + logSafe(result.peerName) + " (" + logSafe(result.peerID) +
            "): " + logSafe(*error));
        reject(*state, channel, rawValue(PairingRejection::failed));
    } else {
        sendPairing(*channel, reply);
        log("[pairing] paired with " + logSafe(result.peerName) + " (" + logSafe(result.peerID) + ")");
        if (auto callback = pairedHandler()) callback(result);
    }
    if (state->showingCode) {
        state->showingCode = false;
        if (auto callback = pairingRequestHandler()) callback(std::nullopt);
    }
    if (!error) closeLater(channel, kAcceptedCloseDelay, std::nullopt);
}

std::vector<BrevantoServer::PairingEntry> BrevantoServer::entriesShowingCode() {
    std::vector<PairingEntry> entries;
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : pairingChannels_) {
        // A phone whose key is being stored has its answer coming; neither allow nor decline
        // may change it.
        if (entry.state->showingCode && !entry.state->closing && !entry.state->done) entries.push_back(entry);
    }
    return entries;
}

void BrevantoServer::allowPairing() {
    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        const LogHandler log = self->logHandler();
        for (const auto& entry : self->entriesShowingCode()) {
            entry.state->allowed = true;
            if (entry.state->pending) self->finishPairing(entry.state, entry.channel, log);
        }
    });
}

void BrevantoServer::declinePairing() {
    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& entry : self->entriesShowingCode()) {
            entry.state->declined = true;
            entry.state->pending.reset();
            self->reject(*entry.state, entry.channel, rawValue(PairingRejection::declined));
        }
    });
}

void BrevantoServer::pairingClosed(std::uint64_t key, const std::shared_ptr<PairingState>& state,
                                   const LogHandler& log) {
    {
        std::lock_guard guard(lock_);
        pairingChannels_.erase(key);
    }
    for (TimerID timer : std::exchange(state->timers, {})) queue_->cancel(timer);
    if (state->showingCode) {
        state->showingCode = false;
        if (auto callback = pairingRequestHandler()) callback(std::nullopt);
    }
    state->pending.reset();
    if (!state->done && (state->revealed || state->replaced) && !state->declined && !state->counted) {
        state->counted = true;
        countFailure();
        log("[pairing] attempt ended without confirmation");
    }
}

}  // namespace brevanto
