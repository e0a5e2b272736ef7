// The helper's entry: with a desktop session it runs the tray icon and panel on Qt's event
// loop, otherwise headless on a thread loop. Either way the process ends through the
// delegate's exit path, never by returning from here.
#include <csignal>
#include <cstdio>
#include <string>

#include "core/app/HelperApp.h"
#include "core/app/SingleInstance.h"
#include "core/log/Log.h"
#include "core/settings/Paths.h"
#if BREVANTO_WITH_QT
#include "panel/QtHelperApp.h"
#endif

int main(int argc, char** argv) {
    // Writes to a closed connection report EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Two helpers would share one identity, one settings file and one log.
    const auto instance = brevanto::SingleInstance::acquire(brevanto::Paths::current().lockFile());
    if (!instance.acquired && !instance.problem) {
        std::fprintf(stderr, "%s\n", brevanto::SingleInstance::alreadyRunning(instance.holder).c_str());
        return 1;
    }
    if (instance.problem) brevanto::log("[helper] cannot tell whether another helper runs: " + *instance.problem);

#if BREVANTO_WITH_QT
    if (brevanto::HelperApp::hasDisplay()) {
        // A display named but out of reach (a stale ssh or tmux session) would end the
        // process inside Qt; the helper runs headless instead.
        if (auto problem = brevanto::displayProblem(argc, argv)) {
            brevanto::log("[helper] no usable display (" + brevanto::HelperApp::displayNames() + "): " + *problem +
                          "; running without the status item");
        } else {
            brevanto::runWithPanel(argc, argv);
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
    brevanto::HelperApp::runHeadless();
}
