#include "panel/QtHelperApp.h"

#include <QApplication>
#include <QGuiApplication>

#include <chrono>
#include <clocale>
#include <future>
#include <thread>

#include "BrevantoFonts.h"
#include "core/app/HelperApp.h"
#include "core/app/HelperDelegate.h"
#include "core/app/PanelModel.h"
#include "core/app/StatusItemController.h"
#include "core/log/Log.h"
#include "core/model/HelperModel.h"
#include "link/NetworkMainLoop.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

namespace {

QtMessageHandler qtDefaultHandler = nullptr;

// How long a quit from the panel waits for the model to stop its work.
constexpr auto kModelQuitWait = std::chrono::seconds(2);

// Qt ends the process with status 1 right after saying that its X connection broke (the X
// server ended or was killed). The helper says so in its log instead, and goes on headless.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith(QStringLiteral("The X11 connection broke"))) displayWentAway(text.toStdString());
    if (qtDefaultHandler) qtDefaultHandler(type, context, text);
}

}  // namespace

void openDisplay(int argc, char** argv) {
    // Kept, as the child that calls this ends right after: Qt's teardown has nothing to add.
    static int probeArgc = argc;
    new QGuiApplication(probeArgc, argv);
}

void runWithPanel(int& argc, char** argv) {
    qtDefaultHandler = qInstallMessageHandler(onQtMessage);
    // Never destroyed: the process ends through exitProcess with everything in place.
    auto* application = new QApplication(argc, argv);
    // The application object sets the locale from the environment; numbers in log lines and
    // the settings file keep a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // An accessory: no main window, and closing the panel never ends the process.
    QApplication::setQuitOnLastWindowClosed(false);
    BrevantoFonts::registerFonts();

    // The model runs where the headless helper runs it, on the network thread, so a request
    // and its reply cross no thread; Qt's thread keeps only the panel, which sees the model
    // through a PanelModel.
    auto panelLoop = QtMainLoop::create("panel");
    auto modelLoop = NetworkMainLoop::create("main");
    // The status item, made on the panel's loop once the model has started; touched there only.
    auto statusItem = std::make_shared<std::shared_ptr<StatusItemController>>();
    HelperDelegate::Hooks hooks;
    hooks.makeStatusItem = [panelLoop, statusItem](const std::shared_ptr<HelperModel>& model) -> std::shared_ptr<void> {
        auto panel = PanelModel::create(model, panelLoop);
        panelLoop->post([panelLoop, statusItem, panel] {
            *statusItem = StatusItemController::create(panel, std::make_shared<QtStatusItem>(panel, panelLoop));
            // Without a tray the helper would be invisible; the panel still opens by itself
            // when a phone asks to pair, so that a person can allow it.
            if (!QtStatusItem::trayAvailable()) {
                log("[helper] no system tray: the status item cannot be shown; the panel opens by itself "
                    "when a phone asks to pair");
            }
        });
        return panel;
    };
    hooks.openLocalChannel = &HelperApp::openLocalChannel;

    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(modelLoop.get());
        delegate = HelperDelegate::create(
            [&] { return std::make_shared<HelperModel>(HelperApp::environment(modelLoop)); }, std::move(hooks));
    }
    modelLoop->post([delegate] { delegate->applicationDidFinishLaunching(); });
    // Only waits for quit(): the loop's jobs run on the network thread.
    std::thread modelRun([modelLoop] { modelLoop->run(); });

    // Quit from the panel: the model ends its work on its own loop, the loop stops, then Qt
    // returns. A model loop that does not answer in time does not keep the process.
    QObject::connect(application, &QCoreApplication::aboutToQuit, [modelLoop, delegate, &modelRun] {
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        modelLoop->post([modelLoop, delegate, ended] {
            delegate->applicationWillTerminate();
            modelLoop->quit();
            ended->set_value();
        });
        if (done.wait_for(kModelQuitWait) == std::future_status::ready) {
            modelRun.join();
        } else {
            log("[helper] the model did not stop in time; quitting");
            modelRun.detach();
        }
    });
    QApplication::exec();
    exitProcess(0);
}

}  // namespace brevanto
