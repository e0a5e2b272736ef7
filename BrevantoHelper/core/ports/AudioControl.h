#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/PortTypes.h"
#include "wire/AudioState.h"

namespace brevanto {

// The Mac's audio devices: the state phones see and the settings they change.
// Main loop only, except the two Bluetooth calls and the setters run through apply().
class AudioControl {
public:
    using Change = std::function<ErrorText(AudioControl&)>;

    virtual ~AudioControl() = default;

    // Runs `change` (setters only) where it may wait for the sound system, after every change
    // applied before it; `done` gets its result on the main loop. A control whose setters
    // never wait runs it at once on the caller's thread.
    virtual void apply(Change change, ErrorCompletion done) { done(change(*this)); }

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
