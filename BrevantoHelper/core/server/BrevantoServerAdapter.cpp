/*
 * Connects the ServerPort interface to a BrevantoServer. The factory builds the queue, advertiser
 * and environment, and the constructor copies the settings over and creates the server. The first
 * start(), setPairingWanted() or updateKeys() hands the owner's callbacks to the server, so they
 * must be set before it. Those three turn exceptions into error texts, while the other calls are
 * passed straight on. Advertiser problems reported before that first call wait in EarlyLines,
 * which the advertiser's callback and the adapter share.
 */
#include "core/server/BrevantoServerAdapter.h"

#include <exception>

#include "link/AvahiAdvertiser.h"
#include "link/NetworkListener.h"
#include "link/NetworkThread.h"
#include "runtime/SerialQueue.h"
#include "wire/Message.h"

namespace brevanto {
namespace {

// No value means success. An exception derived from std::exception becomes its what() text;
// anything else thrown passes through to the caller.
template <class Action>
ServerPort::Error attempt(Action&& action) {
    try {
        action();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace

// The returned function keeps the pool alive and gives the same one to each server it makes, while
// the queue, the advertiser and the early lines are new for each.
ServerFactory BrevantoServerAdapter::factory(std::shared_ptr<BackgroundPool> pool) {
    return [pool](const Config& config, std::vector<PresharedKey> keys) -> std::shared_ptr<ServerPort> {
        auto queue = SerialQueue::create("brevanto.server");
        // The advertiser may report before the model has set the log; the line waits for it.
        auto early = std::make_shared<EarlyLines>();
        // The callback holds its own share of `early`, so the buffer exists before the adapter
        // does and lasts as long as either needs it.
        auto advertiser = AvahiAdvertiser::create(
            queue, [early](const std::string& problem) { early->add("[server] not advertising: " + problem); });
        BrevantoServer::Environment environment;
        environment.queue = queue;
        // Requests go from the socket to the model's main loop with no other thread between.
        environment.controlQueue = NetworkThread::shared().executor();
        environment.makeListener = NetworkListener::factory();
        environment.advertiser = advertiser;
        environment.pool = pool;
        return std::make_shared<BrevantoServerAdapter>(config, std::move(keys), std::move(environment), early);
    };
}

void BrevantoServerAdapter::EarlyLines::add(const std::string& line) {
    std::function<void(const std::string&)> log;
    {
        std::lock_guard guard(lock_);
        // An empty log_ means bind() has not run yet; the line is kept in order of arrival.
        if (!log_) {
            held_.push_back(line);
            return;
        }
        log = log_;
    }
    // Called on a copy after the lock is released, so a log function that itself leads back to
    // add() does not deadlock.
    log(line);
}

void BrevantoServerAdapter::EarlyLines::bind(const std::function<void(const std::string&)>& log) {
    std::vector<std::string> held;
    // An empty log becomes one that does nothing. Stored as empty, log_ would still look unbound
    // and add() would go on collecting lines.
    std::function<void(const std::string&)> bound = log ? log : [](const std::string&) {};
    {
        // Setting log_ and taking the held lines under one lock puts each line on one side: it is
        // either in `held` or sent directly by add(), never lost or written twice.
        std::lock_guard guard(lock_);
        log_ = bound;
        held.swap(held_);
    }
    for (const auto& line : held) bound(line);
}

// Creates the server without starting it. The callbacks are not passed here, because the owner can
// set them only once this object exists. `earlyLines` may be null.
BrevantoServerAdapter::BrevantoServerAdapter(const Config& config, std::vector<PresharedKey> keys,
                                             BrevantoServer::Environment environment,
                                             std::shared_ptr<EarlyLines> earlyLines)
    : earlyLines_(std::move(earlyLines)) {
    BrevantoServer::Config serverConfig;
    serverConfig.helperID = config.helperID;
    serverConfig.helperName = config.helperName;
    serverConfig.variant = config.variant;
    serverConfig.advertise = config.advertise;
    serverConfig.peerToPeer = config.peerToPeer;
    serverConfig.txt = config.txt;
    serverConfig.pairingPort = config.pairingPort;
    serverConfig.controlPort = config.controlPort;
    server_ = BrevantoServer::create(std::move(serverConfig), std::move(keys), std::move(environment));
}

// The owner sets the callbacks after creation and before its first call; the server keeps
// its own copies from then on.
void BrevantoServerAdapter::bindCallbacks() {
    // Several entry points come here, and the first one copies the callbacks. Assigning a callback
    // field after that does not reach the server.
    std::call_once(bound_, [this] {
        server_->setLog(log);
        server_->setOnPairingRequest(onPairingRequest);
        server_->setStorePaired(storePaired);
        // The model's handler only posts to its main loop.
        server_->setHandler(handler, true);
        server_->setOnClientClosed(onClientClosed);
        // The lambda is never empty, so wrapping an unset onListening would give the server a
        // callback that throws when called. Inside, the listener kind becomes a bool: pairing
        // gives true, any other kind false.
        if (onListening) {
            server_->setOnListening([listening = onListening](BrevantoServer::ListenerKind kind, std::uint16_t port) {
                listening(kind == BrevantoServer::ListenerKind::pairing, port);
            });
        }
        server_->setOnUnknownIdentity(onUnknownIdentity);
        // Comes after setLog(), and releases the advertiser lines held so far to the same log.
        if (earlyLines_) earlyLines_->bind(log);
    });
}

// Binding comes first, so the server already has its handler and log when it starts.
ServerPort::Error BrevantoServerAdapter::start() {
    bindCallbacks();
    return attempt([&] { server_->start(); });
}

ServerPort::Error BrevantoServerAdapter::setPairingWanted(bool wanted) {
    bindCallbacks();
    return attempt([&] { server_->setPairingWanted(wanted); });
}

// The keys are moved on, so the caller's list is used up even when an error comes back.
ServerPort::Error BrevantoServerAdapter::updateKeys(std::vector<PresharedKey> keys) {
    bindCallbacks();
    return attempt([&] { server_->updateKeys(std::move(keys)); });
}

// Neither binds callbacks nor catches exceptions, and the same goes for the calls below; the
// callbacks reach the server through one of the three calls above.
void BrevantoServerAdapter::push(const Message& message, std::optional<ClientID> to) { server_->push(message, to); }
void BrevantoServerAdapter::pushToEach(const Message& message, const std::vector<ClientID>& to) {
    server_->pushToEach(message, to);
}
void BrevantoServerAdapter::disconnect(const std::string& deviceID) { server_->disconnect(deviceID); }
void BrevantoServerAdapter::allowPairing() { server_->allowPairing(); }
void BrevantoServerAdapter::declinePairing() { server_->declinePairing(); }
std::optional<std::uint16_t> BrevantoServerAdapter::pairingPort() const { return server_->pairingPort(); }
std::optional<std::uint16_t> BrevantoServerAdapter::controlPort() const { return server_->controlPort(); }

}  // namespace brevanto
