#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/SoundMeterAnalysis.h"
#include "core/ports/SoundMeter.h"
#include "platform/AudioHal.h"
#include "runtime/Runtime.h"

namespace brevanto::audio {

// Captures what the machine plays through a process tap wrapped in a private aggregate device,
// analyses it where the capture calls its IO block (its own queue, or the capture's thread) and
// hands each reading to the main loop once the listener hears it: after the output's latency
// less 45 ms. `onLevel` and `log` are set before the first start; gain, sample rate and delay
// are shared with the IO block as atomics.
class SoundMeter final : public brevanto::SoundMeter, public std::enable_shared_from_this<SoundMeter> {
public:
    static constexpr const char* queueLabel = "brevanto.soundmeter";
    static constexpr const char* deviceName = "Brevanto level";
    static constexpr double latencyAllowance = 0.045;
    static constexpr double maximumLatency = 3.0;
    static constexpr double delayTolerance = 0.02;

    // Why a set-up failed: "tap <s>", "tap uid", "aggregate <s>", "io proc <s>", "start <s>".
    struct Failure {
        std::string description;
    };

    static std::shared_ptr<SoundMeter> make(AudioHalPtr hal, const Runtime& runtime);
    SoundMeter(AudioHalPtr hal, MainLoopPtr mainLoop, ExecutorPtr queue);

    // Main loop.
    void start() override;
    void stop() override;
    bool running() const override { return running_; }
    void setRunning(bool running) override { running_ = running; }

    // The first process object whose bundle id is exactly `bundleID`.
    std::optional<AudioObjectID> processObject(const std::string& bundleID);
    // A text property in the global scope, read without asking whether the object has it.
    std::optional<std::string> stringProperty(AudioObjectID object, std::uint32_t selector);
    // Seconds from rendering to hearing on the default output, at most 3.
    double outputLatency();
    // Whether this process still does audio IO; none when that cannot be read.
    std::optional<bool> ioStillRunning();
    // Meter queue: schedules one reading on the main loop after the current delay.
    void deliver(bool beat, const SoundBands& bands, float level);

    double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    double delay() const { return delay_.load(std::memory_order_relaxed); }
    AudioObjectID tapID() const { return tapID_; }
    AudioObjectID aggregateID() const { return aggregateID_; }

private:
    void setUp();  // throws Failure
    // Meter queue: the re-check of the delay from the analysis.
    void maintainDelay();
    void analyse(const AudioBufferList& input);

    AudioHalPtr hal_;
    MainLoopPtr mainLoop_;
    ExecutorPtr queue_;
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateID_ = 0;
    AudioIOProcID procID_ = 0;
    bool running_ = false;
    std::atomic<double> sampleRate_{48000.0};
    FixedBlocks blocks_;           // IO block only
    SoundMeterAnalysis analysis_;  // IO block only
    std::atomic<double> delay_{0.0};
};

}  // namespace brevanto::audio
