// The AirPlay browser on real Avahi where no system bus, and so no Avahi, can be reached: a
// minute of virtual time brings a few tries and one log line, not one line every 5 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/AirPlayBrowser.h"
#include "link/AvahiBrowser.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

// Hands out Avahi's browsers and counts them and the states that settle how they went
// (ready or failed; a browser may wait first).
class CountingDiscovery final : public Discovery {
public:
    explicit CountingDiscovery(DiscoveryPtr inner) : inner_(std::move(inner)) {}

    class Browser final : public ServiceBrowser {
    public:
        Browser(ServiceBrowserPtr inner, std::shared_ptr<std::atomic<int>> states)
            : inner_(std::move(inner)), states_(std::move(states)) {}
        const std::string& type() const override { return inner_->type(); }
        void start(ExecutorPtr executor, StateHandler onState, ResultsHandler onResults) override {
            inner_->start(std::move(executor),
                          [onState, states = states_](const BrowseStatus& status) {
                              onState(status);
                              if (status.state == BrowseState::ready || status.state == BrowseState::failed) ++*states;
                          },
                          std::move(onResults));
        }
        void cancel() override { inner_->cancel(); }

    private:
        ServiceBrowserPtr inner_;
        std::shared_ptr<std::atomic<int>> states_;
    };

    ServiceBrowserPtr makeBrowser(std::string type, std::string domain) override {
        ++made;
        return std::make_shared<Browser>(inner_->makeBrowser(std::move(type), std::move(domain)), states);
    }

    std::atomic<int> made{0};
    std::shared_ptr<std::atomic<int>> states = std::make_shared<std::atomic<int>>(0);

private:
    DiscoveryPtr inner_;
};

TEST(AirPlayWithoutAvahi, AMinuteOfFailedBrowsingIsOneLine) {
    // Before any thread exists: no system bus, so Avahi cannot be reached at all.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brevanto-no-bus", 1);
    auto loop = ManualLoop::create();
    auto discovery = std::make_shared<CountingDiscovery>(AvahiBrowser::create());
    auto browser = audio::AirPlayBrowser::make(discovery, Runtime::manual(loop));
    std::vector<std::string> lines;
    browser->log = [&](const std::string& line) { lines.push_back(line); };

    // Each browser's first state comes from Avahi's own thread: wait for it (bounded) before
    // virtual time moves on.
    const auto everyBrowserAnswered = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            loop->runUntilIdle();
            if (*discovery->states >= discovery->made) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    browser->start();
    for (int second = 0; second < 60; ++second) {
        ASSERT_TRUE(everyBrowserAnswered()) << "a browser never said how it went";
        loop->advanceBy(seconds(1));
    }
    ASSERT_TRUE(everyBrowserAnswered());

    EXPECT_EQ(discovery->made.load(), 4) << "tries at 0, 5, 15 and 35 s";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[airplay] network browser failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(", starting again in 5 s"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace brevanto::testing
