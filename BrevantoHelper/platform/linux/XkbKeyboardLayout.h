#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/KeyboardLayout.h"

namespace brevanto {

// A keyboard layout compiled by libxkbcommon: the X server's own keymap, followed as the
// server changes it (a user switching layout), or the xkb data on disk without a display.
// Num Lock counts as on, as a Mac keypad always types its digits.
class XkbKeyboardLayout final : public KeyboardLayout {
public:
    struct Names {
        std::string rules = "evdev";
        std::string model = "pc105";
        std::string layout = "us";
        std::string variant;
    };
    // The system's console layout: XKBLAYOUT and XKBVARIANT of `file`, else "us".
    static Names systemNames(const std::filesystem::path& file = "/etc/default/keyboard");

    explicit XkbKeyboardLayout(const Names& names);
    // The keymap the X server types with, on a connection of its own; none when the display or
    // its keyboard extension cannot be reached.
    static std::shared_ptr<XkbKeyboardLayout> fromServer(const std::string& displayName);
    ~XkbKeyboardLayout() override;
    XkbKeyboardLayout(const XkbKeyboardLayout&) = delete;
    XkbKeyboardLayout& operator=(const XkbKeyboardLayout&) = delete;

    // False when the keymap did not compile.
    bool usable() const override;
    std::optional<std::string> translate(std::uint16_t keyCode, bool shift) const override;

    struct Keymap;

private:
    XkbKeyboardLayout();
    const Keymap& compiled() const;

    std::unique_ptr<Keymap> keymap_;
};

}  // namespace brevanto
