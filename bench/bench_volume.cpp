// volumeSet on a private PulseAudio server (run under tests/audio/with-pulseaudio.sh): what a
// phone's volumeSet costs beyond a ping over the same connection, against the same volume
// change made with libpulse directly (a threaded main loop, one set call, waiting for its
// completion). CPU and context switches are this process's, every thread: the model, the
// server and the phone client run here; the sound server's own are not counted, on either side.
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "PulseHelper.h"

namespace brevanto::bench {
namespace {

// Only the exact value 1 turns quick mode on; "0", "true" or an empty value leaves the full run.
// The pointer is tested first because building a std::string from null is undefined.
bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value && std::string(value) == "1";
}

// libpulse as a small program would use it for one volume change.
class DirectPulse {
public:
    DirectPulse() {
        // The loop's own thread does the socket work and runs the callbacks. The calling thread
        // makes requests under the loop's lock and sleeps in wait until a callback signals it.
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw std::runtime_error("no PulseAudio main loop");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "brevanto-bench");
        pa_context_set_state_callback(context_, &DirectPulse::signal, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) throw std::runtime_error("no PulseAudio server");
        // Taken before the thread starts, so no state change can slip in between reading the state
        // and going to sleep. The wait below gives the lock up while it sleeps, which is what lets
        // the loop's thread make progress.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        while (true) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            // False for failed and terminated contexts, which will never become ready; the states
            // on the way to ready pass and wait for the next signal.
            if (!PA_CONTEXT_IS_GOOD(state)) {
                pa_threaded_mainloop_unlock(loop_);
                throw std::runtime_error("PulseAudio connection failed");
            }
            pa_threaded_mainloop_wait(loop_);
        }
        wait(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", &DirectPulse::sinkFound, this));
        pa_threaded_mainloop_unlock(loop_);
        // The callback sets the channel count only when it is given a sink, so zero here means the
        // lookup found none.
        if (channels_ == 0) throw std::runtime_error("no default sink");
    }
    ~DirectPulse() {
        // Stopping joins the loop's thread, so it must be called without the lock, and the calls
        // after it need none. The loop is freed last because the context still uses it while
        // disconnecting.
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }

    void setVolume(float volume) {
        pa_cvolume levels;
        // Every channel gets the same level, cut down to a whole number: with PA_VOLUME_NORM at
        // 65536, 0.4 becomes 26214 and 0.6 becomes 39321.
        pa_cvolume_set(&levels, channels_, static_cast<pa_volume_t>(volume * PA_VOLUME_NORM));
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_set_sink_volume_by_index(context_, sink_, &levels, &DirectPulse::done, this));
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    // Callbacks run on the loop's thread with its lock held. The 0 means the signal does not wait
    // for the woken thread to accept it.
    static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<DirectPulse*>(self)->loop_, 0); }
    static void done(pa_context*, int, void* self) { pa_threaded_mainloop_signal(static_cast<DirectPulse*>(self)->loop_, 0); }
    static void sinkFound(pa_context*, const pa_sink_info* info, int, void* userdata) {
        auto* self = static_cast<DirectPulse*>(userdata);
        // libpulse calls this once with the sink and once more with null to end the list, so the
        // second call must leave the stored values alone.
        if (info) {
            self->sink_ = info->index;
            self->channels_ = info->channel_map.channels;
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    // Under the loop's lock.
    void wait(pa_operation* operation) {
        if (!operation) throw std::runtime_error("PulseAudio refused the operation");
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        // The request handed its reference to the caller, so it is dropped here once the operation
        // has left the running state.
        pa_operation_unref(operation);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::uint32_t sink_ = 0;
    std::uint8_t channels_ = 0;
};

struct PerCall {
    double cpuMicros = 0;
    double switches = 0;
};

template <class Call>
PerCall measure(int count, Call call) {
    // Both counters are totals for the process, so the difference divided by count is the mean per
    // call: 0.05 CPU seconds over 1000 calls gives 50 microseconds.
    const double cpu = selfCPU();
    const double switches = selfSwitches();
    for (int i = 0; i < count; ++i) call(i);
    return {(selfCPU() - cpu) * 1e6 / count, (selfSwitches() - switches) / count};
}

void BM_VolumeSet(benchmark::State& state) {
    // Without this variable libpulse would look for the user's own sound server, and the benchmark
    // would change its volume.
    if (!std::getenv("PULSE_SERVER")) return state.SkipWithError("not under tests/audio/with-pulseaudio.sh");
    const int count = quick() ? 200 : 1000;
    const int rounds = quick() ? 2 : 5;
    try {
        DirectPulse direct;
        const auto phones = makePhones(1);
        InProcessHelper helper(phones, MainLoopKind::ownThread, pulseAudioControllers(false));
        auto phone = connectPhone(SerialQueue::create("phone.loop"), helper.port(), phones[0].id, phones[0].key);
        ask(*phone, msg::hello{phones[0].id, "Bench iPhone"});
        if (!ask(*phone, msg::volumeSet{0.5f}).is<msg::done>()) throw std::runtime_error("volumeSet failed");

        std::vector<double> floorCPU, floorSwitches, oursCPU, oursSwitches, pingCPU, pingSwitches;
        for (auto _ : state) {
            for (int r = 0; r < rounds; ++r) {
                // Alternating: the direct call, the ping, the request.
                const auto floor = measure(count, [&](int i) { direct.setVolume(i % 2 ? 0.4f : 0.6f); });
                const auto ping = measure(count, [&](int) { ask(*phone, msg::ping{}); });
                const auto ours = measure(count, [&](int i) { ask(*phone, msg::volumeSet{i % 2 ? 0.3f : 0.7f}); });
                floorCPU.push_back(floor.cpuMicros);
                floorSwitches.push_back(floor.switches);
                pingCPU.push_back(ping.cpuMicros);
                pingSwitches.push_back(ping.switches);
                // The ping's cost in the same round is taken off, leaving what volumeSet adds to a
                // bare exchange: 65 microseconds against a ping of 40 records 25.
                oursCPU.push_back(ours.cpuMicros - ping.cpuMicros);
                oursSwitches.push_back(ours.switches - ping.switches);
            }
        }
        state.counters["floor_cpu_us"] = percentile(floorCPU, 50);
        state.counters["floor_switches"] = percentile(floorSwitches, 50);
        state.counters["ping_cpu_us"] = percentile(pingCPU, 50);
        state.counters["ping_switches"] = percentile(pingSwitches, 50);
        state.counters["ours_cpu_us"] = percentile(oursCPU, 50);
        state.counters["ours_switches"] = percentile(oursSwitches, 50);
        // Medians keep one disturbed round from deciding the result. The numerator already has the
        // ping removed, so this compares the volume work alone with the direct call.
        state.counters["ratio_cpu"] = percentile(oursCPU, 50) / percentile(floorCPU, 50);
        phone->close();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
// One iteration is enough because the body repeats by itself: 5 rounds of 1000 calls of each kind,
// or 2 of 200 in quick mode.
BENCHMARK(BM_VolumeSet)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    static brevanto::bench::ScratchHome home;  // before anything reads HOME
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
