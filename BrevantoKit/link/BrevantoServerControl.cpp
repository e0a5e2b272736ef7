// The control connections: paired phones' requests, replies and pushes.

#include <algorithm>
#include <atomic>

#include "link/BrevantoServer.h"
#include "link/MessageChannel.h"
#include "wire/Message.h"

namespace brevanto {

// One connection's place among those still in their handshake. Given back at the setup
// report, or when the last callback holding it goes with the connection, whichever is first;
// or taken by a newer connection, which then closes this one.
struct BrevantoServer::HandshakeSlot {
    std::weak_ptr<BrevantoServer> server;
    std::string address;
    std::uint64_t order = 0;                // smaller: older
    std::weak_ptr<MessageChannel> channel;  // set on the server queue before the next admission
    std::atomic<bool> held{true};
    std::atomic<bool> authenticated{false};

    void release() {
        if (!held.exchange(false)) return;
        if (auto self = server.lock()) self->endHandshake(this);
    }
    ~HandshakeSlot() { release(); }
};

std::shared_ptr<BrevantoServer::HandshakeSlot> BrevantoServer::admitHandshake(
    const std::string& address, std::shared_ptr<MessageChannel>& evicted) {
    auto slot = std::make_shared<HandshakeSlot>();
    slot->server = weak_from_this();
    slot->address = address;
    std::lock_guard guard(lock_);
    std::vector<HandshakeSlot*>& mine = handshakes_[address];
    std::vector<HandshakeSlot*>* from = nullptr;
    if (mine.size() >= kMaxHandshakesPerAddress) {
        from = &mine;
    } else if (handshakeCount_ >= kMaxHandshakes) {
        for (auto& [other, slots] : handshakes_) {
            if (slots.empty()) continue;
            if (!from || slots.size() > from->size() ||
                (slots.size() == from->size() && slots.front()->order < from->front()->order)) {
                from = &slots;
            }
        }
    }
    if (from && !from->empty()) {
        // Only the list says who holds a place: a slot going away meanwhile finds itself
        // gone and gives back nothing.
        HandshakeSlot* oldest = from->front();
        from->erase(from->begin());
        --handshakeCount_;
        evicted = oldest->channel.lock();
        if (from->empty() && from != &mine) handshakes_.erase(oldest->address);
    }
    slot->order = nextHandshake_++;
    mine.push_back(slot.get());
    ++handshakeCount_;
    return slot;
}

void BrevantoServer::endHandshake(HandshakeSlot* slot) {
    std::lock_guard guard(lock_);
    auto found = handshakes_.find(slot->address);
    if (found == handshakes_.end()) return;
    auto& slots = found->second;
    auto at = std::find(slots.begin(), slots.end(), slot);
    if (at == slots.end()) return;
    slots.erase(at);
    if (slots.empty()) handshakes_.erase(found);
    --handshakeCount_;
}

void BrevantoServer::acceptControlConnection(ConnectionPtr connection) {
    const LogHandler log = logHandler();
    const std::string endpoint = logSafe(connection->remoteEndpoint());
    // The lines of connections that have not proved a key are rate-limited, so a flood can
    // neither fill the memory nor the log.
    std::shared_ptr<MessageChannel> evicted;
    std::shared_ptr<HandshakeSlot> slot = admitHandshake(addressOf(connection->remoteEndpoint()), evicted);
    if (evicted) {
        handshakeLog_->write(log, "[control] closed an unfinished handshake from " +
                                      logSafe(evicted->connection()->remoteEndpoint()) +
                                      ": too many unfinished handshakes");
        closeOnTheirQueues({std::move(evicted)});
    }
    handshakeLog_->write(log, "[control] incoming from " + endpoint);

    auto channel = MessageChannel::create(connection, controlQueue_);
    channel->setClosesOnSetupFailure(true);
    slot->channel = channel;
    ClientID client;
    {
        // Stored before the start: on another queue, the channel's callbacks may run at once.
        std::lock_guard guard(lock_);
        client = ClientID{nextClient_++};
        controlChannels_[client] = channel;
    }

    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    std::weak_ptr<Connection> weakConnection = connection;
    const std::shared_ptr<LogRateLimit> limited = handshakeLog_;
    channel->start(
        [weak, log, weakConnection, slot, limited](OptionalError error) {
            slot->release();
            if (error) {
                limited->write(log, "[control] handshake failed: " + error->description());
                auto self = weak.lock();
                auto refused = weakConnection.lock();
                if (self && refused) {
                    if (auto identity = refused->unknownIdentity()) {
                        if (auto callback = self->unknownIdentityHandler()) callback(*identity);
                    }
                }
                return;
            }
            slot->authenticated = true;
            auto described = weakConnection.lock();
            if (!described) return;
            log("[control] connected: " + Transport::describeTLS(*described) + " via " +
                logSafe(Transport::describePath(*described)));
        },
        [weak, client, weakChannel, log](Bytes payload) {
            auto self = weak.lock();
            auto channel = weakChannel.lock();
            if (self && channel) self->receiveControl(payload, client, channel, log);
        },
        [weak, client, log, slot, limited](OptionalError error) {
            auto self = weak.lock();
            if (!self) return;
            if (slot->authenticated) {
                self->controlClosed(error, client, log);
            } else {
                self->controlClosed(error, client, [&log, &limited](const std::string& line) { limited->write(log, line); });
            }
        });
}

void BrevantoServer::receiveControl(const Bytes& payload, ClientID client,
                                    const std::shared_ptr<MessageChannel>& channel, const LogHandler& log) {
    bool returnsAtOnce = false;
    std::shared_ptr<const RequestHandler> handler = requestHandler(&returnsAtOnce);
    if (!handler) return;

    std::optional<Envelope> envelope =
        tryDecodeEnvelope(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!envelope) {
        log("[control] undecodable message (" + std::to_string(payload.size()) + " bytes)");
        return;
    }

    if (const auto* hello = envelope->message.get<msg::hello>()) {
        // Only the identity that the handshake proved may be recorded: a phone naming
        // another phone's id must not be able to keep that phone's connections for itself,
        // nor be closed in its place.
        const std::optional<std::string> identity = channel->connection()->pskIdentity();
        if (identity && *identity == hello->deviceID) {
            std::lock_guard guard(lock_);
            if (controlChannels_.count(client)) controlIdentities_[client] = hello->deviceID;
        }
    }

    const std::uint32_t id = envelope->id;
    auto call = [handler = std::move(handler), message = std::move(envelope->message), client, channel, id] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        (*handler)(message, client, [answered, channel, id](Message reply) {
            if (answered->exchange(true)) return;
            // A reply that cannot be encoded is not sent; one to a closed channel goes nowhere.
            channel->send(Envelope{id, std::move(reply)});
        });
    };
    // Called here, the handler sees this connection's requests in order, and its close after them.
    if (returnsAtOnce) {
        call();
    } else {
        pool_->submit(std::move(call));
    }
}

void BrevantoServer::closeOnTheirQueues(std::vector<std::shared_ptr<MessageChannel>> channels) {
    // A close made here could reach the owner before a request the channel's queue is
    // delivering at this moment; on that queue it comes after it.
    for (auto& channel : channels) {
        const ExecutorPtr queue = channel->queue();
        queue->post([channel = std::move(channel)] { channel->close(); });
    }
}

void BrevantoServer::controlClosed(const OptionalError& error, ClientID client, const LogHandler& log) {
    std::shared_ptr<MessageChannel> gone;  // let go of after the lock: its callbacks may take it
    {
        std::lock_guard guard(lock_);
        if (auto found = controlChannels_.find(client); found != controlChannels_.end()) {
            gone = std::move(found->second);
            controlChannels_.erase(found);
        }
        controlIdentities_.erase(client);
    }
    log("[control] closed " + (error ? error->description() : std::string()));
    if (auto callback = clientClosedHandler()) callback(client);
}

void BrevantoServer::push(const Message& message, std::optional<ClientID> to) {
    std::vector<std::shared_ptr<MessageChannel>> targets;
    {
        std::lock_guard guard(lock_);
        if (to) {
            auto found = controlChannels_.find(*to);
            if (found != controlChannels_.end()) targets.push_back(found->second);
        } else {
            for (const auto& [client, channel] : controlChannels_) targets.push_back(channel);
        }
    }
    sendPush(message, targets);
}

void BrevantoServer::pushToEach(const Message& message, const std::vector<ClientID>& to) {
    std::vector<std::shared_ptr<MessageChannel>> targets;
    {
        std::lock_guard guard(lock_);
        for (ClientID client : to) {
            auto found = controlChannels_.find(client);
            if (found != controlChannels_.end()) targets.push_back(found->second);
        }
    }
    sendPush(message, targets);
}

void BrevantoServer::sendPush(const Message& message, const std::vector<std::shared_ptr<MessageChannel>>& targets) {
    if (targets.empty()) return;
    // Encoded and framed once: every phone gets the same bytes.
    auto text = tryEncode(Envelope{0, message});
    if (!text) return;
    const auto frame = MessageChannel::makeFrame(*text);
    for (const auto& channel : targets) channel->sendFrame(frame);
}

void BrevantoServer::disconnect(const std::string& deviceID) {
    std::vector<std::shared_ptr<MessageChannel>> doomed;
    {
        std::lock_guard guard(lock_);
        for (const auto& [client, channel] : controlChannels_) {
            auto identity = controlIdentities_.find(client);
            if (identity == controlIdentities_.end() || identity->second == deviceID) doomed.push_back(channel);
        }
    }
    closeOnTheirQueues(std::move(doomed));
}

}  // namespace brevanto
