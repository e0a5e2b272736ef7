// Peers that do not play by the rules, against a real server over loopback: floods of
// connections that never finish their handshake, floods of pairing connections past the
// limit, and frames trickled in one byte at a time. The paired phone keeps being served
// throughout. Timers run on the loop's virtual time; the sockets are real.

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../server/ServerTestSupport.h"

namespace brevanto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFlood = 64;

// A plain TCP socket on 127.0.0.1 that sends what the test says and nothing else.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        EXPECT_GE(fd_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(connected_) << std::strerror(errno);
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(const Bytes& bytes) {
        if (closedByPeer()) return;
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True once the server has closed its end (end of stream or reset); never waits.
    bool closedByPeer() {
        if (closed_) return true;
        std::uint8_t buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;  // whatever the server said before closing
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
            return closed_;
        }
    }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

Bytes header(std::uint32_t length) {
    return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

class HostilePeerTest : public ServerFixture {
protected:
    void startServer() {
        makeServer({{"PHONE-A", keyOf(1)}, {"PHONE-B", keyOf(2)}}, false);
        server->setHandler([this](const Message& message, ClientID, BrevantoServer::Reply reply) {
            ++requestsServed;
            reply(message.is<msg::ping>() ? Message(msg::pong{}) : Message(msg::done{1}));
        });
        server->start();
        ASSERT_TRUE(pumpUntil([&] { return server->controlPort() && server->pairingPort(); }));
    }

    // Sends a ping with a new id and waits for its pong.
    bool pingAnswered(TestPhone& phone) {
        const std::uint32_t id = ++lastPing;
        const std::size_t before = phone.frames().size();
        phone.send(Envelope{id, msg::ping{}});
        if (!pumpUntil([&] { return phone.frames().size() > before; })) return false;
        auto reply = tryDecodeEnvelope(phone.frames().back());
        return reply && reply->id == id && reply->message.is<msg::pong>();
    }

    std::vector<std::unique_ptr<RawPeer>> flood(std::uint16_t port, int count) {
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < count; ++i) peers.push_back(std::make_unique<RawPeer>(port));
        return peers;
    }

    static bool allClosed(std::vector<std::unique_ptr<RawPeer>>& peers) {
        for (auto& p : peers) {
            if (!p->closedByPeer()) return false;
        }
        return true;
    }
    static int countClosed(std::vector<std::unique_ptr<RawPeer>>& peers) {
        int n = 0;
        for (auto& p : peers) n += p->closedByPeer() ? 1 : 0;
        return n;
    }

    int requestsServed = 0;
    std::uint32_t lastPing = 0;
};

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

    auto peers = flood(*server->pairingPort(), kFlood);
    ASSERT_TRUE(pumpUntil([&] {
        return log.countPrefix("[pairing] incoming from") + log.countPrefix("[pairing] refused from") == std::size_t(kFlood);
    })) << log.dump();
    EXPECT_EQ(log.countPrefix("[pairing] incoming from"), BrevantoServer::kMaxPairingConnections);
    EXPECT_EQ(log.countPrefix("[pairing] refused from"), kFlood - BrevantoServer::kMaxPairingConnections);
    // The refused ones are closed at once; the four that got in are held open.
    ASSERT_TRUE(pumpUntil([&] { return countClosed(peers) == kFlood - int(BrevantoServer::kMaxPairingConnections); }));
    EXPECT_TRUE(pingAnswered(controlPhone));

    loop->advanceBy(seconds(10));  // none sent a start
    ASSERT_TRUE(pumpUntil([&] { return allClosed(peers); }));
    EXPECT_EQ(log.count("[pairing] closed: no start within 10 s"), BrevantoServer::kMaxPairingConnections);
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
