// Without a reachable Avahi (no system bus here): one problem is reported, nothing
// blocks, nothing crashes, and browsing reports that it cannot run.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/AvahiAdvertiser.h"
#include "link/AvahiBrowser.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// Points the system bus address at a path that does not exist, then drives the advertiser and the
// browser through their normal calls and checks what they report. Handlers append text to a Lines
// object, which both test and handler hold by shared pointer, and the test waits for a number of
// lines before reading a copy.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(s));
        changed.notify_all();
    }
    bool waitForCount(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return items.size() >= n; });
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return items;
    }
};

class AvahiUnavailableTest : public ::testing::Test {
protected:
    // The last argument of setenv replaces a value that is already set, so a real bus in the
    // environment is not used. It has to happen before an advertiser or browser is created.
    void SetUp() override {
        // Each test runs in its own process, before any other thread exists.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brevanto-no-bus", 1);
    }
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("brevanto.server");
};

TEST_F(AvahiUnavailableTest, AdvertiserReportsOneProblemAndAdvertisesNothing) {
    auto problems = std::make_shared<Lines>();
    auto events = std::make_shared<Lines>();
    auto advertiser = AvahiAdvertiser::create(queue, [problems](const std::string& p) { problems->add(p); });
    auto ad = advertiser->advertise(ServiceRegistration{"Test Mac", "_brevanto._tcp", "", 40001, {{"id", "H1"}}},
                                    queue, [events](const AdvertiseEvent& e) { events->add(e.description()); });
    // Called without waiting for the problem report, so update() has to cope with an advertiser
    // that has no connection.
    ad->update(40002);
    ASSERT_TRUE(problems->waitForCount(1));
    // A search that may match only at position 0 is a prefix test. The rest of the message is left
    // open.
    EXPECT_EQ(problems->copy()[0].rfind("cannot reach Avahi: ", 0), 0u) << problems->copy()[0];

    ad->withdraw();
    ad.reset();
    advertiser.reset();  // stops the poll thread; no more posts after this
    queue->flush();
    // The wait above accepts one or more lines. Only now, with the advertiser gone and the queue
    // drained, can the count be taken as final.
    EXPECT_EQ(problems->copy().size(), 1u);
    EXPECT_TRUE(events->copy().empty());
}

TEST_F(AvahiUnavailableTest, BrowserFailsWithTheReason) {
    auto discovery = AvahiBrowser::create();
    auto states = std::make_shared<Lines>();
    auto browser = discovery->makeBrowser("_brevanto._tcp");
    browser->start(
        queue, [states](const BrowseStatus& s) { states->add(s.description()); },
        [](const std::vector<BrowseResult>&, const std::vector<BrowseChange>&) {});
    ASSERT_TRUE(states->waitForCount(1));
    EXPECT_EQ(states->copy()[0].rfind("failed(", 0), 0u) << states->copy()[0];

    browser->cancel();
    // Cancelling after a failure still gives its own status, so the list reads "failed(...)" and
    // then "cancelled".
    ASSERT_TRUE(states->waitForCount(2));
    EXPECT_EQ(states->copy()[1], "cancelled");
}

}  // namespace
}  // namespace brevanto
