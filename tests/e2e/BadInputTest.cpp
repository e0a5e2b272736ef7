// Broken frames from a paired phone over a live TLS connection: the helper drops or closes
// that one connection as the framing rules say, keeps serving the other phones and keeps
// every pairing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HelperFixture.h"

namespace brevanto::e2e {
namespace {

using BadInput = HelperFixture;

struct Case {
    const char* what;
    std::function<void(RawPhone&)> send;
    // What the helper does with the connection: closes it (with this reason in its log
    // line), or keeps it and answers the next request.
    bool closes;
    std::string reason;
    // The line the helper logs for the frame.
    std::string logged;
};

std::vector<Case> cases() {
    const std::string ping = encodeEnvelope(Envelope{7, msg::ping{}});
    const auto half = ping.size() / 2;
    const std::string unknown = R"({"id":5,"message":{"selfDestruct":{}}})";
    return {
        {"an undecodable frame", [](RawPhone& p) { p.sendFrame("not json at!"); }, false, "",
         "[control] undecodable message (12 bytes)"},
        {"an envelope naming no known message", [unknown](RawPhone& p) { p.sendFrame(unknown); }, false, "",
         "[control] undecodable message (" + std::to_string(unknown.size()) + " bytes)"},
        {"a zero-length frame", [](RawPhone& p) { p.sendRaw(lengthPrefix(0)); }, true, "bad length 0", ""},
        {"a length over the limit", [](RawPhone& p) { p.sendRaw(lengthPrefix(16777217)); }, true,
         "bad length 16777217", ""},
        {"a length near 4 GiB", [](RawPhone& p) { p.sendRaw(lengthPrefix(0xFFFFFFFFu)); }, true,
         "bad length 4294967295", ""},
        {"a frame cut mid-way, finished later",
         [ping, half](RawPhone& p) {
             Bytes head = lengthPrefix(static_cast<std::uint32_t>(ping.size()));
             head.insert(head.end(), ping.begin(), ping.begin() + static_cast<std::ptrdiff_t>(half));
             p.sendRaw(std::move(head));
             p.sendRaw(Bytes(ping.begin() + static_cast<std::ptrdiff_t>(half), ping.end()));
         },
         false, "", ""},
        {"a frame cut mid-way, then the phone goes",
         [ping, half](RawPhone& p) {
             Bytes head = lengthPrefix(static_cast<std::uint32_t>(ping.size()));
             head.insert(head.end(), ping.begin(), ping.begin() + static_cast<std::ptrdiff_t>(half));
             p.sendRaw(std::move(head));
             p.channel->close();
         },
         true, "", ""},
    };
}

TEST_F(BadInput, TheHelperDropsOrClosesOnlyThatConnectionAndKeepsServingAndPairings) {
    const PairingResult a = pair("PHONE-A", "Anna");
    const PairingResult b = pair("PHONE-B", "Ben");
    auto ben = helloPhone("PHONE-B", b.key, "Ben");
    const std::uint16_t port = controlEndpoint().port;

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        RawPhone raw(changes, port, "PHONE-A", a.key);
        ASSERT_TRUE(changes->waitUntil([&] { return raw.ready() || raw.setupFailed(); }));
        ASSERT_TRUE(raw.ready()) << "the raw phone could not connect";
        raw.send(Envelope{1, msg::hello{"PHONE-A", "Raw"}});
        ASSERT_TRUE(changes->waitUntil([&] { return raw.envelopeWithID(1).has_value(); }));
        EXPECT_TRUE(raw.envelopeWithID(1)->message.is<msg::welcome>());
        EXPECT_EQ(connectedNames(), (std::vector<std::string>{"Ben", "Raw"}));

        const std::size_t closedBefore = log->countStarting("[control] closed");
        c.send(raw);

        if (c.closes) {
            EXPECT_TRUE(changes->waitUntil([&] { return raw.closed(); })) << "the connection stayed open";
            ASSERT_TRUE(changes->waitUntil([&] { return log->countStarting("[control] closed") == closedBefore + 1; }))
                << log->dump();
            if (!c.reason.empty()) {
                EXPECT_EQ(log->count("[control] closed", c.reason), 1u) << log->dump();
            }
            EXPECT_TRUE(changes->waitUntil([&] { return connectedNames() == std::vector<std::string>{"Ben"}; }));
        } else {
            if (!c.logged.empty()) {
                EXPECT_TRUE(changes->waitUntil([&] { return log->countStarting(c.logged) == 1; })) << log->dump();
            }
            // The connection is still served: the next request gets its reply, and a push
            // reaches it as an envelope with id 0.
            if (std::string(c.what).find("cut") == std::string::npos) raw.send(Envelope{7, msg::ping{}});
            ASSERT_TRUE(changes->waitUntil([&] { return raw.envelopeWithID(7).has_value(); }))
                << "no reply after the bad frame\n"
                << log->dump();
            EXPECT_TRUE(raw.envelopeWithID(7)->message.is<msg::pong>());
            const std::vector<SwitchState> states{{MacSwitch::darkMode, true, false}};
            onMain([&](HelperModel& m) { m.switches()->onChange(states); });
            ASSERT_TRUE(changes->waitUntil([&] { return raw.envelopeWithID(0).has_value(); }));
            EXPECT_EQ(raw.envelopeWithID(0)->message, Message(msg::switches{states}));
            EXPECT_FALSE(raw.closed());
            EXPECT_EQ(log->countStarting("[control] closed"), closedBefore);
        }

        // The other phone was never disturbed, and no pairing was lost.
        EXPECT_FALSE(ben->closed());
        EXPECT_EQ(ben->answer(msg::ping{}), Message(msg::pong{}));
        EXPECT_EQ(keychainDevices().size(), 2u);
        EXPECT_EQ(onMain([](HelperModel& m) { return m.devices->size(); }), 2u);
    }

    // The phone that sent all this is still paired and gets in with the kit's client.
    auto anna = helloPhone("PHONE-A", a.key, "Anna");
    EXPECT_EQ(anna->answer(msg::ping{}), Message(msg::pong{}));
}

}  // namespace
}  // namespace brevanto::e2e
