// Site discovery from the window: host.ini, the directory server over RDO,
// the site dialog.
#include "tests/app/AppHarness.h"

#include "app/PickSiteFrm.h"
#include "app/SiteConfig.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/FramedButton.h"
#include "platform/SettingsStore.h"

#include <QTimer>
#include <QWindow>

using namespace std::chrono_literals;

namespace {
bool Resolved(TUpdateFrm* f) { return f->Notebook->ActivePage() != "Loading"; }
} // namespace

TEST_F(AppTest, DirectoryListsTheSitesAndTheSecondLineGivesURL1) {
    std::string site = ServeSite();
    testsupport::TestServer rdo("rdo_server.py", {"--site", "Europe|http://127.0.0.1:1/eu/", "--site",
                                                  "Kelvora Demo|" + site});
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=" + std::to_string(rdo.Port()) +
                                     "\nUseDirectory=1\n");
    // The dialog: both descriptions in order; "Continue >" disabled until a
    // line is chosen; then the second line and Continue.
    bool sawDialog = false, disabledAtFirst = false;
    QStringList items;
    onModalDialog = [&](QWidget* modal) {
        auto* pick = qobject_cast<TPickSiteFrm*>(modal);
        if (!pick || sawDialog || !pick->isVisible())
            return;
        sawDialog = true;
        items = pick->ServerList->Items();
        disabledAtFirst = !pick->btContinue->isEnabled();
        QTimer::singleShot(300, pick, [pick] { pick->ServerList->setCurrentRow(1); });
        QTimer::singleShot(1000, pick, [this, pick] {
            Screenshot("site-dialog");
            Click(pick->btContinue);
        });
    };
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 60s));
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(items, QStringList({"Europe", "Kelvora Demo"}));
    EXPECT_TRUE(disabledAtFirst);
    EXPECT_EQ(Frm()->Site, site);
    EXPECT_EQ(Frm()->DirServerAddress, "127.0.0.1");
    EXPECT_EQ(Frm()->DirServerPort, rdo.Port());

    // The installation records the directory server found on the way.
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    Frm()->PathEdit->setText(QString::fromStdString(Box().Path() + "client/"));
    Click(Frm()->InstallBtn);
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(ReadSetting("DefaultSite"), site);
    EXPECT_EQ(ReadSetting("DSAddr"), "127.0.0.1");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(SiteConfig::SettingsKey));
    EXPECT_EQ(reg.ReadInteger("DSPort"), rdo.Port());
}

TEST_F(AppTest, ClosingTheDialogWithoutAChoiceAsksAgainThenTakesTheDefault) {
    testsupport::TestServer rdo("rdo_server.py");
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=" + std::to_string(rdo.Port()) +
                                     "\nUseDirectory=1\n");
    int shown = 0;
    onModalDialog = [&](QWidget* modal) {
        auto* pick = qobject_cast<TPickSiteFrm*>(modal);
        if (!pick || !pick->isVisible())
            return;
        ++shown;
        pick->reject();
    };
    // A retired address: discovery, which gives nothing, then a second one.
    StartWindow({SiteConfig::RetiredSites[1]});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 60s));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(Frm()->Site, SiteConfig::DefaultSite);
}

TEST_F(AppTest, DirectoryDownGivesTheDefaultAfterTheTimeOutWhileTheWindowAnswers) {
    testsupport::TestServer rdo("rdo_server.py", {"--silent"});
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=" + std::to_string(rdo.Port()) +
                                     "\nUseDirectory=1\n");
    // The window keeps serving its events during the wait.
    int ticks = 0;
    // The window is on the screen, on its "Loading" page, while it waits
    // (it appeared only once the wait was over: a black screen for 20 s
    // to minutes).
    bool loadingOnScreen = false;
    QTimer probe;
    probe.setInterval(100);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++ticks;
        if (Frm() && Frm()->windowHandle() && Frm()->windowHandle()->isExposed() &&
            Frm()->Notebook->ActivePage() == "Loading" && Frm()->DirQueryState.load() == -1)
            loadingOnScreen = true;
    });
    probe.start();
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 90s));
    EXPECT_TRUE(loadingOnScreen);
    EXPECT_EQ(Frm()->Site, SiteConfig::DefaultSite);
    EXPECT_EQ(Frm()->DirQueryState.load(), 1);
    // About 20 seconds of waiting, served at 10 ticks a second.
    EXPECT_GT(ticks, 50);
}

TEST_F(AppTest, UseDirectoryWrittenAsAWordReadsAsFalse) {
    testsupport::TestServer rdo("rdo_server.py");
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=0x1000\nUseDirectory=true\n"
                                 "[General]\nHostAddress=http://127.0.0.1:1/from-host-ini/\n");
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 30s));
    EXPECT_EQ(Frm()->Site, "http://127.0.0.1:1/from-host-ini/");
    EXPECT_EQ(Frm()->DirServerPort, 4096);
    // Nobody asked the directory server.
    for (const auto& line : rdo.LogLines())
        EXPECT_EQ(line.rfind("QUERY", 0), std::string::npos) << line;
}

// A Count far beyond the list's sites (a few bytes of an answer) filled the
// dialog with empty lines until memory ran out, and one as large as the
// list's lines (hundreds of thousands of empty ones) held the window for
// minutes, a pass over all lines for each: it shows what the list holds.
TEST_F(AppTest, ASiteListCountBeyondItsSitesShowsWhatTheListHolds) {
    testsupport::TestServer rdo("rdo_server.py", {"--count", "2147483647", "--pad", "300000"});
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=" + std::to_string(rdo.Port()) +
                                     "\nUseDirectory=1\n");
    int shown = 0, lines = -1;
    QStringList items;
    onModalDialog = [&](QWidget* modal) {
        auto* pick = qobject_cast<TPickSiteFrm*>(modal);
        if (!pick || !pick->isVisible())
            return;
        ++shown;
        lines = pick->ServerList->count();
        items = pick->ServerList->Items();
        pick->reject();
    };
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 60s));
    EXPECT_GE(shown, 1);
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(items, QStringList({"Kelvora One", "Kelvora Two"}));
}

// Only an http or https address names a site: one from the settings store,
// host.ini or the directory that names a local file or a script (the
// updating page would open it, and the installation would keep it) counts
// as none, and the next source is asked.
TEST_F(AppTest, AnAddressThatIsNoWebAddressNamesNoSite) {
    struct TCase {
        const char* Label;
        std::string Stored, HostAddress, Expected;
    } cases[] = {
        {"a stored local file", "file:///etc/passwd?", "http://127.0.0.1:1/from-host-ini/",
         "http://127.0.0.1:1/from-host-ini/"},
        {"a stored script", "javascript:alert(1)//", "http://127.0.0.1:1/from-host-ini/",
         "http://127.0.0.1:1/from-host-ini/"},
        {"host.ini's script", "", "javascript:alert(1)//", SiteConfig::DefaultSite},
        {"a control character", "http://127.0.0.1:1/a\x1b[2J/", "HTTPS://127.0.0.1:1/upper/",
         "HTTPS://127.0.0.1:1/upper/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        if (!c.Stored.empty())
            WriteSetting("DefaultSite", c.Stored);
        WriteProgramFile("host.ini", "[General]\nHostAddress=" + c.HostAddress + "\n");
        StartWindow({});
        ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 30s));
        EXPECT_EQ(Frm()->Site, c.Expected);
        DestroyWindow();
    }
}

TEST_F(AppTest, AnEmptySiteListCanOnlyBeClosedWithoutAChoice) {
    testsupport::TestServer rdo("rdo_server.py", {"--no-sites"});
    WriteProgramFile("host.ini", "[Directory]\nDSAddr=127.0.0.1\nDSPort=" + std::to_string(rdo.Port()) +
                                     "\nUseDirectory=1\n");
    int shown = 0, lines = -1;
    bool continueEnabled = true;
    onModalDialog = [&](QWidget* modal) {
        auto* pick = qobject_cast<TPickSiteFrm*>(modal);
        if (!pick || !pick->isVisible())
            return;
        ++shown;
        lines = pick->ServerList->count();
        continueEnabled = pick->btContinue->isEnabled();
        pick->reject();
    };
    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Resolved(Frm()); }, 60s));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(lines, 0);
    EXPECT_FALSE(continueEnabled);
    EXPECT_EQ(Frm()->Site, SiteConfig::DefaultSite);
}
