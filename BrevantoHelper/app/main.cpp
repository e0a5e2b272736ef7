// The helper's entry: with a desktop session it runs the tray icon and panel on Qt's event
// loop, otherwise headless on a thread loop. Either way the process ends through the
// delegate's exit path, never by returning from here.
#include <csignal>

#include "core/app/HelperApp.h"
#if BREVANTO_WITH_QT
#include "panel/QtHelperApp.h"
#endif

int main(int argc, char** argv) {
    // Writes to a closed connection report EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#if BREVANTO_WITH_QT
    if (brevanto::HelperApp::hasDisplay()) brevanto::runWithPanel(argc, argv);
#else
    (void)argc;
    (void)argv;
#endif
    brevanto::HelperApp::runHeadless();
}
