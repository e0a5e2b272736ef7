#pragma once

#include <map>
#include <mutex>

#include "core/settings/UserDefaults.h"

namespace brevanto {

// User defaults that live only as long as the object: for tests and for a run that must not
// touch the user's settings.
class UserDefaultsMemory final : public UserDefaults {
public:
    std::optional<Value> value(std::string_view key) const override;
    bool setValue(std::string_view key, Value value) override;
    bool remove(std::string_view key) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace brevanto
