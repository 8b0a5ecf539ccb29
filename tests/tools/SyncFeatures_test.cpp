// kelvora-sync against the HTTP test server: resumed downloads (cut
// connections, the program killed), the disk-space check, the rate limit,
// the dry run and several sites.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/SettingsStore.h"
#include "tests/support/WaitFor.h"
#include "tests/support/SiteFixture.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A small file system mounted on a folder for the test's time (root only).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

class SyncFeaturesTest : public ::testing::Test {
protected:
    TRunResult Sync(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Tool("kelvora-sync")};
        argv.insert(argv.end(), args.begin(), args.end());
        return sitefixture::Run(argv, Env());
    }
    std::vector<std::string> Env() { return {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"}; }
    // SITE built afresh from SOURCE, with one master index or an index per folder.
    bool BuildSite(bool master) {
        fs::remove_all(site);
        return MakeSite(source, site, master ? std::vector<std::string>{"--master"} : std::vector<std::string>{})
                   .Status == 0;
    }
    // The Range values the server answered with 206 for path, and its
    // requests answered 200, since the last call.
    void Served(TestServer& server, const std::string& path, std::vector<std::string>& ranges, int& whole) {
        ranges.clear();
        whole = 0;
        for (const auto& l : server.LogLines()) {
            if (l.rfind("RANGE " + path + " ", 0) == 0)
                ranges.push_back(l.substr(7 + path.size()));
            if (l == "GET " + path + " 200")
                ++whole;
        }
    }

    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
};

// A connection cut in the middle of a big file: the retry of the same pass
// asks only for the rest, over one connection and over several.
TEST_F(SyncFeaturesTest, CutConnectionIsResumedWithinThePass) {
    const std::string big = Pattern(3 << 20);
    WriteTree(source, {{"a.txt", "a"}, {"big.bin", big}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        fs::remove_all(dest);
        TestServer server("http_server.py", {"--root", site, "--fault", "/client/big.bin=cut:1200000@1"});
        auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images", "--connections", connections});
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_TRUE(testsupport::ReadFile(dest + "big.bin") == big);
        std::vector<std::string> ranges;
        int whole = 0;
        Served(server, "/client/big.bin", ranges, whole);
        EXPECT_EQ(ranges, std::vector<std::string>{"bytes=1200000-"});
        EXPECT_FALSE(fs::exists(dest + ".big.bin.kvpart"));
        EXPECT_FALSE(fs::exists(dest + ".big.bin.kvinfo"));
    }
}

// A big file that came whole ahead of an item that then failed: the next
// pass does not fetch it again (it asks for its last byte only).
TEST_F(SyncFeaturesTest, ABigFileThatCameAheadOfAFailureIsNotFetchedAgain) {
    const std::string big = Pattern(3 << 20);
    WriteTree(source, {{"a.txt", "a"}, {"big.bin", big}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    // The three attempts of the first pass fail.
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/a.txt=delay:1500,status:404@3"});
    auto failed = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(failed.Status, 6) << failed.Out;
    EXPECT_FALSE(fs::exists(dest + "big.bin"));
    server.LogLines();
    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(testsupport::ReadFile(dest + "big.bin") == big);
    std::vector<std::string> ranges;
    int whole = 0;
    Served(server, "/client/big.bin", ranges, whole);
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string((3 << 20) - 1) + "-"});
    EXPECT_EQ(whole, 0);
    EXPECT_FALSE(fs::exists(dest + ".big.bin.kvpart"));
}

// kelvora-sync killed at 40% of a big file: the next pass is served only the
// rest, and the file comes out exact.
TEST_F(SyncFeaturesTest, KilledAtFortyPercentTheNextPassFetchesTheRest) {
    const size_t size = 192u << 20;
    const size_t at = size * 2 / 5;
    fs::create_directories(source);
    {
        std::ofstream f(source + "big.bin", std::ios::binary);
        const std::string block = Pattern(1 << 20, 3);
        for (size_t i = 0; i < size / block.size(); ++i) {
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
            f.put(static_cast<char>(i));  // no two megabytes alike
        }
    }
    const long long full = FileSize(source + "big.bin");
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py",
                      {"--root", site, "--fault", "/client/big.bin=hang:" + std::to_string(at) + "@1"});
    TProgram sync({Tool("kelvora-sync"), "--site", server.Url(), "--dir", dest, "--no-images"}, Env());
    ASSERT_TRUE(testsupport::WaitFor([&] { return FileSize(dest + ".big.bin.kvpart") >= static_cast<long long>(at); },
                                     std::chrono::seconds(60)));
    sync.Signal(SIGKILL);
    sync.Wait();
    EXPECT_FALSE(fs::exists(dest + "big.bin"));
    server.LogLines();

    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    std::vector<std::string> ranges;
    int whole = 0;
    Served(server, "/client/big.bin", ranges, whole);
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(at) + "-"});
    EXPECT_EQ(whole, 0);
    ASSERT_EQ(FileSize(dest + "big.bin"), full);
    EXPECT_TRUE(testsupport::ReadFile(dest + "big.bin") == testsupport::ReadFile(source + "big.bin"));
    EXPECT_FALSE(fs::exists(dest + ".big.bin.kvpart"));
}

// A partial body whose item the site no longer lists goes, in every folder
// the index covers (under a master index too, where nothing of the folder
// is fetched), and so does the copy a killed pass put a big file's changed
// blocks together in; the deletion step leaves one it still lists to be
// resumed, and so does one that another update of the folder is writing.
TEST_F(SyncFeaturesTest, PartialBodiesOfItemsTheSiteNoLongerListsAreRemoved) {
    WriteTree(source, {{"a.txt", "a"}, {"maps/m.map", "m"}, {"keep/deep/k.txt", "k"}});
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "master index" : "folder indexes");
        fs::remove_all(dest);
        ASSERT_TRUE(BuildSite(master));
        TestServer server("http_server.py", {"--root", site});
        // In place already (and newer than the site's): nothing of keep/ is fetched.
        WriteTree(dest, {{"keep/deep/k.txt", "k"}});
        WriteTree(dest, {{".gone.bin.kvpart", "xx"}, {".gone.bin.kvinfo", "kvpart\n"}, {"maps/.old.map.kvpart", "y"},
                         {"keep/deep/.old.bin.kvpart", "z"}, {"keep/deep/.old.bin.kvinfo", "kvpart\n"},
                         {".delta-big.bin", "killed"}, {"keep/.delta-k.bin", "killed"}, {".hidden", "kept"}});
        fs::create_directories(dest + ".folder.kvpart");  // a folder of that name is no partial body
        // Being written by another update of the folder (it holds their locks).
        WriteTree(dest, {{".busy.bin.kvpart", "b"}, {".busy.bin.kvinfo", "kvpart\n"}, {".delta-busy.bin", "b"}});
        std::vector<int> held;
        for (const char* busy : {".busy.bin.kvpart", ".delta-busy.bin"}) {
            held.push_back(::open((dest + busy).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
        }
        auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
        for (int fd : held)
            ::close(fd);
        EXPECT_EQ(r.Status, 0) << r.Out;
        for (const char* kept : {".busy.bin.kvpart", ".busy.bin.kvinfo", ".delta-busy.bin"})
            EXPECT_TRUE(fs::exists(dest + kept)) << kept;
        for (const char* gone : {".gone.bin.kvpart", ".gone.bin.kvinfo", "maps/.old.map.kvpart",
                                 "keep/deep/.old.bin.kvpart", "keep/deep/.old.bin.kvinfo", ".delta-big.bin",
                                 "keep/.delta-k.bin"})
            EXPECT_FALSE(fs::exists(dest + gone)) << gone;
        EXPECT_EQ(testsupport::ReadFile(dest + ".hidden"), "kept");
        EXPECT_TRUE(fs::is_directory(dest + ".folder.kvpart"));
        EXPECT_EQ(testsupport::ReadFile(dest + "maps/m.map"), "m");
        EXPECT_EQ(testsupport::ReadFile(dest + "keep/deep/k.txt"), "k");
    }
}

// The space check counts the room a stale partial body takes as free: the
// pass removes it anyway (it used to refuse every pass, for ever).
TEST_F(SyncFeaturesTest, AStalePartialBodyIsNotInTheWayOfTheSpaceCheck) {
    WriteTree(source, {{"a.txt", "a"}, {"new.bin", Pattern(2 << 20)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    SmallDisk disk(dest, "4m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    WriteTree(dest, {{".old.bin.kvpart", Pattern(2500 << 10)}, {".old.bin.kvinfo", "kvpart\n"}});
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_FALSE(fs::exists(dest + ".old.bin.kvpart"));
    EXPECT_TRUE(testsupport::ReadFile(dest + "new.bin") == testsupport::ReadFile(source + "new.bin"));
}

// A client folder on a small file system: no file body is fetched, the
// message names the folder and both amounts, the exit status is 8.
TEST_F(SyncFeaturesTest, NotEnoughDiskSpaceFetchesNothing) {
    WriteTree(source, {{"a.txt", "a"}, {"big.bin", Pattern(6 << 20)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    SmallDisk disk(dest, "4m");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 8) << r.Out;
    EXPECT_NE(r.Out.find("Not enough free disk space in " + dest), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("(needed: 6.0 MB, free: 4.0 MB)"), std::string::npos) << r.Out;
    for (const auto& req : Requests(server.LogLines()))
        EXPECT_NE(req.find("/index."), std::string::npos) << "fetched: " << req;
    EXPECT_FALSE(fs::exists(dest + "a.txt"));
    EXPECT_FALSE(fs::exists(dest + "big.bin"));

    auto help = Sync({"--help"});
    EXPECT_NE(help.Out.find("8 not enough free disk space"), std::string::npos);
}

// The cap holds for the sum of the connections, from the option and from
// the settings store (a lower bound on the time only).
TEST_F(SyncFeaturesTest, LimitRateCapsThePass) {
    WriteTree(source, {{"a.bin", Pattern(768 << 10, 1)}, {"b.bin", Pattern(768 << 10, 2)}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    for (bool fromStore : {false, true}) {
        SCOPED_TRACE(fromStore ? "LimitRate" : "--limit-rate");
        fs::remove_all(dest);
        std::vector<std::string> args = {"--site", server.Url(), "--dir", dest, "--no-images"};
        if (fromStore) {
            TRegistry reg(box.Path() + "registry.reg");
            ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\", true));
            reg.WriteString("LimitRate", "512K");
        } else {
            args.insert(args.end(), {"--limit-rate", "512k"});
        }
        const auto start = std::chrono::steady_clock::now();
        auto r = Sync(args);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_GE(secs, 2.8);  // 1.5 MiB at 512 KiB/s
    }
    EXPECT_EQ(Sync({"--limit-rate", "fast"}).Status, 64);
}

// A dry run reads the index files of every folder and prints the plan;
// nothing in the client folder changes.
TEST_F(SyncFeaturesTest, DryRunPrintsThePlanAndChangesNothing) {
    WriteTree(source, {{"a.txt", "aaa"}, {"maps/m1.map", "12345"}, {"maps/deep/d.bin", "dd"}});
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "master index" : "folder indexes");
        fs::remove_all(dest);
        ASSERT_TRUE(BuildSite(master));
        TestServer server("http_server.py", {"--root", site});
        WriteTree(dest, {{"stale.txt", "s"}, {"maps/old.map", "o"}});
        auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images", "--dry-run"});
        EXPECT_EQ(r.Status, 0) << r.Out;
        for (const std::string& line :
             {"delete " + dest + "stale.txt\n", "delete " + dest + "maps/old.map\n",
              "fetch " + dest + "a.txt 3 bytes\n", "fetch " + dest + "maps/m1.map 5 bytes\n",
              "fetch " + dest + "maps/deep/d.bin 2 bytes\n", "create folder " + dest + "maps/deep/\n"})
            EXPECT_NE(r.Out.find(line), std::string::npos) << line << r.Out;
        EXPECT_NE(r.Out.find("3 files to fetch (10 bytes)"), std::string::npos) << r.Out;
        // The tree as it was: no index file, no new folder, nothing fetched.
        std::vector<std::string> files;
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
            files.push_back(it->path().string().substr(dest.size()));
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"maps", "maps/old.map", "stale.txt"}));
        for (const auto& req : Requests(server.LogLines()))
            EXPECT_NE(req.find("/index."), std::string::npos) << "fetched: " << req;
    }
}

TEST_F(SyncFeaturesTest, DryRunOfAnUnreadableSiteFails) {
    TestServer server("http_server.py", {"--root", box.Path()});
    auto r = Sync({"--site", server.Url(), "--dir", dest, "--no-images", "--dry-run"});
    EXPECT_EQ(r.Status, 6) << r.Out;
    EXPECT_FALSE(fs::exists(dest));
}

// A site that cannot be reached, or whose index cannot be read, gives way to
// the next; the output names the site that served.
TEST_F(SyncFeaturesTest, NextSiteIsTriedWhenOneCannotBeRead) {
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer good("http_server.py", {"--root", site});
    TestServer empty("http_server.py", {"--root", box.Path() + "nothing/"});
    const std::string refused = "http://127.0.0.1:1/";
    auto r = Sync({"--site", refused, "--site", empty.Url(), "--site", good.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(dest + "a.txt"), "a");
    EXPECT_NE(r.Out.find(refused + " could not be read; trying " + empty.Url()), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(empty.Url() + " could not be read; trying " + good.Url()), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("served by " + good.Url()), std::string::npos) << r.Out;

    // When none can be read, the last one's failure is the result.
    auto none = Sync({"--site", refused, "--site", empty.Url(), "--dir", dest, "--no-images"});
    EXPECT_EQ(none.Status, 6) << none.Out;
}

// A site that answered with an index the client folder cannot store (a
// full disk) is not at fault: the next site is not tried, and the output
// says where the fault lies. Over one connection and several, for both
// index formats.
TEST_F(SyncFeaturesTest, AnIndexThatCannotBeStoredTriesNoOtherSite) {
    WriteTree(source, {{"a.txt", "a"}});
    SmallDisk disk(dest, "64k");
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    {
        std::ofstream fill(dest + "fill", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()))
            ;
    }
    for (bool master : {false, true})
        for (const char* connections : {"1", "8"}) {
            SCOPED_TRACE(std::string(master ? "master index, " : "folder indexes, ") + connections);
            ASSERT_TRUE(BuildSite(master));
            TestServer first("http_server.py", {"--root", site});
            TestServer second("http_server.py", {"--root", site});
            auto r = Sync({"--site", first.Url(), "--site", second.Url(), "--dir", dest, "--no-images",
                           "--connections", connections});
            EXPECT_EQ(r.Status, 6) << r.Out;
            EXPECT_NE(r.Out.find("the index files of " + first.Url() + " could not be stored in " + dest),
                      std::string::npos)
                << r.Out;
            EXPECT_EQ(r.Out.find("trying"), std::string::npos) << r.Out;
            EXPECT_TRUE(Requests(second.LogLines()).empty());
            EXPECT_FALSE(fs::exists(dest + "a.txt"));
        }
}

// The same for an index that came whole but cannot be put in place (a
// folder of its name that holds a file).
TEST_F(SyncFeaturesTest, AnIndexThatCannotBePutInPlaceTriesNoOtherSite) {
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_TRUE(BuildSite(false));
    WriteTree(dest, {{"index.sync/kept.txt", "mine"}});
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        TestServer first("http_server.py", {"--root", site});
        TestServer second("http_server.py", {"--root", site});
        auto r = Sync({"--site", first.Url(), "--site", second.Url(), "--dir", dest, "--no-images", "--connections",
                       connections});
        EXPECT_EQ(r.Status, 6) << r.Out;
        EXPECT_NE(r.Out.find("the index files of " + first.Url() + " could not be stored"), std::string::npos)
            << r.Out;
        EXPECT_TRUE(Requests(second.LogLines()).empty());
        EXPECT_EQ(testsupport::ReadFile(dest + "index.sync/kept.txt"), "mine");
    }
}

// Stopped while the first site has not answered: no site served.
TEST_F(SyncFeaturesTest, AStopBeforeASiteAnswersNamesNoSiteAsServing) {
    WriteTree(source, {{"a.txt", "a"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    TestServer slow("http_server.py", {"--root", site, "--fault", "*=delay:20000"});
    TestServer good("http_server.py", {"--root", site});
    TProgram sync({Tool("kelvora-sync"), "--site", slow.Url(), "--site", good.Url(), "--dir", dest, "--no-images"},
                  Env());
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const auto& l : slow.LogLines())
            if (l.rfind("CONNECT", 0) == 0)
                return true;
        return false;
    }));
    sync.Signal(SIGINT);
    auto r = sync.Wait();
    EXPECT_EQ(r.Status, 130) << r.Out;
    EXPECT_EQ(r.Out.find("served by"), std::string::npos) << r.Out;
    EXPECT_FALSE(fs::exists(dest + "a.txt"));
}

}  // namespace
