/*
 * Drives the pairing card through the panel's view: a test puts a request into the model's pairing
 * value, lets the view settle, then reads the card's labels or clicks its buttons. Expiry times
 * are taken from the fake loop's wall clock, so advance runs the countdown without real waiting.
 * The view has to be made before the card is touched, because the helpers dereference it
 * unchecked. What reached the server is read from the recorded calls, and a derived fixture
 * repeats the clicks with no server at all.
 */
#include <gtest/gtest.h>

#include "PanelFixture.h"
#include "controls/PillButton.h"
#include "panel/PairingCard.h"

namespace brevanto::testing {
namespace {

class PairingCardTest : public PanelFixture {
protected:
    PairingRequest request(double secondsLeft, bool matched = false, const std::string& code = "012345") {
        // Keeps the fraction of a second, which a cast to whole seconds would drop: 119.6 has to
        // stay 119.6 for the hint test. A negative value gives a request that has already expired.
        const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(secondsLeft));
        return PairingRequest{"phone-1", "Ada's iPhone", PairingCode(code), fixture.fakes.loop->wallNow() + left, matched};
    }
    PairingCard& card() { return *view->pairingCard(); }
    QString countdown() { return card().codeRow()->countdown(); }
};

TEST_F(PairingCardTest, TheCountdownStartsAtTheTimeLeftAndTicksEverySecond) {
    makeView();
    model->pairing.set(request(120));
    settle();
    EXPECT_EQ(countdown(), "valid for 2:00");
    advance(std::chrono::seconds(1));
    EXPECT_EQ(countdown(), "valid for 1:59");
    advance(std::chrono::seconds(59));
    EXPECT_EQ(countdown(), "valid for 1:00");
    // It stops at 0:00 and stays there while the request lasts.
    advance(std::chrono::seconds(75));
    // 60 seconds were left and 75 have passed, so the expiry lies 15 seconds back and the text is
    // held at zero. The timer still runs at that point: it is tied to the request, not to the time
    // left.
    EXPECT_EQ(countdown(), "valid for 0:00");
    EXPECT_TRUE(card().ticking());

    // The timer goes with the card.
    model->pairing.set(std::nullopt);
    settle();
    EXPECT_TRUE(card().isHidden());
    EXPECT_FALSE(card().ticking());
}

TEST_F(PairingCardTest, AnExpiredCodeShowsNoTimeLeft) {
    makeView();
    // Here the expiry is in the past when the card first sees it, so zero has to come from the
    // first display and not from ticking down.
    model->pairing.set(request(-30));
    settle();
    EXPECT_EQ(countdown(), "valid for 0:00");
}

TEST_F(PairingCardTest, TheCodeKeepsItsLeadingZerosInTwoGroupsAndIsSpelledOut) {
    makeView();
    model->pairing.set(request(120, false, "012345"));
    settle();
    // A code that went through a number on its way would lose the 0 and show five digits.
    EXPECT_EQ(card().codeRow()->shownCode(), "012 345");
    EXPECT_EQ(card().codeRow()->accessibleName(), "0 1 2 3 4 5");
    EXPECT_EQ(card().title()->text(), "Ada's iPhone wants to connect");
}

TEST_F(PairingCardTest, AProvedCodeChangesOnlyTheHint) {
    makeView();
    model->pairing.set(request(120));
    settle();
    EXPECT_EQ(card().hint()->text(), "Type the code on the iPhone, then allow.");
    const QString title = card().title()->text();
    const QString code = card().codeRow()->shownCode();
    // 120 seconds less these 0.4 are the 119.6 of the next request, so both requests expire at the
    // same moment and differ only in matched.
    advance(std::chrono::milliseconds(400));

    model->pairing.set(request(119.6, true));
    settle();
    EXPECT_EQ(card().hint()->text(), "The code is right. Allow this iPhone?");
    EXPECT_EQ(card().title()->text(), title);
    EXPECT_EQ(card().codeRow()->shownCode(), code);
    // 119.6 seconds must not be cut down to 119, which would show 1:59.
    EXPECT_EQ(countdown(), "valid for 2:00");
}

TEST_F(PairingCardTest, DeclineTellsTheServerAndHidesTheCardAtOnce) {
    makeView();
    model->pairing.set(request(120));
    settle();
    click(card().declineButton());
    EXPECT_TRUE(recorded("server.declinePairing"));
    // The test waits for nothing after the click: the request is dropped without an answer from
    // the server.
    EXPECT_FALSE(model->pairing->has_value());
    EXPECT_TRUE(card().isHidden());
}

TEST_F(PairingCardTest, AllowTellsTheServerAndTheCardStaysUntilThePairingEnds) {
    makeView();
    model->pairing.set(request(120));
    settle();
    click(card().allowButton());
    EXPECT_TRUE(recorded("server.allowPairing"));
    EXPECT_TRUE(model->pairing->has_value());
    EXPECT_FALSE(card().isHidden());
    // Both buttons stay usable while the request lasts, so the user can still decline after
    // allowing.
    EXPECT_TRUE(card().allowButton()->isEnabled());
    EXPECT_TRUE(card().declineButton()->isEnabled());
}

class PairingCardWithoutServerTest : public PairingCardTest {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which prepares the model; the test then asserts that
        // there is no server.
        startModel = false;
        PairingCardTest::SetUp();
    }
};

TEST_F(PairingCardWithoutServerTest, DeclineOnlyHidesTheCardAndAllowDoesNothing) {
    ASSERT_EQ(model->server(), nullptr);
    makeView();
    model->pairing.set(request(120));
    settle();
    // Allow is clicked first because declining removes the request, and nothing would be left to
    // allow.
    click(card().allowButton());
    EXPECT_TRUE(model->pairing->has_value());
    click(card().declineButton());
    EXPECT_FALSE(model->pairing->has_value());
    EXPECT_TRUE(card().isHidden());
    EXPECT_FALSE(recorded("server.allowPairing"));
    EXPECT_FALSE(recorded("server.declinePairing"));
}

}  // namespace
}  // namespace brevanto::testing
