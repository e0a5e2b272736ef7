#pragma once

#include <functional>
#include <optional>
#include <string>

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
    // Factor on every captured sample (1 by default). Read on the meter's queue too.
    virtual float gain() const = 0;
    virtual void setGain(float gain) = 0;
    // The one process to listen to, by its app id; none: the whole output. Takes effect at the
    // next start.
    virtual std::optional<std::string> listenTo() const = 0;
    virtual void setListenTo(std::optional<std::string> appID) = 0;

    LogLine log = [](const std::string&) {};
    std::function<void(float level, bool beat, const SoundBands& bands)> onLevel;
};

}  // namespace brevanto
