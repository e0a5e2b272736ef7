#pragma once

// A server on virtual time with real loopback sockets, and phones made of the
// transport's own connection and channel. Everything the test observes runs on the
// test thread: the server queue, the phones' queues and the request handlers are all
// jobs of one ManualLoop, which the test drives.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/BrevantoServer.h"
#include "link/InProcessRegistry.h"
#include "link/MessageChannel.h"
#include "link/NetworkConnection.h"
#include "link/NetworkListener.h"
#include "link/PairingInitiator.h"
#include "link/PairingMessage.h"
#include "runtime/BackgroundPool.h"
#include "runtime/ManualLoop.h"
#include "wire/Message.h"

namespace brevanto::test {

// Lines the server logged, in order.
class LogLines {
public:
    BrevantoServer::LogHandler handler() {
        return [this](const std::string& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    std::size_t countPrefix(const std::string& prefix) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0;
        }));
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    bool hasPrefix(const std::string& prefix) const { return countPrefix(prefix) > 0; }
    std::string dump() const {
        std::string out;
        for (const auto& line : all()) out += line + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline SymmetricKey keyOf(std::uint8_t fill) { return SymmetricKey(Bytes(32, fill)); }

// A phone's end of one connection. What it sees lives in a shared record, so that
// callbacks still queued when the phone goes touch nothing freed.
class TestPhone {
public:
    struct Seen {
        std::optional<OptionalError> setup;  // set once the setup was reported
        std::vector<std::string> frames;
        bool closed = false;
        OptionalError closeError;
    };

    TestPhone(ExecutorPtr queue, std::uint16_t port, const TransportParameters& parameters,
              std::int64_t maximumFrameSize = MessageChannel::kDefaultMaximumFrameSize)
        : seen(std::make_shared<Seen>()) {
        channel = MessageChannel::create(NetworkConnection::create("127.0.0.1", port, parameters), std::move(queue));
        channel->setMaximumFrameSize(maximumFrameSize);
        auto s = seen;
        channel->start([s](OptionalError error) { s->setup = std::move(error); },
                       [s](Bytes payload) { s->frames.emplace_back(payload.begin(), payload.end()); },
                       [s](OptionalError error) {
                           s->closed = true;
                           s->closeError = std::move(error);
                       });
    }
    ~TestPhone() { channel->close(); }

    void send(std::string_view payload) { channel->sendData(payload); }
    void send(const Envelope& envelope) { channel->send(envelope); }
    void send(const PairingMessage& message) { channel->sendData(std::string_view(message.encode())); }

    bool ready() const { return seen->setup.has_value() && !seen->setup->has_value(); }
    bool setupFailed() const { return seen->setup.has_value() && seen->setup->has_value(); }
    bool closed() const { return seen->closed; }
    const std::vector<std::string>& frames() const { return seen->frames; }

    std::shared_ptr<MessageChannel> channel;
    std::shared_ptr<Seen> seen;
};

class ServerFixture : public ::testing::Test {
protected:
    void makeServer(std::vector<PresharedKey> keys, bool advertise = true, TxtRecord txt = {}) {
        BrevantoServer::Config config{"HELPER-1", "Test Mac", TLSVariant::tls12EcdhePsk, advertise, true, std::move(txt)};
        config.pairingPort = firstPairingPort;
        config.controlPort = firstControlPort;
        BrevantoServer::Environment environment;
        environment.queue = serverQueue;
        environment.makeListener = listenerFactory;
        environment.advertiser = registry;
        environment.pool = std::make_shared<ExecutorPool>(poolQueue);
        server = BrevantoServer::create(std::move(config), std::move(keys), std::move(environment));
        server->setLog(log.handler());
    }

    // Runs the loop until `done` holds, for at most 10 s of real time (sockets are real).
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            loop->runUntilIdle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void TearDown() override {
        if (server) {
            // The tests' callbacks capture locals of the test body, which are gone now.
            server->setLog(nullptr);
            server->setOnPairingRequest(nullptr);
            server->setOnPaired(nullptr);
            server->setHandler(nullptr);
            server->setOnClientClosed(nullptr);
            server->stop();
        }
        pumpUntil([&] {
            for (auto& phone : phones) {
                if (phone->ready() && !phone->closed()) return false;
            }
            return true;
        });
        phones.clear();
        server.reset();
        loop->runUntilIdle();
    }

    TestPhone& connectControl(const std::string& identity, const SymmetricKey& key) {
        auto parameters = Transport::parameters({PresharedKey{identity, key}}, TLSVariant::tls12EcdhePsk, false);
        phones.push_back(std::make_unique<TestPhone>(phoneQueue, *server->controlPort(), parameters));
        return *phones.back();
    }
    TestPhone& connectPairing() {
        phones.push_back(std::make_unique<TestPhone>(phoneQueue, *server->pairingPort(), Transport::plainParameters(false),
                                                     MessageChannel::kPairingMaximumFrameSize));
        return *phones.back();
    }

    std::vector<ServiceRegistration> registered(std::string_view type) const {
        std::vector<ServiceRegistration> out;
        for (auto& r : registry->registered()) {
            if (r.type == type) out.push_back(r);
        }
        return out;
    }

    // Set before makeServer() to change the server's listeners.
    ListenerFactory listenerFactory = NetworkListener::factory("127.0.0.1");
    // Set before makeServer(): the ports the listeners try first.
    std::uint16_t firstPairingPort = 0;
    std::uint16_t firstControlPort = 0;
    ManualLoopPtr loop = ManualLoop::create("test");
    ExecutorPtr serverQueue = loop->makeQueue("brevanto.server");
    ExecutorPtr phoneQueue = loop->makeQueue("phone");
    ExecutorPtr poolQueue = loop->makeQueue("pool");
    std::shared_ptr<InProcessRegistry> registry = InProcessRegistry::create();
    LogLines log;
    BrevantoServerPtr server;
    std::vector<std::unique_ptr<TestPhone>> phones;
};

}  // namespace brevanto::test
