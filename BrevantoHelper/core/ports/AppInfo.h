#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// The helper's own version. Read anew on every use; never fails.
class AppInfo {
public:
    virtual ~AppInfo() = default;

    // "0" when unknown.
    virtual std::string version() const = 0;
    virtual std::optional<std::int64_t> build() const = 0;
};

}  // namespace brevanto
