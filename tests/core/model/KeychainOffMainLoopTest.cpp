// The paired-device store behind a Secret Service that prompts or hangs: its calls run on a
// thread of their own, the main loop keeps serving, and every wait ends after its bound.
// The main loop runs on virtual time; the keychain's thread is real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ModelFakes.h"
#include "core/settings/KeychainQueue.h"
#include "link/KeychainError.h"
#include "runtime/SerialQueue.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// Writes (and, when asked, removals) wait until the test lets them go or the store is told to
// cancel them, as a keyring that shows a password prompt nobody answers does.
class HangingStore final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return inner.data(key); }
    void set(const Bytes& bytes, const std::string& key) override {
        hang();
        inner.set(bytes, key);
    }
    void remove(const std::string& key) override {
        if (hangRemovals) {
            try {
                hang();
            } catch (const KeychainError&) {
                return;  // removal never reports
            }
        }
        inner.remove(key);
    }
    std::vector<std::string> keys() const override { return inner.keys(); }
    void cancelPending() override {
        std::lock_guard guard(lock);
        ++cancels;
        cancelled = true;
        changed.notify_all();
    }

    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    bool waitUntilHanging() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return hanging; });
    }
    int cancelCount() {
        std::lock_guard guard(lock);
        return cancels;
    }

    MemoryStore inner;
    bool hangRemovals = false;

private:
    void hang() {
        std::unique_lock guard(lock);
        hanging = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released || cancelled; });
        hanging = false;
        if (!released) throw KeychainError(KeychainError::interactionNotAllowed);
    }

    std::mutex lock;
    std::condition_variable changed;
    bool hanging = false;
    bool released = false;
    bool cancelled = false;
    int cancels = 0;
};

class KeychainOffMainLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<HelperModel> startedModel() {
        auto env = fakes.environment();
        env.keychain = [this] { return store; };
        env.keychainQueue = keychainQueue;
        auto model = std::make_shared<HelperModel>(std::move(env));
        model->start();
        fakes.loop->runUntilIdle();
        fakes.recorder->clear();
        return model;
    }

    // Lets the keychain's thread finish what it holds and brings its answers to the main loop.
    void drainKeychain() {
        fakes.loop->runUntilIdle();
        keychainQueue->flush();
        fakes.loop->runUntilIdle();
    }

    void TearDown() override {
        store->release();
        drainKeychain();
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HangingStore> store = std::make_shared<HangingStore>();
    std::shared_ptr<SerialQueue> keychainQueue = SerialQueue::create("brevanto.keychain");
};

TEST_F(KeychainOffMainLoopTest, APromptNobodyAnswersHoldsNeitherTheMainLoopNorThePhoneForever) {
    PairedDeviceStore(std::shared_ptr<SecretStore>(&store->inner, [](SecretStore*) {}))
        .save(device("phone-1", "First", 10, 0x01));
    auto model = startedModel();
    ASSERT_EQ(model->devices->size(), 1u);

    std::vector<ErrorText> answers;
    fakes.server->storePaired(PairingResult{"phone-2", "Second", SymmetricKey(Bytes(32, 0x02))},
                              [&](ErrorText error) { answers.push_back(error); });
    fakes.loop->runUntilIdle();
    ASSERT_TRUE(store->waitUntilHanging());

    // The keychain waits for its prompt; phones are still answered meanwhile.
    std::vector<Message> replies;
    model->handle(msg::ping{}, ClientID{7}, [&](Message reply) { replies.push_back(std::move(reply)); });
    fakes.loop->runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<msg::pong>());
    EXPECT_TRUE(answers.empty());

    fakes.loop->advanceBy(KeychainQueue::saveWait - milliseconds(1));
    EXPECT_TRUE(answers.empty());
    fakes.loop->advanceBy(milliseconds(1));
    const std::string timedOut = "the keychain did not answer within 30 s";
    EXPECT_THAT(answers, ElementsAre(ErrorText(timedOut)));
    EXPECT_EQ(store->cancelCount(), 1) << "the prompt under way was not cancelled";
    EXPECT_THAT(logs.lines(), ElementsAre("[keychain] could not save Second: " + timedOut));

    // The cancelled call's late answer changes nothing: the phone was told no, so it is not paired.
    drainKeychain();
    EXPECT_EQ(answers.size(), 1u);
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_EQ(model->devices->front().id, "phone-1");
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1"));
}

TEST_F(KeychainOffMainLoopTest, AForgottenPhoneIsShutOutEvenWhenTheKeychainDoesNotAnswer) {
    PairedDeviceStore(std::shared_ptr<SecretStore>(&store->inner, [](SecretStore*) {}))
        .save(device("phone-1", "First", 10, 0x01));
    store->hangRemovals = true;
    auto model = startedModel();

    model->forget("phone-1");
    ASSERT_TRUE(store->waitUntilHanging());
    fakes.loop->runUntilIdle();
    EXPECT_THAT(fakes.recorder->events, ::testing::IsEmpty());

    fakes.loop->advanceBy(KeychainQueue::readWait);
    EXPECT_THAT(fakes.recorder->events,
                ElementsAre("log: [keychain] paired phones not read again: the keychain did not answer within 10 s; "
                            "keeping the 0 known",
                            "server.updateKeys ", "server.disconnect phone-1"));
    EXPECT_TRUE(model->devices->empty());
}

TEST_F(KeychainOffMainLoopTest, ASavedPhoneIsInTheServerBeforeItHearsItIsPaired) {
    store->release();
    auto model = startedModel();

    std::vector<std::string> order;
    fakes.server->storePaired(PairingResult{"phone-3", "Third", SymmetricKey(Bytes(32, 0x03))},
                              [&](ErrorText error) {
                                  order.push_back(error ? *error : "stored");
                              });
    // Nothing happens on the caller's thread: the answer is a later main-loop job.
    EXPECT_TRUE(order.empty());
    drainKeychain();
    EXPECT_THAT(order, ElementsAre("stored"));
    EXPECT_THAT(fakes.recorder->events, ElementsAre("server.updateKeys phone-3"));
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_EQ(model->devices->front().id, "phone-3");
}

// A keyring that locks while the helper runs: listing and reading fail the way the Secret
// Service fails them then, while the plain reads answer nothing, as if no phone were paired.
class LockingStore final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return locked ? std::nullopt : inner.data(key); }
    void set(const Bytes& bytes, const std::string& key) override { inner.set(bytes, key); }
    void remove(const std::string& key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return locked ? std::vector<std::string>{} : inner.keys(); }
    std::vector<std::string> checkedKeys() const override {
        if (locked) throw KeychainError(KeychainError::interactionNotAllowed);
        return inner.keys();
    }
    MemoryStore inner;
    bool locked = false;
};

TEST(KeychainReload, AReloadThatFailsKeepsTheKeysTheHelperHadAndSaysWhy) {
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    auto store = std::make_shared<LockingStore>();
    PairedDeviceStore(std::shared_ptr<SecretStore>(&store->inner, [](SecretStore*) {}))
        .save(device("phone-1", "First", 10, 0x01));
    auto env = fakes.environment();
    env.keychain = [store] { return store; };
    auto model = std::make_shared<HelperModel>(std::move(env));
    model->start();
    fakes.loop->runUntilIdle();
    fakes.recorder->clear();

    // The keyring locks while a new phone pairs: its key is written, the list cannot be read.
    store->locked = true;
    std::vector<ErrorText> answers;
    fakes.server->storePaired(PairingResult{"phone-2", "Second", SymmetricKey(Bytes(32, 0x02))},
                              [&](ErrorText error) { answers.push_back(error); });
    fakes.loop->runUntilIdle();
    EXPECT_THAT(answers, ElementsAre(std::nullopt));
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1", "phone-2")) << "a phone paired before was dropped";
    const std::string why = KeychainError(KeychainError::interactionNotAllowed).description();
    EXPECT_THAT(logs.lines(), ElementsAre("[keychain] paired phones not read again: " + why + "; keeping the 2 known"));

    // Forgetting while it is locked still shuts that phone out and keeps the other.
    fakes.recorder->clear();
    model->forget("phone-1");
    fakes.loop->runUntilIdle();
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-2"));
    EXPECT_THAT(logs.lines(), ElementsAre("[keychain] paired phones not read again: " + why + "; keeping the 1 known"));

    // Unlocked again, the next reload is the store's list.
    store->locked = false;
    fakes.recorder->clear();
    model->forget("phone-9");
    fakes.loop->runUntilIdle();
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-2"));
    EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

// A keyring that is locked when the helper starts: every phone is refused for want of its key
// until the keyring opens. A phone naming an identity no key has makes the helper read the
// keyring again, at most once per few seconds, and from then on the phone gets in.
class LockedKeyring final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return inner.data(key); }
    void set(const Bytes& bytes, const std::string& key) override { inner.set(bytes, key); }
    void remove(const std::string& key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return inner.keys(); }
    std::vector<std::string> checkedKeys() const override {
        ++reads;
        if (locked) throw KeychainError(KeychainError::interactionNotAllowed);
        return inner.keys();
    }

    MemoryStore inner;
    std::atomic<bool> locked{true};
    mutable std::atomic<int> reads{0};
};

TEST(KeychainReadAgain, APhoneUnknownAtStartGetsInOnceTheKeyringOpens) {
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    auto keyring = std::make_shared<LockedKeyring>();
    PairedDeviceStore(std::shared_ptr<SecretStore>(&keyring->inner, [](SecretStore*) {}))
        .save(device("phone-1", "First", 10, 0x01));
    auto env = fakes.environment();
    env.keychain = [keyring] { return keyring; };
    auto model = std::make_shared<HelperModel>(std::move(env));
    model->start();
    fakes.loop->runUntilIdle();
    ASSERT_TRUE(model->devices->empty());
    ASSERT_EQ(keyring->reads, 1);
    EXPECT_TRUE(fakes.server->identities().empty());

    // Still locked: read again once, then not again within the interval, however many try.
    fakes.server->onUnknownIdentity("phone-1");
    fakes.loop->runUntilIdle();
    EXPECT_EQ(keyring->reads, 2);
    for (int i = 0; i < 20; ++i) fakes.server->onUnknownIdentity("stranger-" + std::to_string(i));
    fakes.loop->advanceBy(HelperModel::kKeyringRereadInterval - milliseconds(1));
    EXPECT_EQ(keyring->reads, 2);
    EXPECT_TRUE(model->devices->empty());

    // The keyring opens; the phone's next attempt after the interval lets it in.
    keyring->locked = false;
    fakes.loop->advanceBy(milliseconds(1));
    fakes.server->onUnknownIdentity("phone-1");
    fakes.loop->runUntilIdle();
    EXPECT_EQ(keyring->reads, 3);
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1"));
    std::vector<std::string> keychainLines;
    for (const auto& line : logs.lines()) {
        if (line.rfind("[keychain]", 0) == 0) keychainLines.push_back(line.substr(0, line.find(':')));
    }
    // The start said it once; the reads that failed again said nothing more.
    EXPECT_THAT(keychainLines, ElementsAre("[keychain] paired phones not read", "[keychain] paired phones read again"));

    // Read again with nothing new: the server's keys are not replaced.
    fakes.recorder->clear();
    fakes.loop->advanceBy(HelperModel::kKeyringRereadInterval);
    fakes.server->onUnknownIdentity("stranger");
    fakes.loop->runUntilIdle();
    EXPECT_EQ(keyring->reads, 4);
    EXPECT_FALSE(std::any_of(fakes.recorder->events.begin(), fakes.recorder->events.end(),
                             [](const std::string& e) { return e.rfind("server.updateKeys", 0) == 0; }));
}

}  // namespace
}  // namespace brevanto::testing
