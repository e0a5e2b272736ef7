// A phone's request and the helper's reply over loopback TLS 1.2 ECDHE-PSK, next to the
// floor: the same payload echoed between plain blocking OpenSSL ends.
//
//   ours     the phone client (ControlClient) -> the real server -> the model's dispatcher
//            on its main loop answering ping with pong -> back to the client
//   floor    a blocking OpenSSL client -> a blocking OpenSSL echo server (TlsPskFloor.h)
//   client   the phone client against the floor's echo server: the phone side alone
//
// Each case runs sequentially (one request at a time) and with 16 in flight, and reports the
// median and 99th percentile of the time from sending to having the reply on the sending
// thread, and the CPU time of the whole process per request (both ends).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "TlsPskFloor.h"

namespace brevanto::bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

int sequentialCount() { return quick() ? 300 : 3000; }
int inFlightCount() { return quick() ? 2000 : 20000; }
constexpr int kInFlight = 16;
constexpr int kWarmUp = 200;

struct World {
    std::vector<BenchPhone> phones = makePhones(1);
    std::unique_ptr<InProcessHelper> helper;
    std::unique_ptr<FloorEchoServer> floor;
    std::shared_ptr<SerialQueue> phoneLoop = SerialQueue::create("phone.loop");

    World() {
        helper = std::make_unique<InProcessHelper>(phones);
        setFloorKey(phones[0].id, phones[0].key.copyBytes());
        floor = std::make_unique<FloorEchoServer>();
    }
};

std::unique_ptr<World> made;

World& world() {
    if (!made) made = std::make_unique<World>();
    return *made;
}

void report(benchmark::State& state, const std::vector<double>& micros, double seconds, double cpuSeconds) {
    state.SetIterationTime(seconds);
    state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
    state.counters["p50_us"] = percentile(micros, 50);
    state.counters["p99_us"] = percentile(micros, 99);
    state.counters["cpu_us_per_req"] = cpuSeconds * 1e6 / static_cast<double>(micros.size());
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// --- the phone client, against our helper or the floor's echo -------------------------------

std::shared_ptr<ControlClient> phoneTo(std::uint16_t port, bool sayHello) {
    auto& w = world();
    auto client = connectPhone(w.phoneLoop, port, w.phones[0].id, w.phones[0].key);
    if (sayHello) {
        const Message welcome = ask(*client, msg::hello{w.phones[0].id, "Bench iPhone"});
        if (!welcome.is<msg::welcome>()) throw std::runtime_error("no welcome but " + std::string(welcome.name()));
    }
    return client;
}

void clientSequential(benchmark::State& state, std::uint16_t port, bool ours) {
    auto client = phoneTo(port, ours);
    for (int i = 0; i < kWarmUp; ++i) ask(*client, msg::ping{});
    const Message expected = ours ? Message(msg::pong{}) : Message(msg::ping{});
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(sequentialCount()));
        const double cpu = selfCPU();
        const auto begin = Clock::now();
        for (int i = 0; i < sequentialCount(); ++i) {
            const auto start = Clock::now();
            const Message reply = ask(*client, msg::ping{});
            micros.push_back(microsSince(start));
            if (!(reply == expected)) {
                state.SkipWithError("unexpected reply");
                return;
            }
        }
        report(state, micros, microsSince(begin) / 1e6, selfCPU() - cpu);
    }
    client->close();
}

// Keeps kInFlight requests outstanding: each reply, on the phone's loop, sends the next.
class Window : public std::enable_shared_from_this<Window> {
public:
    Window(std::shared_ptr<ControlClient> client, int total) : client_(std::move(client)), total_(total) {
        micros_.reserve(static_cast<std::size_t>(total));
    }
    void run() {
        for (int i = 0; i < kInFlight; ++i) sendOne();
        std::unique_lock guard(lock_);
        if (!ended_.wait_for(guard, std::chrono::seconds(120), [&] { return done_ || failed_; })) failed_ = true;
    }
    bool failed() const { return failed_; }
    const std::vector<double>& micros() const { return micros_; }

private:
    void sendOne() {
        if (sent_.fetch_add(1) >= total_) return;
        const auto start = Clock::now();
        client_->request(msg::ping{}, std::chrono::seconds(20), [self = shared_from_this(), start](auto reply) {
            self->answered(reply.ok(), microsSince(start));
        });
    }
    void answered(bool ok, double micros) {
        bool ended = false;
        {
            std::lock_guard guard(lock_);
            if (!ok) failed_ = true;
            micros_.push_back(micros);
            if (static_cast<int>(micros_.size()) == total_) done_ = true;
            ended = done_ || failed_;
        }
        if (ended) {
            ended_.notify_all();
            return;
        }
        sendOne();
    }

    std::shared_ptr<ControlClient> client_;
    const int total_;
    std::atomic<int> sent_{0};
    std::mutex lock_;
    std::condition_variable ended_;
    std::vector<double> micros_;
    bool done_ = false;
    bool failed_ = false;
};

void clientInFlight(benchmark::State& state, std::uint16_t port, bool ours) {
    auto client = phoneTo(port, ours);
    for (int i = 0; i < kWarmUp; ++i) ask(*client, msg::ping{});
    for (auto _ : state) {
        auto window = std::make_shared<Window>(client, inFlightCount());
        const double cpu = selfCPU();
        const auto begin = Clock::now();
        window->run();
        const double seconds = microsSince(begin) / 1e6;
        if (window->failed()) {
            state.SkipWithError("a request failed or timed out");
            return;
        }
        report(state, window->micros(), seconds, selfCPU() - cpu);
    }
    client->close();
}

// --- the floor: blocking OpenSSL at both ends ------------------------------------------------

// The phone's ping as it goes on the wire.
const std::string& pingPayload() {
    static const std::string payload = encodeEnvelope(Envelope{42, msg::ping{}});
    return payload;
}

void floorSequential(benchmark::State& state) {
    FloorClient client(world().floor->port());
    for (int i = 0; i < kWarmUp; ++i) client.send(pingPayload()), client.receive();
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(sequentialCount()));
        const double cpu = selfCPU();
        const auto begin = Clock::now();
        for (int i = 0; i < sequentialCount(); ++i) {
            const auto start = Clock::now();
            client.send(pingPayload());
            client.receive();
            micros.push_back(microsSince(start));
        }
        report(state, micros, microsSince(begin) / 1e6, selfCPU() - cpu);
    }
    state.SetLabel(client.negotiatedSuite() == 0xCCAC ? "suite 0xCCAC" : "unexpected suite");
}

// 16 outstanding on one blocking thread: send 16, then read one reply and send one more.
void floorInFlight(benchmark::State& state) {
    FloorClient client(world().floor->port());
    for (int i = 0; i < kWarmUp; ++i) client.send(pingPayload()), client.receive();
    for (auto _ : state) {
        const int total = inFlightCount();
        std::vector<Clock::time_point> sentAt;
        sentAt.reserve(static_cast<std::size_t>(total));
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(total));
        const double cpu = selfCPU();
        const auto begin = Clock::now();
        for (int i = 0; i < kInFlight; ++i) sentAt.push_back(Clock::now()), client.send(pingPayload());
        for (int received = 0; received < total; ++received) {
            client.receive();
            micros.push_back(microsSince(sentAt[static_cast<std::size_t>(received)]));
            if (static_cast<int>(sentAt.size()) < total) sentAt.push_back(Clock::now()), client.send(pingPayload());
        }
        report(state, micros, microsSince(begin) / 1e6, selfCPU() - cpu);
    }
}

// For reading the results: what one hop to another thread and back costs on this machine
// (a job posted to a serial queue that fulfils a promise the caller waits on).
void BM_ThreadHop_RoundTrip(benchmark::State& state) {
    auto queue = SerialQueue::create("hop");
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(sequentialCount()));
    const double cpu = selfCPU();
    const auto begin = Clock::now();
    for (int i = 0; i < sequentialCount(); ++i) {
        const auto start = Clock::now();
        std::promise<void> done;
        queue->post([&done] { done.set_value(); });
        done.get_future().wait();
        micros.push_back(microsSince(start));
    }
    for (auto _ : state) report(state, micros, microsSince(begin) / 1e6, selfCPU() - cpu);
}

void BM_RoundTrip_Ours_Sequential(benchmark::State& state) { clientSequential(state, world().helper->port(), true); }
void BM_RoundTrip_Ours_InFlight16(benchmark::State& state) { clientInFlight(state, world().helper->port(), true); }
void BM_RoundTrip_Floor_Sequential(benchmark::State& state) { floorSequential(state); }
void BM_RoundTrip_Floor_InFlight16(benchmark::State& state) { floorInFlight(state); }
void BM_RoundTrip_ClientToFloor_Sequential(benchmark::State& state) {
    clientSequential(state, world().floor->port(), false);
}
void BM_RoundTrip_ClientToFloor_InFlight16(benchmark::State& state) {
    clientInFlight(state, world().floor->port(), false);
}

BENCHMARK(BM_ThreadHop_RoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Floor and ours alternate so that a change in the machine's load hits both alike.
BENCHMARK(BM_RoundTrip_Floor_Sequential)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Ours_Sequential)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_ClientToFloor_Sequential)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Floor_InFlight16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Ours_InFlight16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_ClientToFloor_InFlight16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    // Before anything reads them: the helper's log and settings go to a scratch home.
    static brevanto::bench::ScratchHome home;
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brevanto::bench::made.reset();
    return 0;
}
