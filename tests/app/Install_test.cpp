// The fresh installation as a player does it: the installation page with the
// proposed folder, Install, the first update to "Play Now", the images pass
// and the client's start; and the ways an installation stops.
#include "tests/app/AppHarness.h"

#include "app/Config.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/FramedButton.h"

#include <QFileDialog>
#include <QLineEdit>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
bool OnPage(TUpdateFrm* f, const char* page) { return f->Notebook->ActivePage() == page; }
} // namespace

TEST_F(AppTest, FreshInstallCopiesWritesSettingsUpdatesAndStartsTheClient) {
    std::string site = ServeSite();
    // Slow passes, so that the update page can be seen in both its states.
    SetFault("/client/index.midx", "slow:512:250");
    SetFault("/client/cache/BuildingImages/index.midx", "slow:16:300");
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    EXPECT_EQ(Frm()->PathEdit->text().toStdString(), Home() + "Games/Nuvex Team/Kelvora Online/");
    EXPECT_EQ(Frm()->Notebook->height(), Frm()->height() / 3);
    EXPECT_TRUE(Frm()->InstallBtn->isEnabled());
    // The updating page of the site has been asked for. Whether the browser
    // gets it on screen is the browser host's own test; here, under a loaded
    // Xvfb, its GL context can fail transiently, so the wait only serves the
    // screenshot.
    EXPECT_TRUE(Pump([&] { return RequestCount("/0/visual/corvane/installer/updating.asp") > 0; }));
    if (!WaitForPageDrawn())
        std::fprintf(stderr, "note: the updating page was not drawn in time; screenshot taken anyway\n");
    Screenshot("installation-page");

    // A folder text without the closing separator.
    std::string dir = Box().Path() + "games/Kelvora Online";
    Frm()->PathEdit->setText(QString::fromStdString(dir));
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(Frm()->OverallPages->ActivePage(), "Prgress");
    PumpFor(1000ms);
    Screenshot("update-page");

    ASSERT_TRUE(Pump([&] { return !Frm()->PlayNow->isHidden(); }, 60s)) << Frm()->Status->text().toStdString();
    EXPECT_EQ(Frm()->OverallPages->ActivePage(), "Start");
    EXPECT_TRUE(boxes.empty());
    for (const char* name : {"kelvora-installer", "libcabs.so", "libThreadRegistry.so"})
        EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(Home() + ".local/share/applications/Kelvora Online/Kelvora Online.desktop"));
    EXPECT_EQ(ReadSetting("Path"), dir + "/");
    EXPECT_EQ(ReadSetting("DefaultSite"), site);
    EXPECT_FALSE(SettingExists("DSAddr"));
    // The first pass brought the client tree.
    EXPECT_TRUE(fs::exists(dir + "/maps/region01.map"));
    PumpFor(300ms);
    Screenshot("play-now-page");

    // The end of the images pass starts the client without a click.
    ASSERT_TRUE(Pump([&] { return ClientStarts() == 1; }, 60s));
    ASSERT_TRUE(Pump([&] { return Frm()->isHidden(); }));
    auto log = ClientLogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "argument 1: " + site), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "argument 2: NORMAL"), log.end());
    EXPECT_TRUE(fs::exists(dir + "/cache/buildingimages/farm.png"));

    // Shutdown: a valid check.mp3 came with the update.
    DestroyWindow();
    EXPECT_TRUE(ReadSettingBool("Mp3Music"));
    EXPECT_EQ(ClientStarts(), 1);
}

TEST_F(AppTest, InstallIntoAFolderOfSomeoneElsesFilesAsksFirst) {
    std::string site = ServeSite();
    SetFault("/client/index.midx", "hang");  // the first update need not get far
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    std::string dir = Box().Write("photos/holiday.jpg", "a photo");
    dir = Box().Path() + "photos/";
    Frm()->PathEdit->setText(QString::fromStdString(dir));

    answers = {QMessageBox::No};
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return boxes.size() == 1; }));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_NE(boxes[0].text.toStdString().find(dir), std::string::npos);
    EXPECT_NE(boxes[0].text.toStdString().find("deletes every file"), std::string::npos);
    PumpFor(200ms);
    EXPECT_TRUE(OnPage(Frm(), "NewInstallation"));
    EXPECT_TRUE(fs::exists(dir + "holiday.jpg"));
    EXPECT_FALSE(fs::exists(dir + "kelvora-installer"));
    EXPECT_EQ(ReadSetting("Path"), "<absent>");

    // A second press (after the button's one-second guard), answered Yes.
    PumpFor(1100ms);
    answers = {QMessageBox::Yes};
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "Updating"); }));
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(ReadSetting("Path"), dir);
    EXPECT_TRUE(fs::exists(dir + "kelvora-installer"));
}

TEST_F(AppTest, AFolderThatCannotBeCreatedShowsOnlyThatMessage) {
    std::string site = ServeSite();
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    Box().Write("plainfile", "x");
    Frm()->PathEdit->setText(QString::fromStdString(Box().Path() + "plainfile/sub/"));
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return boxes.size() == 1; }));
    EXPECT_EQ(boxes[0].text, "Could not create directory.");
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    PumpFor(200ms);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(OnPage(Frm(), "NewInstallation"));
    EXPECT_FALSE(fs::exists(Home() + ".local/share/applications/Kelvora Online"));
    EXPECT_EQ(ReadSetting("Path"), "<absent>");
}

TEST_F(AppTest, ShutdownWithoutTheSettingsKeyWritesNoMusicValue) {
    // The language key is the settings key itself (keys ignore case), so only
    // the test root's language key leaves the settings key missing; and with
    // a first argument start-up never opens the settings key.
    StartWindow({"TEST"});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    Click(Frm()->FramedButton3);  // "Quit"
    ASSERT_TRUE(Pump([&] { return Frm()->isHidden(); }));
    DestroyWindow();
    EXPECT_EQ(ReadSetting("Path"), "<no key>");
    EXPECT_FALSE(SettingExists("Mp3Music"));
}

TEST_F(AppTest, BrowseTakesANewFolderAfterConfirmingAndCreatesNothing) {
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    std::string wanted = Box().Path() + "new games";
    bool sawDialog = false;
    onModalDialog = [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog || sawDialog || !dialog->isVisible())
            return;
        sawDialog = true;
        // The player goes to the sandbox and types a new folder's name.
        dialog->setDirectory(QString::fromStdString(Box().Path()));
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText("new games");
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    };
    answers = {QMessageBox::Yes};
    Click(Frm()->FramedButton4);
    ASSERT_TRUE(Pump([&] { return Frm()->PathEdit->text().toStdString() == wanted + "/"; }, 10s))
        << sawDialog << " boxes " << boxes.size() << " " << Frm()->PathEdit->text().toStdString();
    EXPECT_TRUE(sawDialog);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Question);
    EXPECT_FALSE(fs::exists(wanted));
}

TEST_F(AppTest, AStartMenuEntryThatCannotBeWrittenDoesNotStopTheInstallation) {
    struct Case {
        const char* how;
        const char* file;  // a file where the entry's folders or the entry itself go
        const char* folder;
        bool longPath = false;  // the entries' folder's path is too long to name
    } cases[] = {
        {"the data folder is a file", "data", nullptr},
        {"the entry's folder is a file", "data/applications/Kelvora Online", nullptr},
        {"a folder holds the entry's name", nullptr, "data/applications/Kelvora Online/Kelvora Online.desktop"},
        // Its entry went to "/Kelvora Online/", at the file system's root.
        {"the data folder's path is too long", nullptr, nullptr, true},
    };
    const bool rootHadIt = fs::exists("/Kelvora Online");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string root = "case" + std::to_string(++n) + "/";
        if (c.file)
            Box().Write(root + c.file, "x");
        if (c.folder)
            Box().MakeDir(root + c.folder);
        const std::string data = Box().Path() + root + (c.longPath ? std::string(270, 'd') : "data");
        setenv("XDG_DATA_HOME", data.c_str(), 1);  // restored by TearDown
        std::remove(RegistryFile().c_str());
        boxes.clear();
        StartWindow({"http://127.0.0.1:9/"});
        ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
        std::string dir = Box().Path() + root + "client/";
        Frm()->PathEdit->setText(QString::fromStdString(dir));
        Click(Frm()->InstallBtn);
        // The settings are written and the first update begins, without a word.
        ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "Updating"); }));
        EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        EXPECT_EQ(ReadSetting("Path"), dir);
        EXPECT_TRUE(fs::exists(dir + "kelvora-installer"));
        DestroyWindow();
    }
    if (!rootHadIt && fs::exists("/Kelvora Online")) {
        ADD_FAILURE() << "an entry was written at the file system's root";
        std::error_code ec;
        fs::remove_all("/Kelvora Online", ec);
    }
}

TEST_F(AppTest, AnInstalledProgramCopiesItsLibrariesFromTheirPrivateFolder) {
    // A system installation: the program in bin/, its libraries in
    // lib/kelvora/. The client folder gets all three side by side.
    const std::string program = Box().Write("usr/bin/kelvora-installer", "the program");
    Box().Write("usr/lib/kelvora/libcabs.so", "the cabinet library");
    Box().Write("usr/lib/kelvora/libThreadRegistry.so", "the thread registry");
    SetProgramFile(program);
    std::string site = ServeSite();
    SetFault("/client/index.midx", "hang");  // the first update need not get far
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    const std::string dir = Box().Path() + "client/";
    // An earlier client is there, with a link of the player's in place of a
    // library: the copy replaces the link, it does not write through it.
    Box().Write("client/lumacorvane.exe", "the client");
    const std::string outside = Box().Write("outside/notes.txt", "the player's notes");
    fs::create_symlink(outside, dir + "libThreadRegistry.so");
    Frm()->PathEdit->setText(QString::fromStdString(dir));
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "Updating"); }));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(testsupport::ReadFile(dir + "kelvora-installer"), "the program");
    EXPECT_EQ(testsupport::ReadFile(dir + "libcabs.so"), "the cabinet library");
    EXPECT_EQ(testsupport::ReadFile(dir + "libThreadRegistry.so"), "the thread registry");
    EXPECT_FALSE(fs::is_symlink(dir + "libThreadRegistry.so"));
    EXPECT_EQ(testsupport::ReadFile(outside), "the player's notes");
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
}

// A folder that takes no files (a read-only file system) is no place for
// the installation: the window says so and stays on its page, saving
// nothing. Before, it was saved as the installation and every start after
// ran an update that could only fail.
TEST_F(AppTest, AFolderThatTakesNoFilesIsRefused) {
    std::string site = ServeSite();
    const std::string dir = Box().Path() + "readonly/";
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir};
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    Frm()->PathEdit->setText(QString::fromStdString(dir));
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return boxes.size() == 1; }));
    EXPECT_EQ(boxes[0].text, "Could not create directory.");
    PumpFor(200ms);
    EXPECT_TRUE(OnPage(Frm(), "NewInstallation"));
    EXPECT_EQ(ReadSetting("Path"), "<absent>");
    EXPECT_FALSE(fs::exists(Home() + ".local/share/applications/Kelvora Online"));
}

// A folder typed as a shell would take it ("~/…" for the home folder, or
// relative to the current folder) is installed into and saved as an absolute
// path: the next start, from wherever it is made, finds the same client.
struct TypedFolder {
    const char* name;
    const char* typed;
    const char* wanted;  // below the sandbox
};
void PrintTo(const TypedFolder& f, std::ostream* os) { *os << f.typed; }

class AppTypedFolderTest : public AppTest, public ::testing::WithParamInterface<TypedFolder> {};

TEST_P(AppTypedFolderTest, IsInstalledIntoAndSavedAsAnAbsolutePath) {
    std::string site = ServeSite();
    SetFault("/client/index.midx", "hang");  // the first update need not get far
    const fs::path before = fs::current_path();
    fs::create_directories(Box().Path() + "cwd");
    fs::current_path(Box().Path() + "cwd");
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return OnPage(Frm(), "NewInstallation"); }));
    Frm()->PathEdit->setText(GetParam().typed);
    Click(Frm()->InstallBtn);
    bool updating = Pump([&] { return OnPage(Frm(), "Updating"); });
    fs::current_path(before);
    ASSERT_TRUE(updating);
    const std::string dir = Box().Path() + GetParam().wanted;
    EXPECT_EQ(ReadSetting("Path"), dir);
    EXPECT_TRUE(fs::exists(dir + "kelvora-installer"));
    EXPECT_FALSE(fs::exists(Box().Path() + "cwd/~"));
}

INSTANTIATE_TEST_SUITE_P(Forms, AppTypedFolderTest,
                         ::testing::Values(TypedFolder{"Home", "~/Games/Kelvora", "home/Games/Kelvora/"},
                                           TypedFolder{"Relative", "games/./Kelvora/", "cwd/games/Kelvora/"},
                                           TypedFolder{"Parent", "../other/Kelvora", "other/Kelvora/"}),
                         [](const ::testing::TestParamInfo<TypedFolder>& i) { return std::string(i.param.name); });
