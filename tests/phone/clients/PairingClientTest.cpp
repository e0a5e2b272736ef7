/*
 * Runs a pairing client against a scripted helper, from connecting through the code to the
 * confirmed key, and through the ways this can break off. Frames cross a real loopback socket, so
 * the tests pump until a condition holds, while timeouts pass only when the virtual clock is
 * advanced. The order is fixed: the client sends start, the helper offers, the client reveals,
 * both sides have the code, and the client confirms. A failure goes to the connect or confirm call
 * that is waiting, and the tests also check when the separate ended callback must fire or stay
 * silent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "link/PairingResponder.h"
#include "phone/PairingClient.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::VirtualLoop;

// A pairing helper scripted by the test: a plain TCP listener on loopback whose frames the
// test answers with a pairing responder.
class PairingClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = PairingClient::create(v.main, helper.endpoint(), "phone-1", "Test Phone", false, v.queue);
        // Every ending is collected, so a test can check both that one came and that it came once.
        client->setOnEnded([this](ClientError e) {
            EXPECT_TRUE(v.queue->isCurrent());
            ended.push_back(e);
        });
    }

    // The index follows the client's sending order: 0 is start, 1 is reveal and 2 is confirm. Wait
    // for the frame first, because at throws when it has not arrived.
    PairingMessage frame(std::size_t i) const { return PairingMessage::decode(helper.frames().at(i)); }
    void helperSends(const PairingMessage& m) { helper.send(m.encode()); }
    bool waitForFrames(std::size_t n) {
        return v.pumpUntil([&] { return helper.frameCount() >= n; });
    }

    // connect() up to the code: start received, offer sent, reveal received.
    void reachCode() {
        client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
        ASSERT_TRUE(waitForFrames(1));
        ASSERT_TRUE(frame(0).is<PairingMessage::start>());
        // The responder holds the helper's side of the exchange, so its calls must follow the
        // order start, reveal, confirm, each fed with the client's real frame.
        helperSends(responder.handleStart(frame(0)));
        ASSERT_TRUE(waitForFrames(2));
        // This is the code as the helper works it out. The client works out its own, and the tests
        // type this one in as the user would.
        shownCode = responder.handleReveal(frame(1));
        ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
        ASSERT_TRUE(connected->ok()) << connected->error();
    }

    // Splits the six digits in the middle, so 123456 becomes 123 456.
    std::string spaced(const PairingCode& code) const {
        std::string digits(code.digits());
        return digits.substr(0, 3) + " " + digits.substr(3);
    }

    // Must come before the helper, which is built with its signal.
    VirtualLoop v;
    ScriptedPeer helper{v.signal, Transport::plainParameters(false)};
    PairingResponder responder{"H1", "Test Mac"};
    std::shared_ptr<PairingClient> client;
    std::vector<ClientError> ended;
    std::optional<Result<std::string>> connected;
    std::optional<Result<PairingResult>> confirmed;
    PairingCode shownCode;
};

TEST_F(PairingClientTest, PairsWithACodeTypedWithABlank) {
    EXPECT_EQ(client->code(), std::nullopt);
    reachCode();
    EXPECT_EQ(connected->value(), "Test Mac");
    EXPECT_EQ(client->helperName(), "Test Mac");
    EXPECT_EQ(client->code(), std::string(shownCode.digits()));

    client->confirm(spaced(shownCode), [this](Result<PairingResult> r) { confirmed.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(3));
    // The result holds what the helper's side ended up with, so the client's key and identity can
    // be compared across the two sides.
    const auto confirmation = responder.handleConfirm(frame(2));
    helperSends(confirmation.reply);
    ASSERT_TRUE(v.pumpUntil([&] { return confirmed.has_value(); }));
    ASSERT_TRUE(confirmed->ok()) << confirmed->error();
    EXPECT_EQ(confirmed->value().peerID, "H1");
    EXPECT_EQ(confirmed->value().peerName, "Test Mac");
    EXPECT_EQ(confirmed->value().key, confirmation.result.key);
    EXPECT_EQ(confirmation.result.peerID, "phone-1");

    // Success closes the channel, and that close is not an ending.
    EXPECT_TRUE(v.pumpUntil([&] { return helper.closed() && client->channel()->isClosed(); }));
    EXPECT_TRUE(ended.empty());
}

TEST_F(PairingClientTest, BusyEndsOnceAndFailsConnect) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    helperSends(PairingMessage::rejectedWith(PairingRejection::busy));
    // The close comes right behind the rejection. It must neither replace busy as the reason nor
    // cause a second ending.
    helper.close();
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value() && client->channel()->isClosed(); }));
    EXPECT_EQ(connected->error(), ClientError(PairingError::rejected("busy")));
    EXPECT_EQ(ended, std::vector<ClientError>{PairingError::rejected("busy")});
}

// With no rejection to explain it, the bare close is itself the reason, both for connect and for
// the ended callback.
TEST_F(PairingClientTest, CloseBeforeTheOfferEndsOnceAndFailsConnect) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    helper.close();
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    EXPECT_EQ(connected->error(), ClientError(ChannelError::closed));
    EXPECT_EQ(ended, std::vector<ClientError>{ChannelError::closed});
}

TEST_F(PairingClientTest, NoOfferTimesOutAfterTenSecondsAndLeavesTheChannelOpen) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    // Stops 1 ms short of the limit, at 9.999 s, to show that the wait does not end early; the
    // next millisecond reaches 10 s.
    v.loop->advanceBy(10s - 1ms);
    EXPECT_FALSE(connected.has_value());
    v.loop->advanceBy(1ms);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->error(), ClientError(ChannelError::timeout));
    // A timeout fails only the call that was waiting. The channel stays open on both sides until
    // the caller cancels.
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(client->channel()->isClosed());
    EXPECT_FALSE(helper.closed());

    // The caller ends it; still no onEnded.
    client->cancel();
    EXPECT_TRUE(v.pumpUntil([&] { return helper.closed() && client->channel()->isClosed(); }));
    EXPECT_TRUE(ended.empty());
}

TEST_F(PairingClientTest, WrongCodeSendsNothingAndTheRightCodeThenGoesThrough) {
    reachCode();
    std::string wrong(shownCode.digits());
    // Changes just the last digit and keeps the length at six: 123456 becomes 123457, and 123459
    // wraps to 123450. The code is therefore well formed but sure to differ.
    wrong[5] = wrong[5] == '9' ? '0' : char(wrong[5] + 1);
    std::optional<Result<PairingResult>> first;
    client->confirm(wrong, [&](Result<PairingResult> r) { first.emplace(std::move(r)); });
    // Even a code that can be refused without asking the helper is answered through the loop, so
    // callers never get the result before confirm returns.
    EXPECT_FALSE(first.has_value()) << "completed inside confirm";
    v.loop->runUntilIdle();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), ClientError(PairingError(PairingError::Kind::wrongCode)));

    // The right code's confirmation is the very next frame.
    client->confirm(std::string(shownCode.digits()), [this](Result<PairingResult> r) { confirmed.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(3));
    // Frame 2 is the third one sent. Had the wrong code sent anything, that frame would stand here
    // and the total below would be 4.
    EXPECT_TRUE(frame(2).is<PairingMessage::confirm>());
    helperSends(responder.handleConfirm(frame(2)).reply);
    ASSERT_TRUE(v.pumpUntil([&] { return confirmed.has_value(); }));
    EXPECT_TRUE(confirmed->ok());
    EXPECT_EQ(helper.frameCount(), 3u);
}

// After a wrong code no confirm is waiting, so a rejection that comes later has no call to fail
// and must reach the ended callback.
TEST_F(PairingClientTest, WrongCodeLeavesTheExchangeUncommitted) {
    reachCode();
    std::optional<Result<PairingResult>> first;
    client->confirm("not a code", [&](Result<PairingResult> r) { first.emplace(std::move(r)); });
    v.loop->runUntilIdle();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->error(), ClientError(PairingError(PairingError::Kind::wrongCode)));
    helperSends(PairingMessage::rejectedWith(PairingRejection::expired));
    ASSERT_TRUE(v.pumpUntil([&] { return !ended.empty(); }));
    EXPECT_EQ(ended, std::vector<ClientError>{PairingError::rejected("expired")});
}

// Here the confirmation has gone out and confirm is still waiting, so the rejection becomes its
// result and the ended callback stays silent. The close that follows changes neither.
TEST_F(PairingClientTest, DeclineAfterTheConfirmationFailsConfirmWithoutOnEnded) {
    reachCode();
    client->confirm(std::string(shownCode.digits()), [this](Result<PairingResult> r) { confirmed.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(3));
    helperSends(PairingMessage::rejectedWith(PairingRejection::declined));
    helper.close();
    ASSERT_TRUE(v.pumpUntil([&] { return confirmed.has_value() && client->channel()->isClosed(); }));
    EXPECT_EQ(confirmed->error(), ClientError(PairingError::rejected("declined")));
    EXPECT_TRUE(ended.empty());
}

TEST_F(PairingClientTest, AnswerTimesOutAfter130Seconds) {
    reachCode();
    client->confirm(std::string(shownCode.digits()), [this](Result<PairingResult> r) { confirmed.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(3));
    // The answer has a far longer limit than the offer: confirm is still waiting at 129.999 s and
    // fails at 130 s.
    v.loop->advanceBy(130s - 1ms);
    EXPECT_FALSE(confirmed.has_value());
    v.loop->advanceBy(1ms);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->error(), ClientError(ChannelError::timeout));
}

// The client closes the channel itself, so the waiting connect fails as closed, but this is not
// reported as an ending.
TEST_F(PairingClientTest, CancelDuringConnectEndsItClosedWithoutOnEnded) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    client->cancel();
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    EXPECT_EQ(connected->error(), ClientError(ChannelError::closed));
    EXPECT_TRUE(v.pumpUntil([&] { return helper.closed() && client->channel()->isClosed(); }));
    EXPECT_TRUE(ended.empty());
}

TEST_F(PairingClientTest, UndecodableFrameIsDroppedAndTheWaitGoesOn) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    // One object with two messages in it does not decode, so the busy inside must not be taken for
    // a rejection.
    helper.send(R"({"rejected":{"reason":"busy"},"accepted":{"mac":"AAAA"}})");
    helper.send("not json");
    // The proper offer comes last on the same connection, so connect can succeed only if both bad
    // frames were skipped without ending the wait.
    helperSends(responder.handleStart(frame(0)));
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    EXPECT_TRUE(connected->ok());
    EXPECT_TRUE(ended.empty());
}

// Unlike a frame that cannot be decoded, a valid message of the wrong type ends the wait. The
// channel stays open, as after a timeout, and closing it is left to the caller.
TEST_F(PairingClientTest, OutOfOrderMessageFailsConnect) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    helperSends(PairingMessage{PairingMessage::accepted{Bytes(32, 1)}});
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    EXPECT_EQ(connected->error(), ClientError(PairingError(PairingError::Kind::outOfOrder)));
    EXPECT_FALSE(client->channel()->isClosed());
}

// The offer decodes and arrives in its turn, so the failure comes from its key and is reported
// through connect.
TEST_F(PairingClientTest, UnusableOfferKeyIsBadKey) {
    client->connect([this](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(waitForFrames(1));
    // The all-zero point: no shared secret can come of it.
    helperSends(PairingMessage{PairingMessage::offer{"H1", "Test Mac", Bytes(32, 0), Bytes(32, 7)}});
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    EXPECT_EQ(connected->error(), ClientError(PairingError(PairingError::Kind::badKey)));
}

// Connect is never called, so there is no exchange to confirm. The refusal needs no network, and
// running the virtual loop is enough to deliver it.
TEST_F(PairingClientTest, ConfirmBeforeTheOfferIsOutOfOrder) {
    client->confirm("123456", [this](Result<PairingResult> r) { confirmed.emplace(std::move(r)); });
    v.loop->runUntilIdle();
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->error(), ClientError(PairingError(PairingError::Kind::outOfOrder)));
}

TEST_F(PairingClientTest, DestroyedWhileWaitingEndsTheWaitOnce) {
    int calls = 0;
    client->connect([&](Result<std::string> r) {
        ++calls;
        connected.emplace(std::move(r));
    });
    ASSERT_TRUE(waitForFrames(1));
    // Destroying the client closes the channel under the waiting connect, which must still get its
    // one answer.
    client.reset();
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    // Moves well past the 10 s offer limit, so a timer left over from the wait would show up as a
    // second call.
    v.loop->advanceBy(20s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(connected->error(), ClientError(ChannelError::closed));
    EXPECT_TRUE(ended.empty());
    EXPECT_TRUE(v.pumpUntil([&] { return helper.closed(); }));
}

TEST_F(PairingClientTest, DestroyedBeforeSetupEndsConnectCancelled) {
    int calls = 0;
    client->connect([&](Result<std::string> r) {
        ++calls;
        connected.emplace(std::move(r));
    });
    // Nothing has been pumped yet, so the connection is not set up. The open itself is abandoned,
    // and connect ends as cancelled where a client destroyed after setup gives closed.
    client.reset();
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    v.loop->advanceBy(20s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(connected->error(), ClientError(ChannelError::cancelled));
}

TEST(PairingClientSetup, RefusedConnectionFailsConnect) {
    VirtualLoop v;
    std::uint16_t port;
    {
        // A port that was just free and is now closed again.
        ScriptedPeer gone(v.signal, Transport::plainParameters(false));
        // The listener's destructor frees the port at the end of this block, so the client then
        // connects to a port where nothing listens.
        port = gone.endpoint().port;
    }
    DiscoveredEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    auto client = PairingClient::create(v.main, endpoint, "phone-1", "Test Phone", false, v.queue);
    std::optional<Result<std::string>> connected;
    client->connect([&](Result<std::string> r) { connected.emplace(std::move(r)); });
    ASSERT_TRUE(v.pumpUntil([&] { return connected.has_value(); }));
    ASSERT_FALSE(connected->ok());
    // The error must carry the link's own cause, so that a refused connection can be told from a
    // channel that was closed.
    EXPECT_NE(connected->error().linkError(), nullptr);
    EXPECT_FALSE(connected->error().is(ChannelError::closed));
    EXPECT_FALSE(client->channel()->isClosed());
}

std::string threadNameOf(const ExecutorPtr& queue) {
    std::promise<std::string> name;
    // The name has to be read on the queue's own thread, so the task reads it there and passes it
    // back through the promise.
    queue->post([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    auto f = name.get_future();
    // This waits in real time because the queue runs on a thread of its own, which the virtual
    // clock does not drive. The limit turns a stuck queue into a failed comparison instead of a
    // hang.
    if (f.wait_for(10s) != std::future_status::ready) return "(no answer)";
    return f.get();
}

TEST(PairingClientSetup, RunsOnItsOwnChannelQueue) {
    auto loop = ManualLoop::create();
    DiscoveredEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = 9;
    // No queue is passed here, so each client makes its own. Connect is never called, so the
    // endpoint is not contacted.
    auto a = PairingClient::create(loop, endpoint, "phone-1", "Test Phone", false);
    auto b = PairingClient::create(loop, endpoint, "phone-1", "Test Phone", false);
    EXPECT_EQ(a->queue()->label(), "brevanto.channel");
    EXPECT_NE(a->queue(), b->queue());
    EXPECT_EQ(a->channel()->maximumFrameSize(), MessageChannel::kDefaultMaximumFrameSize);
    // This setting is why the channel is still open after a refused connection: a failed setup
    // leaves it for the caller to close.
    EXPECT_FALSE(a->channel()->closesOnSetupFailure());
    // The thread is named without the shared "brevanto." prefix.
    EXPECT_EQ(threadNameOf(a->queue()), "channel");
}

}  // namespace
}  // namespace brevanto
