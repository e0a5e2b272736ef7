// Encoding and decoding of the envelopes that travel most: a ping, the audio state, a
// window snapshot and a cover. Messages per second and bytes (of JSON) per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "wire/Message.h"

namespace brevanto {
namespace {

AudioState sixDevices() {
    std::vector<AudioDevice> outputs{
        {73, "MacBook Pro Speakers", "BuiltInSpeakerDevice", "bltn"},
        {91, "AirPods Pro", "A4-C3-F0-11-22-33:output", "blue"},
        {104, "LG UltraFine Display Audio", "AppleUSBAudioEngine:LG Electronics:LG UltraFine Display Audio:1", "usb"},
        {118, "Studio Display Speakers", "AppleDisplayAudioEngine:0610-AE3A", "dprt"},
    };
    std::vector<AudioDevice> inputs{
        {80, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", "bltn"},
        {92, "AirPods Pro", "A4-C3-F0-11-22-33:input", "blue"},
    };
    AudioState state(outputs, inputs, 91, 80, 0.42f, true, false, true, false, "mute");
    state.levelMeter = true;
    state.musicAirPlay = MusicAirPlay{{"Kitchen"}, 0.6f, false, std::nullopt};
    return state;
}

WindowSnapshot fortyWindows() {
    WindowSnapshot snapshot;
    snapshot.displays.push_back({1, "Built-in Retina Display", {0, 0, 1512, 982}, {0, 25, 1512, 957}, true});
    snapshot.displays.push_back({2, "LG UltraFine", {1512, 0, 2560, 1440}, {1512, 25, 2560, 1415}, false});
    const char* apps[] = {"Safari", "Mail", "Xcode", "Terminal", "Music", "Notes", "Slack", "Preview"};
    for (int i = 0; i < 40; ++i) {
        WindowInfo window;
        window.ref = {1000 + i / 5, static_cast<std::uint32_t>(4000 + i)};
        window.app = apps[i % 8];
        window.bundleID = "com.example." + std::string(apps[i % 8]);
        window.cgTitle = "Document " + std::to_string(i) + " — " + window.app;
        if (i % 3 == 0) window.axTitle = "Document " + std::to_string(i) + ".txt";
        window.frame = {40.0 + i * 7.5, 60.0 + i * 3.25, 900.5, 640.0};
        window.displayID = i % 4 == 0 ? 2 : 1;
        if (i % 10 == 9) window.minimized = true;
        snapshot.windows.push_back(std::move(window));
    }
    snapshot.accessibilityTrusted = true;
    snapshot.desktopShown = false;
    return snapshot;
}

msg::cover coverOf64KiB() {
    codec::Bytes data(64 * 1024);
    std::mt19937 random(7);  // compressed image bytes look random
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return msg::cover{"4D1A2B3C5E6F7081", data};
}

Envelope envelopeFor(int which) {
    switch (which) {
        case 0: return Envelope{17, msg::ping{}};
        case 1: return Envelope{0, msg::audio{sixDevices()}};
        case 2: return Envelope{0, msg::windows{fortyWindows()}};
        default: return Envelope{23, coverOf64KiB()};
    }
}

const char* const kNames[] = {"ping", "audio6", "windows40", "cover64k"};

void BM_Encode(benchmark::State& state) {
    const Envelope envelope = envelopeFor(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = encodeEnvelope(envelope);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(kNames[state.range(0)]);
    state.counters["json_bytes"] = static_cast<double>(encodeEnvelope(envelope).size());
}

void BM_Decode(benchmark::State& state) {
    const Envelope envelope = envelopeFor(static_cast<int>(state.range(0)));
    const std::string text = encodeEnvelope(envelope);
    for (auto _ : state) {
        auto decoded = tryDecodeEnvelope(text);
        if (!decoded) {
            state.SkipWithError("the envelope did not decode");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    if (tryDecodeEnvelope(text) != envelope) state.SkipWithError("the envelope did not come back whole");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
    state.counters["json_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_Encode)->DenseRange(0, 3)->ArgName("msg");
BENCHMARK(BM_Decode)->DenseRange(0, 3)->ArgName("msg");

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
