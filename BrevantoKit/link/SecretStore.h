#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

// Byte strings under text keys. Reads never fail loudly (anything that keeps the bytes from
// being read gives nothing), writes throw, removal never reports.
class SecretStore {
public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~SecretStore() = default;

    // The bytes stored under `key`, or nothing.
    virtual std::optional<Bytes> data(const std::string& key) const = 0;
    // Stores `bytes` under `key`, replacing what was there. Throws when the store refuses.
    virtual void set(const Bytes& bytes, const std::string& key) = 0;
    // Removes the item under `key`; a missing key is not an error.
    virtual void remove(const std::string& key) = 0;
    // Every key that holds an item, ascending; empty when the store cannot be read.
    virtual std::vector<std::string> keys() const = 0;

    // Like keys() and data(), for callers that must tell "nothing stored" from "cannot be
    // read": these throw the store's error (KeychainError for the Keychain) instead.
    virtual std::vector<std::string> checkedKeys() const { return keys(); }
    virtual std::optional<Bytes> checkedData(const std::string& key) const { return data(key); }

    // Ends, as soon as the store can, the calls under way on other threads (a password prompt
    // nobody answers, a service that hangs); they then fail as reads and writes fail. Callable
    // from any thread. Stores whose calls always return promptly do nothing.
    virtual void cancelPending() {}
};

}  // namespace brevanto
