// The program itself, run as a player runs it: an installed client is
// updated, the images pass ends, the client starts by itself, the program
// ends with exit code 0 and leaves the music probe's answer.
#include "tests/app/AppHarness.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(AppTest, ProgramUpdatesStartsTheClientAndEndsWithZero) {
    std::string site = ServeSite();
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    WriteSetting("DefaultSite", site);

    QProcess program;
    program.setProcessEnvironment(QProcessEnvironment::systemEnvironment());  // the test's private HOME and store
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QString::fromStdString(ProgramDir() + "kelvora-installer"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    bool ended = program.waitForFinished(120000);
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    std::string output = program.readAll().toStdString();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(program.exitCode(), 0) << output;

    // The client runs in a session of its own: the program may end before
    // its first line is written.
    EXPECT_TRUE(Pump([&] { return ClientStarts() >= 1; }, 30s)) << output;
    EXPECT_EQ(ClientStarts(), 1) << output;
    EXPECT_TRUE(fs::exists(dir + "maps/region24.map"));
    EXPECT_TRUE(fs::exists(dir + "cache/buildingimages/tower.png"));
    EXPECT_TRUE(ReadSettingBool("Mp3Music"));
    EXPECT_FALSE(fs::exists(ProgramDir() + "ErrorTrace.Log"));
}
