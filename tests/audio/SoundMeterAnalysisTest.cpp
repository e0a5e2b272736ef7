// The sound meter's analysis fed directly with buffer lists: when readings and beats come,
// what steady signals read, how buffer layouts are taken apart, and the voice band.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/SoundMeterAnalysis.h"

namespace brevanto::testing {
namespace {

using audio::SoundMeterAnalysis;

// At this rate one callback of 512 frames lasts about 10.67 ms, the time step behind most of the
// numbers below.
constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 512;

// One delivery of the analysis, stamped with the number of the callback that caused it. Readings
// and beats share this record and differ in the beat flag.
struct Delivered {
    std::size_t callback = 0;  // 1-based
    bool beat = false;
    float level = 0;
    SoundBands bands;
};

// Feeds signals callback by callback and keeps what the analysis delivers.
struct Meter {
    Meter() {
        // The lambda holds this, so a Meter must stay where it was built: a copied or moved one
        // would still deliver into the old object.
        analysis.deliver = [this](bool beat, const SoundBands& bands, float level) {
            delivered.push_back({callbacks, beat, level, bands});
        };
    }

    void feed(const AudioBufferList& list, float gain = 1.0f) {
        // The count goes up before analyse() because deliveries arrive during that call and take
        // their number from it. Counting afterwards would shift each number down by one.
        ++callbacks;
        analysis.analyse(list, gain, kRate);
    }
    // One interleaved buffer per callback.
    void feedInterleaved(const std::vector<float>& samples, std::uint32_t channels, std::size_t frames = kFrames) {
        for (std::size_t at = 0; at < samples.size(); at += frames * channels) {
            const std::size_t count = std::min(frames * channels, samples.size() - at);
            const AudioBuffer buffer{channels, std::uint32_t(count * sizeof(float)), samples.data() + at};
            feed({1, &buffer});
        }
    }
    void feedMono(const std::vector<float>& samples, std::size_t frames = kFrames) {
        feedInterleaved(samples, 1, frames);
    }
    // The loop runs over the left channel's length, so right must hold at least as many samples.
    void feedStereo(const std::vector<float>& left, const std::vector<float>& right) {
        std::vector<float> samples;
        for (std::size_t i = 0; i < left.size(); ++i) {
            samples.push_back(left[i]);
            samples.push_back(right[i]);
        }
        feedInterleaved(samples, 2);
    }

    // Keeps the order of delivery, so entry i is the reading with index i even when beats came in
    // between.
    std::vector<Delivered> readings() const {
        std::vector<Delivered> out;
        for (const auto& d : delivered) {
            if (!d.beat) out.push_back(d);
        }
        return out;
    }
    std::vector<Delivered> beats() const {
        std::vector<Delivered> out;
        for (const auto& d : delivered) {
            if (d.beat) out.push_back(d);
        }
        return out;
    }

    SoundMeterAnalysis analysis;
    std::size_t callbacks = 0;
    std::vector<Delivered> delivered;
};

// Starts at phase zero and cuts the length down to whole samples. If rounding costs a sample, the
// last callback is just shorter, so the number of callbacks stays the same.
std::vector<float> sine(double frequency, float amplitude, double duration) {
    std::vector<float> out(std::size_t(duration * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / kRate));
    }
    return out;
}

std::vector<float> constant(float value, double duration) { return std::vector<float>(std::size_t(duration * kRate), value); }

// ±0.01 noise from a fixed seed, with 60 Hz bursts of 30 ms (0.8, decaying over 10 ms) every
// `period` seconds from `firstBurst` on.
std::vector<float> bursts(double period, double duration, double firstBurst = 0.0) {
    // The fixed seed gives the same noise on each run, so the expected beats do not depend on
    // chance.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> out(std::size_t(duration * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / kRate;
        // Noise is drawn for each sample, burst or not, so signals with different periods lie on
        // the same noise.
        out[i] = noise(random);
        // Before the first burst the time difference is negative, and so is its fmod. It would
        // pass the 30 ms test below, and the decay would turn into huge growth.
        if (t < firstBurst) continue;
        const double sinceBurst = std::fmod(t - firstBurst, period);
        if (sinceBurst < 0.030) {
            // The decay reaches exp(-3), about 0.05, after 30 ms, so the burst is nearly gone when
            // it is cut off.
            out[i] += 0.8f * float(std::exp(-sinceBurst / 0.010) * std::sin(2.0 * std::numbers::pi * 60.0 * sinceBurst));
        }
    }
    return out;
}

// The time at which the 1-based callback ends: callback 27 gives 27 × 512 / 48000 = 0.288 s. It
// holds for callbacks of kFrames frames only.
double callbackTime(std::size_t callback) { return double(callback * kFrames) / kRate; }

// The expected values are 2π × frequency / rate, limited to 1: 150 Hz gives 0.019635, while 30000
// Hz would give about 3.93 and is cut to 1.
TEST(SoundMeterAnalysisTest, CoefficientsAt48kHz) {
    const struct {
        double frequency;
        float expected;
    } cases[] = {{150, 0.0196350f}, {300, 0.0392699f}, {3400, 0.4450590f}, {4000, 0.5235988f}, {30000, 1.0f}};
    for (const auto& c : cases) EXPECT_NEAR(SoundMeterAnalysis::coefficient(c.frequency, kRate), c.expected, 1e-7) << c.frequency;
}

TEST(SoundMeterAnalysisTest, ReadingsComeOnEverySecondCallbackAndTheHistoryHolds140) {
    Meter meter;
    meter.feedMono(sine(440, 0.3f, callbackTime(300)));
    ASSERT_EQ(meter.callbacks, 300u);
    const auto readings = meter.readings();
    EXPECT_EQ(readings.size(), 150u);
    ASSERT_FALSE(readings.empty());
    // Index 0 belongs to callback 2 and index 149 to callback 300, so the first callback alone
    // gives no reading.
    for (std::size_t i = 0; i < readings.size(); ++i) EXPECT_EQ(readings[i].callback, 2 * (i + 1)) << i;
    // 48000 × 1.5 / 512 = 140.6: the history keeps 140 callbacks.
    EXPECT_EQ(meter.analysis.history(), 140u);
    // The clock counts audio fed, not time passed: 300 callbacks make 3.2 s however fast the test
    // runs.
    EXPECT_NEAR(meter.analysis.clock(), callbackTime(meter.callbacks), 1e-9);
}

// Both conditions have to hold. The two frame sizes separate them: 20 callbacks last 0.43 s with
// 1024 frames but only 0.21 s with 512.
TEST(SoundMeterAnalysisTest, TheFirstBeatNeedsTwentyCallbacksAndMoreThan280ms) {
    // A strong bass onset after silence, at a given callback: the beat comes at once only when
    // 20 rises are known and the clock is past 0.28 s.
    const struct {
        std::size_t frames;
        std::size_t onset;
        std::size_t firstBeat;  // 0: none
    } cases[] = {
        {1024, 19, 0},   // too few rises: the onset is gone when the history is long enough
        {1024, 20, 20},  // 20 rises, 0.43 s
        {512, 20, 0},    // 20 rises but only 0.21 s
        {512, 27, 27},   // 0.288 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames, onset at " << c.onset);
        // The silence fills onset - 1 callbacks, so the tone begins exactly with the first sample
        // of callback number onset.
        std::vector<float> signal(c.frames * (c.onset - 1), 0.0f);
        const auto tone = sine(60, 0.8f, double(c.frames * 20) / kRate);
        signal.insert(signal.end(), tone.begin(), tone.end());
        Meter meter;
        meter.feedMono(signal, c.frames);
        const auto beats = meter.beats();
        if (c.firstBeat == 0) {
            // The message is built only when the check fails, and then there is a beat, so front()
            // is valid here.
            EXPECT_TRUE(beats.empty()) << "beat at callback " << beats.front().callback;
        } else {
            ASSERT_FALSE(beats.empty());
            EXPECT_EQ(beats.front().callback, c.firstBeat);
            // The tone goes on for 20 callbacks, yet only its onset counts as a beat.
            EXPECT_EQ(beats.size(), 1u);
        }
    }
}

// The level closes 40 % of its distance to the input at each reading: 0.4, then 0.4 + 0.6 × 0.4 =
// 0.64, then 0.784. In silence it falls more slowly, to 88 % of its value each time.
TEST(SoundMeterAnalysisTest, DirectCurrentFromFreshThenSilence) {
    Meter meter;
    meter.feedMono(constant(1.0f, double(kFrames * 8) / kRate));
    auto readings = meter.readings();
    ASSERT_EQ(readings.size(), 4u);
    const float levels[] = {0.4f, 0.64f, 0.784f, 0.8704f};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(readings[i].level, levels[i], 1e-5);
        EXPECT_FLOAT_EQ(readings[i].bands.bass, 1.0f);
        // The jump from 0 to 1 holds all frequencies, so each band reads full at first. After that
        // a constant signal has nothing left above the bass.
        const float rest = i == 0 ? 1.0f : 0.0f;
        EXPECT_FLOAT_EQ(readings[i].bands.mid, rest);
        EXPECT_FLOAT_EQ(readings[i].bands.high, rest);
        ASSERT_TRUE(readings[i].bands.voice);
        EXPECT_FLOAT_EQ(*readings[i].bands.voice, rest);
    }

    // Only the recorded deliveries are cleared. The filters and the level carry on from the
    // constant signal, and the 8 callbacks so far are an even number, so readings again come on
    // the second of each pair.
    meter.delivered.clear();
    meter.feedMono(constant(0.0f, double(kFrames * 8) / kRate));
    readings = meter.readings();
    ASSERT_EQ(readings.size(), 4u);
    float expected = 0.8704f;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The expected value is carried from step to step: 0.8704 becomes 0.7660, then 0.6740.
        expected *= 0.88f;
        EXPECT_NEAR(readings[i].level, expected, 1e-5);
        if (i > 0) {
            EXPECT_EQ(readings[i].bands, (SoundBands{0, 0, 0, 0.0f}));
        }
    }
    // The first silent reading still hears the filters ringing down.
    EXPECT_GT(readings[0].bands.bass, 0.0f);
    EXPECT_TRUE(meter.beats().empty());
}

// The layouts that are heard must match a mono reference exactly; the broken ones must leave no
// trace. The test signal has a 60 Hz and a 1500 Hz part, so more than one band takes part in the
// comparison.
TEST(SoundMeterAnalysisTest, BufferLayoutsReadAsTheSameSignal) {
    const auto signal = sine(60, 0.4f, 0.5);
    const auto tone = sine(1500, 0.2f, 0.5);
    std::vector<float> x(signal.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = signal[i] + tone[i];

    Meter reference;
    reference.feedMono(x);
    ASSERT_FALSE(reference.readings().empty());

    // A loud constant that differs from the signal, so that if the analysis used it, deliveries
    // would show it.
    const std::vector<float> garbage(x.size() * 2, 0.9f);
    struct Case {
        const char* layout;
        std::function<void(Meter&)> feed;
        bool heard;
    };
    const Case cases[] = {
        {"left equals right", [&](Meter& m) { m.feedStereo(x, x); }, true},
        {"planar, the right buffer longer",
         [&](Meter& m) {
             for (std::size_t at = 0; at < x.size(); at += kFrames) {
                 const std::size_t n = std::min(kFrames, x.size() - at);
                 std::vector<float> right(x.begin() + std::ptrdiff_t(at), x.begin() + std::ptrdiff_t(at + n));
                 // The right buffer has 100 frames more than the left. They must be ignored,
                 // because a frame needs a sample from both sides.
                 right.resize(n + 100, 0.9f);
                 const AudioBuffer buffers[] = {{1, std::uint32_t(n * 4), x.data() + at},
                                                {1, std::uint32_t(right.size() * 4), right.data()}};
                 m.feed({2, buffers});
             }
         },
         true},
        {"three channels interleaved",
         [&](Meter& m) {
             std::vector<float> samples;
             // The third channel holds 0.9 throughout. The readings match the reference only if
             // the mix takes the first two channels alone.
             for (float s : x) samples.insert(samples.end(), {s, s, 0.9f});
             m.feedInterleaved(samples, 3);
         },
         true},
        {"a null pointer",
         [&](Meter& m) {
             const AudioBuffer buffer{1, 4096, nullptr};
             for (int i = 0; i < 50; ++i) m.feed({1, &buffer});
         },
         false},
        {"a null second buffer",
         [&](Meter& m) {
             // The first buffer is readable, but the null second one makes the whole callback
             // void; the analysis does not fall back to the left side.
             const AudioBuffer buffers[] = {{1, 4096, garbage.data()}, {1, 4096, nullptr}};
             for (int i = 0; i < 50; ++i) m.feed({2, buffers});
         },
         false},
        {"no buffers",
         [&](Meter& m) {
             for (int i = 0; i < 50; ++i) m.feed({0, nullptr});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Meter meter;
        c.feed(meter);
        if (!c.heard) {
            EXPECT_TRUE(meter.delivered.empty());
            // A callback that cannot be read does not move the clock either, so it does not count
            // as silence.
            EXPECT_EQ(meter.analysis.clock(), 0.0);
            continue;
        }
        const auto got = meter.readings();
        const auto want = reference.readings();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Exact equality is intended: mixing two equal sides has to give back the mono sample
            // bit for bit.
            EXPECT_EQ(got[i].level, want[i].level) << i;
            EXPECT_EQ(got[i].bands, want[i].bands) << i;
        }
    }
}

// The three cases are a signal in the sides alone, in the middle alone and in both equally. The
// voice band is judged by how far the middle outweighs the sides.
TEST(SoundMeterAnalysisTest, TheVoiceBandFavoursCentredSound) {
    const auto voice = sine(1000, 0.5f, 1.0);
    std::vector<float> inverted(voice.size());
    // The sum of left and right is zero for each sample, so nothing of a loud stereo signal is
    // left in the middle.
    for (std::size_t i = 0; i < voice.size(); ++i) inverted[i] = -voice[i];
    const std::vector<float> silent(voice.size(), 0.0f);

    {
        SCOPED_TRACE("left = -right: nothing in the middle");
        Meter meter;
        meter.feedStereo(voice, inverted);
        for (const auto& r : meter.readings()) {
            EXPECT_EQ(r.level, 0.0f);
            EXPECT_EQ(r.bands, (SoundBands{0, 0, 0, 0.0f}));
        }
    }
    {
        SCOPED_TRACE("a mono 1 kHz tone");
        Meter meter;
        meter.feedMono(voice);
        ASSERT_TRUE(meter.readings().back().bands.voice);
        EXPECT_GT(*meter.readings().back().bands.voice, 0.0f);
    }
    {
        SCOPED_TRACE("one side only: the side's voice energy equals the centre's");
        Meter meter;
        meter.feedStereo(voice, silent);
        // With the right side silent, the middle and the side are both half the left signal, so
        // they cancel in the voice band. The level and the mid band use the middle alone and still
        // read above zero. A missing voice value would fail this comparison too.
        for (const auto& r : meter.readings()) EXPECT_EQ(r.bands.voice, 0.0f);
        EXPECT_GT(meter.readings().back().level, 0.0f);
        EXPECT_GT(meter.readings().front().bands.mid, 0.0f);
    }
}

TEST(SoundMeterAnalysisTest, AfterADropTheVoiceBandFollowsItsPeakMoreThanItsMean) {
    // A 1 kHz tone falls by 20 dB: the envelopes fall 1.2 dB a reading, far faster than the
    // peaks, while the means lie far below. Nearness to the peak weighs 0.7 in the voice band
    // and 0.3 in the others, so the voice band falls faster than the mid band.
    auto signal = sine(1000, 0.5f, callbackTime(100));
    const auto quiet = sine(1000, 0.05f, callbackTime(20));
    signal.insert(signal.end(), quiet.begin(), quiet.end());
    Meter meter;
    meter.feedMono(signal);
    const auto readings = meter.readings();
    // 120 callbacks give 60 readings. Index 49 belongs to callback 100, the last one of the loud
    // part, and the drop begins with index 50.
    ASSERT_EQ(readings.size(), 60u);
    const auto& before = readings[49];
    EXPECT_FLOAT_EQ(before.bands.mid, 1.0f);
    EXPECT_FLOAT_EQ(*before.bands.voice, 1.0f);
    // Index 55 is the sixth reading after the drop. At 1.2 dB each, the envelopes are then about
    // 7.2 dB down, enough for the two weightings to differ by more than the margin of 0.05.
    for (std::size_t i = 55; i < 60; ++i) {
        SCOPED_TRACE(i);
        const auto& r = readings[i];
        EXPECT_LT(*r.bands.voice, r.bands.mid - 0.05f);
        EXPECT_GT(*r.bands.voice, 0.0f);
    }
}

TEST(SoundMeterAnalysisTest, AnEightKilohertzToneLeavesTheBassGated) {
    Meter meter;
    meter.feedMono(sine(8000, 0.5f, 1.0));
    // readings() returns a temporary vector, so the last entry is copied rather than held by
    // reference.
    const auto last = meter.readings().back();
    // The bass has to be exactly zero, not merely small: the little that leaks through the filter
    // is gated.
    EXPECT_EQ(last.bands.bass, 0.0f);
    EXPECT_GT(last.bands.high, 0.0f);
}

TEST(SoundMeterAnalysisTest, TheGainScalesEverySample) {
    const auto quiet = sine(440, 0.01f, 0.5);
    const auto loud = sine(440, 0.3f, 0.5);
    Meter scaled;
    for (std::size_t at = 0; at < quiet.size(); at += kFrames) {
        const std::size_t n = std::min(kFrames, quiet.size() - at);
        const AudioBuffer buffer{1, std::uint32_t(n * 4), quiet.data() + at};
        // 0.01 × 30 gives the amplitude 0.3 of the plain signal. The scaled samples are rounded
        // differently, so the levels are compared with a tolerance.
        scaled.feed({1, &buffer}, 30.0f);
    }
    Meter plain;
    plain.feedMono(loud);
    ASSERT_EQ(scaled.readings().size(), plain.readings().size());
    EXPECT_NEAR(scaled.readings().back().level, plain.readings().back().level, 1e-4);
}

// Over 4 s, a period of 0.5 s gives 8 bursts with a beat expected on 1, 2, 3 up to 7. A period of
// 0.2 s gives 20 bursts with beats on 2, 4, 6 up to 18.
TEST(SoundMeterAnalysisTest, BeatsFollowBassBursts) {
    const struct {
        const char* what;
        double period;
    } cases[] = {{"every 0.5 s", 0.5}, {"every 0.2 s", 0.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Meter meter;
        meter.feedMono(bursts(c.period, 4.0));
        const auto beats = meter.beats();
        ASSERT_FALSE(beats.empty());
        // Each beat falls on a burst, and bursts closer than 0.28 s skip every other one.
        std::vector<long> burstIndex;
        for (const auto& b : beats) {
            const double t = callbackTime(b.callback);
            // The callback's end time divided by the period, rounded down, is the burst's number:
            // 0.512 s with a period of 0.5 s is burst 1, 0.012 s after its start.
            const long index = std::lround(std::floor(t / c.period));
            EXPECT_LT(t - double(index) * c.period, 0.03) << "beat at " << t << " s is not on a burst";
            burstIndex.push_back(index);
        }
        const long step = c.period > 0.28 ? 1 : 2;
        const long bursts = long(std::ceil(4.0 / c.period));
        // Burst 0 comes at time zero. With a period of 0.2 s, burst 1 is also too early, since the
        // clock is not yet past 0.28 s, so the first beat falls on burst 2 at 0.4 s.
        EXPECT_EQ(burstIndex.front(), step) << "the first burst comes before the history is long enough";
        for (std::size_t i = 1; i < burstIndex.size(); ++i) EXPECT_EQ(burstIndex[i] - burstIndex[i - 1], step) << i;
        EXPECT_GE(burstIndex.back(), bursts - step);
        // A beat repeats the reading before it.
        for (std::size_t i = 1; i < meter.delivered.size(); ++i) {
            // A beat carries no measurement of its own, so a display that takes its values from
            // beats and readings alike does not jump.
            if (!meter.delivered[i].beat) continue;
            const auto& before = meter.delivered[i - 1];
            EXPECT_EQ(meter.delivered[i].level, before.level);
            EXPECT_EQ(meter.delivered[i].bands, before.bands);
        }
    }
}

TEST(SoundMeterAnalysisTest, ASteadyToneBeatsOnceAtItsOnset) {
    // The first burst would come at 50 s, far beyond the 1 s of signal.
    auto signal = bursts(100.0, 1.0, 50.0);  // noise only
    const auto tone = sine(60, 0.8f, 3.0);
    signal.insert(signal.end(), tone.begin(), tone.end());
    Meter meter;
    meter.feedMono(signal);
    const auto beats = meter.beats();
    // A single beat means that neither the noise before the onset nor the 3 s of steady tone after
    // it sets one off. The tolerance of 0.03 s is just under three callbacks.
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_NEAR(callbackTime(beats[0].callback), 1.0, 0.03);
}

TEST(SoundMeterAnalysisTest, TheLatencyCheckRunsEveryTwoSecondsOfAudio) {
    Meter meter;
    std::vector<double> checks;
    // The clock is read inside the check, so each entry is the amount of audio analysed when the
    // check ran.
    meter.analysis.latencyCheck = [&] { checks.push_back(meter.analysis.clock()); };
    meter.feedMono(constant(0.1f, 7.0));
    ASSERT_EQ(checks.size(), 3u);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_GE(checks[i], 2.0 * double(i + 1));
        // A check can only run on a callback. Two seconds are 187.5 callbacks, so the first check
        // comes with callback 188 at about 2.005 s. Each check may add up to one callback of
        // delay, so the limit grows with the index.
        EXPECT_LT(checks[i], 2.0 * double(i + 1) + callbackTime(1) * double(i + 1));
    }
}

}  // namespace
}  // namespace brevanto::testing
