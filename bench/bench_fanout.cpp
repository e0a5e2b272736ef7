// Level pushes at 50 a second to 1, 10 and 50 watching phones through the real server, and
// the helper's CPU share while it sends them.
//
// This process is the helper: the model on its main loop, the real server, and the sound
// meter's 50 levels a second fed to the model as the meter would (a 20 ms timer on the main
// loop calling the meter's onLevel). The phones run in a child process (this executable
// started with --bench-phones), so that none of their TLS work lands on this process's
// network thread. Each phone connects with the phone client, says hello, sends
// watchLevels(true) and counts the level pushes it receives.
//
// CPU method: the whole process's user + system time from getrusage(RUSAGE_SELF) over the
// measured window, divided by the wall time: the share of one core. The split by thread
// comes from /proc/self/task/*/schedstat (time on the CPU, nanoseconds), summed by thread
// name.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "BenchSupport.h"
#include "InProcessHelper.h"

namespace brevanto::bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

constexpr auto kLevelInterval = std::chrono::milliseconds(20);

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) out += digits[byte >> 4], out += digits[byte & 15];
    return out;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// --- the phones' process ---------------------------------------------------------------------

// Reads "<id> <hex key>" lines until an empty one, connects every phone, says "ready", then
// waits for "stop" and says "received <level pushes>".
int runPhones(std::uint16_t port) {
    std::vector<BenchPhone> phones;
    std::string line;
    while (std::getline(std::cin, line) && !line.empty()) {
        const auto space = line.find(' ');
        const Bytes key = unhex(line.substr(space + 1));
        phones.push_back({line.substr(0, space), SymmetricKey(key)});
    }
    auto loop = SerialQueue::create("phones.loop");
    auto queue = SerialQueue::create("phones.channel");
    auto received = std::make_shared<std::atomic<long>>(0);
    std::vector<std::shared_ptr<ControlClient>> clients;
    try {
        for (const auto& phone : phones) {
            auto client = connectPhone(loop, port, phone.id, phone.key, queue);
            client->setOnPush([received](const Message& message) {
                if (message.is<msg::level>()) received->fetch_add(1);
            });
            if (!ask(*client, msg::hello{phone.id, "Bench iPhone"}).is<msg::welcome>()) throw std::runtime_error("no welcome");
            ask(*client, msg::watchLevels{true});
            clients.push_back(client);
        }
    } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line) && line != "stop") {
        if (line == "count") std::cout << "received " << received->load() << std::endl;
    }
    std::cout << "received " << received->load() << std::endl;
    for (auto& client : clients) client->close();
    std::fflush(stdout);
    std::_Exit(0);
}

// --- the helper's side -------------------------------------------------------------------------

class PhonesProcess {
public:
    PhonesProcess(std::uint16_t port, const std::vector<BenchPhone>& phones) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
        const std::string portText = std::to_string(port);
        char exe[] = "/proc/self/exe";
        char flag[] = "--bench-phones";
        std::vector<char> portArg(portText.begin(), portText.end());
        portArg.push_back('\0');
        char* argv[] = {exe, flag, portArg.data(), nullptr};
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[0]), close(toChild[1]), close(fromChild[0]), close(fromChild[1]);
            execv(exe, argv);
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
        for (const auto& phone : phones) std::fprintf(in_, "%s %s\n", phone.id.c_str(), hex(phone.key.bytes()).c_str());
        std::fprintf(in_, "\n");
        std::fflush(in_);
    }
    ~PhonesProcess() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    std::string readLine() {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return "eof";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    void say(const char* line) {
        std::fprintf(in_, "%s\n", line);
        std::fflush(in_);
    }
    long stop() {
        say("stop");
        const std::string line = readLine();
        return line.rfind("received ", 0) == 0 ? std::stol(line.substr(9)) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Each thread name's share of one core over the window, as "pct_<name>" counters.
void putThreadShares(benchmark::State& state, const std::map<std::string, double>& before,
                     const std::map<std::string, double>& after, double wall) {
    for (const auto& [name, value] : after) {
        const auto old = before.find(name);
        const double share = (value - (old == before.end() ? 0.0 : old->second)) / wall * 100.0;
        if (share >= 0.01) state.counters["pct_" + name] = share;
    }
}

void BM_LevelFanOut(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto phones = makePhones(count);
    auto helper = std::make_unique<InProcessHelper>(phones);
    PhonesProcess process(helper->port(), phones);
    const std::string ready = process.readLine();
    if (ready != "ready") {
        state.SkipWithError(("the phones did not connect: " + ready).c_str());
        return;
    }
    const bool watching = helper->onMain([&] { return helper->model->levelWatchers.size() == count; });
    if (!watching) {
        state.SkipWithError("not every phone is watching levels");
        return;
    }

    // The meter's levels: 50 a second on the main loop, as the capture delivers them.
    const TimerID timer = helper->onMain([&] {
        auto meter = helper->meter;
        auto tick = std::make_shared<int>(0);
        return helper->mainLoop()->every(kLevelInterval, [meter, tick] {
            const int n = ++*tick;
            const float level = 0.3f + 0.2f * static_cast<float>(n % 10) / 10.0f;
            if (meter->onLevel) meter->onLevel(level, n % 25 == 0, SoundBands{level * 0.9f, level * 0.6f, level * 0.3f, level * 0.5f});
        });
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle

    const auto window = quick() ? std::chrono::seconds(3) : std::chrono::seconds(10);
    for (auto _ : state) {
        process.say("count");
        const std::string first = process.readLine();
        const auto threadsBefore = threadCPU();
        const double cpuBefore = selfCPU();
        const auto begin = Clock::now();
        std::this_thread::sleep_for(window);
        const double cpu = selfCPU() - cpuBefore;
        const auto threadsAfter = threadCPU();
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        process.say("count");
        const std::string last = process.readLine();
        state.SetIterationTime(wall);

        const long receivedInWindow = std::stol(last.substr(9)) - std::stol(first.substr(9));
        state.counters["cpu_pct_core"] = cpu / wall * 100.0;
        putThreadShares(state, threadsBefore, threadsAfter, wall);
        state.counters["pushes_per_s"] = static_cast<double>(receivedInWindow) / wall;
        state.counters["expected_per_s"] = 50.0 * static_cast<double>(count);
    }
    helper->onMain([&] {
        helper->mainLoop()->cancel(timer);
        return 0;
    });
    process.stop();
    helper.reset();
}

BENCHMARK(BM_LevelFanOut)->Arg(1)->Arg(10)->Arg(50)->ArgName("phones")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string(argv[1]) == "--bench-phones") {
        return brevanto::bench::runPhones(static_cast<std::uint16_t>(std::stoi(argv[2])));
    }
    // Before anything reads them: the helper's log and settings go to a scratch home.
    static brevanto::bench::ScratchHome home;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
