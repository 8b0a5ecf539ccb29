#pragma once
// Drives the installer's real window as a player would: a private home,
// settings store and program folder per test, update sites built with the
// site builder and served on 127.0.0.1, clicks on the framed buttons, and
// modal boxes answered from a timer. Every wait has a budget.
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

#include <QMessageBox>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;
class QWidget;
class TFramedButton;
class TPickSiteFrm;
class TUpdateFrm;

// A modal box that the harness met and answered.
struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Paths of this test.
    std::string Home() const { return box_.Path() + "home/"; }
    std::string ProgramDir() const { return box_.Path() + "prog/"; }
    std::string RegistryFile() const { return box_.Path() + "registry.reg"; }
    std::string ClientLog() const { return box_.Path() + "client.log"; }
    const testsupport::Sandbox& Box() const { return box_; }

    // Builds an update site from `tree` (default: the demo client) into
    // <sandbox>/site/ with the client's layout and serves it. Returns the
    // site's address ("http://127.0.0.1:<port>/").
    std::string ServeSite(const std::string& tree = {});
    testsupport::TestServer& Http() { return *http_; }
    // Sets a fault of the HTTP test server for a path (see http_server.py).
    void SetFault(const std::string& path, const std::string& fault);
    // How many requests the server has had for a path.
    int RequestCount(const std::string& path);

    // Settings-store helpers (the client's settings key).
    void WriteSetting(const std::string& name, const std::string& value);
    void WriteSettingInt(const std::string& name, int value);
    std::string ReadSetting(const std::string& name);
    bool SettingExists(const std::string& name);
    bool ReadSettingBool(const std::string& name);

    // Starts the window as the program does: command line, language id,
    // window, site dialog, shown.
    void StartWindow(const std::vector<std::string>& args);
    // Destroys the window (shutdown: engine stop, MP3 check).
    void DestroyWindow();
    TUpdateFrm* Frm() { return frm_; }
    TPickSiteFrm* Pick() { return pick_; }

    // Serves events until the condition holds or the budget runs out.
    bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds budget = std::chrono::seconds(30));
    void PumpFor(std::chrono::milliseconds span);

    // A left click in the middle of a button, with the real mouse events.
    void Click(QWidget* w);

    // The answers for the next modal message boxes, in order (the default
    // for boxes beyond the list is the box's own default button).
    std::deque<QMessageBox::StandardButton> answers;
    std::vector<SeenBox> boxes;
    // Called with each message box once it is on the screen, before it is
    // answered; it may look at the box (grab it, read its parts).
    std::function<void(QMessageBox*)> onMessageBox;
    // Called on each watcher round while a dialog other than a message box
    // is modal (the site dialog); it may act on it.
    std::function<void(QWidget*)> onModalDialog;

    // Lines the demo client recorded (one "started ..." line per start).
    std::vector<std::string> ClientLogLines();
    int ClientStarts();

    void Screenshot(const std::string& name);
    // Waits until the site's page shows in the window's upper part (its
    // orange heading is on the screen); the first page of a process can take
    // a few seconds to be drawn.
    bool WaitForPageDrawn(std::chrono::milliseconds budget = std::chrono::seconds(30));

    // Lays out a program folder with host.ini or translations.
    void WriteProgramFile(const std::string& relative, const std::string& text);

private:
    testsupport::Sandbox box_;
    std::unique_ptr<testsupport::TestServer> http_;
    TUpdateFrm* frm_ = nullptr;
    TPickSiteFrm* pick_ = nullptr;
    QTimer* watcher_ = nullptr;
    std::vector<std::pair<std::string, std::string>> savedEnv_;
};
