// The sound meter's analysis: the cost of one second of 48 kHz stereo audio, in the 512-frame
// callbacks a capture delivers. The time per iteration is that cost; items are frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/SoundMeterAnalysis.h"

namespace brevanto {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 512;

// One second of music-like stereo: a bass line, a melody and noise, a little apart left and right.
std::vector<float> oneSecond() {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> samples(std::size_t(kRate) * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i) / kRate;
        const auto bass = float(0.4 * std::sin(2 * std::numbers::pi * 55 * t));
        const auto melody = float(0.2 * std::sin(2 * std::numbers::pi * 880 * t));
        samples[2 * i] = bass + melody + noise(random);
        samples[2 * i + 1] = bass - 0.5f * melody + noise(random);
    }
    return samples;
}

void BM_MeterAnalysisSecond(benchmark::State& state) {
    const auto samples = oneSecond();
    audio::SoundMeterAnalysis analysis;
    std::size_t readings = 0;
    analysis.deliver = [&](bool, const SoundBands&, float) { ++readings; };
    for (auto _ : state) {
        for (std::size_t at = 0; at < samples.size(); at += kFrames * 2) {
            const std::size_t count = std::min(kFrames * 2, samples.size() - at);
            const AudioBuffer buffer{2, std::uint32_t(count * sizeof(float)), samples.data() + at};
            analysis.analyse(AudioBufferList{1, &buffer}, 1.0f, kRate);
        }
        benchmark::DoNotOptimize(readings);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kRate));
}
BENCHMARK(BM_MeterAnalysisSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
