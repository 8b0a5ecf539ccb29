// kelvora-installer: installs the Kelvora Online client, keeps it current
// with the update site and starts it.
#include "app/Config.h"
#include "app/MainThreadQueue.h"
#include "app/MessageBox.h"
#include "app/PickSiteFrm.h"
#include "app/UpdateFrm.h"
#include "controls/CustomWebBrowser.h"
#include "core/Threads.h"
#include "platform/CrashLog.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The application-level handler: an error that escapes an event handler is
// reported to the crash log and shown, and the program goes on.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            ReportException(std::current_exception());
            return false;
        }
    }
};

void ShowCrashReport(const std::string& report) {
    // Only the main thread may open a window; a worker's report stays in
    // the log and on standard error.
    std::fprintf(stderr, "%s\n", report.c_str());
    if (IsMainThread() && QApplication::instance())
        ShowMessageBox(nullptr, report, "Kelvora Online Installer", QMessageBox::Critical);
}

constexpr const char* kUsage =
    "Usage: kelvora-installer [SITE]\n"
    "\n"
    "Installs the Kelvora Online client, keeps it current with the update site\n"
    "SITE (an address ending with \"/\"; without it, the site of the settings\n"
    "store or of host.ini beside the program) and starts it. A window program:\n"
    "it needs a display. kelvora-sync updates a client folder without one.\n"
    "See kelvora-installer(1).\n";

// Qt cannot open a window without a display and would abort with a crash
// report; a platform chosen through QT_QPA_PLATFORM (offscreen, say) is the
// user's to judge.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!HasDisplay()) {
        std::fputs("kelvora-installer: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset);\n"
                   "kelvora-sync updates a client folder without one.\n",
                   stderr);
        return 1;
    }
    // When the modules start: the literal table, the translators' registry
    // and the thread registry exist already; the language id is read now.
    SetProgramArguments(std::vector<std::string>(argv, argv + argc));
    InstallCrashLog();
    // Past a file-size limit (ulimit -f) a write must fail as on a full disk,
    // which the update reports, instead of killing the program mid-file.
    std::signal(SIGXFSZ, SIG_IGN);
    SetCrashDialogHook(ShowCrashReport);
    ReadLangId();
    InitJoinsWindow();

    PrepareWebBrowserProcess();
    TApplication app(argc, argv);
    QApplication::setApplicationName("Kelvora Online Installer");
    QApplication::setApplicationDisplayName("Kelvora Online Installer");
    // Calls that workers hand to the main thread run from Qt's loop.
    InitMainThreadQueue();

    auto* frm = new TUpdateFrm();
    auto* pick = new TPickSiteFrm();
    frm->PickSiteFrm = pick;
    frm->show();
    app.exec();

    DoneMainThreadQueue();
    DoneJoinsWindow();
    // Shutdown: stops the engine and runs the MP3 check.
    delete frm;
    delete pick;
    // Workers still alive (a directory connection winding down) are not
    // waited for.
    EndProcess(0);
}
