// The fresh installation, the Start-menu entry, the client's settings, the
// client's launch, the updating page and shutdown.
#include "app/UpdateFrm.h"

#include "app/BrowseDialog.h"
#include "app/Config.h"
#include "app/InstallGuard.h"
#include "app/MessageBox.h"
#include "app/SiteConfig.h"
#include "app/Widgets.h"
#include "controls/CustomWebBrowser.h"
#include "controls/MarqueeCtrl.h"
#include "engine/Synchro.h"
#include "l10n/Literals.h"
#include "media/MP3Reader.h"
#include "platform/CasePath.h"
#include "platform/ProcessStart.h"
#include "platform/SettingsStore.h"
#include "platform/Shell.h"
#include "platform/TempFile.h"

#include <QCoreApplication>
#include <QLayout>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Copies the program and its two libraries into `dir`, overwriting; a copy
// that fails (for instance onto itself) is passed over. In the client folder
// the three lie side by side, wherever the libraries came from. Each copy is
// written beside its target and renamed over it once whole: a full disk
// leaves the old file (or none), never a cut one, and a link in its place is
// replaced, not written through.
void CopyProgramFiles(const std::string& dir) {
    const std::string folder = ProgramLibraryFolder();
    const std::string sources[] = {ProgramFile(), folder + "libcabs.so", folder + "libThreadRegistry.so"};
    for (const auto& source : sources) {
        std::error_code ec;
        const std::string target = dir + fs::path(source).filename().string();
        if (fs::equivalent(source, target, ec))
            continue;  // the program runs from here
        std::string temp;
        int fd = CreateTempFile(target + ".copy-", temp);
        if (fd < 0)
            continue;
        ::close(fd);
        if (!fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec) ||
            ::rename(temp.c_str(), target.c_str()) != 0)
            ::unlink(temp.c_str());
    }
}

// Whether a file can be made in `dir` (a read-only folder or file system
// would take the installation's settings and fail its every update).
bool FolderTakesFiles(const std::string& dir) {
    std::string temp;
    int fd = CreateTempFile(dir + ".kelvora-check-", temp);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(temp.c_str());
    return true;
}

std::string ErrorCaption() { return GetLiteral(LitCorvane9); }

// The folder as the player typed it, as an absolute path: a leading "~" is
// the home folder, as in a shell, and a relative path is taken from the
// current folder. The settings keep it so, and the next start, from wherever
// it is made, finds the same client.
std::string AbsoluteFolder(const std::string& typed) {
    std::string path = typed;
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home && *home)
            path = std::string(home) + path.substr(1);
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

} // namespace

void TUpdateFrm::InstallBtnClick() {
    InstallDir = PathEdit->text().trimmed().toStdString();
    if (InstallDir.empty())
        return;  // nothing to install into: the page stays for the player
    InstallDir = AbsoluteFolder(InstallDir);
    if (InstallDir.back() != '/')
        InstallDir += '/';
    Install();
}

void TUpdateFrm::FramedButton4Click() {
    TBrowseDialog dialog(this, PathEdit->text());
    if (dialog.exec() == QDialog::Accepted) {
        QString chosen = dialog.ChosenFolder();
        if (chosen.isEmpty())
            return;
        if (!chosen.endsWith('/'))
            chosen += '/';
        PathEdit->setText(chosen);
    }
}

void TUpdateFrm::Install() {
    // The first update deletes whatever the site does not list: a folder
    // that holds someone else's files needs the player's consent.
    if (FolderHoldsForeignFiles(InstallDir, ProgramFileName())) {
        std::string text = GetLiteral("corvane24", "The folder ") + InstallDir +
                           GetLiteral("corvane25",
                                      " already holds files and no earlier installation of Kelvora Online. "
                                      "Installing there deletes every file and folder in it that the update "
                                      "site does not list. Install there anyway?");
        if (ShowMessageBox(this, text, "Kelvora Online Installer", QMessageBox::Warning,
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    try {
        std::error_code ec;
        fs::create_directories(InstallDir, ec);
        if (!fs::is_directory(InstallDir, ec) || !FolderTakesFiles(InstallDir)) {
            ShowMessageBox(this, GetLiteral(LitCorvane8), ErrorCaption(),
                           QMessageBox::Critical);
            return;
        }
        CopyProgramFiles(InstallDir);
        CreateShortcut();
        SaveSettings();
        StartUpdate();
        CopyProgramFiles(InstallDir);
    } catch (...) {
        ShowMessageBox(this, GetLiteral(LitCorvane10), ErrorCaption(), QMessageBox::Critical);
    }
}

void TUpdateFrm::CreateShortcut() {
    // The menu entry is a convenience: a folder that cannot be made or an
    // entry that cannot be written leaves the menu without it, and the
    // installation goes on.
    try {
        const std::string programs = GetSpecialFolder(2);
        if (programs.empty())
            return;  // no menu folder known (or its path too long): no entry
        std::string folder = programs + "/Kelvora Online/";
        std::error_code ec;
        fs::create_directories(folder, ec);
        std::string target = InstallDir + ProgramFileName();
        // Written as "Kelvora Online.desktop", the desktop's form of a shortcut.
        std::string linkFile = folder + "Kelvora Online.lnk";
        CreateShellLink(target, "Kelvora Online", linkFile);
    } catch (...) {
        ShowMessageBox(this, GetLiteral(LitCorvane11), ErrorCaption(),
                       QMessageBox::Critical);
        throw;
    }
}

std::string TUpdateFrm::GetSpecialFolder(int folder) {
    std::string path = GetShellFolderPath(folder);
    if (path.size() > 260)
        return {};
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool TUpdateFrm::CreateShellLink(const std::string& target, const std::string& description,
                                 const std::string& linkFile) {
    return ::CreateShellLink(target, description, linkFile);
}

void TUpdateFrm::SaveSettings() {
    TRegistry reg;
    if (!reg.OpenKey(SiteConfig::SettingsKey, true))
        return;
    reg.WriteString("Path", InstallDir);
    reg.WriteString("DefaultSite", Site);
    if (!DirServerAddress.empty()) {
        reg.WriteString("DSAddr", DirServerAddress);
        reg.WriteInteger("DSPort", DirServerPort);
    }
}

void TUpdateFrm::SetMp3Music(bool value) {
    TRegistry reg;
    if (reg.OpenKey(SiteConfig::SettingsKey, false))
        reg.WriteBool("Mp3Music", value);
}

void TUpdateFrm::RunClient() {
    if (ClientLaunched)
        return;
    ClientLaunched = true;
    try {
        Marquee->SetCaption(QString());
        // Started in its own folder, from an argument vector: the site
        // address reaches the client as one argument, whatever it holds.
        int error = StartProcess(InstallFolder() + SiteConfig::ClientProgram, {Site, SiteConfig::ClientMode}, nullptr,
                                 InstallFolder());
        if (error != 0)
            ShowMessageBox(this,
                           GetLiteral(LitCorvane12) +
                               std::to_string(error) + Site,
                           ErrorCaption(), QMessageBox::Critical);
        QCoreApplication::processEvents();
        close();
    } catch (...) {
        ShowMessageBox(this, GetLiteral(LitCorvane14), ErrorCaption(),
                       QMessageBox::Critical);
    }
}

void TUpdateFrm::SaveAndRunClient() {
    // Settings that cannot be kept (a store the player cannot write) are
    // lost for the next start; the client starts all the same.
    try {
        SaveSettings();
    } catch (const std::exception&) {
    }
    RunClient();
}

std::function<TCustomWebBrowser*()> TUpdateFrm::MakeBrowser = []() -> TCustomWebBrowser* {
#ifdef KELVORA_HAVE_WEBENGINE
    return new TCustomWebBrowser(nullptr);
#else
    throw std::runtime_error("built without the embedded browser");
#endif
};

void TUpdateFrm::OpenUpdatingPage() {
    try {
        Browser = MakeBrowser();  // an empty maker throws, as a failing one does
        if (!Browser)
            throw std::runtime_error("no web client");
#ifdef KELVORA_HAVE_WEBENGINE
        Browser->setObjectName("Browser");
        Browser->setParent(HTMLView);
        HTMLView->layout()->addWidget(Browser);
        Browser->SetHideScrollBars(true);
        Browser->SetHideBorder(true);
        UpdatingPageAddress = Site + LangId + SiteConfig::UpdatingPagePath;
        Browser->Navigate(QString::fromStdString(UpdatingPageAddress));
#endif
    } catch (...) {
        ShowMessageBox(this,
                       GetLiteral(LitCorvane23),
                       ErrorCaption(), QMessageBox::NoIcon, QMessageBox::Ok);
        // Start-up runs while the window is being shown: the window closes,
        // and the program ends, when the message loop next runs.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void TUpdateFrm::FormDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    Timer->stop();
    if (!synchroStarted_)
        return;
    delete UpdateTask;
    UpdateTask = nullptr;
    DoneSynchro();
    // Every task has been stopped by now; none can still be notifying.
    delete ImagesTask;
    ImagesTask = nullptr;
    for (auto* task : oldTasks_)
        delete task;
    oldTasks_.clear();
    try {
        SetMp3Music(false);
        // The update may have laid the folders out in another letter case.
        std::string check = InstallDir.empty() ? std::string("/cache/others/check.mp3")
                                               : ResolveCasePath(InstallFolder(), "cache/others/check.mp3");
        std::error_code ec;
        if (fs::exists(check, ec)) {
            TMP3Reader reader(check, false);
        }
        SetMp3Music(true);
    } catch (...) {
        // The probe is silent: "Mp3Music" stays false.
    }
}
