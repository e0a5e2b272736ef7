// The panel as a person uses it: the model on the Qt main loop (or, as in the helper with a
// display, on the network thread) with the real server on 127.0.0.1 advertising into the
// in-process registry, the status item with its panel window, and a phone on a loop of its own
// pairing through the kit's client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include "E2ESupport.h"
#include "controls/PillButton.h"
#include "core/app/ControllerWiring.h"
#include "core/app/PanelModel.h"
#include "core/app/StatusItemController.h"
#include "core/model/HelperModel.h"
#include "core/server/BrevantoServerAdapter.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/InProcessRegistry.h"
#include "link/MemoryStore.h"
#include "link/NetworkListener.h"
#include "panel/MenuRules.h"
#include "panel/MenuView.h"
#include "panel/PairingCard.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "menu/FoldRow.h"
#include "panel/SettingsCards.h"
#include "phone/ControlClient.h"
#include "phone/HelperBrowser.h"
#include "phone/PairingClient.h"
#include "QtTestApp.h"

namespace brevanto::testing {
namespace {

using e2e::LoopThread;
using e2e::Pending;

// Fixed answers to what the model asks of its machine, so the tests give the same result on any
// host.
class EndToEndSystem final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return std::string("Test Mac"); }
    std::string operatingSystemVersion() const override { return "Debian GNU/Linux 12"; }
    bool loginItemEnabled() const override { return false; }
};

// The phone's clients live on `phoneLoop` and are made, used and dropped through its `call`; the
// panel's widgets stay on the test's own thread, which is Qt's. The model shares Qt's loop unless
// `modelOnNetworkThread` is set. A test must not block while it waits, because Qt's queued events,
// and by default the model's jobs too, need `pump` to run them.
class PanelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtTestApp();
        loop = QtMainLoop::create();
        registry = InProcessRegistry::create();
        phoneLoop = std::make_unique<LoopThread>("phone");

        if (modelOnNetworkThread) modelThread = std::make_unique<LoopThread>("main", true);

        HelperEnvironment environment;
        // This choice must agree with the branches below and in TearDown: the model is built and
        // dropped on the same loop it is given here.
        environment.mainLoop = modelThread ? modelThread->loop : MainLoopPtr(loop);
        environment.defaults = std::make_shared<UserDefaultsMemory>();
        environment.system = std::make_shared<EndToEndSystem>();
        environment.controllers = machineControllers();
        // The capture copies the shared pointer, so the model writes into the very store that the
        // tests read back through `PairedDeviceStore(secrets)`.
        environment.keychain = [secrets = secrets] { return secrets; };
        environment.migrateLegacyDevices = [](const PairedDeviceStore&) {};
        // The model calls this to make its server, and the adapter is kept in `server` so that
        // TearDown can stop it. It advertises into `registry`, which the phone's browser is given
        // as well; that is how the phone learns the endpoint.
        environment.makeServer = [this](const ServerPort::Config& config, std::vector<PresharedKey> keys) {
            BrevantoServer::Environment serverEnvironment;
            serverEnvironment.makeListener = NetworkListener::factory("127.0.0.1");
            serverEnvironment.advertiser = registry;
            server = std::make_shared<BrevantoServerAdapter>(config, std::move(keys), std::move(serverEnvironment));
            return server;
        };
        // Moves `environment` out, so it can run only once. The branch below picks the thread it
        // runs on.
        auto makeModel = [&] {
            model = std::make_shared<HelperModel>(std::move(environment));
            model->start();
            panel = PanelModel::create(model, loop);
        };
        if (modelThread) {
            modelThread->call(makeModel);
        } else {
            loop->runHere(makeModel);
        }
        // Made on Qt's thread in both modes, wherever the model lives, because Qt widgets may only
        // be used from the application's own thread.
        loop->runHere([&] {
            backend = std::make_shared<QtStatusItem>(panel, loop);
            controller = StatusItemController::create(panel, backend);
        });
        view = backend->panel()->findChild<MenuView*>();
        ASSERT_NE(view, nullptr);
        browser = HelperBrowser::create(phoneLoop->loop, false, registry);
        browser->setLog([](const std::string&) {});
        browser->start(phoneLoop->loop);
    }

    // Goes from the outside in: the phone's clients on their own loop, the browser, the status
    // item, then the model with its server. The loop threads end last because the steps before
    // still run jobs on them.
    void TearDown() override {
        if (control) phoneLoop->call([&] { control.reset(); });
        if (client) phoneLoop->call([&] { client.reset(); });
        browser->stop();
        loop->runHere([&] {
            controller.reset();
            backend.reset();
        });
        // The server is stopped while the model still exists, and the fixture's own pointer keeps
        // the adapter alive until the model has been let go.
        auto endModel = [&] {
            if (server) server->server()->stop();
            panel.reset();
            model.reset();
            server.reset();
        };
        if (modelThread) {
            modelThread->call(endModel);
        } else {
            loop->runHere(endModel);
        }
        // The condition never holds, so this turns Qt's events for about 50 ms and its false
        // result is ignored. Jobs already queued get to run before the threads go.
        pump([] { return false; }, std::chrono::milliseconds(50));
        modelThread.reset();
        phoneLoop.reset();
    }

    // Runs Qt's events (and so the model's loop) until `done` holds or the time is up.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = e2e::kWait) {
        QElapsedTimer timer;
        timer.start();
        // The condition is tested before the clock, so one that already holds passes without
        // running any events, even when the time is up.
        while (!done()) {
            if (timer.elapsed() > limit.count()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // A phone reaches the pairing service and the Mac shows its code.
    void startPairing(const std::string& name) {
        // The answer is caught in a `Pending` and polled, so that Qt's events keep running while
        // the phone's side works.
        Pending<Result<HelperBrowser::First>> found;
        browser->first("_brevantopair._tcp", e2e::kWait, found.completion());
        ASSERT_TRUE(pump([&] { return found.done(); }));
        auto first = found.get();
        ASSERT_TRUE(first) << first.error().description();
        const DiscoveredEndpoint endpoint = first.value().found.endpoint;

        client = phoneLoop->call([&] { return PairingClient::create(phoneLoop->loop, endpoint, "phone-1", name, false); });
        // Set in a job before the one that connects, so an end that comes early is not missed.
        // `ended` is a member because it may fire long after this function has returned.
        phoneLoop->call([&] { client->setOnEnded(ended.completion()); });
        phoneLoop->call([&] { client->connect(connected.completion()); });
        // Reads the panel's copy of the request, not the model, so the same check works when the
        // model is on another thread.
        ASSERT_TRUE(pump([&] { return connected.done() && panel->pairing->has_value() && backend->panel()->isVisible(); }))
            << "the panel did not open with the request";
        // The window can be visible before the card inside it is, so the card gets a wait of its
        // own.
        ASSERT_TRUE(pump([&] { return !view->pairingCard()->isHidden(); }));
    }

    // The whole pairing through the panel; the key the phone was given.
    SymmetricKey pairThroughPanel(const std::string& name) {
        startPairing(name);
        // A failed ASSERT_ leaves only the function it stands in, so the failure has to be asked
        // for here. This function returns a value and cannot use ASSERT_ itself; after a failure
        // the key it returns means nothing, and callers check `HasFailure()` before using it.
        if (::testing::Test::HasFatalFailure()) return SymmetricKey(Bytes(32, 0));
        Pending<Result<PairingResult>> confirmed;
        // Copied to a string on this thread, so the job on the phone's loop does not touch the
        // panel's state.
        const std::string code(panel->pairing->value().code.digits());
        phoneLoop->call([&] { client->confirm(code, confirmed.completion()); });
        // A right code does not complete `confirm`. The Mac shows this hint and the phone waits
        // for the user's choice, so the click must come after it.
        EXPECT_TRUE(pump([&] { return view->pairingCard()->hint()->text() == "The code is right. Allow this iPhone?"; }));
        clickOn(view->pairingCard()->allowButton());
        // Two ends finish separately: the phone gets its answer, and the panel's list of devices
        // follows the model.
        EXPECT_TRUE(pump([&] { return confirmed.done() && !panel->devices->empty(); }));
        const auto result = confirmed.get();
        if (!result) {
            ADD_FAILURE() << result.error().description();
            return SymmetricKey(Bytes(32, 0));
        }
        return result.value().key;
    }

    // The click itself is delivered before this returns, but what it sets off in the model or on
    // the phone comes later, so callers pump for the result.
    void clickOn(QWidget* button) {
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    }

    // Set before SetUp: the model on the network thread, the panel on Qt's; the test then reads
    // the model only through `panel` (or with a job on `modelThread`).
    bool modelOnNetworkThread = false;
    // Null when the model shares Qt's loop; SetUp and TearDown use that to choose where the
    // model's jobs run.
    std::unique_ptr<LoopThread> modelThread;
    std::shared_ptr<QtMainLoop> loop;
    std::shared_ptr<InProcessRegistry> registry;
    std::unique_ptr<LoopThread> phoneLoop;
    std::shared_ptr<MemoryStore> secrets = std::make_shared<MemoryStore>();
    std::shared_ptr<BrevantoServerAdapter> server;
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<PanelModel> panel;
    std::shared_ptr<QtStatusItem> backend;
    std::shared_ptr<StatusItemController> controller;
    // Belongs to the panel window; the fixture only borrows it.
    MenuView* view = nullptr;
    std::shared_ptr<HelperBrowser> browser;
    std::shared_ptr<PairingClient> client;
    std::shared_ptr<ControlClient> control;
    Pending<ClientError> ended;
    Pending<Result<std::string>> connected;
};

TEST_F(PanelEndToEndTest, AllowingFromThePanelPairsThePhone) {
    startPairing("Ada's iPhone");
    PairingCard& card = *view->pairingCard();
    // The model is on Qt's loop here, so the test may read it directly. The raw digits go to the
    // phone, while the card and the tooltip show them grouped.
    const std::string code(model->pairing->value().code.digits());
    EXPECT_EQ(card.title()->text(), "Ada's iPhone wants to connect");
    EXPECT_EQ(card.codeRow()->shownCode().toStdString(), menu::groupedCode(code));
    EXPECT_EQ(card.hint()->text(), "Type the code on the iPhone, then allow.");
    EXPECT_EQ(backend->toolTip(), "Brevanto " + menu::groupedCode(code));

    // The user types the code on the phone; the Mac sees it proved.
    Pending<Result<PairingResult>> confirmed;
    phoneLoop->call([&] { client->confirm(code, confirmed.completion()); });
    ASSERT_TRUE(pump([&] { return card.hint()->text() == "The code is right. Allow this iPhone?"; }));
    // Proving the code is not enough: the phone's request stays open until the user allows it.
    EXPECT_FALSE(confirmed.done());

    clickOn(card.allowButton());
    ASSERT_TRUE(pump([&] { return confirmed.done(); })) << "the phone never heard it was allowed";
    const auto result = confirmed.get();
    ASSERT_TRUE(result) << result.error().description();

    ASSERT_TRUE(pump([&] { return !model->devices->empty() && !model->pairing->has_value(); }));
    EXPECT_TRUE(pump([&] { return card.isHidden() && view->visibleSections().contains("devices"); }));
    // A new store object over the same secrets shows what was really saved, not just what the
    // model holds in memory.
    const auto stored = PairedDeviceStore(secrets).load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "phone-1");
    EXPECT_EQ(stored[0].name, "Ada's iPhone");
    // The phone and the Mac must end up with the same key, or later connections could not use it.
    EXPECT_EQ(SymmetricKey(stored[0].key), result.value().key);
    EXPECT_EQ(backend->toolTip(), "Brevanto");
    EXPECT_FALSE(ended.done());
}

TEST_F(PanelEndToEndTest, DecliningFromThePanelRejectsThePhone) {
    startPairing("Bo's iPhone");
    clickOn(view->pairingCard()->declineButton());
    // The answer reaches the model as a job on its loop.
    EXPECT_TRUE(pump([&] { return !model->pairing->has_value(); }));
    EXPECT_TRUE(view->pairingCard()->isHidden() || pump([&] { return view->pairingCard()->isHidden(); }));
    ASSERT_TRUE(pump([&] { return ended.done(); })) << "the phone was not told";
    const ClientError error = ended.get();
    // `pairingError()` is null when the error is of another kind, so this must hold before the
    // next line reads through it.
    ASSERT_NE(error.pairingError(), nullptr) << error.description();
    EXPECT_EQ(error.pairingError()->kind(), PairingError::Kind::rejected);
    EXPECT_TRUE(PairedDeviceStore(secrets).load().empty());
    EXPECT_TRUE(model->devices->empty());
}

TEST_F(PanelEndToEndTest, RemovingTheOnlyPhoneForgetsItsKeyAndClosesItsConnection) {
    const SymmetricKey key = pairThroughPanel("Ada's iPhone");
    ASSERT_FALSE(HasFailure());

    // The phone comes back on the control service and says hello.
    Pending<Result<HelperBrowser::First>> found;
    // A paired phone uses another service than the one it paired on, so it has to look up a new
    // endpoint.
    browser->first("_brevanto._tcp", e2e::kWait, found.completion());
    ASSERT_TRUE(pump([&] { return found.done(); }));
    auto first = found.get();
    ASSERT_TRUE(first) << first.error().description();
    Pending<OptionalError> closed;
    Pending<Result<void>> up;
    // Both callbacks are set in one job on the phone's loop, the close handler before `connect`.
    // Keeping the client in `control` lets TearDown drop it on that same loop.
    control = phoneLoop->call([&] {
        auto made = ControlClient::create(phoneLoop->loop, first.value().found.endpoint, "phone-1", key,
                                          TLSVariant::tls12EcdhePsk, false);
        made->setOnClose(closed.completion());
        made->connect(up.completion());
        return made;
    });
    ASSERT_TRUE(pump([&] { return up.done(); }));
    ASSERT_TRUE(up.get()) << up.get().error().description();
    Pending<Result<ControlClient::Reply>> welcome;
    phoneLoop->call([&] { control->request(msg::hello{"phone-1", "Ada's iPhone"}, std::chrono::seconds(10), welcome.completion()); });
    // The reply reaches the phone and the model lists the connection separately; both are needed
    // before removal can be seen to close a live connection.
    ASSERT_TRUE(pump([&] { return welcome.done() && !model->connected->empty(); }));

    ASSERT_TRUE(pump([&] { return view->visibleSections().contains("devices"); }));
    DevicesCard& card = *view->devicesCard();
    // The remove button shows only once the card is unfolded, so the fold is opened and the row
    // awaited before the click.
    clickOn(card.foldRow());
    ASSERT_TRUE(pump([&] { return card.rows().size() == 1 && card.rows()[0]->removeButton()->isVisible(); }));
    clickOn(card.rows()[0]->removeButton());

    EXPECT_TRUE(pump([&] { return PairedDeviceStore(secrets).load().empty(); }));
    // Goes through the raw names in the store, so an entry left under the phone's id is found even
    // if the device list no longer mentions it.
    for (const std::string& name : secrets->keys()) EXPECT_EQ(name.find("phone-1"), std::string::npos) << name;
    EXPECT_TRUE(pump([&] { return closed.done(); })) << "the phone's connection stayed open";
    EXPECT_TRUE(pump([&] { return model->connected->empty(); }));
    EXPECT_TRUE(pump([&] { return !view->visibleSections().contains("devices"); }));
}

// The helper with a display: the model on the network thread, the panel on Qt's.
class PanelAcrossThreadsTest : public PanelEndToEndTest {
protected:
    void SetUp() override {
        // The base SetUp reads this flag to choose the model's thread, so it must be set first.
        modelOnNetworkThread = true;
        PanelEndToEndTest::SetUp();
    }
};

TEST_F(PanelAcrossThreadsTest, AllowingFromThePanelPairsThePhone) {
    const SymmetricKey key = pairThroughPanel("Ada's iPhone");
    ASSERT_FALSE(HasFailure());
    // The card and the title follow the copy in a job of their own.
    EXPECT_TRUE(pump([&] {
        return !panel->pairing->has_value() && view->visibleSections().contains("devices") &&
               view->pairingCard()->isHidden() && backend->toolTip() == "Brevanto";
    }));
    // The store is in use by the model on its own thread, so it is read with a job there.
    const auto stored = modelThread->call([&] { return PairedDeviceStore(secrets).load(); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Ada's iPhone");
    EXPECT_EQ(SymmetricKey(stored[0].key), key);
}

TEST_F(PanelAcrossThreadsTest, DecliningFromThePanelRejectsThePhoneAndClosesThePanelOnRequest) {
    startPairing("Bo's iPhone");
    clickOn(view->pairingCard()->declineButton());
    EXPECT_TRUE(pump([&] { return !panel->pairing->has_value() && view->pairingCard()->isHidden(); }));
    ASSERT_TRUE(pump([&] { return ended.done(); })) << "the phone was not told";
    const ClientError error = ended.get();
    ASSERT_NE(error.pairingError(), nullptr) << error.description();
    EXPECT_EQ(error.pairingError()->kind(), PairingError::Kind::rejected);
    EXPECT_TRUE(modelThread->call([&] { return PairedDeviceStore(secrets).load().empty(); }));

    // The model asks for the panel to close (a menu action would): it closes, and the model
    // hears that it did.
    ASSERT_TRUE(backend->panel()->isVisible());
    modelThread->call([&] { model->wantsPanelClosed.set(true); });
    EXPECT_TRUE(pump([&] { return !backend->panel()->isVisible(); }));
    // The test may not read the model from here, so each check is a job on its thread. Both flags
    // must be back to false: the panel counts as closed and the request has been used up.
    EXPECT_TRUE(pump([&] { return !modelThread->call([&] { return *model->panelOpen || *model->wantsPanelClosed; }); }));
}

}  // namespace
}  // namespace brevanto::testing
