// A local "BotPack.u" older than the index's "botpack.u": after the download,
// and after an unpacked cabinet member of that name, the folder holds one
// file, "BotPack.u", with the new bytes.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "engine/CabUtils.h"
#include "engine/SyncIndex.h"
#include "engine/URL2File.h"
#include "platform/CasePath.h"
#include "tests/engine/IndexWriter.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

using enginetest::FolderBlock;
using enginetest::kSiteTime;
using testsupport::ReadFile;

namespace {

// Load reads folder's index.sync into these lists and returns the loaded index. Each test keeps
// the returned pointer in scope while it reads the lists, and calls fetch.Index(0) in the cabinet
// test.
struct Lists {
    TFetchList fetch;
    TPathList deleteFiles, createFolders, subFolders, deleteFolders;
    int64_t total = 0;
    std::unique_ptr<TObject> Load(const std::string& folder) {
        return LoadIndex("index.sync", folder, fetch, deleteFiles, createFolders, subFolders, deleteFolders, total,
                         false);
    }
};

class BotPackTest : public ::testing::Test {
protected:
    // The mixed-case local file is given a time older than kSiteTime, so the index's lower-case
    // entry counts as newer and is put on the fetch list. An ASSERT failing here stops the test
    // before its body runs.
    void SetUp() override {
        OpenInternet();
        local_.Write("System/BotPack.u", "old bytes");
        ASSERT_TRUE(SetFileLastWriteTime(local_ / "System/BotPack.u", UInt64ToFileTime(kSiteTime - 600000000)));
    }
    void TearDown() override { CloseInternet(); }

    testsupport::Sandbox site_;
    testsupport::Sandbox local_;
};

// The fetch list reports the index's spelling, "botpack.u". Downloading to that path must land on
// the existing "BotPack.u" and not create a second file beside it, as the folder listing checks.
TEST_F(BotPackTest, DownloadReplacesItUnderItsOwnName) {
    site_.Write("system/botpack.u", "new bytes");
    // The entry's size is 9 because "new bytes" is 9 bytes long.
    std::string index = site_.Write("system/index.sync", FolderBlock({{"botpack.u", kSiteTime, 9, "", 0}}));
    testsupport::TestServer server("http_server.py", {"--root", site_.Path()});
    const std::string folder = local_ / "System/";

    ASSERT_EQ(DownloadFile(server.Url() + "system/index.sync", folder + "index.sync", nullptr), 0);
    Lists l;
    auto idx = l.Load(folder);
    ASSERT_TRUE(idx);
    ASSERT_EQ(l.fetch.Count(), 1);
    EXPECT_EQ(l.fetch.Path(0), "botpack.u");
    ASSERT_EQ(DownloadFile(server.Url() + "system/" + l.fetch.Path(0), folder + l.fetch.Path(0), nullptr), 0);

    EXPECT_EQ(testsupport::FolderNames(folder), (std::vector<std::string>{"BotPack.u", "index.sync"}));
    EXPECT_EQ(ReadFile(folder + "BotPack.u"), "new bytes");
}

// Here the index names system.cab as the container of botpack.u, so the fetch list holds the
// cabinet and not the member.
TEST_F(BotPackTest, UnpackedMemberReplacesItUnderItsOwnName) {
    site_.Write("stage/botpack.u", "new bytes");
    // The command runs inside stage, so the member is stored under the bare name botpack.u. Its
    // output is discarded, so a missing gcab shows up only as a nonzero status in the check below.
    std::string cmd = "cd '" + site_ / "stage" + "' && gcab -c -z '" + site_ / "system/system.cab" +
                      "' botpack.u >/dev/null 2>&1";
    // The system folder must exist before gcab writes system.cab into it.
    site_.MakeDir("system");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    site_.Write("system/index.sync", FolderBlock({{"botpack.u", kSiteTime, 40, "system.cab", 0}}));
    testsupport::TestServer server("http_server.py", {"--root", site_.Path()});
    const std::string folder = local_ / "system/";  // the caller's spelling differs too

    ASSERT_EQ(DownloadFile(server.Url() + "system/index.sync", folder + "index.sync", nullptr), 0);
    Lists l;
    auto idx = l.Load(folder);
    ASSERT_TRUE(idx);
    ASSERT_EQ(l.fetch.Count(), 1);
    ASSERT_EQ(l.fetch.Path(0), "system.cab");
    ASSERT_EQ(DownloadFile(server.Url() + "system/system.cab", folder + "system.cab", nullptr), 0);

    // As the synchronisation does: delete each reported file before it is
    // written, then give the unpacked files the index's times.
    std::vector<std::string> extracted;
    // Before each reported member (kind 0) is written, its case-resolved path is removed, so the
    // new bytes take the place of "BotPack.u" instead of sitting beside it as "botpack.u".
    ASSERT_TRUE(ExtractCab(ResolveCasePath(folder + "system.cab"), folder, [&](uint8_t kind, const std::string& name,
                                                                               int32_t) {
        if (kind == 0) {
            std::remove(ResolveCasePath(folder + name).c_str());
            extracted.push_back(name);
        }
        return true;
    }));
    // Each unpacked file gets its time from its own entry in the fetched index, so the second Load
    // below sees it as current and fetches nothing.
    auto* index = l.fetch.Index(0);
    for (auto& name : extracted) {
        TFolderIndexEntry* entry = nullptr;
        ASSERT_TRUE(index->Find(name, entry));
        EXPECT_TRUE(SetFileLastWriteTime(ResolveCasePath(folder + name), entry->Time));
    }
    // The cabinet is removed so that the listing holds only the member and index.sync.
    std::remove(ResolveCasePath(folder + "system.cab").c_str());

    EXPECT_EQ(testsupport::FolderNames(local_ / "System/"), (std::vector<std::string>{"BotPack.u", "index.sync"}));
    // The local root must still hold only "System". The lower-case folder spelling must not have
    // made a second folder.
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"System"});
    EXPECT_EQ(ReadFile(local_ / "System/BotPack.u"), "new bytes");

    // The next comparison sees it as current.
    Lists again;
    auto idx2 = again.Load(folder);
    ASSERT_TRUE(idx2);
    EXPECT_EQ(again.fetch.Count(), 0);
}

} // namespace
