// A client folder on a file system too small for the update: the window
// fetches nothing, names the folder and both amounts in its status line, and
// offers Retry.
#include "tests/app/AppHarness.h"

#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/FramedButton.h"

#include <filesystem>
#include <fstream>
#include <sys/mount.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(AppTest, NotEnoughDiskSpaceShowsInTheStatusLineWithRetry) {
    std::string tree = Box().Path() + "tree/";
    fs::create_directories(tree);
    std::ofstream(tree + "big.bin", std::ios::binary) << std::string(2 << 20, 'x');
    std::string site = ServeSite(tree);
    std::string dir = Box().Path() + "client/";
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir};
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);
    StartWindow({});

    ASSERT_TRUE(Pump([&] { return Frm()->Retry->isEnabled(); }, 60s)) << Frm()->Status->text().toStdString();
    const std::string text = Frm()->Status->text().toStdString();
    EXPECT_EQ(text, "ERROR: Not enough free disk space in " + dir + " (needed: 2.0 MB, free: 0.5 MB).");
    EXPECT_EQ(Frm()->Status->Hint().toStdString(), text);
    EXPECT_TRUE(Frm()->PlayNow->isHidden());
    EXPECT_EQ(RequestCount("/client/big.bin"), 0);
}
