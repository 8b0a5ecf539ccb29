#pragma once
// One QApplication for the whole test program, made on first use. Without a
// display the widgets run on the off-screen platform; the browser tests need
// a display (scripts/test runs them under Xvfb).
#include <QApplication>
#include <cstdlib>

#include "controls/CustomWebBrowser.h"

inline QApplication& QtApp() {
    static QApplication* app = [] {
        if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        PrepareWebBrowserProcess();
        static int argc = 1;
        static char name[] = "controls_tests";
        static char* argv[] = {name, nullptr};
        // Left alive until the process ends: the browser engine does not
        // like being torn down and set up again.
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A base that makes the application before the members of a fixture that
// derives from it (widgets need it from their construction on).
struct WithQtApp {
    WithQtApp() { QtApp(); }
};
