// The helper's entry: with a usable desktop session it loads the panel module and runs the
// tray icon and panel on Qt's event loop, otherwise headless, without Qt, on a main loop
// that shares the network thread.
// Either way the process ends through the delegate's exit path, never by returning from here.
#include <csignal>
#include <cstdio>
#include <string>

#include "core/app/HelperApp.h"
#include "core/app/PanelModule.h"
#include "core/app/SingleInstance.h"
#include "core/log/Log.h"
#include "core/settings/Paths.h"
#include "runtime/Process.h"

int main(int argc, char** argv) {
    // Writes to a closed connection report EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Never a session bus of our own that would outlive the helper.
    brevanto::pinSessionBus();

    // Two helpers would share one identity, one settings file and one log.
    const auto instance = brevanto::SingleInstance::acquire(brevanto::Paths::current().lockFile());
    if (!instance.acquired && !instance.problem) {
        std::fprintf(stderr, "%s\n", brevanto::SingleInstance::alreadyRunning(instance.holder).c_str());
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
