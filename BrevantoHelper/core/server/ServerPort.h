#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server/ServerTypes.h"
#include "wire/Message.h"

namespace brevanto {

// What the model uses of the secure-link server: its configuration, its listeners'
// switches, pushes, and the callbacks through which it reports. The server calls every
// callback from its own threads; the model moves each report onto the main loop.
class ServerPort {
public:
    struct Config {
        std::string helperID;
        std::string helperName;
        TLSVariant variant = TLSVariant::tls12EcdhePsk;
        bool advertise = true;
        bool peerToPeer = true;
        // Extra TXT entries after "id" and "v", in this order.
        std::vector<std::pair<std::string, std::string>> txt;
        // The ports to listen on first (0: any); one that is taken gives way to another.
        std::uint16_t pairingPort = 0;
        std::uint16_t controlPort = 0;

        friend bool operator==(const Config&, const Config&) = default;
    };

    // Errors of the listeners; none on success.
    using Error = std::optional<std::string>;
    // Sends the reply to one request; called exactly once, from any thread.
    using Reply = std::function<void(Message)>;

    virtual ~ServerPort() = default;

    // Starts the pairing listener (when wanted) and the control listener.
    virtual Error start() = 0;
    virtual Error setPairingWanted(bool wanted) = 0;
    // Replaces the keys and restarts the control listener; open connections stay.
    virtual Error updateKeys(std::vector<PresharedKey> keys) = 0;
    // To one control connection, or to every one when `to` is none.
    virtual void push(const Message& message, std::optional<ClientID> to = std::nullopt) = 0;
    // To each of these control connections; a server may encode the message once for all.
    virtual void pushToEach(const Message& message, const std::vector<ClientID>& to) {
        for (ClientID client : to) push(message, client);
    }
    // Closes the phone's control connections and every one that has not said who it is.
    virtual void disconnect(const std::string& deviceID) = 0;
    // The panel's answers to the code on show; both return at once.
    virtual void allowPairing() = 0;
    virtual void declinePairing() = 0;
    virtual std::optional<std::uint16_t> pairingPort() const = 0;
    virtual std::optional<std::uint16_t> controlPort() const = 0;

    // Set by the owner after creation and before start().
    std::function<void(const std::string& line)> log = [](const std::string&) {};
    std::function<void(const std::optional<PairingRequest>&)> onPairingRequest;
    // Keeps a new phone's key before the phone hears it is paired: `stored` (once, any thread)
    // with none once the key is kept, or the reason it is not, which the phone hears as a
    // rejection.
    using Stored = std::function<void(std::optional<std::string> error)>;
    std::function<void(const PairingResult&, Stored stored)> storePaired;
    // Must return at once (the model's posts the request to its main loop): it is called on
    // the server's own thread, in the order each connection's requests arrive.
    std::function<void(const Message& request, ClientID client, Reply reply)> handler;
    std::function<void(ClientID)> onClientClosed;
    // A listener is ready on `port`: the pairing listener when `pairing`, else the control one.
    std::function<void(bool pairing, std::uint16_t port)> onListening;
    // A phone named an identity no key has (any thread).
    std::function<void(const std::string& identity)> onUnknownIdentity;
};

using ServerFactory =
    std::function<std::shared_ptr<ServerPort>(const ServerPort::Config& config, std::vector<PresharedKey> keys)>;

}  // namespace brevanto
