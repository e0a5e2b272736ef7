// The sound meter.
//
// BM_MeterAnalysisSecond: the analysis alone, the cost of one second of 48 kHz stereo audio in
// the 512-frame callbacks a capture delivers. The time per iteration is that cost; items are
// frames.
//
// BM_MeterCapture (under tests/audio/with-pulseaudio.sh): the whole meter as the helper runs it,
// against its floor in the same run.
//   ours   this process is the helper: the model (its main loop on the network thread, as the
//          headless helper runs it, or on a thread of its own, as the desktop form's), the real
//          server, and the real meter on the private server's default output; first one phone
//          watching levels, then 50.
//   floor  a child process (this executable with --bench-min-capture): one libpulse record
//          stream on the same monitor, float 48 kHz stereo, one fragment per reading (20 ms),
//          whose read callback runs the same analysis on the fragment in place. Its readings
//          go nowhere.
// The phones are the phone library's clients in child processes (ChildPhones.h). Windows
// alternate floor and ours; CPU is each process's getrusage (every thread). ratio_1 is ours
// with one phone over the floor; us_per_push is what each further phone's level push costs
// ours, (CPU with 50 - CPU with 1) / (pushes with 50 - pushes with 1), to set beside the
// fan-out floor's cost per push (bench_fanout).
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>
#include <numbers>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "ChildPhones.h"
#include "InProcessHelper.h"
#include "PulseHelper.h"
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

namespace bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

std::chrono::milliseconds window() { return quick() ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(5000); }

double rusageSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- the floor: the smallest capture that computes the same readings -------------------------

struct MinimalCapture {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    audio::FixedBlocks blocks;
    audio::SoundMeterAnalysis analysis;
    std::atomic<long> readings{0};

    static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<MinimalCapture*>(self)->loop, 0); }
    static void streamSignal(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<MinimalCapture*>(self)->loop, 0);
    }
    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<MinimalCapture*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            if (data) {
                const AudioBuffer buffer{2, std::uint32_t(length / 8 * 8), data};
                self->blocks.add(AudioBufferList{1, &buffer},
                                 [self](const AudioBufferList& block) { self->analysis.analyse(block, 1.0f, 48000.0); });
            }
            pa_stream_drop(stream);
        }
    }
};

// Says "ready" once its stream records; answers "cpu" with "cpu <seconds>" and "count" with
// "readings <n>"; ends at the end of its input.
int runMinimalCapture() {
    MinimalCapture capture;
    capture.analysis.deliver = [&capture](bool, const SoundBands&, float) { capture.readings.fetch_add(1); };
    capture.loop = pa_threaded_mainloop_new();
    capture.context = pa_context_new(pa_threaded_mainloop_get_api(capture.loop), "brevanto-bench-floor");
    pa_context_set_state_callback(capture.context, &MinimalCapture::signal, &capture);
    if (pa_context_connect(capture.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::cout << "error connect" << std::endl;
        return 1;
    }
    pa_threaded_mainloop_lock(capture.loop);
    pa_threaded_mainloop_start(capture.loop);
    while (pa_context_get_state(capture.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(capture.context))) {
            pa_threaded_mainloop_unlock(capture.loop);
            std::cout << "error context" << std::endl;
            return 1;
        }
        pa_threaded_mainloop_wait(capture.loop);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    capture.stream = pa_stream_new(capture.context, "floor", &spec, nullptr);
    pa_stream_set_state_callback(capture.stream, &MinimalCapture::streamSignal, &capture);
    pa_stream_set_read_callback(capture.stream, &MinimalCapture::readable, &capture);
    pa_buffer_attr attributes;
    attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = 48000 / 50 * 2 * sizeof(float);
    pa_stream_connect_record(capture.stream, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY);
    while (pa_stream_get_state(capture.stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(capture.stream))) {
            pa_threaded_mainloop_unlock(capture.loop);
            std::cout << "error stream" << std::endl;
            return 1;
        }
        pa_threaded_mainloop_wait(capture.loop);
    }
    pa_threaded_mainloop_unlock(capture.loop);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "cpu") std::cout << "cpu " << rusageSeconds() << std::endl;
        if (line == "count") std::cout << "readings " << capture.readings.load() << std::endl;
    }
    std::fflush(stdout);
    std::_Exit(0);
}

// --- ours ------------------------------------------------------------------------------------

struct Window {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long pushes = 0;
    double percent() const { return wallSeconds > 0 ? cpuSeconds / wallSeconds * 100.0 : 0; }
};

void BM_MeterCapture(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) return state.SkipWithError("not under tests/audio/with-pulseaudio.sh");
    try {
        constexpr std::size_t kPhones = 50;
        const auto phones = makePhones(kPhones);
        InProcessHelper helper(phones, state.range(0) != 0 ? MainLoopKind::networkThread : MainLoopKind::ownThread,
                               pulseAudioControllers(true));
        // One phone first; the other 49 join for the windows with 50.
        auto first = startPhones(helper.port(), true, {phones.begin(), phones.begin() + 1});
        const bool running = helper.onMain([&] { return helper.model->meter()->running(); });
        if (!running) throw std::runtime_error("the meter did not start");
        std::vector<std::unique_ptr<Child>> others;

        auto pushesNow = [&] {
            long total = receivedCount(*first);
            for (auto& child : others) total += receivedCount(*child);
            return total;
        };
        auto floorCPU = [](Child& floor) {
            floor.say("cpu");
            const std::string line = floor.readLine();
            if (line.rfind("cpu ", 0) != 0) throw std::runtime_error("the floor said " + line);
            return std::stod(line.substr(4));
        };
        Window floor1, ours1, floor50, ours50;
        std::map<std::string, double> oursThreads;  // seconds with one phone, by thread name
        auto measureOurs = [&](Window& into) {
            helper.onMain([&] {
                helper.model->updateMeter();
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
            const long pushes = pushesNow();
            const auto threadsBefore = threadCPU();
            const double cpu = selfCPU();
            const auto begin = Clock::now();
            std::this_thread::sleep_for(window());
            into.cpuSeconds += selfCPU() - cpu;
            if (&into == &ours1) {
                for (const auto& [name, value] : threadCPU()) {
                    const auto old = threadsBefore.find(name);
                    oursThreads[name] += value - (old == threadsBefore.end() ? 0.0 : old->second);
                }
            }
            into.wallSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
            into.pushes += pushesNow() - pushes;
            helper.onMain([&] {
                helper.model->stopMeter();
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // held-back readings drain
        };
        auto measureFloor = [&](Window& into) {
            Child floor({"--bench-min-capture"});
            const std::string ready = floor.readLine();
            if (ready != "ready") throw std::runtime_error("the floor said " + ready);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double cpu = floorCPU(floor);
            const auto begin = Clock::now();
            std::this_thread::sleep_for(window());
            into.cpuSeconds += floorCPU(floor) - cpu;
            into.wallSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        };

        for (auto _ : state) {
            // floor, ours, ours, floor: a drift in load lands on both alike.
            measureFloor(floor1);
            measureOurs(ours1);
            measureOurs(ours1);
            measureFloor(floor1);
            others.push_back(startPhones(helper.port(), true, {phones.begin() + 1, phones.end()}));
            measureOurs(ours50);
            measureFloor(floor50);
            measureFloor(floor50);
            measureOurs(ours50);
            state.SetIterationTime(ours1.wallSeconds + floor1.wallSeconds + ours50.wallSeconds + floor50.wallSeconds);
        }
        state.counters["floor_pct_core"] = (floor1.percent() + floor50.percent()) / 2;
        state.counters["ours_1_pct_core"] = ours1.percent();
        state.counters["ours_50_pct_core"] = ours50.percent();
        state.counters["ratio_1"] = ours1.percent() / floor1.percent();
        state.counters["ratio_50"] = ours50.percent() / floor50.percent();
        state.counters["pushes_1_per_s"] = double(ours1.pushes) / ours1.wallSeconds;
        state.counters["pushes_50_per_s"] = double(ours50.pushes) / ours50.wallSeconds;
        const double extraPushes = double(ours50.pushes) / ours50.wallSeconds - double(ours1.pushes) / ours1.wallSeconds;
        const double extraCPU = ours50.cpuSeconds / ours50.wallSeconds - ours1.cpuSeconds / ours1.wallSeconds;
        state.counters["us_per_push"] = extraPushes > 0 ? extraCPU / extraPushes * 1e6 : 0;
        for (const auto& [name, seconds] : oursThreads) {
            if (seconds / ours1.wallSeconds >= 1e-3) state.counters["pct_1_" + name] = seconds / ours1.wallSeconds * 100.0;
        }
        for (auto& child : others) child->say("stop");
        first->say("stop");
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_MeterCapture)->Arg(1)->Arg(0)->ArgName("main_on_net")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench
}  // namespace brevanto

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::string(argv[1]) == "--bench-phones") {
        return brevanto::bench::runPhones(static_cast<std::uint16_t>(std::stoi(argv[2])), std::string(argv[3]) == "watch");
    }
    if (argc == 2 && std::string(argv[1]) == "--bench-min-capture") return brevanto::bench::runMinimalCapture();
    static brevanto::bench::ScratchHome home;  // before anything reads HOME
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
