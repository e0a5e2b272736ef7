#pragma once

// The application's info dictionary: typed values under the bundle keys
// ("CFBundleShortVersionString", "CFBundleVersion").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brevanto {

class InfoDictionary {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    virtual ~InfoDictionary() = default;

    // None when the key is absent.
    virtual std::optional<Value> value(std::string_view key) const = 0;
};

}  // namespace brevanto
