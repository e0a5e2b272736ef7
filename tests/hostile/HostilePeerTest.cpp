// Peers that do not play by the rules, against a real server over loopback: floods of
// connections that never finish their handshake, floods of pairing connections past the
// limit, and frames trickled in one byte at a time. The paired phone keeps being served
// throughout. Timers run on the loop's virtual time; the sockets are real.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostileFixture.h"

namespace brevanto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// As many as one host may have in their handshake at once.
constexpr int kFlood = int(BrevantoServer::kMaxHandshakesPerAddress);

TEST_F(HostilePeerTest, HandshakesThatNeverFinishAreClosedAtTheDeadlineWhileAPairedPhoneIsServed) {
    startServer();
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    ASSERT_TRUE(pingAnswered(phone));

    // Half say nothing; half start a TLS record that never completes.
    auto peers = flood(*server->controlPort(), kFlood);
    for (int i = 0; i < kFlood; i += 2) peers[i]->send(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01});
    ASSERT_TRUE(pumpUntil([&] { return log.countPrefix("[control] incoming from") == 1 + kFlood; })) << log.dump();
    // The network thread starts each accepted connection, and with it its handshake deadline,
    // before it sends anything queued after it: once the pong is back, every deadline is set.
    ASSERT_TRUE(pingAnswered(phone));

    loop->advanceBy(milliseconds(4999));
    ASSERT_TRUE(pingAnswered(phone));
    EXPECT_EQ(log.countPrefix("[control] handshake failed"), 0u) << log.dump();
    EXPECT_EQ(countClosed(peers), 0);

    loop->advanceBy(milliseconds(1));  // 5 s after acceptance
    ASSERT_TRUE(pumpUntil([&] { return log.countPrefix("[control] closed ") == std::size_t(kFlood); })) << log.dump();
    EXPECT_EQ(log.countPrefix("[control] handshake failed"), std::size_t(kFlood));
    ASSERT_TRUE(pumpUntil([&] { return allClosed(peers); }));

    EXPECT_FALSE(phone.closed());
    EXPECT_TRUE(pingAnswered(phone));
}

TEST_F(HostilePeerTest, PairingFloodGetsFourConnectionsThatTimeOutAndThenAPhoneCanPair) {
    startServer();
    auto& controlPhone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return controlPhone.ready(); }));

    // Two hosts, each let in as far as one host may go: four in all.
    auto peers = flood(*server->pairingPort(), 32, "127.0.0.2");
    for (auto& peer : flood(*server->pairingPort(), 32, "127.0.0.3")) peers.push_back(std::move(peer));
    const int admitted = int(BrevantoServer::kMaxPairingConnections);
    // The refused ones are closed at once; the four that got in are held open.
    ASSERT_TRUE(pumpUntil([&] { return countClosed(peers) == 64 - admitted; })) << log.dump();
    EXPECT_TRUE(pingAnswered(controlPhone));
    EXPECT_EQ(countClosed(peers), 64 - admitted);
    // Their lines are rate-limited: the burst, then nothing until a note says what was left out.
    EXPECT_LE(log.countPrefix("[pairing] "), BrevantoServer::kUnauthenticatedLogBurst) << log.dump();

    loop->advanceBy(seconds(10));  // none sent a start
    ASSERT_TRUE(pumpUntil([&] { return allClosed(peers); }));
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));  // nothing counts towards the lock-out

    PairingInitiator initiator("PHONE-N", "New phone");
    auto& newcomer = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return newcomer.ready(); }));
    newcomer.send(initiator.start());
    ASSERT_TRUE(pumpUntil([&] { return newcomer.frames().size() == 1; })) << log.dump();
    EXPECT_TRUE(PairingMessage::decode(newcomer.frames()[0]).is<PairingMessage::offer>());
    EXPECT_TRUE(pingAnswered(controlPhone));
}

TEST_F(HostilePeerTest, TrickledFramesDoNotHoldUpOtherPhones) {
    startServer();
    auto& phone = connectControl("PHONE-A", keyOf(1));
    auto& loris = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready() && loris.ready(); }));

    // The largest frame a control connection takes, one byte at a time.
    loris.channel->connection()->send(header(std::uint32_t(MessageChannel::kDefaultMaximumFrameSize)));
    for (int i = 0; i < 20; ++i) {
        loris.channel->connection()->send(Bytes{'x'});
        ASSERT_TRUE(pingAnswered(phone)) << "ping " << i;
    }
    EXPECT_FALSE(loris.closed());
    EXPECT_EQ(requestsServed, 20);
    // But a frame cannot be kept open for ever.
    loop->advanceBy(MessageChannel::frameDeadline(std::uint32_t(MessageChannel::kDefaultMaximumFrameSize)));
    ASSERT_TRUE(pumpUntil([&] { return loris.closed(); }));
    EXPECT_TRUE(log.has("[control] closed timeout")) << log.dump();
    EXPECT_TRUE(pingAnswered(phone));

    // A pairing connection trickles its largest frame while another phone pairs.
    auto& pairingLoris = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return pairingLoris.ready(); }));
    pairingLoris.channel->connection()->send(header(4096));
    PairingInitiator initiator("PHONE-N", "New phone");
    auto& newcomer = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return newcomer.ready(); }));
    for (int i = 0; i < 4095; ++i) {
        pairingLoris.channel->connection()->send(Bytes{'{'});
        if (i == 100) newcomer.send(initiator.start());
    }
    ASSERT_TRUE(pumpUntil([&] { return newcomer.frames().size() == 1; })) << log.dump();
    EXPECT_TRUE(PairingMessage::decode(newcomer.frames()[0]).is<PairingMessage::offer>());
    EXPECT_FALSE(log.hasPrefix("[pairing] undecodable"));
    pairingLoris.channel->connection()->send(Bytes{'}'});
    ASSERT_TRUE(pumpUntil([&] { return log.has("[pairing] undecodable message (4096 bytes)"); })) << log.dump();
    EXPECT_FALSE(pairingLoris.closed());
    EXPECT_TRUE(pingAnswered(phone));
}

TEST_F(HostilePeerTest, LengthsAboveTheLimitCloseAtOnce) {
    startServer();
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));

    // Pairing: one byte above 4096, with no payload behind it, and the largest length.
    auto pairingPeers = flood(*server->pairingPort(), 2);
    ASSERT_TRUE(pumpUntil([&] { return log.countPrefix("[pairing] connection ready") == 2; }));
    pairingPeers[0]->send(header(4097));
    pairingPeers[1]->send(header(0xFFFFFFFFu));
    ASSERT_TRUE(pumpUntil([&] { return allClosed(pairingPeers); })) << log.dump();

    // Control: one byte above 16 MiB from a paired phone.
    auto& big = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return big.ready(); }));
    big.channel->connection()->send(header(std::uint32_t(MessageChannel::kDefaultMaximumFrameSize) + 1));
    ASSERT_TRUE(pumpUntil([&] { return big.closed(); }));
    EXPECT_TRUE(log.has("[control] closed unexpected(\"bad length 16777217\")")) << log.dump();

    EXPECT_FALSE(phone.closed());
    EXPECT_TRUE(pingAnswered(phone));
}

}  // namespace
}  // namespace brevanto::test
