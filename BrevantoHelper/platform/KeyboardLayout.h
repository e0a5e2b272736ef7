#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// The current keyboard layout: which text each key types. Keys are the Mac's virtual key codes
// (0 to 127). Main loop.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;

    // False when there is no layout to translate with.
    virtual bool usable() const = 0;
    // The UTF-8 text the key types without modifiers, or with shift; none when it types
    // nothing (or the layout is unusable).
    virtual std::optional<std::string> translate(std::uint16_t keyCode, bool shift) const = 0;
};

}  // namespace brevanto
