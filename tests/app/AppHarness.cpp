/*
 * Test fixture support for the installer's window tests, run under one QApplication shared by the
 * whole test program. Each test's SetUp points HOME, the XDG folders and the program's own
 * settings at a fresh box, copies the installer and its libraries into a program folder, and
 * starts a timer that answers modal dialogs. Tests then serve a built site over a local HTTP test
 * server, drive the window by pumping Qt events until a condition holds, and read back the
 * settings store, the client log and screenshots. TearDown undoes the window, the timer, the
 * server and the environment.
 */
#include "tests/app/AppHarness.h"

#include "app/Config.h"
#include "app/MainThreadQueue.h"
#include "app/PickSiteFrm.h"
#include "app/SiteConfig.h"
#include "app/UpdateFrm.h"
#include "controls/CustomWebBrowser.h"
#include "platform/SettingsStore.h"
#include "tests/support/WaitFor.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One QApplication for the whole test program, made on the main thread
// before the first test and kept to the end.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // With no display of any kind, Qt's offscreen platform is chosen before QApplication reads
        // it; an existing setting is kept.
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        PrepareWebBrowserProcess();
        // Static because QApplication keeps using argc and argv after construction, so they must
        // outlive it.
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // Tests close and destroy windows one after another; without this the first closed window
        // would quit the application.
        QApplication::setQuitOnLastWindowClosed(false);
        InitMainThreadQueue();
    }
    void TearDown() override { DoneMainThreadQueue(); }

private:
    QApplication* app_ = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before the first test; gtest takes
// ownership of the environment.
[[maybe_unused]] ::testing::Environment* const qtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // A fatal assertion returns from this helper only, so the caller goes on with its next step
    // after a failed copy.
    ASSERT_FALSE(ec) << from << ": " << ec.message();
}

} // namespace

void AppTest::SetUp() {
    auto setEnv = [this](const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        // "\x01" marks a variable that was unset, so TearDown can unset it rather than set it to
        // an empty string.
        savedEnv_.emplace_back(name, old ? std::string(old) : std::string("\x01"));
        setenv(name, value.c_str(), 1);
    };
    box_.MakeDir("home");
    setEnv("HOME", Home());
    setEnv("XDG_CONFIG_HOME", Home() + ".config");
    setEnv("XDG_DATA_HOME", Home() + ".local/share");
    setEnv("KELVORA_REGISTRY", RegistryFile());
    setEnv("KELVORA_DEMO_CLIENT_LOG", ClientLog());

    // The program's own folder: the installer and its two libraries, where
    // host.ini and the translations go too.
    box_.MakeDir("prog");
    const std::string bin = testsupport::BinDir() + "/";
    CopyFile(bin + "kelvora-installer", ProgramDir() + "kelvora-installer");
    CopyFile(bin + "libcabs.so", ProgramDir() + "libcabs.so");
    CopyFile(bin + "libThreadRegistry.so", ProgramDir() + "libThreadRegistry.so");
    SetProgramFile(ProgramDir() + "kelvora-installer");

    watcher_ = new QTimer();
    watcher_->setInterval(50);
    // Every 50 ms, the active modal widget is handled. Message boxes are logged to boxes, passed
    // to onMessageBox, then answered with the next queued answer. If none is queued or the box has
    // no such button, its default button is clicked, else its first button, else the box is closed
    // with done(0). Other modal dialogs are only passed to onModalDialog, which must close them
    // itself.
    QObject::connect(watcher_, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* mb = qobject_cast<QMessageBox*>(modal)) {
            // Only a visible box is recorded and answered.
            if (!mb->isVisible())
                return;
            boxes.push_back({mb->windowTitle(), mb->text(), mb->icon()});
            if (onMessageBox)
                onMessageBox(mb);
            QMessageBox::StandardButton answer = QMessageBox::NoButton;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            QAbstractButton* b = answer != QMessageBox::NoButton ? mb->button(answer) : nullptr;
            if (!b)
                b = mb->defaultButton() ? static_cast<QAbstractButton*>(mb->defaultButton())
                                        : mb->buttons().value(0);
            if (b)
                b->click();
            else
                mb->done(0);
        } else if (onModalDialog) {
            onModalDialog(modal);
        }
    });
    watcher_->start();
}

void AppTest::TearDown() {
    // The window goes first, while the watcher can still answer any dialog its destruction opens.
    DestroyWindow();
    delete watcher_;
    watcher_ = nullptr;
    http_.reset();
    // Restoring in reverse: if a name was set twice, its first saved entry, the value from before
    // the test, is applied last.
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
        if (it->second == "\x01")
            unsetenv(it->first.c_str());
        else
            setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    SetProgramFile("");
}

std::string AppTest::ServeSite(const std::string& tree) {
    // An empty tree means the demo client sources.
    std::string source = tree.empty() ? testsupport::SourceDir() + "/demo/client" : tree;
    std::string site = box_.Path() + "site";
    QProcess mk;
    mk.start(QString::fromStdString(testsupport::BinDir() + "/kelvora-mksite"),
             {QString::fromStdString(source), QString::fromStdString(site), "--master", "--cabinets",
              "--building-images", "-q"});
    // EXPECT rather than ASSERT: a failed build is reported, and the server is still started on
    // whatever site exists.
    EXPECT_TRUE(mk.waitForFinished(60000));
    EXPECT_EQ(mk.exitCode(), 0) << mk.readAllStandardError().toStdString();
    // The updating page for the languages the tests use.
    for (const char* lang : {"0", "07"}) {
        std::string dir = site + "/" + lang + "/visual/corvane/installer/";
        fs::create_directories(dir);
        std::ofstream(dir + "updating.asp")
            << "<html><body style='background:#000;color:#ff8000'><h1>KELVORA ONLINE test page " << lang
            << "</h1></body></html>";
    }
    http_ = std::make_unique<testsupport::TestServer>("http_server.py", std::vector<std::string>{"--root", site});
    return http_->Url();
}

namespace {
std::string HttpGet(int port, const std::string& pathAndQuery) {
    QProcess curl;
    // python3 with urllib fetches the URL and prints the body; a failed fetch leaves stdout empty,
    // so the caller gets "".
    curl.start("python3", {"-c",
                           "import sys,urllib.request;"
                           "sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())",
                           QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + pathAndQuery)});
    curl.waitForFinished(15000);
    return curl.readAllStandardOutput().toStdString();
}
std::string Encode(const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); }
} // namespace

void AppTest::SetFault(const std::string& path, const std::string& fault) {
    HttpGet(http_->Port(), "/__control/set?path=" + Encode(path) + "&fault=" + Encode(fault));
}

int AppTest::RequestCount(const std::string& path) {
    // atoi gives 0 when the reply is empty or not a number, so an unreachable server reads as no
    // requests.
    return std::atoi(HttpGet(http_->Port(), "/__control/count?path=" + Encode(path)).c_str());
}

void AppTest::WriteSetting(const std::string& name, const std::string& value) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(SiteConfig::SettingsKey, true));
    reg.WriteString(name, value);
}

void AppTest::WriteSettingInt(const std::string& name, int value) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(SiteConfig::SettingsKey, true));
    reg.WriteInteger(name, value);
}

std::string AppTest::ReadSetting(const std::string& name) {
    TRegistry reg;
    if (!reg.OpenKeyReadOnly(SiteConfig::SettingsKey))
        return "<no key>";
    // The two markers tell a missing settings key apart from a missing value under an existing
    // key.
    return reg.ValueExists(name) ? reg.ReadString(name) : "<absent>";
}

bool AppTest::SettingExists(const std::string& name) {
    TRegistry reg;
    return reg.OpenKeyReadOnly(SiteConfig::SettingsKey) && reg.ValueExists(name);
}

bool AppTest::ReadSettingBool(const std::string& name) {
    TRegistry reg;
    // EXPECT, not ASSERT: gtest's fatal assertions can only be used in functions returning void.
    EXPECT_TRUE(reg.OpenKeyReadOnly(SiteConfig::SettingsKey));
    return reg.ReadBool(name);
}

void AppTest::StartWindow(const std::vector<std::string>& args) {
    // The program path comes first, as argv[0] would, followed by the test's arguments.
    std::vector<std::string> all = {ProgramDir() + "kelvora-installer"};
    all.insert(all.end(), args.begin(), args.end());
    SetProgramArguments(all);
    ReadLangId();
    frm_ = new TUpdateFrm();
    pick_ = new TPickSiteFrm();
    frm_->PickSiteFrm = pick_;
    frm_->show();
}

void AppTest::DestroyWindow() {
    delete frm_;
    frm_ = nullptr;
    delete pick_;
    pick_ = nullptr;
}

bool AppTest::Pump(const std::function<bool()>& cond, std::chrono::milliseconds budget) {
    // Between checks of cond, events are processed for up to 20 ms, then the thread sleeps 5 ms;
    // returns whether cond came true within budget.
    return testsupport::WaitFor(cond, budget, [] {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    });
}

void AppTest::PumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    // Pumps events the same way for the whole span, with no condition to end early.
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

void AppTest::Click(QWidget* w) {
    ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString() << " is not visible";
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

std::vector<std::string> AppTest::ClientLogLines() {
    std::vector<std::string> lines;
    std::ifstream in(ClientLog());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int AppTest::ClientStarts() {
    int n = 0;
    for (const auto& line : ClientLogLines())
        if (line.rfind("started ", 0) == 0)
            ++n;
    return n;
}

void AppTest::Screenshot(const std::string& name) {
    std::string dir = KELVORA_SCREENSHOT_DIR;
    fs::create_directories(dir);
    // The window itself (tests running side by side share one display, so
    // the screen may show another test's window on top). A modal dialog is
    // drawn over the window where it stands.
    QImage shot = frm_ ? frm_->grab().toImage() : QImage();
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != frm_) {
        QImage dialog = modal->grab().toImage();
        if (shot.isNull())
            shot = dialog;
        else {
            QPainter p(&shot);
            // The dialog's global position minus the window's gives its place in the window image:
            // window at (100,100), dialog at (250,180) draws at (150,80).
            p.drawImage(modal->mapToGlobal(QPoint(0, 0)) - frm_->mapToGlobal(QPoint(0, 0)), dialog);
        }
    }
    EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/" + name + ".png")));
}

bool AppTest::WaitForPageDrawn(std::chrono::milliseconds budget) {
    // The offscreen platform is treated as already drawn and returns at once.
    if (!frm_ || QGuiApplication::platformName() == "offscreen")
        return true;  // nothing is drawn without a display
    return Pump(
        [&] {
            QImage shot = frm_->grab().toImage();
            // Scans the top third and left half, every second pixel. The test page's #ff8000 is
            // (255,128,0): red over 200, green between 90 and 170, blue under 80, so it matches.
            for (int y = 0; y < shot.height() / 3; y += 2)
                for (int x = 0; x < shot.width() / 2; x += 2) {
                    QColor c = shot.pixelColor(x, y);
                    if (c.red() > 200 && c.green() > 90 && c.green() < 170 && c.blue() < 80)
                        return true;
                }
            return false;
        },
        budget);
}

void AppTest::WriteProgramFile(const std::string& relative, const std::string& text) {
    // The box's "prog" folder is the program folder SetUp filled.
    box_.Write("prog/" + relative, text);
}
