#include "link/PairedDeviceStore.h"

#include <algorithm>
#include <string_view>

namespace brevanto {

PairedDeviceStore::PairedDeviceStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

std::vector<PairedDevice> PairedDeviceStore::load() const {
    std::vector<PairedDevice> devices;
    for (const std::string& key : store_->keys()) {
        std::optional<Bytes> bytes = store_->data(key);
        if (!bytes) continue;
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The storage key is not compared with the record's id.
        if (auto device = codec::tryDecode<PairedDevice>(text)) devices.push_back(std::move(*device));
    }
    // Stable, so equal dates keep the ascending key order that keys() gave.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
    return devices;
}

void PairedDeviceStore::save(const PairedDevice& device) const {
    const std::string text = codec::encode(device);
    store_->set(Bytes(text.begin(), text.end()), device.id);
}

void PairedDeviceStore::remove(const std::string& deviceID) const { store_->remove(deviceID); }

}  // namespace brevanto
