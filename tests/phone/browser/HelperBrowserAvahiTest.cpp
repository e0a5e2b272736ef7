// The helper browser over real Avahi finds a real server, inside the private network
// namespace that tests/avahi/run-in-netns.sh sets up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/AvahiAdvertiser.h"
#include "link/BrevantoServer.h"
#include "link/NetworkListener.h"
#include "phone/HelperBrowser.h"
#include "runtime/SerialQueue.h"
#include "wire/BrevantoService.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using Found = HelperBrowser::Found;

// Must stay longer than the 25 s given to first(), so that the browser's own timeout arrives as a
// result with an error before the test stops waiting.
constexpr auto kWait = 30s;
const std::string kControl(BrevantoService::controlType);
const std::string kPairing(BrevantoService::pairingType);

// Things that arrive on another thread, with bounded waits.
template <class T>
class Arrivals {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // The predicate sees the whole history, not just the newest item, and runs with the mutex
    // held, so it must not call add() or items() on the same object. If time runs out, the return
    // value is the predicate's last answer.
    bool waitFor(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return done(items_); });
    }
    // Returns a copy, so the caller can read it without the lock while other threads keep adding.
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// The pointer refers into the list passed in and is valid only as long as that list; null means no
// entry has both this name and this type.
const Found* named(const std::vector<Found>& all, const std::string& name, const std::string& type) {
    for (const auto& f : all) {
        if (f.name == name && f.type == type) return &f;
    }
    return nullptr;
}

bool tcpConnects(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // inet_pton accepts numeric IPv4 text only, so a host name gives false without a lookup or a
    // connection attempt. The socket is closed on both outcomes.
    const bool ok = ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

TEST(HelperBrowserAvahiTest, FindsARealServerAndSeesItsPairingServiceGo) {
    // Fails instead of skipping, so a run outside the prepared namespace cannot pass for a
    // success.
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        GTEST_FAIL() << "run this test through tests/avahi/run-in-netns.sh";
    }
    // A name of its own: one withdrawn and registered again at once may stay probing.
    const std::string name = "Browser Mac " + std::to_string(::getpid());

    auto loop = SerialQueue::create("main");
    auto browserQueue = SerialQueue::create("brevanto.browser");
    auto serverQueue = SerialQueue::create("brevanto.server");

    // The handlers hold these collectors by shared_ptr, because they are called from other threads
    // and must not depend on the test's local variables. They are installed before start(), since
    // a browser keeps the log it was started with.
    auto lines = std::make_shared<Arrivals<std::string>>();
    auto statuses = std::make_shared<Arrivals<HelperBrowser::Status>>();
    auto changes = std::make_shared<Arrivals<std::vector<Found>>>();
    auto browser = HelperBrowser::create(loop, false);  // the default discovery: Avahi
    browser->setLog([lines](const std::string& line) { lines->add(line); });
    browser->setOnStatus([statuses](HelperBrowser::Status s) { statuses->add(s); });
    browser->setOnChange([changes](const std::vector<Found>& all) { changes->add(all); });
    browser->start(browserQueue);

    BrevantoServer::Config config{"H1-4C2D", name, TLSVariant::tls12EcdhePsk, true, true,
                                  TxtRecord{{"model", "MacBook Pro"}, {"app", "1.0 (7)"}}};
    BrevantoServer::Environment environment;
    environment.queue = serverQueue;
    environment.makeListener = NetworkListener::factory("127.0.0.1");
    environment.advertiser = AvahiAdvertiser::create(serverQueue, {});
    auto server = BrevantoServer::create(std::move(config), {}, std::move(environment));
    auto serverLines = std::make_shared<Arrivals<std::string>>();
    server->setLog([serverLines](const std::string& line) { serverLines->add(line); });
    server->start();

    // Turns the callback of first() into a blocking call. The promise is shared because it cannot
    // be copied, while the lambda that holds it may have to be. The result must arrive on the loop
    // the browser was created with.
    auto firstOf = [&](const std::string& type) {
        auto promise = std::make_shared<std::promise<Result<HelperBrowser::First>>>();
        auto future = promise->get_future();
        browser->first(type, 25s, [promise, loop](Result<HelperBrowser::First> r) {
            EXPECT_TRUE(loop->isCurrent());
            promise->set_value(std::move(r));
        });
        EXPECT_EQ(future.wait_for(kWait), std::future_status::ready) << type;
        return future.get();
    };

    // The configured record holds only "model" and "app". The server adds "id", taken from the
    // helper ID in its config, and "v", so four keys are expected.
    const std::map<std::string, std::string> txt = {
        {"id", "H1-4C2D"}, {"v", "3"}, {"model", "MacBook Pro"}, {"app", "1.0 (7)"}};
    for (const auto& type : {kPairing, kControl}) {
        SCOPED_TRACE(type);
        const auto result = firstOf(type);
        // The streamed values are evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(result.ok()) << result.error() << "\n"
                                 << ::testing::PrintToString(lines->items()) << "\n"
                                 << ::testing::PrintToString(serverLines->items());
        const Found& found = result.value().found;
        EXPECT_EQ(found.name, name);
        EXPECT_EQ(found.type, type);
        EXPECT_EQ(found.helperID, std::optional<std::string>("H1-4C2D"));
        EXPECT_EQ(found.txt, txt);
        ASSERT_TRUE(found.endpoint.service.has_value());
        EXPECT_EQ(*found.endpoint.service, (ServiceEndpoint{name, type, "local."}));
        EXPECT_EQ(found.endpoint.host, "127.0.0.1");
        // Each type has its own listener, so comparing with the matching port shows that the two
        // services were not mixed up.
        const auto port = type == kPairing ? server->pairingPort() : server->controlPort();
        ASSERT_TRUE(port.has_value());
        EXPECT_EQ(found.endpoint.port, *port);
        EXPECT_THAT(found.interfaces, ElementsAre("lo"));
        // Beyond matching values, the resolved address must accept a real TCP connection.
        EXPECT_TRUE(tcpConnects(found.endpoint.host, found.endpoint.port));
        EXPECT_GE(result.value().elapsed, Duration::zero());
    }
    EXPECT_THAT(lines->items(), Contains("[browser] _brevanto._tcp: ready"));
    EXPECT_THAT(lines->items(), Contains("[browser] _brevantopair._tcp: ready"));
    EXPECT_THAT(statuses->items(), Contains(HelperBrowser::Status::searching));

    // Pairing turned off: the pairing service goes, the control service stays.
    server->setPairingWanted(false);
    // Only the latest report counts: one sent before the pairing service was found could also hold
    // the control service alone. Checking for the control service rules out a report that lost
    // both.
    EXPECT_TRUE(changes->waitFor([&](const auto& all) {
        return !all.empty() && named(all.back(), name, kPairing) == nullptr && named(all.back(), name, kControl);
    })) << ::testing::PrintToString(lines->items());

    // Server lines are no longer collected from here on. The browser's log stays in place, because
    // the wait below needs its cancelled lines.
    server->setLog(nullptr);
    server->stop();
    browser->stop();
    // The cancellation goes through Avahi's own thread before it reaches the queue.
    EXPECT_TRUE(lines->waitFor([](const auto& all) {
        return std::count(all.begin(), all.end(), "[browser] _brevanto._tcp: cancelled") == 1 &&
               std::count(all.begin(), all.end(), "[browser] _brevantopair._tcp: cancelled") == 1;
    })) << ::testing::PrintToString(lines->items());
}

}  // namespace
}  // namespace brevanto
