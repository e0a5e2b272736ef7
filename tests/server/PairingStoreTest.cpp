// A new phone's key is kept before the phone hears it is paired: a key that cannot be kept
// is a rejection, never a pairing the helper cannot honour. Loopback sockets, virtual time.

#include "ServerTestSupport.h"

namespace brevanto::test {
namespace {

class PairingStoreTest : public ServerFixture {
protected:
    void SetUp() override {
        makeServer({}, true);
        server->setOnPairingRequest([this](const std::optional<PairingRequest>& request) { requests.push_back(request); });
        server->setOnPaired([this](const PairingResult& result) { paired.push_back(result); });
        server->setStorePaired([this](const PairingResult& result, BrevantoServer::StoredHandler done) {
            toStore.push_back(result);
            stored = std::move(done);
        });
        server->start();
        ASSERT_TRUE(pumpUntil([&] { return server->pairingPort().has_value(); }));
    }

    // Start, reveal, a valid confirmation and the user's approval: the key is then stored.
    TestPhone& runToStore(PairingInitiator& initiator) {
        auto& phone = connectPairing();
        EXPECT_TRUE(pumpUntil([&] { return phone.ready(); }));
        phone.send(initiator.start());
        EXPECT_TRUE(pumpUntil([&] { return phone.frames().size() == 1; }));
        phone.send(initiator.handle(PairingMessage::decode(phone.frames().at(0))));
        EXPECT_TRUE(pumpUntil([&] { return !requests.empty(); })) << log.dump();
        phone.send(initiator.confirm(initiator.code()->digits()));
        EXPECT_TRUE(pumpUntil([&] { return requests.size() == 2; }));
        server->allowPairing();
        EXPECT_TRUE(pumpUntil([&] { return static_cast<bool>(stored); }));
        return phone;
    }

    std::vector<std::optional<PairingRequest>> requests;
    std::vector<PairingResult> paired;
    std::vector<PairingResult> toStore;
    BrevantoServer::StoredHandler stored;
};

TEST_F(PairingStoreTest, ThePhoneHearsAcceptedOnlyOnceItsKeyIsKept) {
    PairingInitiator initiator("PHONE-1", "Anna's iPhone");
    auto& phone = runToStore(initiator);
    ASSERT_EQ(toStore.size(), 1u);
    EXPECT_EQ(toStore[0].peerID, "PHONE-1");

    // While the key is being stored the phone has no answer, and the panel's buttons change
    // nothing: the store's answer decides.
    loop->advanceBy(seconds(5));
    server->declinePairing();
    server->allowPairing();
    loop->runUntilIdle();
    EXPECT_EQ(phone.frames().size(), 1u);
    EXPECT_TRUE(paired.empty());
    EXPECT_FALSE(log.hasPrefix("[pairing] paired with"));

    stored(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    const PairingResult phoneSide = initiator.finish(PairingMessage::decode(phone.frames().at(1)));
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].key, phoneSide.key);
    EXPECT_TRUE(log.has("[pairing] paired with Anna's iPhone (PHONE-1)"));
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back()) << "the code is still shown";
}

TEST_F(PairingStoreTest, AKeyThatCannotBeKeptRejectsThePhoneAndPairsNothing) {
    PairingInitiator initiator("PHONE-2", "Ben");
    auto& phone = runToStore(initiator);

    // A completion may come from any thread and more than once; the first counts.
    const std::string why = "Keychain error -25291: No keychain is available. You may need to restart your computer.";
    stored(why);
    stored(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    const PairingMessage answer = PairingMessage::decode(phone.frames().at(1));
    const auto* rejected = answer.get<PairingMessage::rejected>();
    ASSERT_TRUE(rejected) << answer.caseName();
    EXPECT_EQ(rejected->reason, "failed");
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));

    EXPECT_TRUE(paired.empty());
    EXPECT_TRUE(log.has("[pairing] not paired with Ben (PHONE-2): " + why)) << log.dump();
    EXPECT_FALSE(log.hasPrefix("[pairing] paired with"));
    // The code is gone from the panel, and the helper's failure is not the phone's.
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back());
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
}

// A peer's text in a log line keeps at most 256 characters, cut between characters.
TEST(LogSafeLength, LongTextIsCutAfter256CharactersAndMarked) {
    EXPECT_EQ(logSafe(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(logSafe(std::string(257, 'a')), std::string(256, 'a') + "\xE2\x80\xA6[cut]");
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    std::string kept;
    for (int i = 0; i < 256; ++i) kept += "\xC3\xA9";
    EXPECT_EQ(logSafe(accents), kept + "\xE2\x80\xA6[cut]");
    // Replaced control characters count as one character each.
    EXPECT_EQ(logSafe(std::string(300, '\n')).size(), 256u * 3 + 8);
    // Only log lines are cut: a lossy decode keeps the whole text.
    EXPECT_EQ(decodeUtf8Lossy(accents), accents);
    EXPECT_EQ(decodeUtf8Lossy(std::string(300, 'a') + "\xFF"), std::string(300, 'a') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brevanto::test
