/*
 * Runs the adapter against real loopback listeners, or a listener factory that throws, and checks
 * what it returns and logs. The server works on its own serial queue while the test waits on
 * another thread, so log lines cross over through a locked collector. Each test builds an
 * environment, makes the adapter, and, where it reads the log, sets the log before start() so that
 * the ready line is not missed. Tests that start a server stop it at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/BrevantoServerAdapter.h"
#include "link/LinkError.h"
#include "link/NetworkListener.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// Shared between the thread that logs and the test that waits; items is read or changed only under
// the mutex. The log callbacks hold it by shared pointer, so a late line still has somewhere to
// go.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;

    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        items.push_back(line);
        changed.notify_all();
    }
    std::optional<std::string> waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex);
        std::optional<std::string> found;
        // The condition is tested before sleeping, so a line logged earlier counts at once. With
        // several matches the last one is returned; after 20 seconds without a match the result is
        // empty.
        changed.wait_for(lock, 20s, [&] {
            for (const auto& item : items) {
                if (item.rfind(prefix, 0) == 0) found = item;
            }
            return found.has_value();
        });
        return found;
    }
};

ServerPort::Config config() {
    ServerPort::Config config;
    config.helperID = "HELPER-1";
    config.helperName = "Test Mac";
    // Keeps the tests from announcing a service on the network.
    config.advertise = false;
    config.txt = {{"model", "PC"}, {"app", "1.0"}};
    return config;
}

TEST(BrevantoServerAdapter, StartsTheRealListenersAndPassesItsLogOn) {
    BrevantoServer::Environment environment;
    environment.queue = SerialQueue::create("brevanto.server");
    environment.makeListener = NetworkListener::factory("127.0.0.1");
    auto adapter = std::make_shared<BrevantoServerAdapter>(config(), std::vector<PresharedKey>{}, environment);
    auto lines = std::make_shared<Lines>();
    adapter->log = [lines](const std::string& line) { lines->add(line); };

    EXPECT_EQ(adapter->setPairingWanted(false), std::nullopt);
    EXPECT_EQ(adapter->start(), std::nullopt);
    auto ready = lines->waitFor("[server] control listener ready on port ");
    ASSERT_TRUE(ready);
    // The port is whatever follows the last space, so a line ending in "port 51234" gives "51234".
    // It is then compared with the port the adapter itself reports.
    const std::string port = ready->substr(ready->rfind(' ') + 1);
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(adapter->controlPort(), std::stoi(port));
    // Pairing was declined before the start, so there is a control port but no pairing port.
    EXPECT_EQ(adapter->pairingPort(), std::nullopt);
    EXPECT_EQ(adapter->server()->config().helperName, "Test Mac");
    adapter->server()->stop();
}

TEST(BrevantoServerAdapter, AListenerThatCannotBeMadeIsReportedAsText) {
    BrevantoServer::Environment environment;
    environment.queue = SerialQueue::create("brevanto.server");
    environment.makeListener = [](const TransportParameters&) -> ListenerPtr {
        throw LinkError::unexpected("no sockets here");
    };
    BrevantoServerAdapter adapter(config(), {}, environment);
    // The exception must not leave start(): the caller gets its description as the returned text.
    EXPECT_EQ(adapter.start(), LinkError::unexpected("no sockets here").description());
}

// The advertiser can report its problem before the model has set the server's log, from the
// server's queue; the line must appear exactly once whichever comes first.
TEST(BrevantoServerAdapter, AnAdvertisingProblemReportedBeforeTheLogIsSetIsLoggedOnce) {
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "reported before the log is set" : "reported after");
        auto earlyLines = std::make_shared<BrevantoServerAdapter::EarlyLines>();
        auto queue = SerialQueue::create("brevanto.server");
        BrevantoServer::Environment environment;
        environment.queue = queue;
        environment.makeListener = NetworkListener::factory("127.0.0.1");
        // The adapter and the test share the same early-line store, which lets the test report a
        // problem on either side of setting the log.
        auto adapter =
            std::make_shared<BrevantoServerAdapter>(config(), std::vector<PresharedKey>{}, environment, earlyLines);
        auto report = [&] {
            // Posted to the server's queue, where a real report would come from, then flushed so
            // that the report is made before the test moves on.
            queue->post([earlyLines] { earlyLines->add("[server] not advertising: Avahi daemon not running"); });
            queue->flush();
        };
        if (early) report();
        auto lines = std::make_shared<Lines>();
        adapter->log = [lines](const std::string& line) { lines->add(line); };
        EXPECT_EQ(adapter->setPairingWanted(false), std::nullopt);
        EXPECT_EQ(adapter->start(), std::nullopt);
        if (!early) report();
        ASSERT_TRUE(lines->waitFor("[server] control listener ready on port "));
        // Held while counting, because the server is still running and could add lines.
        std::lock_guard guard(lines->mutex);
        EXPECT_EQ(std::count(lines->items.begin(), lines->items.end(),
                             "[server] not advertising: Avahi daemon not running"),
                  1);
        adapter->server()->stop();
    }
}

}  // namespace
}  // namespace brevanto
