/*
 * Answers settings from a map in memory, with one mutex held through each call, so concurrent
 * callers never see a half-made change.
 */
#include "core/settings/UserDefaultsMemory.h"

namespace brevanto {

std::optional<UserDefaults::Value> UserDefaultsMemory::value(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool UserDefaultsMemory::setValue(std::string_view key, Value value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
    return true;
}

bool UserDefaultsMemory::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    // Removing an absent key is no failure: the result is true either way.
    if (it != values_.end()) values_.erase(it);
    return true;
}

}  // namespace brevanto
