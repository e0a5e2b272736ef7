/*
 * Feeds LocalApproval JSON text through received(), as a client would, then checks the replies
 * kept per client, the model's pairing state and the calls the fake server recorded. Pairing
 * requests come from the other side, through model->pairingRequested(), and reach a client once it
 * has sent the watch message. Answers are judged against the request the model holds at that
 * moment. The clock is virtual, so expiry is tested by advancing it rather than by waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "ModelFakes.h"
#include "core/app/LocalApproval.h"
#include "core/model/HelperModel.h"
#include "core/model/PairingAnswers.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

constexpr LocalApproval::Client kApprover = 1;
constexpr LocalApproval::Client kOther = 2;

// The approver's side on the model's virtual clock: the fake server records allow and decline,
// and every line the helper sends is kept per client, parsed.
class LocalApprovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed start of 1,000,000 s lets a test compare an expiry with an exact number. It is
        // set before the model exists, so nothing done at start sees another time.
        fakes.loop->setWallTime(WallTime{} + std::chrono::seconds(1'000'000));
        model = fakes.makeModel();
        model->start();
        settle();
        // Each line is parsed as it arrives, so output that is not valid JSON throws here instead
        // of being stored.
        approval = LocalApproval::create(
            model, [this](LocalApproval::Client client, const std::string& line) { sent[client].push_back(json::parse(line)); },
            [this] {
                // Counts each ask, also those answered with false. hasPanel is read at the time of
                // the call, so a test can change it between two messages.
                ++panelAsks;
                return hasPanel;
            });
        // Drops what starting up recorded, so that serverHeard() speaks only of what the test
        // itself caused.
        fakes.recorder->clear();
    }
    void settle() { fakes.loop->runUntilIdle(); }

    // The expiry is 120 s after the current virtual time, not after the start: a request made once
    // the clock has moved 5 s ends at 1,000,125 s.
    PairingRequest request(const char* digits, bool matched = false) {
        return PairingRequest{"phone-9", "Ada's iPhone", PairingCode(digits),
                              fakes.loop->wallNow() + std::chrono::seconds(120), matched};
    }
    void say(LocalApproval::Client client, const json& message) { approval->received(client, message.dump()); }
    // A client that has heard nothing yields a JSON null, on which contains() is false; back() on
    // an empty vector would be undefined.
    json last(LocalApproval::Client client) { return sent[client].empty() ? json() : sent[client].back(); }
    bool serverHeard(const char* what) { return fakes.recorder->has(what); }

    // Declared first because logs takes fakes.recorder when it is constructed; members are
    // destroyed in reverse, so fakes also goes last.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<LocalApproval> approval;
    std::map<LocalApproval::Client, std::vector<json>> sent;
    bool hasPanel = false;
    int panelAsks = 0;
};

TEST_F(LocalApprovalTest, AWatcherSeesTheRequestOnShowThenEachChange) {
    say(kApprover, {{"watch", "pairing"}});
    // With no request on show the watcher still gets an immediate null, which tells it that
    // nothing is pending.
    EXPECT_EQ(last(kApprover), json({{"pairing", nullptr}}));

    model->pairingRequested(request("012345"));
    const json shown = last(kApprover)["pairing"];
    EXPECT_EQ(shown["deviceName"], "Ada's iPhone");
    EXPECT_EQ(shown["code"], "012345");  // leading zero kept
    EXPECT_EQ(shown["codeMatched"], false);
    // The expiry travels in milliseconds: 1,000,120 s becomes 1,000,120,000. It is read as 64 bits
    // because present-day times in milliseconds do not fit in 32.
    EXPECT_EQ(shown["expires"].get<std::int64_t>(), (1'000'000 + 120) * 1000);

    model->pairingRequested(request("012345", true));
    EXPECT_EQ(last(kApprover)["pairing"]["codeMatched"], true);
    model->pairingRequested(std::nullopt);
    EXPECT_EQ(last(kApprover), json({{"pairing", nullptr}}));
    // A client that did not ask to watch hears nothing; a closed watcher nothing more.
    EXPECT_THAT(sent[kOther], IsEmpty());
    approval->closed(kApprover);
    // The number of lines is compared because last() would go on returning the old message whether
    // or not a new one came.
    const auto before = sent[kApprover].size();
    model->pairingRequested(request("222222"));
    EXPECT_EQ(sent[kApprover].size(), before);
}

// The card's rules for an answer, one row each: what the server hears and what the approver is told.
TEST_F(LocalApprovalTest, AnAnswerCountsOnlyForTheRequestOnShowAndNotYetExpired) {
    struct Case {
        const char* name;
        bool showing;
        const char* answer;
        const char* code;
        Duration later;  // virtual time between the request and the answer
        const char* told;
        bool allowed;
        bool declined;
    };
    // Two rows fix the boundary of a request that lasts 120 s: an answer after 119 s counts, one
    // at exactly 120 s is already too late.
    const Case cases[] = {
        {"allow", true, "allow", "123456", std::chrono::seconds(5), "answered", true, false},
        {"decline", true, "decline", "123456", std::chrono::seconds(5), "answered", false, true},
        {"another phone's code", true, "allow", "654321", std::chrono::seconds(5), "refused", false, false},
        {"no request", false, "allow", "123456", std::chrono::seconds(5), "refused", false, false},
        {"expired", true, "allow", "123456", std::chrono::seconds(120), "refused", false, false},
        {"one second before expiry", true, "allow", "123456", std::chrono::seconds(119), "answered", true, false},
        {"not an answer", true, "maybe", "123456", std::chrono::seconds(5), "refused", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is not set back between rows, but each row's request takes its expiry from the
        // time it is made, so earlier rows do not shorten it.
        model->pairingRequested(c.showing ? std::optional(request("123456")) : std::nullopt);
        fakes.loop->advanceBy(c.later);
        // Cleared just before the answer; otherwise the allow recorded in the first row would
        // still be found in the rows that expect none.
        fakes.recorder->clear();
        say(kApprover, {{"answer", c.answer}, {"code", c.code}});
        EXPECT_TRUE(last(kApprover).contains(c.told)) << last(kApprover).dump();
        EXPECT_EQ(serverHeard("server.allowPairing"), c.allowed);
        EXPECT_EQ(serverHeard("server.declinePairing"), c.declined);
        // Declining removes the request at once, as the card's button does; allowing leaves it
        // until the server ends the pairing.
        if (c.declined) {
            EXPECT_FALSE(model->pairing->has_value());
        }
        if (c.allowed) {
            EXPECT_TRUE(model->pairing->has_value());
        }
        // An allowed or refused answer leaves the request on show, so it is withdrawn here before
        // the next row.
        model->pairingRequested(std::nullopt);
    }
}

TEST_F(LocalApprovalTest, ThePanelAndTheCommandMayBothAnswerTheFirstAnswerEndsIt) {
    say(kApprover, {{"watch", "pairing"}});
    model->pairingRequested(request("123456"));
    // The panel declines first: the request goes, and a late answer from the command is refused.
    declinePairing(*model);
    // The approver has sent no answer yet; it hears of the decline because it watches the model,
    // whichever side made the change.
    EXPECT_EQ(last(kApprover), json({{"pairing", nullptr}}));
    say(kApprover, {{"answer", "allow"}, {"code", "123456"}});
    // The code is the right one, yet with the request gone there is nothing to match it against.
    EXPECT_EQ(last(kApprover), json({{"refused", "no phone is waiting"}}));
    EXPECT_FALSE(serverHeard("server.allowPairing"));
}

TEST_F(LocalApprovalTest, TheWatcherHearsWhenThePhoneIsStoredAndTheCodeNeverReachesTheLog) {
    say(kApprover, {{"watch", "pairing"}});
    model->pairingRequested(request("123456"));
    say(kApprover, {{"answer", "allow"}, {"code", "123456"}});
    // The phone is stored under the same ID as the request just allowed, and the request is then
    // withdrawn. settle() runs whatever jobs that left before the lines are searched.
    fakes.server->storePaired(PairingResult{"phone-9", "Ada's iPhone", SymmetricKey(Bytes(32, 0x09))},
                              [](std::optional<std::string>) {});
    model->pairingRequested(std::nullopt);
    settle();
    bool heard = false;
    // All lines are searched, since withdrawing the request also sends a line and the paired
    // message need not be the last.
    for (const json& message : sent[kApprover]) {
        if (message.contains("paired")) {
            heard = true;
            EXPECT_EQ(message["paired"], json({{"deviceID", "phone-9"}, {"deviceName", "Ada's iPhone"}}));
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_THAT(logs.lines(), Contains(HasSubstr("[local] pairing allowed for Ada's iPhone from the command line")));
    // The code passed through both the request and the answer, so every captured line is checked,
    // not just the one about the approval.
    for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("123456")));
}

TEST_F(LocalApprovalTest, ASecondStartOpensThePanelWhenThereIsOne) {
    say(kOther, {{"open", "panel"}});
    EXPECT_EQ(last(kOther), json({{"panel", "none"}}));
    hasPanel = true;
    say(kOther, {{"open", "panel"}});
    EXPECT_EQ(last(kOther), json({{"panel", "opened"}}));
    EXPECT_EQ(panelAsks, 2);
}

TEST_F(LocalApprovalTest, WhatIsNotAMessageIsRefused) {
    // The inputs fail at different depths: empty text, text that is not JSON, JSON that is no
    // object, a known key with an unknown value, and a known key with a value of the wrong type.
    for (const char* text : {"", "nonsense", "[1,2]", "{\"watch\":\"everything\"}", "{\"answer\":true}"}) {
        approval->received(kOther, text);
        EXPECT_TRUE(last(kOther).contains("refused")) << text;
    }
    EXPECT_FALSE(serverHeard("server.allowPairing"));
}

}  // namespace
}  // namespace brevanto::testing
