#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/PairedDevice.h"
#include "link/SecretStore.h"

namespace brevanto {

// The paired phones, one JSON record per phone under its id in a SecretStore. Holds nothing
// but the store, which it shares with every copy.
class PairedDeviceStore {
public:
    static constexpr std::string_view defaultService = "com.zentrovia.brevanto.helper.devices";

    explicit PairedDeviceStore(std::shared_ptr<SecretStore> store);

    const std::shared_ptr<SecretStore>& store() const { return store_; }

    // Every record that can be read, oldest pairing first; records paired at the same instant
    // keep the ascending order of their keys. Unreadable or undecodable records are left out.
    std::vector<PairedDevice> load() const;
    // The same list, for callers that must not take "cannot be read" for "none paired": throws
    // the store's error when the list of keys, or a record in it, cannot be read. A record that
    // does not decode is still left out.
    std::vector<PairedDevice> loadChecked() const;
    // Stores the record under its id, replacing an earlier record of the same phone. Throws
    // codec::EncodeError (a date that is not finite) or the store's error (KeychainError).
    void save(const PairedDevice& device) const;
    // Never fails; an id that was never stored is no error.
    void remove(const std::string& deviceID) const;

private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace brevanto
