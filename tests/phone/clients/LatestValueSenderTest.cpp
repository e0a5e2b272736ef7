/*
 * Checks a sender that has one send under way at a time and keeps only the newest value submitted
 * meanwhile. Submitting starts a run on the loop, and each send ends through the Done it was
 * given, after which the run takes the waiting value or stops. The submit that started the run
 * completes when the run ends, while submits made during it complete early.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/LatestValueSender.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// A send that takes 100 ms of virtual time.
struct SlowSend {
    // The loop must be declared before the sender, whose initialiser uses it. The send function
    // captures this, so a SlowSend has to stay where it was built.
    ManualLoopPtr loop = ManualLoop::create();
    std::vector<int> sent;
    std::shared_ptr<LatestValueSender<int>> sender = LatestValueSender<int>::create(
        loop, [this](int value, LatestValueSender<int>::Done done) {
            sent.push_back(value);
            loop->postAfter(100ms, std::move(done));
        });
};

TEST(LatestValueSender, KeepsOnlyTheNewestWhileASendIsUnderWay) {
    SlowSend s;
    std::vector<std::string> completed;
    s.sender->submit(1, [&] { completed.push_back("1"); });
    EXPECT_TRUE(s.sent.empty()) << "sent inside submit";
    s.loop->runUntilIdle();
    ASSERT_EQ(s.sent, std::vector<int>{1});

    // Value 1 is still being sent, so 3 replaces 2 in the waiting place and 2 is never sent.
    s.sender->submit(2, [&] { completed.push_back("2"); });
    s.sender->submit(3, [&] { completed.push_back("3"); });
    s.loop->runUntilIdle();
    // The later callers find the loop running and complete at once.
    EXPECT_EQ(completed, (std::vector<std::string>{"2", "3"}));

    s.loop->advanceBy(100ms);
    EXPECT_EQ(s.sent, (std::vector<int>{1, 3}));
    EXPECT_EQ(completed.size(), 2u) << "the first caller completes only after the last send";

    // The first 100 ms ended the send of 1 and began that of 3; these end the send of 3, and with
    // it the run.
    s.loop->advanceBy(100ms);
    EXPECT_EQ(completed, (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_FALSE(s.sender->isRunning());
    EXPECT_EQ(s.sent, (std::vector<int>{1, 3}));
}

// Each send finishes before the next submit, so no value is replaced and every caller starts a run
// of its own.
TEST(LatestValueSender, SequentialSubmitsAllGoOut) {
    SlowSend s;
    int completed = 0;
    for (int v = 1; v <= 4; ++v) {
        s.sender->submit(v, [&] { ++completed; });
        s.loop->advanceBy(100ms);
        s.loop->runUntilIdle();
        EXPECT_EQ(completed, v);
        EXPECT_FALSE(s.sender->isRunning());
    }
    EXPECT_EQ(s.sent, (std::vector<int>{1, 2, 3, 4}));
}

TEST(LatestValueSender, ASendThatDropsItsDoneStillEndsTheLoop) {
    auto loop = ManualLoop::create();
    std::vector<int> sent;
    // The unnamed Done is destroyed uncalled when this function returns, and that has to count as
    // the end of the send.
    auto sender = LatestValueSender<int>::create(loop, [&](int v, LatestValueSender<int>::Done) { sent.push_back(v); });
    int completed = 0;
    sender->submit(1, [&] { ++completed; });
    loop->runUntilIdle();
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(sender->isRunning());
    sender->submit(2, [&] { ++completed; });
    loop->runUntilIdle();
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_EQ(completed, 2);
}

TEST(LatestValueSender, DoneFromAnotherThreadResumesOnTheLoop) {
    auto loop = ManualLoop::create();
    std::vector<int> sent;
    std::vector<std::thread> threads;
    auto sender = LatestValueSender<int>::create(loop, [&](int v, LatestValueSender<int>::Done done) {
        EXPECT_TRUE(loop->isCurrent());
        sent.push_back(v);
        threads.emplace_back([done] { done(); });
    });
    bool completed = false;
    sender->submit(1, [&] { completed = true; });
    loop->runUntilIdle();
    sender->submit(2, [] {});
    // Joining first guarantees that done has been called before the loop runs. The first turn
    // finishes value 1 and sends 2, which starts another thread; the second turn joins that one
    // and ends the run.
    for (int turn = 0; turn < 2; ++turn) {
        for (auto& t : threads) t.join();
        threads.clear();
        loop->runUntilIdle();
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace brevanto
