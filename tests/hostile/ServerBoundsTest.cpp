// What one host may cost the helper: control connections still in their handshake are
// capped per address and in all, with their log lines rate-limited; pairing connections
// are capped per address; a phone that stops reading is closed before its queue of
// unsent frames grows without bound. Other hosts are served throughout. Several hosts are
// played by source addresses in 127.0.0.0/8; timers run on the loop's virtual time.

#include <fcntl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "HostileFixture.h"

namespace brevanto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string host(int n) { return "127.0.0." + std::to_string(n); }

// Lines about connections that never proved a key (the paired phones' own lines have
// other prefixes, or are their "incoming" lines, which are counted apart).
std::size_t unauthenticatedLines(const LogLines& log) {
    return log.countPrefix("[control] incoming from") + log.countPrefix("[control] refused from") +
           log.countPrefix("[control] handshake failed") + log.countPrefix("[control] closed ");
}

TEST_F(HostilePeerTest, UnfinishedHandshakesAreCappedPerAddressAndInAllWithFewLines) {
    startServer();
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    ASSERT_TRUE(pingAnswered(phone));
    const std::uint16_t port = *server->controlPort();
    const int perAddress = int(BrevantoServer::kMaxHandshakesPerAddress);
    const int total = int(BrevantoServer::kMaxHandshakes);

    // One host: over its share, each newcomer takes the place of its oldest, so the first
    // twelve are closed at once and the rest wait for their deadline.
    auto first = flood(port, perAddress + 12, host(2));
    ASSERT_TRUE(pumpUntil([&] { return countClosed(first) == 12; })) << log.dump();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(first[i]->closedByPeer()) << i;

    // Other hosts fill the rest; a newcomer from anywhere then takes the place of the
    // oldest of the hosts that hold the most, here the first host's oldest.
    RawPeers others;
    for (int n = 3; int(others.size()) + perAddress < total; ++n) {
        for (auto& peer : flood(port, perAddress, host(n))) others.push_back(std::move(peer));
    }
    auto extra = flood(port, 1, host(100));
    ASSERT_TRUE(pumpUntil([&] { return countClosed(first) == 13; })) << log.dump();
    EXPECT_TRUE(first[12]->closedByPeer());
    EXPECT_EQ(countClosed(others), 0);
    EXPECT_EQ(countClosed(extra), 0);
    EXPECT_TRUE(pingAnswered(phone));

    // Whatever the flood, its lines stay few: the burst, and notes of what was left out.
    const std::size_t lines = unauthenticatedLines(log);
    EXPECT_LE(lines, BrevantoServer::kUnauthenticatedLogBurst) << log.dump();
    EXPECT_GE(lines, BrevantoServer::kUnauthenticatedLogBurst - 1) << log.dump();

    // At the handshake deadline every place comes free, and a phone connects again.
    loop->advanceBy(seconds(5));
    ASSERT_TRUE(pumpUntil([&] { return allClosed(first) && allClosed(others) && allClosed(extra); })) << log.dump();
    loop->advanceBy(BrevantoServer::kUnauthenticatedLogInterval);
    auto& second = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return second.ready(); })) << log.dump();
    EXPECT_TRUE(pingAnswered(second));
    EXPECT_TRUE(log.hasPrefix("[control] left out ")) << log.dump();
    EXPECT_LE(unauthenticatedLines(log), BrevantoServer::kUnauthenticatedLogBurst + 3) << log.dump();
    EXPECT_FALSE(phone.closed());
}

// Strangers on ten hosts hold every place and keep coming back: each paired phone that
// connects meanwhile still finishes its handshake and is served.
TEST_F(HostilePeerTest, PairedPhonesGetInWhileStrangersHoldEveryUnfinishedHandshake) {
    startServer();
    const std::uint16_t port = *server->controlPort();
    const int perAddress = int(BrevantoServer::kMaxHandshakesPerAddress);
    const int total = int(BrevantoServer::kMaxHandshakes);
    RawPeers strangers;
    auto fill = [&](int firstHost) {
        for (int n = 0; n < total / perAddress + 2; ++n) {
            for (auto& peer : flood(port, perAddress, host(firstHost + n))) strangers.push_back(std::move(peer));
        }
    };
    fill(2);
    ASSERT_TRUE(pumpUntil([&] { return countClosed(strangers) == int(strangers.size()) - total; })) << log.dump();

    constexpr int kPhones = 4;
    int served = 0;
    for (int i = 0; i < kPhones; ++i) {
        auto& phone = connectControl(i % 2 ? "PHONE-B" : "PHONE-A", keyOf(i % 2 ? 2 : 1));
        if (pumpUntil([&] { return phone.ready() || phone.closed(); }) && phone.ready() && pingAnswered(phone)) ++served;
        fill(20 + 10 * i);  // and the strangers come back at once
    }
    EXPECT_EQ(served, kPhones) << log.dump();
    EXPECT_TRUE(pumpUntil([&] { return countClosed(strangers) == int(strangers.size()) - total; })) << log.dump();
}

TEST_F(HostilePeerTest, OneHostHoldsAtMostTwoPairingConnections) {
    startServer();
    const std::uint16_t port = *server->pairingPort();
    auto mallory = flood(port, 5, host(2));
    ASSERT_TRUE(pumpUntil([&] { return countClosed(mallory) == 3; })) << log.dump();
    EXPECT_EQ(log.countPrefix("[pairing] refused from 127.0.0.2:"), 3u) << log.dump();

    // The other places are still there for a phone on another host.
    auto& newcomer = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return newcomer.ready(); }));
    PairingInitiator initiator("PHONE-N", "New phone");
    newcomer.send(initiator.start());
    ASSERT_TRUE(pumpUntil([&] { return newcomer.frames().size() == 1; })) << log.dump();
    EXPECT_TRUE(PairingMessage::decode(newcomer.frames()[0]).is<PairingMessage::offer>());
    EXPECT_EQ(countClosed(mallory), 3);
}

// Loopback listeners whose connections hold at most these bytes waiting to be sent.
struct SendLimits {
    std::size_t sendQueueLimit = TCPOptions{}.sendQueueLimit;
    std::size_t sendQueuePeerLimit = TCPOptions{}.sendQueuePeerLimit;
    std::size_t sendQueueTotalLimit = TCPOptions{}.sendQueueTotalLimit;
};

ListenerFactory withSendLimits(SendLimits limits) {
    return [limits](const TransportParameters& parameters) {
        TransportParameters small = parameters;
        small.localAddress = "127.0.0.1";
        small.tcp.sendQueueLimit = limits.sendQueueLimit;
        small.tcp.sendQueuePeerLimit = limits.sendQueuePeerLimit;
        small.tcp.sendQueueTotalLimit = limits.sendQueueTotalLimit;
        return NetworkListener::create(small);
    };
}

class SlowReaderTest : public HostilePeerTest {
protected:
    static constexpr std::size_t kLimit = 256 * 1024;

    void SetUp() override {
        SendLimits limits;
        limits.sendQueueLimit = kLimit;
        listenerFactory = withSendLimits(limits);
    }
};

TEST_F(SlowReaderTest, APhoneThatDoesNotReadIsClosedWhileOthersAreServed) {
    startServer();
    std::map<std::string, ClientID> clients;
    server->setHandler([&](const Message& message, ClientID client, BrevantoServer::Reply reply) {
        if (const auto* hello = message.get<msg::hello>()) clients[hello->deviceID] = client;
        reply(message.is<msg::ping>() ? Message(msg::pong{}) : Message(msg::done{1}));
    });
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));

    // A phone that sends but never reads: its connection is never asked to receive.
    auto parameters = Transport::parameters({PresharedKey{"PHONE-B", keyOf(2)}}, TLSVariant::tls12EcdhePsk, false);
    auto deaf = NetworkConnection::create("127.0.0.1", *server->controlPort(), parameters);
    auto deafReady = std::make_shared<bool>(false);
    deaf->setStateHandler([deafReady](const ConnectionState& state) {
        *deafReady = *deafReady || state.kind == ConnectionState::Kind::ready;
    });
    deaf->start(phoneQueue);
    ASSERT_TRUE(pumpUntil([&] { return *deafReady; }));
    auto hello = MessageChannel::create(deaf, phoneQueue);  // only to frame the hello
    hello->send(Envelope{1, msg::hello{"PHONE-B", "Deaf"}});
    ASSERT_TRUE(pumpUntil([&] { return clients.count("PHONE-B") == 1; }));

    // Pushes pile up behind what the kernel buffers; past the limit the phone is closed,
    // with one line that says why.
    const Message big = msg::failure{std::string(64 * 1024, 'x')};
    int pushes = 0;
    for (; pushes < 1000 && !log.hasPrefix("[control] closed more than "); ++pushes) {
        server->push(big, clients["PHONE-B"]);
        loop->runUntilIdle();
    }
    ASSERT_TRUE(pumpUntil([&] { return log.hasPrefix("[control] closed more than "); })) << pushes << " pushes";
    EXPECT_EQ(log.count("[control] closed more than " + std::to_string(kLimit) +
                        " bytes waiting to be sent: the peer does not read"),
              1u)
        << log.dump();

    EXPECT_FALSE(phone.closed());
    EXPECT_TRUE(pingAnswered(phone));
    server->push(msg::pong{});
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    deaf->cancel();
}

// Two phones open many connections and never read; pushes go to every connection. What
// waits to be sent stays within the bound per phone and the bound over all connections,
// the connections that hold the most are closed, and a phone that reads is served.
class ManyDeafConnectionsTest : public HostilePeerTest {
protected:
    static constexpr std::size_t kPerConnection = 256 * 1024;
    static constexpr std::size_t kPerPeer = 384 * 1024;
    static constexpr std::size_t kTotal = 1024 * 1024;

    void SetUp() override { listenerFactory = withSendLimits(SendLimits{kPerConnection, kPerPeer, kTotal}); }

    // A phone's connection that finishes its handshake, says hello and never reads, with
    // a receive buffer so small that what is sent to it soon waits in the helper.
    class DeafPhone {
    public:
        DeafPhone(ManyDeafConnectionsTest& test, std::string identity, const SymmetricKey& key, std::uint32_t id)
            : identity_(std::move(identity)), key_(key.copyBytes()) {
            const int small = 4096;
            ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            peer_.connect(*test.server->controlPort());
            ::fcntl(peer_.fd(), F_SETFL, ::fcntl(peer_.fd(), F_GETFL) | O_NONBLOCK);
            context_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(context_, "ECDHE-PSK-CHACHA20-POLY1305");
            SSL_CTX_set_psk_client_callback(context_, &DeafPhone::psk);
            ssl_ = SSL_new(context_);
            SSL_set_app_data(ssl_, this);
            SSL_set_fd(ssl_, peer_.fd());
            SSL_set_connect_state(ssl_);
            // The helper's side runs on the test's loop: turn it while the handshake waits.
            EXPECT_TRUE(test.pumpUntil([&] {
                const int r = SSL_do_handshake(ssl_);
                return r == 1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ;
            }));
            const auto frame = MessageChannel::makeFrame(*tryEncode(Envelope{id, msg::hello{identity_, "Deaf"}}));
            EXPECT_EQ(SSL_write(ssl_, frame->data(), int(frame->size())), int(frame->size()));
        }
        ~DeafPhone() {
            SSL_free(ssl_);
            SSL_CTX_free(context_);
        }
        DeafPhone(const DeafPhone&) = delete;
        DeafPhone& operator=(const DeafPhone&) = delete;

    private:
        static unsigned int psk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* key,
                                unsigned int maxKey) {
            auto* self = static_cast<DeafPhone*>(SSL_get_app_data(ssl));
            if (self->identity_.size() + 1 > maxIdentity || self->key_.size() > maxKey) return 0;
            std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
            std::memcpy(key, self->key_.data(), self->key_.size());
            return static_cast<unsigned int>(self->key_.size());
        }

        RawPeer peer_;
        std::string identity_;
        Bytes key_;
        SSL_CTX* context_ = nullptr;
        SSL* ssl_ = nullptr;
    };
};

TEST_F(ManyDeafConnectionsTest, WhatWaitsToBeSentIsBoundedPerPhoneAndInAll) {
    const std::vector<std::string> phones = {"PHONE-A", "PHONE-B", "PHONE-C", "PHONE-D"};
    std::vector<PresharedKey> keys;
    for (std::size_t i = 0; i < phones.size(); ++i) keys.push_back({phones[i], keyOf(std::uint8_t(i + 1))});
    makeServer(keys, false);
    server->setHandler([this](const Message&, ClientID, BrevantoServer::Reply reply) {
        ++requestsServed;
        reply(msg::done{1});
    });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));
    auto& reader = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return reader.ready(); }));

    // PHONE-B opens eight connections that do not read, the others two each.
    std::vector<std::unique_ptr<DeafPhone>> deaf;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const int count = phones[i] == "PHONE-B" ? 8 : 2;
        for (int n = 0; n < count; ++n) {
            deaf.push_back(std::make_unique<DeafPhone>(*this, phones[i], keyOf(std::uint8_t(i + 1)),
                                                       std::uint32_t(100 * i + n)));
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return requestsServed == int(deaf.size()); }));
    NetworkConnection::resetPeakWaiting();

    // Pushes go to every connection; the reader takes each before the next.
    const std::size_t frame = 32 * 1024;
    const Message big = msg::failure{std::string(frame, 'x')};
    for (std::size_t pushes = 1; pushes <= 120; ++pushes) {
        server->push(big);
        ASSERT_TRUE(pumpUntil([&] { return reader.frames().size() == pushes; })) << log.dump();
        ASSERT_FALSE(reader.closed()) << log.dump();
    }
    // A frame is counted before the bound it passes closes a connection.
    EXPECT_LE(NetworkConnection::peakBytesWaiting(), kTotal + frame + 64);
    const std::string closed = "[control] closed more than ";
    EXPECT_GE(log.countPrefix(closed + std::to_string(kPerPeer) +
                              " bytes waiting to be sent over all this peer's connections"),
              1u)
        << log.dump();
    EXPECT_GE(log.countPrefix(closed + std::to_string(kTotal) + " bytes waiting to be sent over all connections"), 1u)
        << log.dump();
    EXPECT_EQ(log.countPrefix(closed), deaf.size()) << log.dump();
    server->push(msg::pong{});
    ASSERT_TRUE(pumpUntil([&] { return reader.frames().size() == 121; })) << log.dump();

    deaf.clear();
    EXPECT_TRUE(pumpUntil([&] { return NetworkConnection::bytesWaiting() == 0; }));
}

}  // namespace
}  // namespace brevanto::test
