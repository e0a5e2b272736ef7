// MessageChannel over the scripted connection, on virtual time.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "link/FakeConnection.h"
#include "link/MessageChannel.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

// Builds the four-byte length that precedes a payload, highest byte first: 258 becomes 0, 0, 1, 2.
// Used alone, it announces a body that has not arrived, which the size and deadline tests rely on.
Bytes header(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// Puts the payload behind its own length, so frame("a") is 0, 0, 0, 1, 'a'. The length counts the
// payload only, not the four header bytes.
Bytes frame(std::string_view payload) {
    Bytes b = header(static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A channel on a fake connection, recording every callback in order.
struct ChannelFixture {
    // Members initialise in declaration order: the queue needs the loop, and the channel needs
    // both the connection and the queue, so keep these four in this sequence.
    ManualLoopPtr loop = ManualLoop::create();
    ExecutorPtr queue = loop->makeQueue("brevanto.server");
    std::shared_ptr<FakeConnection> connection = FakeConnection::create();
    MessageChannelPtr channel = MessageChannel::create(connection, queue);
    std::vector<std::string> events;
    std::vector<std::string> payloads;
    int closes = 0;
    OptionalError closeError;

    // The callbacks capture this, so the fixture must stay where it is while the channel can still
    // call them. With withData false the channel gets an empty data callback.
    void start(bool withData = true) {
        MessageChannel::DataCallback onData;
        if (withData) {
            onData = [this](Bytes p) {
                payloads.emplace_back(p.begin(), p.end());
                events.push_back("data " + std::string(p.begin(), p.end()));
            };
        }
        channel->start([this](OptionalError e) { events.push_back("setup " + describeError(e)); }, std::move(onData),
                       [this](OptionalError e) {
                           // The count is kept apart from closeError because a close without an
                           // error leaves closeError empty, just as if the channel had never
                           // closed.
                           ++closes;
                           closeError = e;
                           events.push_back("close " + describeError(e));
                       });
    }
    // Completes the setup that start() began. The state only takes effect once the loop runs, so a
    // test that wants several events queued together delivers the state itself instead of calling
    // this.
    void ready() {
        connection->deliverState(ConnectionState::ready());
        loop->runUntilIdle();
    }
};

// Accepted lengths run from 1 to the limit inclusive. With limit 4096, length 4096 is delivered
// and 4097 closes the channel. The length 4294967295 has every bit set and must be reported as
// that number, not as a negative one.
TEST(MessageChannel, FrameSizeBoundaries) {
    struct Case {
        std::int64_t limit;
        std::uint32_t length;
        std::optional<std::string> closeText;  // none: delivered
    };
    const Case cases[] = {
        {16777216, 0, "unexpected(\"bad length 0\")"},
        {16777216, 1, std::nullopt},
        {16777216, 16777216, std::nullopt},
        {16777216, 16777217, "unexpected(\"bad length 16777217\")"},
        {16777216, 4294967295u, "unexpected(\"bad length 4294967295\")"},
        {4096, 0, "unexpected(\"bad length 0\")"},
        {4096, 1, std::nullopt},
        {4096, 4096, std::nullopt},
        {4096, 4097, "unexpected(\"bad length 4097\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " length " + std::to_string(c.length));
        ChannelFixture f;
        f.channel->setMaximumFrameSize(c.limit);
        f.start();
        f.ready();
        // Only the header is fed, so a refusal has to come from the length alone, before any
        // payload byte arrives.
        f.connection->feed(header(c.length));
        f.loop->runUntilIdle();
        if (c.closeText) {
            EXPECT_EQ(f.closes, 1);
            ASSERT_TRUE(f.closeError);
            EXPECT_EQ(f.closeError->description(), *c.closeText);
            EXPECT_EQ(f.closeError->channelError(), ChannelError::unexpected);
            // A lower bound is enough here; CallbackOrder and the close-twice test pin the exact
            // number of cancels.
            EXPECT_GE(f.connection->cancelCount(), 1);
            EXPECT_TRUE(f.payloads.empty());
        } else {
            f.connection->feed(Bytes(c.length, 'x'));
            f.loop->runUntilIdle();
            ASSERT_EQ(f.payloads.size(), 1u);
            EXPECT_EQ(f.payloads[0].size(), c.length);
            EXPECT_EQ(f.closes, 0);
            EXPECT_EQ(f.connection->cancelCount(), 0);
        }
    }
}

// Frame edges must not depend on how the bytes arrive. The first write holds 9 + 10 = 19 bytes and
// has to be cut after the ninth.
TEST(MessageChannel, TwoFramesInOneWriteAndOneFrameInPieces) {
    ChannelFixture f;
    f.start();
    f.ready();
    Bytes both = frame("first");
    const Bytes second = frame("second");
    both.insert(both.end(), second.begin(), second.end());
    f.connection->feed(both);
    f.loop->runUntilIdle();
    EXPECT_EQ(f.payloads, (std::vector<std::string>{"first", "second"}));

    const Bytes third = frame("{\"ping\":{}}");
    for (std::uint8_t byte : third) {
        f.connection->feed(Bytes{byte});
        // Running the loop after each byte lets the channel see every partial state of the header
        // and the 11-byte payload, rather than one joined buffer.
        f.loop->runUntilIdle();
    }
    EXPECT_EQ(f.payloads, (std::vector<std::string>{"first", "second", "{\"ping\":{}}"}));
    EXPECT_EQ(f.closes, 0);
}

// An end of stream counts as a normal close until a whole header has been read, even after one to
// three of its bytes. Once a length is known, the missing payload makes it "closed".
TEST(MessageChannel, EndOfStream) {
    struct Case {
        const char* name;
        Bytes before;
        std::string closeText;
    };
    const Case cases[] = {
        {"between frames", frame("a"), "none"},
        {"no bytes at all", {}, "none"},
        {"inside the header", {0, 0}, "none"},
        {"three header bytes", {0, 0, 0}, "none"},
        {"inside the payload", {0, 0, 0, 5, 'a', 'b'}, "closed"},
        {"right after the header", {0, 0, 0, 5}, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.start();
        f.ready();
        f.connection->feed(c.before);
        f.connection->feedEndOfStream();
        f.loop->runUntilIdle();
        // The count has to be checked as well: a channel that never closed would also read as
        // "none" on the next line.
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(describeError(f.closeError), c.closeText);
    }
}

TEST(MessageChannel, ReadErrorClosesWithThatError) {
    ChannelFixture f;
    f.start();
    f.ready();
    const LinkError reset = LinkError::network(std::make_error_code(std::errc::connection_reset));
    // The header promises 9 bytes and one arrives, so the error hits a pending payload. It must
    // come through unchanged, not as the "closed" that an end of stream gives at the same place.
    f.connection->feed(Bytes{0, 0, 0, 9, 'x'});
    f.connection->feedError(reset);
    f.loop->runUntilIdle();
    ASSERT_EQ(f.closes, 1);
    EXPECT_EQ(*f.closeError, reset);
}

TEST(MessageChannel, CallbackOrder) {
    ChannelFixture f;
    f.start();
    // The preparing state must leave no event of its own. Everything up to the end of stream is
    // queued before the loop first runs, so the order seen below is the channel's own.
    f.connection->deliverState(ConnectionState::preparing());
    f.connection->deliverState(ConnectionState::ready());
    f.connection->feed(frame("one"));
    f.connection->feed(frame("two"));
    f.connection->feedEndOfStream();
    f.loop->runUntilIdle();
    // The cancel from close() reports cancelled, which closes again: one onClose only.
    EXPECT_EQ(f.events, (std::vector<std::string>{"setup none", "data one", "data two", "close none"}));
    EXPECT_EQ(f.connection->cancelCount(), 2);
}

TEST(MessageChannel, NextFrameIsReadOnlyAfterOnDataReturns) {
    ChannelFixture f;
    int depth = 0;
    int maxDepth = 0;
    std::vector<std::string> got;
    // The setup and close callbacks may be null; reading works without them.
    f.channel->start(nullptr,
                     [&](Bytes p) {
                         ++depth;
                         maxDepth = std::max(maxDepth, depth);
                         got.emplace_back(p.begin(), p.end());
                         f.loop->runUntilIdle();  // a nested run must not deliver the next frame
                         --depth;
                     },
                     nullptr);
    f.ready();
    Bytes both = frame("a");
    const Bytes b = frame("b");
    both.insert(both.end(), b.begin(), b.end());
    f.connection->feed(both);
    f.loop->runUntilIdle();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    // The list of payloads cannot show nesting, since each payload is recorded before the nested
    // run and would read "a", "b" either way. Only a depth of 2 would give it away.
    EXPECT_EQ(maxDepth, 1);
}

// The first close decides the reported error, so the later close without one does not replace the
// timeout. Each call still cancels the connection, and onClose has already run when close()
// returns.
TEST(MessageChannel, CloseTwiceCallsOnCloseOnceAndCancelsTwice) {
    ChannelFixture f;
    f.start();
    f.ready();
    f.channel->close(LinkError(ChannelError::timeout));
    f.channel->close(std::nullopt);
    EXPECT_EQ(f.closes, 1);
    EXPECT_EQ(describeError(f.closeError), "timeout");
    EXPECT_EQ(f.connection->cancelCount(), 2);
    // Lets the states caused by the cancels reach the channel, which must not report a second
    // close.
    f.loop->runUntilIdle();
    EXPECT_EQ(f.closes, 1);
    EXPECT_TRUE(f.channel->isClosed());
}

TEST(MessageChannel, CloseBeforeReadyRunsOnCloseAtOnceThenSetupCancelledOnTheQueue) {
    ChannelFixture f;
    f.start();
    f.loop->runUntilIdle();
    std::thread other([&] { f.channel->close(LinkError(ChannelError::timeout)); });
    // Joining before the events are read keeps the two threads from touching the vector at the
    // same time.
    other.join();
    // onClose ran on the closing thread, before anything ran on the queue.
    EXPECT_EQ(f.events, (std::vector<std::string>{"close timeout"}));
    f.loop->runUntilIdle();
    EXPECT_EQ(f.events, (std::vector<std::string>{"close timeout", "setup cancelled"}));
    EXPECT_EQ(f.closes, 1);
}

// A setup failure always reaches the setup callback; the flag decides whether the channel then
// closes too. Without it the channel stays open and its owner has to act. A cancelled setup closes
// with no error, hence "close none".
TEST(MessageChannel, SetupFailure) {
    const LinkError refused = LinkError::network(std::make_error_code(std::errc::connection_refused));
    struct Case {
        ConnectionState::Kind kind;
        bool closesOnSetupFailure;
        std::vector<std::string> events;
    };
    const std::string e = refused.description();
    const Case cases[] = {
        {ConnectionState::Kind::failed, false, {"setup " + e}},
        {ConnectionState::Kind::failed, true, {"setup " + e, "close " + e}},
        {ConnectionState::Kind::waiting, false, {"setup " + e}},
        {ConnectionState::Kind::waiting, true, {"setup " + e, "close " + e}},
        {ConnectionState::Kind::cancelled, false, {"setup cancelled"}},
        {ConnectionState::Kind::cancelled, true, {"setup cancelled", "close none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(ConnectionState{c.kind, {}}) + (c.closesOnSetupFailure ? " closing" : ""));
        ChannelFixture f;
        f.channel->setClosesOnSetupFailure(c.closesOnSetupFailure);
        f.start();
        if (c.kind == ConnectionState::Kind::cancelled) {
            // Cancellation goes through the connection's own cancel(), so this case carries no
            // error, unlike the delivered failed and waiting states.
            f.connection->cancel();
        } else {
            f.connection->deliverState(ConnectionState{c.kind, refused});
        }
        f.loop->runUntilIdle();
        EXPECT_EQ(f.events, c.events);
        EXPECT_EQ(f.channel->isClosed(), c.closesOnSetupFailure);
    }
}

// The first waiting state uses up the one setup report, so the second waiting and the later ready
// add none. Ready must still start the reading, which "data hi" proves.
TEST(MessageChannel, WaitingThenReadyReportsOnceAndReads) {
    ChannelFixture f;
    f.start();
    const LinkError unreachable = LinkError::network(std::make_error_code(std::errc::network_unreachable));
    f.connection->deliverState(ConnectionState::waiting(unreachable));
    f.connection->deliverState(ConnectionState::waiting(unreachable));
    f.connection->deliverState(ConnectionState::ready());
    f.connection->feed(frame("hi"));
    f.loop->runUntilIdle();
    EXPECT_EQ(f.events, (std::vector<std::string>{"setup " + unreachable.description(), "data hi"}));
}

// Once setup has succeeded, a failed state goes to onClose instead of the setup callback, and it
// closes the channel without setClosesOnSetupFailure.
TEST(MessageChannel, FailureAfterReadyClosesWithTheError) {
    ChannelFixture f;
    f.start();
    f.ready();
    const LinkError reset = LinkError::network(std::make_error_code(std::errc::connection_reset));
    f.connection->deliverState(ConnectionState::failed(reset));
    f.loop->runUntilIdle();
    EXPECT_EQ(f.events, (std::vector<std::string>{"setup none", "close " + reset.description()}));
}

TEST(MessageChannel, WithoutOnDataFramesAreDroppedAndTheChannelStaysOpen) {
    ChannelFixture f;
    f.start(false);
    f.ready();
    f.connection->feed(frame("one"));
    f.connection->feed(frame("two"));
    f.loop->runUntilIdle();
    EXPECT_EQ(f.closes, 0);
    EXPECT_FALSE(f.channel->isClosed());
    // Still reading: a bad length now closes.
    f.connection->feed(header(0));
    f.loop->runUntilIdle();
    EXPECT_EQ(describeError(f.closeError), "unexpected(\"bad length 0\")");
}

// Nothing here delivers ready or runs the loop, so each send must reach the connection during the
// call itself. Header and payload travel as one buffer, giving three buffers for three sends.
TEST(MessageChannel, SendWritesOneBufferPerFrame) {
    ChannelFixture f;
    f.start();
    f.channel->sendData(std::string_view("{\"ping\":{}}"));
    f.channel->sendData(std::string_view(""));
    struct Value {
        std::string name;
        static constexpr auto fields() { return std::tuple{codec::field("name", &Value::name)}; }
    };
    f.channel->send(Value{"a/b"});
    const auto sent = f.connection->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], frame("{\"ping\":{}}"));
    EXPECT_EQ(sent[1], header(0));
    // The encoder escapes the slash, and the header counts the escaped text: 15 bytes here.
    EXPECT_EQ(sent[2], frame("{\"name\":\"a\\/b\"}"));
}

// JSON has no form for infinity. The failed encoding must not leave even a header behind, or the
// peer would wait for a payload that never comes.
TEST(MessageChannel, AValueThatCannotBeEncodedSendsNothing) {
    ChannelFixture f;
    f.start();
    struct Value {
        double level = 0;
        static constexpr auto fields() { return std::tuple{codec::field("level", &Value::level)}; }
    };
    f.channel->send(Value{std::numeric_limits<double>::infinity()});
    EXPECT_TRUE(f.connection->sent().empty());
}

// Before ready, the fixture holds the only owning reference, so letting go destroys the channel
// although the connection can still report states. Neither a setup nor a close is reported
// afterwards.
TEST(MessageChannel, ReleasedChannelIgnoresLaterStates) {
    ChannelFixture f;
    f.start();
    std::weak_ptr<MessageChannel> weak = f.channel;
    f.channel.reset();
    f.connection->deliverState(ConnectionState::ready());
    f.loop->runUntilIdle();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(f.events.empty());
}

// The counterpart of the released channel above: a payload read that has begun owns the channel,
// so the frame is still delivered after the last outside reference is gone.
TEST(MessageChannel, PendingBodyReadKeepsTheChannelAlive) {
    ChannelFixture f;
    f.start();
    f.ready();
    f.connection->feed(header(3));
    f.loop->runUntilIdle();  // the body read is now pending
    std::weak_ptr<MessageChannel> weak = f.channel;
    f.channel.reset();
    EXPECT_FALSE(weak.expired());
    f.connection->feed(std::string_view("abc"));
    f.loop->runUntilIdle();
    EXPECT_EQ(f.payloads, (std::vector<std::string>{"abc"}));
}

TEST(MessageChannel, AStartedFrameMustFinishInTimeWhileAnIdleChannelMayWait) {
    using std::chrono::milliseconds;
    // Both values fit 30 seconds plus one second for each whole 65536 bytes: 16777216 / 65536 =
    // 256, while 4096 adds nothing.
    EXPECT_EQ(MessageChannel::frameDeadline(4096), std::chrono::seconds(30));
    EXPECT_EQ(MessageChannel::frameDeadline(16777216), std::chrono::seconds(30 + 256));

    struct Case {
        std::uint32_t length;
        std::size_t arrived;  // bytes of the payload that came
    };
    // The cases cover no payload at all, a payload one byte short and a large one barely begun.
    // Partial arrival does not count as finishing.
    for (const Case c : {Case{10, 0}, Case{4096, 4095}, Case{16777216, 1}}) {
        SCOPED_TRACE(c.length);
        ChannelFixture f;
        // The limit must admit 16777216, or the last case would close on its header instead of on
        // the deadline.
        f.channel->setMaximumFrameSize(MessageChannel::kDefaultMaximumFrameSize);
        f.start();
        f.ready();
        // Idle between frames: nothing times out.
        f.loop->advanceBy(std::chrono::hours(1));
        EXPECT_EQ(f.closes, 0);

        f.connection->feed(header(c.length));
        f.connection->feed(Bytes(c.arrived, 'x'));
        f.loop->runUntilIdle();
        // Stops one millisecond short to show the channel is still open, so the next step proves
        // that it closes exactly at the deadline and not earlier.
        f.loop->advanceBy(MessageChannel::frameDeadline(c.length) - milliseconds(1));
        EXPECT_EQ(f.closes, 0);
        f.loop->advanceBy(milliseconds(1));
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(f.closeError, OptionalError(LinkError(ChannelError::timeout)));
        EXPECT_GE(f.connection->cancelCount(), 1);
        EXPECT_TRUE(f.payloads.empty());
    }
}

TEST(MessageChannel, AFrameThatFinishesInTimeLeavesNoDeadlineBehind) {
    ChannelFixture f;
    f.start();
    f.ready();
    f.connection->feed(header(5));
    f.connection->feed(std::string_view("ab"));
    f.loop->runUntilIdle();
    // The frame is completed with one millisecond left. A timer that survived it would fire early
    // in the hour that follows and show up as a close.
    f.loop->advanceBy(MessageChannel::frameDeadline(5) - std::chrono::milliseconds(1));
    f.connection->feed(std::string_view("cde"));
    f.loop->runUntilIdle();
    f.loop->advanceBy(std::chrono::hours(1));
    EXPECT_EQ(f.payloads, (std::vector<std::string>{"abcde"}));
    EXPECT_EQ(f.closes, 0);
}

}  // namespace
}  // namespace brevanto
