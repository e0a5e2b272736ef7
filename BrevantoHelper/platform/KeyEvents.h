#pragma once

#include <cstdint>
#include <optional>

namespace brevanto {

// Posts keyboard and media-key events into the system's event stream, as the HID system would.
// One poster serves every controller (key presses, call actions, the now-playing fallback).
// Any thread; each call returns once the event is posted.
class KeyEvents {
public:
    virtual ~KeyEvents() = default;

    // Whether a keyboard event for the key can be made at all (before any is posted).
    virtual bool canMakeKeyEvent(std::uint16_t keyCode) const {
        (void)keyCode;
        return true;
    }
    // One keyboard event by the Mac's virtual key code, down or up, with the flags set exactly
    // when given (otherwise the event keeps the source's own). False when no event could be made.
    virtual bool postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) = 0;
    // One system-defined event (type 14): the media keys use subtype 8 with the key in `data1`.
    // False when no event could be made.
    virtual bool postSystemDefined(std::int16_t subtype, std::uint64_t modifierFlags, std::int64_t data1,
                                   std::int64_t data2) = 0;
};

}  // namespace brevanto
