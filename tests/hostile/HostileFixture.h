#pragma once

// A real server on loopback with two paired phones' keys and a handler that answers a ping
// with a pong and anything else with `done`, for tests of peers that do not play by the rules.

#include <cstdint>

#include "../server/ServerTestSupport.h"
#include "RawPeer.h"

namespace brevanto::test {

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

    int requestsServed = 0;
    std::uint32_t lastPing = 0;
};

}  // namespace brevanto::test
