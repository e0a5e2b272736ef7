// A phone's ping and the helper's pong over loopback TLS 1.2 ECDHE-PSK, each figure beside
// its floor measured in the same run: one blocking OpenSSL client against a blocking
// OpenSSL echo server (TlsPskFloor.h), the same suite, framing and 31-byte ping envelope.
// The floor's server runs in a child process of its own, as the helper does: a switch
// between processes costs more than one between threads of a process, so a server thread
// in this process would make the floor look faster than any separate helper could be. That
// in-process form is measured as well (floor_thread_*), for comparison only.
//
//   BM_HelperSide   the same blocking client against the helper (the helper's side alone)
//   BM_WholePath    the phone library (ControlClient) plus a blocking wait (the caller runs its
//                   own loop until the completion has run there), against the helper
//   BM_PhoneToEcho  the phone library against the floor's echo (the phone's side alone)
//
// "The helper" is the real brevanto-helper executable, headless, started here (this must run
// under tests/keyring/with-secret-service.sh); BM_HelperStart reports its start-up, to the
// "[server] control listener ready" line, and its resident memory just after. Without the
// executable or the private Secret Service the model and real server run in this process
// instead (InProcessHelper.h) and the label says so.
//
// Each figure runs sequentially (one request at a time) and with 16 in flight. Floor and ours
// alternate in chunks (floor, ours, ours, floor, ...) so that a change of the machine's load
// hits both alike; the counters are the median and 99th percentile of the time from sending
// to having the reply on the sending thread, and the CPU per request of both ends:
// getrusage(RUSAGE_SELF) for this process plus the helper process's threads' time on the CPU
// (/proc/<pid>/task/*/schedstat); context switches likewise (getrusage, and
// /proc/<pid>/task/*/status). ratio_p50 is ours over the floor at the median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "RealHelper.h"
#include "TlsPskFloor.h"
#include "support/Paths.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"

namespace brevanto::bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Requests per side and the chunks they are cut into.
int sequentialCount() { return quick() ? 600 : 4000; }
int inFlightCount() { return quick() ? 4000 : 40000; }
constexpr int kChunks = 4;
constexpr int kInFlight = 16;
constexpr int kWarmUp = 300;

// --- the ping on the wire ---------------------------------------------------------------------

// {"id":N,"message":{"ping":{}}}, written the cheap way on both sides (checked against the
// codec once).
std::string pingText(std::uint64_t id) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    std::string text = "{\"id\":";
    text.append(digits, end);
    text += ",\"message\":{\"ping\":{}}}";
    return text;
}

// The id of an envelope that starts {"id":N, (as the codec writes them): 0 for a push.
std::optional<std::uint64_t> envelopeID(std::string_view payload) {
    static constexpr std::string_view prefix = "{\"id\":";
    if (payload.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::uint64_t id = 0;
    const auto* begin = payload.data() + prefix.size();
    if (std::from_chars(begin, payload.data() + payload.size(), id).ec != std::errc()) return std::nullopt;
    return id;
}

// --- both ends of the measurement ------------------------------------------------------------

struct Side {
    std::vector<double> micros;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double switches = 0;
    std::map<std::string, double> serverThreads;  // CPU seconds of the helper's threads, by name
};

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A blocking client's requests, sequential or with 16 outstanding on one thread (send 16,
// then read one reply and send one more).
class BlockingPinger {
public:
    explicit BlockingPinger(std::uint16_t port) : client_(port) {}
    FloorClient& client() { return client_; }

    void run(int count, bool inFlight, std::vector<double>& micros) {
        const std::uint64_t base = next_;
        next_ += static_cast<std::uint64_t>(count);
        sentAt_.assign(static_cast<std::size_t>(count), Clock::time_point{});
        int sent = 0;
        const int window = inFlight ? kInFlight : 1;
        for (; sent < std::min(window, count); ++sent) send(base, sent);
        for (int received = 0; received < count;) {
            client_.receive();
            const auto found = envelopeID(client_.reply());
            if (found == std::uint64_t{0}) continue;  // a push (the helper's own news): not a reply
            const std::uint64_t id = found.value_or(0);
            if (id < base || id >= base + static_cast<std::uint64_t>(sent)) {
                throw std::runtime_error("unexpected reply: " + std::string(client_.reply()));
            }
            micros.push_back(microsSince(sentAt_[id - base]));
            ++received;
            if (sent < count) send(base, sent++);
        }
    }

private:
    void send(std::uint64_t base, int index) {
        sentAt_[static_cast<std::size_t>(index)] = Clock::now();
        client_.send(pingText(base + static_cast<std::uint64_t>(index)));
    }

    FloorClient client_;
    std::uint64_t next_ = 1;
    std::vector<Clock::time_point> sentAt_;
};

// Keeps 16 requests of the phone library outstanding: each reply, on the caller's loop,
// sends the next; the calling thread runs that loop until the last.
class Window : public std::enable_shared_from_this<Window> {
public:
    Window(std::shared_ptr<ControlClient> client, int total, std::vector<double>& micros)
        : client_(std::move(client)), total_(total), micros_(micros) {}
    void run(CallerLoop& loop, int window) {
        for (int i = 0; i < window; ++i) sendOne();
        if (!loop.runUntil([&] { return answered_ == total_ || failed_; }, std::chrono::seconds(120))) failed_ = true;
        if (failed_) throw std::runtime_error("a request of the phone library failed or timed out");
    }

private:
    void sendOne() {
        if (sent_ >= total_) return;
        ++sent_;
        const auto start = Clock::now();
        client_->request(msg::ping{}, std::chrono::seconds(20), [self = shared_from_this(), start](auto reply) {
            self->answered(reply.ok(), microsSince(start));
        });
    }
    void answered(bool ok, double micros) {
        if (!ok) failed_ = true;
        micros_.push_back(micros);
        ++answered_;
        if (!failed_) sendOne();
    }

    std::shared_ptr<ControlClient> client_;
    const int total_;
    std::vector<double>& micros_;
    // On the caller's thread only.
    int sent_ = 0;
    int answered_ = 0;
    bool failed_ = false;
};

// The phone library with a blocking wait: the caller sends and runs its own loop until the
// completion has run there.
class PhonePinger {
public:
    PhonePinger(std::shared_ptr<CallerLoop> loop, std::shared_ptr<ControlClient> client, bool pong)
        : loop_(std::move(loop)), client_(std::move(client)), pong_(pong) {}
    ~PhonePinger() { client_->close(); }

    void run(int count, bool inFlight, std::vector<double>& micros) {
        if (inFlight) {
            std::make_shared<Window>(client_, count, micros)->run(*loop_, kInFlight);
            return;
        }
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            const Message reply = ask(*loop_, *client_, msg::ping{});
            micros.push_back(microsSince(start));
            if (pong_ ? !reply.is<msg::pong>() : !reply.is<msg::ping>()) {
                throw std::runtime_error("unexpected reply " + std::string(reply.name()));
            }
        }
    }

    static Message ask(CallerLoop& loop, ControlClient& client, Message message) {
        std::optional<Result<ControlClient::Reply>> reply;
        client.request(std::move(message), std::chrono::seconds(10),
                       [&reply](Result<ControlClient::Reply> r) { reply.emplace(std::move(r)); });
        if (!loop.runUntil([&] { return reply.has_value(); }, std::chrono::seconds(20))) {
            throw std::runtime_error("timed out: reply");
        }
        if (!*reply) throw std::runtime_error("request failed: " + reply->error().description());
        return std::move(*reply).value().message;
    }

private:
    std::shared_ptr<CallerLoop> loop_;
    std::shared_ptr<ControlClient> client_;
    bool pong_;
};

// --- the world: floor, helper, clients -----------------------------------------------------------

struct World {
    std::vector<BenchPhone> phones = makePhones(1);
    std::unique_ptr<FloorEchoProcess> floor;
    std::unique_ptr<FloorEchoServer> threadFloor;  // the same server as a thread of this process
    std::filesystem::path logFile;
    std::unique_ptr<HelperProcess> process;
    std::unique_ptr<InProcessHelper> inProcess;
    std::string label;
    std::uint16_t helperPort = 0;
    double startMillis = -1;
    double trueSpawnMillis = -1;
    double residentAtStart = -1;

    std::unique_ptr<BlockingPinger> floorClient, threadFloorClient, helperClient;
    std::unique_ptr<PhonePinger> phoneToHelper, phoneToFloor;

    World() {
        const BenchPhone& phone = phones[0];
        setFloorKey(phone.id, phone.key.copyBytes());
        if (pingText(42) != encodeEnvelope(Envelope{42, msg::ping{}})) throw std::runtime_error("the ping text is not the codec's");
        floor = std::make_unique<FloorEchoProcess>();
        threadFloor = std::make_unique<FloorEchoServer>();
        if (const auto missing = realHelperMissing()) {
            inProcess = std::make_unique<InProcessHelper>(phones);
            helperPort = inProcess->port();
            label = "in-process model+server (" + *missing + ")";
        } else {
            startRealHelper();
            label = withDisplay() ? "real brevanto-helper, with a display (Xvfb)" : "real brevanto-helper, headless";
        }

        floorClient = std::make_unique<BlockingPinger>(floor->port());
        threadFloorClient = std::make_unique<BlockingPinger>(threadFloor->port());
        helperClient = std::make_unique<BlockingPinger>(helperPort);
        helperClient->client().send(encodeEnvelope(Envelope{1, msg::hello{phone.id, "Bench iPhone"}}));
        std::optional<Envelope> welcome;
        do {
            helperClient->client().receive();
            welcome = tryDecodeEnvelope(helperClient->client().reply());
        } while (welcome && welcome->id == 0);
        if (!welcome || !welcome->message.is<msg::welcome>()) {
            throw std::runtime_error("the helper did not welcome the blocking client");
        }
        phoneToHelper = phoneTo(helperPort, true);
        phoneToFloor = phoneTo(floor->port(), false);

        std::vector<double> ignored;
        for (auto* pinger : {floorClient.get(), threadFloorClient.get(), helperClient.get()}) {
            pinger->run(kWarmUp, false, ignored);
        }
        for (auto* pinger : {phoneToHelper.get(), phoneToFloor.get()}) pinger->run(kWarmUp, false, ignored);
    }

    // One phone paired in the private Secret Service before the helper starts.
    void startRealHelper() {
        const BenchPhone& phone = phones[0];
        PairedDeviceStore store(std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService)));
        store.save(PairedDevice{phone.id, "Bench iPhone", phone.key.copyBytes(), 0});

        std::vector<double> spawns;
        for (int i = 0; i < 5; ++i) spawns.push_back(spawnTrueMillis());
        trueSpawnMillis = percentile(spawns, 50);

        logFile = Paths::current().logFile();
        const auto offset = fileSize(logFile);
        const auto output = std::filesystem::path(std::getenv("BREVANTO_KEYRING_ROOT")) / "helper.out";
        process = std::make_unique<HelperProcess>(helperExecutable(), output);
        const auto ready = waitUntilReady(*process, logFile, offset, std::chrono::seconds(60));
        if (!ready) {
            throw std::runtime_error("the helper did not start its control listener:\n" + tail(output) + "\nlog:\n" +
                                     tail(logFile));
        }
        helperPort = ready->port;
        startMillis = ready->millis;
        // What it holds once started, before any phone: a second for the work after the listener.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        residentAtStart = residentMiB(process->pid());
    }

    std::unique_ptr<PhonePinger> phoneTo(std::uint16_t port, bool sayHello) {
        auto loop = std::make_shared<CallerLoop>();
        DiscoveredEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = port;
        auto client =
            ControlClient::create(loop, endpoint, phones[0].id, phones[0].key, TLSVariant::tls12EcdhePsk, false);
        std::optional<Result<void>> connected;
        client->connect([&connected](Result<void> result) { connected.emplace(std::move(result)); });
        if (!loop->runUntil([&] { return connected.has_value(); }, std::chrono::seconds(20))) {
            throw std::runtime_error("timed out: phone connect");
        }
        if (!*connected) throw std::runtime_error("phone could not connect: " + connected->error().description());
        if (sayHello) {
            const Message welcome = PhonePinger::ask(*loop, *client, msg::hello{phones[0].id, "Bench iPhone"});
            if (!welcome.is<msg::welcome>()) throw std::runtime_error("no welcome but " + std::string(welcome.name()));
        }
        return std::make_unique<PhonePinger>(loop, client, sayHello);
    }

    pid_t helperPid() const { return process ? process->pid() : 0; }
    pid_t floorPid() const { return floor->pid(); }

    ~World() {
        phoneToHelper.reset();
        phoneToFloor.reset();
        helperClient.reset();
        floorClient.reset();
        threadFloorClient.reset();
        process.reset();
        inProcess.reset();
        floor.reset();
        threadFloor.reset();
    }
};

std::unique_ptr<World> made;
std::string setupError;

World* world() {
    if (!made && setupError.empty()) {
        try {
            made = std::make_unique<World>();
        } catch (const std::exception& error) {
            setupError = error.what();
        }
    }
    return made.get();
}

// One chunk of requests; CPU and switches of both ends: this process, and the server's
// process when it runs apart (`server` 0: it is part of this one).
template <class Pinger>
void measureChunk(Pinger& pinger, pid_t server, int count, bool inFlight, Side& side) {
    const auto threadsBefore = server != 0 ? threadCPU(server) : std::map<std::string, double>{};
    const double switches = selfSwitches() + (server != 0 ? threadSwitches(server) : 0.0);
    const double cpu = selfCPU();
    const auto begin = Clock::now();
    pinger.run(count, inFlight, side.micros);
    side.wallSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    side.cpuSeconds += selfCPU() - cpu;
    side.switches += selfSwitches() + (server != 0 ? threadSwitches(server) : 0.0) - switches;
    if (server != 0) {
        for (const auto& [name, seconds] : threadCPU(server)) {
            const auto old = threadsBefore.find(name);
            const double used = seconds - (old == threadsBefore.end() ? 0.0 : old->second);
            side.cpuSeconds += used;
            side.serverThreads[name] += used;
        }
    }
}

void put(benchmark::State& state, const char* prefix, const Side& side, bool byThread = false) {
    const auto count = static_cast<double>(side.micros.size());
    state.counters[std::string(prefix) + "_p50_us"] = percentile(side.micros, 50);
    state.counters[std::string(prefix) + "_p99_us"] = percentile(side.micros, 99);
    state.counters[std::string(prefix) + "_cpu_us_per_req"] = side.cpuSeconds * 1e6 / count;
    state.counters[std::string(prefix) + "_req_per_s"] = count / side.wallSeconds;
    state.counters[std::string(prefix) + "_switches_per_req"] = side.switches / count;
    if (!byThread) return;
    for (const auto& [name, seconds] : side.serverThreads) {
        if (seconds > 0) state.counters["helper_us_per_req_" + name] = seconds * 1e6 / count;
    }
}

// The floor's blocking client against the echo, alternating with `ours`; where ours is the
// helper, the echo as a thread of this process too.
enum class Ours { helperSide, wholePath, phoneToEcho };
enum class Turn { floor, ours, threadFloor };

void compare(benchmark::State& state, Ours which, bool inFlight) {
    World* w = world();
    if (w == nullptr) {
        state.SkipWithError(("setup failed: " + setupError).c_str());
        return;
    }
    const int total = inFlight ? inFlightCount() : sequentialCount();
    const int chunk = total / kChunks;
    try {
        const bool withThreadFloor = which != Ours::phoneToEcho;
        std::vector<Turn> order{Turn::floor, Turn::ours};
        if (withThreadFloor) order.push_back(Turn::threadFloor);
        for (auto _ : state) {
            Side floor, ours, threadFloor;
            for (int i = 0; i < kChunks; ++i) {
                // floor, ours, ours, floor, ...: a drift in load lands on each alike.
                for (std::size_t k = 0; k < order.size(); ++k) {
                    const Turn turn = order[i % 2 == 0 ? k : order.size() - 1 - k];
                    if (turn == Turn::floor) {
                        measureChunk(*w->floorClient, w->floorPid(), chunk, inFlight, floor);
                    } else if (turn == Turn::threadFloor) {
                        measureChunk(*w->threadFloorClient, 0, chunk, inFlight, threadFloor);
                    } else if (which == Ours::helperSide) {
                        measureChunk(*w->helperClient, w->helperPid(), chunk, inFlight, ours);
                    } else if (which == Ours::wholePath) {
                        measureChunk(*w->phoneToHelper, w->helperPid(), chunk, inFlight, ours);
                    } else {
                        measureChunk(*w->phoneToFloor, w->floorPid(), chunk, inFlight, ours);
                    }
                }
            }
            state.SetIterationTime(floor.wallSeconds + ours.wallSeconds + threadFloor.wallSeconds);
            put(state, "floor", floor);
            put(state, "ours", ours, which != Ours::phoneToEcho);
            const auto perRequest = [](const Side& side) {
                return side.cpuSeconds / static_cast<double>(side.micros.size());
            };
            state.counters["ratio_p50"] = percentile(ours.micros, 50) / percentile(floor.micros, 50);
            state.counters["ratio_cpu"] = perRequest(ours) / perRequest(floor);
            if (withThreadFloor) {
                put(state, "floor_thread", threadFloor);
                state.counters["ratio_p50_thread"] = percentile(ours.micros, 50) / percentile(threadFloor.micros, 50);
                state.counters["ratio_cpu_thread"] = perRequest(ours) / perRequest(threadFloor);
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.SetLabel(which == Ours::phoneToEcho ? "phone library -> echo" : w->label);
}

void BM_HelperStart(benchmark::State& state) {
    World* w = world();
    if (w == nullptr) {
        state.SkipWithError(("setup failed: " + setupError).c_str());
        return;
    }
    for (auto _ : state) state.SetIterationTime(std::max(w->startMillis, 0.0) / 1e3);
    if (!w->process) {
        state.SkipWithError(("no real helper: " + w->label).c_str());
        return;
    }
    state.counters["start_ms"] = w->startMillis;
    state.counters["spawn_true_ms"] = w->trueSpawnMillis;
    state.counters["rss_mib"] = w->residentAtStart;
    state.counters["suite_ccac"] = w->floorClient->client().negotiatedSuite() == 0xCCAC ? 1 : 0;
    state.SetLabel(w->label);
}

// After every request benchmark: what the helper holds now.
void BM_HelperResidentAfter(benchmark::State& state) {
    World* w = world();
    for (auto _ : state) state.SetIterationTime(0.001);
    if (w == nullptr || !w->process) {
        state.SkipWithError("no real helper");
        return;
    }
    state.counters["rss_mib"] = residentMiB(w->process->pid());
}

void BM_HelperSide_Sequential(benchmark::State& state) { compare(state, Ours::helperSide, false); }
void BM_HelperSide_InFlight16(benchmark::State& state) { compare(state, Ours::helperSide, true); }
void BM_WholePath_Sequential(benchmark::State& state) { compare(state, Ours::wholePath, false); }
void BM_WholePath_InFlight16(benchmark::State& state) { compare(state, Ours::wholePath, true); }
void BM_PhoneToEcho_Sequential(benchmark::State& state) { compare(state, Ours::phoneToEcho, false); }
void BM_PhoneToEcho_InFlight16(benchmark::State& state) { compare(state, Ours::phoneToEcho, true); }

#define ONCE(f) BENCHMARK(f)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
ONCE(BM_HelperStart);
ONCE(BM_HelperSide_Sequential);
ONCE(BM_HelperSide_InFlight16);
ONCE(BM_WholePath_Sequential);
ONCE(BM_WholePath_InFlight16);
ONCE(BM_PhoneToEcho_Sequential);
ONCE(BM_PhoneToEcho_InFlight16);
ONCE(BM_HelperResidentAfter);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && argv[1] == brevanto::bench::kFloorEchoArgument) return brevanto::bench::runFloorEchoProcess();
    // Under the private Secret Service HOME and XDG are temporary already; elsewhere the
    // in-process stand-in must not write into the user's home either.
    static std::optional<brevanto::bench::ScratchHome> home;
    if (std::getenv("BREVANTO_KEYRING_ROOT") == nullptr) home.emplace();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brevanto::bench::made.reset();
    return 0;
}
