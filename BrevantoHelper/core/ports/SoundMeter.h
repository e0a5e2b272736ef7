#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "support/PortTypes.h"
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

    // Factor on every captured sample, 1 by default. Set on the main loop, read on the meter's
    // queue too.
    float gain() const { return gain_.load(std::memory_order_relaxed); }
    void setGain(float gain) { gain_.store(gain, std::memory_order_relaxed); }

    LogLine log = [](const std::string&) {};
    std::function<void(float level, bool beat, const SoundBands& bands)> onLevel;
    // The one process to listen to, by its app id; none: the whole output. Read by start().
    std::optional<std::string> listenTo;

private:
    std::atomic<float> gain_{1.0f};
};

}  // namespace brevanto
