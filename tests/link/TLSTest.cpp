// TLS with pre-shared keys over loopback: variants, identities, keys, the handshake deadline.

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "LinkTestSupport.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using namespace test;

const SymmetricKey& keyA() {
    // Made on first use and then kept for the whole run, so server and client parameters built at
    // different times hold the same key.
    static const SymmetricKey k = SymmetricKey::random();
    return k;
}
const SymmetricKey& keyB() {
    static const SymmetricKey k = SymmetricKey::random();
    return k;
}

TransportParameters serverParameters(TLSVariant variant, std::vector<PresharedKey> keys) {
    return Transport::parameters(std::move(keys), variant, true);
}
// A client gets exactly one identity and key, while a server may be given several to choose from.
TransportParameters clientParameters(TLSVariant variant, std::string identity, const SymmetricKey& key) {
    return Transport::parameters({{std::move(identity), key}}, variant, true);
}

TEST(TLS, OnlyEqualVariantsConnect) {
    for (TLSVariant serverVariant : kAllTLSVariants) {
        // All pairs are tried, so every mismatch is checked in both roles.
        for (TLSVariant clientVariant : kAllTLSVariants) {
            SCOPED_TRACE(std::string("server ") + std::string(rawValue(serverVariant)) + ", client " +
                         std::string(rawValue(clientVariant)));
            TestServer server(serverParameters(serverVariant, {{"phone-a", keyA()}}));
            TestClient client(server.port(), clientParameters(clientVariant, "phone-a", keyA()));
            const bool connected = client.connect();
            EXPECT_EQ(connected, serverVariant == clientVariant) << describeError(client.events->setupError());
            // A server peer exists even when the handshake fails, since its channel is set up on
            // accept and not after TLS.
            auto peer = server.waitForPeer();
            ASSERT_TRUE(peer);
            // The two ends finish their handshakes at different moments, so the server's result
            // must be awaited before it is read.
            ASSERT_TRUE(peer->events->waitForSetup());
            if (!connected) {
                // The server's channel closes on a failed setup.
                ASSERT_TRUE(peer->events->waitForClose());
                EXPECT_TRUE(peer->events->setupError());
                continue;
            }
            EXPECT_EQ(peer->events->setupError(), std::nullopt);
            // The echo shows that the agreed keys work in both directions, not just that the
            // handshake ended.
            client.channel->sendData(std::string_view("{\"ping\":{}}"));
            ASSERT_TRUE(client.events->waitForPayloads(1));
            EXPECT_EQ(client.events->received()[0], "{\"ping\":{}}");

            const std::string expected = serverVariant == TLSVariant::tls12EcdhePsk ? "TLS 1.2, suite 0xCCAC"
                                         : serverVariant == TLSVariant::tls12Psk    ? "TLS 1.2, suite 0xA8"
                                                                                    : "TLS 1.3, suite 0x130";
            // Only the beginning is compared, so "0x130" accepts any of the TLS 1.3 suites 0x1301
            // to 0x1303.
            EXPECT_EQ(Transport::describeTLS(*peer->channel->connection()).substr(0, expected.size()), expected);
            // The full texts must still agree, which covers the digit the prefix leaves open.
            EXPECT_EQ(Transport::describeTLS(*peer->channel->connection()),
                      Transport::describeTLS(*client.channel->connection()));
            // The identity that secured the connection, under TLS 1.2 and 1.3 alike.
            EXPECT_EQ(peer->channel->connection()->pskIdentity(), "phone-a");
            EXPECT_EQ(client.channel->connection()->pskIdentity(), "phone-a");
        }
    }
}

TEST(TLS, ThePeerNamesWhichKeyItUses) {
    for (TLSVariant variant : kAllTLSVariants) {
        SCOPED_TRACE(rawValue(variant));
        // The matching key sits in the middle, so a server that simply took its first or last one
        // would fail.
        TestServer server(serverParameters(variant, {{"phone-a", keyA()}, {"phone-b", keyB()}, {"phone-c", SymmetricKey::random()}}));
        TestClient client(server.port(), clientParameters(variant, "phone-b", keyB()));
        ASSERT_TRUE(client.connect()) << describeError(client.events->setupError());
        auto peer = server.waitForPeer();
        ASSERT_TRUE(peer && peer->events->waitForSetup());
        EXPECT_EQ(peer->channel->connection()->pskIdentity(), "phone-b");
    }
}

TEST(TLS, UnknownIdentityOrWrongKeyFailsTheHandshake) {
    struct Case {
        const char* name;
        std::string identity;
        // Points at one of the static keys above, which outlive every case.
        const SymmetricKey* key;
    };
    // "phone" is the start of the known "phone-a", so it catches a lookup that compares only as
    // many characters as the client sent. The last case has a known identity, so just the key can
    // make it fail.
    const Case cases[] = {
        {"unknown identity", "phone-x", &keyA()},
        {"identity that is a prefix", "phone", &keyA()},
        {"wrong key", "phone-a", &keyB()},
    };
    for (TLSVariant variant : kAllTLSVariants) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(rawValue(variant)) + ": " + c.name);
            // A fresh server for each case, so that its first peer is the one of this case.
            TestServer server(serverParameters(variant, {{"phone-a", keyA()}}));
            TestClient client(server.port(), clientParameters(variant, c.identity, *c.key));
            EXPECT_FALSE(client.connect());
            EXPECT_TRUE(client.events->setupError());
            auto peer = server.waitForPeer();
            ASSERT_TRUE(peer);
            ASSERT_TRUE(peer->events->waitForClose());
            EXPECT_TRUE(peer->events->setupError());
            // The server's channel closes because of the failed setup, so both callbacks must
            // carry the same error.
            EXPECT_EQ(peer->events->setupError(), peer->events->closeError());
        }
    }
}

TEST(TLS, UpdatedKeysServeLaterHandshakesWhileOpenConnectionsStay) {
    TestServer server(serverParameters(TLSVariant::tls12EcdhePsk, {{"phone-a", keyA()}}));
    TestClient first(server.port(), clientParameters(TLSVariant::tls12EcdhePsk, "phone-a", keyA()));
    ASSERT_TRUE(first.connect());

    // The new list replaces the old one and is not added to it: "phone-a" is refused from here on,
    // although `first` is still connected with it.
    server.listener().updateKeys({{"phone-b", keyB()}});
    TestClient stale(server.port(), clientParameters(TLSVariant::tls12EcdhePsk, "phone-a", keyA()));
    EXPECT_FALSE(stale.connect());
    TestClient fresh(server.port(), clientParameters(TLSVariant::tls12EcdhePsk, "phone-b", keyB()));
    EXPECT_TRUE(fresh.connect());

    // Sent after the change and echoed back, so the open connection still works both ways without
    // its key in the list.
    first.channel->sendData(std::string_view("still here"));
    ASSERT_TRUE(first.events->waitForPayloads(1));
    EXPECT_EQ(first.events->received()[0], "still here");
}

TEST(TLS, PeerCloseEndsTheStreamWithoutError) {
    TestServer server(serverParameters(TLSVariant::tls12EcdhePsk, {{"phone-a", keyA()}}));
    TestClient client(server.port(), clientParameters(TLSVariant::tls12EcdhePsk, "phone-a", keyA()));
    ASSERT_TRUE(client.connect());
    auto peer = server.waitForPeer();
    // The client can be done before the server is. Waiting for the server's setup keeps the close
    // below from cutting into its handshake.
    ASSERT_TRUE(peer && peer->events->waitForSetup());
    peer->channel->close();
    ASSERT_TRUE(client.events->waitForClose());
    EXPECT_EQ(client.events->closeError(), std::nullopt);
}

TEST(TLS, LargeFramesBothWays) {
    TestServer server(serverParameters(TLSVariant::tls13, {{"phone-a", keyA()}}));
    TestClient client(server.port(), clientParameters(TLSVariant::tls13, "phone-a", keyA()));
    ASSERT_TRUE(client.connect());
    // A TLS record carries at most 16 KiB, so 3 MiB alone fills 192 of them, and the odd 7 bytes
    // force a further, short one.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide 16384, so a lost, doubled or
    // swapped record would shift it and be noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    client.channel->sendData(std::string_view(big));
    client.channel->sendData(std::string_view("after"));
    ASSERT_TRUE(client.events->waitForPayloads(2));
    // A plain comparison keeps megabytes of text out of the output on failure.
    EXPECT_TRUE(client.events->received()[0] == big);
    EXPECT_EQ(client.events->received()[1], "after");
}

// The inbound handshake deadline runs on the queue's clock: here virtual time.
TEST(TLS, AnInboundHandshakeUnfinishedAfterFiveSecondsFails) {
    auto loop = ManualLoop::create();
    ExecutorPtr queue = loop->makeQueue("brevanto.server");
    auto listener = NetworkListener::createOnLoopback(serverParameters(TLSVariant::tls12EcdhePsk, {{"phone-a", keyA()}}));
    std::vector<std::string> events;
    ConnectionPtr accepted;
    listener->setNewConnectionHandler([&](ConnectionPtr c) {
        // Keeps the connection alive after the handler returns, and lets the test cancel it at the
        // end.
        accepted = c;
        c->setStateHandler([&](const ConnectionState& s) { events.push_back(describe(s)); });
        c->start(queue);
    });
    listener->start(queue);
    const int fd = rawConnect(*listener->port());  // connects, never says hello
    ASSERT_GE(fd, 0);

    // Real I/O reaches the loop from the network thread; pump until it has.
    auto pumpUntil = [&](auto done) {
        // The limit uses the real clock: virtual time moves only when the test advances it, so it
        // could never run out here.
        const auto giveUp = std::chrono::steady_clock::now() + kWait;
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            // 0 means that the loop had nothing to run, so the network thread gets a millisecond
            // to deliver something.
            if (loop->runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"preparing"});

    // Just short of the five seconds: nothing may have happened yet. The later 0.2 brings the
    // total to 5.1 and so past the deadline.
    loop->advanceBy(seconds(4.9));
    loop->runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"preparing"});

    loop->advanceBy(seconds(0.2));
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= 2; }));
    const std::string timedOut = LinkError::network(std::make_error_code(std::errc::timed_out)).description();
    EXPECT_EQ(events[1], "failed(" + timedOut + ")");

    // The socket was closed: the raw peer reads an end of stream.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char c;
    // 0 and not -1: the peer sees an orderly end instead of a reset.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);

    accepted->cancel();
    listener->cancel();
    // A cancel after the failure is still reported. Pumping until it arrives also gets the
    // handler's last call done while the locals it refers to exist.
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events[2], "cancelled");
}

}  // namespace
}  // namespace brevanto
