#include "link/PairedDeviceStore.h"

#include <algorithm>
#include <string_view>

#include "link/KeychainError.h"

namespace brevanto {

PairedDeviceStore::PairedDeviceStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

namespace {

void sortByPairing(std::vector<PairedDevice>& devices) {
    // Stable, so equal dates keep the ascending key order that keys() gave.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
}

}  // namespace

std::vector<PairedDevice> PairedDeviceStore::loadChecked() const {
    std::vector<PairedDevice> devices;
    for (const std::string& key : store_->checkedKeys()) {
        std::optional<Bytes> bytes = store_->checkedData(key);
        // Listed but without its secret: the item is there and locked away.
        if (!bytes) throw KeychainError(KeychainError::interactionNotAllowed);
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto device = codec::tryDecode<PairedDevice>(text)) devices.push_back(std::move(*device));
    }
    sortByPairing(devices);
    return devices;
}

std::vector<PairedDevice> PairedDeviceStore::load() const {
    std::vector<PairedDevice> devices;
    for (const std::string& key : store_->keys()) {
        std::optional<Bytes> bytes = store_->data(key);
        if (!bytes) continue;
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The storage key is not compared with the record's id.
        if (auto device = codec::tryDecode<PairedDevice>(text)) devices.push_back(std::move(*device));
    }
    sortByPairing(devices);
    return devices;
}

void PairedDeviceStore::save(const PairedDevice& device) const {
    const std::string text = codec::encode(device);
    store_->set(Bytes(text.begin(), text.end()), device.id);
}

void PairedDeviceStore::remove(const std::string& deviceID) const { store_->remove(deviceID); }

}  // namespace brevanto
