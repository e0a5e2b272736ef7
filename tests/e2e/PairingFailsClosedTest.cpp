// A phone is told it is paired only once its key is kept. Here the keychain refuses every
// write, as one does with no Secret Service: the phone is rejected, the log says why, and the
// panel shows nothing new as paired. Over 127.0.0.1 with the real server and model.
#include <gtest/gtest.h>

#include "HelperFixture.h"
#include "link/KeychainError.h"
#include "link/MemoryStore.h"
#include "phone/PairingClient.h"
#include "wire/BrevantoService.h"

namespace brevanto::e2e {
namespace {

// Reads work; every write is refused the way a missing Secret Service refuses it.
class NoKeychain final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return inner.data(key); }
    void set(const Bytes&, const std::string&) override { throw KeychainError(KeychainError::notAvailable); }
    void remove(const std::string& key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return inner.keys(); }
    MemoryStore inner;
};

class PairingFailsClosed : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        environment.keychain = [store = store] { return store; };
    }
    std::shared_ptr<NoKeychain> store = std::make_shared<NoKeychain>();
};

TEST_F(PairingFailsClosed, APhoneWhoseKeyCannotBeKeptIsRejectedAndNothingIsPaired) {
    Pending<Result<HelperBrowser::First>> found(changes);
    browser->first(std::string(BrevantoService::pairingType), kWait, found.completion());
    auto first = found.get();
    ASSERT_TRUE(first) << first.error().description();

    auto client = phoneLoop->call([&] {
        return PairingClient::create(phoneLoop->loop, first.value().found.endpoint, "PHONE-Z", "Zoe's iPhone", false);
    });
    Pending<Result<std::string>> connected(changes);
    phoneLoop->call([&] { client->connect(connected.completion()); });
    ASSERT_TRUE(connected.get());
    ASSERT_TRUE(changes->waitUntil([&] { return onMain([](HelperModel& m) { return m.pairing->has_value(); }); }));
    const auto code = onMain([](HelperModel& m) { return std::string((*m.pairing)->code.digits()); });

    Pending<Result<PairingResult>> confirmed(changes);
    phoneLoop->call([&] { client->confirm(code, confirmed.completion()); });
    ASSERT_TRUE(changes->waitUntil([&] {
        return onMain([](HelperModel& m) { return m.pairing->has_value() && (*m.pairing)->codeMatched; });
    }));
    onMain([](HelperModel& m) { m.server()->allowPairing(); });

    const auto result = confirmed.get();
    ASSERT_FALSE(result) << "the phone was told it is paired although its key is lost\n" << log->dump();
    EXPECT_EQ(result.error().description(), "rejected(\"failed\")");
    phoneLoop->call([&] { client.reset(); });

    const std::string why = KeychainError(KeychainError::notAvailable).description();
    ASSERT_TRUE(changes->waitUntil([&] { return log->count("[pairing] not paired with Zoe's iPhone (PHONE-Z): ", why) == 1; }))
        << log->dump();
    EXPECT_EQ(log->count("[keychain] could not save Zoe's iPhone: ", why), 1u);
    EXPECT_EQ(log->countStarting("[pairing] paired with"), 0u);
    // Nothing shows as paired, and the code is gone from the panel.
    ASSERT_TRUE(changes->waitUntil([&] { return !onMain([](HelperModel& m) { return m.pairing->has_value(); }); }));
    EXPECT_TRUE(onMain([](HelperModel& m) { return m.devices->empty(); }));
    EXPECT_TRUE(store->keys().empty());
}

}  // namespace
}  // namespace brevanto::e2e
