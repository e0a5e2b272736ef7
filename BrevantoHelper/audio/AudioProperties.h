#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/AudioHal.h"

namespace brevanto::audio {

// One 32-bit property: none when the object lacks it or the read fails. Also used by the call
// monitor.
std::optional<std::uint32_t> readUInt32Property(AudioHal& hal, AudioObjectID object,
                                                const AudioPropertyAddress& address);
std::optional<float> readFloat32Property(AudioHal& hal, AudioObjectID object, const AudioPropertyAddress& address);

// The status as the failure texts print it: a signed decimal number.
std::string statusText(OSStatus status);
// The same, followed by the sound system's own reason in brackets where it gives one:
// "560947818 (No such entity)".
std::string statusText(const AudioHal& hal, OSStatus status);

}  // namespace brevanto::audio
