// The AirPlay browser over the in-process registry, on virtual time: what it logs, what it
// keeps as seen, and how it starts again after a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "audio/AirPlayBrowser.h"
#include "link/InProcessRegistry.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

class AirPlayBrowserTest : public ::testing::Test {
protected:
    // The registry's events and the browser's timers share one manual loop, so a test decides when
    // each step happens. The log callback is set before start(), so the first line is not lost.
    AirPlayBrowserTest() {
        browser = audio::AirPlayBrowser::make(registry, Runtime::manual(loop));
        browser->log = [this](const std::string& line) {
            std::lock_guard<std::mutex> held(mutex);
            lines.push_back(line);
        };
    }

    std::vector<std::string> log() {
        // A copy made under the lock lets the caller go through the lines without holding it.
        std::lock_guard<std::mutex> held(mutex);
        return lines;
    }
    std::size_t count(const std::string& line) {
        const auto all = log();
        // Whole lines are compared; a line that merely contains the text does not count.
        return std::size_t(std::count(all.begin(), all.end(), line));
    }

    // An AirPlay receiver on the network until the returned handle goes.
    std::shared_ptr<Advertisement> speaker(const std::string& name) {
        ServiceRegistration registration;
        registration.name = name;
        registration.type = "_airplay._tcp";
        registration.port = 7000;
        auto ad = registry->advertise(registration, loop, [](const AdvertiseEvent&) {});
        // The loop is drained here, so a browser that is already running has taken in the new name
        // when this returns. That is why the tests can check right after adding a speaker.
        loop->runUntilIdle();
        return ad;
    }

    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<InProcessRegistry> registry = InProcessRegistry::create();
    std::shared_ptr<audio::AirPlayBrowser> browser;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AirPlayBrowserTest, LogsTheSeenNamesOncePerChangeOfTheSet) {
    auto kitchen = speaker("Kitchen");
    browser->start();
    loop->runUntilIdle();
    EXPECT_THAT(log(), ElementsAre("[airplay] network browser ready", "[airplay] network sees Kitchen"));

    auto den = speaker("Den");
    // The names are kept sorted, so Den comes first both here and in the log line, although
    // Kitchen was seen earlier.
    EXPECT_EQ(browser->seen(), (std::set<std::string>{"Den", "Kitchen"}));
    EXPECT_EQ(count("[airplay] network sees Den, Kitchen"), 1u);

    // Results that leave the set of names as it was log nothing.
    BrowseResult addressOnly;
    // A result with an address but no service name adds nothing to the set. The count stays at
    // three: ready, Kitchen, and Den with Kitchen.
    addressOnly.endpoint.host = "192.0.2.7";
    addressOnly.endpoint.port = 7000;
    registry->injectResult("_airplay._tcp", addressOnly);
    loop->runUntilIdle();
    EXPECT_EQ(log().size(), 3u);

    kitchen->withdraw();
    loop->runUntilIdle();
    EXPECT_EQ(log().back(), "[airplay] network sees Den");
    den->withdraw();
    loop->runUntilIdle();
    EXPECT_EQ(log().back(), "[airplay] network sees ");
    EXPECT_TRUE(browser->seen().empty());
}

TEST_F(AirPlayBrowserTest, NamesAreKeptExactlyAsTheNetworkReportsThem) {
    auto a = speaker("kitchen");
    auto b = speaker("Kitchen");
    auto c = speaker("Kitchen ");
    browser->start();
    loop->runUntilIdle();
    // There is no trimming and no folding of case. The order is by character, so capital K sorts
    // before small k, and the shorter Kitchen before the one with a trailing blank.
    EXPECT_EQ(browser->seen(), (std::set<std::string>{"Kitchen", "Kitchen ", "kitchen"}));
    EXPECT_EQ(log().back(), "[airplay] network sees Kitchen, Kitchen , kitchen");
}

TEST_F(AirPlayBrowserTest, AFailedBrowserStartsAgainAfter5sAndKeepsWhatItSaw) {
    auto kitchen = speaker("Kitchen");
    browser->start();
    loop->runUntilIdle();
    registry->injectState("_airplay._tcp", BrowseStatus{BrowseState::failed, DiscoveryError{-65563, "daemon gone"}});
    loop->runUntilIdle();
    EXPECT_EQ(log().back(), "[airplay] network browser failed: daemon gone (-65563), starting again in 5 s");
    // The names survive the failure. If they were dropped, the restart would see Kitchen as new
    // and log it a second time.
    EXPECT_EQ(browser->seen(), std::set<std::string>{"Kitchen"});

    // Waiting is neither logged nor a reason to start again.
    registry->injectState("_airplay._tcp", BrowseStatus{BrowseState::waiting, DiscoveryError{-65570, "no network"}});
    // The clock has not moved since the failure, so 4999 ms stops just short of the retry and one
    // more millisecond reaches it.
    loop->advanceBy(milliseconds(4999));
    EXPECT_EQ(count("[airplay] network browser ready"), 1u);
    loop->advanceBy(milliseconds(1));
    EXPECT_EQ(count("[airplay] network browser ready"), 2u);
    EXPECT_EQ(count("[airplay] network sees Kitchen"), 1u) << "the same set after the restart";
}

TEST_F(AirPlayBrowserTest, ARetryForABrowserThatWasReplacedDoesNothing) {
    browser->start();
    loop->runUntilIdle();
    registry->injectState("_airplay._tcp", BrowseStatus{BrowseState::failed, DiscoveryError{-65563, "daemon gone"}});
    loop->advanceBy(seconds(1));
    // The failure at 0 set a retry for 5 s, and this start comes at 1 s. The second ready line
    // belongs to it.
    browser->start();  // a newer browser takes over before the retry is due
    loop->runUntilIdle();
    EXPECT_EQ(count("[airplay] network browser ready"), 2u);
    // This runs well past the old retry's due time; a third ready line would mean that it had
    // replaced a working browser.
    loop->advanceBy(seconds(10));
    EXPECT_EQ(count("[airplay] network browser ready"), 2u);
}

// Browsing where no Avahi answers: every browser fails as it starts, until `up` is set.
class DiscoveryThatComesAndGoes final : public Discovery {
public:
    class Browser final : public ServiceBrowser {
    public:
        Browser(std::string type, const DiscoveryThatComesAndGoes& owner) : type_(std::move(type)), owner_(owner) {}
        const std::string& type() const override { return type_; }
        // The flag is read when a browser starts, so changing it has no effect on browsers that
        // have already answered. No results are delivered, only a state.
        void start(ExecutorPtr executor, StateHandler onState, ResultsHandler) override {
            const BrowseStatus status = owner_.up ? BrowseStatus{BrowseState::ready, std::nullopt}
                                                  : BrowseStatus{BrowseState::failed, DiscoveryError{-65537, "no bus"}};
            // The answer is posted, so start() returns before the state arrives, and it carries a
            // copy of the status taken at the start.
            executor->post([onState, status] { onState(status); });
        }
        void cancel() override {}

    private:
        std::string type_;
        // A plain reference: the discovery object has to outlive the browsers it makes.
        const DiscoveryThatComesAndGoes& owner_;
    };

    ServiceBrowserPtr makeBrowser(std::string type, std::string) override {
        // Counting here counts the tries, as each one asks for a new service browser.
        ++made;
        return std::make_shared<Browser>(std::move(type), *this);
    }

    bool up = false;
    int made = 0;
};

TEST(AirPlayBrowserOutage, RetriesBackOffToMinutesAndEachOutageIsLoggedOnce) {
    auto loop = ManualLoop::create();
    auto discovery = std::make_shared<DiscoveryThatComesAndGoes>();
    auto browser = audio::AirPlayBrowser::make(discovery, Runtime::manual(loop));
    std::vector<std::string> lines;
    browser->log = [&](const std::string& line) { lines.push_back(line); };
    const std::string failed = "[airplay] network browser failed: no bus (-65537), starting again in 5 s";

    browser->start();
    loop->runUntilIdle();
    // The waits double, 5, 10 and 20 s; the next one, 40 s, would end at 75 s, beyond this minute.
    loop->advanceBy(seconds(60));
    // Tries at 0, 5, 15 and 35 s; one line for all of them.
    EXPECT_EQ(discovery->made, 4);
    EXPECT_EQ(lines, std::vector<std::string>{failed});

    // An hour on, the waits have reached five minutes: a handful of tries, still one line.
    loop->advanceBy(seconds(3600));
    // With doubling up to a limit of 300 s the tries fall at 0, 5, 15, 35, 75, 155 and 315 s and
    // then every 300 s, which makes 18 by 3660 s. The bounds leave some room around that.
    EXPECT_LE(discovery->made, 20);
    EXPECT_GE(discovery->made, 14);
    EXPECT_EQ(lines.size(), 1u);

    // Avahi comes back: ready at the next try, within five minutes.
    discovery->up = true;
    loop->advanceBy(seconds(300));
    EXPECT_EQ(lines.back(), "[airplay] network browser ready");
    const int madeWhenUp = discovery->made;
    loop->advanceBy(seconds(3600));
    EXPECT_EQ(discovery->made, madeWhenUp) << "a ready browser is not replaced";

    // The next outage is logged again, and starts again at 5 s.
    discovery->up = false;
    // Starting by hand makes one browser, which fails at once, and the retry 5 s later makes the
    // second. Had the wait not gone back to 5 s after the ready state, only one would have been
    // made by now.
    browser->start();
    loop->runUntilIdle();
    loop->advanceBy(seconds(5));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 2);
    EXPECT_EQ(discovery->made, madeWhenUp + 2);
}

TEST_F(AirPlayBrowserTest, NamesFromTheNetworkCannotForgeLogLines) {
    auto odd = speaker("Evil\n2026-01-01 [helper] forged");
    browser->start();
    loop->runUntilIdle();
    // The line break is kept out of the log only; the set of names still holds it, as the next
    // check shows.
    for (const auto& line : log()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(browser->seen().count("Evil\n2026-01-01 [helper] forged"), 1u) << "kept as reported";
}

}  // namespace
}  // namespace brevanto::testing
