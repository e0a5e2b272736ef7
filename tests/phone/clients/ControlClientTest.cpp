/*
 * Drives a ControlClient against a scripted peer over real loopback TLS and checks how its
 * requests, replies, pushes, timeouts and closes end. Timers run on a virtual clock: pumpUntil
 * runs the loop and waits for socket traffic, while advanceBy alone moves time. The usual path is
 * to connect, send requests, wait until the peer has recorded their frames, then answer by id or
 * end the connection. Completions run on the main loop, which the test thread pumps, so the
 * fixture's maps need no lock. Later tests cover requests made from other threads and a client
 * whose channel runs on the network thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "link/NetworkThread.h"
#include "phone/ControlClient.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::VirtualLoop;
using Reply = ControlClient::Reply;

const std::string kDeviceID = "phone-1";

// Fills all 32 bytes with one value, so keyOf(7) and keyOf(8) differ in every byte and stand for a
// right and a wrong key.
SymmetricKey keyOf(std::uint8_t fill) { return SymmetricKey(Bytes(32, fill)); }

// The helper knows a single identity, kDeviceID with keyOf(7). These are also the defaults of
// makeClient, so changing just one side makes the handshake fail.
TransportParameters helperParameters(TLSVariant variant = TLSVariant::tls12EcdhePsk) {
    std::vector<PresharedKey> keys;
    keys.push_back(PresharedKey{kDeviceID, keyOf(7)});
    return Transport::parameters(std::move(keys), variant, false);
}

Envelope envelopeOf(const std::string& frame) { return decodeEnvelope(frame); }

// Answers hello with welcome and linkOpen(text) with failure(text) at once; everything
// else is left for the test to answer.
void echo(const std::string& frame, const MessageChannelPtr& channel) {
    // This runs on the peer's queue, not on the test thread, so it touches nothing but its
    // arguments.
    auto in = tryDecodeEnvelope(frame);
    if (!in) return;
    if (in->message.is<msg::hello>()) {
        // The answer carries the id of the request, which is what the client matches it by.
        channel->sendData(encodeEnvelope(Envelope{in->id, msg::welcome{"Test Mac", "Linux", 3}}));
    } else if (const auto* open = in->message.get<msg::linkOpen>()) {
        // The text comes back unchanged, so a test can tell which request a reply belongs to. A
        // failure message is still a successful Result; text() unwraps it.
        channel->sendData(encodeEnvelope(Envelope{in->id, msg::failure{open->value}}));
    }
}

// A control helper on loopback TLS, scripted by the test, and a client on virtual time.
class ControlClientTest : public ::testing::Test {
protected:
    // The peer looks the handler up anew for each frame, so a test may replace this one before it
    // sends anything.
    void SetUp() override { helper.setHandler(echo); }

    // The fixture's helper speaks tls12EcdhePsk only, so another variant needs a peer of its own,
    // as in ControlClientVariant. Passing v.queue puts the channel on the virtual loop, so its
    // callbacks run only while the test pumps.
    std::shared_ptr<ControlClient> makeClient(std::string identity = kDeviceID, SymmetricKey key = keyOf(7),
                                              TLSVariant variant = TLSVariant::tls12EcdhePsk) {
        return ControlClient::create(v.main, helper.endpoint(), std::move(identity), std::move(key), variant, false,
                                     v.queue);
    }

    // Returns a client that has finished its handshake and sent no request yet, so its first
    // request gets id 1.
    std::shared_ptr<ControlClient> connected() {
        auto client = makeClient();
        std::optional<Result<void>> setup;
        client->connect([&](Result<void> r) { setup.emplace(r); });
        // EXPECT is used because ASSERT returns without a value, which a function with a result
        // does not allow.
        EXPECT_TRUE(v.pumpUntil([&] { return setup.has_value(); }));
        EXPECT_TRUE(setup && setup->ok()) << (setup && !setup->ok() ? setup->error().description() : "");
        // The queue belongs to the manual loop, so this runs on the test thread and `pushes` needs
        // no lock. A test that sets its own handler leaves `pushes` empty.
        client->setOnPush([this](const Message& m) {
            EXPECT_TRUE(v.queue->isCurrent());
            pushes.push_back(m);
        });
        return client;
    }

    // Sends a request whose outcome lands in `results[key]`, counting completions.
    void send(ControlClient& client, const std::string& key, Message message, Duration timeout = 10s) {
        // A second completion would overwrite the result unnoticed, so `calls` counts them
        // separately. insert_or_assign avoids operator[], which would need a default-constructed
        // Result.
        client.request(std::move(message), timeout, [this, key](Result<Reply> r) {
            EXPECT_TRUE(v.loop->isCurrent());
            ++calls[key];
            results.insert_or_assign(key, std::move(r));
        });
    }
    // The helper counts frames over its whole life and all its connections, so `n` is a total: a
    // test's second request waits for 2, not for 1 more.
    bool waitForFrames(std::size_t n) {
        return v.pumpUntil([&] { return helper.frameCount() >= n; });
    }
    // Runs what the network thread has handed to the loop so far (the end of a connection
    // posts its last states there), so that whatever is still pending afterwards is ours.
    void settle() {
        std::promise<void> flushed;
        // Jobs posted to the network thread earlier have run once this one sets the promise.
        // Waiting here also keeps `flushed` alive for the reference the job holds.
        NetworkThread::shared().executor()->post([&flushed] { flushed.set_value(); });
        flushed.get_future().wait();
        v.loop->runUntilIdle();
    }
    void reply(std::uint32_t id, Message message) { helper.send(encodeEnvelope(Envelope{id, std::move(message)})); }
    // Gives "error timeout" for a failed Result, the text itself for a failure message, and
    // otherwise the message's name, such as "pong". at() throws when there is no result, so wait
    // for the completion first.
    std::string text(const std::string& key) const {
        const auto& r = results.at(key);
        if (!r.ok()) return "error " + r.error().description();
        if (const auto* f = r.value().message.get<msg::failure>()) return f->value;
        return std::string(r.value().message.name());
    }

    VirtualLoop v;
    // Must stay below `v`: members are built in the order declared, and the helper takes its
    // signal from it. Destruction runs the other way, so the helper stops before the loop goes.
    ScriptedPeer helper{v.signal, helperParameters()};
    std::vector<Message> pushes;
    std::map<std::string, Result<Reply>> results;
    // Reading with calls[key] adds a zero entry for an unknown key, which would make a comparison
    // with a whole expected map fail.
    std::map<std::string, int> calls;
};

TEST_F(ControlClientTest, ConnectsOverTLSWithThePresharedKeyAndDescribesTheLink) {
    auto client = makeClient();
    // There is no TLS description before the handshake; it stays empty after a failed one too.
    EXPECT_EQ(client->tls(), "");
    std::optional<Result<void>> setup;
    client->connect([&](Result<void> r) { setup.emplace(r); });
    EXPECT_FALSE(setup.has_value()) << "completed inside connect";
    ASSERT_TRUE(v.pumpUntil([&] { return setup.has_value(); }));
    ASSERT_TRUE(setup->ok()) << setup->error();
    EXPECT_EQ(client->tls(), "TLS 1.2, suite 0xCCAC");
    EXPECT_THAT(client->route(), ::testing::HasSubstr("(loopback)"));
    // The listener was asked for port 0 and the system chose a free one, so the expected text is
    // built at run time.
    EXPECT_THAT(client->route(), ::testing::HasSubstr("remote 127.0.0.1:" + std::to_string(helper.endpoint().port)));

    send(*client, "hello", msg::hello{kDeviceID, "Test Phone"});
    ASSERT_TRUE(v.pumpUntil([&] { return results.count("hello") > 0; }));
    ASSERT_TRUE(results.at("hello").ok());
    EXPECT_EQ(results.at("hello").value().message, Message(msg::welcome{"Test Mac", "Linux", 3}));
    // The first request of a client has id 1.
    EXPECT_EQ(envelopeOf(helper.frames().at(0)).id, 1u);
}

// `tls` is the exact text that tls() must give for the variant. PrintTo lets a failing case show
// the variant's name.
struct VariantCase {
    TLSVariant variant;
    const char* tls;
    friend void PrintTo(const VariantCase& c, std::ostream* out) { *out << rawValue(c.variant); }
};

class ControlClientVariant : public ControlClientTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ControlClientVariant, ConnectsToAHelperOfTheSameVariant) {
    // Shares the fixture's signal, so that traffic of this second peer wakes pumpUntil as well. It
    // is declared before the client and therefore outlives it.
    ScriptedPeer same(v.signal, helperParameters(GetParam().variant));
    same.setHandler(echo);
    auto client = ControlClient::create(v.main, same.endpoint(), kDeviceID, keyOf(7), GetParam().variant, false, v.queue);
    std::optional<Result<void>> setup;
    client->connect([&](Result<void> r) { setup.emplace(r); });
    ASSERT_TRUE(v.pumpUntil([&] { return setup.has_value(); }));
    ASSERT_TRUE(setup->ok()) << setup->error();
    EXPECT_EQ(client->tls(), GetParam().tls);
    // A round trip after the handshake shows that frames pass in both directions under this
    // variant, not just that setup reported success.
    send(*client, "echo", msg::linkOpen{"x"});
    ASSERT_TRUE(v.pumpUntil([&] { return results.count("echo") > 0; }));
    EXPECT_EQ(text("echo"), "x");
}

INSTANTIATE_TEST_SUITE_P(Variants, ControlClientVariant,
                         ::testing::Values(VariantCase{TLSVariant::tls13, "TLS 1.3, suite 0x1303"},
                                           VariantCase{TLSVariant::tls12EcdhePsk, "TLS 1.2, suite 0xCCAC"},
                                           VariantCase{TLSVariant::tls12Psk, "TLS 1.2, suite 0xA8"}),
                         [](const auto& info) { return std::string(rawValue(info.param.variant)); });

// Each case gets one thing wrong: WrongKey keeps the known identity with key fill 8,
// UnknownIdentity keeps the right fill 7 under "phone-2".
struct WrongCredentials {
    const char* name;
    std::string identity;
    std::uint8_t keyFill;
    friend void PrintTo(const WrongCredentials& c, std::ostream* out) { *out << c.name; }
};

class ControlClientCredentials : public ControlClientTest, public ::testing::WithParamInterface<WrongCredentials> {};

TEST_P(ControlClientCredentials, HandshakeFailsConnect) {
    auto client = makeClient(GetParam().identity, keyOf(GetParam().keyFill));
    std::optional<Result<void>> setup;
    client->connect([&](Result<void> r) { setup.emplace(r); });
    ASSERT_TRUE(v.pumpUntil([&] { return setup.has_value(); }));
    ASSERT_FALSE(setup->ok());
    EXPECT_EQ(client->tls(), "");
    // The setup error is the connection's own, and the channel is left to the caller.
    EXPECT_FALSE(client->channel()->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Credentials, ControlClientCredentials,
                         ::testing::Values(WrongCredentials{"WrongKey", kDeviceID, 8},
                                           WrongCredentials{"UnknownIdentity", "phone-2", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlClientTest, RepliesAreMatchedByIdInAnyOrderAndPushesGoToOnPush) {
    auto client = connected();
    // The echo handler leaves these three kinds unanswered, so they stay pending until the test
    // replies.
    send(*client, "a", msg::ping{});
    send(*client, "b", msg::audioGet{});
    send(*client, "c", msg::switchesGet{});
    ASSERT_TRUE(waitForFrames(3));
    std::vector<std::uint32_t> ids;
    for (const auto& f : helper.frames()) ids.push_back(envelopeOf(f).id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));

    const Message push = msg::switches{{SwitchState{MacSwitch::keepAwake, true, false}}};
    // Id 0 marks a push. Requests never get that id, so this goes to onPush and ends none of them.
    helper.send(encodeEnvelope(Envelope{0, push}));
    reply(99, msg::failure{"nobody asked"});  // no request has this id
    reply(3, msg::failure{"for c"});
    reply(1, msg::failure{"for a"});
    // Frames arrive in the order sent, so once the answers for c and a are in, the push and the
    // stray id 99 have been read too. The stray one must neither end "b" nor count as a push.
    ASSERT_TRUE(v.pumpUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(pushes, std::vector<Message>{push});
    EXPECT_EQ(client->pendingCount(), 1u);
    reply(2, msg::failure{"for b"});
    ASSERT_TRUE(v.pumpUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(text("a"), "for a");
    EXPECT_EQ(text("b"), "for b");
    EXPECT_EQ(text("c"), "for c");
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    EXPECT_EQ(pushes.size(), 1u);
}

TEST_F(ControlClientTest, ARequestThatEndsLeavesNoTimerBehind) {
    auto client = connected();
    // Answered: its timeout goes with it.
    send(*client, "answered", msg::ping{}, 60s);
    ASSERT_TRUE(waitForFrames(1));
    reply(1, msg::pong{});
    ASSERT_TRUE(v.pumpUntil([&] { return calls["answered"] == 1; }));
    // The virtual clock has not moved, so a 60 s timer left behind would still be pending here.
    EXPECT_FALSE(v.loop->hasPending());

    // Ended by the close: so does its timeout.
    send(*client, "closed", msg::ping{}, 60s);
    ASSERT_TRUE(waitForFrames(2));
    helper.close();
    ASSERT_TRUE(v.pumpUntil([&] { return calls["closed"] == 1; }));
    EXPECT_EQ(text("closed"), "error closed");
    EXPECT_FALSE(v.loop->hasPending());
}

TEST_F(ControlClientTest, TimeoutKeepsOnlyWholeSecondsAndALateReplyIsDropped) {
    auto client = connected();
    // 1900 ms is cut to 1 s, so nothing may happen at 999 ms and the next millisecond must end the
    // request.
    send(*client, "slow", msg::ping{}, 1900ms);
    ASSERT_TRUE(waitForFrames(1));
    v.loop->advanceBy(999ms);
    EXPECT_EQ(calls["slow"], 0);
    v.loop->advanceBy(1ms);
    v.loop->runUntilIdle();
    ASSERT_EQ(calls["slow"], 1);
    EXPECT_EQ(results.at("slow").error(), ClientError(ChannelError::timeout));

    // The late reply finds nothing; the push behind it shows it has been read.
    reply(1, msg::pong{});
    helper.send(encodeEnvelope(Envelope{0, msg::pong{}}));
    ASSERT_TRUE(v.pumpUntil([&] { return !pushes.empty(); }));
    EXPECT_EQ(calls["slow"], 1);
    EXPECT_EQ(text("slow"), "error timeout");
}

// Timeouts share one timer: each still ends its own request at its own whole second, a
// shorter one made after a longer one included, those due together in the order made.
TEST_F(ControlClientTest, EachTimeoutEndsItsRequestAtItsOwnWholeSecond) {
    auto client = connected();
    std::vector<std::string> ended;
    // Cut to whole seconds these are 5, 2, 2 and 0. So d ends at once, then b and c end together
    // at 2 s with b first because it was made first, and a is still waiting.
    const std::vector<std::pair<std::string, Duration>> requests = {
        {"a 5s", 5s}, {"b 2.9s", 2900ms}, {"c 2s", 2s}, {"d 0.9s", 900ms}};
    for (const auto& [key, timeout] : requests) {
        // The init capture `key = key` copies the name; C++17 does not allow a lambda to capture a
        // structured binding directly.
        client->request(msg::ping{}, timeout, [&ended, key = key](Result<Reply> r) {
            ended.push_back(key + (r ? " reply" : " " + r.error().description()));
        });
    }
    ASSERT_TRUE(waitForFrames(4));
    // Waiting for the frames has already run the zero-second timeout, without any advance of the
    // clock.
    EXPECT_EQ(ended, std::vector<std::string>{"d 0.9s timeout"});
    v.loop->advanceBy(1999ms);
    EXPECT_EQ(ended.size(), 1u);
    v.loop->advanceBy(1ms);
    EXPECT_EQ(ended, (std::vector<std::string>{"d 0.9s timeout", "b 2.9s timeout", "c 2s timeout"}));
    // Id 1 is "a 5s", answered at virtual time 2 s, well before its own limit. With it the shared
    // timer must go as well.
    reply(1, msg::pong{});
    ASSERT_TRUE(v.pumpUntil([&] { return ended.size() == 4; }));
    EXPECT_EQ(ended.back(), "a 5s reply");
    EXPECT_EQ(client->pendingCount(), 0u);
    EXPECT_FALSE(v.loop->hasPending());
}

TEST_F(ControlClientTest, TimeoutBelowASecondExpiresAsSoonAsTheQueueRuns) {
    auto client = connected();
    send(*client, "quick", msg::ping{}, 900ms);
    // No advance is needed: 900 ms is cut to zero seconds, so the timeout is already due.
    v.loop->runUntilIdle();
    ASSERT_EQ(calls["quick"], 1);
    EXPECT_EQ(results.at("quick").error(), ClientError(ChannelError::timeout));
}

TEST_F(ControlClientTest, IdsWrapToOneNeverZero) {
    auto client = connected();
    // This is the largest 32-bit value. A plain increment would give 0, the id of pushes, so the
    // next request must take 1.
    client->setNextIDForTesting(4294967295u);
    send(*client, "last", msg::ping{});
    send(*client, "wrapped", msg::ping{});
    ASSERT_TRUE(waitForFrames(2));
    EXPECT_EQ(envelopeOf(helper.frames().at(0)).id, 4294967295u);
    EXPECT_EQ(envelopeOf(helper.frames().at(1)).id, 1u);
    reply(1, msg::failure{"one"});
    reply(4294967295u, msg::failure{"max"});
    ASSERT_TRUE(v.pumpUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(text("last"), "max");
    EXPECT_EQ(text("wrapped"), "one");
}

TEST_F(ControlClientTest, RoundTripIsMeasuredInWholeMicroseconds) {
    auto client = connected();
    send(*client, "rt", msg::ping{});
    ASSERT_TRUE(waitForFrames(1));
    // 10 ms and 1500 ns make 10001.5 microseconds, cut to 10001. The virtual clock stands still
    // during the real socket traffic, so the figure is exact.
    v.loop->advanceBy(10ms + 1500ns);
    reply(1, msg::pong{});
    ASSERT_TRUE(v.pumpUntil([&] { return results.count("rt") > 0; }));
    ASSERT_TRUE(results.at("rt").ok());
    EXPECT_EQ(results.at("rt").value().roundTripMicros, 10001);
}

TEST_F(ControlClientTest, HelperDroppingTheConnectionFailsEachPendingRequestOnce) {
    auto client = connected();
    std::vector<std::string> closes;
    client->setOnClose([&](OptionalError e) { closes.push_back(describeError(e)); });
    for (const char* key : {"a", "b", "c"}) send(*client, key, msg::ping{});
    ASSERT_TRUE(waitForFrames(3));
    helper.close();
    // Completions arrive on the main loop and onClose on the channel's queue, so both are waited
    // for.
    ASSERT_TRUE(v.pumpUntil([&] { return results.size() == 3 && !closes.empty(); }));
    // Goes past the 10 s timeouts of the requests. One that survived the close would complete its
    // request again and raise its count to 2.
    v.loop->advanceBy(20s);
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(text(key), "error closed");
    EXPECT_EQ(closes, std::vector<std::string>{"none"});
    EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(ControlClientTest, CloseFailsPendingRequestsThenCallsOnClose) {
    auto client = connected();
    std::vector<std::string> events;
    client->setOnClose([&](OptionalError e) {
        EXPECT_TRUE(v.queue->isCurrent());
        // Posted behind the failures, which were posted first.
        v.main->post([&events, e] { events.push_back("onClose " + describeError(e)); });
    });
    for (const char* key : {"a", "b", "c"}) {
        client->request(msg::ping{}, 10s, [&events, key](Result<Reply> r) {
            events.push_back(std::string(key) + " " + (r ? "reply" : r.error().description()));
        });
    }
    ASSERT_TRUE(waitForFrames(3));
    client->close();
    ASSERT_TRUE(v.pumpUntil([&] { return events.size() == 4; }));
    // Only the group is checked: the three failures come before onClose, but their order among
    // themselves is left open.
    EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 3),
                ::testing::UnorderedElementsAre("a closed", "b closed", "c closed"));
    EXPECT_EQ(events.back(), "onClose none");

    // Later requests still register and end by their timeout.
    send(*client, "after", msg::ping{}, 2s);
    // Advancing is enough here, because a timeout on the virtual clock needs no traffic from the
    // peer.
    v.loop->advanceBy(2s);
    EXPECT_EQ(text("after"), "error timeout");
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(ControlClientTest, DestroyedWithRequestsPendingEndsEachOnceClosed) {
    auto client = connected();
    bool closeCalled = false;
    client->setOnClose([&](OptionalError) { closeCalled = true; });
    for (const char* key : {"a", "b"}) send(*client, key, msg::ping{});
    ASSERT_TRUE(waitForFrames(2));
    client.reset();
    // Sent once the client is gone, so it must not turn "a" into a reply; both requests end with
    // "error closed".
    reply(1, msg::pong{});
    v.loop->runUntilIdle();
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    ASSERT_TRUE(v.pumpUntil([&] { return helper.closed(); }));
    v.loop->advanceBy(20s);
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(text("a"), "error closed");
    EXPECT_EQ(text("b"), "error closed");
    // Unlike close(), destroying the client ends its requests without calling onClose.
    EXPECT_FALSE(closeCalled);
}

// A request's frame leaves from the channel's queue; a close or the client's end that
// comes before the queue got to it still ends the request exactly once, leaving no timer.
TEST_F(ControlClientTest, ARequestOvertakenByTheEndOfItsClientEndsOnceAndLeavesNoTimer) {
    struct Case {
        const char* name;
        bool destroy;  // else close()
        const char* expected;
    };
    for (const Case c : {Case{"close", false, "error closed"}, Case{"destroy", true, "error closed"}}) {
        SCOPED_TRACE(c.name);
        // Both rounds share one fixture, so the outcomes of the first must not satisfy the wait of
        // the second. The helper's frames can't be cleared, hence framesBefore.
        calls.clear();
        results.clear();
        auto client = connected();
        int closes = 0;
        client->setOnClose([&](OptionalError) { ++closes; });
        const std::size_t framesBefore = helper.frameCount();
        // Neither request has left yet: the queue has not run.
        send(*client, "first", msg::ping{}, 60s);
        send(*client, "second", msg::audioGet{}, 60s);
        if (c.destroy) {
            client.reset();
        } else {
            client->close();
        }
        ASSERT_TRUE(v.pumpUntil([&] { return calls.size() == 2 && helper.closed(); }));
        // closed() tells of the peer's side only. The client's side may still be handing its last
        // jobs to the loop, which would make hasPending true for a reason other than a timer.
        settle();
        EXPECT_EQ(calls, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
        EXPECT_EQ(text("first"), c.expected);
        EXPECT_EQ(text("second"), c.expected);
        EXPECT_FALSE(v.loop->hasPending());
        EXPECT_EQ(closes, c.destroy ? 0 : 1);
        // A client already gone sends nothing; a closing one may get its frames out first.
        if (c.destroy) {
            EXPECT_EQ(helper.frameCount(), framesBefore);
        } else {
            EXPECT_EQ(client->pendingCount(), 0u);
        }
    }
}

// The helper's close already waits on the queue when a request comes: the close ends the
// request, and its frame, sent after, starts no timer.
TEST_F(ControlClientTest, ARequestBehindAWaitingCloseEndsClosedAndLeavesNoTimer) {
    auto client = connected();
    int closes = 0;
    client->setOnClose([&](OptionalError) { ++closes; });
    // With nothing pending now, the next job to appear on the loop comes from the close below.
    ASSERT_FALSE(v.loop->hasPending());
    helper.close();
    // The end of the stream is posted to the queue, not yet run.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // pumpUntil would run the close, so this loop only waits. The generation is read before
    // hasPending is checked, so a job posted between the check and the wait still wakes it.
    for (auto seen = v.signal->generation(); !v.loop->hasPending() && std::chrono::steady_clock::now() < until;
         seen = v.signal->generation()) {
        v.signal->waitPast(seen, until);
    }
    ASSERT_TRUE(v.loop->hasPending());
    // Sent without running the loop first, so the request is queued behind the close.
    send(*client, "behind", msg::ping{}, 60s);
    v.loop->runUntilIdle();
    ASSERT_TRUE(v.pumpUntil([&] { return closes == 1; }));
    settle();
    EXPECT_EQ(calls["behind"], 1);
    EXPECT_EQ(text("behind"), "error closed");
    EXPECT_FALSE(v.loop->hasPending());
}

// A request made on the channel's queue itself (here from onPush) is sent at once, and ends
// once with its reply, its timer gone with it.
TEST_F(ControlClientTest, ARequestMadeOnTheChannelQueueIsSentAtOnce) {
    auto client = connected();
    std::size_t pendingAtPush = 0;
    client->setOnPush([&](const Message&) {
        EXPECT_TRUE(v.queue->isCurrent());
        send(*client, "from push", msg::ping{}, 60s);
        // Read right after the send, still inside onPush: the request is registered before
        // request() returns.
        pendingAtPush = client->pendingCount();
    });
    helper.send(encodeEnvelope(Envelope{0, msg::pong{}}));
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(pendingAtPush, 1u);
    EXPECT_EQ(envelopeOf(helper.frames().back()).id, 1u);
    reply(1, msg::pong{});
    ASSERT_TRUE(v.pumpUntil([&] { return calls["from push"] == 1; }));
    EXPECT_EQ(text("from push"), "pong");
    EXPECT_FALSE(v.loop->hasPending());
}

TEST_F(ControlClientTest, UndecodableFramesAreDropped) {
    auto client = connected();
    send(*client, "a", msg::ping{});
    ASSERT_TRUE(waitForFrames(1));
    // Not JSON, then a message with two kinds, then one with no message. The last two carry the id
    // of the pending request, which must survive them and take the valid reply that follows.
    helper.send("not json");
    helper.send(R"({"id":1,"message":{"pong":{},"ping":{}}})");
    helper.send(R"({"id":1})");
    reply(1, msg::pong{});
    ASSERT_TRUE(v.pumpUntil([&] { return results.count("a") > 0; }));
    EXPECT_EQ(text("a"), "pong");
    EXPECT_TRUE(pushes.empty());
    EXPECT_FALSE(client->channel()->isClosed());
}

TEST_F(ControlClientTest, ManyOverlappingRequestsFromManyThreadsAreAllMatched) {
    auto client = connected();
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                // The completions fill the maps without a lock. They run only when the test thread
                // pumps the loop, which it does after joining the threads.
                client->request(msg::linkOpen{key}, 60s, [this, key](Result<Reply> r) {
                    ++calls[key];
                    results.insert_or_assign(key, std::move(r));
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(v.pumpUntil([&] { return results.size() == kThreads * kEach; }));
    for (const auto& [key, r] : results) {
        EXPECT_EQ(calls[key], 1);
        // The echo handler returns the text of linkOpen, so a reply matched to the wrong request
        // would show a different key here.
        EXPECT_EQ(text(key), key);
    }
    std::set<std::uint32_t> ids;
    for (const auto& f : helper.frames()) ids.insert(envelopeOf(f).id);
    // 4 threads with 50 requests each must give 200 distinct ids, so no two threads were handed
    // the same one.
    EXPECT_EQ(ids.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(ids.count(0), 0u);
}

// With no queue given, frames are read, decoded and matched on the network thread: pushes
// reach onPush there in the order sent, and replies still complete on the loop, in order.
TEST_F(ControlClientTest, OnTheNetworkThreadPushesAndRepliesKeepTheirOrder) {
    // Replaces echo: each linkOpen is answered with a push and then its reply, so the order of the
    // two can be checked for every request.
    helper.setHandler([](const std::string& frame, const MessageChannelPtr& channel) {
        auto in = tryDecodeEnvelope(frame);
        if (!in) return;
        const auto* open = in->message.get<msg::linkOpen>();
        if (!open) return;
        channel->sendData(encodeEnvelope(Envelope{0, msg::failure{"push " + open->value}}));
        channel->sendData(encodeEnvelope(Envelope{in->id, msg::failure{open->value}}));
    });
    auto client =
        ControlClient::create(v.main, helper.endpoint(), kDeviceID, keyOf(7), TLSVariant::tls12EcdhePsk, false);
    std::mutex seenLock;
    std::vector<std::string> pushed;
    // The handler runs on the network thread, so it only notes a wrong queue under the lock, and
    // the test thread checks the flag at the end.
    bool pushOffTheQueue = false;
    client->setOnPush([&](const Message& m) {
        std::lock_guard guard(seenLock);
        if (!client->queue()->isCurrent()) pushOffTheQueue = true;
        if (const auto* f = m.get<msg::failure>()) pushed.push_back(f->value);
    });
    std::optional<Result<void>> setup;
    client->connect([&](Result<void> r) { setup.emplace(r); });
    ASSERT_TRUE(v.pumpUntil([&] { return setup.has_value(); }));
    ASSERT_TRUE(setup->ok()) << setup->error();

    constexpr int kRequests = 40;
    std::vector<std::string> replied;
    for (int i = 0; i < kRequests; ++i) {
        client->request(msg::linkOpen{std::to_string(i)}, 10s, [&](Result<Reply> r) {
            EXPECT_TRUE(v.loop->isCurrent());
            replied.push_back(r.ok() ? std::string(r.value().message.get<msg::failure>()->value) : r.error().description());
        });
    }
    // Waiting for the replies is enough. Each push was sent ahead of its reply and is handled in
    // that order, so when the last reply completes, the pushes have been recorded.
    ASSERT_TRUE(v.pumpUntil([&] { return replied.size() == std::size_t(kRequests); }));
    std::vector<std::string> expectedReplies, expectedPushes;
    for (int i = 0; i < kRequests; ++i) {
        expectedReplies.push_back(std::to_string(i));
        expectedPushes.push_back("push " + std::to_string(i));
    }
    EXPECT_EQ(replied, expectedReplies);
    std::lock_guard guard(seenLock);
    EXPECT_EQ(pushed, expectedPushes);
    EXPECT_FALSE(pushOffTheQueue);
    EXPECT_EQ(client->pendingCount(), 0u);
}

// Checks what create() sets up by default. connect is not called, so nothing has to listen on the
// endpoint.
TEST(ControlClientSetup, RunsOnItsOwnChannelQueue) {
    auto loop = ManualLoop::create();
    DiscoveredEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = 9;
    auto client = ControlClient::create(loop, endpoint, kDeviceID, keyOf(7), TLSVariant::tls12EcdhePsk, false);
    EXPECT_EQ(client->queue()->label(), "brevanto.channel");
    EXPECT_EQ(client->channel()->maximumFrameSize(), MessageChannel::kDefaultMaximumFrameSize);
    // Agrees with HandshakeFailsConnect, where the channel is still open after a failed setup and
    // closing it is up to the caller.
    EXPECT_FALSE(client->channel()->closesOnSetupFailure());
}

}  // namespace
}  // namespace brevanto
