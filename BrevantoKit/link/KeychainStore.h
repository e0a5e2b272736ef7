#pragma once

#include <memory>
#include <string>

#include "link/KeychainError.h"
#include "link/SecretStore.h"

namespace brevanto {

// A SecretStore on the user's keyring through the Secret Service (the desktop's Keychain).
// One item per key: its attributes are the store's service and the key as account, its
// secret the stored bytes. Every call is synchronous on the caller's thread. Where no Secret
// Service can be reached the store fails closed: reads give nothing and writes throw
// KeychainError; nothing is ever kept anywhere else.
class KeychainStore final : public SecretStore {
public:
    explicit KeychainStore(std::string service);

    const std::string& service() const { return service_; }

    std::optional<Bytes> data(const std::string& key) const override;
    // Replaces the item of `key` when there is one, else adds it to the default collection
    // with the label "Brevanto pairing key". Throws KeychainError.
    void set(const Bytes& bytes, const std::string& key) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    // Throw KeychainError where keys() and data() answer nothing: no Secret Service, a locked
    // collection, a cancelled call.
    std::vector<std::string> checkedKeys() const override;
    std::optional<Bytes> checkedData(const std::string& key) const override;
    // Cancels the Secret Service calls under way; they fail as if the service had refused.
    void cancelPending() override;

    // The label of every item this store adds.
    static constexpr const char* itemLabel = "Brevanto pairing key";

    struct Calls;

private:
    std::string service_;
    // The calls under way, so that another thread can cancel them; shared by copies.
    std::shared_ptr<Calls> calls_;
};

}  // namespace brevanto
