#include "link/KeychainStore.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <libsecret/secret.h>

#include "link/LogSafe.h"

namespace brevanto {

namespace {

// Items carry the schema name as well (libsecret adds it as "xdg:schema"), so lookups only
// ever match items this code base wrote.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.zentrovia.brevanto.KeychainItem";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

struct HashTableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueFree {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Value = std::unique_ptr<SecretValue, ValueFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// D-Bus strings must be valid UTF-8 without NUL. A key that is not would be cut short at the
// NUL and name another phone's item, so such keys are refused rather than passed on.
bool isAttributeText(const std::string& text) {
    return text.empty() || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The base query: the service, and the account when a key is given.
Attributes query(const std::string& service, const std::string* account) {
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service.c_str()));
    if (account) g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account->c_str()));
    return attributes;
}

// Secret Service failures as Keychain result codes, so that callers and logs see the same
// statuses and texts as on a Mac:
// - no session bus, no Secret Service on it, a bus or daemon that does not answer, or no
//   default collection to store into (a keyring never created or unlocked): the keychain is
//   not available (errSecNotAvailable, -25291);
// - a locked collection that could not be unlocked without a prompt, or a dismissed prompt:
//   user interaction is not allowed (errSecInteractionNotAllowed, -25308);
// - an item the service refuses as already present: errSecDuplicateItem (-25299);
// - anything else the service reports, or a failure without a reason: an internal component
//   failed (errSecInternalComponent, -26276).
std::int32_t statusOf(const GError* error) {
    if (!error) return KeychainError::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return KeychainError::interactionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainError::notAvailable;
            case SECRET_ERROR_ALREADY_EXISTS: return KeychainError::duplicateItem;
            default: return KeychainError::internalComponent;
        }
    }
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_CANCELLED) return KeychainError::interactionNotAllowed;
        // "Could not connect", no address, autolaunch refused, timeouts, closed connections.
        return KeychainError::notAvailable;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return KeychainError::interactionNotAllowed;
            case G_DBUS_ERROR_INVALID_ARGS:
                return KeychainError::param;
            case G_DBUS_ERROR_FAILED:
            case G_DBUS_ERROR_NO_MEMORY:
            case G_DBUS_ERROR_NOT_SUPPORTED:
            case G_DBUS_ERROR_INVALID_SIGNATURE:
                return KeychainError::internalComponent;
            default:
                // Unknown service or name owner, spawn failures, no reply, timeouts, a
                // disconnected bus, and "Object does not exist" for a missing collection.
                return KeychainError::notAvailable;
        }
    }
    return KeychainError::internalComponent;
}

// The Secret Service's own words for a failure, in place of the Keychain's text for the status
// (whose "You may need to restart your computer" is macOS's advice, not this system's).
KeychainError failure(const GError* error) {
    const std::int32_t status = statusOf(error);
    if (!error || !error->message || error->message[0] == '\0') {
        return KeychainError(status, "Secret Service: no reason given");
    }
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ... was not provided":
    // the message without the error's D-Bus name.
    gchar* message = g_strdup(error->message);
    GError copy{error->domain, error->code, message};
    g_dbus_error_strip_remote_error(&copy);
    std::string reason = "Secret Service: " + logSafe(copy.message);
    g_free(copy.message);
    return KeychainError(status, std::move(reason));
}

}  // namespace

struct KeychainStore::Calls {
    std::mutex lock;
    std::set<GCancellable*> active;
};

namespace {

// One Secret Service call that another thread may cancel while it waits.
class Call {
public:
    explicit Call(const std::shared_ptr<KeychainStore::Calls>& calls) : calls_(calls), cancellable_(g_cancellable_new()) {
        std::lock_guard guard(calls_->lock);
        calls_->active.insert(cancellable_);
    }
    ~Call() {
        {
            std::lock_guard guard(calls_->lock);
            calls_->active.erase(cancellable_);
        }
        g_object_unref(cancellable_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    std::shared_ptr<KeychainStore::Calls> calls_;
    GCancellable* cancellable_;
};

}  // namespace

KeychainStore::KeychainStore(std::string service)
    : service_(std::move(service)), calls_(std::make_shared<Calls>()) {}

void KeychainStore::cancelPending() {
    std::lock_guard guard(calls_->lock);
    for (GCancellable* cancellable : calls_->active) g_cancellable_cancel(cancellable);
}

std::optional<SecretStore::Bytes> KeychainStore::data(const std::string& key) const {
    try {
        return checkedData(key);
    } catch (const KeychainError&) {
        return std::nullopt;
    }
}

std::optional<SecretStore::Bytes> KeychainStore::checkedData(const std::string& key) const {
    if (!isAttributeText(service_) || !isAttributeText(key)) throw KeychainError(KeychainError::param);
    Attributes attributes = query(service_, &key);
    GError* raw = nullptr;
    Call call(calls_);
    Value value(secret_service_lookup_sync(nullptr, schema(), attributes.get(), call.cancellable(), &raw));
    Error error(raw);
    if (error) throw failure(error.get());
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!bytes && length != 0) throw KeychainError(KeychainError::internalComponent);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return Bytes(begin, begin + length);
}

void KeychainStore::set(const Bytes& bytes, const std::string& key) {
    if (!isAttributeText(service_) || !isAttributeText(key)) throw KeychainError(KeychainError::param);
    Attributes attributes = query(service_, &key);
    static const char empty = 0;
    const auto* raw = bytes.empty() ? &empty : reinterpret_cast<const gchar*>(bytes.data());
    // secret_value_new copies the bytes into the library's non-pageable memory, which it wipes.
    Value value(secret_value_new(raw, static_cast<gssize>(bytes.size()), "application/octet-stream"));
    GError* rawError = nullptr;
    Call call(calls_);
    // Storing with the same attributes replaces the existing item, so the update-or-add of the
    // Keychain is one call here and never leaves two items for one key.
    gboolean stored = secret_service_store_sync(nullptr, schema(), attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, itemLabel, value.get(),
                                                call.cancellable(), &rawError);
    Error error(rawError);
    if (!stored) throw failure(error.get());
}

void KeychainStore::remove(const std::string& key) {
    if (!isAttributeText(service_) || !isAttributeText(key)) return;
    Attributes attributes = query(service_, &key);
    GError* raw = nullptr;
    Call call(calls_);
    secret_service_clear_sync(nullptr, schema(), attributes.get(), call.cancellable(), &raw);
    Error error(raw);  // removal never reports, and a missing item is no failure
}

std::vector<std::string> KeychainStore::keys() const {
    try {
        return checkedKeys();
    } catch (const KeychainError&) {
        return {};
    }
}

std::vector<std::string> KeychainStore::checkedKeys() const {
    std::vector<std::string> result;
    if (!isAttributeText(service_)) throw KeychainError(KeychainError::param);
    Attributes attributes = query(service_, nullptr);
    GError* raw = nullptr;
    Call call(calls_);
    ItemList items(secret_service_search_sync(nullptr, schema(), attributes.get(),
                                              SECRET_SEARCH_ALL, call.cancellable(), &raw));
    Error error(raw);
    if (error) throw failure(error.get());
    for (GList* node = items.get(); node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (!item) continue;
        Attributes found(secret_item_get_attributes(item));
        if (!found) continue;
        const auto* account = static_cast<const char*>(g_hash_table_lookup(found.get(), "account"));
        if (account) result.emplace_back(account);
    }
    std::sort(result.begin(), result.end());
    // The same key can hold an item in more than one collection; it still names one record.
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

}  // namespace brevanto
