#pragma once

#include <cstdint>

#include "core/ports/PortTypes.h"
#include "wire/AudioState.h"

namespace brevanto {

// The Mac's audio devices: the state phones see and the settings they change.
// Main loop only, except connectHeadphones.
class AudioControl {
public:
    virtual ~AudioControl() = default;

    virtual AudioState readState() = 0;
    virtual ErrorText setVolume(float volume) = 0;
    virtual ErrorText setOutputMuted(bool muted) = 0;
    virtual ErrorText setDefaultOutput(std::uint32_t deviceID) = 0;
    virtual ErrorText setInputMuted(bool muted) = 0;
    // Slow and blocking: callers run it off the main loop.
    virtual ErrorText connectHeadphones(const std::string& address) = 0;
};

}  // namespace brevanto
