#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/AudioHal.h"
#include "wire/AudioState.h"

namespace brevanto::audio {

// Where one buffer list keeps its samples: one interleaved buffer (`stride` channels), or one
// buffer per channel (`stride` 1). Mono gives the same channel as left and right.
struct CapturedSamples {
    const float* left = nullptr;
    const float* right = nullptr;
    std::size_t stride = 1;
    std::size_t frames = 0;

    static CapturedSamples of(const AudioBufferList& input);
};

// Gathers captured audio into blocks of `blockFrames` stereo frames whatever sizes the capture
// hands over (PulseAudio's fragments run from a few dozen to hundreds of frames), so that the
// analysis, whose beat statistics count callbacks, sees every block alike. Frames left over
// wait for the next buffer. No allocation after construction; one thread at a time.
class FixedBlocks {
public:
    static constexpr std::size_t blockFrames = 512;

    // Adds `input`'s frames and hands each block that fills to `block` as two planar buffers.
    template <typename Block>
    void add(const AudioBufferList& input, Block&& block) {
        const CapturedSamples samples = CapturedSamples::of(input);
        for (std::size_t i = 0; i < samples.frames; ++i) {
            left_[filled_] = samples.left[i * samples.stride];
            right_[filled_] = samples.right[i * samples.stride];
            if (++filled_ == blockFrames) {
                filled_ = 0;
                block(full());
            }
        }
    }

private:
    AudioBufferList full();

    std::array<float, blockFrames> left_{};
    std::array<float, blockFrames> right_{};
    std::array<AudioBuffer, 2> buffers_{};
    std::size_t filled_ = 0;
};

// What the sound meter computes from each captured buffer list: a smoothed level, four bands
// scaled against their own history, and beats from sudden rises of the bass. One-pole
// low-pass sections stand in for a spectrum. Lives on the meter's queue: not thread-safe, and
// never reset, so a restarted capture carries on from the last state.
class SoundMeterAnalysis {
public:
    // A reading (beat false) or a beat repeating the last reading's level and bands.
    using Deliver = std::function<void(bool beat, const SoundBands& bands, float level)>;
    // Runs when the analysis clock has moved 2 s or more since the last check.
    using LatencyCheck = std::function<void()>;

    static constexpr double latencyCheckInterval = 2.0;
    static constexpr std::size_t minimumHistory = 20;

    SoundMeterAnalysis();

    // One IO callback: `gain` multiplies every sample; `sampleRate` is the capture's rate.
    void analyse(const AudioBufferList& input, float gain, double sampleRate);

    Deliver deliver;
    LatencyCheck latencyCheck;

    // The state a test looks at.
    double clock() const { return clock_; }
    float level() const { return level_; }
    const SoundBands& bands() const { return bands_; }
    std::size_t history() const { return rises_.size(); }
    double lastLatencyCheck() const { return lastLatencyCheck_; }

    // The filter factor of a corner frequency: min(1, 2πf / rate), in double, kept as float.
    static float coefficient(double frequency, double sampleRate);

private:
    void detectBeat(float bassEnergy, std::size_t frames, double sampleRate);
    void produceReading();

    float low_ = 0;
    float sumSquares_ = 0;
    std::int64_t count_ = 0;
    double lastBeat_ = 0;
    double clock_ = 0;
    float level_ = 0;
    float low2_ = 0;
    float treble_ = 0;
    float sumBass_ = 0;
    float sumMid_ = 0;
    float sumHigh_ = 0;
    float voiceMidLow_ = 0;
    float voiceMidHigh_ = 0;
    float voiceSideLow_ = 0;
    float voiceSideHigh_ = 0;
    float sumVoiceMid_ = 0;
    float sumVoiceSide_ = 0;
    std::array<float, 4> bandPeaks_;
    std::array<float, 4> bandEnvelopes_;
    std::array<float, 4> bandMeans_;
    SoundBands bands_;
    float previousBass_ = 0;
    // Oldest first; its capacity is reserved so that an IO callback does not allocate.
    std::vector<float> rises_;
    double lastLatencyCheck_ = 0;
};

}  // namespace brevanto::audio
