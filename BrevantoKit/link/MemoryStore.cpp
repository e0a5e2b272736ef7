/*
 * Copies secrets into and out of a locked map, so what a caller holds stays unchanged by a later
 * set or remove on another thread.
 */
#include "link/MemoryStore.h"

namespace brevanto {

std::optional<SecretStore::Bytes> MemoryStore::data(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryStore::set(const Bytes& bytes, const std::string& key) {
    std::lock_guard guard(lock_);
    items_[key] = bytes;
}

void MemoryStore::remove(const std::string& key) {
    std::lock_guard guard(lock_);
    // Erasing by key does nothing when the key is absent, so a repeated remove is harmless.
    items_.erase(key);
}

std::vector<std::string> MemoryStore::keys() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    result.reserve(items_.size());
    // std::map keeps its keys in ascending byte order already.
    for (const auto& [key, bytes] : items_) result.push_back(key);
    return result;
}

}  // namespace brevanto
