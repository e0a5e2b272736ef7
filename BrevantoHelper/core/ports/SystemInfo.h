#pragma once

#include <optional>
#include <string>

namespace brevanto {

// What the model reads of the system around it.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // The host's display name; none when the system gives none.
    virtual std::optional<std::string> localizedHostName() const = 0;
    // A human-readable operating-system version text.
    virtual std::string operatingSystemVersion() const = 0;
    // Whether the helper is registered to open at login.
    virtual bool loginItemEnabled() const = 0;
};

}  // namespace brevanto
