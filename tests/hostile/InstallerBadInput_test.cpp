// The window with nonsense around it: kelvora-installer started under Xvfb
// with a settings store edited into garbage, a garbage host.ini and
// translation files with broken counts beside it. Its window comes up,
// closes when asked (as a window manager asks), and the program ends with 0,
// without a crash report and without echoing the garbage.
#include <gtest/gtest.h>

#include "tests/hostile/Hostile.h"

using namespace hostile;
using testsupport::ReadFile;
using testsupport::TestServer;

namespace {

const char kMarker[] = "SECRET-7d1f";

TEST_F(THostileTest, InstallerComesUpAndQuitsWithGarbageAround) {
    const std::string bin = testsupport::BinDir() + "/";
    if (!fs::exists(bin + "kelvora-installer"))
        GTEST_SKIP() << "kelvora-installer is not built in this tree (KELVORA_GUI=OFF)";
    if (!fs::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run is not installed";

    std::string prog = box.Path() + "prog/";
    fs::create_directories(prog);
    for (const char* f : {"kelvora-installer", "libcabs.so", "libThreadRegistry.so"})
        fs::copy_file(bin + f, prog + f);
    WriteBytes(prog + "host.ini", std::string("[General\nHostAddress=") + kMarker + "\n\xFF\xFE[Directory]\n" +
                                      "DSPort=$$$\nUseDirectory=yes please\n" + std::string(100000, '[') + "\n");
    std::string tr = prog + "Cache/translations/0/";
    WriteBytes(tr + "Literals.tln", std::string("corvane22=\0\0\xFF=\n=\n", 17) + std::string(70000, '=') + "\n");
    WriteBytes(tr + "TUpdateFrm.tln", std::string("TUpdateFrm -5\nLabel1 abc\n") + kMarker + "\n" +
                                          "Panel1 99999999999999999999\n");
    WriteBytes(tr + "TPickSiteFrm.tln", "TPickSiteFrm 3\n");
    // Garbage, and no "LangId" or "Path" that reads: language 0, no client
    // installed, so the installation screen waits for the player.
    std::string store = box.Path() + "registry.reg";
    std::string garbage = std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\n\"Path\"=\"") +
                          kMarker + "\n\xFF\xFE\x01\x02" + std::string(5000, ']') + "\n\"DefaultSite\"=dword:zz\n";
    WriteBytes(store, garbage);

    // The site is given on the command line, so that nothing is looked up
    // beyond 127.0.0.1; it serves the updating page.
    WriteBytes(site + "0/visual/corvane/installer/updating.asp", "<html><body>updating</body></html>");
    TestServer server("http_server.py", {"--root", site});

    std::string home = box.Path() + "home/";
    TChild child({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/usr/bin/env", "python3",
                  testsupport::SourceDir() + "/tests/hostile/close_window.py", "Kelvora Online Installer", "90",
                  prog + "kelvora-installer", server.Url()},
                 {"HOME=" + home, "XDG_CONFIG_HOME=" + home + ".config", "XDG_DATA_HOME=" + home + ".local/share",
                  "KELVORA_REGISTRY=" + store});
    auto r = child.Wait();
    std::string all = r.Out + r.Err;
    EXPECT_EQ(r.Status, 0) << all;
    EXPECT_NE(r.Out.find("WINDOW Kelvora Online Installer"), std::string::npos) << all;
    EXPECT_NE(r.Out.find("EXIT 0"), std::string::npos) << all;
    EXPECT_EQ(all.find(kMarker), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(prog + "ErrorTrace.Log")) << ReadFile(prog + "ErrorTrace.Log");
    // The damaged lines stay as the player left them (the store only adds
    // what it writes), and nothing was installed.
    EXPECT_NE(ReadFile(store).find(garbage.substr(0, 40)), std::string::npos);
    EXPECT_FALSE(fs::exists(home + "Games"));
}

}  // namespace
