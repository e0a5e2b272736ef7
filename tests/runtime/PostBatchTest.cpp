/*
 * Checks that posts made while a PostBatch is open are held back and handed to their executor
 * together. RecordingExecutor offers each post to PostBatch::hold and notes it as direct if
 * refused; held jobs come back through postBatch, which runs them to learn their names. Scopes
 * decide when a batch ends, so the braces in the tests matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "runtime/PostBatch.h"

namespace brevanto {
namespace {

// Records each batch it is handed; post() holds jobs while a batch is open, like the real ones.
struct RecordingExecutor : BatchingExecutor, std::enable_shared_from_this<RecordingExecutor> {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> direct;
    std::vector<std::string>* ran = nullptr;

    void post(const std::string& name) {
        Job job = [this, name] { ran->push_back(name); };
        // True means the batch has taken the job, so it must not be queued here as well.
        if (PostBatch::hold(shared_from_this(), job)) return;
        direct.push_back(name);
    }
    void postBatch(std::vector<Job> jobs) override {
        std::vector<std::string> names;
        // Jobs write their names through ran, so it points at this batch's list just while they
        // run.
        std::vector<std::string>* saved = ran;
        ran = &names;
        for (auto& job : jobs) job();
        ran = saved;
        batches.push_back(names);
    }
};

TEST(PostBatch, HeldPostsReachEachExecutorInOneBatchWhenTheOutermostEnds) {
    auto a = std::make_shared<RecordingExecutor>();
    auto b = std::make_shared<RecordingExecutor>();
    a->post("before");
    {
        PostBatch outer;
        EXPECT_TRUE(PostBatch::open());
        a->post("a1");
        b->post("b1");
        {
            PostBatch inner;
            a->post("a2");
        }
        // The inner end hands nothing on yet.
        EXPECT_TRUE(a->batches.empty());
        a->post("a3");
    }
    EXPECT_FALSE(PostBatch::open());
    a->post("after");
    EXPECT_EQ(a->direct, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(a->batches, (std::vector<std::vector<std::string>>{{"a1", "a2", "a3"}}));
    EXPECT_EQ(b->batches, (std::vector<std::vector<std::string>>{{"b1"}}));
}

TEST(PostBatch, ABatchOnOneThreadHoldsNothingOfAnother) {
    auto a = std::make_shared<RecordingExecutor>();
    // Stays open until the test ends, so a batch shared between threads would have held the post
    // below.
    PostBatch batch;
    std::thread other([&] { a->post("other thread"); });
    other.join();
    EXPECT_EQ(a->direct, (std::vector<std::string>{"other thread"}));
}

}  // namespace
}  // namespace brevanto
