// The helper at rest: CPU seconds over a minute and resident memory, first with no phone,
// then with one phone connected that watches nothing; with a display, then also with its panel
// open (opened as the desktop opens it: the executable started again).
//
// The real `brevanto-helper` runs headless (no DISPLAY), or with its panel on the display that
// BREVANTO_BENCH_DISPLAY names, in the temporary HOME and XDG
// folders and on the private Secret Service of tests/keyring/with-secret-service.sh, which
// this benchmark must run under, with no system bus (RealHelper.h). Before it starts, one
// phone is stored in that keyring as paired; the helper's log tells the control port. The phone is this process's phone
// client (hello, then nothing).
//
// CPU method: the helper's threads' time on the CPU from /proc/<pid>/task/*/schedstat
// (nanoseconds), summed over the window; the tick counts of /proc/<pid>/stat (utime +
// stime, every thread, also ended ones) are reported beside it. Memory: VmRSS of
// /proc/<pid>/status at the end of each window, and its growth over the window; the thread
// count at the end of each window.
//
// Without the executable (BREVANTO_HELPER_EXE, else <build>/BrevantoHelper/brevanto-helper)
// the model and real server run in this process instead, and this process is measured;
// the label says which.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <string_view>
#include <string>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "RealHelper.h"
#include "support/Paths.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"

namespace brevanto::bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

std::chrono::seconds window() {
    if (const char* seconds = std::getenv("BREVANTO_IDLE_SECONDS")) return std::chrono::seconds(std::atoi(seconds));
    return quick() ? std::chrono::seconds(5) : std::chrono::seconds(60);
}

constexpr auto kSettle = std::chrono::seconds(3);

// What one window measured.
struct Sample {
    double cpuSeconds = 0;       // schedstat, live threads
    double tickSeconds = 0;      // /proc/<pid>/stat
    double wallSeconds = 0;
    double rssMiB = 0;
    double rssGrowthMiB = 0;  // over the window
    double threads = 0;       // at the end of the window
    std::map<std::string, double> byThread;  // seconds, by thread name
};

double threadCount(pid_t pid) {
    std::error_code error;
    double count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

Sample measure(pid_t pid, std::chrono::seconds length) {
    const auto threadsBefore = threadCPU(pid);
    const double ticksBefore = processCPU(pid);
    const double rssBefore = residentMiB(pid);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(length);
    Sample sample;
    const auto threadsAfter = threadCPU(pid);
    sample.cpuSeconds = sum(threadsAfter) - sum(threadsBefore);
    for (const auto& [name, seconds] : threadsAfter) {
        const auto old = threadsBefore.find(name);
        sample.byThread[name] = seconds - (old == threadsBefore.end() ? 0.0 : old->second);
    }
    sample.tickSeconds = processCPU(pid) - ticksBefore;
    sample.wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    sample.rssMiB = residentMiB(pid);
    sample.rssGrowthMiB = sample.rssMiB - rssBefore;
    sample.threads = threadCount(pid);
    return sample;
}

void put(benchmark::State& state, const std::string& prefix, const Sample& sample) {
    state.counters[prefix + "_cpu_s"] = sample.cpuSeconds;
    state.counters[prefix + "_pct_core"] = sample.cpuSeconds / sample.wallSeconds * 100.0;
    state.counters[prefix + "_ticks_cpu_s"] = sample.tickSeconds;
    state.counters[prefix + "_rss_mib"] = sample.rssMiB;
    state.counters[prefix + "_rss_growth_mib"] = sample.rssGrowthMiB;
    state.counters[prefix + "_threads"] = sample.threads;
    state.counters[prefix + "_window_s"] = sample.wallSeconds;
    for (const auto& [name, seconds] : sample.byThread) {
        if (seconds > 0) state.counters[prefix + "_thread_pct_" + name] = seconds / sample.wallSeconds * 100.0;
    }
}

void realHelper(benchmark::State& state, const std::filesystem::path& executable) {
    if (std::getenv("BREVANTO_KEYRING_ROOT") == nullptr) {
        state.SkipWithError("run under tests/keyring/with-secret-service.sh: the helper must not see the user's home");
        return;
    }
    // One phone, paired before the helper starts.
    const BenchPhone phone = makePhones(1).front();
    {
        PairedDeviceStore store(std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService)));
        store.save(PairedDevice{phone.id, "Bench iPhone", phone.key.copyBytes(), 0});
    }
    const std::filesystem::path logFile = Paths::current().logFile();
    const std::filesystem::path output = std::filesystem::path(std::getenv("BREVANTO_KEYRING_ROOT")) / "helper.out";

    for (auto _ : state) {
        HelperProcess helper(executable, output);
        std::optional<std::uint16_t> port;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!(port = controlPortFromLog(logFile))) {
            if (!helper.running() || Clock::now() > deadline) {
                state.SkipWithError(("the helper did not start its control listener:\n" + tail(output) +
                                     "\nlog:\n" + tail(logFile)).c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(kSettle);
        const Sample idle = measure(helper.pid(), window());

        auto loop = SerialQueue::create("phone.loop");
        std::shared_ptr<ControlClient> client;
        try {
            client = connectPhone(loop, *port, phone.id, phone.key);
            if (!ask(*client, msg::hello{phone.id, "Bench iPhone"}).is<msg::welcome>()) throw std::runtime_error("no welcome");
        } catch (const std::exception& error) {
            state.SkipWithError((std::string("the phone could not connect: ") + error.what() + "\nlog:\n" + tail(logFile)).c_str());
            return;
        }
        std::this_thread::sleep_for(kSettle);
        const Sample withPhone = measure(helper.pid(), window());

        // With a display: the panel open, the phone still connected.
        std::optional<Sample> panel;
        if (withDisplay()) {
            const auto opener = std::filesystem::path(std::getenv("BREVANTO_KEYRING_ROOT")) / "opener.out";
            if (!openPanelOfRunningHelper(executable, opener)) {
                state.SkipWithError(("the panel did not open:\n" + tail(opener) + "\nlog:\n" + tail(logFile)).c_str());
                return;
            }
            std::this_thread::sleep_for(kSettle);
            panel = measure(helper.pid(), window());
        }
        client->close();

        state.SetIterationTime(idle.wallSeconds + withPhone.wallSeconds + (panel ? panel->wallSeconds : 0.0));
        put(state, "idle", idle);
        put(state, "phone", withPhone);
        if (panel) put(state, "panel", *panel);
    }
    state.SetLabel(withDisplay() ? "real brevanto-helper, with a display (Xvfb)" : "real brevanto-helper, headless");
}

// The stand-in when the executable is missing: the model and server in this process.
void inProcess(benchmark::State& state) {
    const auto phones = makePhones(1);
    auto helper = std::make_unique<InProcessHelper>(phones);
    for (auto _ : state) {
        std::this_thread::sleep_for(kSettle);
        const Sample idle = measure(getpid(), window());
        auto loop = SerialQueue::create("phone.loop");
        auto client = connectPhone(loop, helper->port(), phones[0].id, phones[0].key);
        ask(*client, msg::hello{phones[0].id, "Bench iPhone"});
        std::this_thread::sleep_for(kSettle);
        // The phone's own threads are in this process too; their idle cost is near nothing.
        const Sample withPhone = measure(getpid(), window());
        client->close();
        state.SetIterationTime(idle.wallSeconds + withPhone.wallSeconds);
        put(state, "idle", idle);
        put(state, "phone", withPhone);
    }
    state.SetLabel("in-process model+server (no executable)");
}

void BM_HelperIdle(benchmark::State& state) {
    const auto executable = helperExecutable();
    if (std::filesystem::exists(executable)) {
        realHelper(state, executable);
    } else {
        inProcess(state);
    }
}

BENCHMARK(BM_HelperIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Under the private Secret Service HOME and XDG are temporary already; elsewhere the
    // in-process stand-in must not write into the user's home either.
    static std::optional<brevanto::bench::ScratchHome> home;
    if (std::getenv("BREVANTO_KEYRING_ROOT") == nullptr) home.emplace();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
