/*
 * Keeps a single PairedMac as encoded text under one fixed key of a secret store it shares with
 * its creator.
 */
#include "link/PairedMacStore.h"

#include <string>

namespace brevanto {

PairedMacStore::PairedMacStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

std::optional<PairedMac> PairedMacStore::load() const {
    std::optional<Bytes> bytes = store_->data(std::string(recordKey));
    if (!bytes) return std::nullopt;
    return codec::tryDecode<PairedMac>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void PairedMacStore::save(const PairedMac& mac) const {
    // Encoding comes first, so a record that cannot be encoded throws before the store is touched.
    const std::string text = codec::encode(mac);
    store_->set(Bytes(text.begin(), text.end()), std::string(recordKey));
}

void PairedMacStore::clear() const { store_->remove(std::string(recordKey)); }

}  // namespace brevanto
