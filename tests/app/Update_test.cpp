// The update of an installed client: it starts at once, fills the overall
// line, shows a failed file with Retry, and "Play Now" starts the client once.
#include "tests/app/AppHarness.h"

#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/ColoredGauge.h"
#include "controls/FramedButton.h"
#include "engine/Synchro.h"

#include <QLocale>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(AppTest, InstalledClientUpdatesAtOnceAndRetryRecoversAFailedFile) {
    std::string site = ServeSite();
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);
    // The first pass fails on one cabinet (three attempts), the second passes.
    SetFault("/client/maps/pack1.cab", "status:404@3");
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(Frm()->Site, site);
    EXPECT_EQ(Frm()->InstallDir, dir);

    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << Frm()->Status->text().toStdString();
    std::string expected = "ERROR: File download failed (" + site + "client/maps/pack1.cab).";
    EXPECT_EQ(Frm()->Status->text().toStdString(), expected);
    EXPECT_EQ(Frm()->Status->Hint().toStdString(), expected);
    EXPECT_TRUE(Frm()->Status->ShowHint());
    EXPECT_TRUE(Frm()->PlayNow->isHidden());
    // The gauges show what was done, not a finished pass.
    EXPECT_LT(Frm()->TotalProgress->Position(), 100);
    EXPECT_EQ(Frm()->SmallTotalProgress->Position(), Frm()->TotalProgress->Position());

    PumpFor(1100ms);  // the framed button swallows clicks for a second after one
    Click(Frm()->Retry);
    EXPECT_FALSE(Frm()->Retry->isEnabled());
    ASSERT_TRUE(Pump([&] { return !Frm()->PlayNow->isHidden(); }, 60s)) << Frm()->Status->text().toStdString();
    EXPECT_TRUE(fs::exists(dir + "maps/region01.map"));
}

// The images pass failed (this site has no building images): Retry starts
// the whole update again, and while it runs the window is back in its
// updating state, without "Play Now" (the client's files may be replaced).
TEST_F(AppTest, RetryAfterAFailedImagesPassHidesPlayNowWhileTheUpdateRuns) {
    Box().Write("tree/a.txt", "a");
    std::string site = ServeSite(Box().Path() + "tree");
    WriteSetting("Path", Box().MakeDir("client"));
    StartWindow({site});
    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << Frm()->Status->text().toStdString();
    ASSERT_FALSE(Frm()->PlayNow->isHidden());
    EXPECT_EQ(Frm()->OverallPages->ActivePage(), "Start");

    PumpFor(1100ms);  // the framed button swallows clicks for a second after one
    Click(Frm()->Retry);
    EXPECT_FALSE(Frm()->Retry->isEnabled());
    EXPECT_TRUE(Frm()->PlayNow->isHidden());
    EXPECT_EQ(Frm()->OverallPages->ActivePage(), "Prgress");
    // The update passes again, the images pass fails again.
    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << Frm()->Status->text().toStdString();
    EXPECT_FALSE(Frm()->PlayNow->isHidden());
}

TEST_F(AppTest, OverallLineReadsAsTheExampleForGivenCounters) {
    // No update runs (nothing installed), so only this notification speaks.
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));

    // A notification of a task with these counters, as the engine hands it
    // over on the main thread.
    TSyncTask task;
    task.TotalBytes = 56789LL * 1024;
    task.DoneBytes = 1234LL * 1024 + 512;
    task.HoursLeft = 1;
    task.MinutesLeft = 5;
    bool cancel = true;
    Frm()->SyncNotify(&task, 2, "Downloading: maps/pack1.cab", 40, 25, cancel);
    std::string sep = QLocale::system().groupSeparator().toStdString();
    EXPECT_EQ(Frm()->OverallStatus->text().toStdString(),
              "Overall Progress.   1" + sep + "234 KBytes (of 56" + sep + "789) Estimated Time: 1 hour. 5 minutes. ");
    EXPECT_EQ(Frm()->Status->text(), "Downloading: maps/pack1.cab");
    EXPECT_EQ(Frm()->TotalProgress->Position(), 25);
    EXPECT_EQ(Frm()->SmallTotalProgress->Position(), 25);
    EXPECT_EQ(Frm()->TaskProgress->Position(), 40);
    EXPECT_FALSE(cancel);

    // A finished item leaves the overall gauges alone; an empty text empties
    // the status.
    task.TotalBytes = 0;
    task.HoursLeft = task.MinutesLeft = 0;
    Frm()->SyncNotify(&task, 4, "", 0, 0, cancel);
    EXPECT_EQ(Frm()->OverallStatus->text(), "Overall Progress.   ");
    EXPECT_EQ(Frm()->Status->text(), "");
    EXPECT_EQ(Frm()->TotalProgress->Position(), 25);
    EXPECT_EQ(Frm()->TaskProgress->Position(), 0);
}

// A settings store that cannot be written (here every write fails at its
// lock) keeps no settings, but the client still starts when the images
// pass ends.
TEST_F(AppTest, TheClientStartsWhenTheSettingsCannotBeWritten) {
    std::string site = ServeSite();
    WriteSetting("Path", Box().MakeDir("client"));
    WriteSetting("DefaultSite", site);
    fs::remove(RegistryFile() + ".lock");
    fs::create_directory(RegistryFile() + ".lock");
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return ClientStarts() == 1; }, 60s)) << Frm()->Status->text().toStdString();
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AppTest, PlayNowPressedTwiceStartsTheClientOnce) {
    std::string site = ServeSite();
    // The images pass never ends: only "Play Now" can start the client.
    SetFault("/client/cache/BuildingImages/index.midx", "hang");
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return !Frm()->PlayNow->isHidden(); }, 60s)) << Frm()->Status->text().toStdString();
    EXPECT_EQ(ClientStarts(), 0);

    QTest::mouseClick(Frm()->PlayNow, Qt::LeftButton);
    QTest::mouseClick(Frm()->PlayNow, Qt::LeftButton);
    Frm()->PlayNowClick();  // even past the button's own guard
    ASSERT_TRUE(Pump([&] { return ClientStarts() == 1 && Frm()->isHidden(); }, 30s));
    PumpFor(500ms);
    EXPECT_EQ(ClientStarts(), 1);
    auto log = ClientLogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "argument 1: " + site), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "argument 2: NORMAL"), log.end());
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(boxes.empty());
    // Shutdown stops the hanging images pass.
    DestroyWindow();
    EXPECT_EQ(ReadSetting("DefaultSite"), site);
}

TEST_F(AppTest, MusicProbeIsFalseForAFileThatIsNoMp3) {
    // No site answers: the update fails before it touches the folder.
    std::string dir = Box().MakeDir("client");
    Box().Write("client/cache/others/check.mp3", std::string(4096, 'x'));
    WriteSetting("Path", dir);
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s));
    DestroyWindow();
    EXPECT_FALSE(ReadSettingBool("Mp3Music"));
}

TEST_F(AppTest, AClientThatCannotStartIsReportedAndTheProgramStillCloses) {
    // A site without the client program and without building images.
    Box().Write("tree/readme.txt", "no client here");
    std::string site = ServeSite(Box().Path() + "tree");
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    StartWindow({site});
    // The images pass fails (the site has none): Retry, and Play Now stays.
    ASSERT_TRUE(Pump([&] { return !Frm()->PlayNow->isHidden() && Frm()->Retry->isEnabled(); }, 60s));
    Click(Frm()->PlayNow);
    ASSERT_TRUE(Pump([&] { return Frm()->isHidden(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(), "Could not run main application. Error code: 2" + site);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(Frm()->ClientLaunched);
}

TEST_F(AppTest, MarqueeCounterRunsOnlyDuringAnUpdateAndStopsAtItsLimit) {
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    for (int i = 0; i < 400; ++i)
        Frm()->TimerTimer();
    EXPECT_EQ(Frm()->MegabytesFound, 0);
    Frm()->Updating = true;
    for (int i = 0; i < 200000; ++i)
        Frm()->TimerTimer();
    EXPECT_GE(Frm()->MegabytesFound, 10000);
    EXPECT_LE(Frm()->MegabytesFound, 10018);
    Frm()->Updating = false;
}
