// Signed sites end to end: keys and manifests written by kelvora-mksite,
// fetched and checked from the HTTP test server as a pass does first, and
// kelvora-sync refusing a site it cannot trust without changing anything.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "engine/Crypto.h"
#include "engine/SiteTrust.h"
#include "engine/URL2File.h"
#include "platform/SettingsStore.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/SiteFixture.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SignedSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KELVORA_REGISTRY", registry.c_str(), 1);
        box.MakeDir("keys");
        WriteTree(source, {{"a.txt", "alpha"}, {"Maps/m1.map", "one"}, {"Maps/m2.map", "two"},
                           {"cache/buildingimages/farm.png", "farm"}});
        ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
        ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--building-images", "--sign", key}).Status, 0);
        OpenInternet();
    }
    void TearDown() override { CloseInternet(); }

    TTrustResult Load(const TestServer& server, TSiteManifest& m, std::string& message, TTrustOptions o = {}) {
        if (o.TempFolder.empty())
            o.TempFolder = box.MakeDir("tmp");
        return LoadSiteManifest(server.Url(), key + ".pub", m, message, o);
    }

    Sandbox box;
    testsupport::EnvGuard env{"KELVORA_REGISTRY"};
    std::string registry = box.Path() + "registry.reg";
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string key = box.Path() + "keys/site.key";
};

TEST_F(SignedSiteTest, GenKeyWritesAPrivateKeyForItsOwnerOnlyAndNeverOverwrites) {
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(key + ".pub"), 0644u);
    EXPECT_NE(ReadFile(key).find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(PublicKeyOf(ReadFile(key)), ReadFile(key + ".pub"));
    // Even under a permissive umask the key is born private.
    mode_t old = umask(0);
    auto r = sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", box.Path() + "loose.key", "-q"});
    umask(old);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ModeOf(box.Path() + "loose.key"), 0600u);

    std::string before = ReadFile(key);
    r = sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", key});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("never overwritten"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFile(key), before);
    EXPECT_EQ(testsupport::FolderNames(box.Path() + "keys"), (std::vector<std::string>{"site.key", "site.key.pub"}));
}

TEST_F(SignedSiteTest, SignListsEveryServedFileAndEachBuildGetsAHigherVersion) {
    TSiteManifest m;
    ASSERT_TRUE(m.Verify(ReadFile(key + ".pub"), ReadFile(site + "manifest.txt"), ReadFile(site + "manifest.sig")))
        << m.Error();
    std::vector<std::string> served;
    for (auto it = fs::recursive_directory_iterator(site + "client/"); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink())
            served.push_back(fs::relative(it->path(), site + "client/").string());
    EXPECT_EQ(m.Files().size(), served.size());
    for (const auto& rel : served)
        EXPECT_EQ(CheckFile(m, rel, site + "client/" + rel), TFileCheck::Ok) << rel;
    // Index files and cabinets are listed like any file.
    EXPECT_NE(m.Find("index.sync"), nullptr);
    EXPECT_NE(m.Find("maps/pack1.cab"), nullptr);
    EXPECT_NE(m.Find("cache/BuildingImages/index.sync"), nullptr);
    int64_t now = std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(m.Expires()), static_cast<double>(now + 30 * 86400), 120.0);

    ASSERT_EQ(MakeSite(source, site, {"--sign", key, "--valid-days", "2"}).Status, 0);
    TSiteManifest next;
    ASSERT_TRUE(next.Parse(ReadFile(site + "manifest.txt")));
    EXPECT_EQ(next.Version(), m.Version() + 1);
    EXPECT_NEAR(static_cast<double>(next.Expires()), static_cast<double>(now + 2 * 86400), 120.0);

    auto bad = MakeSite(source, site, {"--sign", key, "--valid-days", "0"});
    EXPECT_EQ(bad.Status, 2);
    bad = MakeSite(source, site, {"--sign", box.Path() + "missing.key"});
    EXPECT_EQ(bad.Status, 1);
}

TEST_F(SignedSiteTest, AnAcceptedManifestIsRecordedAndChecksWhatArrives) {
    TestServer server("http_server.py", {"--root", site});
    TSiteManifest m;
    std::string message;
    ASSERT_EQ(Load(server, m, message), TTrustResult::Accepted) << message;
    EXPECT_EQ(ReadAcceptedManifestVersion(), m.Version());
    EXPECT_EQ(m.SiteUrl, server.Url());
    EXPECT_TRUE(testsupport::FolderNames(box.Path() + "tmp/").empty());

    // What a pass downloads, checked by its address.
    for (const char* rel : {"client/a.txt", "client/maps/pack1.cab", "client/cache/BuildingImages/index.sync"}) {
        std::string file = box.Path() + "download";
        ASSERT_EQ(DownloadFile(server.Url() + rel, file, {}), 0) << rel;
        EXPECT_EQ(CheckDownload(m, server.Url() + rel, file), TFileCheck::Ok) << rel;
    }
}

TEST_F(SignedSiteTest, TamperedFilesIndexesAndCabinetsFailTheirCheck) {
    TestServer server("http_server.py", {"--root", site});
    TSiteManifest m;
    std::string message;
    ASSERT_EQ(Load(server, m, message), TTrustResult::Accepted) << message;
    // The site changes after signing: a swapped file, a doctored index and
    // cabinet, and a file the manifest never listed that an index now names.
    box.Write("site/client/a.txt", "ALPHA");
    box.Write("site/client/maps/index.sync", ReadFile(site + "client/maps/index.sync") + "x");
    std::string cab = ReadFile(site + "client/maps/pack1.cab");
    cab[cab.size() / 2] ^= 1;
    box.Write("site/client/maps/pack1.cab", cab);
    box.Write("site/client/evil.bin", "payload");
    struct {
        const char* rel;
        TFileCheck expected;
    } cases[] = {
        {"a.txt", TFileCheck::Mismatch},
        {"maps/index.sync", TFileCheck::Mismatch},
        {"maps/pack1.cab", TFileCheck::Mismatch},
        {"evil.bin", TFileCheck::NotListed},
        {"maps/m1.map", TFileCheck::NotListed},  // packed: the cabinet is listed, not its members
    };
    for (const auto& c : cases) {
        std::string url = server.Url() + "client/" + c.rel;
        std::string file = box.Path() + "download";
        fs::remove(file);
        if (DownloadFile(url, file, {}) != 0)
            box.Write("download", "");  // nothing served: nothing can match
        EXPECT_EQ(CheckDownload(m, url, file), c.expected) << c.rel;
    }
}

TEST_F(SignedSiteTest, RefusedManifestsChangeNothingAndSayWhy) {
    ASSERT_TRUE(WriteAcceptedManifestVersion(5));
    std::string other = box.Path() + "other.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", other, "-q"}).Status, 0);
    TSiteManifest current;
    ASSERT_TRUE(current.Parse(ReadFile(site + "manifest.txt")));
    std::string sig = ReadFile(site + "manifest.sig");
    std::string big = box.Write("big.txt", std::string(kMaxManifestBytes + 1, 'x'));
    // A manifest that does not read, once signed with the site's key.
    const std::string malformed = "kelvora-manifest 1\nversion nine\n";
    const std::string malformedSig = EncodeSignature(SignEd25519(ReadFile(key), malformed));

    struct {
        const char* name;
        std::vector<std::string> faults;
        std::string keyFile;
        int64_t now;
        uint64_t accepted;
        TTrustResult expected;
        const char* says;
    } cases[] = {
        {"another key", {}, other + ".pub", -1, 5, TTrustResult::BadSignature, "does not match the site key"},
        {"no key file", {}, box.Path() + "none.pub", -1, 5, TTrustResult::NoKey, "none.pub"},
        {"private key as site key", {}, key, -1, 5, TTrustResult::NoKey, "Ed25519 public key"},
        {"missing signature", {"/manifest.sig=status:404"}, "", -1, 5, TTrustResult::FetchFailed, "manifest.sig"},
        {"missing manifest", {"/manifest.txt=status:404"}, "", -1, 5, TTrustResult::FetchFailed, "manifest.txt"},
        {"truncated signature", {"/manifest.sig=body:" + sig.substr(0, 64)}, "", -1, 5,
         TTrustResult::BadSignature, "signature"},
        {"signature cut in transit", {"/manifest.sig=cut:10"}, "", -1, 5, TTrustResult::FetchFailed, "manifest.sig"},
        {"tampered manifest", {"/manifest.txt=body:kelvora-manifest%201%0Aversion%209%0Aexpires%209%0A"}, "", -1, 5,
         TTrustResult::BadSignature, "signature"},
        {"malformed and not signed", {"/manifest.txt=body:not%20a%20manifest%0A"}, "", -1, 5,
         TTrustResult::BadSignature, "signature"},
        {"signed but malformed",
         {"/manifest.txt=body:kelvora-manifest%201%0Aversion%20nine%0A",
          "/manifest.sig=body:" + malformedSig.substr(0, malformedSig.size() - 1) + "%0A"},
         "", -1, 5, TTrustResult::BadFormat, "manifest line 2"},
        {"expired", {}, "", current.Expires() + 1, 5, TTrustResult::Expired, "expired"},
        {"replayed older version", {}, "", -1, current.Version() + 1, TTrustResult::RolledBack,
         "older than one accepted before"},
        {"oversized manifest", {"/manifest.txt=redirect:/big.txt"}, "", -1, 5, TTrustResult::TooLarge, "larger"},
    };
    fs::copy_file(big, site + "big.txt");
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", site};
        for (const auto& f : c.faults)
            args.insert(args.end(), {"--fault", f});
        TestServer server("http_server.py", args);
        ASSERT_TRUE(WriteAcceptedManifestVersion(c.accepted));
        std::string storeBefore = ReadFile(registry);
        TSiteManifest m;
        std::string message;
        TTrustOptions o;
        o.Now = c.now;
        o.TempFolder = box.MakeDir("tmp");
        TTrustResult r = LoadSiteManifest(server.Url(), c.keyFile.empty() ? key + ".pub" : c.keyFile, m, message, o);
        EXPECT_EQ(r, c.expected) << c.name << ": " << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(message.rfind("ERROR: The update site could not be trusted: ", 0), 0u) << message;
        EXPECT_TRUE(m.Files().empty()) << c.name;
        EXPECT_EQ(ReadFile(registry), storeBefore) << c.name;
        EXPECT_TRUE(testsupport::FolderNames(box.Path() + "tmp/").empty()) << c.name;
    }
}

TEST_F(SignedSiteTest, TheSameVersionIsAcceptedAgainAndALowerRecordIsRaised) {
    TestServer server("http_server.py", {"--root", site});
    TSiteManifest m;
    std::string message;
    ASSERT_EQ(Load(server, m, message), TTrustResult::Accepted) << message;
    ASSERT_EQ(Load(server, m, message), TTrustResult::Accepted) << message;
    ASSERT_TRUE(WriteAcceptedManifestVersion(1));
    ASSERT_EQ(Load(server, m, message), TTrustResult::Accepted) << message;
    EXPECT_EQ(ReadAcceptedManifestVersion(), m.Version());
    // A record that is no number counts as none.
    {
        TRegistry reg(registry);
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.WriteString(kAcceptedVersionValue, "12x");
    }
    EXPECT_EQ(ReadAcceptedManifestVersion(), 0u);
}

// A build without --sign over a signed site takes the old manifest away: it
// would list the files the build replaced.
TEST_F(SignedSiteTest, AnUnsignedBuildTakesTheOldManifestAway) {
    ASSERT_TRUE(testsupport::Exists(site + "manifest.txt"));
    ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--building-images"}).Status, 0);
    EXPECT_FALSE(testsupport::Exists(site + "manifest.txt"));
    EXPECT_FALSE(testsupport::Exists(site + "manifest.sig"));
    EXPECT_TRUE(testsupport::Exists(site + "client/a.txt"));
}

// The manifest is made from the new tree before that tree goes live: a build
// that cannot sign (here: the old manifest has the largest version there is,
// so no later one can follow it) leaves the site it found, files and
// manifest alike.
TEST_F(SignedSiteTest, ABuildThatCannotSignLeavesTheLiveSiteAsItWas) {
    const std::string last = EncodeManifest(UINT64_MAX, 4000000000, {});
    box.Write("site/manifest.txt", last);
    box.Write("site/manifest.sig", EncodeSignature(SignEd25519(ReadFile(key), last)));
    WriteTree(source, {{"a.txt", "alpha, changed"}});
    auto r = MakeSite(source, site, {"--cabinets", "--building-images", "--sign", key});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("the largest version a manifest can hold"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFile(site + "client/a.txt"), "alpha");
    EXPECT_EQ(testsupport::FolderNames(site), (std::vector<std::string>{"client", "manifest.sig", "manifest.txt"}));
}

// Updaters that accept different builds at once (the window and
// kelvora-sync) leave the highest version recorded, never a lower one: the
// look at the record and its raise are one locked update.
TEST_F(SignedSiteTest, UpdatersAcceptingAtOnceLeaveTheHighestVersion) {
    ASSERT_TRUE(WriteAcceptedManifestVersion(100));
    std::vector<std::thread> updaters;
    for (int t = 0; t < 8; ++t)
        updaters.emplace_back([t] {
            for (int round = 0; round < 20; ++round)
                RaiseAcceptedManifestVersion(static_cast<uint64_t>(200 + (round * 8 + t * 37) % 160));
        });
    for (auto& u : updaters)
        u.join();
    EXPECT_EQ(ReadAcceptedManifestVersion(), 359u);
    EXPECT_TRUE(RaiseAcceptedManifestVersion(7));
    EXPECT_EQ(ReadAcceptedManifestVersion(), 359u);
}

class SyncWithKeyTest : public SignedSiteTest {
protected:
    // The settings store is the one KELVORA_REGISTRY names in this process.
    TRunResult Sync(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Tool("kelvora-sync"), "--dir", dest, "--no-images"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sitefixture::Run(argv);
    }
    std::string dest = box.Path() + "client/";
};

TEST_F(SyncWithKeyTest, ATrustedSiteUpdatesAndAnUntrustedOneChangesNothing) {
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ReadFile(dest + "a.txt"), "alpha");
    uint64_t accepted = ReadAcceptedManifestVersion();
    EXPECT_GT(accepted, 0u);

    // A replayed old build: the site is signed again (a newer version) and a
    // client takes it; the older manifest served afterwards is refused.
    std::string oldManifest = ReadFile(site + "manifest.txt"), oldSig = ReadFile(site + "manifest.sig");
    WriteTree(source, {{"a.txt", "alpha 2"}}, std::time(nullptr) + 3600);  // newer than the local copy
    ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--building-images", "--sign", key}).Status, 0);
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ReadFile(dest + "a.txt"), "alpha 2");
    box.Write("site/manifest.txt", oldManifest);
    box.Write("site/manifest.sig", oldSig);
    std::string storeBefore = ReadFile(registry);
    fs::remove(dest + "maps/m2.map");
    server.LogLines();  // what the earlier passes asked for
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_NE(r.Out.find("older than one accepted before"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Nothing was changed."), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(dest + "maps/m2.map"));  // nothing was fetched again
    EXPECT_EQ(ReadFile(registry), storeBefore);
    // The root's index came in beside the manifest, and was never read:
    // nothing below it was asked for.
    for (const auto& req : Requests(server.LogLines()))
        EXPECT_TRUE(req.find("/client/") == std::string::npos || req.rfind("/client/index.", 0) == 0) << req;

    // Refused for a folder that is not there yet: it is not made either.
    r = sitefixture::Run({Tool("kelvora-sync"), "--dir", box.Path() + "new/client/", "--no-images", "--site",
                          server.Url(), "--site-key", key + ".pub"},
                         {"KELVORA_REGISTRY=" + registry});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_FALSE(testsupport::Exists(box.Path() + "new"));
    // Nor is a link that leads nowhere (a disk not mounted) taken away.
    fs::create_symlink(box.Path() + "not-mounted", box.Path() + "game");
    r = sitefixture::Run({Tool("kelvora-sync"), "--dir", box.Path() + "game/client/", "--no-images", "--site",
                          server.Url(), "--site-key", key + ".pub"},
                         {"KELVORA_REGISTRY=" + registry});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_TRUE(fs::is_symlink(box.Path() + "game"));
}

// A settings store that cannot be written (a read-only home) cannot keep the
// accepted version: the pass goes on, and says that an older manifest would
// not be noticed (it said nothing, for a scheduled run to go on unprotected).
TEST_F(SyncWithKeyTest, AVersionThatCannotBeRecordedIsWarnedOf) {
    TestServer server("http_server.py", {"--root", site});
    const std::string unwritable = box.Write("not-a-folder", "") + "/registry.reg";
    setenv("KELVORA_REGISTRY", unwritable.c_str(), 1);
    auto r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    setenv("KELVORA_REGISTRY", registry.c_str(), 1);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ReadFile(dest + "a.txt"), "alpha");
    EXPECT_NE(r.Out.find("warning: the manifest's version"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("could not be recorded"), std::string::npos) << r.Out;

    // Recorded: no warning.
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.find("warning"), std::string::npos) << r.Out;
}

// A dry run checks the manifest as a pass would, but keeps no record of it: a
// dry run against another build of the site (a newer one being tried out)
// must not make the site's current build look like a rollback afterwards.
TEST_F(SyncWithKeyTest, ADryRunChecksTheManifestButRecordsNothing) {
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url(), "--site-key", key + ".pub", "--dry-run"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("nothing in"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadAcceptedManifestVersion(), 0u);
    EXPECT_FALSE(testsupport::Exists(dest + "a.txt"));

    box.Write("site/manifest.sig", "garbage");
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub", "--dry-run"});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_NE(r.Out.find("signature"), std::string::npos) << r.Out;
}

// A dry run asks for a folder's index files as a pass does: a stray
// "index.midx" that the manifest does not list is passed over (the dry run
// refused the site for it, where the pass updated), and an index of another
// length than the manifest's is refused at its headers (the dry run stored it
// whole, whatever its length, and blamed the line).
TEST_F(SyncWithKeyTest, ADryRunGivesThePassesVerdict) {
    struct Case {
        const char* name;
        std::string strayIndex;  // below site/client/
        std::vector<std::string> faults;
        int status;
    } cases[] = {
        {"stray master index at the root", "index.midx", {}, 0},
        {"stray master index in a folder", "maps/index.midx", {}, 0},
        {"index of another length", "", {"/client/maps/index.sync=length:99999"}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.strayIndex.empty())
            box.Write("site/client/" + c.strayIndex, ReadFile(site + "client/index.sync"));
        std::vector<std::string> args = {"--root", site};
        for (const auto& f : c.faults)
            args.insert(args.end(), {"--fault", f});
        TestServer server("http_server.py", args);
        for (bool dry : {true, false}) {
            std::vector<std::string> run = {"--site", server.Url(), "--site-key", key + ".pub"};
            if (dry)
                run.push_back("--dry-run");
            auto r = Sync(run);
            EXPECT_EQ(r.Status, c.status) << (dry ? "dry run: " : "pass: ") << r.Out;
        }
        if (!c.strayIndex.empty())
            fs::remove(site + "client/" + c.strayIndex);
        fs::remove_all(dest);
    }
}

TEST_F(SyncWithKeyTest, TheKeyFileComesFromTheSettingsStoreAndWithoutOneNothingIsChecked) {
    std::string other = box.Path() + "other.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", other, "-q"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    {
        TRegistry reg(registry);
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.WriteString(kSiteKeyFileValue, other + ".pub");
    }
    auto r = Sync({"--site", server.Url()});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_NE(r.Out.find("does not match the site key"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(dest + "a.txt"));

    // A key named, but not as text: refused too, not taken for no key.
    {
        TRegistry reg(registry);
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.WriteInteger(kSiteKeyFileValue, 1);
    }
    r = Sync({"--site", server.Url()});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_NE(r.Out.find("SiteKeyFile"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(dest + "a.txt"));

    // The command line's key wins over the store's.
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 0) << r.Out;

    {
        TRegistry reg(registry);
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.DeleteValue(kSiteKeyFileValue);
    }
    box.Write("site/manifest.sig", "garbage");
    r = Sync({"--site", server.Url()});
    EXPECT_EQ(r.Status, 0) << r.Out;

    r = Sync({"--site", server.Url(), "--site-key"});
    EXPECT_EQ(r.Status, 64);

    // A store that cannot be read (here a folder in its place; another
    // user's store is the case in life) may name a key: it is not taken for
    // a store without one. It went on unchecked, and took a site without a
    // manifest.
    const std::string unreadable = box.MakeDir("unreadable-store");
    fs::remove_all(dest);
    setenv("KELVORA_REGISTRY", unreadable.c_str(), 1);
    EXPECT_NE(ReadSiteKeyFile().find("Cannot read the settings store"), std::string::npos);
    r = Sync({"--site", server.Url()});
    setenv("KELVORA_REGISTRY", registry.c_str(), 1);
    EXPECT_EQ(r.Status, 64) << r.Out;
    EXPECT_NE(r.Out.find("Cannot read the settings store " + unreadable), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(dest + "a.txt"));
}

}  // namespace
