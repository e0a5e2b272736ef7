// Trying again ever less often, on virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/BackOff.h"
#include "runtime/ManualLoop.h"

using namespace brevanto;
using namespace std::chrono_literals;

TEST(BackOff, DoublesUpToTheLongestAndStartsOverAfterAReset) {
    BackOff backOff(500ms, 15s);
    EXPECT_FALSE(backOff.backingOff());
    const std::vector<Duration> expected{500ms, 1s, 2s, 4s, 8s, 15s, 15s};
    for (const Duration wait : expected) EXPECT_EQ(backOff.next(), wait);
    EXPECT_TRUE(backOff.backingOff());
    backOff.reset();
    EXPECT_FALSE(backOff.backingOff());
    EXPECT_EQ(backOff.next(), 500ms);
}

class RetryLoopTest : public ::testing::Test {
protected:
    // Records the virtual time of each try since `start`; a try works once `failures` are used up.
    std::shared_ptr<RetryLoop> make(int failuresFirst) {
        failures = failuresFirst;
        return RetryLoop::create(loop, BackOff(500ms, 4s), [this] {
            tries.push_back(loop->now() - start);
            return failures-- <= 0;
        });
    }

    ManualLoopPtr loop = ManualLoop::create();
    TimePoint start = loop->now();
    std::vector<Duration> tries;
    int failures = 0;
};

TEST_F(RetryLoopTest, TriesAfterEachWaitUntilOneWorks) {
    auto retry = make(5);
    retry->begin();
    retry->begin();  // already trying: no second series
    loop->advanceBy(60s);
    const std::vector<Duration> expected{500ms, 1500ms, 3500ms, 7500ms, 11500ms, 15500ms};
    EXPECT_EQ(tries, expected);
    EXPECT_FALSE(retry->trying());

    // The next outage starts again at the first wait.
    tries.clear();
    start = loop->now();
    failures = 0;
    retry->begin();
    loop->advanceBy(60s);
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0], 500ms);
}

TEST_F(RetryLoopTest, StopEndsTheTriesAndAGoneLoopTriesNothing) {
    auto retry = make(100);
    retry->begin();
    loop->advanceBy(2s);
    EXPECT_EQ(tries.size(), 2u);
    retry->stop();
    loop->advanceBy(60s);
    EXPECT_EQ(tries.size(), 2u);
    EXPECT_FALSE(retry->trying());

    retry->begin();
    retry.reset();
    loop->advanceBy(60s);
    EXPECT_EQ(tries.size(), 2u);
}

TEST_F(RetryLoopTest, AnOutageThatBeginsDuringAWorkingTryIsTriedAgain) {
    std::shared_ptr<RetryLoop> retry;
    int calls = 0;
    retry = RetryLoop::create(loop, BackOff(500ms, 4s), [&] {
        tries.push_back(loop->now() - start);
        // The first try works, but the service is gone again before it returns.
        if (++calls == 1) retry->begin();
        return calls != 2;
    });
    retry->begin();
    loop->advanceBy(60s);
    const std::vector<Duration> expected{500ms, 1000ms, 2000ms};
    EXPECT_EQ(tries, expected);
    EXPECT_FALSE(retry->trying());
}
