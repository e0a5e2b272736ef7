// The demo helper behind the real server: the server's request handler answers from
// DemoHelper, and the demo's pushes go out through the server to every connected phone.
// The phone side is the kit's browser and control client, over 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DemoFixtures.h"
#include "E2ESupport.h"
#include "link/BrevantoServer.h"
#include "link/InProcessRegistry.h"
#include "link/NetworkListener.h"
#include "phone/DemoHelper.h"
#include "phone/HelperBrowser.h"
#include "wire/BrevantoService.h"

namespace brevanto::e2e {
namespace {

// Built afresh for the demo that SetUp makes, so what one test changes in its demo does not carry
// over into the next.
DemoContent content() {
    return DemoContent({{"Harbour Lights", "Mira Vale", "Night Ferry", 200}, {"Slow Orbit", "The Quiet Hours", "Atlas", 240}},
                       {{"Desk Speakers", "bltn"}, {"Sofa Headphones", "blue"}, {"Living Room TV", "hdmi"}},
                       "Desk Microphone", {"Focus Mode"}, {"Office Display"}, {"Inbox", "Sketches"});
}

using fixtures::everyCase;

struct Expected {
    std::string reply;              // the reply's case
    std::vector<std::string> push;  // the pushes it causes, which arrive before it
};

// Keyed by the name a message gives for itself. Messages that are normally replies, such as "pong"
// or "audio", have rows too, because the test sends every message case as a request and the demo
// must refuse these with a failure. The table is built on the first call and shared afterwards; a
// new message case needs a row here.
const std::map<std::string, Expected>& expected() {
    const Expected done{"done", {}};
    const Expected notInDemo{"failure", {}};
    static const std::map<std::string, Expected> table{
        {"hello", {"welcome", {}}},     {"ping", {"pong", {}}},
        {"audioGet", {"audio", {}}},    {"volumeSet", done},
        {"outputMuteSet", done},        {"outputSet", done},
        {"musicSpeakerSet", notInDemo}, {"musicSpeakerVolumeSet", notInDemo},
        {"musicRepair", notInDemo},     {"musicSpeakerRevive", notInDemo},
        {"headphonesConnect", notInDemo}, {"micMuteSet", done},
        {"callGet", {"call", {}}},      {"callAction", {"done", {"call"}}},
        {"nowPlayingGet", {"nowPlaying", {}}}, {"coverGet", {"cover", {}}},
        {"player", done},               {"mediaKey", done},
        {"watchMusic", done},           {"watchLevels", done},
        {"requestAccess", done},        {"windowsGet", {"windows", {}}},
        {"windowPlace", {"done", {"windows"}}}, {"watchWindows", done},
        {"windowsArrange", {"done", {"windows"}}}, {"windowsAllow", done},
        {"desktopShow", {"done", {"windows"}}}, {"iconGet", {"icon", {}}},
        {"testWindowOpen", notInDemo},  {"switchesGet", {"switches", {}}},
        {"switchSet", {"done", {"switches"}}}, {"switchAllow", done},
        {"macAction", done},            {"shortcutsGet", {"shortcuts", {}}},
        {"macStatusGet", {"macStatus", {}}}, {"levelMeterSet", done},
        {"shortcutRun", done},          {"keyPress", done},
        {"appOpen", done},              {"linkOpen", done},
        {"appsGet", {"apps", {}}},      {"report", done},
        {"bench", notInDemo},           {"welcome", notInDemo},
        {"pong", notInDemo},            {"audio", notInDemo},
        {"call", notInDemo},            {"level", notInDemo},
        {"nowPlaying", notInDemo},      {"cover", notInDemo},
        {"windows", notInDemo},         {"icon", notInDemo},
        {"switches", notInDemo},        {"shortcuts", notInDemo},
        {"macStatus", notInDemo},       {"apps", notInDemo},
        {"done", notInDemo},            {"failure", notInDemo},
    };
    return table;
}

// Replies that depend only on the demo's state, not on the clock: what crossed the network
// must equal what the demo gives in-process.
const std::set<std::string> kStable{"audio", "call", "windows", "switches", "shortcuts", "apps"};

// Runs the demo and the phones on separate loops and joins them through a real server. The demo is
// created, questioned directly and released through demoLoop->call. Demo and server reach each
// other only through weak pointers, so neither keeps the other alive. Both tests get a fresh set
// of all of this from SetUp.
class DemoOverNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        demoLoop = std::make_unique<LoopThread>("demo");
        phoneLoop = std::make_unique<LoopThread>("phone");
        registry = InProcessRegistry::create();

        // The demo pushes through the server, which does not exist yet when the demo is made.
        auto slot = std::make_shared<std::weak_ptr<BrevantoServer>>();
        demo = demoLoop->call([&] {
            auto made = DemoHelper::create(
                demoLoop->loop, content(),
                [slot](const Message& message) {
                    // The slot is empty until the server has been made, so a push from the demo
                    // before then is dropped here.
                    if (auto server = slot->lock()) server->push(message);
                },
                0, DemoHelper::seededRandom(7));
            made->start();
            return made;
        });

        BrevantoServer::Environment environment;
        // The listener takes connections on the loopback address, and the server advertises in the
        // same in-process registry that the browser searches below, so finding the server needs no
        // discovery on the network.
        environment.makeListener = NetworkListener::factory("127.0.0.1");
        environment.advertiser = registry;
        server = BrevantoServer::create({"DEMO-1", "Demo Mac", TLSVariant::tls12EcdhePsk, true, true, {}},
                                        {PresharedKey{"PHONE-D", keyD}, PresharedKey{"PHONE-E", keyE}},
                                        std::move(environment));
        *slot = server;
        auto lines = log;
        server->setLog([lines](const std::string& line) { lines->add(line); });
        // The handler holds the demo weakly, so that the fixture's reset in TearDown can release
        // it on the demo's own loop.
        std::weak_ptr<DemoHelper> weakDemo = demo;
        server->setHandler([weakDemo](const Message& request, ClientID, BrevantoServer::Reply reply) {
            if (auto demo = weakDemo.lock()) {
                // The reply function is copied into the completion, so the answer may come after
                // this handler has returned.
                demo->handleAsync(request, [reply](Message answer) { reply(std::move(answer)); });
            } else {
                // Answering keeps the phone from waiting until its request times out.
                reply(msg::failure{"demo gone"});
            }
        });
        // Started last, once the slot, the log and the handler are set, so that the first
        // connection finds them all in place.
        server->start();

        browser = HelperBrowser::create(phoneLoop->loop, false, registry);
        browser->setLog([](const std::string&) {});
        browser->start(phoneLoop->loop);
        // Turns the browser's callback into a result this thread can wait for. If nothing is
        // found, the assertion below ends SetUp; the test body is then skipped, but TearDown still
        // runs.
        Pending<Result<HelperBrowser::First>> found(changes);
        browser->first(std::string(BrevantoService::controlType), kWait, found.completion());
        const auto first = found.get();
        ASSERT_TRUE(first) << first.error().description();
        EXPECT_EQ(first.value().found.name, "Demo Mac");
        endpoint = first.value().found.endpoint;
    }

    // Takes things down from the users to what they use: browser, server, demo, then the loops.
    // The null checks matter when SetUp stopped half-way, since some of the members are then still
    // empty.
    void TearDown() override {
        if (browser) browser->stop();
        browser.reset();
        if (server) {
            server->setHandler(nullptr);
            server->stop();
        }
        server.reset();
        // Releases the fixture's reference on the loop where the demo was made, which therefore
        // has to be still running.
        if (demoLoop) demoLoop->call([&] { demo.reset(); });
        phoneLoop.reset();
        demoLoop.reset();
    }

    // Returns a phone that is already connected, or throws. It returns a value, so it can't use
    // ASSERT_TRUE, which needs a void function; the test framework reports the exception as a
    // failure of the test.
    std::unique_ptr<ControlPhone> connected(const std::string& identity, const SymmetricKey& key) {
        auto phone = std::make_unique<ControlPhone>(phoneLoop->loop, changes, endpoint, identity, key);
        const auto result = phone->connect();
        if (!result) throw std::runtime_error("could not connect: " + result.error().description());
        return phone;
    }

    const SymmetricKey keyD{Bytes(32, 0xD0)};
    const SymmetricKey keyE{Bytes(32, 0xE0)};
    // Must stay declared before `log`, whose initializer uses it: members are initialized in the
    // order of their declaration.
    ChangesPtr changes = std::make_shared<Changes>();
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>(changes);
    std::unique_ptr<LoopThread> demoLoop;
    std::unique_ptr<LoopThread> phoneLoop;
    std::shared_ptr<InProcessRegistry> registry;
    std::shared_ptr<DemoHelper> demo;
    std::shared_ptr<BrevantoServer> server;
    std::shared_ptr<HelperBrowser> browser;
    DiscoveredEndpoint endpoint;
};

TEST_F(DemoOverNetwork, EveryRequestKindIsAnsweredAndPushesReachEveryPhoneFirst) {
    auto phone = connected("PHONE-D", keyD);
    auto watcher = connected("PHONE-E", keyE);
    EXPECT_EQ(phone->answer(msg::hello{"PHONE-D", "Demo iPhone"}), Message(msg::welcome{"Demo", "Demo", 3}));

    const auto all = everyCase();
    // A case added without a row fails here on the counts, before the lookup by name in the loop
    // would throw.
    ASSERT_EQ(all.size(), expected().size());
    std::vector<std::string> allPushes;
    for (const Message& request : all) {
        const std::string name(request.name());
        SCOPED_TRACE(name);
        const auto& want = expected().at(name);
        // Marks where this request's pushes begin. With 2 pushes so far and 3 after the reply,
        // only the third name is compared with the row.
        const std::size_t pushesBefore = phone->pushes().size();

        const Message reply = phone->answer(request);
        EXPECT_EQ(reply.name(), want.reply);
        if (const auto* failure = reply.get<msg::failure>()) {
            EXPECT_EQ(failure->value, "not in the demo");
        }
        if (const auto* done = reply.get<msg::done>()) {
            EXPECT_EQ(done->micros, 0);
        }

        // The pushes were sent before the reply, so they are already here.
        const auto names = phone->pushNames();
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(pushesBefore), names.end()),
                  want.push);
        // Collects the names from the table, not those that arrived, so the second phone is
        // checked against the expectation as well. One request per row gives 5: "call", "windows"
        // three times and "switches".
        allPushes.insert(allPushes.end(), want.push.begin(), want.push.end());

        // In the table these replies belong to the "Get" requests, so asking the demo a second
        // time reads its state without repeating a change.
        if (kStable.count(want.reply)) {
            EXPECT_EQ(reply, demoLoop->call([&] { return demo->handle(request); }))
                << "the reply changed on its way";
        }
    }

    // A push goes to every phone, also to one that asks nothing.
    EXPECT_TRUE(changes->waitUntil([&] { return watcher->pushes().size() == allPushes.size(); }));
    // The names check the order against the table; the next line also compares the contents with
    // what the asking phone got.
    EXPECT_EQ(watcher->pushNames(), allPushes);
    EXPECT_EQ(watcher->pushes(), phone->pushes());
    EXPECT_EQ(log->countStarting("[control] undecodable"), 0u) << log->dump();
}

TEST_F(DemoOverNetwork, ConcurrentRequestsFromTwoPhonesAreEachMatchedToTheirReply) {
    auto first = connected("PHONE-D", keyD);
    auto second = connected("PHONE-E", keyE);

    // Requests overlap on both connections; each reply must reach its own request.
    constexpr int kRounds = 40;
    // One slot per request, 3 × 40 = 120 in all: 80 on the first connection, where pings and
    // switch lists alternate, and 40 on the second. A reply handed to a neighbour of the other
    // kind shows up as the wrong case.
    std::vector<Pending<ControlPhone::Reply>> pings, audio, switches;
    for (int i = 0; i < kRounds; ++i) {
        pings.emplace_back(changes);
        audio.emplace_back(changes);
        switches.emplace_back(changes);
        // The loop only sends and waits for nothing, which lets requests overlap. The 15 seconds
        // are the limit for one request, not for the whole batch.
        first->client->request(msg::ping{}, std::chrono::seconds(15), pings.back().completion());
        second->client->request(msg::audioGet{}, std::chrono::seconds(15), audio.back().completion());
        first->client->request(msg::switchesGet{}, std::chrono::seconds(15), switches.back().completion());
    }
    for (int i = 0; i < kRounds; ++i) {
        // Waits for this one request; replies that came earlier for later rounds stay in their own
        // slots until their turn. An error or a timeout ends the test at the assertion, before the
        // value is read.
        auto ping = pings[i].get();
        ASSERT_TRUE(ping) << ping.error().description();
        EXPECT_TRUE(ping.value().message.is<msg::pong>());
        auto state = audio[i].get();
        ASSERT_TRUE(state) << state.error().description();
        EXPECT_TRUE(state.value().message.is<msg::audio>());
        auto list = switches[i].get();
        ASSERT_TRUE(list) << list.error().description();
        EXPECT_TRUE(list.value().message.is<msg::switches>());
    }
}

}  // namespace
}  // namespace brevanto::e2e
