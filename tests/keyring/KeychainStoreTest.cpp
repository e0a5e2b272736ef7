// The Keychain store against a real Secret Service. Runs only under with-secret-service.sh,
// which gives it a private bus and a throwaway unlocked keyring.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "link/KeychainError.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"
#include "link/PairedMacStore.h"

namespace brevanto {
namespace {

using Bytes = SecretStore::Bytes;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the Secret Service itself holds for a service: one entry per item, found without the
// store's own code (so a store that hid duplicates could not pass).
struct RawItem {
    // Left empty when the item has no such attribute, so a missing attribute and an empty one look
    // the same to a test.
    std::string account;
    std::string label;
    std::string schema;
};

// Searches by the service attribute alone, without a schema, so items stored under some other
// schema would be counted too. A failed search marks the test as failed and returns an empty list.
std::vector<RawItem> rawItems(const std::string& service) {
    std::vector<RawItem> result;
    // The table has no destroy functions, so it only borrows the literal and the characters of
    // `service`. Both outlive it, because the search is synchronous and the table is released
    // right after.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    GError* error = nullptr;
    // SECRET_SEARCH_ALL matters: without it the search gives back only the first match, and a
    // duplicate item would go unseen.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << "search failed: " << error->message;
        g_error_free(error);
        return result;
    }
    for (GList* node = items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // This returns a reference of our own. The looked-up strings belong to the table, so they
        // are copied into the result before it is released.
        GHashTable* found = secret_item_get_attributes(item);
        const char* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
        const char* schema = static_cast<const char*>(g_hash_table_lookup(found, "xdg:schema"));
        gchar* label = secret_item_get_label(item);
        // Building a std::string from a null pointer is undefined, hence the fallback for each
        // field.
        result.push_back({account ? account : "", label ? label : "", schema ? schema : ""});
        g_free(label);
        g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

class KeychainStoreTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without the variable no
    // test of this fixture touches a keyring.
    void SetUp() override {
        ASSERT_NE(std::getenv("BREVANTO_KEYRING_ROOT"), nullptr)
            << "run this test through tests/keyring/with-secret-service.sh";
    }

    // A service of its own for every test, so tests see only their own items.
    std::string service() const {
        // For example "com.zentrovia.brevanto.test.BinaryBytesRoundTrip". There is test info only
        // while a test runs. The two paired store tests use the stores' fixed default services
        // instead, so they need a keyring where nothing else has written to those.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("com.zentrovia.brevanto.test.") + info->name();
    }
};

TEST_F(KeychainStoreTest, BinaryBytesRoundTrip) {
    KeychainStore store(service());
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);  // NUL and non-UTF-8 bytes included
    EXPECT_EQ(store.data("phone"), std::nullopt);
    store.set(all, "phone");
    EXPECT_EQ(store.data("phone"), all);
    // A stored empty value must come back as empty bytes, not as the nullopt that means absent.
    store.set(Bytes{}, "empty");
    EXPECT_EQ(store.data("empty"), Bytes{});
}

TEST_F(KeychainStoreTest, SavingAgainUpdatesTheOneItem) {
    KeychainStore store(service());
    store.set(bytesOf("first"), "phone");
    store.set(bytesOf("second, and longer"), "phone");
    EXPECT_EQ(store.data("phone"), bytesOf("second, and longer"));

    // Reading through the store could not tell one updated item from two items of which it returns
    // the newer, so the items are counted from outside.
    auto items = rawItems(service());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "phone");
    EXPECT_EQ(items[0].label, "Brevanto pairing key");
    EXPECT_FALSE(items[0].schema.empty());
}

TEST_F(KeychainStoreTest, KeysAreSortedAndScopedToTheService) {
    KeychainStore store(service());
    // The other service's name begins with this one's, so matching by prefix would mix the two.
    KeychainStore other(service() + ".other");
    for (const char* key : {"charlie", "Alpha", "bravo", "alpha"}) store.set(bytesOf(key), key);
    other.set(bytesOf("x"), "zulu");
    // Byte order: "Alpha" comes before "alpha" because 'A' is 0x41 and 'a' is 0x61.
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"Alpha", "alpha", "bravo", "charlie"}));
    EXPECT_EQ(other.keys(), (std::vector<std::string>{"zulu"}));
    EXPECT_EQ(other.data("alpha"), std::nullopt);
    EXPECT_TRUE(KeychainStore(service() + ".empty").keys().empty());
}

TEST_F(KeychainStoreTest, RemoveDeletesOneKeyAndIgnoresMissingOnes) {
    KeychainStore store(service());
    store.set(bytesOf("a"), "a");
    store.set(bytesOf("b"), "b");
    EXPECT_NO_THROW(store.remove("never-stored"));
    store.remove("a");
    EXPECT_EQ(store.data("a"), std::nullopt);
    EXPECT_EQ(store.data("b"), bytesOf("b"));
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b"}));
    EXPECT_NO_THROW(store.remove("a"));
}

TEST_F(KeychainStoreTest, KeysThatAreNoValidTextAreRefusedWithoutTouchingOthers) {
    KeychainStore store(service());
    store.set(bytesOf("victim's key"), "victim");
    // The length is explicit, 6 + 1 + 4 = 11, since the constructor would otherwise stop at the
    // NUL. Code that passed this key on as a C string would hit the item "victim".
    const std::string withNul("victim\0tail", 11);
    // The byte 0xFF occurs nowhere in valid UTF-8. The hex escape ends before 't', which is no hex
    // digit.
    const std::string notUtf8("vic\xfftim");
    for (const auto& key : {withNul, notUtf8}) {
        try {
            store.set(bytesOf("attacker's key"), key);
            ADD_FAILURE() << "set did not throw";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), -50);
        }
        // Reading and removing such a key must neither throw nor reach the item whose name is its
        // beginning; the checks after the loop confirm that "victim" survived.
        EXPECT_EQ(store.data(key), std::nullopt);
        store.remove(key);
    }
    EXPECT_EQ(store.data("victim"), bytesOf("victim's key"));
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"victim"}));
}

TEST_F(KeychainStoreTest, PairedDeviceStoreOverTheKeychain) {
    auto keychain = std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService));
    PairedDeviceStore store(keychain);
    Bytes key(32);
    // Values wrap modulo 256: index 24 gives 264, stored as 8.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11);

    // Dates and ids disagree on purpose: by id the order would be aa, mm, zz, by date it is mm,
    // zz, aa. The fractions .25 and .5 are exact in binary, so the records can be compared with
    // ==.
    store.save({"zz-phone", "Zed", key, 757382400.25});
    store.save({"aa-phone", "Ann", key, 757382400.5});
    store.save({"mm-phone", "Mia", key, 12.0});
    store.save({"aa-phone", "Ann renamed", key, 757382400.5});

    auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], (PairedDevice{"mm-phone", "Mia", key, 12.0}));
    EXPECT_EQ(loaded[1], (PairedDevice{"zz-phone", "Zed", key, 757382400.25}));
    EXPECT_EQ(loaded[2], (PairedDevice{"aa-phone", "Ann renamed", key, 757382400.5}));
    // Four saves leave three items, since the second save of "aa-phone" replaced the first.
    EXPECT_EQ(rawItems(std::string(PairedDeviceStore::defaultService)).size(), 3u);

    // A record that no longer decodes is left out, the others still load.
    keychain->set(bytesOf("{broken"), "bad-phone");
    EXPECT_EQ(store.load().size(), 3u);

    store.remove("zz-phone");
    store.remove("bad-phone");
    store.remove("never-stored");
    loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, "mm-phone");
    EXPECT_EQ(loaded[1].id, "aa-phone");
}

TEST_F(KeychainStoreTest, PairedMacStoreOverTheKeychain) {
    PairedMacStore store(std::make_shared<KeychainStore>(std::string(PairedMacStore::defaultService)));
    EXPECT_EQ(store.load(), std::nullopt);
    PairedMac mac{"helper-id", "Studio", Bytes(32, 0x5A)};
    store.save(mac);
    EXPECT_EQ(store.load(), mac);
    auto items = rawItems(std::string(PairedMacStore::defaultService));
    ASSERT_EQ(items.size(), 1u);
    // The record sits under the fixed key "mac", not under its helper id, so there is room for one
    // Mac.
    EXPECT_EQ(items[0].account, "mac");
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

}  // namespace
}  // namespace brevanto
