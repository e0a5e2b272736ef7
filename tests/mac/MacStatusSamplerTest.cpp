// Sampling on virtual time: when rates appear, when sampling stops, and rates that stay
// true across counter wraps, vanished interfaces, failed reads and close samples.
#include <gtest/gtest.h>

#include "FakeStatusSource.h"
#include "mac/MacStatusSampler.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using mac::MacStatusSampler;
using test::FakeStatusSource;
using test::linkEntry;
using Ticks = SystemStatusSource::ProcessorTicks;

// Runs a sampler on a manual loop over a fake source whose counters the tests change between
// samples. A first read() takes a sample and starts a timer; each tick samples again, and a rate
// is the difference between two samples, for the network divided by the time between them. Later
// calls of read() return what the last tick worked out and put off the stop. Some tests call
// sample() directly to choose the moments themselves.
class MacStatusSamplerTest : public ::testing::Test {
protected:
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<FakeStatusSource> source = std::make_shared<FakeStatusSource>();
    std::shared_ptr<MacStatusSampler> sampler = MacStatusSampler::make(loop, source);

    void advance(double s) { loop->advanceBy(seconds(s)); }
    // Replaces the whole interface list, so eth0 is then the only entry. The counters are 32 bits
    // wide and can wrap.
    void setNet(std::uint32_t in, std::uint32_t out) { source->entries = {{linkEntry("eth0", in, out)}}; }
};

TEST_F(MacStatusSamplerTest, TheFirstRequestLacksRatesAndOneTwoAndAHalfSecondsLaterHasThem) {
    // The third count is the idle time. By the next values it grows by 50 while all four together
    // grow by 100, so half of the ticks were busy.
    source->ticks = Ticks{100, 50, 800, 50};
    setNet(1000, 500);

    const MacStatus first = sampler->read();
    EXPECT_FALSE(first.cpu);
    EXPECT_FALSE(first.netIn);
    EXPECT_FALSE(first.netOut);
    // The instant readings are there at once.
    EXPECT_EQ(first.storageFree, 100);
    EXPECT_EQ(first.storageTotal, 500);
    EXPECT_EQ(first.memoryUsed, 8);
    EXPECT_EQ(first.memoryTotal, 16);
    EXPECT_EQ(first.thermal, 0);
    EXPECT_NE(sampler->timer, 0u);

    // By the tick at 2 s: 50 busy of 100 ticks, 4000 bytes in and 1000 out over 2 s.
    source->ticks = Ticks{130, 60, 850, 60};
    setNet(5000, 1500);
    advance(2.5);
    // At 2.5 s this returns the rates of the tick at 2 s and does not sample again: 4000 bytes
    // over 2 s are 2000 per second, where 2.5 s would give 1600.
    const MacStatus later = sampler->read();
    EXPECT_EQ(later.cpu, 0.5);
    EXPECT_EQ(later.netIn, 2000.0);
    EXPECT_EQ(later.netOut, 500.0);
}

TEST_F(MacStatusSamplerTest, RequestsEverySecondKeepOneTimerSamplingEveryTwoSeconds) {
    sampler->read();
    // The timer must survive later requests. If each of them restarted it, requests one second
    // apart would keep pushing a two-second tick away and it would never fire.
    const TimerID timer = sampler->timer;
    for (int second = 1; second <= 60; ++second) {
        advance(1.0);
        sampler->read();
        EXPECT_EQ(sampler->timer, timer);
    }
    // One sample with the first request, then one per tick.
    EXPECT_EQ(source->tickReads, 1 + 30);
    EXPECT_EQ(source->listReads, 1 + 30);
}

TEST_F(MacStatusSamplerTest, TwentySecondsWithoutARequestStopSamplingAndForgetTheRates) {
    setNet(0, 0);
    sampler->read();
    // The counters move so that there are rates to forget; otherwise the checks for empty values
    // after the stop would prove little.
    source->ticks = Ticks{200, 60, 900, 60};
    setNet(1000, 1000);
    advance(10.0);
    sampler->read();  // moves the stop to the first tick at or after t = 30 s
    // Now t = 29.5 s. The last tick, at 28 s, came 18 s after the latest request, so sampling is
    // still on.
    advance(19.5);
    ASSERT_NE(sampler->timer, 0u);
    ASSERT_TRUE(sampler->cpu);

    advance(0.5);  // the tick at t = 30 s
    EXPECT_EQ(sampler->timer, 0u);
    // The last counts go along with the rates. If they stayed, the next request would work out a
    // rate across the whole idle time, where the checks below expect none.
    EXPECT_FALSE(sampler->cpuTicks);
    EXPECT_FALSE(sampler->netBytes);
    EXPECT_FALSE(sampler->cpu);
    EXPECT_FALSE(sampler->netIn);
    EXPECT_FALSE(sampler->netOut);
    EXPECT_FALSE(loop->hasPending()) << "an idle sampler keeps a timer";

    const int reads = source->tickReads;
    advance(60.0);
    EXPECT_EQ(source->tickReads, reads) << "an idle sampler still samples";

    // The next request starts over from idle.
    const MacStatus again = sampler->read();
    EXPECT_FALSE(again.cpu);
    EXPECT_FALSE(again.netIn);
    EXPECT_NE(sampler->timer, 0u);
}

// The samples are 2 s apart, so each expected rate is half the bytes counted. Differences are
// taken per interface: a sum over all of them would jump when tun0 comes or goes with its large
// counters. An interface is known by more than its name, since tun0 with 9 and then 10 as its last
// argument counts as a new one.
TEST_F(MacStatusSamplerTest, NetworkRates) {
    using Entries = std::vector<SystemStatusSource::InterfaceEntry>;
    struct Case {
        const char* name;
        Entries before;
        Entries after;
        double in;
        double out;
    };
    // The entries that must be ignored grow by 900000 bytes each, so counting even one of them
    // would add 450000 to a rate.
    auto loopback = linkEntry("lo", 0, 0, 1);
    loopback.loopback = true;
    auto loopbackLater = linkEntry("lo", 900000, 900000, 1);
    loopbackLater.loopback = true;
    auto address = linkEntry("eth0", 0, 0);
    address.family = 2;  // an IPv4 entry of the same interface
    auto addressLater = linkEntry("eth0", 900000, 900000);
    addressLater.family = 2;
    auto noData = linkEntry("wlan0", 0, 0, 3);
    noData.hasData = false;
    auto noDataLater = linkEntry("wlan0", 900000, 900000, 3);
    noDataLater.hasData = false;

    // The wrap case works in 32-bit arithmetic: 3000 - (2^32 - 1000) is 4000, or 2000 per second,
    // and 1 - (2^32 - 1) is 2, or 1 per second.
    const std::vector<Case> cases{
        {"counts only bytes between the samples", {linkEntry("eth0", 1000, 10)}, {linkEntry("eth0", 3000, 410)}, 1000,
         200},
        {"a counter that passes 2^32 counts only what came in between",
         {linkEntry("eth0", 0xFFFFFC18u /* 2^32 - 1000 */, 0xFFFFFFFFu)}, {linkEntry("eth0", 3000, 1)}, 2000, 1},
        {"interfaces add up", {linkEntry("eth0", 0, 0), linkEntry("wlan0", 0, 0, 3)},
         {linkEntry("eth0", 1000, 0), linkEntry("wlan0", 3000, 2000, 3)}, 2000, 1000},
        {"a disappearing interface adds nothing",
         {linkEntry("eth0", 0, 0), linkEntry("tun0", 0xF0000000u, 0xF0000000u, 9)}, {linkEntry("eth0", 2000, 0)}, 1000,
         0},
        {"an appearing interface waits for its second sample", {linkEntry("eth0", 0, 0)},
         {linkEntry("eth0", 2000, 0), linkEntry("tun0", 0xF0000000u, 0xF0000000u, 9)}, 1000, 0},
        {"an interface re-created under its name starts afresh", {linkEntry("tun0", 0xF0000000u, 0xF0000000u, 9)},
         {linkEntry("tun0", 100, 100, 10)}, 0, 0},
        {"loopback, address entries and entries without data do not count",
         {linkEntry("eth0", 0, 0), loopback, address, noData},
         {linkEntry("eth0", 2000, 4000), loopbackLater, addressLater, noDataLater}, 1000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sampler for each case, so no counts are left over from the one before, although
        // the loop's clock runs on.
        auto fresh = MacStatusSampler::make(loop, source);
        source->entries = c.before;
        fresh->sample();
        advance(2.0);
        source->entries = c.after;
        fresh->sample();
        EXPECT_EQ(fresh->netIn, c.in);
        EXPECT_EQ(fresh->netOut, c.out);
    }
}

// The divisor has a floor of half a second: 1000 bytes over 0.5 s give 2000, where the true 0.1 s
// would give 10000 and turn a small burst into a spike.
TEST_F(MacStatusSamplerTest, TwoSamplesATenthOfASecondApartDivideByHalfASecond) {
    setNet(0, 0);
    sampler->sample();
    advance(0.1);
    setNet(1000, 100);
    sampler->sample();
    EXPECT_EQ(sampler->netIn, 2000.0);
    EXPECT_EQ(sampler->netOut, 200.0);
}

TEST_F(MacStatusSamplerTest, AFailedInterfaceListingIsSkippedNotCountedAsZero) {
    setNet(0xFFFFF000u, 0);
    sampler->read();
    // No list at all, which is a failed read. An empty list would instead say that eth0 has gone,
    // and its last count would be lost.
    source->entries.reset();
    advance(2.0);
    EXPECT_FALSE(sampler->netIn);
    ASSERT_TRUE(sampler->netBytes);

    // The listing is back: the difference runs from the last good sample, over 4 s.
    setNet(0xFFFFF000u + 4000u, 0);
    // The counter grew by 4000 without wrapping, from 2^32 - 4096 to 2^32 - 96. Over the 4 s since
    // the good sample that is 1000 per second; dividing by the last 2 s would double it.
    advance(2.0);
    EXPECT_EQ(sampler->netIn, 1000.0);
}

// No time passes between these samples, because the load is a share of ticks and does not depend
// on the clock. From the sample at 0.25, the first case adds 10 + 5 + 5 busy and 20 idle ticks: 20
// of 40. Without new ticks the total is 0 and there is nothing to divide by. In the last case idle
// drops by 10 while busy grows by 30, so 30 of 20 is held at 1.
TEST_F(MacStatusSamplerTest, ProcessorLoad) {
    struct Case {
        const char* name;
        std::optional<Ticks> next;
        std::optional<double> cpu;  // after the sample following one at 0.25 load
    };
    const std::vector<Case> cases{
        {"busy over total", Ticks{120, 60, 865, 55}, 0.5},
        {"a failed read keeps the load", std::nullopt, 0.25},
        {"no new ticks keep the load", Ticks{110, 55, 845, 50}, 0.25},
        {"busy ticks going back keep the load", Ticks{100, 50, 945, 50}, 0.25},
        {"idle going back never passes 1", Ticks{140, 55, 835, 50}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = MacStatusSampler::make(loop, source);
        source->ticks = Ticks{100, 50, 800, 50};
        fresh->sample();
        EXPECT_FALSE(fresh->cpu);
        source->ticks = Ticks{110, 55, 845, 50};  // 15 busy of 60
        fresh->sample();
        ASSERT_EQ(fresh->cpu, 0.25);
        source->ticks = c.next;
        fresh->sample();
        EXPECT_EQ(fresh->cpu, c.cpu);
    }
}

TEST_F(MacStatusSamplerTest, AGoneSamplerStopsItsTimer) {
    sampler->read();
    // Dropping this reference has to destroy the sampler, so the timer's callback must not own it.
    // The loop has nothing pending right afterwards, without waiting for another tick.
    sampler.reset();
    EXPECT_FALSE(loop->hasPending());
    advance(10.0);
    EXPECT_EQ(source->tickReads, 1);
}

}  // namespace
}  // namespace brevanto
