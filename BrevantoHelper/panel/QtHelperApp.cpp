#include "panel/QtHelperApp.h"

#include <QApplication>
#include <QGuiApplication>

#include <clocale>

#include "BrevantoFonts.h"
#include "core/app/HelperApp.h"
#include "core/app/HelperDelegate.h"
#include "core/app/StatusItemController.h"
#include "core/log/Log.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

namespace {

QtMessageHandler qtDefaultHandler = nullptr;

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

    auto loop = QtMainLoop::create();
    HelperDelegate::Hooks hooks;
    hooks.registerFonts = [] { BrevantoFonts::registerFonts(); };
    hooks.makeStatusItem = [loop](const std::shared_ptr<HelperModel>& model) {
        return StatusItemController::create(model, std::make_shared<QtStatusItem>(model, loop));
    };
    hooks.openLocalChannel = &HelperApp::openLocalChannel;

    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(loop.get());
        delegate = HelperDelegate::create([&] { return std::make_shared<HelperModel>(HelperApp::environment(loop)); },
                                          std::move(hooks));
    }
    QObject::connect(application, &QCoreApplication::aboutToQuit, [loop, delegate] {
        loop->runHere([&] { delegate->applicationWillTerminate(); });
    });
    loop->post([delegate] {
        delegate->applicationDidFinishLaunching();
        // Without a tray the helper would be invisible; the panel still opens by itself when
        // a phone asks to pair, so that a person can allow it.
        if (!QtStatusItem::trayAvailable()) {
            log("[helper] no system tray: the status item cannot be shown; the panel opens by itself "
                "when a phone asks to pair");
        }
    });
    QApplication::exec();
    exitProcess(0);
}

}  // namespace brevanto
