/*
 * Drives the in-process service registry through advertising, browsing, updating and withdrawing,
 * and checks the events and results it reports. The fixture's registry delivers through one
 * ManualLoop: a call queues its reports, and handlers run when the test calls runUntilIdle().
 * Advertisements and browsers are kept in local variables because letting go of one ends it.
 * BrowseLog and recorder() turn callbacks into strings, so a single ElementsAre checks content and
 * order together. The last two tests need no registry; they check the renaming rule and the
 * description texts directly.
 */
#include "link/InProcessRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using ::testing::ElementsAre;
using Kind = AdvertiseEvent::Kind;

// Shared by both helpers below, so a browse result can be compared with one whole record.
const TxtRecord kTxt = {{"id", "H1"}, {"v", "3"}, {"model", "Mac15,3"}, {"app", "1.0"}};

// The domain is left empty; events and results show it as "local.". As the default name is fixed,
// a second control() in the same registry collides and is renamed unless the caller passes another
// name.
ServiceRegistration control(std::uint16_t port, std::string name = "Test Mac") {
    return ServiceRegistration{std::move(name), "_brevanto._tcp", "", port, kTxt};
}
// Same default name as control() but another type, so one of each can be advertised side by side
// with no rename.
ServiceRegistration pairing(std::uint16_t port, std::string name = "Test Mac") {
    return ServiceRegistration{std::move(name), "_brevantopair._tcp", "", port, kTxt};
}

// Records every handler call in order, as text, plus the results last seen.
struct BrowseLog {
    // Both handlers append here, which makes the order of states relative to results visible.
    std::vector<std::string> lines;
    // A snapshot, not a history: each results call replaces it with the full current list. It is
    // empty before the first result and again after the last removal.
    std::vector<BrowseResult> all;

    // The handler keeps a pointer to this log, so the log must stay in place for as long as the
    // loop may still run the browser's callbacks.
    ServiceBrowser::StateHandler state() {
        return [this](const BrowseStatus& s) { lines.push_back("state " + s.description()); };
    }
    ServiceBrowser::ResultsHandler results() {
        return [this](const std::vector<BrowseResult>& a, const std::vector<BrowseChange>& changes) {
            all = a;
            for (const auto& c : changes) {
                // Whatever is neither added nor removed is written as "changed".
                const char* kind = c.kind == BrowseChange::Kind::added     ? "added"
                                   : c.kind == BrowseChange::Kind::removed ? "removed"
                                                                           : "changed";
                // The text comes from the result inside the change, so after an update from port
                // 1000 to 1001 the "changed" line shows 1001.
                lines.push_back(std::string(kind) + " " + c.result.endpoint.description());
            }
        };
    }
};

// Each test gets a new loop and a new registry, so names taken in one test are free in the next.
class InProcessRegistryTest : public ::testing::Test {
protected:
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<InProcessRegistry> registry = InProcessRegistry::create();
    std::vector<std::string> events;

    // Several advertisements may share this recorder. Their events then land in one list in order
    // of delivery, which the collision test relies on.
    AdvertiseHandler recorder() {
        return [this](const AdvertiseEvent& e) { events.push_back(e.description()); };
    }
};

TEST_F(InProcessRegistryTest, AdvertisementIsFoundWithItsAddressInterfaceAndOrderedTxt) {
    auto browser = registry->makeBrowser("_brevanto._tcp");
    BrowseLog log;
    // Started before anything is advertised, so the service has to reach a browser that is already
    // running. The next test covers the opposite order.
    browser->start(loop, log.state(), log.results());
    auto ad = registry->advertise(control(49152), loop, recorder());

    // Nothing is reported from inside a call.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(log.lines.empty());
    loop->runUntilIdle();

    EXPECT_THAT(events, ElementsAre("add(Test Mac._brevanto._tcp.local.)"));
    // The ready state comes before the first result. The host is the loopback address, with the
    // port taken from the registration.
    EXPECT_THAT(log.lines, ElementsAre("state ready", "added Test Mac._brevanto._tcp.local. at 127.0.0.1:49152"));
    ASSERT_EQ(log.all.size(), 1u);
    const BrowseResult& r = log.all[0];
    // The registration's empty domain has become "local." here.
    EXPECT_EQ(r.endpoint.service, (ServiceEndpoint{"Test Mac", "_brevanto._tcp", "local."}));
    EXPECT_EQ(r.endpoint.host, "127.0.0.1");
    EXPECT_EQ(r.endpoint.port, 49152);
    EXPECT_THAT(r.interfaces, ElementsAre("lo"));
    ASSERT_TRUE(r.txt.has_value());
    EXPECT_EQ(*r.txt, kTxt);
}

TEST_F(InProcessRegistryTest, BrowserStartedLaterGetsCurrentServicesOfItsTypeOnly) {
    // An empty handler is accepted: the service is advertised as usual and its events go nowhere.
    auto c = registry->advertise(control(1000), loop, {});
    auto p = registry->advertise(pairing(2000), loop, {});
    // Neither browser asks for this type, so a missing type filter would show up as an extra line
    // in both logs.
    auto other = registry->advertise(ServiceRegistration{"Printer", "_ipp._tcp", "", 631, {}}, loop, {});

    BrowseLog controlLog, pairingLog;
    auto cb = registry->makeBrowser("_brevanto._tcp");
    auto pb = registry->makeBrowser("_brevantopair._tcp");
    cb->start(loop, controlLog.state(), controlLog.results());
    pb->start(loop, pairingLog.state(), pairingLog.results());
    loop->runUntilIdle();

    EXPECT_THAT(controlLog.lines,
                ElementsAre("state ready", "added Test Mac._brevanto._tcp.local. at 127.0.0.1:1000"));
    EXPECT_THAT(pairingLog.lines,
                ElementsAre("state ready", "added Test Mac._brevantopair._tcp.local. at 127.0.0.1:2000"));

    // Withdrawing the pairing service touches only the pairing browser.
    p->withdraw();
    loop->runUntilIdle();
    // Still the two lines from before, "state ready" and "added"; a removal sent to the wrong type
    // would make it three.
    EXPECT_EQ(controlLog.lines.size(), 2u);
    EXPECT_EQ(pairingLog.lines.back(), "removed Test Mac._brevantopair._tcp.local. at 127.0.0.1:2000");
    EXPECT_TRUE(pairingLog.all.empty());
    EXPECT_EQ(controlLog.all.size(), 1u);
}

TEST_F(InProcessRegistryTest, UpdateReannouncesOnTheNewPort) {
    BrowseLog log;
    auto browser = registry->makeBrowser("_brevanto._tcp");
    browser->start(loop, log.state(), log.results());
    auto ad = registry->advertise(control(1000), loop, recorder());
    loop->runUntilIdle();

    ad->update(1001);
    loop->runUntilIdle();
    // The advertiser sees a port change as a remove followed by a second add, although the name
    // stays the same.
    EXPECT_THAT(events, ElementsAre("add(Test Mac._brevanto._tcp.local.)", "remove(Test Mac._brevanto._tcp.local.)",
                                    "add(Test Mac._brevanto._tcp.local.)"));
    // The browser gets one "changed" for the same update, not a removal and an addition, so a
    // client can keep its entry and just replace the port.
    EXPECT_EQ(log.lines.back(), "changed Test Mac._brevanto._tcp.local. at 127.0.0.1:1001");
    ASSERT_EQ(log.all.size(), 1u);
    EXPECT_EQ(log.all[0].endpoint.port, 1001);
    EXPECT_EQ(ad->registration().port, 1001);
}

TEST_F(InProcessRegistryTest, WithdrawReportsOnceAndLaterCallsDoNothing) {
    BrowseLog log;
    auto browser = registry->makeBrowser("_brevanto._tcp");
    browser->start(loop, log.state(), log.results());
    auto ad = registry->advertise(control(1000), loop, recorder());
    loop->runUntilIdle();

    ad->withdraw();
    ad->withdraw();
    // An update must not bring a withdrawn service back. If it did, a second add event would
    // follow and the registry would list port 2000.
    ad->update(2000);
    loop->runUntilIdle();
    EXPECT_THAT(events, ElementsAre("add(Test Mac._brevanto._tcp.local.)", "remove(Test Mac._brevanto._tcp.local.)"));
    EXPECT_TRUE(log.all.empty());
    EXPECT_TRUE(registry->registered().empty());
}

TEST_F(InProcessRegistryTest, DroppingTheLastReferenceWithdraws) {
    auto ad = registry->advertise(control(1000), loop, recorder());
    loop->runUntilIdle();
    // Destroying the advertisement queues the remove event, and it is still delivered afterwards.
    // A handler must therefore not count on the advertisement object being alive.
    ad.reset();
    loop->runUntilIdle();
    EXPECT_THAT(events, ElementsAre("add(Test Mac._brevanto._tcp.local.)", "remove(Test Mac._brevanto._tcp.local.)"));
    EXPECT_TRUE(registry->results("_brevanto._tcp").empty());
}

TEST_F(InProcessRegistryTest, NameCollisionRenamesLikeAResponder) {
    // Has no recorder, so its own add event is missing from the list checked below.
    auto first = registry->advertise(control(1000), loop, {});
    auto second = registry->advertise(control(1001), loop, recorder());
    auto third = registry->advertise(control(1002), loop, recorder());
    // The same name under another type is no collision.
    auto pair = registry->advertise(pairing(2000), loop, recorder());
    loop->runUntilIdle();

    // Each name tried and found taken gives one collision event. The third service meets "Test
    // Mac" and then "Test Mac #2", so it reports two collisions before it is added as "Test Mac
    // #3".
    EXPECT_THAT(events, ElementsAre("collision(Test Mac._brevanto._tcp.local.), renaming to Test Mac #2",
                                    "add(Test Mac #2._brevanto._tcp.local.)",
                                    "collision(Test Mac._brevanto._tcp.local.), renaming to Test Mac #2",
                                    "collision(Test Mac #2._brevanto._tcp.local.), renaming to Test Mac #3",
                                    "add(Test Mac #3._brevanto._tcp.local.)",
                                    "add(Test Mac._brevantopair._tcp.local.)"));
    // registration() returns the name actually in use, not the one asked for.
    EXPECT_EQ(second->registration().name, "Test Mac #2");
    EXPECT_EQ(third->registration().name, "Test Mac #3");
    EXPECT_EQ(registry->results("_brevanto._tcp").size(), 3u);

    // Once the first is gone its name is free again.
    first.reset();
    // The loop does not run between the reset and this call: the name is released at once, even
    // though the remove event is delivered later.
    auto again = registry->advertise(control(1003), loop, {});
    EXPECT_EQ(again->registration().name, "Test Mac");
}

TEST_F(InProcessRegistryTest, CancelReportsCancelledAndStopsResults) {
    BrowseLog log;
    auto browser = registry->makeBrowser("_brevanto._tcp");
    browser->start(loop, log.state(), log.results());
    auto ad = registry->advertise(control(1000), loop, {});
    // Cancelled before the queued results ran: they are dropped.
    browser->cancel();
    loop->runUntilIdle();
    // Even the "ready" queued by start() is dropped, so "cancelled" is the only state this browser
    // reports.
    EXPECT_THAT(log.lines, ElementsAre("state cancelled"));

    // After the cancellation neither a change to the service nor a second cancel() may add a line.
    ad->update(1001);
    browser->cancel();
    loop->runUntilIdle();
    EXPECT_THAT(log.lines, ElementsAre("state cancelled"));
}

TEST_F(InProcessRegistryTest, NoHandlerRunsAfterTheBrowserIsDestroyed) {
    bool called = false;
    auto browser = registry->makeBrowser("_brevanto._tcp");
    browser->start(
        loop, [&](const BrowseStatus&) { called = true; },
        [&](const std::vector<BrowseResult>&, const std::vector<BrowseChange>&) { called = true; });
    auto ad = registry->advertise(control(1000), loop, {});
    // The ready state and the first result are both queued at this point. Unlike cancel(),
    // destruction reports nothing at all, not even "cancelled"; the handlers may refer to things
    // that are already gone.
    browser.reset();
    loop->runUntilIdle();
    EXPECT_FALSE(called);
}

TEST_F(InProcessRegistryTest, ScriptedStatesAndForeignResults) {
    BrowseLog log;
    auto browser = registry->makeBrowser("_brevantopair._tcp");
    browser->start(loop, log.state(), log.results());
    registry->injectState("_brevantopair._tcp",
                          BrowseStatus{BrowseState::waiting, DiscoveryError{DiscoveryError::policyDenied, "denied"}});
    // Goes to another type, so this browser must not see the failure.
    registry->injectState("_brevanto._tcp", BrowseStatus{BrowseState::failed, DiscoveryError{-65537, "x"}});

    BrowseResult plain;
    plain.endpoint.host = "192.0.2.1";
    plain.endpoint.port = 7;
    registry->injectResult("_brevantopair._tcp", plain);
    loop->runUntilIdle();
    EXPECT_THAT(log.lines, ElementsAre("state ready", "state waiting(denied (-65570))", "added 192.0.2.1:7"));
    ASSERT_EQ(log.all.size(), 1u);
    EXPECT_FALSE(log.all[0].endpoint.service.has_value());
    EXPECT_FALSE(log.all[0].txt.has_value());

    // Takes back what injectResult() added under this type; the browser hears of it as an ordinary
    // removal.
    registry->removeInjected("_brevantopair._tcp");
    loop->runUntilIdle();
    EXPECT_EQ(log.lines.back(), "removed 192.0.2.1:7");
    EXPECT_TRUE(log.all.empty());
}

TEST_F(InProcessRegistryTest, EventsGoToTheExecutorGivenWithTheirAdvertisement) {
    // The queue belongs to the loop, so runUntilIdle() also runs what is posted to it.
    auto serverQueue = loop->makeQueue("brevanto.server");
    std::vector<bool> onQueue;
    auto ad = registry->advertise(control(1000), serverQueue,
                                  [&](const AdvertiseEvent&) { onQueue.push_back(serverQueue->isCurrent()); });
    loop->runUntilIdle();
    // One element means the handler ran exactly once, and true means it ran on the given queue and
    // not directly on the loop.
    EXPECT_THAT(onQueue, ElementsAre(true));
}

TEST(AlternativeServiceName, FollowsTheResponderForm) {
    // Only a number at the very end is raised, and it is read whole: "Mac #9" becomes "Mac #10".
    // Where "#" is followed by 0, by nothing or by a letter, the name counts as unnumbered and
    // gets " #2" appended. A "#2" in the middle of a name is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Mac", "Mac #2"},         {"Mac #2", "Mac #3"},         {"Mac #9", "Mac #10"},
        {"Mac #0", "Mac #0 #2"},   {"Mac #", "Mac # #2"},        {"Mac #x", "Mac #x #2"},
        {"", " #2"},               {"Studio #2 Mac", "Studio #2 Mac #2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(alternativeServiceName(in), out) << in;
}

TEST(DiscoveryTexts, DescribeStatesEventsAndEndpoints) {
    EXPECT_EQ((BrowseStatus{BrowseState::ready, std::nullopt}).description(), "ready");
    EXPECT_EQ((BrowseStatus{BrowseState::failed, DiscoveryError{-26, "Daemon not running"}}).description(),
              "failed(Daemon not running (-26))");
    EXPECT_EQ((BrowseStatus{BrowseState::cancelled, std::nullopt}).description(), "cancelled");

    // The empty domain is printed as "local." here too, so an event made by hand reads like one
    // from the registry.
    AdvertiseEvent failed{Kind::failed, ServiceEndpoint{"Mac", "_brevanto._tcp", ""}, 1, "", "Invalid service name"};
    EXPECT_EQ(failed.description(), "failed(Mac._brevanto._tcp.local.): Invalid service name");

    // An IPv6 host is put in brackets, zone included, because its own colons would otherwise run
    // into the one before the port.
    DiscoveredEndpoint v6{ServiceEndpoint{"Mac", "_brevanto._tcp", "local."}, "fe80::1%eth0", 80};
    EXPECT_EQ(v6.description(), "Mac._brevanto._tcp.local. at [fe80::1%eth0]:80");
    EXPECT_EQ(std::hash<DiscoveredEndpoint>{}(v6), std::hash<DiscoveredEndpoint>{}(v6));
}

}  // namespace
}  // namespace brevanto
