/*
 * Reads one 32-bit value from the sound system and turns its status codes into text for failure
 * messages. Both typed readers share one template, so a missing property, a failed call and a
 * value of the wrong size all come back as none.
 */
#include "audio/AudioProperties.h"

#include <cstring>
#include <string>

namespace brevanto::audio {

namespace {

template <class T>
std::optional<T> read32(AudioHal& hal, AudioObjectID object, const AudioPropertyAddress& address) {
    static_assert(sizeof(T) == 4);
    if (!hal.hasProperty(object, address)) return std::nullopt;
    unsigned char bytes[4] = {};
    std::uint32_t size = sizeof(bytes);
    // The size goes in as the room available and is checked again afterwards: a read that leaves
    // it at anything but 4 bytes counts as failed.
    if (hal.getPropertyData(object, address, size, bytes) != audiohal::noErr || size != sizeof(bytes)) {
        return std::nullopt;
    }
    // Copying the bytes reinterprets them as T without breaking the aliasing rules.
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

std::optional<std::uint32_t> readUInt32Property(AudioHal& hal, AudioObjectID object,
                                                const AudioPropertyAddress& address) {
    return read32<std::uint32_t>(hal, object, address);
}

std::optional<float> readFloat32Property(AudioHal& hal, AudioObjectID object, const AudioPropertyAddress& address) {
    return read32<float>(hal, object, address);
}

std::string statusText(OSStatus status) { return std::to_string(status); }

std::string statusText(const AudioHal& hal, OSStatus status) {
    const std::string reason = hal.statusReason(status);
    return reason.empty() ? statusText(status) : statusText(status) + " (" + reason + ")";
}

}  // namespace brevanto::audio
