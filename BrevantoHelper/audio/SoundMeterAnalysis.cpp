/*
 * Turns captured samples into beats, four band values and an overall level. analyse() runs running
 * filters over the samples and adds up their energies; detectBeat() then looks at the bass of that
 * one call, while produceReading() waits until a fiftieth of a second has been gathered. Filter
 * states, envelopes and history carry over between calls, so blocks must arrive in order and from
 * one thread at a time, as nothing here locks. Time is counted in samples, not taken from a system
 * clock.
 */
#include "audio/SoundMeterAnalysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brevanto::audio {

namespace {

// The falls are in dB per reading: at 50 readings a second the envelope drops up to 60 dB a second
// and the peak 3 dB.
constexpr float kEnvelopeFall = 1.2f;
constexpr float kPeakFall = 0.06f;
constexpr float kFloorDB = -60.0f;
constexpr float kMeanRate = 0.02f;
constexpr float kNearPeakWindow = 12.0f;
constexpr float kMinimumSpread = 3.0f;
constexpr float kSilenceGate = -70.0f;
constexpr float kAmplitudeFloor = 1e-6f;
// Shares of the remaining distance covered per reading, so the level climbs faster than it sinks.
constexpr float kAttack = 0.4f;
constexpr float kRelease = 0.12f;
constexpr float kBeatRise = 0.004f;
constexpr float kBeatSpread = 2.2f;
constexpr float kBeatBass = 0.01f;
constexpr double kBeatGap = 0.28;
constexpr double kReadingsPerSecond = 50.0;
constexpr double kHistorySeconds = 1.5;
// Room for the history of callbacks down to about 16 frames at 48 kHz.
constexpr std::size_t kReservedHistory = 4800;

// The floor keeps zero out of the logarithm: silence gives -120 dB, and an rms of 0.001 gives -60
// dB.
float decibels(float rms) { return 20.0f * std::log10(std::max(kAmplitudeFloor, rms)); }

// Limited to 0...1, with 0 for anything at or below 0.
float unit(float value) { return value > 0.0f ? std::min(value, 1.0f) : 0.0f; }

}  // namespace

// Accepts one interleaved buffer or separate buffers per channel, and uses the first two channels.
// The pointers borrow the input's memory, so they are valid as long as it is. Input with missing
// data leaves the defaults.
CapturedSamples CapturedSamples::of(const AudioBufferList& input) {
    CapturedSamples samples;
    if (input.numberBuffers == 1 && input.buffers && input.buffers[0].data) {
        const AudioBuffer& buffer = input.buffers[0];
        const std::size_t channels = std::max<std::uint32_t>(1, buffer.numberChannels);
        samples.left = static_cast<const float*>(buffer.data);
        // Mono serves as both sides, which makes the side signal in analyse() zero.
        samples.right = channels >= 2 ? samples.left + 1 : samples.left;
        samples.stride = channels;
        // Samples are 4-byte floats: 4096 bytes with 2 channels are 512 frames.
        samples.frames = buffer.dataByteSize / 4 / channels;
    } else if (input.numberBuffers >= 2 && input.buffers && input.buffers[0].data && input.buffers[1].data) {
        samples.left = static_cast<const float*>(input.buffers[0].data);
        samples.right = static_cast<const float*>(input.buffers[1].data);
        // The shorter buffer sets the length, so neither is read past its end.
        samples.frames = std::min(input.buffers[0].dataByteSize, input.buffers[1].dataByteSize) / 4;
    }
    return samples;
}

// Describes the stored block as two single-channel buffers, the second form that
// CapturedSamples::of() reads. The list points into this object and copies no samples.
AudioBufferList FixedBlocks::full() {
    constexpr auto bytes = std::uint32_t(blockFrames * sizeof(float));
    buffers_[0] = AudioBuffer{1, bytes, left_.data()};
    buffers_[1] = AudioBuffer{1, bytes, right_.data()};
    return AudioBufferList{2, buffers_.data()};
}

SoundMeterAnalysis::SoundMeterAnalysis() {
    bandPeaks_.fill(kFloorDB);
    bandEnvelopes_.fill(kFloorDB);
    bandMeans_.fill(kFloorDB);
    // Reserved up front so that adding to the history normally allocates nothing while audio is
    // being captured.
    rises_.reserve(kReservedHistory);
}

// The step of a one-pole low-pass: 150 Hz at 48 kHz gives about 0.0196. Capped at 1, where the
// filter just follows its input; a larger step would overshoot.
float SoundMeterAnalysis::coefficient(double frequency, double sampleRate) {
    return float(std::min(1.0, 2.0 * std::numbers::pi * frequency / sampleRate));
}

void SoundMeterAnalysis::analyse(const AudioBufferList& input, float gain, double sampleRate) {
    const CapturedSamples samples = CapturedSamples::of(input);
    const float* left = samples.left;
    const float* right = samples.right;
    const std::size_t stride = samples.stride;
    const std::size_t frames = samples.frames;

    const float a150 = coefficient(150, sampleRate);
    const float a300 = coefficient(300, sampleRate);
    const float a3400 = coefficient(3400, sampleRate);
    const float a4000 = coefficient(4000, sampleRate);
    float bassEnergy = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const float l = left[i * stride] * gain;
        const float r = right[i * stride] * gain;
        // Sound that is equal in both channels lands in m and cancels out in s, which is what the
        // voice estimate in produceReading() builds on.
        const float m = (l + r) * 0.5f;
        const float s = (l - r) * 0.5f;
        low_ += a150 * (m - low_);
        sumSquares_ += m * m;
        // A second pass through the same low-pass makes the bass edge steeper.
        low2_ += a150 * (low_ - low2_);
        const float b = low2_;
        treble_ += a4000 * (m - treble_);
        // The three bands are differences of the same signals, so b, midBand and highBand add up
        // to m again.
        const float midBand = treble_ - b;
        const float highBand = m - treble_;
        sumBass_ += b * b;
        sumMid_ += midBand * midBand;
        sumHigh_ += highBand * highBand;
        bassEnergy += b * b;
        // Taking away the part below 300 Hz and smoothing at 3400 Hz leaves the speech range. The
        // side signal gets the same filters so that the two energies can be compared.
        voiceMidLow_ += a300 * (m - voiceMidLow_);
        voiceMidHigh_ += a3400 * ((m - voiceMidLow_) - voiceMidHigh_);
        sumVoiceMid_ += voiceMidHigh_ * voiceMidHigh_;
        voiceSideLow_ += a300 * (s - voiceSideLow_);
        voiceSideHigh_ += a3400 * ((s - voiceSideLow_) - voiceSideHigh_);
        sumVoiceSide_ += voiceSideHigh_ * voiceSideHigh_;
    }

    count_ += std::int64_t(frames);
    clock_ += double(frames) / sampleRate;
    if (clock_ - lastLatencyCheck_ >= latencyCheckInterval) {
        lastLatencyCheck_ = clock_;
        if (latencyCheck) latencyCheck();
    }
    // Runs before produceReading(), so a beat carries the bands and level of the previous reading.
    // An empty block is skipped, as the bass mean divides by the frame count.
    if (frames > 0) detectBeat(bassEnergy, frames, sampleRate);
    // At 48 kHz a reading is due after 960 frames. The check comes after a whole block, so a
    // reading may cover more.
    if (count_ >= 1 && double(count_) >= sampleRate / kReadingsPerSecond) produceReading();
}

void SoundMeterAnalysis::detectBeat(float bassEnergy, std::size_t frames, double sampleRate) {
    const float bassRMS = std::sqrt(bassEnergy / float(frames));
    const float rise = bassRMS - previousBass_;
    previousBass_ = bassRMS;

    // The statistics of the history before this callback (population deviation).
    double mean = 0;
    double spread = 0;
    if (!rises_.empty()) {
        double sum = 0;
        for (float x : rises_) sum += x;
        mean = sum / double(rises_.size());
        double squares = 0;
        for (float x : rises_) squares += (x - mean) * (x - mean);
        spread = kBeatSpread * std::sqrt(squares / double(rises_.size()));
    }

    // Falling bass is stored as 0, so the history describes rises alone.
    const float positive = rise > 0 ? rise : 0.0f;
    // Enough entries for 1.5 seconds: blocks of 1024 frames at 48 kHz give 70. The oldest entries
    // are dropped first.
    const auto history =
        std::max(minimumHistory, std::size_t(std::max(0.0, std::trunc(sampleRate * kHistorySeconds / double(frames)))));
    rises_.push_back(positive);
    if (rises_.size() > history) rises_.erase(rises_.begin(), rises_.end() - std::ptrdiff_t(history));

    // A rise must pass both a fixed and an adaptive limit. With a mean of 0.001 and a deviation of
    // 0.002 the latter is 0.001 + 2.2 * 0.002 = 0.0054, so a rise of 0.005 isn't a beat. The gap
    // of 0.28 s allows about 214 beats a minute at most.
    if (rises_.size() >= minimumHistory && positive > kBeatRise && double(positive) > mean + spread &&
        bassRMS > kBeatBass && clock_ - lastBeat_ > kBeatGap) {
        lastBeat_ = clock_;
        if (deliver) deliver(true, bands_, level_);
    }
}

void SoundMeterAnalysis::produceReading() {
    const auto count = float(count_);
    const std::array<float, 4> rms = {
        std::sqrt(sumBass_ / count),
        std::sqrt(sumMid_ / count),
        std::sqrt(sumHigh_ / count),
        std::sqrt(std::max(0.0f, sumVoiceMid_ - 2.0f * sumVoiceSide_) / count),
    };
    std::array<float, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
        const float dB = decibels(rms[i]);
        // Louder sound lifts the envelope at once, quieter sound lets it sink by 1.2 dB: after -20
        // dB, silence gives -21.2 dB.
        const float envelope = std::max(dB, bandEnvelopes_[i] - kEnvelopeFall);
        bandEnvelopes_[i] = envelope;
        const float peak = std::max({envelope, bandPeaks_[i] - kPeakFall, kFloorDB});
        bandPeaks_[i] = peak;
        const float mean = bandMeans_[i] + kMeanRate * (envelope - bandMeans_[i]);
        bandMeans_[i] = mean;
        // Runs from 0 at 12 dB below the peak to 1 at the peak: a peak of -20 and an envelope of
        // -26 give 0.5.
        const float nearPeak = unit((envelope - (peak - kNearPeakWindow)) / kNearPeakWindow);
        const float span = peak - mean;
        // The minimum span of 3 dB keeps a steady sound, whose mean closes in on its peak, from
        // dividing by almost nothing. With a mean of -30 in the example above this is 4 / 10 =
        // 0.4, so speech scores 0.47 and another band 0.43.
        const float aboveMean = unit((envelope - mean) / (span <= kMinimumSpread ? kMinimumSpread : span));
        // Speech is judged more by how near it is to its peak than by how far above its mean.
        float value = i == 3 ? 0.7f * nearPeak + 0.3f * aboveMean : 0.3f * nearPeak + 0.7f * aboveMean;
        // Tests the current loudness, not the envelope, so a band drops to 0 at once in silence
        // while its envelope is still sinking.
        if (dB < kSilenceGate) value = 0;
        values[i] = value;
    }
    bands_ = SoundBands{values[0], values[1], values[2], values[3]};

    // Maps -50 to 0 dB onto 0 to 1, so -25 dB becomes 0.5.
    const float target = unit((decibels(std::sqrt(sumSquares_ / count)) + 50.0f) / 50.0f);
    // From 0.5, a target of 1 moves the level to 0.7 and a target of 0 to 0.44.
    level_ += (target - level_) * (target > level_ ? kAttack : kRelease);
    if (deliver) deliver(false, bands_, level_);

    // The energies start afresh for the next reading. Filters, envelopes, peaks and means are
    // kept, as they have to run on across readings.
    sumSquares_ = 0;
    sumBass_ = 0;
    sumMid_ = 0;
    sumHigh_ = 0;
    sumVoiceMid_ = 0;
    sumVoiceSide_ = 0;
    count_ = 0;
}

}  // namespace brevanto::audio
