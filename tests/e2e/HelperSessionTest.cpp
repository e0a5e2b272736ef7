// A phone finds the helper, pairs, connects with its key and uses the session; wrong keys
// stay out, and a forgotten phone is cut off. Everything runs over 127.0.0.1 with the
// real server, the central model and the private Secret Service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HelperFixture.h"
#include "wire/BrevantoService.h"

namespace brevanto::e2e {
namespace {

using HelperSession = HelperFixture;

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::vector<std::string> idsOf(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

// `done` with a duration, or the controller's failure with its text; nothing else.
void expectDoneOrFailure(const Message& reply) {
    if (const auto* done = reply.get<msg::done>()) {
        EXPECT_GE(done->micros, 0);
    } else if (const auto* failure = reply.get<msg::failure>()) {
        EXPECT_FALSE(failure->value.empty()) << "a failure without a reason";
    } else {
        ADD_FAILURE() << "neither done nor failure: " << reply.name();
    }
}

TEST_F(HelperSession, ANewPhoneFindsTheHelperPairsAndItsKeyLandsInTheSecretService) {
    const std::string helperID = onMain([](HelperModel& m) { return m.helperID(); });

    Pending<Result<HelperBrowser::First>> search(changes);
    browser->first(std::string(BrevantoService::pairingType), kWait, search.completion());
    const auto first = search.get();
    ASSERT_TRUE(first) << first.error().description();
    const HelperBrowser::Found& found = first.value().found;
    EXPECT_EQ(found.name, kHelperName);
    EXPECT_EQ(found.helperID, helperID);
    EXPECT_EQ(found.txt.count("model"), 1u);
    EXPECT_EQ(found.txt.count("app"), 1u);
    EXPECT_EQ(found.txt.at("v"), "3");
    EXPECT_EQ(found.endpoint.host, "127.0.0.1");
    EXPECT_TRUE(keychainDevices().empty());

    const PairingResult result = pair("PHONE-A", "Anna's iPhone");
    EXPECT_EQ(result.peerID, helperID);
    EXPECT_EQ(result.peerName, kHelperName);
    ASSERT_EQ(result.key.bytes().size(), 32u);

    // The key is in the Secret Service, read back by a store of its own.
    const auto stored = keychainDevices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "PHONE-A");
    EXPECT_EQ(stored[0].name, "Anna's iPhone");
    EXPECT_EQ(stored[0].key, result.key.copyBytes()) << "the two ends hold different keys";
    EXPECT_GT(stored[0].pairedAt, 0);
    EXPECT_EQ(onMain([](HelperModel& m) { return *m.devices; }), stored);

    // Neither the code nor the key ever reaches the log.
    const std::string keyHex = hex(result.key.copyBytes());
    ASSERT_EQ(lastCode.size(), 6u);
    for (const auto& line : log->all()) {
        EXPECT_EQ(line.find(lastCode), std::string::npos) << line;
        EXPECT_EQ(line.find(keyHex), std::string::npos) << line;
    }

    // With that key the phone gets in over TLS and is greeted.
    auto anna = phone("PHONE-A", result.key);
    const auto connected = anna->connect();
    ASSERT_TRUE(connected) << connected.error().description();
    EXPECT_EQ(phoneLoop->call([&] { return anna->client->tls(); }), "TLS 1.2, suite 0xCCAC");
    EXPECT_NE(phoneLoop->call([&] { return anna->client->route(); }).find("(loopback)"), std::string::npos);

    EXPECT_EQ(anna->answer(msg::hello{"PHONE-A", "Anna's iPhone"}),
              Message(msg::welcome{kHelperName, kSystemVersion, BrevantoService::version}));
    EXPECT_EQ(connectedNames(), std::vector<std::string>{"Anna's iPhone"});
    EXPECT_EQ(anna->answer(msg::ping{}), Message(msg::pong{}));
}

// A tool given the control port once keeps reaching the helper: each pairing and each
// forgotten phone restarts the listener, on the port it had.
TEST_F(HelperSession, TheControlPortStaysThroughPairingsAndForgetting) {
    const auto before = server->controlPort();
    ASSERT_TRUE(before.has_value());
    const PairingResult a = pair("PHONE-A", "Anna");
    const PairingResult b = pair("PHONE-B", "Ben");
    EXPECT_EQ(controlEndpoint().port, *before);
    onMain([](HelperModel& m) { m.forget("PHONE-A"); });
    controlListenerRestarts();
    EXPECT_EQ(controlEndpoint().port, *before);

    std::size_t ready = 0;
    for (const auto& line : log->all()) {
        if (line.rfind("[server] control listener ready on port ", 0) != 0) continue;
        ++ready;
        EXPECT_EQ(line, "[server] control listener ready on port " + std::to_string(*before));
    }
    EXPECT_EQ(ready, 4u) << log->dump();
    auto ben = helloPhone("PHONE-B", b.key, "Ben");
    EXPECT_EQ(ben->answer(msg::ping{}), Message(msg::pong{}));
    (void)a;
}

TEST_F(HelperSession, APairedPhoneSetsTheVolumeWatchesLevelsAndReceivesPushes) {
    const PairingResult a = pair("PHONE-A", "Anna");
    const PairingResult b = pair("PHONE-B", "Ben");
    auto anna = helloPhone("PHONE-A", a.key, "Anna");
    auto ben = helloPhone("PHONE-B", b.key, "Ben");
    EXPECT_EQ(connectedNames(), (std::vector<std::string>{"Anna", "Ben"}));

    // The volume is set, or the controller says why not; the command is logged with its outcome.
    const Message volume = anna->answer(msg::volumeSet{0.4f});
    expectDoneOrFailure(volume);
    const std::string outcome = volume.is<msg::failure>() ? volume.get<msg::failure>()->value : "ok";
    EXPECT_EQ(log->count("[cmd] ", "\xE2\x86\x92 " + outcome + " in "), 1u) << log->dump();

    // Anna watches levels: the meter runs, and what it measures reaches her as a push (id 0).
    EXPECT_TRUE(anna->answer(msg::watchLevels{true}).is<msg::done>());
    EXPECT_TRUE(onMain([](HelperModel& m) { return m.meter()->running(); })) << "the meter did not start";
    const SoundBands bands{0.5f, 0.25f, 0.125f, 0.75f};
    onMain([&](HelperModel& m) { m.meter()->onLevel(0.42f, true, bands); });
    ASSERT_TRUE(changes->waitUntil([&] { return anna->pushesOf<msg::level>().size() == 1; }));
    EXPECT_EQ(anna->pushesOf<msg::level>()[0], (msg::level{0.42f, true, bands}));

    // A state change goes to every phone. It leaves after the level did, so Ben, who does not
    // watch levels, has it and no level.
    const std::vector<SwitchState> states{{MacSwitch::keepAwake, true, false}};
    onMain([&](HelperModel& m) { m.switches()->onChange(states); });
    ASSERT_TRUE(changes->waitUntil([&] {
        return anna->pushesOf<msg::switches>().size() == 1 && ben->pushesOf<msg::switches>().size() == 1;
    }));
    EXPECT_EQ(ben->pushesOf<msg::switches>()[0].value, states);
    EXPECT_EQ(ben->pushNames(), std::vector<std::string>{"switches"});
    EXPECT_EQ(anna->pushNames(), (std::vector<std::string>{"level", "switches"}));

    // Once Anna stops watching, the meter stops and levels no longer reach her.
    EXPECT_TRUE(anna->answer(msg::watchLevels{false}).is<msg::done>());
    EXPECT_FALSE(onMain([](HelperModel& m) { return m.meter()->running(); })) << "the meter still runs";
    onMain([&](HelperModel& m) {
        m.meter()->onLevel(0.9f, false, bands);
        m.switches()->onChange({});
    });
    ASSERT_TRUE(changes->waitUntil([&] { return anna->pushesOf<msg::switches>().size() == 2; }));
    EXPECT_EQ(anna->pushesOf<msg::level>().size(), 1u);

    // Requests keep their own ids: a ping after all this is still answered.
    EXPECT_EQ(ben->answer(msg::ping{}), Message(msg::pong{}));

    // A phone that goes is no longer shown as connected.
    ben.reset();
    EXPECT_TRUE(changes->waitUntil([&] { return connectedNames() == std::vector<std::string>{"Anna"}; }));
}

TEST_F(HelperSession, AWrongKeyOrAnUnknownIdentityCannotConnect) {
    const PairingResult a = pair("PHONE-A", "Anna");

    struct Case {
        const char* what;
        std::string identity;
        SymmetricKey key;
    };
    const Case cases[] = {
        {"the paired identity with a wrong key", "PHONE-A", SymmetricKey(Bytes(32, 0x5A))},
        {"an unknown identity with the paired key", "PHONE-X", a.key},
        {"an unknown identity with a key of its own", "PHONE-X", SymmetricKey(Bytes(32, 0x11))},
        {"the paired key one byte short", "PHONE-A", SymmetricKey(std::span(a.key.bytes().data(), 31))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t failedBefore = log->countStarting("[control] handshake failed");
        auto intruder = phone(c.identity, c.key);
        const auto connected = intruder->connect();
        EXPECT_FALSE(connected) << "connected";
        if (connected) {
            // Had it got in, it must at least not be served.
            EXPECT_FALSE(intruder->ask(msg::ping{}, std::chrono::seconds(2)));
        }
        EXPECT_TRUE(changes->waitUntil(
            [&] { return log->countStarting("[control] handshake failed") == failedBefore + 1; }))
            << log->dump();
    }
    EXPECT_TRUE(connectedNames().empty());

    // The paired phone itself is still let in.
    auto anna = helloPhone("PHONE-A", a.key, "Anna");
    EXPECT_EQ(anna->answer(msg::ping{}), Message(msg::pong{}));
}

TEST_F(HelperSession, ForgettingAPhoneClosesItsConnectionAndRefusesItsKeyAfterwards) {
    const PairingResult a = pair("PHONE-A", "Anna");
    const PairingResult b = pair("PHONE-B", "Ben");
    auto anna = helloPhone("PHONE-A", a.key, "Anna");
    auto ben = helloPhone("PHONE-B", b.key, "Ben");

    onMain([](HelperModel& m) { m.forget("PHONE-A"); });
    controlListenerRestarts();

    EXPECT_TRUE(changes->waitUntil([&] { return anna->closed(); })) << "the forgotten phone is still connected";
    EXPECT_TRUE(changes->waitUntil([&] { return connectedNames() == std::vector<std::string>{"Ben"}; }));
    EXPECT_FALSE(ben->closed());
    EXPECT_EQ(ben->answer(msg::ping{}), Message(msg::pong{}));

    // Gone from the Secret Service and from the model.
    EXPECT_EQ(idsOf(keychainDevices()), std::vector<std::string>{"PHONE-B"});
    EXPECT_EQ(idsOf(onMain([](HelperModel& m) { return *m.devices; })), std::vector<std::string>{"PHONE-B"});

    // Its key no longer opens the control service; the other phone's still does.
    auto again = phone("PHONE-A", a.key);
    EXPECT_FALSE(again->connect()) << "a forgotten phone got in";
    auto benAgain = helloPhone("PHONE-B", b.key, "Ben");
    EXPECT_EQ(benAgain->answer(msg::ping{}), Message(msg::pong{}));
}

}  // namespace
}  // namespace brevanto::e2e
