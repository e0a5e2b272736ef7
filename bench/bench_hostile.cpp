// What hostile hosts and long use cost the real helper, one figure per scenario:
//
//   handshakes  strangers on ten addresses keep eight silent connections each open (80, over
//               the cap of 64 unfinished handshakes) and come back as soon as they are
//               closed; meanwhile the paired phone tries 19 times, a second apart, to finish
//               a handshake within a second. Figure: how many of the 19 got in.
//   backlog     the paired phone opens 30 connections that send requests and never read.
//               Figures: the helper's RSS before, at its peak while they send and for
//               BREVANTO_BACKLOG_WAIT seconds (default 2) after, and 3 s after they closed.
//   soak        one phone sends a mix of requests as fast as it is answered. Figure: RSS at
//               each minute (BREVANTO_SOAK_MINUTES, default 10), and the growth per request
//               from the first minute on. BREVANTO_SOAK_MIX=wide adds covers and icons of ever
//               new ids, the watch switches and a new connection every 1,000 requests; =churn
//               makes a new connection for every request.
//
// Run it under tests/keyring/with-secret-service.sh (RealHelper.h), with the scenarios to run
// as arguments (default: all three). Figures go to standard output, one "name value" a line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "RealHelper.h"
#include "TlsPskFloor.h"
#include "support/Paths.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"
#include "wire/Codec.h"

namespace brevanto::bench {
namespace {

void figure(const std::string& name, double value) {
    std::printf("%s %.2f\n", name.c_str(), value);
    std::fflush(stdout);
}

// A plain TCP socket from `source`, connected to the helper; -1 when it cannot be.
int connectFrom(const std::string& source, std::uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closedByPeer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A blocking TLS connection of the paired phone over `fd`, or null when the handshake fails.
struct PhoneTLS {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    ~PhoneTLS() {
        if (ssl) SSL_free(ssl);
        if (context) SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<PhoneTLS> phoneHandshake(int fd, std::chrono::milliseconds limit) {
    auto phone = std::make_unique<PhoneTLS>();
    phone->fd = fd;
    if (fd < 0) return nullptr;
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    phone->context = floor_detail::context(false);
    phone->ssl = SSL_new(phone->context);
    SSL_set_fd(phone->ssl, fd);
    if (SSL_connect(phone->ssl) != 1) return nullptr;
    return phone;
}

struct Helper {
    BenchPhone phone = makePhones(1).front();
    std::filesystem::path logFile = Paths::current().logFile();
    std::unique_ptr<HelperProcess> process;
    std::uint16_t port = 0;

    Helper() {
        PairedDeviceStore store(std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService)));
        store.save(PairedDevice{phone.id, "Bench iPhone", phone.key.copyBytes(), 0});
        floor_detail::identity() = phone.id;
        floor_detail::key() = phone.key.copyBytes();
        const auto offset = fileSize(logFile);
        const auto output = std::filesystem::path(std::getenv("BREVANTO_KEYRING_ROOT")) / "helper.out";
        process = std::make_unique<HelperProcess>(helperExecutable(), output);
        const auto ready = waitUntilReady(*process, logFile, offset, std::chrono::seconds(60));
        if (!ready) throw std::runtime_error("the helper did not start:\n" + tail(output));
        port = ready->port;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    double rss() const { return residentMiB(process->pid()); }
};

void handshakes() {
    Helper helper;
    std::atomic<bool> stop{false};
    std::thread strangers([&] {
        std::vector<std::pair<std::string, int>> held;
        for (int host = 2; host < 12; ++host) {
            for (int i = 0; i < 8; ++i) held.emplace_back("127.0.0." + std::to_string(host), -1);
        }
        while (!stop) {
            for (auto& [source, fd] : held) {
                if (fd >= 0 && !closedByPeer(fd)) continue;
                if (fd >= 0) ::close(fd);
                fd = connectFrom(source, helper.port);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& entry : held) {
            if (entry.second >= 0) ::close(entry.second);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int served = 0;
    constexpr int kAttempts = 19;
    for (int i = 0; i < kAttempts; ++i) {
        const auto begin = Clock::now();
        if (phoneHandshake(connectFrom("127.0.0.1", helper.port), std::chrono::milliseconds(1000))) ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000) - (Clock::now() - begin));
    }
    stop = true;
    strangers.join();
    figure("handshakes_phone_attempts", kAttempts);
    figure("handshakes_phone_served", served);
}

void backlog() {
    Helper helper;
    const double before = helper.rss();
    constexpr int kConnections = 30;
    constexpr int kRequests = 40000;
    std::atomic<bool> sending{true};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
        while (sending) {
            peak = std::max(peak.load(), helper.rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<std::unique_ptr<PhoneTLS>> deaf;
    for (int i = 0; i < kConnections; ++i) {
        auto phone = phoneHandshake(connectFrom("127.0.0.1", helper.port, 4096), std::chrono::milliseconds(5000));
        if (!phone) throw std::runtime_error("a deaf connection could not finish its handshake");
        deaf.push_back(std::move(phone));
    }
    // Requests in batches of one TLS write; the helper's replies wait in it.
    std::vector<std::thread> senders;
    for (auto& phone : deaf) {
        senders.emplace_back([&phone, &helper] {
            std::vector<std::uint8_t> scratch;
            std::string batch;
            auto frame = [&](const Envelope& envelope) {
                const std::string text = encodeEnvelope(envelope);
                const std::uint32_t n = static_cast<std::uint32_t>(text.size());
                batch.push_back(char(n >> 24));
                batch.push_back(char(n >> 16));
                batch.push_back(char(n >> 8));
                batch.push_back(char(n));
                batch += text;
            };
            frame(Envelope{1, msg::hello{helper.phone.id, "Bench iPhone"}});
            for (std::uint32_t id = 2; id < kRequests; ++id) {
                frame(Envelope{id, msg::audioGet{}});
                if (batch.size() > 16000) {
                    if (SSL_write(phone->ssl, batch.data(), int(batch.size())) <= 0) return;
                    batch.clear();
                }
            }
            SSL_write(phone->ssl, batch.data(), int(batch.size()));
        });
    }
    for (auto& sender : senders) sender.join();
    // The helper works through what the kernel holds for it meanwhile; BREVANTO_BACKLOG_WAIT
    // seconds (default 2) give it longer.
    const char* waitText = std::getenv("BREVANTO_BACKLOG_WAIT");
    std::this_thread::sleep_for(std::chrono::seconds(waitText ? std::max(1, std::atoi(waitText)) : 2));
    sending = false;
    sampler.join();
    deaf.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::ifstream log(helper.logFile);
    int closed = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("bytes waiting to be sent") != std::string::npos) ++closed;
    }
    figure("backlog_connections_closed_for_not_reading", closed);
    figure("backlog_rss_before_mib", before);
    figure("backlog_rss_peak_mib", peak);
    figure("backlog_rss_3s_after_close_mib", helper.rss());
}

void soak() {
    Helper helper;
    const char* minutesText = std::getenv("BREVANTO_SOAK_MINUTES");
    const int minutes = minutesText ? std::atoi(minutesText) : 10;
    // BREVANTO_SOAK_MIX=wide adds requests that name things (covers, icons of varying ids),
    // the watch switches, and a new connection every 1,000 requests; =churn sends the default
    // mix over a new connection for each request, as a command-line client does.
    const char* mixText = std::getenv("BREVANTO_SOAK_MIX");
    const bool wide = mixText && std::string(mixText) == "wide";
    const bool churn = mixText && std::string(mixText) == "churn";
    auto loop = SerialQueue::create("phone.loop");
    std::shared_ptr<ControlClient> client;
    auto reconnect = [&] {
        if (client) client->close();
        client = connectPhone(loop, helper.port, helper.phone.id, helper.phone.key);
        ask(*client, msg::hello{helper.phone.id, "Bench iPhone"});
    };
    reconnect();
    std::vector<Message> mix = {msg::ping{},         msg::audioGet{},   msg::callGet{},
                                msg::nowPlayingGet{}, msg::switchesGet{}, msg::macStatusGet{},
                                msg::watchMusic{true}, msg::watchMusic{false}, msg::windowsGet{}};
    if (wide) {
        for (Message extra : {Message{msg::shortcutsGet{}}, Message{msg::appsGet{}}, Message{msg::watchLevels{true}},
                              Message{msg::watchLevels{false}}, Message{msg::watchWindows{true}},
                              Message{msg::watchWindows{false}}, Message{msg::coverGet{}}, Message{msg::iconGet{}}}) {
            mix.push_back(std::move(extra));
        }
    }
    std::size_t sent = 0;
    double first = 0;
    std::size_t sentAtFirst = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        const auto end = Clock::now() + std::chrono::minutes(1);
        while (Clock::now() < end) {
            Message next = mix[sent % mix.size()];
            if (auto* cover = std::get_if<msg::coverGet>(&next.value)) cover->trackID = "track-" + std::to_string(sent);
            if (auto* icon = std::get_if<msg::iconGet>(&next.value)) icon->bundleID = "org.example.app" + std::to_string(sent);
            ask(*client, std::move(next));
            ++sent;
            if ((wide && sent % 1000 == 0) || churn) reconnect();
        }
        const double rss = helper.rss();
        figure("soak_rss_mib_minute_" + std::to_string(minute), rss);
        if (minute == 1) {
            first = rss;
            sentAtFirst = sent;
        }
    }
    figure("soak_requests", double(sent));
    if (sent > sentAtFirst) {
        figure("soak_bytes_per_request_after_minute_1", (helper.rss() - first) * 1024 * 1024 / double(sent - sentAtFirst));
    }
    client->close();
}

}  // namespace
}  // namespace brevanto::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    using namespace brevanto::bench;
    if (const auto missing = realHelperMissing()) {
        std::cerr << "bench_hostile: " << *missing << '\n';
        return 2;
    }
    std::vector<std::string> scenarios(argv + 1, argv + argc);
    if (scenarios.empty()) scenarios = {"handshakes", "backlog", "soak"};
    for (const auto& scenario : scenarios) {
        if (scenario == "handshakes") {
            handshakes();
        } else if (scenario == "backlog") {
            backlog();
        } else if (scenario == "soak") {
            soak();
        } else {
            std::cerr << "bench_hostile: unknown scenario " << scenario << '\n';
            return 2;
        }
    }
    return 0;
}
