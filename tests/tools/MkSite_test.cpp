// kelvora-mksite: the sites it writes, read back with the engine's own index
// reader and cabinet extraction.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/BlockMap.h"
#include "engine/CabUtils.h"
#include "engine/Crypto.h"
#include "engine/SiteManifest.h"
#include "engine/SyncIndex.h"
#include "platform/FileTime.h"
#include "tests/support/SiteFixture.h"
#include "tools/kelvora-mksite/CabWriter.h"
#include "tools/kelvora-mksite/SiteBuilder.h"
#include "tools/kelvora-mksite/SiteSigner.h"

namespace fs = std::filesystem;
using namespace sitefixture;
using testsupport::Sandbox;
using testsupport::TestServer;

namespace {

std::unique_ptr<TIndexStream> Open(const std::string& path) {
    std::unique_ptr<TIndexStream> s;
    EXPECT_TRUE(TIndexStream::FromFile(path, s)) << path;
    return s;
}

uint64_t SourceTime(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return FileTimeToUInt64(TimespecToFileTime(st.st_mtim));
}

// "name kind size archive" per entry, in file order.
std::vector<std::string> Describe(TFolderIndex& index) {
    std::vector<std::string> out;
    for (int i = 0; i < index.GetCount(); ++i) {
        auto* e = index.GetEntry(i);
        out.push_back(e->Name + " " + std::to_string(e->Kind) + " " + std::to_string(e->Size) +
                      (e->Archive.empty() ? "" : " " + e->Archive));
    }
    return out;
}

class MkSiteTest : public ::testing::Test {
protected:
    Sandbox box;
    std::string source = box.Path() + "source/";
    std::string site = box.Path() + "site/";
};

TEST_F(MkSiteTest, FolderIndexesWithLowerCaseNamesAndSourceTimes) {
    WriteTree(source, {{"ReadMe.TXT", "hello"}, {"Data/Items.txt", "apples"}, {"Data/Deep/x.bin", "xyz"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);

    auto root = Open(site + "client/index.sync");
    TFolderIndex index(*root);
    EXPECT_EQ(Describe(index), (std::vector<std::string>{"data 2 0", "readme.txt 0 5"}));
    TFolderIndexEntry* e = nullptr;
    ASSERT_TRUE(index.Find("README.txt", e));
    EXPECT_EQ(FileTimeToUInt64(e->Time), SourceTime(source + "ReadMe.TXT"));
    EXPECT_EQ(testsupport::ReadFile(site + "client/readme.txt"), "hello");
    EXPECT_EQ(MTimeNs(site + "client/readme.txt"), MTimeNs(source + "ReadMe.TXT"));

    auto data = Open(site + "client/data/index.sync");
    TFolderIndex dataIndex(*data);
    EXPECT_EQ(Describe(dataIndex), (std::vector<std::string>{"deep 2 0", "items.txt 0 6"}));
    EXPECT_TRUE(testsupport::Exists(site + "client/data/deep/index.sync"));
    EXPECT_TRUE(testsupport::Exists(site + "client/data/deep/x.bin"));
}

TEST_F(MkSiteTest, MasterIndexCoversTheTree) {
    WriteTree(source, {{"a.txt", "a"}, {"Data/b.txt", "bb"}, {"Data/Deep/c.txt", "ccc"}});
    ASSERT_EQ(MakeSite(source, site, {"--master"}).Status, 0);
    EXPECT_FALSE(testsupport::Exists(site + "client/index.sync"));
    EXPECT_FALSE(testsupport::Exists(site + "client/data/index.midx"));

    auto s = Open(site + "client/index.midx");
    TMasterIndex root(*s);
    ASSERT_NE(root.Index, nullptr);
    // In a master index subfolders are plain folders: the tree is one pass.
    EXPECT_EQ(Describe(*root.Index), (std::vector<std::string>{"a.txt 0 1", "data 1 0"}));
    ASSERT_EQ(root.GetChildCount(), 1);
    TMasterIndex* data = root.GetChild(0);
    EXPECT_EQ(data->Name, "data");
    EXPECT_EQ(Describe(*data->Index), (std::vector<std::string>{"b.txt 0 2", "deep 1 0"}));
    ASSERT_EQ(data->GetChildCount(), 1);
    EXPECT_EQ(data->GetChild(0)->Name, "deep");
    EXPECT_EQ(Describe(*data->GetChild(0)->Index), (std::vector<std::string>{"c.txt 0 3"}));
}

TEST_F(MkSiteTest, SmallFilesTravelInCabinets) {
    // A small ".cab" of the tree travels as a member, and stays a file.
    WriteTree(source, {{"maps/A.map", "map a"}, {"maps/b.map", "map b"}, {"maps/big.map", std::string(5000, 'm')},
                       {"maps/old.cab", "MSCF"}});
    ASSERT_EQ(MakeSite(source, site, {"--cabinets", "--cab-limit", "100"}).Status, 0);
    std::string cab = site + "client/maps/pack1.cab";
    ASSERT_TRUE(testsupport::Exists(cab));
    EXPECT_FALSE(testsupport::Exists(site + "client/maps/a.map"));
    auto cabSize = std::to_string(fs::file_size(cab));

    auto s = Open(site + "client/maps/index.sync");
    TFolderIndex index(*s);
    // Every member carries the cabinet's size: whichever is fetched first
    // brings the cabinet.
    EXPECT_EQ(Describe(index), (std::vector<std::string>{"a.map 0 " + cabSize + " pack1.cab",
                                                         "b.map 0 " + cabSize + " pack1.cab", "big.map 0 5000",
                                                         "old.cab 0 " + cabSize + " pack1.cab"}));

    std::vector<std::string> names;
    std::string out = box.MakeDir("out");
    ASSERT_TRUE(ExtractCab(cab, out, [&](uint8_t kind, const std::string& name, int32_t) {
        if (kind == 0)
            names.push_back(name);
        return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"a.map", "b.map", "old.cab"}));
    EXPECT_EQ(testsupport::ReadFile(out + "a.map"), "map a");
}

// The site publishes what lies in SOURCE, readable by the server whatever
// the source's modes; a link to a file elsewhere on the machine is left out.
TEST_F(MkSiteTest, PublishesOnlyWhatLiesInSourceReadableByAll) {
    WriteTree(source, {{"own.txt", "only mine"}, {"data/real.txt", "inside"}});
    box.Write("secret.txt", "outside SOURCE");
    ASSERT_EQ(::chmod((source + "own.txt").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("data/real.txt", (source + "near.txt").c_str()), 0);
    ASSERT_EQ(::symlink((box.Path() + "secret.txt").c_str(), (source + "far.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../../secret.txt", (source + "data/up.txt").c_str()), 0);

    auto r = sitefixture::Run({sitefixture::Tool("kelvora-mksite"), source, site});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("skipped symbolic link leading outside SOURCE " + source + "far.txt"), std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("outside SOURCE " + source + "data/up.txt"), std::string::npos) << r.Out;

    auto s = Open(site + "client/index.sync");
    TFolderIndex index(*s);
    EXPECT_EQ(Describe(index), (std::vector<std::string>{"data 2 0", "near.txt 0 6", "own.txt 0 9"}));
    auto d = Open(site + "client/data/index.sync");
    TFolderIndex dataIndex(*d);
    EXPECT_EQ(Describe(dataIndex), (std::vector<std::string>{"real.txt 0 6"}));
    EXPECT_FALSE(testsupport::Exists(site + "client/far.txt"));
    EXPECT_FALSE(testsupport::Exists(site + "client/data/up.txt"));
    EXPECT_EQ(testsupport::ReadFile(site + "client/near.txt"), "inside");

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat((site + "client/own.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
}

// A cabinet counts its members in 16 bits: a folder of more small files
// than that gets a second cabinet, and a client unpacks every one of them.
TEST_F(MkSiteTest, AFolderOfMoreFilesThanACabinetHoldsGetsTwo) {
    const size_t n = kMaxCabinetMembers + 2;
    for (size_t i = 0; i < n; ++i)
        box.Write("source/tiles/t" + std::to_string(i), "x");
    auto r = MakeSite(source, site, {"--cabinets"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(testsupport::FolderNames(site + "client/tiles"),
              (std::vector<std::string>{"index.sync", "pack1.cab", "pack2.cab"}));
    TestServer server("http_server.py", {"--root", site});
    auto sync = sitefixture::Run({Tool("kelvora-sync"), "--site", server.Url(), "--dir", box.Path() + "client/",
                                  "--no-images", "-q"},
                                 {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"});
    ASSERT_EQ(sync.Status, 0) << sync.Out;
    EXPECT_EQ(testsupport::FolderNames(box.Path() + "client/tiles").size(), n);
}

TEST_F(MkSiteTest, BlockMapsBesideBigPlainFilesOnly) {
    const std::string mib(1 << 20, 'b');
    // Up to 1 MiB may go into cabinets: only the folder of two such files
    // gets one.
    WriteTree(source, {{"Big.dat", mib + "+"},
                       {"mid.dat", mib.substr(1)},
                       {"Data/Huge.BIN", mib + mib.substr(0, 1 << 19)},
                       {"packs/a.pak", mib},
                       {"packs/b.pak", mib},
                       {"own/x.dat", mib + "+"},
                       {"own/x.dat.kbm", "the client's own file"},
                       // Names of 250 and 253 bytes: the map's name fits the
                       // first (254), not the second (257).
                       {"long/" + std::string(246, 'l') + ".dat", mib + "+"},
                       {"long/" + std::string(249, 'm') + ".dat", mib + "+"}});
    auto r = MakeSite(source, site, {"--block-maps", "--cabinets", "--cab-limit", "1048576"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(testsupport::Exists(BlockMapName(site + "client/long/" + std::string(246, 'l') + ".dat")));
    EXPECT_EQ(testsupport::FolderNames(site + "client/long").size(), 4u);  // two files, a map, the index
    // a.pak and b.pak went into a cabinet: clients fetch that whole, so no maps.
    EXPECT_EQ(testsupport::FolderNames(site + "client/packs"), (std::vector<std::string>{"index.sync", "pack1.cab"}));
    EXPECT_FALSE(testsupport::Exists(site + "client/mid.dat.kbm"));
    EXPECT_EQ(testsupport::ReadFile(site + "client/own/x.dat.kbm"), "the client's own file");

    auto root = Open(site + "client/index.sync");
    TFolderIndex index(*root);
    EXPECT_EQ(Describe(index), (std::vector<std::string>{"big.dat 0 1048577", "data 2 0", "long 2 0",
                                                         "mid.dat 0 1048575", "own 2 0", "packs 2 0"}));
    for (std::string name : {"big.dat", "data/huge.bin"}) {
        SCOPED_TRACE(name);
        std::string path = site + "client/" + name;
        BlockMap map, expected;
        std::string error;
        ASSERT_TRUE(DecodeBlockMap(testsupport::ReadFile(BlockMapName(path)), map, error)) << error;
        ASSERT_TRUE(ComputeBlockMap(path, expected, error)) << error;
        EXPECT_EQ(map.FileSize, expected.FileSize);
        EXPECT_EQ(map.WholeHash, expected.WholeHash);
        EXPECT_EQ(map.FileTime, SourceTime(source + (name == "big.dat" ? "Big.dat" : "Data/Huge.BIN")));
    }
}

TEST_F(MkSiteTest, RefusedInputs) {
    struct Case {
        std::map<std::string, std::string> files;
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{{"Data/a.txt", "1"}, {"data/b.txt", "2"}}, {}, "differ only in case"},
        {{{"x/File.TXT", "1"}, {"x/file.txt", "2"}}, {}, "differ only in case"},
        {{{"index.sync", "mine"}}, {}, "reserved"},
        {{{"a:b.txt", "1"}}, {}, "clients refuse the name"},
        {{{"maps/tab\there.map", "1"}}, {}, "clients refuse the name"},
        {{{"line\nbreak.txt", "1"}}, {"--sign", "KEY"}, "clients refuse the name"},
        // A key that cannot sign, found before the tree is built.
        {{{"a.txt", "1"}}, {"--sign", "nokey"}, "cannot read the key nokey"},
        {{{"a.txt", "1"}}, {"--sign", "KEY.pub"}, "not an Ed25519 private key"},
        {{{"a.txt", "1"}}, {"--sign", "SRCKEY"}, "lies inside"},
        {{{"a.txt", "1"}}, {"--sign", "SITEKEY"}, "which the server publishes"},
        // A cabinet counts its 32 KiB blocks in 16 bits: more was written
        // corrupt.
        {{{"a.txt", "1"}}, {"--cabinets", "--cab-size", "3000000000"}, "cabinet sizes of at most"},
        {{{"a.txt", "1"}}, {"--cabinets", "--cab-limit", "2147483000"}, "cabinet sizes of at most"},
        // Clients unpack every ".cab" they download: one published as a
        // plain file would be unpacked over the folder. Alone in its folder
        // it is not packed even with --cabinets.
        {{{"data/x.cab", "MSCF"}}, {}, "clients unpack every \".cab\""},
        {{{"data/x.CAB", "MSCF"}}, {"--cabinets"}, "clients unpack every \".cab\""},
        {{{"data/x.cab", "MSCF"}, {"data/y.txt", "2"}}, {"--cabinets", "--cab-limit", "2"}, "clients unpack every"},
        {{{"a.txt", "1"}}, {"--defer", "nothere"}, "--defer: no folder"},
        {{{"a.txt", "1"}}, {"--frobnicate"}, "unknown option --frobnicate"},
        {{{"a.txt", "1"}}, {"-x"}, "unknown option -x"},
        {{{"a.txt", "1"}}, {"--cab-limit", "12x"}, "--cab-limit needs a number of bytes"},
        {{{"a.txt", "1"}}, {"--cab-size", "-5"}, "--cab-size needs a number of bytes"},
        {{{"a.txt", "1"}}, {"--cab-size", "99999999999999999999"}, "--cab-size needs a number of bytes"},
        {{{"a.txt", "1"}}, {"--valid-days", "0"}, "--valid-days needs a number of days"},
        {{{"a.txt", "1"}}, {"--sign", ""}, "--sign needs a key file"},
        {{{"a.txt", "1"}}, {"--defer"}, "--defer needs a folder"},
    };
    for (const auto& c : cases) {
        Sandbox b;
        WriteTree(b.Path() + "src/", c.files);
        std::vector<std::string> options = c.options;
        for (auto& o : options)
            // A key of its own; its public half; one in SOURCE; one in SITE.
            if (o == "KEY" || o == "KEY.pub" || o == "SRCKEY" || o == "SITEKEY") {
                const std::string key = b.Path() + (o == "SRCKEY"    ? "src/site.key"
                                                    : o == "SITEKEY" ? "site/site.key"
                                                                     : "site.key");
                fs::create_directories(b.Path() + "site");
                ASSERT_EQ(sitefixture::Run({sitefixture::Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
                o = o == "KEY.pub" ? key + ".pub" : key;
            }
        auto r = MakeSite(b.Path() + "src/", b.Path() + "site/", options);
        EXPECT_NE(r.Status, 0) << c.message;
        EXPECT_NE(r.Out.find(c.message), std::string::npos) << r.Out;
        EXPECT_FALSE(testsupport::Exists(b.Path() + "site/client")) << c.message;
    }
}

// An item the scan cannot read (its path longer than the system takes) would
// be left out of the site, and every client would delete its copy as one the
// site no longer lists: the build stops instead.
TEST_F(MkSiteTest, AnItemThatCannotBeReadStopsTheBuild) {
    WriteTree(source, {{"a.txt", "1"}});
    // 22 folders of 200 characters: a path of more than 4096 bytes, made one
    // folder at a time from the one above it.
    const std::string name(200, 'd');
    std::vector<int> fds = {::open(source.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int depth = 0; depth < 22; ++depth) {
        ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
    }
    int file = ::openat(fds.back(), "deep.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ::close(file);

    auto r = MakeSite(source, site, {});
    EXPECT_NE(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("cannot read"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(site + "client"));

    // The tree is cut in two, so that the sandbox can remove it by its paths.
    ASSERT_EQ(::renameat(fds[10], name.c_str(), fds[0], "rest"), 0);
    for (int fd : fds)
        ::close(fd);
}

// A file that changes after the scan would be published with the size and
// time the scan found, whatever it then holds: the build stops instead, and
// the site stays as it was. A plain copy and a cabinet's member.
TEST_F(MkSiteTest, AFileChangedDuringTheBuildStopsIt) {
    for (bool cabinets : {false, true}) {
        SCOPED_TRACE(cabinets ? "cabinet member" : "plain copy");
        Sandbox b;
        const std::string src = b.Path() + "src/", out = b.Path() + "site/";
        WriteTree(src, {{"a.txt", "before"}, {"b.txt", "bee"}});
        SiteOptions o;
        o.Source = src;
        o.Site = out;
        o.Cabinets = cabinets;
        ASSERT_NO_THROW(BuildSite(o));
        auto changeOnce = [&, done = false](const std::string& folder) mutable {
            if (folder == "client/" && !done) {
                b.Write("src/a.txt", "after, and longer");
                done = true;
            }
        };
        try {
            BuildSite(o, changeOnce);
            ADD_FAILURE() << "the build went on";
        } catch (const SiteError& e) {
            EXPECT_NE(std::string(e.what()).find("SOURCE changed while the site was built: " + src + "a.txt"),
                      std::string::npos)
                << e.what();
        }
        auto idx = Open(out + "client/index.sync");
        TFolderIndex index(*idx);
        EXPECT_EQ(Describe(index)[0].substr(0, 6), "a.txt ");
        if (!cabinets) {
            EXPECT_EQ(testsupport::ReadFile(out + "client/a.txt"), "before");
        }
        EXPECT_FALSE(testsupport::Exists(out + ".client.new-" + std::to_string(::getpid())));
    }
}

// A signed build publishes its manifest as soon as the new tree is in place,
// before the old one is removed (which takes seconds for a big tree, when
// clients with the key would refuse the new files under the old manifest);
// the two trees trade names in one step.
TEST_F(MkSiteTest, TheNewTreeIsInPlaceBeforeTheOldOneGoes) {
    WriteTree(source, {{"a.txt", "one"}});
    SiteOptions o;
    o.Source = source;
    o.Site = site;
    ASSERT_NO_THROW(BuildSite(o));
    WriteTree(source, {{"a.txt", "two, longer"}});
    bool called = false;
    o.AfterSwap = [&] {
        called = true;
        EXPECT_EQ(testsupport::ReadFile(site + "client/a.txt"), "two, longer");
        // The old tree, not yet removed, under the new one's name.
        EXPECT_EQ(testsupport::ReadFile(site + ".client.new-" + std::to_string(::getpid()) + "/a.txt"), "one");
    };
    ASSERT_NO_THROW(BuildSite(o));
    EXPECT_TRUE(called);
    EXPECT_FALSE(testsupport::Exists(site + ".client.new-" + std::to_string(::getpid())));
}

// A manifest longer than clients accept (16 MiB) was written and signed
// with success, and every client with the key refused the site from then
// on: the build is refused before the site changes. Long paths make the
// manifest big with few files.
TEST_F(MkSiteTest, AManifestClientsWouldRefuseIsNotWritten) {
    const std::string deep = source + std::string(240, 'a') + "/" + std::string(240, 'b') + "/" +
                             std::string(240, 'c') + "/" + std::string(240, 'd') + "/";
    fs::create_directories(deep);
    const std::string stem(230, 'f');
    for (int i = 0; i < 14000; ++i) {
        const int fd = ::open((deep + stem + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    WriteTree(source, {{"a.txt", "1"}});
    const std::string key = box.Path() + "site.key";
    ASSERT_EQ(sitefixture::Run({sitefixture::Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
    auto r = MakeSite(source, site, {"--sign", key});
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_NE(r.Out.find("more than clients accept (16777216)"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(site + "manifest.txt"));
    EXPECT_FALSE(testsupport::Exists(site + "client"));
}

// Signed builds faster than one a second run the version ahead of the
// clock; an unsigned build in between removed the manifest that recorded
// it, and the next signed build fell back to the clock, below a version
// clients had accepted (they refused the site until the clock caught up).
TEST_F(MkSiteTest, TheManifestVersionGrowsAcrossAnUnsignedBuild) {
    WriteTree(source, {{"a.txt", "1"}});
    SiteOptions o;
    o.Source = source;
    o.Site = site;
    ASSERT_NO_THROW(BuildSite(o));
    const std::string key = box.Path() + "site.key";
    ASSERT_NO_THROW(GenerateKeyFiles(key));
    SignOptions so;
    so.Site = site;
    so.KeyFile = key;
    so.Now = 1000;  // every build in the same second
    std::vector<uint64_t> versions;
    auto sign = [&] {
        SignedManifest m = PrepareManifest(so, site + "client/");
        PublishManifest(site, m);
        versions.push_back(m.Report.Version);
    };
    sign();
    sign();
    sign();
    EXPECT_TRUE(DropManifest(site));  // the unsigned build
    EXPECT_FALSE(testsupport::Exists(site + "manifest.txt"));
    sign();
    EXPECT_EQ(versions, (std::vector<uint64_t>{1000, 1001, 1002, 1003}));
    EXPECT_FALSE(testsupport::Exists(site + ".manifest-previous.txt"));
    EXPECT_FALSE(testsupport::Exists(site + ".manifest-previous.sig"));
}

// SITE is served, and whoever can write to it could plant a manifest with
// a version near the largest there is: the next builds went on above it, to
// the largest and then past it to 0, and clients that had accepted the
// largest refused the site for good. Only a manifest this key signed
// carries its version on; one of this key with the largest version stops
// the build.
TEST_F(MkSiteTest, OnlyAManifestThisKeySignedCarriesItsVersionOn) {
    WriteTree(source, {{"a.txt", "1"}});
    SiteOptions o;
    o.Source = source;
    o.Site = site;
    ASSERT_NO_THROW(BuildSite(o));
    const std::string key = box.Path() + "site.key", other = box.Path() + "other.key";
    ASSERT_NO_THROW(GenerateKeyFiles(key));
    ASSERT_NO_THROW(GenerateKeyFiles(other));
    const std::string planted = EncodeManifest(UINT64_MAX - 1, 4000000000, {});
    struct Case {
        const char* name;
        std::string manifest, signature;
    } cases[] = {
        {"manifest.txt", planted, std::string(128, 'a') + "\n"},
        {"manifest.txt", planted, EncodeSignature(SignEd25519(testsupport::ReadFile(other), planted))},
        {".manifest-previous.txt", planted, std::string(128, 'a') + "\n"},
    };
    SignOptions so;
    so.Site = site;
    so.KeyFile = key;
    so.Now = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.signature.substr(0, 8));
        const std::string sig = std::string(c.name) == "manifest.txt" ? "manifest.sig" : ".manifest-previous.sig";
        box.Write("site/" + std::string(c.name), c.manifest);
        box.Write("site/" + sig, c.signature);
        SignedManifest m = PrepareManifest(so, site + "client/");
        EXPECT_EQ(m.Report.Version, 1000u);
        EXPECT_NE(m.Report.Warning.find("is not signed by this key"), std::string::npos) << m.Report.Warning;
        ::unlink((site + c.name).c_str());
        ::unlink((site + sig).c_str());
    }

    const std::string largest = EncodeManifest(UINT64_MAX, 4000000000, {});
    box.Write("site/manifest.txt", largest);
    box.Write("site/manifest.sig", EncodeSignature(SignEd25519(testsupport::ReadFile(key), largest)));
    EXPECT_THROW(PrepareManifest(so, site + "client/"), std::runtime_error);
}

// An unsigned build removes the manifest of an earlier signed build, but not
// another program's file of that name in SITE (a web root).
TEST_F(MkSiteTest, AnUnsignedBuildRemovesOnlyItsOwnManifest) {
    WriteTree(source, {{"a.txt", "1"}});
    box.Write("site/manifest.txt", "not ours\n");
    box.Write("site/manifest.sig", "nor this\n");
    auto r = sitefixture::Run({sitefixture::Tool("kelvora-mksite"), source, site});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.find("manifest of the earlier signed build was removed"), std::string::npos) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(site + "manifest.txt"), "not ours\n");
    EXPECT_EQ(testsupport::ReadFile(site + "manifest.sig"), "nor this\n");

    const std::string key = box.Path() + "site.key";
    ASSERT_EQ(sitefixture::Run({sitefixture::Tool("kelvora-mksite"), "--gen-key", key, "-q"}).Status, 0);
    ASSERT_EQ(MakeSite(source, site, {"--sign", key}).Status, 0);
    r = sitefixture::Run({sitefixture::Tool("kelvora-mksite"), source, site});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("manifest of the earlier signed build was removed"), std::string::npos) << r.Out;
    EXPECT_FALSE(testsupport::Exists(site + "manifest.txt"));
    EXPECT_FALSE(testsupport::Exists(site + "manifest.sig"));
}

TEST_F(MkSiteTest, ReplacesItsOwnSiteButNeverAForeignFolder) {
    WriteTree(source, {{"a.txt", "1"}, {"old.txt", "gone soon"}});
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    fs::remove(source + "old.txt");
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    EXPECT_FALSE(testsupport::Exists(site + "client/old.txt"));
    EXPECT_TRUE(testsupport::Exists(site + "client/a.txt"));

    // A tree a killed build left beside the site goes; one of a build that
    // still runs (here: this process) stays.
    box.Write("site/.client.new-999999999/a.txt", "abandoned");
    const std::string running = "site/.client.new-" + std::to_string(::getpid());
    box.Write(running + "/a.txt", "being built");
    ASSERT_EQ(MakeSite(source, site).Status, 0);
    EXPECT_FALSE(testsupport::Exists(site + ".client.new-999999999"));
    EXPECT_TRUE(testsupport::Exists(box.Path() + running + "/a.txt"));

    std::string other = box.Path() + "other/";
    box.Write("other/client/precious.txt", "not ours");
    auto r = MakeSite(source, other);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("holds no site index"), std::string::npos) << r.Out;
    EXPECT_EQ(testsupport::ReadFile(other + "client/precious.txt"), "not ours");
}

// The building images: a plain folder of the main index, a pass of their own,
// answering under the mixed-case address.
class MkSiteImages : public MkSiteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MkSiteImages, DeferredFolderListedPlainWithItsOwnIndex) {
    WriteTree(source, {{"Cache/BuildingImages/Farm.png", "farm"}, {"Cache/BuildingImages/Sub/x.png", "x"},
                       {"Cache/other.txt", "o"}});
    std::vector<std::string> opts = {"--building-images"};
    if (GetParam())
        opts.push_back("--master");
    ASSERT_EQ(MakeSite(source, site, opts).Status, 0);

    std::string images = site + "client/cache/buildingimages/";
    if (GetParam()) {
        auto s = Open(site + "client/index.midx");
        TMasterIndex root(*s);
        ASSERT_EQ(root.GetChildCount(), 1);
        TMasterIndex* cache = root.GetChild(0);
        EXPECT_EQ(Describe(*cache->Index), (std::vector<std::string>{"buildingimages 1 0", "other.txt 0 1"}));
        EXPECT_EQ(cache->GetChildCount(), 0);  // not part of the main pass
        EXPECT_TRUE(testsupport::Exists(images + "index.midx"));
    } else {
        auto s = Open(site + "client/cache/index.sync");
        TFolderIndex cache(*s);
        EXPECT_EQ(Describe(cache), (std::vector<std::string>{"buildingimages 1 0", "other.txt 0 1"}));
        auto i = Open(images + "index.sync");
        TFolderIndex own(*i);
        EXPECT_EQ(Describe(own), (std::vector<std::string>{"farm.png 0 4", "sub 2 0"}));
    }
    // The images pass asks for client/cache/BuildingImages/.
    EXPECT_EQ(testsupport::ReadFile(site + "client/cache/BuildingImages/farm.png"), "farm");
}

INSTANTIATE_TEST_SUITE_P(IndexFormats, MkSiteImages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Master" : "PerFolder"; });

}  // namespace
