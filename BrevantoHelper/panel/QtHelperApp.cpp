#include "panel/QtHelperApp.h"

#include <QApplication>

#include <clocale>

#include "BrevantoFonts.h"
#include "core/app/HelperApp.h"
#include "core/app/HelperDelegate.h"
#include "core/app/StatusItemController.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

void runWithPanel(int& argc, char** argv) {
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

    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(loop.get());
        delegate = HelperDelegate::create([&] { return std::make_shared<HelperModel>(HelperApp::environment(loop)); },
                                          std::move(hooks));
    }
    QObject::connect(application, &QCoreApplication::aboutToQuit, [loop, delegate] {
        loop->runHere([&] { delegate->applicationWillTerminate(); });
    });
    loop->post([delegate] { delegate->applicationDidFinishLaunching(); });
    QApplication::exec();
    exitProcess(0);
}

}  // namespace brevanto
