// The language id: where the translations come from and what the updating
// page's address carries.
#include "tests/app/AppHarness.h"

#include "app/Config.h"
#include "app/SiteConfig.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/FramedButton.h"
#include "controls/MarqueeCtrl.h"
#include "platform/SettingsStore.h"

#include <unistd.h>

#include <filesystem>

#include "tests/support/SiteFixture.h"

using namespace std::chrono_literals;

namespace {
void WriteLangId(const std::string& root, const std::string& value) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(root + "System", true));
    reg.WriteString("LangId", value);
}
} // namespace

TEST_F(AppTest, LangIdWithALeadingZeroTranslatesFromItsNumberAndKeepsItsTextInThePageAddress) {
    std::string site = ServeSite();
    WriteLangId(SiteConfig::ClientRoot, "07");
    WriteProgramFile("Cache/translations/7/UpdateFrm.tln",
                     "Label2.Caption=Kelvora Online wird in diesem Ordner installiert:\r\n"
                     "InstallBtn.Text=Installieren\r\n"
                     "PathEdit.Text=replaced by start-up\r\n");
    WriteProgramFile("Cache/translations/7/Literals.tln",
                     "corvane22=HALLO! DIESES PROGRAMM INSTALLIERT KELVORA ONLINE.\n");
    StartWindow({site});
    EXPECT_EQ(LangId, "07");
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    EXPECT_EQ(Frm()->Label2->text(), "Kelvora Online wird in diesem Ordner installiert:");
    EXPECT_EQ(Frm()->InstallBtn->Text(), "Installieren");
    EXPECT_EQ(Frm()->FramedButton4->Text(), "Browse...");
    EXPECT_EQ(Frm()->PathEdit->text().toStdString(), Home() + "Games/Nuvex Team/Kelvora Online/");
    EXPECT_EQ(Frm()->Marquee->PendingCaption().isEmpty() ? Frm()->Marquee->Caption() : Frm()->Marquee->PendingCaption(),
              "HALLO! DIESES PROGRAMM INSTALLIERT KELVORA ONLINE.");
    EXPECT_EQ(Frm()->UpdatingPageAddress, site + "07/visual/corvane/installer/updating.asp");
#ifdef KELVORA_HAVE_WEBENGINE
    // The embedded page asks the site for it.
    EXPECT_TRUE(Pump([&] { return RequestCount("/07/visual/corvane/installer/updating.asp") > 0; }, 60s));
#endif
}

TEST_F(AppTest, TestArgumentReadsTheLanguageFromTheTestRootAndIsTheSiteToo) {
    WriteLangId(SiteConfig::ClientRoot, "3");
    WriteLangId(SiteConfig::TestClientRoot, "5");
    StartWindow({"test"});
    EXPECT_EQ(LangId, "5");
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() != "Loading"; }));
    EXPECT_EQ(Frm()->Site, "test");
}

TEST_F(AppTest, EmptyLangIdIsZeroAndNoFilesLeaveTheBuiltInTexts) {
    WriteLangId(SiteConfig::ClientRoot, "");
    StartWindow({"http://127.0.0.1:9/"});
    EXPECT_EQ(LangId, "0");
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    EXPECT_EQ(Frm()->Label2->text(), "Kelvora Online will be installed in the following directory:");
    EXPECT_EQ(Frm()->InstallBtn->Text(), "Install");
}

TEST_F(AppTest, CDInstallMakesTheProgramFolderTheInstallationFolder) {
    WriteProgramFile("lumacorvane.exe", "the client");
    WriteSetting("Path", "/somewhere/else");
    WriteSettingInt("CDInstall", 1);
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(Frm()->InstallDir, ProgramDir());
}

// Run from a folder that holds no client (the system's program folder, where
// a package puts the program), CDInstall would have the update delete the
// other programs there as unlisted: it is passed over.
TEST_F(AppTest, CDInstallWithoutAClientBesideTheProgramIsPassedOver) {
    WriteProgramFile("other-program", "not ours");
    WriteSettingInt("CDInstall", 1);
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    EXPECT_EQ(Frm()->InstallDir, "");
    DestroyWindow();

    WriteSetting("Path", Box().Path() + "client/");
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(Frm()->InstallDir, Box().Path() + "client/");
    EXPECT_EQ(testsupport::ReadFile(ProgramDir() + "other-program"), "not ours");
}

TEST_F(AppTest, PathWithoutClosingSeparatorIsTakenAsStored) {
    WriteSetting("Path", Box().Path() + "client");
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "Updating"; }));
    EXPECT_EQ(Frm()->InstallDir, Box().Path() + "client");
}

// A relative Path named the folder the program was started from (the home
// folder, from a menu): the update deleted the player's files there as
// unlisted. It names no installation: the window offers to install.
TEST_F(AppTest, ARelativePathNamesNoInstallation) {
    const std::string cwd = Box().Path() + "home/";
    sitefixture::WriteTree(cwd, {{"Documents/essay.txt", "mine"}});
    const std::string before = std::filesystem::current_path().string();
    std::filesystem::current_path(cwd);
    WriteSetting("Path", "./");
    StartWindow({"http://127.0.0.1:9/"});
    const bool offered = Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; });
    std::filesystem::current_path(before);
    EXPECT_TRUE(offered);
    EXPECT_EQ(Frm()->InstallDir, "");
    EXPECT_EQ(testsupport::ReadFile(cwd + "Documents/essay.txt"), "mine");
}

TEST_F(AppTest, LangIdThatIsNoNumberIsReportedAndStartUpGoesOn) {
    WriteLangId(SiteConfig::ClientRoot, "abc");
    WriteProgramFile("Cache/translations/0/UpdateFrm.tln", "InstallBtn.Text=never read\n");
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(Frm()->InstallBtn->Text(), "Install");
}

TEST_F(AppTest, AnUnreadableLiteralTableIsReportedAndStartUpGoesOnWithTheDefaultTexts) {
    WriteProgramFile("Cache/translations/0/UpdateFrm.tln", "InstallBtn.Text=Installieren\n");
    // A file that exists and opens but fails on reading, whoever runs the
    // test: the process's own memory, whose first page is never mapped.
    std::string table = ProgramDir() + "Cache/translations/0/Literals.tln";
    ASSERT_EQ(::symlink("/proc/self/mem", table.c_str()), 0);
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Kelvora Online Installer");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes[0].text.contains("Literals.tln")) << boxes[0].text.toStdString();
    // The window was translated before; the literals are the built-in ones.
    EXPECT_EQ(Frm()->InstallBtn->Text(), "Installieren");
    EXPECT_EQ(Frm()->Marquee->PendingCaption().isEmpty() ? Frm()->Marquee->Caption() : Frm()->Marquee->PendingCaption(),
              "HELLO! THIS PROGRAM WILL INSTALL KELVORA ONLINE ON YOUR COMPUTER. PLEASE ENTER THE INFORMATION REQUIRED.");
}
