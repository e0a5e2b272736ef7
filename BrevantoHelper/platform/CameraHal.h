#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioHal.h"

namespace brevanto {

// The cameras as an object API of the sound system's shape: a system object (1) whose "dev#"
// lists the video devices, and per device "gone" (32-bit, nonzero while some process uses it)
// and "lnam" (its name). Read by "has / size / read", answered with the same status codes.
// Any thread; every call answers at once.
class CameraHal {
public:
    virtual ~CameraHal() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::uint32_t& size) = 0;
    // Reads at most `size` bytes into `data`; `size` then holds the bytes written.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                                     void* data) = 0;
    virtual OSStatus getStringProperty(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::optional<std::string>& value) = 0;
};

using CameraHalPtr = std::shared_ptr<CameraHal>;

}  // namespace brevanto
