#pragma once

#include <functional>

#include "core/ports/PortTypes.h"
#include "wire/AudioState.h"

namespace brevanto {

// The live sound level with its bands and beats. Main loop.
class SoundMeter {
public:
    virtual ~SoundMeter() = default;

    // Does nothing while running; on success sets running, else logs why and stays stopped.
    virtual void start() = 0;
    // Tears the capture down; leaves `running` to the caller, who clears it first.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    virtual void setRunning(bool running) = 0;

    LogLine log = [](const std::string&) {};
    std::function<void(float level, bool beat, const SoundBands& bands)> onLevel;
};

}  // namespace brevanto
