// Level pushes at 50 a second to 50 watching phones: the helper's CPU beside its floor
// measured in the same run, one raw OpenSSL sender writing the same bytes to the same kind
// of 50 TLS readers.
//
//   ours   this process is the helper: the model on its main loop, the real server, and the
//          sound meter's 50 levels a second fed to the model as the meter would (a 20 ms
//          timer on the main loop calling the meter's onLevel). main_on_net:0 runs the main
//          loop on a thread of its own, main_on_net:1 on the network thread.
//   floor  a child process (this executable with --bench-raw-sender), one thread on epoll:
//          a 20 ms timerfd; each tick encodes the level envelope once, frames it and writes
//          it with a blocking SSL_write to each of its 50 TLS-PSK connections (the same
//          suite, no tickets, cache or renegotiation).
//
// The readers are the phone library's clients in two child processes (this executable with
// --bench-phones), one for each sender, so none of their TLS work lands on the measured
// process. Ours's phones say hello and watchLevels(true); the floor's only connect. Only one
// sender runs at a time: the windows alternate floor, ours, ours, floor, ...
//
// CPU: each sender's getrusage(RUSAGE_SELF) (user + system, every thread) over its windows,
// divided by their wall time: the share of one core. ratio is ours over the floor per push
// the readers received, so that a sender whose ticks run late does not look cheaper. The split
// of ours by thread comes from /proc/self/task/*/schedstat, summed by thread name.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "BenchSupport.h"
#include "ChildPhones.h"
#include "InProcessHelper.h"
#include "TlsPskFloor.h"
#include "link/MessageChannel.h"

namespace brevanto::bench {
namespace {

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

constexpr auto kLevelInterval = std::chrono::milliseconds(20);
constexpr int kPhones = 50;

std::chrono::milliseconds window() { return quick() ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(5000); }
int windowPairs() { return quick() ? 1 : 2; }

// The n-th level of both senders: the same values, so the same bytes.
msg::level nthLevel(int n) {
    const float level = 0.3f + 0.2f * static_cast<float>(n % 10) / 10.0f;
    return msg::level{level, n % 25 == 0, SoundBands{level * 0.9f, level * 0.6f, level * 0.3f, level * 0.5f}};
}

// Lines from a descriptor, read with read(2) (no stdio buffer to hide them from epoll).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next whole line, reading once if none is buffered; nothing at end of input.
    std::optional<std::string> next(bool& ended) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (ended) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                ended = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
            if (buffer_.find('\n') == std::string::npos) return std::nullopt;
        }
    }
    bool hasLine() const { return buffer_.find('\n') != std::string::npos; }

private:
    int fd_;
    std::string buffer_;
};

// --- the floor: one raw OpenSSL sender on one epoll thread ---------------------------------

// Reads "<id> <hex key>" lines until an empty one, listens on 127.0.0.1 and says "port N";
// then sends a level to every connection each 20 ms while running. Commands on stdin:
// "pause", "resume", "cpu" (answers "cpu <seconds of getrusage>"), "stop".
int runRawSender() {
    LineReader input(0);
    bool ended = false;
    for (;;) {
        auto line = input.next(ended);
        if (!line) {
            if (ended) return 1;
            continue;
        }
        if (line->empty()) break;
        const auto space = line->find(' ');
        addFloorKey(line->substr(0, space), unhex(line->substr(space + 1)));
    }
    SSL_CTX* ctx = floor_detail::context(true);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::printf("error listen\n");
        return 1;
    }
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(kLevelInterval).count();
    itimerspec every{};
    every.it_interval.tv_nsec = nanos;
    every.it_value.tv_nsec = nanos;
    timerfd_settime(timer, 0, &every, nullptr);

    const int poller = epoll_create1(EPOLL_CLOEXEC);
    auto watchFd = [poller](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    };
    watchFd(listener);
    watchFd(timer);
    watchFd(0);

    std::map<int, SSL*> connections;
    auto drop = [&](int fd) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        SSL_free(connections[fd]);
        connections.erase(fd);
        close(fd);
    };
    bool running = false;
    int tick = 0;
    std::vector<std::uint8_t> scratch(16 * 1024);
    for (;;) {
        epoll_event events[64];
        const int count = epoll_wait(poller, events, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                floor_detail::noDelay(client);
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, client);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(client);
                    continue;
                }
                connections[client] = ssl;
                watchFd(client);
            } else if (fd == timer) {
                std::uint64_t expirations = 0;
                if (::read(timer, &expirations, sizeof expirations) != sizeof expirations || !running) continue;
                // Encoded and framed once, written to every reader.
                const auto frame = MessageChannel::makeFrame(encodeEnvelope(Envelope{0, nthLevel(++tick)}));
                std::vector<int> failed;
                for (const auto& [client, ssl] : connections) {
                    if (SSL_write(ssl, frame->data(), static_cast<int>(frame->size())) != static_cast<int>(frame->size())) {
                        failed.push_back(client);
                    }
                }
                for (int client : failed) drop(client);
            } else if (fd == 0) {
                do {
                    auto line = input.next(ended);
                    if (!line) break;
                    if (*line == "pause") running = false;
                    if (*line == "resume") running = true;
                    if (*line == "cpu") std::printf("cpu %.6f\n", selfCPU()), std::fflush(stdout);
                    if (*line == "stop") ended = true;
                } while (input.hasLine());
                if (ended) {
                    for (auto& [client, ssl] : connections) SSL_free(ssl), close(client);
                    std::_Exit(0);
                }
            } else {
                // A reader closed (or sent something: nothing is expected).
                const auto found = connections.find(fd);
                if (found == connections.end()) continue;
                const int got = SSL_read(found->second, scratch.data(), static_cast<int>(scratch.size()));
                if (got <= 0) drop(fd);
            }
        }
    }
}

struct Window {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long pushes = 0;
};

void BM_LevelFanOut(benchmark::State& state) {
    try {
        const auto count = static_cast<std::size_t>(state.range(0));
        const auto phones = makePhones(count);
        auto helper = std::make_unique<InProcessHelper>(
            phones, state.range(1) != 0 ? MainLoopKind::networkThread : MainLoopKind::ownThread);
        auto oursPhones = startPhones(helper->port(), true, phones);
        const bool watching = helper->onMain(
            [&] { return helper->model->watchers().of(Watchers::Kind::levels).size() == count; });
        if (!watching) throw std::runtime_error("not every phone is watching levels");

        Child raw({"--bench-raw-sender"});
        raw.sendKeys(phones);
        const std::string port = raw.readLine();
        if (port.rfind("port ", 0) != 0) throw std::runtime_error("the raw sender said " + port);
        auto rawPhones = startPhones(static_cast<std::uint16_t>(std::stoi(port.substr(5))), false, phones);
        auto rawCPU = [&raw] {
            raw.say("cpu");
            const std::string line = raw.readLine();
            if (line.rfind("cpu ", 0) != 0) throw std::runtime_error("the raw sender said " + line);
            return std::stod(line.substr(4));
        };

        // The meter's levels: 50 a second on the main loop, as the capture delivers them.
        std::optional<TimerID> timer;
        auto resumeOurs = [&] {
            timer = helper->onMain([&] {
                auto meter = helper->meter;
                auto tick = std::make_shared<int>(0);
                return helper->mainLoop()->every(kLevelInterval, [meter, tick] {
                    const msg::level level = nthLevel(++*tick);
                    if (meter->onLevel) meter->onLevel(level.value, level.beat, *level.bands);
                });
            });
        };
        auto pauseOurs = [&] {
            helper->onMain([&] {
                helper->mainLoop()->cancel(*timer);
                return 0;
            });
        };

        Window ours, floor;
        std::map<std::string, double> oursThreads;
        auto measure = [&](bool isOurs) {
            Child& readers = isOurs ? *oursPhones : *rawPhones;
            if (isOurs) {
                resumeOurs();
            } else {
                raw.say("resume");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
            const long first = receivedCount(readers);
            const auto threadsBefore = threadCPU();
            const double cpuBefore = isOurs ? selfCPU() : rawCPU();
            const auto begin = Clock::now();
            std::this_thread::sleep_for(window());
            const double cpu = (isOurs ? selfCPU() : rawCPU()) - cpuBefore;
            const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
            const auto threadsAfter = threadCPU();
            const long pushes = receivedCount(readers) - first;
            if (isOurs) {
                pauseOurs();
                for (const auto& [name, value] : threadsAfter) {
                    const auto old = threadsBefore.find(name);
                    oursThreads[name] += value - (old == threadsBefore.end() ? 0.0 : old->second);
                }
            } else {
                raw.say("pause");
            }
            Window& into = isOurs ? ours : floor;
            into.cpuSeconds += cpu;
            into.wallSeconds += wall;
            into.pushes += pushes;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last pushes drain
        };

        for (auto _ : state) {
            for (int i = 0; i < windowPairs(); ++i) {
                // floor, ours, ours, floor, ...: a drift in load lands on both alike.
                measure(i % 2 != 0);
                measure(i % 2 == 0);
            }
            state.SetIterationTime(ours.wallSeconds + floor.wallSeconds);
            state.counters["ours_pct_core"] = ours.cpuSeconds / ours.wallSeconds * 100.0;
            state.counters["floor_pct_core"] = floor.cpuSeconds / floor.wallSeconds * 100.0;
            // Per push delivered: a sender whose ticks run late sends fewer and must not look cheaper.
            const double oursPerPush = ours.cpuSeconds / static_cast<double>(std::max(ours.pushes, 1L));
            const double floorPerPush = floor.cpuSeconds / static_cast<double>(std::max(floor.pushes, 1L));
            state.counters["ours_us_per_push"] = oursPerPush * 1e6;
            state.counters["floor_us_per_push"] = floorPerPush * 1e6;
            state.counters["ratio"] = oursPerPush / floorPerPush;
            state.counters["ours_pushes_per_s"] = static_cast<double>(ours.pushes) / ours.wallSeconds;
            state.counters["floor_pushes_per_s"] = static_cast<double>(floor.pushes) / floor.wallSeconds;
            state.counters["expected_per_s"] = 50.0 * static_cast<double>(count);
            for (const auto& [name, seconds] : oursThreads) {
                if (seconds / ours.wallSeconds >= 1e-4) state.counters["pct_" + name] = seconds / ours.wallSeconds * 100.0;
            }
        }
        rawPhones.reset();
        raw.say("stop");
        oursPhones.reset();
        helper.reset();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK(BM_LevelFanOut)->Args({kPhones, 0})->Args({kPhones, 1})->ArgNames({"phones", "main_on_net"})->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && std::string(argv[1]) == "--bench-phones") {
        return brevanto::bench::runPhones(static_cast<std::uint16_t>(std::stoi(argv[2])), std::string(argv[3]) == "watch");
    }
    if (argc == 2 && std::string(argv[1]) == "--bench-raw-sender") return brevanto::bench::runRawSender();
    // Before anything reads them: the helper's log and settings go to a scratch home.
    static brevanto::bench::ScratchHome home;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
