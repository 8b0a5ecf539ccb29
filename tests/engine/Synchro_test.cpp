// The synchronisation engine against a real HTTP server serving sites built
// by kelvora-mksite.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <memory>

#include "core/Threads.h"
#include "engine/Exclusions.h"
#include "engine/Synchro.h"
#include "tests/engine/IndexWriter.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/SyncPass.h"
#include "tests/support/WaitFor.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Recorder;
using testsupport::RunPass;
using testsupport::Sandbox;
using testsupport::TNote;
using testsupport::TestServer;

namespace {

class SynchroTest : public ::testing::Test {
protected:
    void SetUp() override { InitSynchro(4); }
    void TearDown() override { DoneSynchro(); }

    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
};

const std::map<std::string, std::string> kTree = {
    {"readme.txt", "hello"},
    {"Data/items.txt", "apples\npears\n"},
    {"Data/Sub/deep.bin", std::string(200000, 'x')},
    {"maps/a.map", "map a"},
    {"maps/b.map", "map b"},
    {"exclude.ini", "[wildcards]\nw1=*.log\n[files]\nf1=USER.CFG\n[directories]\nd1=SAVES\n"},
};

// Both index formats: an "index.sync" per folder, or one "index.midx".
class SynchroFormats : public SynchroTest, public ::testing::WithParamInterface<bool> {
protected:
    // Builds the site from source in this test's format.
    int BuildSite(std::vector<std::string> options = {}) {
        if (GetParam())
            options.push_back("--master");
        return MakeSite(source, site, options).Status;
    }
};

TEST_P(SynchroFormats, FreshSyncThenSecondPassDownloadsNothing) {
    WriteTree(source, kTree);
    fs::create_directories(source + "empty");
    ASSERT_EQ(BuildSite(), 0);
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 0);
    EXPECT_EQ(task->ErrorInfo, "");
    EXPECT_EQ(notes.back().Kind, 1);
    EXPECT_EQ(notes.back().Text, "Done");
    EXPECT_EQ(notes.back().Arg2, 100);
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"data/items.txt", "data/sub/deep.bin", "exclude.ini",
                                                         "maps/a.map", "maps/b.map", "readme.txt"}));
    EXPECT_TRUE(fs::is_directory(dest + "empty"));
    EXPECT_EQ(testsupport::ReadFile(dest + "data/sub/deep.bin"), kTree.at("Data/Sub/deep.bin"));
    int fetched = 0;
    for (const auto& n : notes) {
        EXPECT_NE(n.Arg2, -1);
        if (n.Kind == 4) {
            ++fetched;
            EXPECT_EQ(n.Text.rfind(dest, 0), 0u) << n.Text;
        }
    }
    EXPECT_EQ(fetched, 6);

    server.LogLines();
    notes.clear();
    auto again = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(again->ResultCode, 0);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_TRUE(r.find("/index.midx ") != std::string::npos || r.find("/index.sync ") != std::string::npos)
            << r;
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const TNote& n) { return n.Kind == 4; }), 0);
}

TEST_P(SynchroFormats, LocalNamesThatDifferInCaseAreReplacedInPlace) {
    WriteTree(source, {{"data/items.txt", "new items"}, {"maps/a.map", "new a"}, {"maps/b.map", "new b"}});
    ASSERT_EQ(BuildSite({"--cabinets", "--cab-limit", "100"}), 0);
    TestServer server("http_server.py", {"--root", site});
    // An older copy of the client, written by a system that ignores case.
    WriteTree(dest, {{"Data/Items.TXT", "old items"}, {"MAPS/A.MAP", "old a"}}, 946684800);

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 0);
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"Data/Items.TXT", "MAPS/A.MAP", "MAPS/b.map"}));
    EXPECT_EQ(testsupport::ReadFile(dest + "Data/Items.TXT"), "new items");
    EXPECT_EQ(testsupport::ReadFile(dest + "MAPS/A.MAP"), "new a");
    EXPECT_EQ(MTimeNs(dest + "MAPS/A.MAP"), MTimeNs(source + "maps/a.map"));
    std::vector<std::string> fetched;
    for (const auto& n : notes)
        if (n.Kind == 4)
            fetched.push_back(n.Text);
    EXPECT_EQ(fetched, (std::vector<std::string>{dest + "Data/Items.TXT", dest + "MAPS/pack1.cab"}));
}

// A stray second spelling beside the site's own (a copy restored from
// elsewhere): it goes as an unlisted item would, instead of being compared
// and its file fetched again on every pass (the fetch writes the site's
// spelling, the stray one stays old).
TEST_P(SynchroFormats, AStraySecondSpellingBesideTheSitesGoes) {
    WriteTree(source, {{"readme.txt", "read me"}, {"data/items.txt", "items"}, {"maps/a.map", "map a"}});
    ASSERT_EQ(BuildSite({"--cabinets", "--cab-limit", "6"}), 0);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    WriteTree(dest, {{"README.TXT", "old"}, {"data/ITEMS.txt", "old"}, {"maps/A.MAP", "old"}, {"DATA/junk.txt", "j"}},
              946684800);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        server.LogLines();
        notes.clear();
        ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
        EXPECT_EQ(sitefixture::TreeNames(dest),
                  (std::vector<std::string>{"data/items.txt", "maps/a.map", "readme.txt"}));
        for (const auto& r : Requests(server.LogLines()))
            EXPECT_NE(r.find("/index."), std::string::npos) << r;
    }
    EXPECT_EQ(testsupport::ReadFile(dest + "readme.txt"), "read me");
}

TEST_P(SynchroFormats, NamesThatAUrlMustEscapeArrive) {
    // Blanks, URL delimiters and UTF-8 letters in file and folder names; the
    // small files travel in cabinets inside an awkwardly named folder.
    const std::map<std::string, std::string> tree = {
        {"a b.txt", "a plain file with a blank"},   {"100%.txt", "a plain file with a percent"},
        {"c#.txt", "a plain file with a hash sign"}, {"x+y&z;w.txt", "a plain file with delimiters"},
        {"caf\xc3\xa9.txt", "a plain file with a UTF-8 letter"},
        {"my maps #1/\xc3\xbc 1.map", "u"},          {"my maps #1/b 2.map", "b"},
        {"my maps #1/big one.dat", "too big for a cabinet"},
    };
    WriteTree(source, tree);
    ASSERT_EQ(BuildSite({"--cabinets", "--cab-limit", "1"}), 0);
    ASSERT_TRUE(testsupport::Exists(site + "client/my maps #1/pack1.cab"));
    TestServer server("http_server.py", {"--root", site});

    // A plain task reports every step, over one connection and over
    // several (where the items are fetched ahead of their turns).
    std::vector<TNote> notes;
    for (int connections : {1, 8}) {
        SCOPED_TRACE(connections);
        fs::remove_all(dest);
        TSyncTask task;
        notes.clear();
        task.OnNotify = Recorder(notes);
        task.Source = server.Url() + "client/";
        task.Destination = dest;
        task.Connections = connections;
        task.Start();
        EXPECT_EQ(task.ResultCode, 0) << task.ErrorInfo;
        for (const auto& [rel, bytes] : tree)
            EXPECT_EQ(testsupport::ReadFile(dest + rel), bytes) << rel;
        // Steps name the file as the site does, not as its address spells it.
        for (const char* text : {"Downloading: 100%.txt", "Downloading: big one.dat"})
            EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                    [&](const TNote& n) { return n.Kind == 2 && n.Text == text; }))
                << text;
        for (const auto& n : notes)
            EXPECT_EQ(n.Text.find("%20"), std::string::npos) << n.Text;
    }

    server.LogLines();
    notes.clear();
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_TRUE(r.find("/index.") != std::string::npos) << r;
}

TEST_P(SynchroFormats, LocalItemsInAnotherCaseOrOfAnotherTypeMakeWay) {
    WriteTree(source, {{"data/items.txt", "items"}, {"textures/wall.tex", "wall"}, {"readme.txt", "read me"}});
    ASSERT_EQ(BuildSite(), 0);
    TestServer server("http_server.py", {"--root", site});
    // Written by a system that ignores case: the site's folder "textures" is
    // a file here, its file "readme.txt" a folder, and "Data" holds what the
    // site no longer lists.
    WriteTree(dest, {{"Data/items.txt", "old items"},
                     {"Data/Old.txt", "unlisted"},
                     {"Data/Junk/x.dat", "unlisted folder"},
                     {"Textures", "a file where the site has a folder"},
                     {"Readme.TXT/inside", "a folder where the site has a file"}},
              946684800);

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"Data/items.txt", "readme.txt", "textures/wall.tex"}));
    EXPECT_EQ(testsupport::ReadFile(dest + "Data/items.txt"), "items");
    EXPECT_FALSE(testsupport::Exists(dest + "Data/Junk"));
}

INSTANTIATE_TEST_SUITE_P(IndexFormats, SynchroFormats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Master" : "PerFolder"; });

TEST_F(SynchroTest, ChangedFetchedUnlistedDeletedExcludedKept) {
    WriteTree(source, kTree);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    RunPass(server.Url() + "client/", dest, notes);

    // The site changes one file; the player's folder gathers other things.
    // Edited after the player's download: newer than the local copy.
    WriteTree(source, {{"Data/items.txt", "plums\n"}}, time(nullptr) + 60);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    AddExcludedFile("kelvora-installer");
    box.Write("client/junk.txt", "unlisted");
    box.Write("client/debug.log", "kept by a mask");
    box.Write("client/data/user.cfg", "kept by a name");
    box.Write("client/kelvora-installer", "the program");
    box.Write("client/saves/game1.sav", "kept by a folder rule");
    box.Write("client/oldstuff/x.dat", "unlisted folder");

    notes.clear();
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "data/items.txt"), "plums\n");
    EXPECT_FALSE(testsupport::Exists(dest + "junk.txt"));
    EXPECT_FALSE(testsupport::Exists(dest + "oldstuff"));
    EXPECT_TRUE(testsupport::Exists(dest + "debug.log"));
    EXPECT_TRUE(testsupport::Exists(dest + "data/user.cfg"));
    EXPECT_TRUE(testsupport::Exists(dest + "kelvora-installer"));
    EXPECT_TRUE(testsupport::Exists(dest + "saves/game1.sav"));
    std::vector<std::string> fetched;
    for (const auto& n : notes)
        if (n.Kind == 4)
            fetched.push_back(n.Text);
    EXPECT_EQ(fetched, std::vector<std::string>{dest + "data/items.txt"});
}

// A folder that holds its index files under two spellings: every one goes
// before the site's index comes, so none of them is read in its place.
// Here the one left over is a master index of a tree without b.txt, which
// the pass would follow, deleting b.txt.
TEST_F(SynchroTest, NoSpellingOfAStaleIndexIsRead) {
    WriteTree(source, {{"a.txt", "a"}, {"b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    WriteTree(box.Path() + "other/", {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(box.Path() + "other/", box.Path() + "othersite/", {"--master"}).Status, 0);
    const std::string stale = testsupport::ReadFile(box.Path() + "othersite/client/index.midx");
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    WriteTree(dest, {{"index.midx", stale}, {"INDEX.MIDX", stale}, {"Index.Sync", "stale"}});
    SetMTime(dest + "b.txt", 4000000000);  // newer than the site's: nothing to fetch
    notes.clear();
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "b.txt"), "b");
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A cabinet that arrives damaged changes none of the files it carries: each
// old copy stays until the whole cabinet is unpacked, so after three failed
// attempts the client still holds every file of the build before.
TEST_F(SynchroTest, ADamagedCabinetLeavesTheOldCopiesOfItsFiles) {
    std::string text;
    for (int i = 0; text.size() < 400000; ++i)
        text += "line " + std::to_string(i) + " of the map data\n";
    const std::map<std::string, std::string> before = {{"maps/a.map", "old a"}, {"maps/b.map", "old " + text}};
    WriteTree(source, before);
    const std::vector<std::string> opts = {"--cabinets", "--cab-limit", "1000000"};
    ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    ASSERT_TRUE(sitefixture::ReadTree(dest) == before);

    WriteTree(source, {{"maps/a.map", "new a"}, {"maps/b.map", "new " + text}}, time(nullptr) + 60);
    ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
    std::string cab = site + "client/maps/pack1.cab";
    std::string bytes = testsupport::ReadFile(cab);
    ASSERT_GT(bytes.size(), 3000u);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    box.Write("site/client/maps/pack1.cab", bytes);

    notes.clear();
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 4);
    auto after = sitefixture::ReadTree(dest);
    after.erase("maps/pack1.cab");  // the last attempt's cabinet stays where the error names it
    EXPECT_TRUE(after == before);
}

TEST_F(SynchroTest, CabinetInSubfolderUnpackedWithIndexTimes) {
    WriteTree(source, {{"readme.txt", "big enough to stay outside"},
                       {"maps/a.map", "map a"},
                       {"maps/b.map", "map b"},
                       {"maps/c.map", "map c"}});
    ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--cab-limit", "10"}).Status, 0);
    ASSERT_TRUE(testsupport::Exists(site + "client/maps/pack1.cab"));
    TestServer server("http_server.py", {"--root", site});

    // A plain task runs on this thread and reports every step.
    TSyncTask task;
    std::vector<TNote> notes;
    task.OnNotify = Recorder(notes);
    task.Source = server.Url() + "client/";
    task.Destination = dest;
    task.Start();
    EXPECT_EQ(task.ResultCode, 0);
    EXPECT_FALSE(testsupport::Exists(dest + "maps/pack1.cab"));
    for (const char* name : {"a.map", "b.map", "c.map"}) {
        EXPECT_EQ(testsupport::ReadFile(dest + "maps/" + name), std::string("map ") + name[0]);
        EXPECT_EQ(MTimeNs(dest + "maps/" + name), MTimeNs(source + "maps/" + name)) << name;
    }
    std::vector<std::string> steps;  // the cabinet's steps and the item that follows
    for (const auto& n : notes) {
        if (n.Kind == 3) {
            EXPECT_EQ(n.Arg2, -1);  // a plain task passes -1 through
            if (!n.Text.empty())
                steps.push_back(n.Text);
        }
        if (n.Kind == 4 && n.Text.find(".cab") != std::string::npos)
            steps.push_back(n.Text);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Decompressing a.map", "Decompressing b.map", "Decompressing c.map",
                                               dest + "maps/pack1.cab"}));

    // The unpacked files carry the site's times, so the next pass keeps them.
    // The threaded task hands kind 3 over with the last overall figure.
    server.LogLines();
    notes.clear();
    fs::remove_all(dest);
    auto threaded = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(threaded->ResultCode, 0);
    for (const auto& n : notes)
        EXPECT_NE(n.Arg2, -1);
    server.LogLines();
    notes.clear();
    RunPass(server.Url() + "client/", dest, notes);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_EQ(r.find(".cab "), std::string::npos) << r;
}

// A file that comes whole (or as its changed blocks) takes the site's time,
// as unpacked ones do: a later build whose files are older than the moment
// of the last pass (built before it, published after) is still fetched.
class SynchroItemTimes : public SynchroTest, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override {
        SetSyncConnections(kDefaultConnections);
        SynchroTest::TearDown();
    }
};

TEST_P(SynchroItemTimes, AFileThatCameWholeTakesTheSiteTime) {
    SetSyncConnections(GetParam());
    const time_t built = time(nullptr) - 7200;
    WriteTree(source, {{"config.txt", "v1"}, {"data/big.bin", std::string(2 << 20, '1')}}, built);
    ASSERT_EQ(MakeSite(source, site, {"--block-maps"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    for (const char* name : {"config.txt", "data/big.bin"})
        EXPECT_EQ(MTimeNs(dest + name), MTimeNs(source + name)) << name;

    // Built an hour after the first build, an hour before the pass above.
    std::string big(2 << 20, '1');
    big.replace(1 << 20, 5, "fixed");
    WriteTree(source, {{"config.txt", "v2"}, {"data/big.bin", big}}, built + 3600);
    ASSERT_EQ(MakeSite(source, site, {"--block-maps"}).Status, 0);
    notes.clear();
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "config.txt"), "v2");
    EXPECT_TRUE(testsupport::ReadFile(dest + "data/big.bin") == big);
    for (const char* name : {"config.txt", "data/big.bin"})
        EXPECT_EQ(MTimeNs(dest + name), MTimeNs(source + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Connections, SynchroItemTimes, ::testing::Values(1, 8));

// A site time still to come (a build machine's clock ahead) is not given to
// a plain file: it would hide every later build until then.
TEST_P(SynchroItemTimes, AFileOfATimeToComeKeepsTheTimeItArrived) {
    SetSyncConnections(GetParam());
    WriteTree(source, {{"config.txt", "v1"}}, time(nullptr) + 3600);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_LE(MTimeNs(dest + "config.txt"), static_cast<long long>(time(nullptr) + 1) * 1000000000LL);

    // The clock put right, the next build (made after the pass) is far older
    // than the first one's stamp.
    WriteTree(source, {{"config.txt", "v2"}}, time(nullptr) + 2);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    notes.clear();
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "config.txt"), "v2");
}

// On a file system that keeps whole seconds (ext4 with small inodes; FAT and
// exFAT keep coarser times still), the site's time is stored rounded down:
// the copy looked older than the site's, and every pass fetched every file
// again. Plain files and unpacked ones alike stay current.
TEST_P(SynchroItemTimes, AFileSystemOfCoarseTimesStaysCurrent) {
    SetSyncConnections(GetParam());
    const std::string image = box.Path() + "coarse.img";
    fs::create_directories(dest);
    {
        std::ofstream(image).close();
        fs::resize_file(image, 16 << 20);
    }
    if (sitefixture::Run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128", image}).Status != 0 ||
        sitefixture::Run({"/usr/bin/mount", "-o", "loop", image, dest}).Status != 0)
        GTEST_SKIP() << "cannot mount a file system image here";
    struct Unmount {
        std::string at;
        ~Unmount() { sitefixture::Run({"/usr/bin/umount", at}); }
    } unmount{dest};

    // Times with a fraction of a second, as a build's files have.
    const time_t base = (time(nullptr) - 3600) & ~time_t{1};  // an even second
    auto build = [&](const std::string& text, long nanoseconds) {
        WriteTree(source, {{"readme.txt", "big enough to stay outside, " + text},
                           {"maps/a.map", "map a"},
                           {"maps/b.map", "map b " + text}});
        for (const char* name : {"readme.txt", "maps/a.map", "maps/b.map"}) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {base + nanoseconds / 1000000000, nanoseconds % 1000000000}};
            ASSERT_EQ(utimensat(AT_FDCWD, (source + name).c_str(), times, 0), 0);
        }
        ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--cab-limit", "10"}).Status, 0);
    };
    build("v1", 300000000);
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "maps/b.map"), "map b v1");

    server.LogLines();
    notes.clear();
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_NE(r.find("/index."), std::string::npos) << r;

    // A build 1.2 s later: newer than the whole second the copies were
    // rounded up to, so it comes.
    build("v2", 1500000000);
    notes.clear();
    ASSERT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + "readme.txt"), "big enough to stay outside, v2");
    EXPECT_EQ(testsupport::ReadFile(dest + "maps/b.map"), "map b v2");
}

TEST_F(SynchroTest, FileFailingThreeTimesEndsWithSix) {
    WriteTree(source, {{"a.txt", "first"}, {"b.bin", std::string(50000, 'b')}, {"c.txt", "never reached"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/b.bin=cut:20000"});

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 6);
    EXPECT_EQ(task->ErrorInfo, server.Url() + "client/b.bin");
    EXPECT_FALSE(testsupport::Exists(dest + "b.bin"));
    EXPECT_FALSE(testsupport::Exists(dest + "c.txt"));
    auto requests = Requests(server.LogLines());
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.rfind("/client/b.bin ", 0) == 0; }),
              3);
    for (const auto& n : notes)
        EXPECT_FALSE(n.Kind == 4 && n.Text == dest + "b.bin");
    // The failed attempts' bytes leave the overall figure again.
    EXPECT_EQ(task->DoneBytes, 5);
    // The local index is cleaned up all the same.
    EXPECT_FALSE(testsupport::Exists(dest + "index.sync"));
}

TEST_F(SynchroTest, MissingAndBrokenIndexes) {
    fs::create_directories(site + "client/none");
    box.Write("site/client/broken/index.midx", std::string("\x01\x05\x00\x00\x00trunc", 10));
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/none/", dest, notes);
    std::string msg = "(Synchro)[source = " + server.Url() + "client/none/] [Dest = " + dest + "] [File = index.sync]";
    EXPECT_EQ(task->ResultCode, 6);
    EXPECT_EQ(task->ErrorInfo, msg);
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[notes.size() - 2].Kind, 2);
    EXPECT_EQ(notes[notes.size() - 2].Text, msg);

    notes.clear();
    auto broken = RunPass(server.Url() + "client/broken/", dest, notes);
    EXPECT_EQ(broken->ResultCode, 1);
}

// The callback asks the task whether a kind 2 reports a folder whose index
// files did not arrive: only that notification answers yes, on a plain task
// and on a threaded one (which hands the progress step it held back over just
// before the failure), whatever its text says.
TEST_F(SynchroTest, IndexFailureIsToldApartByTheTask) {
    WriteTree(source, {{"a.txt", std::string(100000, 'a')}, {"sub/b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    ASSERT_TRUE(fs::remove(site + "client/sub/index.sync"));
    TestServer server("http_server.py", {"--root", site});

    struct TSeen {
        int Kind;
        std::string Text;
        int Arg2;
        bool IndexFailure;
    };
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded task" : "plain task");
        fs::remove_all(dest);
        std::vector<TSeen> seen;
        bool ended = false;
        TSyncNotifyEvent record = [&](TSyncTask* s, int kind, const std::string& text, int, int a2, bool& cancel) {
            seen.push_back({kind, text, a2, s->IndexFailure()});
            ended = ended || kind == Code(TSyncEvent::RunEnded);
            cancel = false;
        };
        std::unique_ptr<TSyncTask> task;
        if (threaded) {
            task.reset(StartSync(server.Url() + "client/", dest, 0, record, false));
            ASSERT_TRUE(testsupport::WaitFor([&] { return ended; }, std::chrono::seconds(30),
                                             [] { ServeJoinedCalls(); }));
        } else {
            task = std::make_unique<TSyncTask>();
            task->OnNotify = record;
            task->Source = server.Url() + "client/";
            task->Destination = dest;
            task->Start();
        }
        EXPECT_EQ(task->Result(), TSyncResult::DownloadFailed);
        EXPECT_FALSE(task->IndexFailure());  // outside a notification
        auto failure = std::find_if(seen.begin(), seen.end(), [](const TSeen& n) { return n.IndexFailure; });
        ASSERT_NE(failure, seen.end());
        EXPECT_EQ(failure->Kind, Code(TSyncEvent::Progress));
        EXPECT_EQ(failure->Text, task->ErrorInfo);
        // A threaded task passes the last overall percentage on.
        EXPECT_EQ(failure->Arg2, threaded ? 100 : kOverallUnchanged);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const TSeen& n) { return n.IndexFailure; }), 1);
        ASSERT_NE(failure, seen.begin());
        EXPECT_EQ((failure - 1)->Kind, Code(TSyncEvent::Progress)) << "the step handed over before it";
    }
}

TEST_F(SynchroTest, UnreadableSubfolderIndexLeavesNoTotalBehind) {
    WriteTree(source, {{"a.txt", "12345"}, {"sub/b.txt", "b"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    box.Write("site/client/sub/index.sync", std::string("\x05\x00\x00\x00trunc", 9));
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "client/", dest, notes);
    EXPECT_EQ(task->ResultCode, 1);
    EXPECT_EQ(testsupport::ReadFile(dest + "a.txt"), "12345");
    EXPECT_EQ(task->TotalBytes, 0);  // not the 5 bytes of the folder before
}

TEST_F(SynchroTest, ListedNamesStartingWithADotAreSeenUnlistedOnesKept) {
    box.Write("site/client/index.sync", enginetest::FolderBlock({{".hidden.txt", enginetest::kSiteTime, 6, "", 0},
                                                                  {".settings", enginetest::kSiteTime, 0, "", 1}}));
    box.Write("site/client/.hidden.txt", "hidden");
    box.Write("client/.mine", "the player's own hidden file");
    box.Write("client/.cache/x", "the player's own hidden folder");
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dest + ".hidden.txt"), "hidden");
    EXPECT_TRUE(fs::is_directory(dest + ".settings"));
    EXPECT_TRUE(testsupport::Exists(dest + ".mine"));
    EXPECT_TRUE(testsupport::Exists(dest + ".cache/x"));

    server.LogLines();
    notes.clear();
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, notes)->ResultCode, 0);
    EXPECT_EQ(Requests(server.LogLines()),
              (std::vector<std::string>{"/client/index.midx 404", "/client/index.sync 200"}));
}

TEST_F(SynchroTest, SingleFileDestination) {
    box.Write("site/one.bin", "single");
    TestServer server("http_server.py", {"--root", site});
    std::vector<TNote> notes;
    auto task = RunPass(server.Url() + "one.bin", box.Path() + "got.bin", notes);
    EXPECT_EQ(task->ResultCode, 0);
    EXPECT_EQ(testsupport::ReadFile(box.Path() + "got.bin"), "single");
    auto requests = Requests(server.LogLines());
    EXPECT_EQ(requests, std::vector<std::string>{"/one.bin 200"});

    notes.clear();
    auto missing = RunPass(server.Url() + "two.bin", box.Path() + "two.bin", notes);
    EXPECT_EQ(missing->ResultCode, 6);
    EXPECT_EQ(missing->ErrorInfo, server.Url() + "two.bin");
}

TEST_F(SynchroTest, DestroyedMidDownloadNotifiesNoMoreAndLeavesOnlyTheHiddenPartialBody) {
    WriteTree(source, {{"big.bin", std::string(4 << 20, 'z')}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/big.bin=hang:1000000"});

    std::vector<TNote> notes;
    auto* task = StartSync(server.Url() + "client/", dest, 0, Recorder(notes), false);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return std::any_of(notes.begin(), notes.end(), [](const TNote& n) {
                return n.Kind == 2 && n.Text == "Downloading: big.bin" && n.Arg1 > 0;
            });
        },
        std::chrono::seconds(20), [] { ServeJoinedCalls(); }));
    delete task;
    size_t seen = notes.size();
    EXPECT_EQ(RunningTaskCount(), 0);
    WaitServingFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(notes.size(), seen);
    // Only the hidden partial body (and its info) that a later pass resumes.
    EXPECT_EQ(sitefixture::TreeNames(dest), (std::vector<std::string>{".big.bin.kvinfo", ".big.bin.kvpart"}));
}

TEST_F(SynchroTest, FiveTasksFourRunAndTheFifthStartsBeforeTheFirstEnds) {
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    int waitingAtFirstEnd = -1;
    auto cb = [&](TSyncTask* s, int kind, const std::string& text, int a1, int a2, bool& c) {
        if (kind == 1 && waitingAtFirstEnd < 0)
            waitingAtFirstEnd = WaitingTaskCount();
        notes.push_back({s, kind, text, a1, a2});
        c = true;  // a threaded task does not use the answer
    };
    std::vector<std::unique_ptr<TThreadedTask>> tasks;
    // Nothing is served yet, so every running task waits in its first notification.
    for (int i = 0; i < 5; ++i)
        tasks.emplace_back(StartSync(server.Url() + "client/", box.Path() + "c" + std::to_string(i) + "/", 0, cb,
                                     false));
    EXPECT_EQ(RunningTaskCount(), 4);
    EXPECT_EQ(WaitingTaskCount(), 1);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return std::count_if(notes.begin(), notes.end(), [](const TNote& n) { return n.Kind == 1; }) == 5; },
        std::chrono::seconds(30), [] { ServeJoinedCalls(); }));
    EXPECT_EQ(waitingAtFirstEnd, 0);
    for (auto& t : tasks)
        EXPECT_EQ(t->ResultCode, 0);
}

TEST_F(SynchroTest, WaitingTasksStartInPriorityOrder) {
    DoneSynchro();
    InitSynchro(1);
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});

    std::vector<std::string> ends;
    std::vector<std::unique_ptr<TThreadedTask>> tasks;
    auto start = [&](const std::string& name, int priority) {
        tasks.emplace_back(StartSync(server.Url() + "client/", box.Path() + name + "/", priority,
                                     [&ends, name](TSyncTask*, int kind, const std::string&, int, int, bool&) {
                                         if (kind == 1)
                                             ends.push_back(name);
                                     },
                                     false));
    };
    start("first", 9);
    start("p5", 5);
    start("p1", 1);
    start("p3", 3);
    start("p1b", 1);
    EXPECT_EQ(WaitingTaskCount(), 4);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ends.size() == 5; }, std::chrono::seconds(30),
                                     [] { ServeJoinedCalls(); }));
    EXPECT_EQ(ends, (std::vector<std::string>{"first", "p1", "p1b", "p3", "p5"}));
}

TEST_F(SynchroTest, DoneSynchroStopsRunningTasksAndNeverStartsWaitingOnes) {
    DoneSynchro();
    InitSynchro(1);
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});

    std::vector<TNote> notes;
    // Nothing is served: the running task waits in its first notification.
    std::unique_ptr<TThreadedTask> running(StartSync(server.Url() + "client/", box.Path() + "r/", 0, Recorder(notes), false));
    std::unique_ptr<TThreadedTask> waiting(StartSync(server.Url() + "client/", box.Path() + "w/", 0, Recorder(notes), false));
    ASSERT_EQ(WaitingTaskCount(), 1);
    DoneSynchro();
    EXPECT_FALSE(EngineStarted());
    EXPECT_EQ(notes.size(), 0u);
    EXPECT_EQ(running->Worker(), nullptr);  // its thread has ended
    WaitServingFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(notes.size(), 0u);
    EXPECT_FALSE(testsupport::Exists(box.Path() + "w/"));
    InitSynchro(4);  // for TearDown
}

TEST_F(SynchroTest, FilePercentAndEstimateIn64Bits) {
    TSyncTask task;
    std::vector<TNote> notes;
    task.OnNotify = Recorder(notes);
    bool cancel = true;
    task.TotalBytes = 31457280;
    task.DownloadProgress(26214400, 31457280, 1, "http://127.0.0.1/x/big.bin", cancel);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Kind, 2);
    EXPECT_EQ(notes[0].Text, "Downloading: big.bin");
    EXPECT_EQ(notes[0].Arg1, 83);
    EXPECT_EQ(notes[0].Arg2, 83);
    EXPECT_FALSE(cancel);

    TSyncTask est;
    est.OnNotify = Recorder(notes);
    est.HoursLeft = 7;
    est.MinutesLeft = 7;
    est.TotalBytes = 7 << 20;
    est.StartTime = NowDateTime() - 60.0 / 86400.0;
    est.DownloadProgress(0, 1 << 20, 0, "http://127.0.0.1/x/f", cancel);
    EXPECT_EQ(notes.back().Text, "Finding Resource: f");
    EXPECT_EQ(est.HoursLeft, 7);  // nothing done yet: the estimate stays
    EXPECT_EQ(est.MinutesLeft, 7);
    est.DownloadProgress(1 << 20, 1 << 20, 1, "http://127.0.0.1/x/f", cancel);
    EXPECT_EQ(est.HoursLeft, 0);
    EXPECT_EQ(est.MinutesLeft, 6);
    EXPECT_EQ(notes.back().Arg2, 14);
}

}  // namespace
