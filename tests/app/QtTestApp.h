#pragma once

#include <QApplication>

#include <cstdlib>

namespace brevanto::testing {

// The one application object of a Qt test process, always on the offscreen platform. Made
// on first use and never destroyed.
inline QApplication& qtTestApp() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // never a real display
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace brevanto::testing
