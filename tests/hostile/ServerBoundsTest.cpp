// What one host may cost the helper: control connections still in their handshake are
// capped per address and in all, with their log lines rate-limited; pairing connections
// are capped per address; a phone that stops reading is closed before its queue of
// unsent frames grows without bound. Other hosts are served throughout. Several hosts are
// played by source addresses in 127.0.0.0/8; timers run on the loop's virtual time.

#include <chrono>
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

    // One host: those over its share are closed at once, the rest wait for their deadline.
    auto first = flood(port, perAddress + 12, host(2));
    ASSERT_TRUE(pumpUntil([&] { return countClosed(first) == 12; })) << log.dump();

    // Other hosts fill the rest; the next connection from anywhere is refused.
    RawPeers others;
    for (int n = 3; int(others.size()) + perAddress < total; ++n) {
        for (auto& peer : flood(port, perAddress, host(n))) others.push_back(std::move(peer));
    }
    auto extra = flood(port, 1, host(100));
    ASSERT_TRUE(pumpUntil([&] { return allClosed(extra); })) << log.dump();
    EXPECT_EQ(countClosed(others), 0);
    EXPECT_EQ(countClosed(first), 12);
    EXPECT_TRUE(pingAnswered(phone));

    // Whatever the flood, its lines stay few: the burst, and notes of what was left out.
    const std::size_t lines = unauthenticatedLines(log);
    EXPECT_LE(lines, BrevantoServer::kUnauthenticatedLogBurst) << log.dump();
    EXPECT_GE(lines, BrevantoServer::kUnauthenticatedLogBurst - 1) << log.dump();

    // At the handshake deadline every place comes free, and a phone connects again.
    loop->advanceBy(seconds(5));
    ASSERT_TRUE(pumpUntil([&] { return allClosed(first) && allClosed(others); })) << log.dump();
    loop->advanceBy(BrevantoServer::kUnauthenticatedLogInterval);
    auto& second = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return second.ready(); })) << log.dump();
    EXPECT_TRUE(pingAnswered(second));
    EXPECT_TRUE(log.hasPrefix("[control] left out ")) << log.dump();
    EXPECT_LE(unauthenticatedLines(log), BrevantoServer::kUnauthenticatedLogBurst + 3) << log.dump();
    EXPECT_FALSE(phone.closed());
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

class SlowReaderTest : public HostilePeerTest {
protected:
    static constexpr std::size_t kLimit = 256 * 1024;

    void SetUp() override {
        listenerFactory = [](const TransportParameters& parameters) {
            TransportParameters small = parameters;
            small.localAddress = "127.0.0.1";
            small.tcp.sendQueueLimit = kLimit;
            return NetworkListener::create(small);
        };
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

}  // namespace
}  // namespace brevanto::test
