#pragma once

#include <cstdint>
#include <vector>

#include "core/ports/PortTypes.h"
#include "wire/AudioState.h"

namespace brevanto {

// The Mac's audio devices: the state phones see and the settings they change.
// Main loop only, except the two Bluetooth calls.
class AudioControl {
public:
    virtual ~AudioControl() = default;

    virtual AudioState readState() = 0;
    virtual ErrorText setVolume(float volume) = 0;
    virtual ErrorText setOutputMuted(bool muted) = 0;
    virtual ErrorText setDefaultOutput(std::uint32_t deviceID) = 0;
    virtual ErrorText setInputMuted(bool muted) = 0;
    // Slow and blocking, any thread: callers run these off the main loop.
    virtual ErrorText connectHeadphones(const std::string& address) = 0;
    // The paired audio devices that are not connected, sorted by name; possibly empty.
    virtual std::vector<Headphones> pairedHeadphones() = 0;
};

}  // namespace brevanto
