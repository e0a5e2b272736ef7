// The Keychain store with its collection locked and no way to prompt for the password. Runs
// alone under with-secret-service.sh, since it leaves the throwaway keyring locked.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "link/KeychainError.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"

namespace brevanto {
namespace {

// Locks the default collection through the Secret Service itself.
void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(service);
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_TRUE(locked);
}

TEST(KeychainLocked, WritesThrowInteractionNotAllowedAndReadsGiveNothing) {
    ASSERT_NE(std::getenv("BREVANTO_KEYRING_ROOT"), nullptr)
        << "run this test through tests/keyring/with-secret-service.sh";
    KeychainStore store("com.zentrovia.brevanto.test.locked");
    store.set(SecretStore::Bytes{1, 2, 3}, "phone");
    lockDefaultCollection();

    // The service would need a password prompt, and there is no one to answer it.
    try {
        store.set(SecretStore::Bytes{4, 5, 6}, "other-phone");
        FAIL() << "set did not throw";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25308);
        EXPECT_EQ(error.description(), "Keychain error -25308: Secret Service: Cannot create an item in a locked collection");
    }
    EXPECT_EQ(store.data("phone"), std::nullopt);

    // Told apart from "nothing paired" where the helper must: a locked keyring at start is
    // logged, and a reload that meets it keeps the phones the helper knows.
    try {
        PairedDeviceStore(std::make_shared<KeychainStore>(store)).loadChecked();
        FAIL() << "loadChecked did not throw";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25308);
    }
    EXPECT_NO_THROW(store.remove("phone"));
}

}  // namespace
}  // namespace brevanto
