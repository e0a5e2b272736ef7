#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "link/PairedDevice.h"
#include "link/SecretStore.h"

namespace brevanto {

// The phone's record of the helper it paired with, kept under the one key "mac".
class PairedMacStore {
public:
    static constexpr std::string_view defaultService = "com.zentrovia.brevanto.pairing";
    static constexpr std::string_view recordKey = "mac";

    explicit PairedMacStore(std::shared_ptr<SecretStore> store);

    const std::shared_ptr<SecretStore>& store() const { return store_; }

    // Nothing when no record is stored or it does not decode.
    std::optional<PairedMac> load() const;
    // Throws codec::EncodeError or the store's error (KeychainError).
    void save(const PairedMac& mac) const;
    void clear() const;

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace brevanto
