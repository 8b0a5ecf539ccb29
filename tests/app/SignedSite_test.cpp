// The window on a signed site: with a site key in the settings store, each
// pass checks the site's manifest before it reads anything; a refusal shows
// why with Retry and changes nothing, an acceptance runs the pass with every
// file checked. And the window's "Connections" setting.
#include "tests/app/AppHarness.h"

#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/FramedButton.h"
#include "engine/SiteTrust.h"
#include "engine/Synchro.h"

#include <QProcess>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool RunTool(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(testsupport::BinDir() + "/kelvora-mksite"), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class SignedSiteApp : public AppTest {
protected:
    // The demo client's site, signed with a new key (the site's layout as
    // ServeSite builds it).
    std::string ServeSignedSite() {
        std::string url = ServeSite();
        std::string site = Box().Path() + "site";
        EXPECT_TRUE(RunTool({"--gen-key", Q(key), "-q"}));
        EXPECT_TRUE(RunTool({Q(testsupport::SourceDir() + "/demo/client"), Q(site), "--master", "--cabinets",
                             "--building-images", "-q", "--sign", Q(key)}));
        return url;
    }
    static QString Q(const std::string& s) { return QString::fromStdString(s); }
    std::string StatusText() { return Frm()->Status->text().toStdString(); }

    std::string key = Box().Path() + "site.key";
};

TEST_F(SignedSiteApp, ARefusedManifestChangesNothingAndRetryTakesTheAcceptedOne) {
    std::string site = ServeSignedSite();
    std::string other = Box().Path() + "other.key";
    ASSERT_TRUE(RunTool({"--gen-key", Q(other), "-q"}));
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);
    WriteSetting(kSiteKeyFileValue, other + ".pub");
    WriteSetting("Connections", "1");

    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << StatusText();
    EXPECT_EQ(StatusText().rfind("ERROR: The update site could not be trusted: ", 0), 0u) << StatusText();
    EXPECT_NE(StatusText().find("does not match the site key"), std::string::npos) << StatusText();
    EXPECT_NE(StatusText().find("Nothing was changed."), std::string::npos) << StatusText();
    EXPECT_TRUE(Frm()->Status->ShowHint());
    // The pass fetched its first index beside the manifest and read nothing:
    // it ended with 7 and the folder is as it was.
    auto* refused = dynamic_cast<TSyncTask*>(Frm()->UpdateTask);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->ResultCode, 7);
    EXPECT_EQ(refused->Manifest, nullptr);
    EXPECT_LE(RequestCount("/client/index.midx"), 1);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(Frm()->PlayNow->isHidden());
    EXPECT_FALSE(SettingExists(kAcceptedVersionValue));

    // The right key, and Retry: the pass runs, over one connection, with the
    // site's manifest.
    WriteSetting(kSiteKeyFileValue, key + ".pub");
    PumpFor(1100ms);  // the framed button swallows clicks for a second after one
    Click(Frm()->Retry);
    ASSERT_TRUE(Pump([&] { return !Frm()->PlayNow->isHidden(); }, 60s)) << StatusText();
    EXPECT_TRUE(fs::exists(dir + "maps/region01.map"));
    auto* task = dynamic_cast<TSyncTask*>(Frm()->UpdateTask);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Connections, 1);
    ASSERT_NE(task->Manifest, nullptr);
    EXPECT_EQ(task->Manifest->SiteUrl, site);
    EXPECT_FALSE(ReadSetting(kAcceptedVersionValue).empty());
}

TEST_F(SignedSiteApp, AFileThatDoesNotMatchTheManifestIsNamedWithRetry) {
    std::string site = ServeSignedSite();
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);
    WriteSetting(kSiteKeyFileValue, key + ".pub");
    // The cabinet changes on the server after signing.
    std::string cab = Box().Path() + "site/client/maps/pack1.cab";
    std::fstream(cab, std::ios::in | std::ios::out | std::ios::binary).seekp(100).put('!');

    StartWindow({});
    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << StatusText();
    std::string expected = "ERROR: A file did not match what the update site published (" + site +
                           "client/maps/pack1.cab).";
    EXPECT_EQ(StatusText(), expected);
    EXPECT_EQ(Frm()->Status->Hint().toStdString(), expected);
    EXPECT_TRUE(Frm()->PlayNow->isHidden());
    EXPECT_FALSE(fs::exists(dir + "maps/region01.map"));
    EXPECT_EQ(dynamic_cast<TSyncTask*>(Frm()->UpdateTask)->Connections, kDefaultConnections);
}

}  // namespace
