// The helper browser against the in-process registry, on virtual time.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/InProcessRegistry.h"
#include "phone/HelperBrowser.h"
#include "runtime/ManualLoop.h"
#include "wire/BrevantoService.h"

namespace brevanto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Found = HelperBrowser::Found;
using Status = HelperBrowser::Status;

const std::string kControl(BrevantoService::controlType);
const std::string kPairing(BrevantoService::pairingType);

const TxtRecord kTxt = {{"id", "H1"}, {"v", "3"}, {"model", "MacBook Pro"}, {"app", "1.0 (7)"}};
// The same record as a map, which is how the browser hands it out; the advertised form is a list
// and may repeat a key.
const std::map<std::string, std::string> kTxtMap = {
    {"id", "H1"}, {"v", "3"}, {"model", "MacBook Pro"}, {"app", "1.0 (7)"}};

// Builds what the browser should report for a service on loopback. helperID is set only if the
// record has an "id" key, so leaving the key out of txt also expects no ID.
Found expected(const std::string& name, const std::string& type, std::uint16_t port,
               const std::map<std::string, std::string>& txt) {
    Found f;
    f.name = name;
    f.type = type;
    if (auto id = txt.find("id"); id != txt.end()) f.helperID = id->second;
    f.endpoint.service = ServiceEndpoint{name, type, "local."};
    f.endpoint.host = "127.0.0.1";
    f.endpoint.port = port;
    f.interfaces = {"lo"};
    f.txt = txt;
    return f;
}

std::vector<std::string> names(const std::vector<Found>& all) {
    std::vector<std::string> out;
    for (const auto& f : all) out.push_back(f.name + " " + f.type);
    return out;
}

// Runs the browser, its queue and the registry on one manual loop: nothing is delivered until a
// test runs or advances it. The collectors are shared with the handlers, so they can still be
// written to after the browser is released.
class HelperBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Passing the registry replaces the default discovery, so no daemon or network is
        // involved.
        browser = HelperBrowser::create(loop, false, registry);
        browser->setLog([l = lines](const std::string& line) { l->push_back(line); });
        browser->setOnStatus([s = statuses](Status status) { s->push_back(status); });
        browser->setOnChange([c = changes](const std::vector<Found>& all) { c->push_back(all); });
    }

    // The caller must hold on to the result: dropping the last reference ends the advertisement.
    // That is why tests keep it in variables they never read again.
    std::shared_ptr<Advertisement> advertise(const std::string& name, const std::string& type, std::uint16_t port,
                                             TxtRecord txt = kTxt) {
        return registry->advertise(ServiceRegistration{name, type, "", port, std::move(txt)}, loop, {});
    }
    void startAndSettle() {
        browser->start(queue);
        loop->runUntilIdle();
    }

    // Members are initialized in the order they are declared, so loop has to come before queue,
    // which is made from it.
    ManualLoopPtr loop = ManualLoop::create();
    ExecutorPtr queue = loop->makeQueue("browser");
    std::shared_ptr<InProcessRegistry> registry = InProcessRegistry::create();
    std::shared_ptr<HelperBrowser> browser;
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<Status>> statuses = std::make_shared<std::vector<Status>>();
    std::shared_ptr<std::vector<std::vector<Found>>> changes = std::make_shared<std::vector<std::vector<Found>>>();
};

TEST_F(HelperBrowserTest, StartReportsReadyForBothTypesAndFindsWhatIsAdvertised) {
    auto pairing = advertise("Mac A", kPairing, 40002);
    auto control = advertise("Mac A", kControl, 40001);
    startAndSettle();

    EXPECT_THAT(*lines, ElementsAre("[browser] _brevanto._tcp: ready", "[browser] _brevantopair._tcp: ready"));
    // One status per browsed type, so searching is reported twice.
    EXPECT_THAT(*statuses, ElementsAre(Status::searching, Status::searching));
    // The control list comes first, whatever order the services appeared in.
    EXPECT_THAT(browser->allFound(),
                ElementsAre(expected("Mac A", kControl, 40001, kTxtMap), expected("Mac A", kPairing, 40002, kTxtMap)));
    ASSERT_FALSE(changes->empty());
    EXPECT_EQ(changes->back(), browser->allFound());
}

TEST_F(HelperBrowserTest, HelpersComeChangeAndGo) {
    startAndSettle();
    EXPECT_THAT(browser->allFound(), IsEmpty());

    auto controlA = advertise("Mac A", kControl, 40001);
    auto pairingA = advertise("Mac A", kPairing, 40002);
    loop->runUntilIdle();
    auto controlB = advertise("Mac B", kControl, 40011, {{"id", "H2"}, {"v", "3"}});
    loop->runUntilIdle();
    // A report holds the complete lists, not just what changed: control services first, then
    // pairing services, although Mac A's pairing service was there before Mac B.
    EXPECT_THAT(names(changes->back()),
                ElementsAre("Mac A _brevanto._tcp", "Mac B _brevanto._tcp", "Mac A _brevantopair._tcp"));

    // The control listener moved to a new port.
    controlA->update(40003);
    loop->runUntilIdle();
    EXPECT_EQ(changes->back()[0], expected("Mac A", kControl, 40003, kTxtMap));

    // Mac B comes back with another record: the new values replace the old ones.
    controlB.reset();
    controlB = advertise("Mac B", kControl, 40011, {{"id", "H2"}, {"v", "3"}, {"model", "Mac mini"}});
    loop->runUntilIdle();
    EXPECT_EQ(changes->back()[1], expected("Mac B", kControl, 40011, {{"id", "H2"}, {"v", "3"}, {"model", "Mac mini"}}));

    // Pairing turned off: only the pairing list changes, and the report still carries
    // both control services.
    const std::size_t before = changes->size();
    pairingA->withdraw();
    loop->runUntilIdle();
    // One withdrawal must give exactly one more report.
    ASSERT_EQ(changes->size(), before + 1);
    EXPECT_THAT(names(changes->back()), ElementsAre("Mac A _brevanto._tcp", "Mac B _brevanto._tcp"));

    controlA.reset();
    controlB.reset();
    loop->runUntilIdle();
    EXPECT_THAT(changes->back(), IsEmpty());
    EXPECT_THAT(browser->allFound(), IsEmpty());
}

TEST_F(HelperBrowserTest, ResultsAreKeptAsTheyComeWhateverTheirVersionOrRecord) {
    startAndSettle();
    // A helper that speaks another protocol version is reported like any other; the
    // caller reads "v".
    auto old = advertise("Old Mac", kControl, 40021, {{"id", "H0"}, {"v", "2"}});
    // No TXT record at all.
    BrowseResult bare;
    bare.endpoint = DiscoveredEndpoint{ServiceEndpoint{"Bare", kControl, "local."}, "127.0.0.1", 40022};
    bare.interfaces = {"lo", "eth0"};
    // Injected results skip advertising, which allows shapes that advertise() here does not
    // produce, such as a second interface or an endpoint without a service.
    registry->injectResult(kControl, bare);
    // An address that names no service.
    BrowseResult address;
    address.endpoint = DiscoveredEndpoint{std::nullopt, "127.0.0.1", 40023};
    address.txt = kTxt;
    registry->injectResult(kControl, address);
    // A record with an empty "id" and a key given twice: the first value counts.
    BrowseResult odd = bare;
    odd.endpoint.service->name = "Odd";
    odd.txt = TxtRecord{{"id", ""}, {"v", "3"}, {"v", "4"}};
    registry->injectResult(kControl, odd);
    loop->runUntilIdle();

    const auto all = browser->allFound();
    // Four results went in and three are kept. The address is dropped despite its full record,
    // because without a service it has no name to be listed under.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], expected("Old Mac", kControl, 40021, {{"id", "H0"}, {"v", "2"}}));

    EXPECT_EQ(all[1].name, "Bare");
    EXPECT_EQ(all[1].helperID, std::nullopt);
    EXPECT_THAT(all[1].txt, IsEmpty());
    EXPECT_THAT(all[1].interfaces, ElementsAre("lo", "eth0"));
    EXPECT_EQ(all[1].endpoint, bare.endpoint);

    // An "id" that is present but empty is still an ID; only a missing key gives nullopt, as for
    // "Bare" above.
    EXPECT_EQ(all[2].helperID, std::optional<std::string>(""));
    EXPECT_EQ(all[2].txt, (std::map<std::string, std::string>{{"id", ""}, {"v", "3"}}));
}

// The endpoint claims another type, but the result arrived through the pairing browse, and that
// decides which list it joins and what type it reports.
TEST_F(HelperBrowserTest, TheTypeIsTheOneBrowsedNotTheEndpointsOwn) {
    startAndSettle();
    BrowseResult r;
    r.endpoint = DiscoveredEndpoint{ServiceEndpoint{"Mac", "_other._tcp", "local."}, "127.0.0.1", 1};
    registry->injectResult(kPairing, r);
    loop->runUntilIdle();
    ASSERT_EQ(browser->allFound().size(), 1u);
    EXPECT_EQ(browser->allFound()[0].type, kPairing);
}

// One injected state and its expected effect. reported is unset if the state must be logged
// without any status; line is the log text after the prefix with the type.
struct StatusCase {
    const char* name;
    BrowseStatus state;
    std::optional<Status> reported;
    const char* line;
};

TEST_F(HelperBrowserTest, EachBrowserStateIsLoggedAndMappedToAStatus) {
    const DiscoveryError denied{DiscoveryError::policyDenied, "policy denied"};
    const DiscoveryError other{-65537, "daemon gone"};
    // A denied error gives Status::denied whether the state is waiting or failed. Otherwise failed
    // gives Status::failed, with or without an error, while waiting and cancelled are only logged.
    // The error's text comes first and its code in parentheses: -65537 with "daemon gone" reads
    // "daemon gone (-65537)".
    const std::vector<StatusCase> cases = {
        {"ready", {BrowseState::ready, std::nullopt}, Status::searching, "ready"},
        {"waiting, denied", {BrowseState::waiting, denied}, Status::denied, "waiting(policy denied (-65570))"},
        {"failed, denied", {BrowseState::failed, denied}, Status::denied, "failed(policy denied (-65570))"},
        {"failed, other", {BrowseState::failed, other}, Status::failed, "failed(daemon gone (-65537))"},
        {"failed, no error", {BrowseState::failed, std::nullopt}, Status::failed, "failed(no error)"},
        {"waiting, other", {BrowseState::waiting, other}, std::nullopt, "waiting(daemon gone (-65537))"},
        {"waiting, no error", {BrowseState::waiting, std::nullopt}, std::nullopt, "waiting(no error)"},
        {"cancelled", {BrowseState::cancelled, std::nullopt}, std::nullopt, "cancelled"},
    };
    startAndSettle();
    // The cases share one running browser, so the collectors are cleared before each of them. A
    // failed state does not end the reporting: the cases after it are still logged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines->clear();
        statuses->clear();
        registry->injectState(kPairing, c.state);
        loop->runUntilIdle();
        EXPECT_THAT(*lines, ElementsAre(std::string("[browser] _brevantopair._tcp: ") + c.line));
        if (c.reported) {
            EXPECT_THAT(*statuses, ElementsAre(*c.reported));
        } else {
            EXPECT_THAT(*statuses, IsEmpty());
        }
    }
}

TEST_F(HelperBrowserTest, BackendTextInTheLogLineHasItsControlCharactersReplaced) {
    startAndSettle();
    lines->clear();
    registry->injectState(kControl, BrowseStatus{BrowseState::failed, DiscoveryError{-1, "bad\nline\x1b[2J"}});
    loop->runUntilIdle();
    // The line feed and the escape byte each become U+FFFD, which is EF BF BD in UTF-8. The
    // printable "[2J" after the escape stays, and the message remains on one line.
    EXPECT_THAT(*lines, ElementsAre("[browser] _brevanto._tcp: failed(bad\xEF\xBF\xBDline\xEF\xBF\xBD[2J (-1))"));
}

// start() fixes the log for the browsers it creates, so a handler set afterwards gets none of
// their lines. Set the log before starting.
TEST_F(HelperBrowserTest, EachBrowserKeepsTheLogOfItsStart) {
    auto later = std::make_shared<std::vector<std::string>>();
    startAndSettle();
    browser->setLog([later](const std::string& line) { later->push_back(line); });
    registry->injectState(kControl, BrowseStatus{BrowseState::waiting, DiscoveryError{-1, "x"}});
    loop->runUntilIdle();
    EXPECT_THAT(*later, IsEmpty());
    EXPECT_EQ(lines->back(), "[browser] _brevanto._tcp: waiting(x (-1))");
}

TEST_F(HelperBrowserTest, AfterReleaseTheLogLineIsStillWrittenButNothingElse) {
    auto control = advertise("Mac A", kControl, 40001);
    browser->start(queue);
    // The loop has not run since start(), so the start, the stop and the release all happen before
    // any handler is called.
    browser->stop();
    browser.reset();
    loop->runUntilIdle();
    // The browsers were cancelled and their handlers ran after the owner was gone.
    EXPECT_THAT(*lines, ::testing::Contains("[browser] _brevanto._tcp: cancelled"));
    EXPECT_THAT(*lines, ::testing::Contains("[browser] _brevantopair._tcp: cancelled"));
    // Status and change reports need the living browser, while the log was handed to the handlers
    // themselves and outlasts it.
    EXPECT_THAT(*statuses, IsEmpty());
    EXPECT_THAT(*changes, IsEmpty());
}

// After stop() the lists stay frozen: Mac B's arrival is not added and Mac A's departure is not
// removed, so allFound() may name services that are gone.
TEST_F(HelperBrowserTest, StopKeepsTheFoundListsAndReportsNoMore) {
    auto control = advertise("Mac A", kControl, 40001);
    startAndSettle();
    browser->stop();
    loop->runUntilIdle();
    // Counted only after the loop is idle, so a report caused by the stop itself would not be
    // mistaken for one caused by the later changes.
    const std::size_t reports = changes->size();
    auto later = advertise("Mac B", kControl, 40011);
    control.reset();
    loop->runUntilIdle();
    EXPECT_EQ(changes->size(), reports);
    EXPECT_THAT(names(browser->allFound()), ElementsAre("Mac A _brevanto._tcp"));
    // The control browse is cancelled before the pairing one, so the pairing line is the last.
    EXPECT_EQ(lines->back(), "[browser] _brevantopair._tcp: cancelled");
    EXPECT_EQ(statuses->back(), Status::searching);  // cancelled reports no status
}

TEST(HelperBrowserFound, EqualityAndHashCoverEveryField) {
    const Found base = expected("Mac", kControl, 1, kTxtMap);
    // Six copies of one value, each then changed in a single field, so an inequality can come from
    // that field alone.
    std::vector<Found> variants(6, base);
    variants[0].name = "Mac 2";
    variants[1].type = kPairing;
    variants[2].helperID = std::nullopt;
    variants[3].endpoint.port = 2;
    variants[4].interfaces = {"lo", "eth0"};
    variants[5].txt["v"] = "2";
    std::unordered_set<Found> set{base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    set.insert(base);
    // The base and six variants make 7, and inserting the base again adds nothing. The lookup
    // below uses a value built separately, which is found only if equal values have equal hashes.
    EXPECT_EQ(set.size(), 7u);
    EXPECT_TRUE(set.count(expected("Mac", kControl, 1, kTxtMap)));
}

// first(): polling on virtual time.
class HelperBrowserFirstTest : public HelperBrowserTest {
protected:
    using Outcome = std::optional<Result<HelperBrowser::First>>;

    // Starts a wait and returns a holder that stays empty until the callback runs. Its outer
    // optional tells whether there was an answer, the Result inside tells whether it was a helper
    // or an error. The lambda owns what it touches, so it also works after the browser is
    // released.
    std::shared_ptr<Outcome> first(const std::string& type, Duration timeout) {
        auto outcome = std::make_shared<Outcome>();
        auto calls = calls_;
        browser->first(type, timeout, [outcome, calls, l = loop](Result<HelperBrowser::First> r) {
            EXPECT_TRUE(l->isCurrent());
            ++*calls;
            *outcome = std::move(r);
        });
        return outcome;
    }
    // Counts callbacks over all waits of a test, which shows that a wait answers once.
    int calls() const { return *calls_; }

    std::shared_ptr<int> calls_ = std::make_shared<int>(0);
};

// The timeout is checked before the found list, so zero fails although a match is at hand. Even
// then the answer comes through the loop, after first() has returned.
TEST_F(HelperBrowserFirstTest, AZeroTimeoutFailsEvenWhenAHelperIsKnown) {
    auto control = advertise("Mac A", kControl, 40001);
    startAndSettle();
    ASSERT_EQ(browser->allFound().size(), 1u);
    auto outcome = first(kControl, Duration::zero());
    EXPECT_FALSE(outcome->has_value());  // never inside the call
    loop->runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->error(), ClientError(ChannelError::timeout));
    EXPECT_EQ(calls(), 1);
}

TEST_F(HelperBrowserFirstTest, AKnownHelperOfTheTypeIsReturnedAtOnce) {
    auto pairing = advertise("Mac A", kPairing, 40002);
    auto control = advertise("Mac A", kControl, 40001);
    startAndSettle();
    auto outcome = first(kPairing, seconds(5));
    EXPECT_FALSE(outcome->has_value());
    loop->runUntilIdle();
    ASSERT_TRUE(outcome->has_value() && (*outcome)->ok());
    EXPECT_EQ((*outcome)->value().found, expected("Mac A", kPairing, 40002, kTxtMap));
    // Virtual time does not move while the loop runs until idle, so zero means the known helper
    // was taken at the first look, without waiting for a poll.
    EXPECT_EQ((*outcome)->value().elapsed, Duration::zero());
}

TEST_F(HelperBrowserFirstTest, AHelperThatAppearsWhileWaitingIsFoundWithinOnePoll) {
    startAndSettle();
    auto control = advertise("Mac A", kControl, 40001);  // not the type asked for
    auto outcome = first(kPairing, seconds(5));
    // Stopping at 105 ms places the new service between two looks. 105 + 14 = 119 ms is still one
    // short of the next look, and one more reaches it.
    loop->advanceBy(milliseconds(105));
    EXPECT_FALSE(outcome->has_value());

    auto pairing = advertise("Mac A", kPairing, 40002);
    loop->advanceBy(milliseconds(14));
    EXPECT_FALSE(outcome->has_value());  // the next look is at 120 ms
    loop->advanceBy(milliseconds(1));
    ASSERT_TRUE(outcome->has_value() && (*outcome)->ok());
    EXPECT_EQ((*outcome)->value().found.name, "Mac A");
    EXPECT_EQ((*outcome)->value().found.type, kPairing);
    // elapsed runs from the call to the look that found the helper, so it is 120 ms and not the
    // 105 ms at which the service appeared.
    EXPECT_EQ((*outcome)->value().elapsed, milliseconds(120));
    // Runs well past the 5 s timeout: a wait that has succeeded must not report the timeout as
    // well.
    loop->advanceBy(seconds(10));
    EXPECT_EQ(calls(), 1);
}

TEST_F(HelperBrowserFirstTest, NothingOfTheTypeTimesOutOnce) {
    auto control = advertise("Mac A", kControl, 40001);
    startAndSettle();
    auto outcome = first(kPairing, seconds(1));
    // 990 ms is just inside the limit and must give no answer; 10 ms more reaches exactly 1 s,
    // where the wait fails.
    loop->advanceBy(milliseconds(990));
    EXPECT_FALSE(outcome->has_value());
    loop->advanceBy(milliseconds(10));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->error(), ClientError(ChannelError::timeout));
    loop->advanceBy(seconds(10));
    EXPECT_EQ(calls(), 1);
    // A finished wait leaves no timer behind in the loop.
    EXPECT_FALSE(loop->hasPending());
}

TEST_F(HelperBrowserFirstTest, ReleasingTheBrowserEndsTheWaitWithCancelled) {
    startAndSettle();
    auto outcome = first(kControl, seconds(5));
    loop->advanceBy(milliseconds(40));
    // The wait does not keep the browser alive. Its next look finds the browser gone and answers
    // cancelled, long before the 5 s timeout, so a caller still gets one answer.
    browser.reset();
    loop->advanceBy(milliseconds(20));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->error(), ClientError(ChannelError::cancelled));
    EXPECT_EQ(calls(), 1);
}

}  // namespace
}  // namespace brevanto
