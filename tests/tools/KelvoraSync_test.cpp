// kelvora-sync as a program, against sites made by kelvora-mksite on the
// HTTP test server.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <sstream>

#include "platform/SettingsStore.h"
#include "tests/support/WaitFor.h"
#include "tests/support/SiteFixture.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

class KelvoraSyncTest : public ::testing::Test {
protected:
    TRunResult Sync(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {Tool("kelvora-sync")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"};
        e.insert(e.end(), env.begin(), env.end());
        return sitefixture::Run(argv, e);
    }

    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
};

TEST_F(KelvoraSyncTest, UpdatesThenFindsNothingToDo) {
    WriteTree(source, {{"a.txt", "a"}, {"Maps/m1.map", "1"}, {"Maps/m2.map", "2"},
                       {"Cache/BuildingImages/Farm.png", "farm"}});
    ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--building-images"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});

    auto r = Sync({"--site", server.Url(), "--dir", dest});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(dest + "maps/m2.map"), "2");
    // The main pass creates the images folder, the images pass fills it
    // through the mixed-case address.
    EXPECT_EQ(testsupport::ReadFile(dest + "cache/buildingimages/farm.png"), "farm");
    EXPECT_FALSE(testsupport::Exists(dest + "cache/BuildingImages"));
    auto first = Requests(server.LogLines());
    EXPECT_NE(std::find(first.begin(), first.end(), "/client/cache/BuildingImages/index.sync 200"), first.end());

    r = Sync({"--site", server.Url(), "--dir", dest});
    EXPECT_EQ(r.Status, 0) << r.Out;
    for (const auto& req : Requests(server.LogLines()))
        EXPECT_TRUE(req.find("/index.") != std::string::npos) << req;
}

// The folder is the one named, spelled as given; only names below it are
// matched ignoring case. A fresh installation into "client/" went into the
// player's "Client/" beside it, and deleted what was there.
TEST_F(KelvoraSyncTest, TheFolderIsTheOneNamedNotOneThatDiffersInCase) {
    WriteTree(source, {{"a.txt", "a"}, {"Cache/BuildingImages/Farm.png", "farm"}});
    ASSERT_EQ(MakeSite(source, site, {"--building-images"}).Status, 0);
    WriteTree(box.Path() + "Client/", {{"own.txt", "the player's"}});
    TestServer server("http_server.py", {"--root", site});

    // The dry run plans as the pass does (it planned the deletion of the
    // other folder's files, and nothing to fetch where that one was current).
    auto r = Sync({"--site", server.Url(), "--dir", dest, "--dry-run", "--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.find("own.txt"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("a.txt"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(dest));

    r = Sync({"--site", server.Url(), "--dir", dest});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(box.Path() + "Client/own.txt"), "the player's");
    EXPECT_FALSE(testsupport::Exists(box.Path() + "Client/a.txt"));
    EXPECT_EQ(testsupport::ReadFile(dest + "a.txt"), "a");
    EXPECT_EQ(testsupport::ReadFile(dest + "cache/buildingimages/farm.png"), "farm");
}

TEST_F(KelvoraSyncTest, SiteAndFolderFromTheSettingsStoreAndNoImages) {
    WriteTree(source, {{"a.txt", "a"}, {"cache/buildingimages/x.png", "x"}});
    ASSERT_EQ(MakeSite(source, site, {"--building-images"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    {
        TRegistry reg(box.Path() + "registry.reg");
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
        reg.WriteString("DefaultSite", server.Url());
        reg.WriteString("Path", dest);
    }
    auto r = Sync({"--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(dest + "a.txt"), "a");
    EXPECT_TRUE(fs::is_directory(dest + "cache/buildingimages"));
    EXPECT_FALSE(testsupport::Exists(dest + "cache/buildingimages/x.png"));

    // A relative Path would be the folder kelvora-sync runs in (whose files
    // the pass deletes as unlisted): refused, the folder untouched.
    {
        TRegistry reg(box.Path() + "registry.reg");
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
        reg.WriteString("Path", "./");
    }
    r = sitefixture::Run({"/bin/sh", "-c", "cd '" + source + "' && exec '" + Tool("kelvora-sync") + "' --no-images"},
                         {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"});
    EXPECT_EQ(r.Status, 64) << r.Out;
    EXPECT_NE(r.Out.find("is no whole path"), std::string::npos) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(source + "cache/buildingimages/x.png"), "x");
}

TEST_F(KelvoraSyncTest, FailurePrintsTheWindowsMessageAndExitsWithTheResult) {
    WriteTree(source, {{"a.txt", "a"}, {"b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/b.txt=status:404"});
    auto r = Sync({"--site", server.Url(), "--dir", dest});
    EXPECT_EQ(r.Status, 6);
    EXPECT_NE(r.Out.find("ERROR: File download failed (" + server.Url() + "client/b.txt)."), std::string::npos)
        << r.Out;

    // With the settings store's language and the installation's tables, the
    // message reads as the window's would.
    {
        TRegistry reg(box.Path() + "registry.reg");
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
        reg.WriteString("LangId", "7");
    }
    box.Write("client/Cache/translations/7/Literals.tln", "corvane21=FEHLER: Laden misslungen (\n");
    r = Sync({"--site", server.Url(), "--dir", dest});
    EXPECT_EQ(r.Status, 6);
    EXPECT_NE(r.Out.find("FEHLER: Laden misslungen (" + server.Url() + "client/b.txt)."), std::string::npos) << r.Out;

    auto noSite = Sync({"--dir", dest});
    EXPECT_EQ(noSite.Status, 64);
    EXPECT_NE(noSite.Out.find("no update site"), std::string::npos) << noSite.Out;
}

// Without a terminal each line names an item downloaded or a folder whose
// index files did not arrive. The failure is known by what the engine says it
// is, not by its text: a translation whose download wording begins as the
// failure's diagnostic does prints no progress step.
TEST_F(KelvoraSyncTest, LinesShowTheIndexFailureAndNoProgressWhateverTheWording) {
    WriteTree(source, {{"a.txt", "a"}, {"sub/b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    ASSERT_TRUE(fs::remove(site + "client/sub/index.sync"));
    TestServer server("http_server.py", {"--root", site});
    {
        TRegistry reg(box.Path() + "registry.reg");
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
        reg.WriteString("LangId", "7");
    }
    box.Write("client/Cache/translations/7/Literals.tln",
              "synchro2=(Synchro) Suche: \nsynchro3=(Synchro) Lade: \n");

    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 6) << r.Out;
    const std::string failure =
        "(Synchro)[source = " + server.Url() + "client/sub/] [Dest = " + dest + "sub/] [File = index.sync]";
    std::vector<std::string> printed;
    std::istringstream lines(r.Out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("kelvora-sync: ", 0) != 0)
            printed.push_back(line);
    EXPECT_EQ(printed, (std::vector<std::string>{dest + "a.txt", failure})) << r.Out;
}

// Ctrl-C, SIGTERM, and SIGHUP (the terminal closed, the ssh session lost;
// it killed the pass at once) all stop the pass cleanly.
TEST_F(KelvoraSyncTest, CtrlCStopsCleanlyLeavingOnlyTheHiddenPartialBody) {
    WriteTree(source, {{"a.txt", "a"}, {"big.bin", std::string(2 << 20, 'b')}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/big.bin=hang:100000"});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove_all(dest);
        server.LogLines();
        TProgram sync({Tool("kelvora-sync"), "--site", server.Url(), "--dir", dest, "--no-images"},
                      {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"});
        std::vector<std::string> log;
        ASSERT_TRUE(testsupport::WaitFor([&] {
            for (auto& l : server.LogLines())
                log.push_back(l);
            for (const auto& l : log)
                if (l.rfind("GET /client/big.bin", 0) == 0)
                    return true;
            return false;
        }));
        sync.Signal(sig);
        auto r = sync.Wait();
        EXPECT_EQ(r.Status, 128 + sig) << r.Out;
        EXPECT_NE(r.Out.find("kelvora-sync: stopped"), std::string::npos) << r.Out;  // not killed
        EXPECT_FALSE(testsupport::Exists(dest + "big.bin"));
        // What arrived waits in the hidden partial file for the next pass.
        for (const auto& entry : fs::directory_iterator(dest))
            EXPECT_TRUE(entry.path().filename() == "a.txt" || entry.path().filename() == ".big.bin.kvpart" ||
                        entry.path().filename() == ".big.bin.kvinfo")
                << "left behind: " << entry.path();
    }
}

// A site's names go to the terminal or the log with their control
// characters shown as "?": an escape sequence in a name cannot retitle the
// window, move the cursor or fake a line. The file itself is fetched.
TEST_F(KelvoraSyncTest, NamesFromTheSiteCannotWriteToTheTerminal) {
    // A right-to-left override would show "invoice\u202Etxt.exe" as
    // "invoiceexe.txt".
    const std::string reversing = "invoice\xE2\x80\xAEtxt.exe";
    WriteTree(source, {{"a.txt", "a"}, {"x1.txt", "x"}, {reversing, "r"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    // The site's index says "\x1b1.txt" (same length), and the site has it.
    std::string index = testsupport::ReadFile(site + "client/index.sync");
    const std::string hostile = "\x1b" "1.txt";
    ASSERT_NE(index.find("x1.txt"), std::string::npos);
    index.replace(index.find("x1.txt"), 6, hostile);
    box.Write("site/client/index.sync", index);
    fs::rename(site + "client/x1.txt", site + "client/" + hostile);
    TestServer server("http_server.py", {"--root", site});
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun);
        std::vector<std::string> args = {"--site", server.Url(), "--dir", dest, "--no-images"};
        if (dryRun)
            args.push_back("--dry-run");
        auto r = Sync(args);
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("?1.txt"), std::string::npos) << r.Out;
        EXPECT_EQ(r.Out.find("\xE2\x80\xAE"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("invoice?txt.exe"), std::string::npos) << r.Out;
    }
    EXPECT_EQ(testsupport::ReadFile(dest + hostile), "x");
    EXPECT_EQ(testsupport::ReadFile(dest + reversing), "r");
}

// Output goes out line by line, in order with the messages on standard
// error; and a reader that goes away does not end the pass.
TEST_F(KelvoraSyncTest, OutputIsInOrderAndAClosedPipeDoesNotStopThePass) {
    WriteTree(source, {{"a.txt", "a"}, {"b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    {
        TestServer server("http_server.py", {"--root", site, "--fault", "/client/b.txt=status:404"});
        auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images", "--connections", "1"});
        EXPECT_EQ(r.Status, 6) << r.Out;
        const size_t fetched = r.Out.find(dest + "a.txt\n"), error = r.Out.find("kelvora-sync: ERROR");
        ASSERT_NE(fetched, std::string::npos) << r.Out;
        EXPECT_LT(fetched, error) << r.Out;
    }
    fs::remove_all(dest);
    TestServer server("http_server.py", {"--root", site});
    const std::string command = Tool("kelvora-sync") + " --site " + server.Url() + " --dir " + dest +
                                " --no-images | true; echo status ${PIPESTATUS[0]}";
    auto r = sitefixture::Run({"/bin/bash", "-c", command}, {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"});
    EXPECT_NE(r.Out.find("status 0"), std::string::npos) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(dest + "b.txt"), "b");
}

TEST_F(KelvoraSyncTest, HelpDocumentsTheOptions) {
    auto r = Sync({"--help"});
    EXPECT_EQ(r.Status, 0);
    for (const char* word : {"--site", "--dir", "--no-images", "DefaultSite", "Path", "Ctrl-C", "130", "Exit status"})
        EXPECT_NE(r.Out.find(word), std::string::npos) << word;
    EXPECT_EQ(Sync({"--bogus"}).Status, 64);
}

// Every refused command line names what is wrong and exits with 64 before
// anything is read or fetched; the first bad argument is the one named.
TEST_F(KelvoraSyncTest, UsageErrorsNameTheArgument) {
    box.Write("nokey.pub", "not a key\n");
    const std::string rate = "--limit-rate needs a rate in bytes per second, such as 500K or 2M";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--site"}, "--site needs a value"},
        {{"--dir"}, "--dir needs a value"},
        {{"--site-key", ""}, "--site-key needs a public key file"},
        {{"--site-key="}, "--site-key needs a public key file"},
        // A key file that cannot be read: the command's fault, not the site's.
        {{"--site-key", box.Path() + "missing.pub"},
         "--site-key " + box.Path() + "missing.pub: no public key can be read from it"},
        {{"--site-key", box.Path() + "nokey.pub"},
         "--site-key " + box.Path() + "nokey.pub: no public key can be read from it"},
        {{"--connections", "0"}, "--connections needs a number from 1 to 64"},
        {{"--connections=65"}, "--connections needs a number from 1 to 64"},
        {{"--connections", "4x"}, "--connections needs a number from 1 to 64"},
        {{"--connections"}, "--connections needs a number from 1 to 64"},
        {{"--limit-rate", "fast"}, rate},
        {{"--bogus"}, "unknown argument --bogus"},
        {{"--dry-run=yes"}, "unknown argument --dry-run=yes"},
        {{"--quiet=no"}, "unknown argument --quiet=no"},
        {{"-x"}, "unknown argument -x"},
        // Options only as written in full, one a word.
        {{"-qh"}, "unknown argument -qh"},
        {{"--dry"}, "unknown argument --dry"},
        {{"--site-k", "key.pub"}, "unknown argument --site-k"},
        {{"--conn"}, "unknown argument --conn"},
        {{"--", "--help"}, "unknown argument --"},
        {{"-q", "client", "--bogus"}, "unknown argument client"},
        {{"--site=", "--dir", dest}, "no update site"},
        {{"--site", "http://127.0.0.1:1/", "--dir="}, "no client folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = Sync(c.args);
        EXPECT_EQ(r.Status, 64);
        EXPECT_NE(r.Out.find("kelvora-sync: " + c.message), std::string::npos) << r.Out;
    }
    EXPECT_FALSE(testsupport::Exists(dest));
}

TEST_F(KelvoraSyncTest, OptionsWithTheirValuesAfterAnEqualsSign) {
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site=" + server.Url(), "--dir=" + dest, "--connections=2", "--limit-rate=10M", "--no-images",
                   "-q"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(testsupport::ReadFile(dest + "a.txt"), "a");
}

}  // namespace
