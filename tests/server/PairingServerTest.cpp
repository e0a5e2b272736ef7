// The server's pairing connections over loopback, with a phone made of PairingInitiator.
// Timers run on the loop's virtual time; the sockets are real.

#include "ServerTestSupport.h"
#include "../hostile/RawPeer.h"

namespace brevanto::test {
namespace {

// Drives the server's pairing exchange from the phone's side and checks three views of it: the
// frames the phone gets, the reports made to the owner, and the log. Each test connects a phone,
// usually takes it through start, offer and reveal until a code is shown, then confirms, declines,
// stalls or misbehaves. The server's callbacks append to two lists that tests read by position and
// count, so both order and number of reports matter. Virtual time moves only when a test steps it,
// so a delayed close or timeout has to be stepped to, while socket traffic has to be pumped for.
class PairingServerTest : public ServerFixture {
protected:
    void SetUp() override {
        makeServer({}, true);
        // An engaged optional means a code is shown or its state has changed; an empty one means
        // it is dismissed. Both kinds are stored, so the list is the full history of what the
        // owner's panel was told.
        server->setOnPairingRequest([this](const std::optional<PairingRequest>& request) { requests.push_back(request); });
        server->setOnPaired([this](const PairingResult& result) { paired.push_back(result); });
        server->start();
        // The port is known only once the loop has run, and connectPairing() dereferences it, so
        // no test body may begin before it is there.
        ASSERT_TRUE(pumpUntil([&] { return server->pairingPort().has_value(); }));
    }

    // at() throws when the frame has not arrived, so callers first pump until the frame count
    // covers the index.
    static PairingMessage frameAt(const TestPhone& phone, std::size_t index) {
        return PairingMessage::decode(phone.frames().at(index));
    }
    // A frame that is no rejection comes back as its case name in angle brackets, so a failed
    // comparison shows what arrived instead of dereferencing null.
    static std::string rejectionAt(const TestPhone& phone, std::size_t index) {
        auto message = frameAt(phone, index);
        auto* rejected = message.get<PairingMessage::rejected>();
        return rejected ? rejected->reason : "<" + std::string(message.caseName()) + ">";
    }

    // Connects, sends the start and the reveal, and waits until the owner is shown the code.
    TestPhone& runToCode(PairingInitiator& initiator) {
        // The fixture owns the phone through a unique_ptr, so this reference stays valid when
        // later connections make the list of phones grow. It ends with TearDown().
        auto& phone = connectPairing();
        // The checks here are EXPECT because ASSERT returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(pumpUntil([&] { return phone.ready(); }));
        phone.send(initiator.start());
        EXPECT_TRUE(pumpUntil([&] { return phone.frames().size() == 1; }));
        // Earlier attempts in the same test leave their reports in the list, so the wait is for
        // one more than now and not for a fixed count.
        const std::size_t before = requests.size();
        phone.send(initiator.handle(frameAt(phone, 0)));
        EXPECT_TRUE(pumpUntil([&] { return requests.size() == before + 1; })) << log.dump();
        return phone;
    }

    // A zero length closes the server's channel; since frames are read in order, it marks
    // that everything sent before it has been handled.
    void sendMarker(TestPhone& phone) { phone.channel->connection()->send(Bytes{0, 0, 0, 0}); }

    // One attempt that shows a code and then fails on a wrong confirmation.
    void failOnce(const std::string& deviceID) {
        PairingInitiator initiator(deviceID, "Mallory");
        auto& phone = runToCode(initiator);
        // This confirmation does not come from the initiator's code, so the server answers
        // "failed". It then closes without any step of virtual time, unlike after a decline or a
        // busy answer, where tests step 200 ms.
        phone.send(PairingMessage{PairingMessage::confirm{Bytes(32, 0)}});
        ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
        // Frame 0 is the offer and frame 1 the rejection; a wrong confirmation gets exactly one
        // answer.
        ASSERT_EQ(phone.frames().size(), 2u);
        EXPECT_EQ(rejectionAt(phone, 1), "failed");
    }

    // Reports in the order they came. A plain pairing leaves three: code shown, code matched,
    // dismissed.
    std::vector<std::optional<PairingRequest>> requests;
    std::vector<PairingResult> paired;
};

TEST_F(PairingServerTest, ConfirmThenAllowPairsWithTheSameKeyOnBothEnds) {
    PairingInitiator initiator("PHONE-1", "Anna's iPhone");
    auto& phone = runToCode(initiator);

    ASSERT_TRUE(requests.back());
    // A copy, since the next report may reallocate the list and a reference into it would dangle.
    const PairingRequest shown = *requests.back();
    EXPECT_EQ(shown.deviceID, "PHONE-1");
    EXPECT_EQ(shown.deviceName, "Anna's iPhone");
    EXPECT_EQ(shown.code, *initiator.code());
    EXPECT_FALSE(shown.codeMatched);
    // Exact equality works because virtual time has not moved since the code was shown.
    EXPECT_EQ(shown.expires, loop->wallNow() + std::chrono::seconds(120));
    // The message needs a name: get() gives a pointer into it, which would dangle if the message
    // were a temporary.
    const PairingMessage first = frameAt(phone, 0);
    auto* offer = first.get<PairingMessage::offer>();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->helperID, "HELPER-1");
    EXPECT_EQ(offer->helperName, "Test Mac");

    phone.send(initiator.confirm(initiator.code()->digits()));
    // A valid confirmation does not pair by itself. It repeats the request with codeMatched set,
    // and the owner still has to allow it.
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2; }));
    ASSERT_TRUE(requests[1]);
    EXPECT_TRUE(requests[1]->codeMatched);
    EXPECT_EQ(requests[1]->code, shown.code);
    EXPECT_TRUE(paired.empty());  // waits for the user

    server->allowPairing();
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    const PairingResult phoneSide = initiator.finish(frameAt(phone, 1));
    EXPECT_EQ(phoneSide.peerID, "HELPER-1");
    // There is no wait here on purpose: by the time the phone has its accepting frame, the server
    // must already have reported the pairing.
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].peerID, "PHONE-1");
    EXPECT_EQ(paired[0].peerName, "Anna's iPhone");
    EXPECT_EQ(paired[0].key, phoneSide.key);
    EXPECT_EQ(paired[0].key.size(), 32u);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[2]);

    // The close after a success is due by 500 ms, stepped here as 499 + 1. It must not be logged
    // as an ended attempt, the line that goes with a counted failure in other tests.
    loop->advanceBy(milliseconds(499));
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    loop->advanceBy(milliseconds(1));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    EXPECT_EQ(requests.size(), 3u);  // the later close dismisses nothing more

    EXPECT_TRUE(log.hasPrefix("[pairing] incoming from 127.0.0.1:"));
    EXPECT_TRUE(log.has("[pairing] connection ready"));
    EXPECT_TRUE(log.has("[pairing] code shown for Anna's iPhone"));
    EXPECT_TRUE(log.has("[pairing] paired with Anna's iPhone (PHONE-1)"));
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    // The code never reaches the log.
    for (const auto& line : log.all()) EXPECT_EQ(line.find(std::string(shown.code.digits())), std::string::npos) << line;
}

TEST_F(PairingServerTest, AllowBeforeConfirmFinishesOnTheConfirmation) {
    PairingInitiator initiator("PHONE-2", " \t ");
    auto& phone = runToCode(initiator);
    ASSERT_TRUE(requests.back());
    // A name of nothing but white space is shown as "iPhone", so the owner never sees a blank
    // name; the same fallback appears in the pairing result and the log.
    EXPECT_EQ(requests.back()->deviceName, "iPhone");

    server->allowPairing();
    // Draining the loop gives a premature pairing the chance to show up; without it the empty list
    // would prove nothing.
    loop->runUntilIdle();
    EXPECT_TRUE(paired.empty());
    phone.send(initiator.confirm(initiator.code()->digits()));
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    EXPECT_EQ(initiator.finish(frameAt(phone, 1)).key, paired.at(0).key);
    EXPECT_EQ(paired[0].peerName, "iPhone");
    // No codeMatched report: the code was shown, then dismissed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0]->codeMatched);
    EXPECT_FALSE(requests[1]);
    EXPECT_TRUE(log.has("[pairing] paired with iPhone (PHONE-2)"));
}

TEST_F(PairingServerTest, DeclineRejectsAndCountsNothing) {
    PairingInitiator initiator("PHONE-3", "Bob");
    auto& phone = runToCode(initiator);

    server->declinePairing();
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    EXPECT_EQ(rejectionAt(phone, 1), "declined");
    // The rejection is sent at once, but the panel's dismissal waits for the close 200 ms later,
    // so only the original report is in the list yet.
    EXPECT_EQ(requests.size(), 1u);  // dismissed by the close
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1]);
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    EXPECT_TRUE(paired.empty());
}

TEST_F(PairingServerTest, NothingPairsAConnectionThatWasDeclined) {
    PairingInitiator initiator("PHONE-4", "Eve");
    auto& phone = runToCode(initiator);

    server->declinePairing();
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    // The late approval is drained while the declined connection is still open, so it is tested
    // against a live attempt and not a missing one.
    server->allowPairing();
    loop->runUntilIdle();
    // A valid confirmation inside the 0.2 s before the close.
    phone.send(initiator.confirm(initiator.code()->digits()));
    sendMarker(phone);
    // Virtual time has not moved since the decline, so it is the marker that closes the
    // connection, which proves that the confirmation before it was read.
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    server->allowPairing();
    loop->runUntilIdle();

    EXPECT_TRUE(paired.empty());
    // Just the offer and the rejection: neither approval nor the valid confirmation drew a further
    // answer.
    EXPECT_EQ(phone.frames().size(), 2u);
    for (const auto& request : requests) {
        if (request) {
            EXPECT_FALSE(request->codeMatched);
        }
    }
    EXPECT_FALSE(log.hasPrefix("[pairing] paired with"));
}

TEST_F(PairingServerTest, WrongConfirmationsCountOnceEachUntilTheLockOutAndItsEnd) {
    // Each failure uses another device ID, M0 to M3, so the count is shown to run across phones
    // and not per phone.
    for (int i = 0; i < 4; ++i) failOnce("M" + std::to_string(i));
    EXPECT_EQ(log.count("[pairing] error: badConfirmation"), 4u) << log.dump();
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));

    // Four failures: a fifth attempt is still served, and is the fifth failure.
    failOnce("M4");

    // A phone with no failures of its own is refused too. Its start never gets an offer, so the
    // same initiator can send its start again on the later connections.
    PairingInitiator refused("PHONE-5", "Ann");
    auto& locked = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return locked.ready(); }));
    locked.send(refused.start());
    ASSERT_TRUE(pumpUntil([&] { return locked.frames().size() == 1; }));
    EXPECT_EQ(rejectionAt(locked, 0), "tooManyAttempts");
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return locked.closed(); }));

    // The failures happened at 0 s, as failOnce() steps no time. This start comes at 0.2 + 599 =
    // 599.2 s, still inside the 600 s. The next comes at 599.2 + 0.2 + 1 = 600.4 s and is served,
    // which also shows that refused starts do not prolong the lock-out.
    loop->advanceBy(seconds(599));
    auto& stillLocked = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return stillLocked.ready(); }));
    stillLocked.send(refused.start());
    ASSERT_TRUE(pumpUntil([&] { return stillLocked.frames().size() == 1; }));
    EXPECT_EQ(rejectionAt(stillLocked, 0), "tooManyAttempts");
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return stillLocked.closed(); }));

    loop->advanceBy(seconds(1));  // the failures are now more than 600 s old
    auto& served = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return served.ready(); }));
    served.send(refused.start());
    ASSERT_TRUE(pumpUntil([&] { return served.frames().size() == 1; }));
    EXPECT_TRUE(frameAt(served, 0).is<PairingMessage::offer>());
    // Five errors for five wrong confirmations: the two refusals were not logged as errors.
    EXPECT_EQ(log.countPrefix("[pairing] error: "), 5u);
}

TEST_F(PairingServerTest, AFifthOpenConnectionIsRefused) {
    // Four hosts, since one host may only hold two.
    RawPeers four;
    for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<RawPeer>(*server->pairingPort(), "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(pumpUntil([&] { return log.countPrefix("[pairing] connection ready") == 4; }));

    auto& fifth = connectPairing();
    // The refusal can reach the phone before or after its setup is reported, so either outcome is
    // accepted.
    ASSERT_TRUE(pumpUntil([&] { return fifth.closed() || fifth.setupFailed(); }));
    EXPECT_EQ(log.countPrefix("[pairing] refused from 127.0.0.1:"), 1u) << log.dump();
    // all() returns a new vector on each call, so the iterators below must come from one named
    // copy.
    const auto lines = log.all();
    const auto refusal = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("[pairing] refused", 0) == 0; });
    ASSERT_NE(refusal, lines.end());
    EXPECT_NE(refusal->find(": too many open pairing connections"), std::string::npos);
    EXPECT_EQ(log.countPrefix("[pairing] incoming from"), 4u);

    // One goes (closed by the server, so its close handling has run once the peer sees the
    // end); there is room for another.
    four[0]->send(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(pumpUntil([&] { return four[0]->closedByPeer(); }));
    auto& sixth = connectPairing();
    // ready() alone would not do, as a connection about to be refused may also report it; the
    // fifth "incoming" line shows that the server took this one in.
    ASSERT_TRUE(pumpUntil([&] { return sixth.ready() && log.countPrefix("[pairing] incoming from") == 5; })) << log.dump();
    EXPECT_EQ(log.countPrefix("[pairing] refused"), 1u);
}

TEST_F(PairingServerTest, OversizedFrameClosesButUndecodableDoesNot) {
    PairingInitiator initiator("PHONE-6", "Zed");
    auto& phone = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    phone.send("garbage");
    phone.send(std::string(4096, 'x'));  // the largest frame is read, and undecodable
    phone.send(initiator.start());
    // The first frame back is the offer, so the two unreadable messages got no answer and did not
    // disturb the start that followed.
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 1; }));
    EXPECT_TRUE(frameAt(phone, 0).is<PairingMessage::offer>());
    EXPECT_TRUE(log.has("[pairing] undecodable message (7 bytes)")) << log.dump();
    EXPECT_TRUE(log.has("[pairing] undecodable message (4096 bytes)")) << log.dump();

    phone.send(initiator.handle(frameAt(phone, 0)));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }));
    // One byte over the 4096 that were still read above. The code is on show by now, so this close
    // counts as an ended attempt.
    phone.send(std::string(4097, '{'));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2; }));
    EXPECT_FALSE(requests[1]);
    EXPECT_EQ(log.count("[pairing] attempt ended without confirmation"), 1u);
}

TEST_F(PairingServerTest, ConnectionWithoutStartClosesAfterTenSeconds) {
    auto& phone = connectPairing();
    // The server's own log line is awaited too, because its timer belongs to its end of the
    // connection; stepping before that end is ready could miss the limit by a millisecond.
    ASSERT_TRUE(pumpUntil([&] { return phone.ready() && log.has("[pairing] connection ready"); }));
    loop->advanceBy(milliseconds(9999));
    EXPECT_FALSE(log.has("[pairing] closed: no start within 10 s"));
    loop->advanceBy(milliseconds(1));
    EXPECT_TRUE(log.has("[pairing] closed: no start within 10 s"));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    EXPECT_TRUE(requests.empty());
}

TEST_F(PairingServerTest, AnUnconfirmedCodeExpiresFromAcceptanceAndCountsOnce) {
    PairingInitiator initiator("PHONE-7", "Slow");
    auto& phone = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
    phone.send(initiator.start());
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 1; }));
    // A slow reveal, just within the time a phone has for it.
    loop->advanceBy(BrevantoServer::kRevealTimeout - milliseconds(1));
    phone.send(initiator.handle(frameAt(phone, 0)));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }));
    EXPECT_EQ(requests[0]->expires, loop->wallNow() + std::chrono::seconds(120));

    // The reveal came 9,999 ms after acceptance, so this step reaches 119,999 ms and the next
    // millisecond completes 120,000.
    loop->advanceBy(milliseconds(110000));
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    loop->advanceBy(milliseconds(1));  // 120 s after acceptance, not after the reveal
    ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 2; }));
    EXPECT_EQ(rejectionAt(phone, 1), "expired");
    // Expiry sends the rejection first; the attempt is logged as ended only with the close 200 ms
    // later, and then once.
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    EXPECT_EQ(log.count("[pairing] attempt ended without confirmation"), 1u);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1]);
}

TEST_F(PairingServerTest, ASecondPhoneIsBusyWhileTheFirstContinues) {
    PairingInitiator first("PHONE-8", "First");
    auto& a = runToCode(first);

    PairingInitiator second("PHONE-9", "Second");
    auto& b = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return b.ready(); }));
    b.send(second.start());
    ASSERT_TRUE(pumpUntil([&] { return b.frames().size() == 1; }));
    EXPECT_EQ(rejectionAt(b, 0), "busy");
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return b.closed(); }));
    // The owner hears nothing of the busy phone, and the code on show stays up.
    EXPECT_EQ(requests.size(), 1u);

    a.send(first.confirm(first.code()->digits()));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2; }));
    EXPECT_TRUE(requests[1]->codeMatched);
    EXPECT_EQ(requests[1]->deviceID, "PHONE-8");
}

TEST_F(PairingServerTest, TheSamePhoneReconnectingReplacesItsOldAttempt) {
    PairingInitiator firstTry("PHONE-10", "Carol");
    auto& old = runToCode(firstTry);

    PairingInitiator secondTry("PHONE-10", "Carol");
    auto& fresh = runToCode(secondTry);
    // No time is stepped, so the old connection is closed at once and not after the 200 ms that
    // follow a rejection.
    ASSERT_TRUE(pumpUntil([&] { return old.closed(); }));
    // Shown, dismissed by the old connection's close, shown again for the new one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[1]);
    ASSERT_TRUE(requests[2]);
    EXPECT_EQ(requests[2]->code, *secondTry.code());
    // The old attempt counts: reconnecting is no way round the lock-out.
    EXPECT_EQ(log.count("[pairing] attempt ended without confirmation"), 1u);

    fresh.send(secondTry.confirm(secondTry.code()->digits()));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 4; }));
    server->allowPairing();
    ASSERT_TRUE(pumpUntil([&] { return paired.size() == 1 && fresh.frames().size() == 2; }));
    EXPECT_EQ(paired[0].key, secondTry.finish(PairingMessage::decode(fresh.frames().at(1))).key);
}

TEST_F(PairingServerTest, TurningPairingOffDismissesTheCodeAndClosesTheConnection) {
    PairingInitiator initiator("PHONE-11", "Dave");
    auto& phone = runToCode(initiator);

    server->setPairingWanted(false);
    ASSERT_EQ(requests.size(), 2u);  // dismissed on the caller's thread
    EXPECT_FALSE(requests[1]);
    EXPECT_TRUE(log.has("[server] pairing off"));
    EXPECT_FALSE(server->pairingPort());
    // The port and the code are gone when the call returns, but closing the socket and withdrawing
    // the advertised service still take turns of the loop, so both are pumped for.
    ASSERT_TRUE(pumpUntil([&] { return phone.closed(); }));
    EXPECT_EQ(log.count("[pairing] attempt ended without confirmation"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return registered("_brevantopair._tcp").empty(); }));

    server->setPairingWanted(true);
    ASSERT_TRUE(pumpUntil([&] { return server->pairingPort().has_value(); }));
    EXPECT_TRUE(log.has("[server] pairing on"));
}

TEST_F(PairingServerTest, ReconnectsOfOnePhoneCountUntilTheLockOut) {
    // Each new connection of the same phone ends the last one's attempt, which counts: after
    // five, the phone is locked out like any other.
    for (int i = 0; i < 6; ++i) {
        PairingInitiator initiator("PHONE-R", "Spammer");
        // Ignoring the returned phone does not close it: the fixture keeps it, so each attempt
        // stays open until the next start of the same phone replaces it. Six runs thus end five
        // attempts and show six codes.
        runToCode(initiator);
    }
    EXPECT_EQ(log.count("[pairing] attempt ended without confirmation"), 5u) << log.dump();
    EXPECT_EQ(log.countPrefix("[pairing] code shown for"), 6u);

    PairingInitiator again("PHONE-R", "Spammer");
    auto& locked = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return locked.ready(); }));
    locked.send(again.start());
    ASSERT_TRUE(pumpUntil([&] { return locked.frames().size() == 1; })) << log.dump();
    // The sixth attempt is still open, yet this start does not replace it: the lock-out is what
    // decides the answer.
    EXPECT_EQ(rejectionAt(locked, 0), "tooManyAttempts");
    EXPECT_EQ(log.countPrefix("[pairing] code shown for"), 6u);
}

TEST_F(PairingServerTest, ConfirmationsBeforeACodeCountNothing) {
    // Five phones that confirm before any code exists, one of them before it even started:
    // each is turned away, and none counts towards the lock-out.
    for (int i = 0; i < 5; ++i) {
        PairingInitiator initiator("C" + std::to_string(i), "Early");
        auto& phone = connectPairing();
        ASSERT_TRUE(pumpUntil([&] { return phone.ready(); }));
        // Phone C0 skips the start, so its only frame is the rejection; the others have an offer
        // before it. That is why the check below reads the last frame and not a fixed index.
        if (i > 0) {
            phone.send(initiator.start());
            ASSERT_TRUE(pumpUntil([&] { return phone.frames().size() == 1; }));
        }
        phone.send(PairingMessage{PairingMessage::confirm{Bytes(32, 0)}});
        ASSERT_TRUE(pumpUntil([&] { return phone.closed(); })) << log.dump();
        EXPECT_EQ(rejectionAt(phone, phone.frames().size() - 1), "failed");
    }
    EXPECT_EQ(log.count("[pairing] error: outOfOrder"), 5u) << log.dump();

    // Five counted failures would lock everyone out, so reaching a code here proves that none of
    // the five was counted.
    PairingInitiator honest("PHONE-H", "Honest");
    auto& phone = runToCode(honest);
    EXPECT_TRUE(frameAt(phone, 0).is<PairingMessage::offer>());
}

TEST_F(PairingServerTest, AStartWithoutARevealClosesAfterTenSecondsAndFreesPairing) {
    PairingInitiator silent("PHONE-S", "Silent");
    auto& a = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return a.ready(); }));
    a.send(silent.start());
    ASSERT_TRUE(pumpUntil([&] { return a.frames().size() == 1; }));

    // Meanwhile every other phone is busy.
    PairingInitiator other("PHONE-O", "Other");
    auto& b = connectPairing();
    ASSERT_TRUE(pumpUntil([&] { return b.ready(); }));
    b.send(other.start());
    ASSERT_TRUE(pumpUntil([&] { return b.frames().size() == 1; }));
    EXPECT_EQ(rejectionAt(b, 0), "busy");
    loop->advanceBy(milliseconds(200));
    ASSERT_TRUE(pumpUntil([&] { return b.closed(); }));

    // 200 ms have passed since the start, so this step ends at 200 + 9,799 = 9,999 ms and the next
    // millisecond reaches the 10 s limit.
    loop->advanceBy(BrevantoServer::kRevealTimeout - milliseconds(201));
    EXPECT_FALSE(log.has("[pairing] closed: no reveal within 10 s"));
    loop->advanceBy(milliseconds(1));
    EXPECT_TRUE(log.has("[pairing] closed: no reveal within 10 s"));
    ASSERT_TRUE(pumpUntil([&] { return a.closed(); }));
    // No code was ever shown, so the silent phone costs no failure and the owner saw nothing.
    EXPECT_FALSE(log.hasPrefix("[pairing] attempt ended"));
    EXPECT_TRUE(requests.empty());

    PairingInitiator third("PHONE-T", "Third");
    runToCode(third);
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(PairingServerTest, AConnectionThatIsGoneLeavesNoTimerBehind) {
    RawPeer peer(*server->pairingPort());
    ASSERT_TRUE(pumpUntil([&] { return log.has("[pairing] connection ready"); }));
    // A zero length makes the server close; its close handling has run once the peer sees the end.
    peer.send(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(pumpUntil([&] { return peer.closedByPeer(); }));
    // Steps past the point where the start timer would have fired. Had it outlived its connection,
    // it would have written the line checked next.
    loop->advanceBy(BrevantoServer::kPairingExpiry);
    EXPECT_FALSE(log.has("[pairing] closed: no start within 10 s")) << log.dump();
}

}  // namespace
}  // namespace brevanto::test
