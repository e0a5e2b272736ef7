#include "core/server/BrevantoServerAdapter.h"

#include <exception>

#include "link/AvahiAdvertiser.h"
#include "link/NetworkListener.h"
#include "runtime/SerialQueue.h"
#include "wire/Message.h"

namespace brevanto {
namespace {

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

class BrevantoServerAdapter::HeldLines {
public:
    void add(std::string line) {
        std::function<void(const std::string&)> log;
        {
            std::lock_guard lock(mutex_);
            if (!log_) {
                lines_.push_back(std::move(line));
                return;
            }
            log = log_;
        }
        log(line);
    }
    void bind(std::function<void(const std::string&)> log) {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            log_ = log;
            std::swap(lines, lines_);
        }
        if (log) {
            for (const auto& line : lines) log(line);
        }
    }

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> log_;
    std::vector<std::string> lines_;
};

ServerFactory BrevantoServerAdapter::factory() {
    return [](const Config& config, std::vector<PresharedKey> keys) -> std::shared_ptr<ServerPort> {
        auto queue = SerialQueue::create("brevanto.server");
        // The advertiser may report before the adapter exists or has its log: the line waits.
        auto held = std::make_shared<HeldLines>();
        auto advertiser = AvahiAdvertiser::create(
            queue, [held](const std::string& problem) { held->add("[server] not advertising: " + problem); });
        BrevantoServer::Environment environment;
        environment.queue = queue;
        environment.makeListener = NetworkListener::factory();
        environment.advertiser = advertiser;
        auto adapter = std::make_shared<BrevantoServerAdapter>(config, std::move(keys), std::move(environment));
        adapter->heldLines_ = held;
        return adapter;
    };
}

BrevantoServerAdapter::BrevantoServerAdapter(const Config& config, std::vector<PresharedKey> keys,
                                             BrevantoServer::Environment environment) {
    BrevantoServer::Config serverConfig;
    serverConfig.helperID = config.helperID;
    serverConfig.helperName = config.helperName;
    serverConfig.variant = config.variant;
    serverConfig.advertise = config.advertise;
    serverConfig.peerToPeer = config.peerToPeer;
    serverConfig.txt = config.txt;
    server_ = BrevantoServer::create(std::move(serverConfig), std::move(keys), std::move(environment));
}

// The owner sets the callbacks after creation and before its first call; the server keeps
// its own copies from then on.
void BrevantoServerAdapter::bindCallbacks() {
    std::call_once(bound_, [this] {
        server_->setLog(log);
        server_->setOnPairingRequest(onPairingRequest);
        server_->setOnPaired(onPaired);
        server_->setHandler(handler);
        server_->setOnClientClosed(onClientClosed);
        if (heldLines_) heldLines_->bind(log);
    });
}

ServerPort::Error BrevantoServerAdapter::start() {
    bindCallbacks();
    return attempt([&] { server_->start(); });
}

ServerPort::Error BrevantoServerAdapter::setPairingWanted(bool wanted) {
    bindCallbacks();
    return attempt([&] { server_->setPairingWanted(wanted); });
}

ServerPort::Error BrevantoServerAdapter::updateKeys(std::vector<PresharedKey> keys) {
    bindCallbacks();
    return attempt([&] { server_->updateKeys(std::move(keys)); });
}

void BrevantoServerAdapter::push(const Message& message, std::optional<ClientID> to) { server_->push(message, to); }
void BrevantoServerAdapter::disconnect(const std::string& deviceID) { server_->disconnect(deviceID); }
void BrevantoServerAdapter::allowPairing() { server_->allowPairing(); }
void BrevantoServerAdapter::declinePairing() { server_->declinePairing(); }
std::optional<std::uint16_t> BrevantoServerAdapter::pairingPort() const { return server_->pairingPort(); }
std::optional<std::uint16_t> BrevantoServerAdapter::controlPort() const { return server_->controlPort(); }

}  // namespace brevanto
