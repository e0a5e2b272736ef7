#pragma once

// Where the machine's model name comes from: a marketing product name when the firmware
// gives one, and the model identifier.

#include <optional>
#include <string>

namespace brevanto {

class HardwareModelSource {
public:
    virtual ~HardwareModelSource() = default;

    // The raw bytes of the firmware's product name; none when there is no such entry.
    virtual std::optional<std::string> productName() const = 0;
    // The raw bytes of the model identifier (such as "MacBookPro18,3"), possibly with a
    // trailing NUL; empty when unreadable.
    virtual std::string modelIdentifier() const = 0;
};

}  // namespace brevanto
