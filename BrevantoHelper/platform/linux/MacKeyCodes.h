#pragma once

#include <cstdint>
#include <optional>

namespace brevanto {

// The Linux input (evdev) code of the key at the Mac's virtual key code `macCode`, by position
// on the keyboard (the key types what the layout says); none for a code no PC key has. An X
// keycode is the evdev code + 8, as is an xkb keycode.
std::optional<std::uint16_t> evdevCode(std::uint16_t macCode);

// The evdev codes of the media keys, by the Mac's media key type (16 play/pause, 17 next,
// 18 previous).
std::optional<std::uint16_t> evdevMediaCode(int keyType);

}  // namespace brevanto
