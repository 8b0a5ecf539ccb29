// A task's dry run and its disk-space check, against sites built by
// kelvora-mksite on the HTTP test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/mount.h>

#include "engine/SyncMessages.h"
#include "engine/Synchro.h"
#include "tests/support/WaitFor.h"
#include "tests/support/SiteFixture.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

// Everything below root, relative, sorted (folders end with "/").
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // An error ends the walk quietly: a missing root gives an empty list, and a later error keeps
    // what was gathered.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().string().substr(root.size()) + (it->is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

class SyncPlanTest : public ::testing::Test {
protected:
    // Each test runs between the engine's start and stop, so no task outlives its test.
    void SetUp() override { InitSynchro(4); }
    void TearDown() override { DoneSynchro(); }

    // Runs a plain task on this thread.
    void RunTask(TSyncTask& task, const std::string& url) {
        task.Source = url;
        task.Destination = dest;
        task.Start();
    }

    Sandbox box;
    // Members initialise in declaration order, so box exists before these paths are built from it.
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
};

// The bool picks the site format: true builds it with --master, false with folder indexes.
class SyncPlanFormats : public SyncPlanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncPlanFormats, DryRunReportsThePassAndChangesNothing) {
    WriteTree(source, {{"a.txt", "aaa"}, {"Data/items.txt", "12345"}, {"Data/Sub/deep.bin", "dd"}});
    ASSERT_EQ(MakeSite(source, site, GetParam() ? std::vector<std::string>{"--master"} : std::vector<std::string>{})
                  .Status,
              0);
    TestServer server("http_server.py", {"--root", site});
    // Partial bodies: one of a file the pass fetches (kept), one of a file
    // the site no longer lists (deleted by the pass).
    WriteTree(dest, {{"a.txt", "old"},
                     {"gone.txt", "g"},
                     {"Old/x.txt", "x"},
                     {"data/keep.txt", "k"},
                     {"data/.items.txt.kvpart", "12"},
                     {"data/.gone.bin.kvpart", "gone"},
                     {"data/.gone.bin.kvinfo", "info"}});
    SetMTime(dest + "a.txt", 1000000000);  // older than the site's
    const auto before = Tree(dest);

    TSyncTask task;
    task.DryRun = true;
    task.Connections = 8;
    RunTask(task, server.Url() + "client/");
    EXPECT_EQ(task.ResultCode, 0) << task.ErrorInfo;
    EXPECT_TRUE(task.SiteRead);
    // A dry run leaves the client tree exactly as it was, partial bodies included, yet fills Plan
    // with what a real pass would do.
    EXPECT_EQ(Tree(dest), before);

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The local "data" stands for the site's folder ignoring case, so its unlisted keep.txt and
    // both gone.bin companions are planned for deletion there; plan paths use the lower-case
    // spelling.
    EXPECT_EQ(sorted(task.Plan.DeleteFiles), (std::vector<std::string>{"data/.gone.bin.kvinfo", "data/.gone.bin.kvpart",
                                                                         "data/keep.txt", "gone.txt"}));
    EXPECT_EQ(task.Plan.DeleteFolders, std::vector<std::string>{"Old"});
    EXPECT_EQ(task.Plan.CreateFolders, std::vector<std::string>{"data/sub"});
    std::vector<std::string> fetched;
    // Each Fetch pair is a path and its bytes; FetchBytes is their sum, 3 + 5 + 2 = 10.
    for (auto& [path, bytes] : task.Plan.Fetch)
        fetched.push_back(path + " " + std::to_string(bytes));
    EXPECT_EQ(sorted(fetched), (std::vector<std::string>{"a.txt 3", "data/items.txt 5", "data/sub/deep.bin 2"}));
    EXPECT_EQ(task.Plan.FetchBytes, 10);
    // Every request the server logged asks for an index file: a dry run downloads no content.
    for (const auto& req : Requests(server.LogLines()))
        EXPECT_NE(req.find("/index."), std::string::npos) << "fetched: " << req;
}

// A cabinet costs what its members carry, the cabinet's size, as in the pass.
TEST_P(SyncPlanFormats, DryRunCountsACabinetAtItsSize) {
    WriteTree(source, {{"maps/m1.map", "map one"}, {"maps/m2.map", "map two"}});
    std::vector<std::string> options = {"--cabinets"};
    if (GetParam())
        options.push_back("--master");
    ASSERT_EQ(MakeSite(source, site, options).Status, 0);
    // The size is read from the built site, so the expectation follows whatever the cabinet tool
    // produced.
    const auto size = static_cast<int64_t>(fs::file_size(site + "client/maps/pack1.cab"));
    TestServer server("http_server.py", {"--root", site});
    TSyncTask task;
    task.DryRun = true;
    RunTask(task, server.Url() + "client/");
    EXPECT_EQ(task.ResultCode, 0) << task.ErrorInfo;
    EXPECT_EQ(task.Plan.Fetch, (std::vector<std::pair<std::string, int64_t>>{{"maps/pack1.cab", size}}));
    EXPECT_EQ(task.Plan.FetchBytes, size);
}

INSTANTIATE_TEST_SUITE_P(Formats, SyncPlanFormats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Master" : "FolderIndexes"; });

TEST_F(SyncPlanTest, DryRunOfAMissingSiteFailsWithoutCreatingTheFolder) {
    TestServer server("http_server.py", {"--root", box.Path() + "none/"});
    TSyncTask task;
    task.DryRun = true;
    RunTask(task, server.Url() + "client/");
    // The missing index ends the run with code 6 and SiteRead false, and the destination folder is
    // never created.
    EXPECT_EQ(task.ResultCode, 6);
    EXPECT_FALSE(task.SiteRead);
    EXPECT_FALSE(fs::exists(dest));
}

// A small file system: the folder's files do not fit, so none is fetched
// (result 8, the folder and both amounts in ErrorInfo); a cabinet needs room
// for its members too.
TEST_F(SyncPlanTest, FolderThatDoesNotFitFetchesNothing) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<std::string> siteOptions;
        int result;
    };
    // 3 << 20 bytes cannot fit the 2 MiB mount while 1 << 20 can; the uncompressed cabinet case
    // fails because its members need room as well.
    const Case cases[] = {
        {"plain files beyond the space", {{"a.txt", "a"}, {"big.bin", Pattern(3 << 20, 1)}}, {}, 8},
        {"plain files that fit", {{"a.txt", "a"}, {"big.bin", Pattern(1 << 20, 1)}}, {}, 0},
        {"a cabinet whose members would not fit",
         {{"p1.bin", Pattern(400 << 10, 2)}, {"p2.bin", Pattern(400 << 10, 3)}},
         {"--cabinets", "--cab-limit", "1000000", "--no-compress"},
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh source and site; dest is recreated because mount needs an
        // existing directory.
        fs::remove_all(source);
        fs::remove_all(site);
        fs::create_directories(dest);
        WriteTree(source, c.files);
        ASSERT_EQ(MakeSite(source, site, c.siteOptions).Status, 0);
        // Mounting needs privileges; without them the remaining cases are skipped too.
        if (mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here";
        TestServer server("http_server.py", {"--root", site});
        TSyncTask task;
        RunTask(task, server.Url() + "client/");
        EXPECT_EQ(task.ResultCode, c.result) << task.ErrorInfo;
        if (c.result == 8) {
            // ErrorInfo starts with the destination, then tab-separated needed and free byte
            // counts.
            EXPECT_EQ(task.ErrorInfo.rfind(dest + "\t", 0), 0u) << task.ErrorInfo;
            // The folder, the bytes needed, the bytes free (the index files take a little).
            long long needed = 0, free = 0;
            ASSERT_EQ(sscanf(task.ErrorInfo.c_str() + dest.size(), "\t%lld\t%lld", &needed, &free), 2);
            EXPECT_GT(needed, free);
            // Free space lies between 2,000,000 bytes and the mount's full 2 MiB (2097152).
            EXPECT_GT(free, 2000000);
            EXPECT_LE(free, 2097152);
            // The tree ends empty, index files included.
            EXPECT_EQ(Tree(dest), std::vector<std::string>{});
            for (const auto& req : Requests(server.LogLines()))
                EXPECT_NE(req.find("/index."), std::string::npos) << "fetched: " << req;
            // SyncErrorMessage builds the user's text from the code and ErrorInfo, showing free
            // space in MB with one decimal.
            const std::string msg = SyncErrorMessage(8, task.ErrorInfo);
            EXPECT_EQ(msg.rfind("ERROR: Not enough free disk space in " + dest + " (needed: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(", free: 2.0 MB)."), std::string::npos) << msg;
        }
        // A lazy detach removes the mount even if something still holds it, so the next case
        // starts on the underlying disk.
        umount2(dest.c_str(), MNT_DETACH);
    }
}

}  // namespace
