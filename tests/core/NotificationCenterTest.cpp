/*
 * Checks that a notification posted from one thread reaches its observers later, as a job on the
 * main loop, and that lifetimes decide who still hears it. Most tests drive a ManualLoop, so a
 * post sits in the queue until runUntilIdle runs it on the test's own thread, which makes "not yet
 * delivered" observable. One test uses a ThreadLoop running on its own thread. The last tests fire
 * an ImmediateNote directly, without a center, to pin down its thread rule and its synchronous
 * call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/ImmediateNote.h"
#include "platform/NotificationCenter.h"
#include "runtime/ManualLoop.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using nlohmann::json;

class NotificationCenterTest : public ::testing::Test {
protected:
    // Declared before the center because members are initialised in order and the center is
    // created with this loop.
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<NotificationCenter> center = NotificationCenter::create(loop);
};

// The worker is joined before the first check, so an empty list at that point proves that post
// only queued the work. Handler and checks share the test's thread, which is why the captured
// locals need no lock.
TEST_F(NotificationCenterTest, PostFromAWorkerThreadIsDeliveredOnTheMainLoop) {
    std::vector<std::string> seen;
    std::thread::id handlerThread;
    bool onLoop = false;
    auto note = ImmediateNote::create([&](const Notification& n) {
        handlerThread = std::this_thread::get_id();
        onLoop = loop->isCurrent();
        // Each typed read falls back to a visible marker, so a lost or mistyped field shows up in
        // the compared text. The double 180.5 becomes "180.500000" because std::to_string prints
        // six decimals.
        seen.push_back(n.name + " " + n.string("Name").value_or("?") + " " +
                       std::to_string(n.number("Total Time").value_or(-1)) + " " +
                       std::to_string(n.integer("PersistentID").value_or(-1)) + " " +
                       (n.boolean("Shuffle").value_or(false) ? "shuffle" : "-"));
    });
    center->addObserver(note, "com.apple.Music.playerInfo");

    std::thread worker([this] {
        center->post("com.apple.Music.playerInfo",
                     json{{"Name", "Song"}, {"Total Time", 180.5}, {"PersistentID", 42}, {"Shuffle", true}});
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "delivery waits for the main loop";

    loop->runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "com.apple.Music.playerInfo Song 180.500000 42 shuffle");
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_TRUE(onLoop);
}

// The note registered under two names is called once for the one matching post, not once per
// registration. The expected vector also fixes the order: stop was added before both, so it is
// called first.
TEST_F(NotificationCenterTest, OnlyNotesForThePostedNameReceiveIt) {
    std::vector<std::string> seen;
    auto start = ImmediateNote::create([&](const Notification& n) { seen.push_back("start:" + n.name); });
    auto stop = ImmediateNote::create([&](const Notification& n) { seen.push_back("stop:" + n.name); });
    auto both = ImmediateNote::create([&](const Notification& n) { seen.push_back("both:" + n.name); });
    center->addObserver(start, "com.apple.screensaver.didstart");
    center->addObserver(stop, "com.apple.screensaver.didstop");
    center->addObserver(both, "com.apple.screensaver.didstart");
    center->addObserver(both, "com.apple.screensaver.didstop");

    center->post("com.apple.screensaver.didstop");
    // Nobody observes this name, so the post must pass without a call.
    center->post("AppleInterfaceThemeChangedNotification");
    loop->runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"stop:com.apple.screensaver.didstop",
                                              "both:com.apple.screensaver.didstop"}));
}

// The test holds the only strong reference, so zero calls shows that neither registering nor a
// queued delivery keeps a note alive. Whoever adds an observer must hold on to its pointer for as
// long as it wants calls.
TEST_F(NotificationCenterTest, ReleasedNoteGetsNothing) {
    int calls = 0;
    auto note = ImmediateNote::create([&](const Notification&) { ++calls; });
    center->addObserver(note, "com.spotify.client.PlaybackStateChanged");

    // Posted while the note lives, delivered after its owner let it go.
    center->post("com.spotify.client.PlaybackStateChanged");
    note.reset();
    loop->runUntilIdle();
    EXPECT_EQ(calls, 0);
}

// Notes are called in the order they were added, so first runs while second is still registered
// and drops its last reference. Liveness therefore has to be tested right before each call; a
// delivery that took strong references to all its notes up front would still reach second.
TEST_F(NotificationCenterTest, NoteReleasedByAnEarlierHandlerOfTheSameDeliveryGetsNothing) {
    int secondCalls = 0;
    std::shared_ptr<ImmediateNote> second = ImmediateNote::create([&](const Notification&) { ++secondCalls; });
    auto first = ImmediateNote::create([&](const Notification&) { second.reset(); });
    center->addObserver(first, "n");
    center->addObserver(second, "n");
    center->post("n");
    loop->runUntilIdle();
    EXPECT_EQ(secondCalls, 0);
}

// The handler captures a weak_ptr, so the note does not extend the owner's life. The first post
// gives fired 1 and reads 1. After the owner is gone the second post raises fired to 2, but lock()
// yields null and the body is skipped.
TEST_F(NotificationCenterTest, NoteOutlivingItsOwnerFiresAndDoesNothing) {
    struct Owner {
        int reads = 0;
    };
    auto owner = std::make_shared<Owner>();
    int fired = 0;
    std::vector<std::shared_ptr<ImmediateNote>> kept;
    kept.push_back(ImmediateNote::create([weak = std::weak_ptr<Owner>(owner), &fired](const Notification&) {
        ++fired;
        if (auto o = weak.lock()) ++o->reads;
    }));
    center->addObserver(kept.back(), "AppleInterfaceThemeChangedNotification");

    center->post("AppleInterfaceThemeChangedNotification");
    loop->runUntilIdle();
    EXPECT_EQ(owner->reads, 1);

    // Watches for a leftover strong reference: had a handler or the loop kept one, expired() would
    // be false at the end.
    std::weak_ptr<Owner> gone = owner;
    owner.reset();
    center->post("AppleInterfaceThemeChangedNotification");
    loop->runUntilIdle();
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(gone.expired());
}

TEST_F(NotificationCenterTest, UserInfoThatIsNoObjectArrivesEmpty) {
    // Starts out empty so that a delivery that never came (nullopt) differs from one that carried
    // an empty object.
    std::optional<json> info;
    auto note = ImmediateNote::create([&](const Notification& n) { info = n.userInfo(); });
    center->addObserver(note, "n");
    center->post("n", json::array({1, 2}));
    loop->runUntilIdle();
    EXPECT_EQ(info, json::object());
}

// The loop outlives the center and still holds the queued job when it runs. That job must notice
// that its center is gone, although the note itself is alive.
TEST_F(NotificationCenterTest, CenterThatIsGoneDeliversNothingMore) {
    int calls = 0;
    auto note = ImmediateNote::create([&](const Notification&) { ++calls; });
    center->addObserver(note, "n");
    center->post("n");
    center.reset();
    loop->runUntilIdle();
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterThreadLoop, DeliveryRunsOnTheLoopThread) {
    auto loop = ThreadLoop::create();
    std::promise<std::thread::id> loopThread;
    std::thread runner([&] {
        loopThread.set_value(std::this_thread::get_id());
        loop->run();
    });
    // Blocks until the runner thread has reported its id, so the id is known before anything is
    // posted.
    const auto loopId = loopThread.get_future().get();

    auto center = NotificationCenter::create(loop);
    std::promise<std::thread::id> handled;
    // A promise takes one value and throws on a second set_value, so this handler relies on the
    // single post below.
    auto note = ImmediateNote::create([&](const Notification&) { handled.set_value(std::this_thread::get_id()); });
    center->addObserver(note, "com.apple.Music.playerInfo");
    std::thread worker([&] { center->post("com.apple.Music.playerInfo"); });
    worker.join();

    auto result = handled.get_future();
    // The worker's join only proves that post returned; delivery happens on the other thread, so
    // the test has to wait for it. The limit turns a lost delivery into a failure instead of a
    // hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), loopId);
    // run() occupies the runner thread until the loop is told to quit, so this must come before
    // the join.
    loop->quit();
    runner.join();
}

// A missing handler is refused at creation, so a note that exists can be fired without a null
// check.
TEST(ImmediateNote, NeedsAHandler) {
    EXPECT_THROW(ImmediateNote::create(nullptr), std::invalid_argument);
}

// Both death statements start threads, hence the "threadsafe" style, which runs the test binary
// afresh for the statement instead of going on in a plain fork. The join and the flush keep the
// statement from ending before the other thread has fired.
TEST(ImmediateNoteDeathTest, FiringOffTheMainLoopIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto note = ImmediateNote::create([](const Notification&) {});
    const Notification notification("n");
    EXPECT_DEATH(
        {
            std::thread worker([&] { note->fire(notification); });
            worker.join();
        },
        "off the main loop");
    // From a serial queue's job, which is no main loop either.
    EXPECT_DEATH(
        {
            auto queue = SerialQueue::create("worker");
            queue->post([&] { note->fire(notification); });
            queue->flush();
        },
        "off the main loop");
}

TEST(ImmediateNote, FiresSynchronouslyInsideAMainLoopJob) {
    auto loop = ManualLoop::create();
    std::vector<std::string> order;
    auto note = ImmediateNote::create([&](const Notification& n) { order.push_back("handler " + n.name); });
    // fire is wrapped in a loop job because it may only be called on the main loop. The recorded
    // order shows that the handler has finished by the time fire returns, rather than being queued
    // behind the current job.
    loop->post([&] {
        note->fire(Notification("n"));
        order.push_back("after fire");
    });
    loop->runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"handler n", "after fire"}));
}

}  // namespace
}  // namespace brevanto
