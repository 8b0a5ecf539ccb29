// Big files through a pass over a site with block maps: an older local copy
// turns the download into the ranges it lacks, with the notifications and
// results of a normal download, and anything unusual falls back to a whole
// download.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/Threads.h"
#include "engine/SiteManifest.h"
#include "engine/Synchro.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/support/WaitFor.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/SyncPass.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::TNote;
using testsupport::TestServer;

namespace {

constexpr size_t kBig = 16 << 20;
constexpr long long kInstalledAt = 1590969600;  // 2020-06-01, after the first build
constexpr long long kBuiltAt = 1609459200;      // 2021-01-01
const std::string kPack = "data/pack.dat";

std::vector<std::string> ListFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out.push_back(it->path().string().substr(root.size()));
    std::sort(out.begin(), out.end());
    return out;
}

// The requests of one path, as their statuses.
std::vector<std::string> StatusesOf(const std::vector<std::string>& requests, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        if (r.rfind(path + " ", 0) == 0)
            out.push_back(r.substr(path.size() + 1));
    return out;
}

// A few scattered edits of 100 bytes.
std::string Edited(std::string bytes, unsigned seed) {
    for (size_t at : {size_t(1) << 20, size_t(7) << 20, (size_t(15) << 20) + 12345})
        bytes.replace(at, 100, enginetest::Pattern(100, seed));
    return bytes;
}

// Param: connections.
class DeltaPass : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        InitSynchro(4);
        SetSyncConnections(GetParam());
    }
    void TearDown() override {
        SetSyncManifest(nullptr);
        SetSyncConnections(kDefaultConnections);
        DoneSynchro();
    }

    std::unique_ptr<TThreadedTask> Pass(const TestServer& server) {
        notes.clear();
        return testsupport::RunPass(server.Url() + "client/", dest, notes, std::chrono::seconds(90));
    }

    std::vector<std::string> Fetched() const {
        std::vector<std::string> out;
        for (const auto& n : notes)
            if (n.Kind == 4)
                out.push_back(n.Text.substr(dest.size()));
        return out;
    }

    // Installs v1 of the tree from a site with block maps, then builds v2
    // (newer) over it.
    void InstallThenRebuild(TestServer& server, const std::map<std::string, std::string>& v1,
                            const std::map<std::string, std::string>& v2, const std::vector<std::string>& opts) {
        WriteTree(source, v1);
        ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
        ASSERT_EQ(Pass(server)->ResultCode, 0);
        // An installation of long ago, and a build since; what a pass
        // writes now is newer than both.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file())
                SetMTime(it->path().string(), kInstalledAt);
        WriteTree(source, v2, kBuiltAt);
        ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
        server.LogLines();
    }

    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
    std::vector<TNote> notes;
    const std::string v1 = enginetest::Pattern(kBig, 1);
    const std::string v2 = Edited(v1, 2);
};

TEST_P(DeltaPass, AChangedBigFileComesAsItsChangedBlocksOnly) {
    box.MakeDir("site");
    TestServer server("http_server.py", {"--root", site});
    InstallThenRebuild(server, {{kPack, v1}, {"readme.txt", "read me"}}, {{kPack, v2}}, {"--block-maps"});
    // The partial body of an earlier whole download of the new build, cut
    // short: of no use once the blocks have made the file (it stayed).
    box.Write("client/data/.pack.dat.kvpart", v2.substr(0, 1 << 20));
    box.Write("client/data/.pack.dat.kvinfo", "\"1-2\"\n");

    auto task = Pass(server);
    auto* sync = dynamic_cast<TSyncTask*>(task.get());
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->ResultCode, 0) << sync->ErrorInfo;
    EXPECT_TRUE(ReadFile(dest + kPack) == v2);
    EXPECT_EQ(ListFiles(dest), (std::vector<std::string>{kPack, "readme.txt"}));  // no temporary file left

    // Only ranges of the file on the line, and far less than the file.
    auto requests = Requests(server.LogLines());
    auto statuses = StatusesOf(requests, "/client/" + kPack);
    ASSERT_FALSE(statuses.empty());
    for (const auto& s : statuses)
        EXPECT_EQ(s, "206");
    EXPECT_EQ(StatusesOf(requests, "/client/" + kPack + ".kbm"), (std::vector<std::string>{"200"}));
    EXPECT_EQ(sync->DeltaFileBytes, static_cast<int64_t>(kBig));
    EXPECT_GT(sync->DeltaLineBytes, 0);
    EXPECT_LT(sync->DeltaLineBytes, 256 * 1024);

    // Notified as a download of the file: its steps, its gauge full, one
    // kind 4, the overall figure never backwards and whole at the end.
    EXPECT_EQ(Fetched(), std::vector<std::string>{kPack});
    int lastFile = -1, lastOverall = 0;
    for (const auto& n : notes) {
        if (n.Kind == 2 && n.Text.find("index.") == std::string::npos) {
            EXPECT_NE(n.Text.find("pack.dat"), std::string::npos) << n.Text;
            EXPECT_GE(n.Arg2, lastOverall);
            lastOverall = n.Arg2;
            lastFile = n.Arg1;
        }
        if (n.Kind == 4)
            break;
    }
    EXPECT_EQ(lastFile, 100);
    EXPECT_EQ(sync->DoneBytes, sync->TotalBytes);
    EXPECT_EQ(notes.back().Kind, 1);
    EXPECT_EQ(notes.back().Arg2, 100);

    // The rebuilt file counts as current.
    EXPECT_EQ(Pass(server)->ResultCode, 0);
    EXPECT_TRUE(Fetched().empty());
}

TEST_P(DeltaPass, AServerThatIgnoresRangesGivesTheWholeFile) {
    box.MakeDir("site");
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/" + kPack + "=noranges"});
    InstallThenRebuild(server, {{kPack, v1}}, {{kPack, v2}}, {"--block-maps"});

    auto task = Pass(server);
    auto* sync = dynamic_cast<TSyncTask*>(task.get());
    EXPECT_EQ(sync->ResultCode, 0) << sync->ErrorInfo;
    EXPECT_TRUE(ReadFile(dest + kPack) == v2);
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{kPack});
    EXPECT_EQ(sync->DeltaLineBytes, 0);
    EXPECT_EQ(Fetched(), std::vector<std::string>{kPack});
    auto statuses = StatusesOf(Requests(server.LogLines()), "/client/" + kPack);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "200");
    EXPECT_EQ(notes.back().Arg2, 100);
}

// A server that answers a request of several ranges with the whole file
// (nginx's max_ranges 1, object stores) still serves them one a request:
// the changed blocks come that way, not the whole file.
TEST_P(DeltaPass, AServerThatTakesOneRangeARequestGivesTheChangedBlocks) {
    box.MakeDir("site");
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/" + kPack + "=maxranges:1"});
    InstallThenRebuild(server, {{kPack, v1}}, {{kPack, v2}}, {"--block-maps"});

    auto task = Pass(server);
    auto* sync = dynamic_cast<TSyncTask*>(task.get());
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->ResultCode, 0) << sync->ErrorInfo;
    EXPECT_TRUE(ReadFile(dest + kPack) == v2);
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{kPack});
    // The three edits first as one request, answered whole and cut short,
    // then one range a request. (The server may log the answer cut short
    // after the ranges that followed it, on a loaded machine: counted, not
    // ordered.)
    auto statuses = StatusesOf(Requests(server.LogLines()), "/client/" + kPack);
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "206", "206", "206"}));
    EXPECT_EQ(sync->DeltaFileBytes, static_cast<int64_t>(kBig));
    EXPECT_LT(sync->DeltaLineBytes, 256 * 1024);
    EXPECT_EQ(Fetched(), std::vector<std::string>{kPack});
}

TEST_P(DeltaPass, ACabinetPackedBigFileComesAsBefore) {
    box.MakeDir("site");
    TestServer server("http_server.py", {"--root", site});
    const std::string small1 = enginetest::Pattern(1536 * 1024, 3);
    std::string small2 = small1;
    small2.replace(100000, 100, enginetest::Pattern(100, 4));
    InstallThenRebuild(server, {{kPack, small1}, {"data/small.txt", "small"}}, {{kPack, small2}},
                       {"--block-maps", "--cabinets", "--cab-limit", "2000000", "--no-compress"});
    ASSERT_TRUE(testsupport::Exists(site + "client/data/pack1.cab"));

    auto task = Pass(server);
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    EXPECT_TRUE(ReadFile(dest + kPack) == small2);
    auto requests = Requests(server.LogLines());
    EXPECT_EQ(StatusesOf(requests, "/client/data/pack1.cab"), (std::vector<std::string>{"200"}));
    for (const auto& r : requests)
        EXPECT_EQ(r.find(".kbm"), std::string::npos) << r;
}

// A signed site whose big file and its map were both replaced after signing,
// consistently with each other: the file rebuilt from blocks matches the map
// but not the manifest, and must not replace the installed copy.
TEST_P(DeltaPass, ASignedSitesFileRebuiltFromBlocksIsCheckedToo) {
    box.MakeDir("keys");
    const std::string key = box.Path() + "keys/site.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
    box.MakeDir("site");
    TestServer server("http_server.py", {"--root", site});
    InstallThenRebuild(server, {{kPack, v1}}, {{kPack, v2}}, {"--block-maps", "--sign", key});
    auto m = std::make_shared<TSiteManifest>();
    ASSERT_TRUE(m->Verify(ReadFile(key + ".pub"), ReadFile(site + "manifest.txt"), ReadFile(site + "manifest.sig")));
    m->SiteUrl = server.Url();

    // The forgery: another edit of v1, same size and time, with its own map.
    const std::string forged = Edited(v1, 5);
    const std::string other = box.Path() + "other/", otherSite = box.Path() + "othersite/";
    WriteTree(other, {{kPack, forged}});
    SetMTime(other + kPack, MTimeNs(source + kPack) / 1000000000LL);
    ASSERT_EQ(MakeSite(other, otherSite, {"--block-maps"}).Status, 0);
    for (const std::string& f : {kPack, kPack + ".kbm"})
        fs::copy_file(otherSite + "client/" + f, site + "client/" + f, fs::copy_options::overwrite_existing);

    SetSyncManifest(m);
    auto task = Pass(server);
    auto* sync = dynamic_cast<TSyncTask*>(task.get());
    EXPECT_EQ(sync->ResultCode, 7);
    EXPECT_EQ(sync->ErrorInfo, server.Url() + "client/" + kPack);
    EXPECT_TRUE(ReadFile(dest + kPack) == v1);
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{kPack});
    EXPECT_TRUE(Fetched().empty());
    EXPECT_EQ(sync->DeltaLineBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(Connections, DeltaPass, ::testing::Values(1, 8));

}  // namespace
