// kelvora-sync over a signed site whose files change after signing, and over
// a site with block maps: what it prints and what it leaves.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "tests/engine/EngineTestUtil.h"
#include "tests/support/SiteFixture.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

// Each test gets its own sandbox holding a source tree, a site built from it, and a client folder
// that kelvora-sync fills.
class SignedSyncTest : public ::testing::Test {
protected:
    // The registry path is in the sandbox, so each test starts with its own settings store.
    TRunResult Sync(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Tool("kelvora-sync"), "--dir", dest, "--no-images"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sitefixture::Run(argv, {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"});
    }

    // box must stay above the path members, which are built from box.Path() in declaration order.
    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
    std::string dest = box.Path() + "client/";
};

TEST_F(SignedSyncTest, AFileAlteredAfterSigningEndsThePassWithSevenAndKeepsTheInstalledCopy) {
    const std::string key = box.Path() + "site.key";
    ASSERT_EQ(sitefixture::Run({Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
    WriteTree(source, {{"a.txt", "alpha"}, {"data/b.bin", "bravo"}});
    ASSERT_EQ(MakeSite(source, site, {"--sign", key}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    ASSERT_EQ(r.Status, 0) << r.Out;

    // The hour-ahead timestamp makes the rebuilt file newer than the installed copy, so the pass
    // tries to fetch it.
    WriteTree(source, {{"data/b.bin", "bravo 2"}}, std::time(nullptr) + 3600);
    ASSERT_EQ(MakeSite(source, site, {"--sign", key}).Status, 0);
    // The served file is changed after signing, so its bytes no longer match the manifest entry.
    box.Write("site/client/data/b.bin", "BRAVO 2");
    r = Sync({"--site", server.Url(), "--site-key", key + ".pub"});
    EXPECT_EQ(r.Status, 7) << r.Out;
    EXPECT_NE(r.Out.find("did not match what the update site published (" + server.Url() + "client/data/b.bin)"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFile(dest + "data/b.bin"), "bravo");
    // Only b.bin remains, so the refused download left no temporary file beside it.
    EXPECT_EQ(testsupport::FolderNames(dest + "data"), std::vector<std::string>{"b.bin"});
}

TEST_F(SignedSyncTest, ADeltaPassSaysWhatItSaved) {
    // v1 is 8 << 20 = 8388608 bytes; v2 differs only in the 1000 bytes starting at 3 << 20 =
    // 3145728.
    const std::string v1 = enginetest::Pattern(8 << 20, 1);
    std::string v2 = v1;
    v2.replace(3 << 20, 1000, enginetest::Pattern(1000, 2));
    WriteTree(source, {{"pack.dat", v1}});
    ASSERT_EQ(MakeSite(source, site, {"--block-maps"}).Status, 0);
    TestServer server("http_server.py", {"--root", site});
    auto r = Sync({"--site", server.Url()});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.find("saved"), std::string::npos) << r.Out;  // nothing to reuse on a fresh install

    WriteTree(source, {{"pack.dat", v2}}, std::time(nullptr) + 3600);
    ASSERT_EQ(MakeSite(source, site, {"--block-maps"}).Status, 0);
    r = Sync({"--site", server.Url()});
    EXPECT_EQ(r.Status, 0) << r.Out;
    // A plain comparison keeps a failure from printing two 8 MiB strings.
    EXPECT_TRUE(ReadFile(dest + "pack.dat") == v2);
    // Only one 1000-byte span changed, so most of the file is rebuilt from local blocks.
    EXPECT_NE(r.Out.find("MB of changed big files: saved 8.3 MB by reusing local data"), std::string::npos) << r.Out;
}

}  // namespace
