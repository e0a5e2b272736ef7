// The helper's entry: with a usable desktop session it loads the panel module and runs the
// tray icon and panel on Qt's event loop, otherwise headless, without Qt, on a main loop
// that shares the network thread.
// Either way the process ends through the delegate's exit path, never by returning from here.
#include <csignal>
#include <cstdio>
#include <string>

#include "core/app/HelperApp.h"
#include "core/app/LocalCommands.h"
#include "core/app/PanelModule.h"
#include "core/app/SingleInstance.h"
#include "core/log/Log.h"
#include "support/Paths.h"
#include "runtime/Process.h"

int main(int argc, char** argv) {
    // Writes to a closed connection report EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Never a session bus of our own that would outlive the helper.
    brevanto::pinSessionBus();

    // `brevanto-helper pairing`: the pairing card for a helper without a panel.
    if (argc >= 2 && std::string(argv[1]) == "pairing") {
        if (argc > 2) {
            std::fprintf(stderr, "usage: brevanto-helper pairing\n");
            return brevanto::LocalCommands::usage;
        }
        return brevanto::LocalCommands::pairing(0, 1);
    }

    // Two helpers would share one identity, one settings file and one log.
    const auto instance = brevanto::SingleInstance::acquire(brevanto::Paths::current().lockFile());
    if (!instance.acquired && !instance.problem) {
        const std::string running = brevanto::SingleInstance::alreadyRunning(instance.holder);
        // Started again from the desktop (the app launcher, a second click): the person wants
        // the panel, which a desktop without a tray cannot otherwise bring back.
        if (brevanto::HelperApp::hasDisplay()) {
            std::string why;
            const auto opened = brevanto::LocalCommands::openPanel(why);
            if (opened && *opened) {
                std::printf("Brevanto is %s; its panel is open.\n", running.c_str());
                return 0;
            }
            std::fprintf(stderr, "%s; %s\n", running.c_str(),
                         opened ? "it runs without a panel" : ("its panel cannot be asked for: " + why).c_str());
            return 1;
        }
        std::fprintf(stderr, "%s\n", running.c_str());
        return 1;
    }
    if (instance.problem) brevanto::log("[helper] cannot tell whether another helper runs: " + *instance.problem);

#if BREVANTO_WITH_PANEL_MODULE
    if (brevanto::HelperApp::hasDisplay()) brevanto::PanelModule::runIfUsable(argc, argv);
#else
    (void)argc;
    (void)argv;
#endif
    brevanto::HelperApp::runHeadless();
}
