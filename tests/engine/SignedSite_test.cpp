// A pass over a signed site, through the engine: every index file, file and
// cabinet is checked against the site's manifest before it is read or
// becomes current; whatever fails leaves the installed tree as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <tuple>

#include "core/Threads.h"
#include "engine/SiteManifest.h"
#include "engine/SiteTrust.h"
#include "engine/SyncMessages.h"
#include "engine/Synchro.h"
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

// Every file below root with its bytes, by relative path.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out[it->path().string().substr(root.size())] = ReadFile(it->path().string());
    return out;
}

// Flips one byte in the middle of a served file.
void Tamper(const std::string& path) {
    std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    bytes[bytes.size() / 2] ^= 0x20;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

int CountRequests(const std::vector<std::string>& requests, const std::string& path) {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const std::string& r) { return r.rfind(path + " ", 0) == 0; }));
}

// The plain files are above the cabinet limit; the maps go into one cabinet.
// Some names travel percent-encoded.
const std::map<std::string, std::string> kTree = {
    {"readme.txt", std::string(300, 'r')},
    {"data/items.bin", std::string(5000, 'i')},
    {"data/more.bin", std::string(4000, 'm')},
    {"maps/m1.map", "map one"},
    {"maps/m2.map", "map two"},
    {"my maps #1/a b+c.txt", std::string(200, 'a')},
    {"caf\xc3\xa9 100%.txt", std::string(200, 'c')},
};

// (master index, connections)
class SignedPass : public ::testing::TestWithParam<std::tuple<bool, int>> {
protected:
    void SetUp() override {
        InitSynchro(4);
        SetSyncConnections(std::get<1>(GetParam()));
        box.MakeDir("keys");
        ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
    }
    void TearDown() override {
        SetSyncManifest(nullptr);
        SetSyncManifestCheck(nullptr);
        SetSyncConnections(kDefaultConnections);
        DoneSynchro();
    }

    bool Master() const { return std::get<0>(GetParam()); }

    void Build() {
        std::vector<std::string> opts = {"--cabinets", "--cab-limit", "100", "--sign", key};
        if (Master())
            opts.push_back("--master");
        ASSERT_EQ(MakeSite(source, site, opts).Status, 0);
    }

    // The manifest as the site publishes it, signature checked, as the
    // start of a pass hands it to the engine.
    std::shared_ptr<TSiteManifest> Published(const TestServer& server) {
        auto m = std::make_shared<TSiteManifest>();
        EXPECT_TRUE(m->Verify(ReadFile(key + ".pub"), ReadFile(site + "manifest.txt"), ReadFile(site + "manifest.sig")))
            << m->Error();
        m->SiteUrl = server.Url();
        return m;
    }

    std::unique_ptr<TThreadedTask> Pass(const TestServer& server, std::shared_ptr<const TSiteManifest> m) {
        notes.clear();
        SetSyncManifest(std::move(m));
        return testsupport::RunPass(server.Url() + "client/", dest, notes);
    }

    // A pass whose manifest is checked beside it, as the front ends start
    // one (the settings store left alone).
    std::unique_ptr<TThreadedTask> CheckedPass(const TestServer& server, const std::string& publicKey) {
        notes.clear();
        TTrustOptions options;
        options.Record = false;
        options.SettingsKey = "Software\\KelvoraTest\\Check";
        SetSyncManifest(nullptr);
        SetSyncManifestCheck(std::make_shared<TManifestCheck>(server.Url(), publicKey, options));
        auto task = testsupport::RunPass(server.Url() + "client/", dest, notes);
        SetSyncManifestCheck(nullptr);
        return task;
    }

    std::vector<std::string> Fetched() const {
        std::vector<std::string> out;
        for (const auto& n : notes)
            if (n.Kind == 4)
                out.push_back(n.Text.substr(dest.size()));
        return out;
    }

    Sandbox box;
    std::string key = box.Path() + "keys/site.key";
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
    std::vector<TNote> notes;
};

TEST_P(SignedPass, ASignedSiteInstallsAndASecondPassFetchesOnlyItsIndexes) {
    WriteTree(source, kTree);
    Build();
    TestServer server("http_server.py", {"--root", site});
    auto m = Published(server);

    auto task = Pass(server, m);
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    EXPECT_EQ(Snapshot(dest), kTree);

    server.LogLines();
    task = Pass(server, m);
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    const auto requests = Requests(server.LogLines());
    for (const auto& r : requests)
        EXPECT_NE(r.find("/index."), std::string::npos) << r;
    EXPECT_TRUE(Fetched().empty());
    // The manifest lists every index the site serves: a site of one index a
    // folder is not asked for a master index it does not publish.
    const auto masters = std::count_if(requests.begin(), requests.end(),
                                       [](const std::string& r) { return r.find("/index.midx") != std::string::npos; });
    EXPECT_EQ(masters, Master() ? 1 : 0);
}

// A mirror that also serves a master index the manifest does not list (a
// stale one, left from a build with master indexes) on a site of one index a
// folder: it is never read, and the pass installs what the site published,
// whether the manifest is known from the start or checked beside the pass
// (which asks for the site's first index before the manifest is known).
TEST_P(SignedPass, AMasterIndexTheManifestDoesNotListIsPassedOver) {
    if (Master())
        GTEST_SKIP() << "the site's own master index is listed";
    const char* strays[] = {"client/index.midx", "client/data/index.midx"};
    for (const char* stray : strays) {
        for (bool checked : {false, true}) {
            SCOPED_TRACE(std::string(stray) + (checked ? ", manifest checked beside the pass" : ", manifest known"));
            fs::remove_all(source);
            fs::remove_all(site);
            fs::remove_all(dest);
            WriteTree(source, kTree);
            Build();
            box.Write(std::string("site/") + stray, "a stale master index");
            TestServer server("http_server.py", {"--root", site});
            auto task = checked ? CheckedPass(server, key + ".pub") : Pass(server, Published(server));
            EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
            EXPECT_EQ(Snapshot(dest), kTree);
        }
    }
}

// A new build of the site changes one item; the served copy of what carries
// it is then altered after signing. The pass must end with 7, name what
// failed, and leave the installed tree exactly as the last good build left it.
TEST_P(SignedPass, AnItemAlteredAfterSigningIsRefusedAndTheInstalledTreeStays) {
    struct {
        const char* name;
        const char* changed;   // the source file the new build changes
        std::string bytes;     // its new content (a cabinet member stays small)
        std::string tampered;  // the served file altered after signing, below client/
        int attempts;          // requests of it the pass makes
    } cases[] = {
        {"file", "data/items.bin", std::string(3000, 'n'), "data/items.bin", 3},
        // Big enough to be written, and so hashed, by the body writer.
        {"big file", "data/big.bin", sitefixture::Pattern(3u << 19, 5), "data/big.bin", 3},
        {"cabinet", "maps/m1.map", "new map one", "maps/pack1.cab", 3},
        {"index", "data/items.bin", std::string(3000, 'n'), Master() ? "index.midx" : "data/index.sync", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(source);
        fs::remove_all(site);
        fs::remove_all(dest);
        WriteTree(source, kTree);
        Build();
        TestServer server("http_server.py", {"--root", site});
        ASSERT_EQ(Pass(server, Published(server))->ResultCode, 0);
        const auto installed = Snapshot(dest);

        // Newer than the installed copy, so the pass wants it.
        WriteTree(source, {{c.changed, c.bytes}}, std::time(nullptr) + 3600);
        Build();
        auto m = Published(server);
        Tamper(site + "client/" + c.tampered);
        server.LogLines();

        auto task = Pass(server, m);
        const std::string url = server.Url() + "client/" + c.tampered;
        EXPECT_EQ(task->ResultCode, 7);
        EXPECT_EQ(task->ErrorInfo, url);
        std::string message = SyncErrorMessage(task->ResultCode, task->ErrorInfo);
        EXPECT_NE(message.find("did not match what the update site published"), std::string::npos) << message;
        EXPECT_NE(message.find(c.tampered), std::string::npos) << message;
        // Nothing changed, no temporary file stayed, nothing was announced.
        EXPECT_EQ(Snapshot(dest), installed);
        EXPECT_TRUE(Fetched().empty());
        EXPECT_EQ(CountRequests(Requests(server.LogLines()), "/client/" + c.tampered), c.attempts);

        // The site put right, the same manifest brings the new build in.
        Build();
        m = Published(server);
        EXPECT_EQ(Pass(server, m)->ResultCode, 0);
        EXPECT_EQ(ReadFile(dest + c.changed), c.bytes);
    }
}

// A mirror that answers with far more than the site published (here 8 MiB
// for a file of 3,000 bytes, of which it sends a byte and then nothing) is
// refused at the answer's length: nothing of it reaches the disk, and the
// pass does not wait for the rest.
TEST_P(SignedPass, AnAnswerOfAnotherLengthIsRefusedBeforeItIsStored) {
    WriteTree(source, kTree);
    Build();
    {
        TestServer server("http_server.py", {"--root", site});
        ASSERT_EQ(Pass(server, Published(server))->ResultCode, 0);
    }
    const auto installed = Snapshot(dest);
    WriteTree(source, {{"data/items.bin", std::string(3000, 'n')}}, std::time(nullptr) + 3600);
    Build();
    box.Write("site/client/data/items.bin", std::string(8 << 20, 'x'));
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/data/items.bin=hang:1"});

    auto task = Pass(server, Published(server));
    EXPECT_EQ(task->ResultCode, 7);
    EXPECT_EQ(task->ErrorInfo, server.Url() + "client/data/items.bin");
    std::string message = SyncErrorMessage(task->ResultCode, task->ErrorInfo);
    EXPECT_NE(message.find("did not match what the update site published"), std::string::npos) << message;
    EXPECT_EQ(Snapshot(dest), installed);  // no temporary file either
    // The server logs an answer the client left as it notices: counted once
    // all three have been logged.
    int asked = 0;
    testsupport::WaitFor([&] {
        asked += CountRequests(Requests(server.LogLines()), "/client/data/items.bin");
        return asked >= 3;
    });
    EXPECT_EQ(asked, 3);
}

// The site's first index comes in while its manifest is being checked,
// before its published size is known: an answer longer than any index of a
// real site (64 MiB) is refused at its headers, and nothing of it stays in
// the folder.
TEST_P(SignedPass, AFirstIndexLongerThanAnyRealOneIsRefusedAtOnce) {
    WriteTree(source, kTree);
    Build();
    const std::string index = Master() ? "index.midx" : "index.sync";
    fs::resize_file(site + "client/" + index, (64 << 20) + 1);  // of zeros, sparse
    TestServer server("http_server.py", {"--root", site, "--fault", "/client/" + index + "=hang:1"});
    auto task = CheckedPass(server, key + ".pub");
    EXPECT_EQ(task->ResultCode, 7);
    EXPECT_EQ(task->ErrorInfo, server.Url() + "client/" + index);
    EXPECT_TRUE(Snapshot(dest).empty());
}

TEST_P(SignedPass, FilesTheManifestListsBeyondTheIndexAreIgnoredButAnUnlistedFileIsRefused) {
    WriteTree(source, kTree);
    Build();
    TestServer server("http_server.py", {"--root", site});
    auto published = Published(server);

    auto files = published->Files();
    files["ghost/never.bin"] = {7, std::string(64, 'a')};
    auto extra = std::make_shared<TSiteManifest>();
    ASSERT_TRUE(extra->Parse(EncodeManifest(published->Version(), published->Expires(), files)));
    extra->SiteUrl = server.Url();
    auto task = Pass(server, extra);
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    EXPECT_EQ(Snapshot(dest), kTree);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_EQ(r.find("ghost"), std::string::npos) << r;

    // A build that adds a file the manifest does not know of.
    WriteTree(source, {{"data/new.bin", std::string(500, 'n')}}, std::time(nullptr) + 3600);
    Build();
    auto stale = Published(server);
    files = stale->Files();
    ASSERT_EQ(files.erase("data/new.bin"), 1u);
    auto missing = std::make_shared<TSiteManifest>();
    ASSERT_TRUE(missing->Parse(EncodeManifest(stale->Version(), stale->Expires(), files)));
    missing->SiteUrl = server.Url();
    task = Pass(server, missing);
    EXPECT_EQ(task->ResultCode, 7);
    EXPECT_EQ(task->ErrorInfo, server.Url() + "client/data/new.bin");
    EXPECT_EQ(Snapshot(dest), kTree);
}

// The manifest's check begun with the pass: the first index may arrive long
// before the manifest (served slowly here), and is read only once the check
// has answered. A refusal then ends the pass with nothing read or changed.
TEST_P(SignedPass, TheCheckBegunBesideThePassGatesItsFirstIndex) {
    WriteTree(source, kTree);
    Build();
    TestServer server("http_server.py", {"--root", site, "--fault", "/manifest.txt=slow:200:40"});
    auto task = CheckedPass(server, key + ".pub");
    EXPECT_EQ(task->ResultCode, 0) << task->ErrorInfo;
    ASSERT_NE(task->Manifest, nullptr);
    EXPECT_EQ(task->RefusedManifest, "");
    EXPECT_EQ(Snapshot(dest), kTree);

    // A new build, checked with a key that did not sign it.
    std::string other = box.Path() + "keys/other.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", other, "-q"}).Status, 0);
    WriteTree(source, {{"readme.txt", "changed"}}, std::time(nullptr) + 3600);
    Build();
    server.LogLines();
    task = CheckedPass(server, other + ".pub");
    EXPECT_EQ(task->ResultCode, 7);
    EXPECT_EQ(task->Manifest, nullptr);
    EXPECT_NE(task->RefusedManifest.find("does not match the site key"), std::string::npos) << task->RefusedManifest;
    EXPECT_EQ(Snapshot(dest), kTree);
    for (const auto& r : Requests(server.LogLines()))
        EXPECT_TRUE(r.find("/client/") == std::string::npos || r.rfind("/client/index.", 0) == 0) << r;
}

// Refused, a pass changes nothing, not even the index files a mask in
// exclude.ini keeps from the last pass.
TEST_P(SignedPass, ARefusedManifestLeavesKeptIndexFilesAlone) {
    WriteTree(source, kTree);
    Build();
    TestServer server("http_server.py", {"--root", site});
    WriteTree(dest, {{"exclude.ini", "[wildcards]\nidx=index.*\n"}});
    ASSERT_EQ(CheckedPass(server, key + ".pub")->ResultCode, 0);
    const auto before = Snapshot(dest);
    ASSERT_EQ(before.count(Master() ? "index.midx" : "index.sync"), 1u);

    std::string other = box.Path() + "keys/other.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", other, "-q"}).Status, 0);
    EXPECT_EQ(CheckedPass(server, other + ".pub")->ResultCode, 7);
    EXPECT_EQ(Snapshot(dest), before);
}

// Stopped while the manifest does not come: the pass ends at once, nothing
// changed, and the check's download is let go with it.
TEST_P(SignedPass, AStopWhileTheManifestHangsEndsThePass) {
    WriteTree(source, kTree);
    Build();
    TestServer server("http_server.py", {"--root", site, "--fault", "/manifest.txt=hang:10"});
    TTrustOptions options;
    options.Record = false;
    SetSyncManifestCheck(std::make_shared<TManifestCheck>(server.Url(), key + ".pub", options));
    notes.clear();
    std::unique_ptr<TThreadedTask> task(StartSync(server.Url() + "client/", dest, 0, testsupport::Recorder(notes), false));
    // The index is in; the task waits for the check.
    std::vector<std::string> asked;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            for (auto& r : Requests(server.LogLines()))
                asked.push_back(r);
            return CountRequests(asked, "/client/index.midx") + CountRequests(asked, "/client/index.sync") > 0;
        },
        std::chrono::seconds(20), [] { ServeJoinedCalls(); }));
    const auto stopAt = std::chrono::steady_clock::now();
    task->Stop();  // returns once the task's thread has ended
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
    EXPECT_NE(task->ResultCode, 0);
    EXPECT_EQ(task->RefusedManifest, "");
    EXPECT_TRUE(Snapshot(dest).empty());
    const auto dropped = std::chrono::steady_clock::now();
    SetSyncManifestCheck(nullptr);
    task.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(5)) << "the check's download went on";
}

INSTANTIATE_TEST_SUITE_P(FormatsAndConnections, SignedPass,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 8)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Master" : "Folders") +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
