// kelvora-sync when things break under it: the disk fills up, the connection
// is cut, the program is killed. Random points come from fixed seeds, in
// bounded numbers; each test ends with a pass that completes and a client
// tree equal, byte for byte, to the source the site was made from.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>

#include "platform/SettingsStore.h"
#include "tests/hostile/Hostile.h"

using namespace hostile;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TestServer;
using sitefixture::ReadTree;
using sitefixture::TreeDiff;

namespace {

const char kSettingsKey[] = "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\";

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A client tree of small files (which travel in cabinets) and a few large
// ones, in lower-case names as the site lists them. `version` changes every
// file's bytes; `baseTime` its times.
std::map<std::string, std::string> MakeSource(uint32_t seed, int version, int largeFiles = 5) {
    std::mt19937 rng(seed);
    std::map<std::string, std::string> files;
    const char* folders[] = {"", "maps/", "sounds/", "textures/big/"};
    for (int i = 0; i < 48; ++i) {
        std::string name = std::string(folders[i % 4]) + "file" + std::to_string(i) + ".dat";
        files[name] = std::string("v") + std::to_string(version) + " " + RandomBytes(rng, 10 + rng() % 3000);
    }
    for (int i = 0; i < largeFiles; ++i) {
        std::string name = std::string(folders[i % 4]) + "large" + std::to_string(i) + ".bin";
        files[name] = std::string("v") + std::to_string(version) + " " + RandomBytes(rng, 150000 + rng() % 400000);
    }
    return files;
}

class FaultTest : public THostileTest {
protected:
    // Writes the source tree and makes the site from it.
    void BuildSite(const std::map<std::string, std::string>& files, long long baseTime,
                   const std::vector<std::string>& options) {
        fs::remove_all(source);
        sitefixture::WriteTree(source, files, baseTime);
        auto r = sitefixture::MakeSite(source, site, options);
        ASSERT_EQ(r.Status, 0) << r.Out;
    }

    TResult SyncWithLimit(const std::string& url, long long fileSizeLimit) {
        TChild child({sitefixture::Tool("kelvora-sync"), "--site", url, "--dir", client, "--no-images", "-q"},
                     Env(), fileSizeLimit);
        return child.Wait();
    }

    std::string source = box.Path() + "source/";
};

// A small tmpfs mounted on the client folder while the object lives, when
// this process may mount (root); Mounted() tells.
class TSmallDisk {
public:
    TSmallDisk(const std::string& folder, const char* size) : folder_(folder) {
        std::string opts = std::string("size=") + size + ",mode=0755";
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~TSmallDisk() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    bool Grow(const char* size) {
        std::string opts = std::string("size=") + size;
        return mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// The disk fills up in the middle of a large file: that file fails (the
// window's message names it), nothing half written stays under its name or
// as a temporary file, and once there is room the next pass completes.
TEST_F(FaultTest, DiskFullDuringADownload) {
    std::mt19937 rng(7);
    std::map<std::string, std::string> files = {{"a.txt", "small"}, {"big.bin", RandomBytes(rng, 2 << 20)}};
    BuildSite(files, 1577836800, {});
    TestServer server("http_server.py", {"--root", site});

    // A small file system is seen before the downloads begin: nothing is
    // fetched (8). A file-size limit is not: the write fails in the middle.
    struct TVariant {
        const char* Label;
        bool Tmpfs;
        int Status;
        std::string Message;
    };
    for (const TVariant& v :
         {TVariant{"full tmpfs", true, 8, "ERROR: Not enough free disk space in " + client},
          TVariant{"file size limit", false, 6, "ERROR: File download failed (" + server.Url() + "client/big.bin)."}}) {
        SCOPED_TRACE(v.Label);
        fs::remove_all(client);
        fs::create_directories(client);
        std::unique_ptr<TSmallDisk> disk;
        TResult r;
        if (v.Tmpfs) {
            disk = std::make_unique<TSmallDisk>(client, "512k");
            if (!disk->Mounted()) {
                std::printf("no tmpfs here (mount needs root): the file-size limit stands in\n");
                continue;
            }
            r = SyncWithLimit(server.Url(), 0);
        } else {
            r = SyncWithLimit(server.Url(), 512 * 1024);
        }
        EXPECT_EQ(r.Status, v.Status) << r.Err;
        EXPECT_NE(r.Err.find(v.Message), std::string::npos) << r.Err;
        EXPECT_EQ(ReadFile(client + "a.txt"), v.Status == 8 ? "" : "small");
        for (const auto& e : fs::directory_iterator(client))
            EXPECT_TRUE(e.path().filename() == "a.txt") << "left behind: " << e.path();

        if (disk) {
            ASSERT_TRUE(disk->Grow("8m"));
        }
        r = SyncWithLimit(server.Url(), 0);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(TreeDiff(files, ReadTree(client)), "");
    }
}

// The connection is cut at random places of random requests (index files,
// cabinets, large files), some of them three times in a row so that a pass
// fails; passes are repeated until one completes, and the tree is then exact.
TEST_F(FaultTest, ConnectionCutAtRandomPointsConverges) {
    auto files = MakeSource(11, 1);
    BuildSite(files, 1577836800, {"--cabinets", "--cab-size", "20000"});

    // A clean pass into a scratch folder shows what a pass requests.
    std::vector<std::string> paths;
    {
        TestServer probeServer("http_server.py", {"--root", site});
        std::string scratch = box.Path() + "scratch/";
        TChild probe({sitefixture::Tool("kelvora-sync"), "--site", probeServer.Url(), "--dir", scratch,
                      "--no-images", "-q"},
                     Env());
        ASSERT_EQ(probe.Wait().Status, 0);
        for (const auto& req : sitefixture::Requests(probeServer.LogLines())) {
            std::string path = req.substr(0, req.find(' '));
            if (req.size() > 4 && req.compare(req.size() - 4, 4, " 200") == 0 &&
                std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(path);
        }
        fs::remove_all(scratch);
    }
    ASSERT_GT(paths.size(), 10u);

    const uint32_t seed = 20261215;
    std::mt19937 rng(seed);
    std::shuffle(paths.begin(), paths.end(), rng);
    int failingPasses = 0;
    std::vector<std::string> args = {"--root", site};
    std::string faults;
    for (size_t i = 0; i < 14 && i < paths.size(); ++i) {
        size_t size = fs::file_size(site + paths[i].substr(1));
        size_t at = size ? rng() % size : 0;
        int times = 1 + static_cast<int>(rng() % 3);
        failingPasses += times == 3;
        std::string fault = paths[i] + "=cut:" + std::to_string(at) + "@" + std::to_string(times);
        args.push_back("--fault");
        args.push_back(fault);
        faults += fault + " ";
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", faults: " + faults);
    TestServer server("http_server.py", args);

    int passes = 0, result = -1;
    while (result != 0 && passes < 50) {
        auto r = SyncWithLimit(server.Url(), 0);
        result = r.Status;
        ++passes;
        EXPECT_TRUE(result == 0 || result == 6 || result == 4) << r.Err;
        if (result != 0) {
            EXPECT_NE(r.Err.find("ERROR:"), std::string::npos) << r.Err;
        }
    }
    EXPECT_EQ(result, 0);
    EXPECT_GE(passes, 1 + (failingPasses > 0 ? 1 : 0));
    EXPECT_EQ(TreeDiff(files, ReadTree(client)), "");
    // And the tree holds: a further pass downloads no file.
    server.LogLines();
    EXPECT_EQ(SyncWithLimit(server.Url(), 0).Status, 0);
    for (const auto& req : sitefixture::Requests(server.LogLines()))
        EXPECT_NE(req.find("/index."), std::string::npos) << req;
}

// Killed (SIGKILL) at random moments while it updates a complete old tree to
// a new one, and started again: after every kill each file holds either its
// old bytes or its new ones, never a mix or a piece; the settings store it
// read is unchanged; the pass after the last kill completes with the new tree.
TEST_F(FaultTest, KilledAtRandomMomentsConverges) {
    auto v1 = MakeSource(21, 1, 12);
    auto v2 = MakeSource(22, 2, 12);
    v2.erase("maps/file1.dat");
    v2["maps/added.dat"] = "added in v2";
    const std::vector<std::string> options = {"--master", "--cabinets", "--cab-size", "30000"};
    BuildSite(v1, 1577836800, options);
    {
        TRegistry reg(box.Path() + "registry.reg");
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", client);
        reg.WriteString("DefaultSite", "http://127.0.0.1:1/unused/");
    }
    std::string store = ReadFile(box.Path() + "registry.reg");
    // The big files arrive slowly enough for kills to land inside them.
    TestServer server("http_server.py", {"--root", site, "--fault", "*=slow:16384:8"});
    auto sync = [&] {
        return std::make_unique<TChild>(
            std::vector<std::string>{sitefixture::Tool("kelvora-sync"), "--site", server.Url(), "--no-images", "-q"},
            Env());
    };
    ASSERT_EQ(sync()->Wait().Status, 0);
    ASSERT_EQ(TreeDiff(v1, ReadTree(client)), "");
    // Downloaded long ago: a plain download carries the time it arrived, and
    // the new site's files must be newer than that to be fetched.
    for (const auto& [rel, bytes] : v1)
        sitefixture::SetMTime(client + rel, 1590000000);

    BuildSite(v2, 1609459200, options);  // a year later
    auto started = std::chrono::steady_clock::now();
    {
        // How long a whole pass takes here, on a copy of the old tree.
        std::string copy = box.Path() + "timing/";
        fs::copy(client, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& [rel, bytes] : v1)
            sitefixture::SetMTime(copy + rel, 1590000000);
        TChild timing({sitefixture::Tool("kelvora-sync"), "--site", server.Url(), "--dir", copy, "--no-images", "-q"},
                      Env());
        ASSERT_EQ(timing.Wait().Status, 0);
        fs::remove_all(copy);
    }
    auto passMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count();

    const uint32_t seed = 424242;
    std::mt19937 rng(seed);
    std::string delays;
    int midDownload = 0;  // kills that left a temporary file: the case that matters
    for (int kill = 0; kill < 16; ++kill) {
        // Each restart keeps what earlier ones finished, so later passes are
        // shorter: kills fall in the first quarter of a whole pass's time.
        int delay = static_cast<int>(rng() % static_cast<uint32_t>(passMs / 4 + 1));
        delays += std::to_string(delay) + " ";
        auto child = sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        child->Signal(SIGKILL);
        child->Wait();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kills after ms: " + delays);

        // Every file under a final name is whole: old, new, a whole cabinet
        // or index waiting to be used. Temporary files may stay; the next
        // pass removes them as unlisted.
        bool temporary = false;
        for (const auto& [rel, bytes] : ReadTree(client)) {
            if (rel.find(".part-") != std::string::npos || rel.find(".cabpart-") != std::string::npos) {
                temporary = true;
                continue;
            }
            bool whole = (v1.count(rel) && v1[rel] == bytes) || (v2.count(rel) && v2[rel] == bytes);
            if (!whole && Exists(site + "client/" + rel))
                whole = ReadFile(site + "client/" + rel) == bytes;
            EXPECT_TRUE(whole) << rel << " is neither the old nor the new file (" << bytes.size() << " bytes)";
        }
        EXPECT_EQ(ReadFile(box.Path() + "registry.reg"), store);
        TRegistry reg(box.Path() + "registry.reg");
        EXPECT_TRUE(reg.OpenKeyReadOnly(kSettingsKey));
        EXPECT_EQ(reg.ReadString("Path"), client);
        midDownload += temporary;
    }
    std::printf("%d of 16 kills landed inside a download (pass %lld ms)\n", midDownload,
                static_cast<long long>(passMs));

    auto r = sync()->Wait();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(TreeDiff(v2, ReadTree(client)), "");
}

// Writers of the settings store killed (SIGKILL) at random moments, in the
// middle of their writes: the store always reads whole, with the values of
// one completed write, and the next writer finds it usable and leaves no
// temporary file of the dead ones behind.
TEST_F(FaultTest, SettingsStoreSurvivesKilledWriters) {
    const std::string store = box.Path() + "store/registry.reg";
    fs::create_directories(box.Path() + "store");
    auto blobFor = [](int i) { return std::string(100000 + i % 7, static_cast<char>('a' + i % 26)); };
    {
        TRegistry reg(store);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "v0");
        reg.WriteString("Blob", blobFor(0));
    }
    const uint32_t seed = 99;
    std::mt19937 rng(seed);
    std::string delays;
    int midWrite = 0;  // kills that left a temporary file: inside a write
    for (int round = 0; round < 40; ++round) {
        int delay = static_cast<int>(rng() % 20);
        delays += std::to_string(delay) + " ";
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kills after ms: " + delays);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Writes for ever, each a whole update of the file; tells the
            // parent once the first write is done, so that kills fall among
            // writes rather than before them.
            close(ready[0]);
            try {
                TRegistry reg(store);
                if (!reg.OpenKey(kSettingsKey, true))
                    _exit(2);
                for (int i = 1;; ++i) {
                    if (i == 2 && write(ready[1], "w", 1) != 1)
                        _exit(4);
                    reg.WriteString("Blob", blobFor(i));
                    reg.WriteString("Path", "v" + std::to_string(i));
                }
            } catch (...) {
                _exit(3);
            }
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        poll(&p, 1, 10000);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        for (const auto& e : fs::directory_iterator(box.Path() + "store"))
            if (e.path().filename() != "registry.reg" && e.path().filename() != "registry.reg.lock") {
                ++midWrite;
                break;
            }

        TRegistry reg(store);
        ASSERT_TRUE(reg.OpenKeyReadOnly(kSettingsKey));
        std::string path = reg.ReadString("Path");
        std::string blob = reg.ReadString("Blob");
        EXPECT_EQ(path.rfind("v", 0), 0u) << path;
        // Whole values of some completed write: one letter, 100,000 to
        // 100,006 times.
        EXPECT_TRUE(blob.size() >= 100000 && blob.size() <= 100006 &&
                    blob.find_first_not_of(blob[0]) == std::string::npos)
            << "blob of " << blob.size();
        EXPECT_EQ(ReadFile(store).rfind("REGEDIT4", 0), 0u);
    }
    std::printf("%d of 40 kills landed inside a write\n", midWrite);
    // The next writer gets the lock and clears what the dead ones left.
    {
        TRegistry reg(store);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "after");
        EXPECT_EQ(reg.ReadString("Path"), "after");
    }
    for (const auto& e : fs::directory_iterator(box.Path() + "store")) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << "left behind: " << name;
    }
}

}  // namespace
