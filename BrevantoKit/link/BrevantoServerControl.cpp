// The control connections: paired phones' requests, replies and pushes.

#include <atomic>

#include "link/BrevantoServer.h"
#include "link/MessageChannel.h"
#include "wire/Message.h"

namespace brevanto {

void BrevantoServer::acceptControlConnection(ConnectionPtr connection) {
    const LogHandler log = logHandler();
    log("[control] incoming from " + logSafe(connection->remoteEndpoint()));

    auto channel = MessageChannel::create(connection, queue_);
    channel->setClosesOnSetupFailure(true);
    ClientID client;
    {
        std::lock_guard guard(lock_);
        client = ClientID{nextClient_++};
    }

    std::weak_ptr<BrevantoServer> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    std::weak_ptr<Connection> weakConnection = connection;
    channel->start(
        [log, weakConnection](OptionalError error) {
            if (error) {
                log("[control] handshake failed: " + error->description());
                return;
            }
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
        [weak, client, log](OptionalError error) {
            if (auto self = weak.lock()) self->controlClosed(error, client, log);
        });

    // Nothing of the channel runs before this: its callbacks run on this queue.
    std::lock_guard guard(lock_);
    controlChannels_[client] = std::move(channel);
}

void BrevantoServer::receiveControl(const Bytes& payload, ClientID client,
                                    const std::shared_ptr<MessageChannel>& channel, const LogHandler& log) {
    RequestHandler handler = requestHandler();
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
    pool_->submit([handler = std::move(handler), message = std::move(envelope->message), client, channel, id] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        handler(message, client, [answered, channel, id](Message reply) {
            if (answered->exchange(true)) return;
            // A reply that cannot be encoded is not sent; one to a closed channel goes nowhere.
            channel->send(Envelope{id, std::move(reply)});
        });
    });
}

void BrevantoServer::controlClosed(const OptionalError& error, ClientID client, const LogHandler& log) {
    {
        std::lock_guard guard(lock_);
        controlChannels_.erase(client);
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
    for (const auto& channel : targets) channel->send(Envelope{0, message});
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
    for (const auto& channel : doomed) channel->close();
}

}  // namespace brevanto
