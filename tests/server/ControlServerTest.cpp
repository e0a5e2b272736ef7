// The server's listeners, advertising and control connections, over loopback TLS.

#include <map>

#include "ServerTestSupport.h"
#include "wire/BrevantoService.h"

namespace brevanto::test {
namespace {

// A handler that keeps every request with its reply, so the test decides when and in
// which order to answer.
struct HeldRequests {
    // The reply is kept along with its request, so calling it later answers that request whatever
    // has arrived since.
    struct Held {
        Message message;
        ClientID client;
        BrevantoServer::Reply reply;
    };
    std::vector<Held> held;

    BrevantoServer::RequestHandler handler() {
        // Captures this, so the struct has to stay in place for as long as requests can arrive.
        return [this](const Message& message, ClientID client, BrevantoServer::Reply reply) {
            // The message is copied because the handler gets it only by reference. The reply is
            // moved into the record, which then owns it.
            held.push_back({message, client, std::move(reply)});
        };
    }
};

// Answers every request at once: pong for a ping, done otherwise.
BrevantoServer::RequestHandler answering() {
    // Keeps no state, so it suits tests that care only that a connection still answers.
    return [](const Message& message, ClientID, BrevantoServer::Reply reply) {
        if (message.is<msg::ping>())
            reply(msg::pong{});
        else
            reply(msg::done{1});
    };
}

// A frame that does not decode gives an empty optional, which fails the comparison with an
// expected envelope and needs no check of its own.
std::optional<Envelope> decoded(const std::string& frame) { return tryDecodeEnvelope(frame); }

// Connections, registrations and log lines come about asynchronously. The tests therefore wait
// with pumpUntil for something they can observe and only then assert, which also keeps them free
// of fixed delays.
class ControlServerTest : public ServerFixture {};

// MARK: texts

TEST(BrevantoServerText, TxtRecordOrderAndReplacement) {
    // The record starts with id and v, and the extras follow in their given order. An extra whose
    // key is already there replaces the value in place and adds no second entry: with model M and
    // v 9, v stays second and becomes 9, and model is appended.
    struct Case {
        TxtRecord extras;
        TxtRecord expected;
    };
    const Case cases[] = {
        {{}, {{"id", "HELPER-1"}, {"v", "3"}}},
        {{{"model", "Linux PC"}, {"app", "1.2"}}, {{"id", "HELPER-1"}, {"v", "3"}, {"model", "Linux PC"}, {"app", "1.2"}}},
        {{{"model", "M"}, {"v", "9"}}, {{"id", "HELPER-1"}, {"v", "9"}, {"model", "M"}}},
        {{{"id", "X"}}, {{"id", "X"}, {"v", "3"}}},
    };
    for (const auto& c : cases) {
        // The server is never started. The record is ready after construction, so a manual loop's
        // queue and null collaborators are enough.
        auto server = BrevantoServer::create(
            {"HELPER-1", "Mac", TLSVariant::tls12EcdhePsk, false, true, c.extras}, {},
            {ManualLoop::create()->makeQueue("q"), NetworkListener::factory("127.0.0.1"), nullptr, nullptr, nullptr});
        EXPECT_EQ(server->txtRecord(), c.expected);
    }
}

// Invisible and control characters are dropped, outer white space is trimmed, and the length is
// cut to 40. When nothing is left, "iPhone" stands in, so callers never get an empty name.
TEST(BrevantoServerText, CleanDeviceName) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
    // The same three figures without their joiners. Joiners are removed like other invisible
    // characters, so the family falls apart into separate people.
    const std::string parts = "\xF0\x9F\x91\xA8\xF0\x9F\x91\xA9\xF0\x9F\x91\xA7";
    struct Case {
        std::string in;
        std::string out;
    };
    // The private use case is written as two literals because a hex escape takes every hex digit
    // that follows, and B is one.
    const Case cases[] = {
        {"\a  Anna's iPhone  \n", "Anna's iPhone"},
        {" \t  \t ", "iPhone"},
        {"", "iPhone"},
        {std::string(50, 'x'), std::string(40, 'x')},
        {family, parts},
        {"Bob\xE2\x80\xA8Phone", "BobPhone"},              // line separator
        {"A\xEE\x80\x80" "B", "AB"},                       // private use
        {"\xE2\x80\x83Zed\xC2\xA0", "Zed"},                // em space and no-break space trimmed
        {std::string(39, 'y') + "  z", std::string(39, 'y')},  // cut to 40, then trimmed
        {"e\xCC\x81", "e\xCC\x81"},                        // a combining mark stays with its letter
    };
    for (const auto& c : cases) EXPECT_EQ(BrevantoServer::cleanDeviceName(c.in), c.out) << c.in;
}

TEST(BrevantoServerText, LogSafeReplacesControlCharacters) {
    // Each control character becomes one U+FFFD, so a name with a newline cannot start a log line
    // of its own. Without its escape byte the colour code is plain text. The expected string is
    // split because the c of "cd" would be read as part of the hex escape.
    EXPECT_EQ(logSafe("ab\ncd\x1b[31m"), "ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD[31m");
    // C2 85 is a single control character in two bytes, so it gives one replacement and not two.
    EXPECT_EQ(logSafe("x\xC2\x85y\x7F"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_EQ(logSafe("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // A byte that cannot occur in UTF-8 is replaced alone, and the text after it is kept.
    EXPECT_EQ(logSafe("bad\xFFz"), "bad\xEF\xBF\xBDz");
}

// MARK: listeners and advertising

TEST_F(ControlServerTest, PairingOffBeforeStartStartsOnlyTheControlListener) {
    makeServer({}, true, {{"model", "PC"}, {"app", "1.0"}});
    // Called before start, so the pairing listener must never come up, not even briefly.
    server->setPairingWanted(false);
    server->start();
    // The port and the registration become available separately, so both are awaited before either
    // is read.
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value() && registered("_brevanto._tcp").size() == 1; }));

    EXPECT_FALSE(server->pairingPort());
    EXPECT_TRUE(registered("_brevantopair._tcp").empty());
    const auto control = registered("_brevanto._tcp").front();
    EXPECT_EQ(control.name, "Test Mac");
    EXPECT_EQ(control.port, *server->controlPort());
    EXPECT_EQ(control.txt, (TxtRecord{{"id", "HELPER-1"}, {"v", "3"}, {"model", "PC"}, {"app", "1.0"}}));
    EXPECT_TRUE(log.has("[server] control listener ready on port " + std::to_string(*server->controlPort())));
    // Matches any line about pairing, so turning off what was never on must not be logged either.
    EXPECT_EQ(log.countPrefix("[server] pairing"), 0u) << log.dump();
}

TEST_F(ControlServerTest, PairingServiceFollowsPairingWanted) {
    makeServer({});
    int dismissals = 0;
    // Counts every call, whether it brings a request or an empty optional, so the zero at the end
    // rules out both.
    server->setOnPairingRequest([&](const std::optional<PairingRequest>&) { ++dismissals; });
    server->setPairingWanted(false);
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return registered("_brevanto._tcp").size() == 1; }));

    server->setPairingWanted(true);
    // Pairing can be switched on while the server runs, and only the pairing listener is added.
    // The control service registered earlier stays as it was.
    ASSERT_TRUE(pumpUntil([&] { return registered("_brevantopair._tcp").size() == 1 && server->pairingPort(); }));
    EXPECT_EQ(registered("_brevantopair._tcp").front().port, *server->pairingPort());
    EXPECT_EQ(registered("_brevantopair._tcp").front().name, "Test Mac");
    EXPECT_EQ(log.count("[server] pairing on"), 1u);

    server->setPairingWanted(true);  // no change: nothing happens
    EXPECT_EQ(log.count("[server] pairing on"), 1u);
    EXPECT_EQ(log.countPrefix("[server] pairing listener ready"), 1u);

    server->setPairingWanted(false);
    // The port is gone as soon as the call returns, while the registration may take a moment
    // longer and is waited for.
    EXPECT_FALSE(server->pairingPort());
    ASSERT_TRUE(pumpUntil([&] { return registered("_brevantopair._tcp").empty(); }));
    EXPECT_EQ(registered("_brevanto._tcp").size(), 1u);
    EXPECT_EQ(log.count("[server] pairing off"), 1u);
    EXPECT_EQ(dismissals, 0);  // no pairing connection was open
}

// MARK: requests and replies

TEST_F(ControlServerTest, RepliesKeepTheirIdsWhenAnsweredOutOfOrder) {
    makeServer({{"PHONE-A", keyOf(1)}});
    HeldRequests requests;
    server->setHandler(requests.handler());
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));

    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    // The ids 7 and 8 are chosen by the phone. Each reply has to carry the id of its own request,
    // which is all the phone has to match them by.
    phone.send(Envelope{7, msg::ping{}});
    phone.send(Envelope{8, msg::audioGet{}});
    // Both requests must be held before either is answered, or the reversed order below could not
    // be forced.
    ASSERT_TRUE(pumpUntil([&] { return requests.held.size() == 2; }));
    EXPECT_TRUE(requests.held[0].message.is<msg::ping>());
    EXPECT_TRUE(requests.held[1].message.is<msg::audioGet>());
    // Requests from one connection carry the same client id.
    EXPECT_EQ(requests.held[0].client, requests.held[1].client);

    // The later request is answered first, so its frame must arrive first, with id 8.
    requests.held[1].reply(msg::done{8});
    requests.held[1].reply(msg::done{99});  // a second answer to the same request goes nowhere
    requests.held[0].reply(msg::pong{});
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() >= 2; }));
    EXPECT_EQ(decoded(phone.frames()[0]), (Envelope{8, msg::done{8}}));
    EXPECT_EQ(decoded(phone.frames()[1]), (Envelope{7, msg::pong{}}));

    // A further round trip shows that the repeated answer was dropped. Had it been sent, it would
    // have reached the phone before this pong, and there would be four frames instead of three.
    phone.send(Envelope{9, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return requests.held.size() == 3; }));
    requests.held[2].reply(msg::pong{});
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() >= 3; }));
    EXPECT_EQ(phone.frames().size(), 3u);
    EXPECT_EQ(decoded(phone.frames()[2]), (Envelope{9, msg::pong{}}));

    EXPECT_TRUE(log.hasPrefix("[control] incoming from 127.0.0.1:"));
    EXPECT_TRUE(log.hasPrefix("[control] connected: TLS 1.2, suite 0xCCAC via ")) << log.dump();
}

TEST_F(ControlServerTest, UndecodableFrameIsLoggedBySizeAndTheConnectionStaysOpen) {
    makeServer({{"PHONE-A", keyOf(1)}});
    server->setHandler(answering());
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));
    auto& phone = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));

    // The logged size is that of the message itself, without the length that precedes it on the
    // wire.
    phone.send("not json at");                          // 11 bytes
    phone.send(R"({"id":1,"message":{"nope":{}}})");     // an unknown message
    // Frames on one connection are read in order, so the answer to this ping proves that both bad
    // frames were already handled. The single reply frame shows that they got no answer.
    phone.send(Envelope{5, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return !phone.frames().empty(); }));
    EXPECT_EQ(decoded(phone.frames()[0]), (Envelope{5, msg::pong{}}));
    EXPECT_EQ(phone.frames().size(), 1u);
    EXPECT_TRUE(log.has("[control] undecodable message (11 bytes)")) << log.dump();
    EXPECT_TRUE(log.has("[control] undecodable message (30 bytes)")) << log.dump();
    EXPECT_FALSE(phone.closed());
}

TEST_F(ControlServerTest, WithoutHandlerFramesAreIgnoredSilently) {
    makeServer({{"PHONE-A", keyOf(1)}});
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));
    auto& phone = connectControl("PHONE-A", keyOf(1));
    // The phone can be ready before the server has noted the connection, so the server's log line
    // is awaited too.
    ASSERT_TRUE(pumpUntil([&] { return phone.ready() && log.hasPrefix("[control] connected"); }));

    phone.send("garbage!");
    phone.send(Envelope{1, msg::ping{}});
    // A zero length after both frames makes the server close, which marks that both were read.
    phone.channel->connection()->send(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(pumpUntil([&] { return log.has("[control] closed unexpected(\"bad length 0\")"); })) << log.dump();
    // Without a handler the frames are not even reported as undecodable, although the first one is
    // no valid message.
    EXPECT_EQ(log.countPrefix("[control] undecodable"), 0u);
    EXPECT_TRUE(phone.frames().empty());
}

// A hello counts only if it names the identity whose key was used in the handshake. Disconnecting
// by identity closes the connections recorded under it and also those with no recorded identity,
// so a phone that gave a false name cannot escape being cut off.
TEST_F(ControlServerTest, HelloRecordsOnlyTheHandshakeIdentity) {
    makeServer({{"PHONE-A", keyOf(1)}, {"PHONE-B", keyOf(2)}, {"PHONE-C", keyOf(3)}});
    std::vector<ClientID> closedClients;
    std::map<std::string, ClientID> clientOf;  // by the id the hello named, per connection
    server->setHandler([&](const Message& message, ClientID client, BrevantoServer::Reply reply) {
        // Keyed by the device name, which differs on each connection. The identity would not do,
        // since B and C both send PHONE-C.
        if (auto* hello = message.get<msg::hello>()) clientOf[hello->deviceName] = client;
        reply(msg::done{0});
    });
    server->setOnClientClosed([&](ClientID client) { closedClients.push_back(client); });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));

    auto& a = connectControl("PHONE-A", keyOf(1));
    auto& b = connectControl("PHONE-B", keyOf(2));
    auto& c = connectControl("PHONE-C", keyOf(3));
    ASSERT_TRUE(pumpUntil([&] { return a.ready() && b.ready() && c.ready(); }));
    a.send(Envelope{1, msg::hello{"PHONE-A", "a"}});
    b.send(Envelope{1, msg::hello{"PHONE-C", "b"}});  // B claims to be C
    c.send(Envelope{1, msg::hello{"PHONE-C", "c"}});
    // One reply from each phone means that every hello has been handled. Disconnecting earlier
    // could also hit C, whose identity would not be recorded yet.
    ASSERT_TRUE(pumpUntil([&] { return a.frames().size() + b.frames().size() + c.frames().size() == 3; }));

    // B's claim was not recorded: closing C's connections leaves B's... and closing A's
    // takes B too, since B never said who it is.
    server->disconnect("PHONE-A");
    ASSERT_TRUE(pumpUntil([&] { return a.closed() && b.closed(); }));
    // Comparing the whole list fixes the order as well and shows that C was not closed.
    EXPECT_EQ(closedClients, (std::vector<ClientID>{clientOf["a"], clientOf["b"]}));
    EXPECT_EQ(log.count("[control] closed "), 2u) << log.dump();

    // C still answers after the others are gone. Its two frames are the reply to the hello and
    // this one.
    c.send(Envelope{2, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return c.frames().size() == 2; }));
    EXPECT_FALSE(c.closed());

    // C's own hello was true, so the connection is found by its identity.
    server->disconnect("PHONE-C");
    ASSERT_TRUE(pumpUntil([&] { return c.closed(); }));
    EXPECT_EQ(closedClients.back(), clientOf["c"]);
}

TEST_F(ControlServerTest, PushesGoToAllOrToOneWithIdZero) {
    // All three phones use the same identity and key, so only the client id can tell their
    // connections apart.
    makeServer({{"PHONE-A", keyOf(1)}});
    std::vector<ClientID> clients;
    std::vector<ClientID> closedClients;
    server->setHandler([&](const Message&, ClientID client, BrevantoServer::Reply reply) {
        clients.push_back(client);
        reply(msg::pong{});
    });
    server->setOnClientClosed([&](ClientID client) { closedClients.push_back(client); });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));

    std::vector<TestPhone*> three;
    // Connected one at a time, each waiting for its reply, so that clients[i] is certain to belong
    // to three[i].
    for (int i = 0; i < 3; ++i) {
        three.push_back(&connectControl("PHONE-A", keyOf(1)));
        ASSERT_TRUE(pumpUntil([&] { return three.back()->ready(); }));
        three.back()->send(Envelope{1, msg::ping{}});
        ASSERT_TRUE(pumpUntil([&] { return three.back()->frames().size() == 1; }));
    }
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_NE(clients[0], clients[1]);
    EXPECT_NE(clients[1], clients[2]);

    // Pushes carry id 0 because they answer no request. Each phone already has its pong, so the
    // push is its second frame.
    server->push(msg::done{42});
    ASSERT_TRUE(pumpUntil([&] {
        return std::all_of(three.begin(), three.end(), [](TestPhone* p) { return p->frames().size() == 2; });
    }));
    for (auto* phone : three) EXPECT_EQ(decoded(phone->frames()[1]), (Envelope{0, msg::done{42}}));

    server->push(msg::done{43}, clients[1]);
    ASSERT_TRUE(pumpUntil([&] { return three[1]->frames().size() == 3; }));
    EXPECT_EQ(decoded(three[1]->frames()[2]), (Envelope{0, msg::done{43}}));

    // Close the first phone; a push to its id sends nothing, and its id is never reused.
    three[0]->channel->close();
    // Waits until the server has noticed the close. Before that, a push to this id might still
    // find the connection.
    ASSERT_TRUE(pumpUntil([&] { return closedClients.size() == 1; }));
    EXPECT_EQ(closedClients[0], clients[0]);
    server->push(msg::done{44}, clients[0]);
    server->push(msg::done{45});
    // The second phone has pong, 42, 43 and 45, the third pong, 42 and 45. The push of 44 to the
    // closed client must not turn up in either count.
    ASSERT_TRUE(pumpUntil([&] { return three[1]->frames().size() == 4 && three[2]->frames().size() == 3; }));
    EXPECT_EQ(decoded(three[2]->frames()[2]), (Envelope{0, msg::done{45}}));

    // To each of a set, the closed one left out: every phone gets the same bytes.
    const Message level = msg::level{0.25f, true, std::nullopt};
    server->pushToEach(level, {clients[2], clients[0], clients[1]});
    ASSERT_TRUE(pumpUntil([&] { return three[1]->frames().size() == 5 && three[2]->frames().size() == 4; }));
    // Compared as text to pin the exact JSON: the missing third value is left out, not written as
    // null. A quarter is exact in binary, so the number prints without rounding.
    EXPECT_EQ(three[1]->frames()[4], R"({"id":0,"message":{"level":{"_0":0.25,"beat":true}}})");
    EXPECT_EQ(three[2]->frames()[3], three[1]->frames()[4]);

    auto& fourth = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return fourth.ready(); }));
    fourth.send(Envelope{1, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return clients.size() == 4; }));
    // Includes the id of the closed phone, so a reused id would be caught.
    for (int i = 0; i < 3; ++i) EXPECT_NE(clients[3], clients[i]);
}

TEST_F(ControlServerTest, UpdateKeysKeepsLiveConnectionsAndRefusesTheOldKey) {
    makeServer({{"PHONE-A", keyOf(1)}});
    server->setHandler(answering());
    server->start();
    // Waits for the first registration as well, so that the one found after the key change belongs
    // to the restarted listener.
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value() && registered("_brevanto._tcp").size() == 1; }));
    const auto oldPort = *server->controlPort();

    auto& live = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return live.ready(); }));

    server->updateKeys({{"PHONE-A", keyOf(9)}});
    // The second ready line marks the restart. The registration must also be single and show the
    // current port, so the test does not go on halfway through the change.
    ASSERT_TRUE(pumpUntil([&] {
        return log.countPrefix("[server] control listener ready on port ") == 2 &&
               registered("_brevanto._tcp").size() == 1 &&
               registered("_brevanto._tcp").front().port == *server->controlPort();
    }));
    EXPECT_EQ(*server->controlPort(), oldPort) << "a restarted listener keeps its port";

    // This connection was set up with the old key and keeps working, since the keys matter only
    // during the handshake.
    live.send(Envelope{3, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return live.frames().size() == 1; }));
    EXPECT_EQ(decoded(live.frames()[0]), (Envelope{3, msg::pong{}}));

    auto& stale = connectControl("PHONE-A", keyOf(1));
    // A refusal can show as a failed setup or as a closed connection, and either ends the wait.
    // The next check then requires that it was the setup that failed.
    ASSERT_TRUE(pumpUntil([&] { return stale.seen->setup.has_value() || stale.closed(); }));
    EXPECT_TRUE(stale.setupFailed());
    ASSERT_TRUE(pumpUntil([&] { return log.hasPrefix("[control] handshake failed: "); })) << log.dump();

    // The new key gets through on the same listener, so the refusal above was due to the old key
    // and not to a listener that was down.
    auto& fresh = connectControl("PHONE-A", keyOf(9));
    ASSERT_TRUE(pumpUntil([&] { return fresh.ready(); }));
    fresh.send(Envelope{4, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return fresh.frames().size() == 1; }));

    // No keys at all: the listener still starts and advertises, under the "none" identity.
    server->updateKeys({});
    ASSERT_TRUE(pumpUntil([&] { return log.countPrefix("[server] control listener ready on port ") == 3; }));
    EXPECT_EQ(registered("_brevanto._tcp").size(), 1u);
    // The open connection outlives a second restart, even though no key is left that would let it
    // connect again.
    live.send(Envelope{5, msg::ping{}});
    ASSERT_TRUE(pumpUntil([&] { return live.frames().size() == 2; }));
}

// A port nobody listens on now, as the system gives them out.
std::uint16_t freePort() {
    // Asking for no particular port lets the system choose one. It is read while the listener
    // holds it and then released for the server to use.
    auto probe = NetworkListener::createOnLoopback(Transport::plainParameters(false));
    // Falls back to 0 when no port was given. If both calls fail, the two zeros are equal and the
    // caller's check for different ports stops the test.
    const std::uint16_t port = probe->port().value_or(0);
    probe->cancel();
    return port;
}

TEST_F(ControlServerTest, ListenersKeepTheirPortsThroughRestartsAndGiveWayWhenTaken) {
    const std::uint16_t pairingPort = freePort();
    const std::uint16_t controlPort = freePort();
    ASSERT_NE(pairingPort, controlPort);
    // Set before makeServer, and left in place so that the second server built below asks for the
    // same two ports.
    firstPairingPort = pairingPort;
    firstControlPort = controlPort;
    makeServer({{"PHONE-A", keyOf(1)}});
    std::vector<std::pair<BrevantoServer::ListenerKind, std::uint16_t>> listening;
    // Collects reports from both kinds of listener in one list, so their number shows how often
    // each was started.
    server->setOnListening([&](BrevantoServer::ListenerKind kind, std::uint16_t port) {
        listening.emplace_back(kind, port);
    });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return listening.size() == 2; })) << log.dump();
    EXPECT_EQ(server->pairingPort(), pairingPort);
    EXPECT_EQ(server->controlPort(), controlPort);

    // New keys, and pairing off and on again: the same ports, reported again.
    server->updateKeys({{"PHONE-A", keyOf(1)}, {"PHONE-B", keyOf(2)}});
    // Turned off and on without waiting in between. The listener has to get its old port back
    // although it was released only a moment ago.
    server->setPairingWanted(false);
    server->setPairingWanted(true);
    // Two reports from the start and two more: one for the control listener, restarted by the new
    // keys, and one for the pairing listener, restarted by the switch.
    ASSERT_TRUE(pumpUntil([&] { return listening.size() == 4; })) << log.dump();
    EXPECT_EQ(listening[2], std::make_pair(BrevantoServer::ListenerKind::control, controlPort));
    EXPECT_EQ(listening[3], std::make_pair(BrevantoServer::ListenerKind::pairing, pairingPort));
    EXPECT_EQ(registered("_brevanto._tcp").front().port, controlPort);
    // PHONE-B exists only in the new keys, so its handshake shows that the restarted listener uses
    // them.
    auto& phone = connectControl("PHONE-B", keyOf(2));
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));

    // Someone else holds the control port while the listener is down: it takes another and says so.
    server->stop();
    auto squatter = NetworkListener::createOnLoopback(Transport::plainParameters(false), controlPort);
    makeServer({{"PHONE-A", keyOf(1)}});
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value() && server->pairingPort().has_value(); }));
    EXPECT_NE(*server->controlPort(), controlPort);
    // The ports are handled separately, so losing the control port does not move the pairing
    // listener.
    EXPECT_EQ(*server->pairingPort(), pairingPort);
    // Exactly one line: the server gives up the wanted port after one report and moves on.
    EXPECT_EQ(log.countPrefix("[server] control port " + std::to_string(controlPort) + " not available ("), 1u)
        << log.dump();
    EXPECT_EQ(log.countPrefix("[server] pairing port "), 0u);
    squatter->cancel();
}

TEST_F(ControlServerTest, FailedHandshakeLogsThenClosesThenReports) {
    makeServer({{"PHONE-A", keyOf(1)}});
    std::vector<std::string> order;
    // The two log lines and the callback go into one list, so their order relative to each other
    // can be checked.
    server->setLog([&](const std::string& line) {
        if (line.rfind("[control] handshake failed: ", 0) == 0) order.push_back("failed");
        // The prefix "[control] closed " is 17 characters long, so what is kept is the reason. It
        // is empty when the connection closed without an error.
        if (line.rfind("[control] closed ", 0) == 0) order.push_back("closed:" + line.substr(17));
    });
    server->setOnClientClosed([&](ClientID) { order.push_back("onClientClosed"); });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));

    // The key is the right one but the identity is unknown, and that alone must make the handshake
    // fail.
    auto& stranger = connectControl("PHONE-X", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order[0], "failed");
    EXPECT_NE(order[1], "closed:");  // closed with the handshake's error
    EXPECT_EQ(order[2], "onClientClosed");
    // The phone learns of the failure in its own time, so its side is awaited separately from the
    // server's three events.
    ASSERT_TRUE(pumpUntil([&] { return stranger.seen->setup.has_value(); }));
    EXPECT_TRUE(stranger.setupFailed());
}

TEST_F(ControlServerTest, StopAndCloseAllCloseControlConnections) {
    makeServer({{"PHONE-A", keyOf(1)}});
    int closedCount = 0;
    server->setOnClientClosed([&](ClientID) { ++closedCount; });
    server->start();
    ASSERT_TRUE(pumpUntil([&] { return server->controlPort().has_value(); }));
    auto& first = connectControl("PHONE-A", keyOf(1));
    // The server's own log line is awaited because only a connection it already knows can be
    // closed by the call below.
    ASSERT_TRUE(pumpUntil([&] { return first.ready() && log.hasPrefix("[control] connected"); }));

    server->closeAllControlChannels();
    // Closed on the connection's queue, after whatever it had delivered.
    EXPECT_EQ(closedCount, 0);
    ASSERT_TRUE(pumpUntil([&] { return closedCount == 1 && first.closed(); }));

    // Closing the channels leaves the listener running, so a new phone can still connect.
    auto& second = connectControl("PHONE-A", keyOf(1));
    ASSERT_TRUE(pumpUntil([&] { return second.ready() && log.countPrefix("[control] connected") == 2; }));
    server->stop();
    // Stopping goes further than closing the channels: it ends the open connection and also
    // withdraws every registered service, control and pairing alike.
    ASSERT_TRUE(pumpUntil([&] { return closedCount == 2 && second.closed() && registry->registered().empty(); }));
}

}  // namespace
}  // namespace brevanto::test
