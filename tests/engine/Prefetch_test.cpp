// Fetching ahead over several connections keeps the contract of a pass that
// fetches one item at a time: the same notifications in the same order, the
// same results and the same tree, whatever fails on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/mount.h>
#include <thread>

#include "core/Threads.h"
#include "engine/Prefetch.h"
#include "engine/RateLimit.h"
#include "engine/Synchro.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/SyncPass.h"
#include "tests/support/WaitFor.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Sandbox;
using testsupport::TNote;
using testsupport::TestServer;

namespace {

struct TPass {
    std::string Source;
    int Result = -1;
    std::string ErrorInfo;
    std::vector<TNote> Notes;
    std::map<std::string, std::string> Files;  // everything below the folder, relative
};

std::string Relative(std::string text, const std::string& root, const std::string& label = "<dest>/") {
    for (size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), label);
    return text;
}

// The paths the server was asked for, in order.
std::vector<std::string> AskedPaths(TestServer& server) {
    std::vector<std::string> out;
    for (const auto& r : sitefixture::Requests(server.LogLines()))
        out.push_back(r.substr(0, r.rfind(' ')));
    return out;
}

class PrefetchTest : public ::testing::Test {
protected:
    void SetUp() override { InitSynchro(4); }
    void TearDown() override {
        DoneSynchro();
        SetSyncConnections(kDefaultConnections);
        SetDownloadRateLimit(0);
    }

    TPass RunPass(const std::string& source, const std::string& dest, int connections) {
        SetSyncConnections(connections);
        TPass pass;
        pass.Source = source;
        auto task = testsupport::RunPass(source, dest, pass.Notes);
        pass.Result = task->ResultCode;
        pass.ErrorInfo = Relative(Relative(task->ErrorInfo, dest), source, "<site>/");
        pass.Files = sitefixture::ReadTree(dest);
        return pass;
    }

    // The notifications whose order is the contract: items delivered, an
    // index failure, the run's end. (Progress steps, the cabinets' among
    // them, reach the application at most every 100 ms, so which of them
    // arrive depends on timing.)
    static std::vector<std::string> Contract(const TPass& pass, const std::string& dest) {
        std::vector<std::string> out;
        for (const auto& n : pass.Notes)
            if (n.Kind == 1 || n.Kind == 4 || (n.Kind == 2 && n.Arg2 == -1))
                out.push_back(std::to_string(n.Kind) + " " + Relative(Relative(n.Text, dest), pass.Source, "<site>/") +
                              " " + std::to_string(n.Arg1) + " " + std::to_string(n.Arg2));
        return out;
    }

    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
};

// Three folders of small files packed into several cabinets, and larger
// plain files between them; and five small sibling folders, read ahead of
// their turns several at a time.
std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> tree;
    for (int w = 0; w < 5; ++w)
        for (int i = 0; i < 3; ++i)
            tree["w" + std::to_string(w) + "/x0" + std::to_string(i) + ".txt"] =
                std::string(5000 + 100 * w + i, static_cast<char>('p' + w));
    for (int i = 0; i < 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%02d.txt", i);
        tree[name] = std::string(300 + i * 40, static_cast<char>('a' + i));
        tree[std::string("maps/") + name] = std::string(500 + i, static_cast<char>('A' + i));
        std::snprintf(name, sizeof name, "m%02d.bin", i);
        tree[std::string("maps/") + name] = std::string(70000 + i * 1000, static_cast<char>('0' + i % 10));
        tree[std::string("data/deep/") + name] = std::string(90000 + i, static_cast<char>('k' + i % 10));
    }
    return tree;
}

struct TScenario {
    const char* Name;
    bool Master;
    std::vector<std::string> ServerArgs;
    int Result;
};

class PrefetchScenarios : public PrefetchTest, public ::testing::WithParamInterface<TScenario> {};

TEST_P(PrefetchScenarios, SameNotificationsResultsAndTreeWithOneAndEightConnections) {
    const TScenario& sc = GetParam();
    WriteTree(source, Tree());
    std::vector<std::string> opts = {"--cabinets", "--cab-size", "2000"};
    if (sc.Master)
        opts.push_back("--master");
    ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
    std::vector<std::string> args = {"--root", site};
    args.insert(args.end(), sc.ServerArgs.begin(), sc.ServerArgs.end());
    // A server each, so that no connection of the first pass is still open
    // when the second begins.
    const std::string one = box.Path() + "one/", eight = box.Path() + "eight/";
    TPass a;
    {
        TestServer server("http_server.py", args);
        a = RunPass(server.Url() + "client/", one, 1);
    }
    TestServer server("http_server.py", args);
    TPass b = RunPass(server.Url() + "client/", eight, 8);
    auto log = server.LogLines();

    EXPECT_EQ(a.Result, sc.Result);
    EXPECT_EQ(b.Result, a.Result);
    EXPECT_EQ(b.ErrorInfo, a.ErrorInfo);
    EXPECT_EQ(Contract(b, eight), Contract(a, one));
    // Nothing of an item after a failure is current, and no body fetched
    // ahead is left behind.
    EXPECT_EQ(b.Files, a.Files);
    // The second pass did use several connections (or was turned away).
    EXPECT_GT(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("CONNECT", 0) == 0 || l.rfind("REFUSE", 0) == 0; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefetchScenarios,
    ::testing::Values(TScenario{"FolderIndexes", false, {}, 0}, TScenario{"MasterIndex", true, {}, 0},
                      TScenario{"FailingItem", false, {"--fault", "/client/maps/m05.bin=cut:1000"}, 6},
                      TScenario{"FailingItemMaster", true, {"--fault", "/client/maps/m05.bin=cut:1000"}, 6},
                      TScenario{"FailingItemInALaterFolder", false, {"--fault", "/client/w3/pack2.cab=status:404"}, 6},
                      TScenario{"FailingOnceThenServed", false, {"--fault", "/client/maps/m03.bin=cut:10@2"}, 0},
                      TScenario{"BrokenCabinet", false, {"--fault", "/client/maps/pack2.cab=body:not%20a%20cabinet"}, 4},
                      TScenario{"BrokenCabinetMaster", true, {"--fault", "/client/maps/pack2.cab=body:not%20a%20cabinet"}, 4},
                      TScenario{"MissingSubfolderIndex", false, {"--fault", "/client/data/deep/index.sync=status:404"}, 6},
                      TScenario{"ServerTurnsAwayASecondConnection", false, {"--max-connections", "1"}, 0}),
    [](const ::testing::TestParamInfo<TScenario>& i) { return std::string(i.param.Name); });

// The overall gauge, its percentage and the byte count agree at every
// notification and never run backwards; each item's last step (its file at
// 100%) reaches the application before the item's own notification.
TEST_F(PrefetchTest, ProgressAgreesWithTheBytesAtEveryStep) {
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 300; ++i)
        tree["f" + std::to_string(i) + ".txt"] = std::string(1000 + i, 'x');
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site, {"--master"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});

    for (int connections : {1, 8}) {
        SCOPED_TRACE(connections);
        TPass p = RunPass(server.Url() + "client/", box.Path() + "c" + std::to_string(connections) + "/", connections);
        ASSERT_EQ(p.Result, 0);
        int64_t last = 0;
        int items = 0;
        for (size_t i = 0; i < p.Notes.size(); ++i) {
            const TNote& n = p.Notes[i];
            if (n.Kind == 2 && n.Arg2 != -1 && n.Total > 0) {
                EXPECT_EQ(n.Arg2, static_cast<int>(n.Done * 100 / n.Total)) << n.Text;
                EXPECT_GE(n.Done, last) << n.Text;
                last = n.Done;
            }
            if (n.Kind == 4) {
                ++items;
                ASSERT_GT(i, 0u);
                EXPECT_EQ(p.Notes[i - 1].Kind, 2);
                EXPECT_EQ(p.Notes[i - 1].Arg1, 100) << p.Notes[i - 1].Text;
            }
        }
        EXPECT_EQ(items, 300);
        auto lastStep = std::find_if(p.Notes.rbegin(), p.Notes.rend(), [](const TNote& n) { return n.Kind == 2; });
        ASSERT_NE(lastStep, p.Notes.rend());
        EXPECT_EQ(lastStep->Arg2, 100);
    }
}

// Stop while several transfers are in flight (some of them stalled): the
// task ends at once, nothing more is notified and no body is left behind.
TEST_F(PrefetchTest, StopEndsEveryTransferInFlight) {
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 20; ++i)
        tree["b" + std::to_string(i) + ".bin"] = std::string(200000, static_cast<char>('a' + i));
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/b3.bin=hang:1000", "--fault",
                                         "/client/b5.bin=hang:1000", "--fault", "/client/b6.bin=slow:1000:200"});
    SetSyncConnections(8);
    std::vector<int> kinds;
    auto* task = StartSync(
        server.Url() + "client/", box.Path() + "dest/", 0,
        [&kinds](TSyncTask*, int kind, const std::string&, int, int, bool&) { kinds.push_back(kind); }, false);
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::count(kinds.begin(), kinds.end(), 4) >= 2; },
                                     std::chrono::seconds(20), [] { ServeJoinedCalls(); }));
    delete task;
    size_t seen = kinds.size();
    EXPECT_EQ(RunningTaskCount(), 0);
    WaitServingFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(kinds.size(), seen);
    for (const auto& [name, body] : sitefixture::ReadTree(box.Path() + "dest/"))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

// Folders are read ahead of their turns several at a time; one made at the
// turn of the folder before it is not asked for before it exists, so no
// request is made twice and no connection is lost to a body with nowhere
// to go.
TEST_F(PrefetchTest, FoldersReadAheadAskForEachFileOnceOnTheirConnections) {
    std::map<std::string, std::string> tree;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int f = 0; f < 2; ++f)
                tree["top" + std::to_string(a) + "/sub" + std::to_string(b) + "/f" + std::to_string(f) + ".dat"] =
                    std::string(3000 + 10 * a + b, static_cast<char>('a' + f));
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site, {}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    TPass p = RunPass(server.Url() + "client/", box.Path() + "dest/", 8);
    ASSERT_EQ(p.Result, 0);
    std::map<std::string, int> asked;
    int connections = 0;
    for (const auto& l : server.LogLines()) {
        if (l.rfind("GET ", 0) == 0)
            ++asked[l.substr(4, l.rfind(' ') - 4)];
        if (l.rfind("CONNECT", 0) == 0)
            ++connections;
    }
    for (const auto& [path, n] : asked)
        EXPECT_EQ(n, 1) << path;
    EXPECT_LE(connections, 8);
}

// The index files of the folders after the current one are asked for ahead
// of their turns, but a connection that frees up goes to the item needed
// soonest: the files of the folder whose turn is next before the index of a
// folder far behind it.
TEST_F(PrefetchTest, TheNextFoldersFilesGoBeforeIndexesReadFarAhead) {
    std::map<std::string, std::string> tree;
    for (int d = 0; d < 10; ++d)
        for (int f = 0; f < 3; ++f)
            tree["s0" + std::to_string(d) + "/f" + std::to_string(f) + ".dat"] = std::string(2000 + d, 'x');
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site, {}).Status, 0);
    // Slow index files keep both connections busy while the task reads the
    // second folder's index: its files are queued after the index files of
    // the folders behind it.
    std::vector<std::string> args = {"--root", site};
    for (int d = 1; d < 10; ++d)
        args.insert(args.end(), {"--fault", "/client/s0" + std::to_string(d) + "/index.sync=slow:64:20"});
    TestServer server("http_server.py", args);
    TPass p = RunPass(server.Url() + "client/", box.Path() + "dest/", 2);
    ASSERT_EQ(p.Result, 0);
    const std::vector<std::string> asked = AskedPaths(server);
    auto first = [&](const std::string& path) { return std::find(asked.begin(), asked.end(), path) - asked.begin(); };
    ASSERT_LT(first("/client/s01/f0.dat"), static_cast<long>(asked.size()));
    EXPECT_LT(first("/client/s01/f0.dat"), first("/client/s08/index.midx"));
    EXPECT_EQ(p.Files.size(), tree.size());
}

// A folder asks for its subfolders' index files as soon as they exist, not
// one subfolder after another: a warm pass over a tree of folders with
// nothing to fetch costs the round trips of its depth, not of its width.
TEST_F(PrefetchTest, SubfolderIndexesAreAskedForTogether) {
    std::map<std::string, std::string> tree;
    for (int d = 0; d < 6; ++d)
        tree["s0" + std::to_string(d) + "/f.dat"] = std::string(2000 + d, 'x');
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site, {}).Status, 0);
    // The first subfolder's answers come late: the others are asked for
    // meanwhile.
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/s00/index.midx=delay:300"});
    TPass p = RunPass(server.Url() + "client/", box.Path() + "dest/", 4);
    ASSERT_EQ(p.Result, 0);
    const std::vector<std::string> asked = AskedPaths(server);
    auto first = [&](const std::string& path) { return std::find(asked.begin(), asked.end(), path) - asked.begin(); };
    ASSERT_LT(first("/client/s00/index.sync"), static_cast<long>(asked.size()));
    for (int d = 1; d < 4; ++d)
        EXPECT_LT(first("/client/s0" + std::to_string(d) + "/index.midx"), first("/client/s00/index.sync")) << d;
    EXPECT_EQ(p.Files.size(), tree.size());
}

// A folder's last item keeps its progress going while the next folder's
// index waits behind it: here the server takes one connection, so the
// index can only come after the item.
TEST_F(PrefetchTest, TheLastItemsProgressGoesOnWhileTheNextIndexWaits) {
    WriteTree(source, {{"big.bin", Pattern(120000)}, {"sub/f.txt", "f"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py",
                      {"--root", site, "--max-connections", "1", "--fault", "/client/big.bin=slow:6000:50"});
    TPass p = RunPass(server.Url() + "client/", box.Path() + "dest/", 4);
    ASSERT_EQ(p.Result, 0);
    int between = 0;
    for (const TNote& n : p.Notes)
        if (n.Kind == 2 && n.Text.find("big.bin") != std::string::npos && n.Arg1 > 0 && n.Arg1 < 100)
            ++between;
    EXPECT_GT(between, 0);
}

// A folder whose file came in partly while the folder before it was still
// delivered: the time left is judged by what arrives from its turn on, not
// by the bytes that came before it. Here the file of the folder before
// waits 3 s at the server, the big file comes at 200 KB/s throughout, and
// its folder's turn starts with about 600 KB in; 1.5 s later (a whole second
// counted) the right estimate is about 100 s (the wrong one about 32 s:
// "0 minutes").
TEST_F(PrefetchTest, TheTimeLeftOfAFolderFetchedAheadCountsFromItsTurn) {
    WriteTree(source, {{"a.bin", Pattern(1000)}, {"b/big.bin", Pattern(30 << 20)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/a.bin=delay:3000"});
    SetSyncConnections(4);
    SetDownloadRateLimit(200 << 10);
    std::vector<TNote> notes;
    std::unique_ptr<TThreadedTask> task(
        StartSync(server.Url() + "client/", box.Path() + "dest/", 0, testsupport::Recorder(notes), false));
    std::optional<std::chrono::steady_clock::time_point> turn;
    int32_t minutes = -1;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            for (const TNote& n : notes) {
                if (n.Kind == 4 && n.Text.find("a.bin") != std::string::npos && !turn)
                    turn = std::chrono::steady_clock::now();
                if (turn && std::chrono::steady_clock::now() - *turn > std::chrono::milliseconds(1500) &&
                    n.Kind == 2 && n.Text.find("big.bin") != std::string::npos)
                    minutes = n.MinutesLeft;
            }
            notes.clear();
            return minutes >= 0;
        },
        std::chrono::seconds(30), [] { ServeJoinedCalls(); }));
    task.reset();
    EXPECT_GE(minutes, 1);
}

// Bytes taken up from a partial body count as done but not as the line's
// speed: a big file whose earlier pass was cut at 28 of 30 MiB, over
// several connections and one; and one that came whole while the item
// before it failed, taken up (its last byte asked again) before a file of
// 1000 KiB (too small to be kept) over one connection. At 8 KiB/s what comes
// takes minutes (before: "0 minutes" throughout, as if 28 or 30 MiB had come
// in the first seconds).
TEST_F(PrefetchTest, TheTimeLeftAfterAResumeCountsOnlyWhatCameOverTheLine) {
    WriteTree(source, {{"a.txt", "a"}, {"big.bin", Pattern(30 << 20)}, {"c.bin", Pattern(1000 << 10, 5)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    struct TCase {
        const char* fault;   // of the first pass, which fails
        int connections;     // of the second pass
        const char* watched; // the file whose time left is read
    } cases[] = {
        {"/client/big.bin=cut:29360128@3", 4, "big.bin"},
        {"/client/big.bin=cut:29360128@3", 1, "big.bin"},
        {"/client/a.txt=delay:1500,status:404@3", 1, "c.bin"},
    };
    int k = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + ", " + std::to_string(c.connections));
        const std::string dest = box.Path() + "dest" + std::to_string(k++) + "/";
        TestServer server("http_server.py", {"--root", site, "--fault", c.fault});
        SetDownloadRateLimit(0);
        ASSERT_EQ(RunPass(server.Url() + "client/", dest, 4).Result, 6);
        // What stays for the next pass: 28 MiB of the file, or all of it.
        struct stat st {};
        ASSERT_EQ(stat((dest + ".big.bin.kvpart").c_str(), &st), 0);
        ASSERT_GE(st.st_size, 29360128);
        SetSyncConnections(c.connections);
        SetDownloadRateLimit(8 << 10);
        std::vector<TNote> notes;
        std::unique_ptr<TThreadedTask> task(
            StartSync(server.Url() + "client/", dest, 0, testsupport::Recorder(notes), false));
        std::optional<std::chrono::steady_clock::time_point> first;
        int32_t minutes = -1;
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                for (const TNote& n : notes) {
                    if (n.Kind != 2 || n.Text.find(c.watched) == std::string::npos || n.Arg1 == 0)
                        continue;
                    if (!first)
                        first = std::chrono::steady_clock::now();
                    else if (std::chrono::steady_clock::now() - *first > std::chrono::milliseconds(3500))
                        minutes = n.MinutesLeft;  // a few 16 KiB pieces have come by then
                }
                notes.clear();
                return minutes >= 0;
            },
            std::chrono::seconds(30), [] { ServeJoinedCalls(); }));
        task.reset();
        EXPECT_GE(minutes, 1);
    }
}

// An item that arrives but cannot be put in place (a kept folder of its
// name) fails its attempts as over one connection, and the overall figure
// never counts a failed attempt's bytes twice.
TEST_F(PrefetchTest, AnItemThatCannotBePutInPlaceLeavesTheOverallFigure) {
    WriteTree(source, {{"a.txt", Pattern(1000)}, {"keep.dat", Pattern(100000)}, {"z.txt", Pattern(1000)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    TPass results[2];
    int k = 0;
    for (int connections : {1, 8}) {
        SCOPED_TRACE(connections);
        const std::string dest = box.Path() + "c" + std::to_string(connections) + "/";
        WriteTree(dest, {{"exclude.ini", "[directories]\nkept=KEEP.DAT\n"}, {"keep.dat/inside.txt", "mine"}});
        TPass& p = results[k++] = RunPass(server.Url() + "client/", dest, connections);
        EXPECT_EQ(p.Result, 6);
        EXPECT_EQ(p.Files["keep.dat/inside.txt"], "mine");
        for (const TNote& n : p.Notes) {
            if (n.Kind == 2 && n.Total > 0) {
                EXPECT_LE(n.Done, n.Total) << n.Text;
            }
        }
    }
    EXPECT_EQ(results[1].ErrorInfo, results[0].ErrorInfo);
}

// While a long item comes in, the folders after it are read ahead, but not
// the whole tree: each one read keeps its lists in memory and its index
// file in its folder.
TEST_F(PrefetchTest, FoldersReadAheadAreBounded) {
    std::map<std::string, std::string> tree{{"big.bin", Pattern(300000)}};
    char name[32];
    for (int d = 0; d < 90; ++d) {
        std::snprintf(name, sizeof name, "d%02d/f.txt", d);
        tree[name] = "f";
    }
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    const std::string dest = box.Path() + "dest/";
    {
        TestServer server("http_server.py", {"--root", site});
        ASSERT_EQ(RunPass(server.Url() + "client/", dest, 8).Result, 0);
    }
    // The big file changes; every folder after it is current.
    WriteTree(source, {{"big.bin", Pattern(300000, 2)}}, time(nullptr) + 60);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/big.bin=slow:4000:50"});
    SetSyncConnections(8);
    std::vector<TNote> notes;
    size_t mostRead = 0;
    auto record = testsupport::Recorder(notes);
    auto* task = StartSync(
        server.Url() + "client/", dest, 0,
        [&](TSyncTask* s, int kind, const std::string& text, int a1, int a2, bool& cancel) {
            if (kind == 2 && text.find("big.bin") != std::string::npos) {
                size_t read = 0;
                for (int d = 0; d < 90; ++d) {
                    std::snprintf(name, sizeof name, "d%02d/index.sync", d);
                    read += fs::exists(dest + name);
                }
                mostRead = std::max(mostRead, read);
            }
            record(s, kind, text, a1, a2, cancel);
        },
        false);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !notes.empty() && notes.back().Kind == 1; },
                                     std::chrono::seconds(60), [] { ServeJoinedCalls(); }));
    EXPECT_EQ(task->ResultCode, 0);
    delete task;
    EXPECT_GE(mostRead, 16u);  // read ahead, while the file came
    EXPECT_LE(mostRead, 32u);
}

// On a nearly full disk, a folder read ahead whose files might not fit
// beside those still coming for the folder before it waits for its turn to
// be checked: the pass ends as one over a single connection does (result 8,
// the folder untouched), instead of a later folder's files taking the room
// of an earlier one's.
TEST_F(PrefetchTest, AFolderReadAheadIsCheckedForRoomAtItsTurn) {
    WriteTree(source, {{"big.bin", Pattern(2500000)}, {"sub/b.bin", Pattern(2000000, 2)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/big.bin=slow:65536:30"});
    TPass passes[2];
    int k = 0;
    for (int connections : {1, 8}) {
        SCOPED_TRACE(connections);
        const std::string dest = box.Path() + "c" + std::to_string(connections) + "/";
        fs::create_directories(dest);
        if (mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here";
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{dest};
        TPass& p = passes[k++] = RunPass(server.Url() + "client/", dest, connections);
        EXPECT_EQ(p.Result, 8) << p.ErrorInfo;
        EXPECT_TRUE(p.Files["big.bin"] == Pattern(2500000));
        EXPECT_EQ(p.Files.count("sub/b.bin"), 0u);
    }
    EXPECT_EQ(passes[1].ErrorInfo.substr(0, passes[1].ErrorInfo.find('\t')),
              passes[0].ErrorInfo.substr(0, passes[0].ErrorInfo.find('\t')));
}

// Names too long to carry the partial body's dot and suffix whole: two
// alike at the start, fetched at once, keep their partial bodies apart, and
// one cut short is continued by the next pass.
TEST_F(PrefetchTest, LongNamesKeepTheirPartialBodiesApart) {
    const std::string stem(215, 'n');
    const std::string first = stem + "_first.bin", second = stem + "_second.bin";
    const std::map<std::string, std::string> tree = {{first, Pattern(1500000, 3)}, {second, Pattern(1500000, 4)}};
    WriteTree(source, tree);
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    {
        TestServer server("http_server.py", {"--root", site, "--fault", "/client/" + first + "=slow:65536:20",
                                             "--fault", "/client/" + second + "=slow:65536:20"});
        TPass p = RunPass(server.Url() + "client/", box.Path() + "together/", 8);
        ASSERT_EQ(p.Result, 0);
        EXPECT_TRUE(p.Files == tree);
    }
    const std::string dest = box.Path() + "resumed/";
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/" + first + "=cut:600000@3"});
    EXPECT_EQ(RunPass(server.Url() + "client/", dest, 8).Result, 6);
    server.LogLines();
    TPass p = RunPass(server.Url() + "client/", dest, 8);
    ASSERT_EQ(p.Result, 0);
    EXPECT_TRUE(p.Files == tree);
    std::vector<std::string> ranges;
    for (const auto& l : server.LogLines())
        if (l.rfind("RANGE ", 0) == 0)
            ranges.push_back(l);
    // The second came whole in the failed pass: only its last byte again.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"RANGE /client/" + first + " bytes=600000-",
                                                 "RANGE /client/" + second + " bytes=1499999-"}));
}

// Big bodies run on a quarter of the connections at most: while the first
// one hangs, the second waits, and the small file after both starts on
// another connection.
TEST_F(PrefetchTest, BigBodiesRunOnAQuarterOfTheConnectionsAtMost) {
    WriteTree(site, {{"big1.bin", std::string(4096, '1')}, {"big2.bin", std::string(4096, '2')},
                     {"small.txt", "small"}});
    TestServer server("http_server.py", {"--root", site, "--fault", "/big1.bin=hang:100"});
    TPrefetcher pf(4, {});
    int big1 = pf.Add(server.Url() + "big1.bin", box.Path() + "big1.bin", 1, 1, {}, {}, "a", true);
    int big2 = pf.Add(server.Url() + "big2.bin", box.Path() + "big2.bin", 1, 1, {}, {}, "b", true);
    int small = pf.Add(server.Url() + "small.txt", box.Path() + "small.txt", 1, 1, {}, {}, "c");
    pf.Wait(small, {});
    EXPECT_EQ(pf.State(small).Result, TDownloadResult::Ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(pf.State(big2).Ended);
    for (const auto& l : server.LogLines())
        EXPECT_EQ(l.find("big2.bin"), std::string::npos) << l;
    // Once the first one is given up, the second one comes.
    pf.Discard(big1);
    pf.Wait(big2, {});
    EXPECT_EQ(pf.State(big2).Result, TDownloadResult::Ok);
}

// An answer whose length is not the published one ends its item at once,
// with nothing stored; the mark goes with the next attempt, so a retry that
// a stop ends is told as a stop, not as another refusal.
TEST_F(PrefetchTest, AnAnswerOfAnotherLengthEndsTheItemUntilItIsTriedAgain) {
    WriteTree(site, {{"a.txt", "twelve bytes"}});
    TestServer server("http_server.py", {"--root", site});
    std::atomic<bool> stop{false};
    TPrefetcher pf(2, [&] { return stop.load(); });
    fs::create_directories(box.Path() + "dest");
    int id = pf.Add(server.Url() + "a.txt", box.Path() + "dest/a.txt", 3, 1, {}, {}, "a", false, 5);
    pf.Wait(id, {});
    EXPECT_EQ(pf.State(id).Result, TDownloadResult::Incomplete);
    EXPECT_TRUE(pf.State(id).Unpublished);
    EXPECT_EQ(pf.State(id).Attempts, 1);
    EXPECT_TRUE(fs::is_empty(box.Path() + "dest"));
    stop = true;
    pf.Retry(id);
    pf.Wait(id, {});
    EXPECT_EQ(pf.State(id).Result, TDownloadResult::Cancelled);
    EXPECT_FALSE(pf.State(id).Unpublished);
}

}  // namespace
