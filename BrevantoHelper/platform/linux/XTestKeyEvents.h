#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/KeyEvents.h"

namespace brevanto {

// Key events on an X11 display through XTest. The Mac's key codes become X keycodes by their
// position (evdev + 8); the server's own keymap decides what they type. XTest events carry no
// flags: a chord comes out right because its modifier keys are pressed first. Media keys are
// the XF86 audio keys. Keys still down when the poster ends are released then.
class XTestKeyEvents final : public KeyEvents {
public:
    // None when the display cannot be opened or has no XTest.
    static std::shared_ptr<XTestKeyEvents> open(const std::string& displayName);
    ~XTestKeyEvents() override;
    XTestKeyEvents(const XTestKeyEvents&) = delete;
    XTestKeyEvents& operator=(const XTestKeyEvents&) = delete;

    bool canMakeKeyEvent(std::uint16_t keyCode) const override;
    bool postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) override;
    bool postSystemDefined(std::int16_t subtype, std::uint64_t modifierFlags, std::int64_t data1,
                           std::int64_t data2) override;

    struct Connection;

private:
    explicit XTestKeyEvents(std::unique_ptr<Connection> connection);
    bool fake(unsigned keycode, bool down);

    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::set<unsigned> down_;
};

}  // namespace brevanto
