/*
 * Runs a complete helper and a phone side in one test process and walks phones through pairing and
 * connecting. SetUp() builds the model on helperLoop and the browser on phoneLoop; both sides meet
 * through the shared registry. State that belongs to a loop is reached by posting a job there and
 * waiting, while callbacks wake the test thread through `changes`. pair() must come before
 * controlEndpoint() for a new phone's key to count, and controlStarts_ ties the two together: it
 * says how many ready lines the log must hold before the listener's port is believed.
 */
#include "HelperFixture.h"

#include <string>

#include "core/app/ControllerWiring.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/KeychainStore.h"
#include "link/NetworkListener.h"
#include "link/PairingRequest.h"
#include "phone/PairingClient.h"

namespace brevanto::e2e {

namespace {

// lastAfter() takes everything behind this prefix as the port, so the text has to match the logged
// line up to the first digit, trailing space included.
constexpr const char* kControlReady = "[server] control listener ready on port ";

// Gives the model fixed answers in place of the machine's own. pair() expects the host name
// returned here to come back to the phone when it connects.
class TestSystem final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return std::string(kHelperName); }
    std::string operatingSystemVersion() const override { return kSystemVersion; }
    bool loginItemEnabled() const override { return false; }
};

}  // namespace

void HelperFixture::SetUp() {
    clearKeychain();
    auto lines = log;
    // The sink holds its own reference to the lines, so it does not depend on the fixture, and it
    // copies the view into a string that can outlive the call.
    setLogSink([lines](std::string_view line) { lines->add(std::string(line)); });

    registry = InProcessRegistry::create();
    // The model's loop shares the network thread, as in the headless helper.
    helperLoop = std::make_unique<LoopThread>("main", true);
    phoneLoop = std::make_unique<LoopThread>("phone");

    auto defaults = std::make_shared<UserDefaultsMemory>();
    // Set before the model exists, so its first read of this setting already finds it on.
    defaults->set(DefaultsKey::levelMeter, true);

    HelperEnvironment environment;
    environment.mainLoop = helperLoop->loop;
    environment.defaults = defaults;
    environment.system = std::make_shared<TestSystem>();
    // This assigns the whole set, so it must precede the sound meter's replacement below, which
    // also keeps the made meter in `meter` for the test to drive.
    environment.controllers = machineControllers();
    // The Keychain is the real one (on the private Secret Service); no legacy file exists
    // in the temporary home, so the real migration finds nothing.
    environment.controllers.soundMeter = [this](const MainLoopPtr&) { return meter = std::make_shared<TestMeter>(); };
    auto registryForServer = registry;
    // Keeps a reference to the server handed to the model, so that TearDown() can stop it and
    // tests can reach it.
    environment.makeServer = [this, registryForServer](const ServerPort::Config& config,
                                                       std::vector<PresharedKey> keys) {
        BrevantoServer::Environment serverEnvironment;  // its own serial queue and the shared pool
        serverEnvironment.makeListener = NetworkListener::factory("127.0.0.1");
        serverEnvironment.advertiser = registryForServer;
        server = std::make_shared<BrevantoServerAdapter>(config, std::move(keys), std::move(serverEnvironment));
        return server;
    };

    // Comes after the defaults above, so an override can replace any of them, and before the
    // environment is moved into the model.
    adjust(environment);
    model = helperLoop->call([&environment] {
        auto made = std::make_shared<HelperModel>(std::move(environment));
        made->start();
        return made;
    });
    ASSERT_TRUE(server) << "the model made no server";

    // Every change the panel would see wakes the test's waits.
    helperLoop->call([this] {
        auto notify = changes;
        subscriptions_.push_back(model->pairing.subscribe([notify](const auto&) { notify->notify(); }));
        subscriptions_.push_back(model->devices.subscribe([notify](const auto&) { notify->notify(); }));
        subscriptions_.push_back(model->connected.subscribe([notify](const auto&) { notify->notify(); }));
    });

    browser = HelperBrowser::create(phoneLoop->loop, false, registry);
    browser->setLog([](const std::string&) {});
    auto notify = changes;
    browser->setOnChange([notify](const std::vector<HelperBrowser::Found>&) { notify->notify(); });
    browser->start(phoneLoop->loop);

    // One ready line matches the initial controlStarts_ of 1; later restarts are counted from
    // there.
    ASSERT_TRUE(changes->waitUntil([&] { return log->countStarting(kControlReady) == 1; }))
        << "the helper's control listener did not start\n"
        << log->dump();
}

// GoogleTest calls this even when an assertion in SetUp() failed, so the browser, the loop and the
// server may still be null here.
void HelperFixture::TearDown() {
    if (browser) {
        browser->stop();
        browser.reset();
    }
    if (helperLoop) {
        // The server goes first, so no connection calls into a model that is going.
        helperLoop->call([this] {
            // Dropped on the loop that made them, and before the model whose observables they
            // watch.
            subscriptions_.clear();
            if (server) server->server()->stop();
            model.reset();
            server.reset();
            meter.reset();
        });
    }
    phoneLoop.reset();
    helperLoop.reset();
    // Removed after both loop threads have been joined, so lines logged while they wind down are
    // still recorded.
    setLogSink(nullptr);
    clearKeychain();
}

std::vector<PairedDevice> HelperFixture::keychainDevices() {
    PairedDeviceStore store(std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService)));
    return store.load();
}

void HelperFixture::clearKeychain() {
    KeychainStore store{std::string(PairedDeviceStore::defaultService)};
    for (const auto& key : store.keys()) store.remove(key);
}

PairingResult HelperFixture::pair(const std::string& deviceID, const std::string& deviceName) {
    Pending<Result<HelperBrowser::First>> found(changes);
    browser->first("_brevantopair._tcp", kWait, found.completion());
    auto first = found.get();
    if (!first) throw std::runtime_error("no pairing service found: " + first.error().description());
    const DiscoveredEndpoint endpoint = first.value().found.endpoint;

    // The client is created, called and finally released through jobs on phoneLoop, while the test
    // thread waits for completions outside it.
    auto client = phoneLoop->call(
        [&] { return PairingClient::create(phoneLoop->loop, endpoint, deviceID, deviceName, false); });
    auto ended = std::make_shared<Pending<ClientError>>(changes);
    phoneLoop->call([&] { client->setOnEnded(ended->completion()); });

    Pending<Result<std::string>> connected(changes);
    phoneLoop->call([&] { client->connect(connected.completion()); });
    const auto helperName = connected.get();
    EXPECT_TRUE(helperName) << helperName.error().description();
    if (helperName) {
        EXPECT_EQ(helperName.value(), kHelperName);
    }

    // The Mac shows the code for this phone; the user reads it there and types it on the phone.
    EXPECT_TRUE(changes->waitUntil([&] {
        // onMain() blocks on the helper's loop. That works inside a condition because waitUntil()
        // holds no lock while checking it, so the loop can still call notify().
        return onMain([&](HelperModel& m) { return m.pairing->has_value() && (*m.pairing)->deviceID == deviceID; });
    })) << "the Mac never showed a code";
    const auto shown = onMain([](HelperModel& m) {
        return m.pairing->has_value() ? std::string((*m.pairing)->code.digits()) : std::string();
    });
    lastCode = shown;
    const auto derived = phoneLoop->call([&] { return client->code(); });
    EXPECT_EQ(derived, std::optional<std::string>(shown)) << "the two sides derived different codes";
    EXPECT_TRUE(onMain([](HelperModel& m) { return *m.wantsPanel; })) << "the panel was not asked to open";

    Pending<Result<PairingResult>> confirmed(changes);
    phoneLoop->call([&] { client->confirm(shown, confirmed.completion()); });

    // The phone proved the code; the Mac's user now allows it.
    EXPECT_TRUE(changes->waitUntil([&] {
        return onMain([](HelperModel& m) { return m.pairing->has_value() && (*m.pairing)->codeMatched; });
    })) << "the Mac never saw the code proved";
    // Proving the code must not be enough: the confirmation stays pending until allowPairing()
    // runs on the next line.
    EXPECT_FALSE(confirmed.done()) << "paired before the Mac allowed it";
    onMain([](HelperModel& m) { m.server()->allowPairing(); });

    auto result = confirmed.get();
    phoneLoop->call([&] { client.reset(); });
    if (!result) throw std::runtime_error("pairing failed: " + result.error().description());
    EXPECT_FALSE(ended->done()) << "the helper ended a pairing that succeeded";

    // The model stores the phone and restarts the control listener with its key.
    EXPECT_TRUE(changes->waitUntil([&] {
        return onMain([&](HelperModel& m) {
            for (const auto& device : *m.devices) {
                if (device.id == deviceID) return !m.pairing->has_value();
            }
            return false;
        });
    })) << "the model did not take the new phone\n"
        << log->dump();
    // After the first pairing this becomes 2, so controlEndpoint() waits for a second ready line
    // and does not settle for the old listener.
    ++controlStarts_;
    return result.value();
}

DiscoveredEndpoint HelperFixture::controlEndpoint() {
    // Each restart logs its port once the new listener is ready; the advertisement follows.
    std::optional<DiscoveredEndpoint> endpoint;
    // The browser may still show the earlier listener, so the ports are compared. If the last
    // ready line ends in 40002 and the browser lists 40001, the wait goes on until 40002 appears.
    const bool seen = changes->waitUntil([&] {
        if (log->countStarting(kControlReady) < controlStarts_) return false;
        const auto port = log->lastAfter(kControlReady);
        for (const auto& found : browser->allFound()) {
            if (found.type == "_brevanto._tcp" && port && std::to_string(found.endpoint.port) == *port) {
                endpoint = found.endpoint;
                return true;
            }
        }
        return false;
    });
    if (!seen) throw std::runtime_error("the browser never showed the control service\n" + log->dump());
    return *endpoint;
}

// Throws when no connection comes about, since the test cannot go on without one. A reply other
// than welcome marks the test failed but still returns the phone.
std::unique_ptr<ControlPhone> HelperFixture::helloPhone(const std::string& identity, const SymmetricKey& key,
                                                        const std::string& name) {
    auto made = phone(identity, key);
    auto connected = made->connect();
    if (!connected) throw std::runtime_error("a paired phone could not connect: " + connected.error().description());
    const Message reply = made->answer(msg::hello{identity, name});
    EXPECT_TRUE(reply.is<msg::welcome>()) << reply.name();
    return made;
}

std::vector<std::string> HelperFixture::connectedNames() {
    return onMain([](HelperModel& m) {
        std::vector<std::string> names;
        // Names are copied on the model's loop, so the caller gets a snapshot that later changes
        // do not touch.
        for (const auto& [client, name] : *m.connected) names.push_back(name);
        return names;
    });
}

}  // namespace brevanto::e2e
