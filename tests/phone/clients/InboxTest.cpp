/*
 * Drives an inbox through tables of steps and opens message channels over a scripted connection,
 * all on a loop whose clock moves only when a test advances it. Each sequence row lists a step and
 * the deliveries it must cause, and one test body plays every row against a fresh loop and inbox.
 * Results are handed over by the loop and not inside the call that asks for them, so the tests
 * act, run the loop and then compare. The channel tests make the channel's queue from the same
 * loop, so running that loop also runs the channel's callbacks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/FakeConnection.h"
#include "link/MessageChannel.h"
#include "phone/Inbox.h"
#include "phone/Open.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// One step of a sequence on the inbox, then what the consumer has received by the time
// the loop ran whatever was due.
struct Step {
    // The kind decides which other fields the test body reads. A fail step must carry an error,
    // because the body dereferences it unchecked.
    enum Kind { put, fail, next, advance, expire } kind;
    int value = 0;                                        // put; expire: the wait number
    std::optional<ClientError> error = std::nullopt;      // fail
    Duration duration = Duration::zero();                 // next: timeout; advance
    std::vector<std::string> delivered = {};              // new deliveries after the step
    bool run = true;                                      // run the loop after the step
};

// These builders fill Step by position, so they depend on the order of its fields. Put and Next
// can pass run as false, which leaves their work queued so that the next step acts before the loop
// has run.
Step Put(int v, std::vector<std::string> d = {}, bool run = true) { return {Step::put, v, std::nullopt, {}, d, run}; }
Step Fail(ClientError e, std::vector<std::string> d = {}) { return {Step::fail, 0, e, {}, d}; }
Step Next(Duration t, std::vector<std::string> d = {}, bool run = true) { return {Step::next, 0, std::nullopt, t, d, run}; }
Step Advance(Duration t, std::vector<std::string> d = {}) { return {Step::advance, 0, std::nullopt, t, d}; }
Step Expire(int n, std::vector<std::string> d = {}) { return {Step::expire, n, std::nullopt, {}, d}; }

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    // GoogleTest finds this by argument lookup and prints the row's name in place of a dump of the
    // object's bytes.
    friend void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }
};

// Two errors with different texts, so that a row can tell which of two failures reached the
// consumer.
const ClientError kClosed(ChannelError::closed);
const ClientError kBadLength(LinkError::unexpected("bad length 0"));

class InboxSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(InboxSequence, DeliversInOrderWithWaitsOnVirtualTime) {
    auto loop = ManualLoop::create();
    auto inbox = Inbox<int>::create(loop);
    std::vector<std::string> delivered;
    // Values and errors go into one list as text, so their order relative to each other is checked
    // too.
    auto consumer = [&delivered](Result<int> r) {
        delivered.push_back(r ? std::to_string(r.value()) : r.error().description());
    };
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Marks where this step's deliveries begin; the same mark shows that next added nothing
        // before returning.
        const std::size_t before = delivered.size();
        switch (step.kind) {
            case Step::put: inbox->put(step.value); break;
            case Step::fail: inbox->fail(*step.error); break;
            case Step::next:
                inbox->next(step.duration, consumer);
                // This holds even when a value is already buffered or the timeout is zero: the
                // answer comes from a later turn of the loop.
                EXPECT_EQ(delivered.size(), before) << "answered inside next";
                break;
            case Step::advance: loop->advanceBy(step.duration); break;
            case Step::expire: inbox->expire(step.value); break;
        }
        if (step.run) loop->runUntilIdle();
        // Only the new tail is compared. If one delivery was there before the step and the list is
        // now 1, 2, fresh holds just 2, so a late or extra delivery is blamed on the step that
        // caused it.
        std::vector<std::string> fresh(delivered.begin() + std::ptrdiff_t(before), delivered.end());
        EXPECT_EQ(fresh, step.delivered);
    }
}

// Buffered values come out before a failure, and the failure then answers every later wait in its
// row. In StaleTimerLeavesNewerWait both waits start at time 0: the put answers the first, so
// neither its timer at 1 s nor Expire(1) may end the second, which is still waiting at 9.999 s and
// times out at 10 s. ZeroTimeoutBeatenByPut skips the loop run after Next, so the put arrives
// before the zero timeout is handled and wins.
INSTANTIATE_TEST_SUITE_P(
    Inbox, InboxSequence,
    ::testing::Values(
        Sequence{"PutBeforeWait", {Put(1), Next(10s, {"1"}), Advance(20s)}},
        Sequence{"TwoPutsDuringWait", {Next(10s), Put(1, {"1"}), Put(2), Next(10s, {"2"}), Advance(20s)}},
        Sequence{"WaitTimesOutAtItsDuration", {Next(10s), Advance(10s - 1ms), Advance(1ms, {"timeout"})}},
        Sequence{"FailAfterBufferedValues",
                 {Put(1), Put(2), Fail(kClosed), Next(10s, {"1"}), Next(10s, {"2"}), Next(10s, {"closed"}),
                  Next(10s, {"closed"})}},
        Sequence{"FailEndsAWait", {Next(10s), Fail(kClosed, {"closed"}), Advance(10s)}},
        Sequence{"SecondFailReplacesFirst",
                 {Fail(kClosed), Fail(kBadLength), Next(10s, {"unexpected(\"bad length 0\")"})}},
        Sequence{"ZeroTimeout", {Next(0s, {"timeout"})}},
        Sequence{"ZeroTimeoutBeatenByPut", {Next(0s, {}, false), Put(5, {"5"})}},
        Sequence{"PutAfterTimeoutIsBuffered", {Next(1s), Advance(1s, {"timeout"}), Put(7), Next(10s, {"7"})}},
        Sequence{"StaleTimerLeavesNewerWait",
                 {Next(1s), Put(1, {"1"}), Next(10s), Advance(1s), Expire(1), Advance(9s - 1ms),
                  Advance(1ms, {"timeout"})}},
        Sequence{"ExpireWithoutWaiterDoesNothing", {Put(3), Expire(0), Next(1s, {"3"})}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST(Inbox, ValueWaitingNeedsNoTimer) {
    auto loop = ManualLoop::create();
    auto inbox = Inbox<int>::create(loop);
    inbox->put(1);
    std::optional<int> got;
    inbox->next(10s, [&](Result<int> r) { got = r.value(); });
    loop->runUntilIdle();
    EXPECT_EQ(got, 1);
    // A timer armed for the 10 s wait would still be pending here, since running until idle does
    // not move the clock that far.
    EXPECT_FALSE(loop->hasPending());
}

// The test's own pointer to the inbox is gone before the clock moves, so the timeout can arrive
// only if the pending timer keeps the inbox alive.
TEST(Inbox, PendingTimerKeepsTheInboxSoTheWaitEnds) {
    auto loop = ManualLoop::create();
    std::optional<ClientError> error;
    {
        auto inbox = Inbox<int>::create(loop);
        inbox->next(2s, [&](Result<int> r) { error = r.error(); });
    }
    loop->advanceBy(2s);
    EXPECT_EQ(error, ClientError(ChannelError::timeout));
}

// open() on a scripted connection: the setup report arrives unchanged, on the loop.
struct OpenCase {
    const char* name;
    // Runs after open has been called and before the loop runs, so it plays the connection's part
    // during setup. An empty expected means that setup succeeds.
    std::function<void(FakeConnection&)> script;
    std::optional<ClientError> expected;
    friend void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }
};

class OpenChannel : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenChannel, ReportsTheSetupOnce) {
    auto loop = ManualLoop::create();
    auto queue = loop->makeQueue("brevanto.channel");
    auto connection = FakeConnection::create();
    auto channel = MessageChannel::create(connection, queue);
    int calls = 0;
    std::optional<ClientError> error;
    // The error is stored only on failure, so success leaves it empty; the call count is what
    // tells success from no report at all.
    open(channel, loop, [](Bytes) {}, [](OptionalError) {}, [&](Result<void> r) {
        ++calls;
        if (!r) error = r.error();
    });
    GetParam().script(*connection);
    EXPECT_EQ(calls, 0) << "completed inside open";
    loop->runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, GetParam().expected);
    // open never closes the channel itself.
    EXPECT_FALSE(channel->isClosed());
}

const LinkError kRefused = LinkError::network(std::make_error_code(std::errc::connection_refused));

// A waiting connection ends the setup just as a failed one does, with the same link error, so the
// caller does not sit through retries.
INSTANTIATE_TEST_SUITE_P(
    Open, OpenChannel,
    ::testing::Values(OpenCase{"Ready", [](FakeConnection& c) { c.deliverState(ConnectionState::ready()); }, {}},
                      OpenCase{"CancelledBeforeReady", [](FakeConnection& c) { c.cancel(); },
                               ClientError(ChannelError::cancelled)},
                      OpenCase{"Waiting", [](FakeConnection& c) { c.deliverState(ConnectionState::waiting(kRefused)); },
                               ClientError(kRefused)},
                      OpenCase{"Failed", [](FakeConnection& c) { c.deliverState(ConnectionState::failed(kRefused)); },
                               ClientError(kRefused)}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// All three callbacks write to one list, which fixes the order between the setup report, the
// payloads and the close.
TEST(Open, CallbacksRunOnTheChannelQueueInStreamOrder) {
    auto loop = ManualLoop::create();
    auto queue = loop->makeQueue("brevanto.channel");
    auto connection = FakeConnection::create();
    auto channel = MessageChannel::create(connection, queue);
    std::vector<std::string> events;
    open(
        channel, loop,
        [&](Bytes payload) {
            EXPECT_TRUE(queue->isCurrent());
            events.emplace_back(payload.begin(), payload.end());
        },
        [&](OptionalError e) {
            EXPECT_TRUE(queue->isCurrent());
            // An end of stream without an error gives an empty error here, which is recorded as
            // close none.
            events.push_back("close " + describeError(e));
        },
        [&](Result<void> r) { events.push_back(r ? "ready" : r.error().description()); });
    // Everything is delivered before the loop runs once, so the expected order must come from how
    // the work is queued and not from pauses between the events.
    connection->deliverState(ConnectionState::ready());
    connection->feedFrame("a");
    connection->feedFrame("b");
    connection->feedEndOfStream();
    loop->runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "a", "b", "close none"}));
}

TEST(Open, AnOpenWhoseOwnerGaveUpEndsCancelled) {
    auto loop = ManualLoop::create();
    auto connection = FakeConnection::create();
    auto channel = MessageChannel::create(connection, loop->makeQueue("brevanto.channel"));
    std::vector<std::string> results;
    auto wait = open(channel, loop, [](Bytes) {}, [](OptionalError) {},
                     [&](Result<void> r) { results.push_back(r ? "ready" : r.error().description()); });
    // Giving up comes before the connection is ready, so the ready state that follows must neither
    // turn the result into a success nor add a second one.
    wait->abandon();
    connection->deliverState(ConnectionState::ready());
    loop->runUntilIdle();
    EXPECT_EQ(results, (std::vector<std::string>{"cancelled"}));
}

}  // namespace
}  // namespace brevanto
