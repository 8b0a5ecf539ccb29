// kelvora-sync against an update site that tries to reach outside the client
// folder or to hold the updater up. Each case ends with a clear result (the
// exit status is the pass's result code, the window's message on standard
// error) and leaves everything outside the client folder as it was.
#include <gtest/gtest.h>

#include "tests/hostile/Hostile.h"

using namespace hostile;
using enginetest::FolderBlock;
using enginetest::IndexEntry;
using enginetest::MasterBlock;
using enginetest::MasterNode;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TestServer;

namespace {

const char kUnknownError[] = "ERROR: Operation failed due an unknown error.";
const char kDownloadFailed[] = "ERROR: File download failed (";
const char kDecompressionFailed[] = "ERROR: Decompression failed (";

// A name below /tmp that no other test uses.
std::string AbsoluteTarget(const std::string& what) {
    return "/tmp/kelvora-hostile-" + std::to_string(getpid()) + "-" + what;
}

std::string Backslashed(std::string s) {
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

// Index files whose names would leave the client folder. The index is
// refused as a whole: result 1, and not even the deletions it implies happen.
struct TIndexCase {
    const char* Label;
    const char* FileName;  // index.sync or index.midx
    std::string Bytes;
};

std::vector<TIndexCase> IndexCases() {
    std::string absSlash = AbsoluteTarget("abs-slash");
    std::string absBack = Backslashed(AbsoluteTarget("abs-back"));
    std::string absDir = AbsoluteTarget("abs-dir");
    MasterNode climbingChild{true, {File("a.txt", 1)}, "", {{true, {File("evil.txt", 4)}, "..", {}}}};
    MasterNode absoluteChild{true, {File("a.txt", 1)}, "", {{true, {File("evil.txt", 4)}, absDir, {}}}};
    MasterNode deepClimb{true, {}, "", {{true, {}, "sub", {{true, {File("evil.txt", 4)}, "..\\..", {}}}}}};

    // Billions of entries announced by a few bytes.
    std::string billions;
    enginetest::PutInt32(billions, 2000000000);
    billions += FolderBlock({File("a.txt", 1)}).substr(4);
    std::string manyChildren;
    manyChildren += '\1';
    manyChildren += FolderBlock({File("a.txt", 1)});
    enginetest::PutString(manyChildren, "");
    enginetest::PutInt32(manyChildren, 2000000000);
    manyChildren += MasterBlock({true, {}, "x", {}});
    // A name length past the end of the file.
    std::string hugeName;
    enginetest::PutInt32(hugeName, 1);
    enginetest::PutInt32(hugeName, 0x7FFFFFF0);
    hugeName += "a.txt";

    return {
        {"climbing file", "index.sync", FolderBlock({File("a.txt", 1), File("..\\evil.txt", 4)})},
        {"climbing through a folder", "index.sync", FolderBlock({File("sub\\..\\..\\evil.txt", 4)})},
        {"climbing with slashes", "index.sync", FolderBlock({File("../evil.txt", 4)})},
        {"absolute with slashes", "index.sync", FolderBlock({File(absSlash, 4)})},
        {"absolute with backslashes", "index.sync", FolderBlock({File(absBack, 4)})},
        {"drive letter", "index.sync", FolderBlock({File("c:\\evil.txt", 4)})},
        {"drive letter without separator", "index.sync", FolderBlock({File("c:evil.txt", 4)})},
        {"climbing cabinet name", "index.sync", FolderBlock({File("a.txt", 1, "..\\evil.cab")})},
        {"climbing folder entry", "index.sync", FolderBlock({{"..\\newdir", enginetest::kSiteTime, 0, "", 1}})},
        {"climbing indexed folder", "index.sync", FolderBlock({{"..", enginetest::kSiteTime, 0, "", 2}})},
        {"master child ..", "index.midx", MasterBlock(climbingChild)},
        {"master child absolute", "index.midx", MasterBlock(absoluteChild)},
        {"master grandchild ..\\..", "index.midx", MasterBlock(deepClimb)},
        {"billions of entries", "index.sync", billions},
        {"billions of children", "index.midx", manyChildren},
        {"name longer than the file", "index.sync", hugeName},
    };
}

class HostileIndexTest : public THostileTest {};

TEST_F(HostileIndexTest, NamesThatLeaveTheFolderRefuseTheIndex) {
    TestServer server("http_server.py", {"--root", site});
    for (const auto& c : IndexCases()) {
        SCOPED_TRACE(c.Label);
        fs::remove_all(site);
        fs::remove_all(client);
        // Whatever a climbing name could reach on the site exists, so only
        // the refusal keeps it out.
        for (const char* rel : {"site/evil.txt", "site/evil.cab", "site/client/evil.txt", "site/client/a.txt",
                                "site/client/sub/evil.txt", "site/client/evil.cab"})
            WriteBytes(box.Path() + rel, "evil");
        WriteBytes(site + "client/" + c.FileName, c.Bytes);
        // A local file that any usable index would have this pass delete.
        sitefixture::WriteTree(client, {{"old.txt", "old"}});
        auto before = Outside();

        auto r = Sync(server.Url());
        EXPECT_EQ(r.Status, 1) << r.Err;
        EXPECT_NE(r.Err.find(kUnknownError), std::string::npos) << r.Err;
        EXPECT_EQ(ReadFile(client + "old.txt"), "old");
        for (const char* name : {"evil.txt", "newdir", "c:", "c:evil.txt", "a.txt"})
            EXPECT_FALSE(Exists(client + name)) << name;
        EXPECT_EQ(Diff(before, Outside()), "");
        for (const char* what : {"abs-slash", "abs-back", "abs-dir"})
            EXPECT_FALSE(Exists(AbsoluteTarget(what))) << what;
    }
}

// Cabinet members that would leave the folder: the cabinet is refused before
// anything is written, and the pass ends with 4 after three attempts.
TEST_F(HostileIndexTest, CabinetMembersThatLeaveTheFolderRefuseTheCabinet) {
    std::string absSlash = AbsoluteTarget("cab-slash");
    std::string absBack = Backslashed(AbsoluteTarget("cab-back"));
    const std::vector<std::pair<const char*, std::string>> members = {
        {"climbing", "..\\evil.txt"},
        {"climbing two levels", "..\\..\\evil.txt"},
        {"climbing through a folder", "sub\\..\\..\\evil.txt"},
        {"climbing with slashes", "../evil.txt"},
        {"absolute with backslashes", absBack},
        {"absolute with slashes", absSlash},
        {"drive letter", "c:\\evil.txt"},
        // Names that name no file failed only when the others had replaced
        // their files (a folder made on the way stayed).
        {"a folder's name", "sub\\"},
        {"a folder's name ending with .", "sub\\."},
        // The player's hidden link (left alone by the deletions) to a
        // folder outside, on the way to the member.
        {"through a link", ".saves\\evil.txt"},
    };
    TestServer server("http_server.py", {"--root", site});
    int n = 0;
    for (const auto& [label, member] : members) {
        SCOPED_TRACE(label);
        fs::remove_all(site);
        fs::remove_all(client);
        fs::create_directories(client);
        fs::create_directory_symlink(box.Path() + "outside", client + ".saves");
        std::string cab = site + "client/pack1.cab";
        fs::create_directories(site + "client");
        ASSERT_TRUE(MakeCabinet(cab, member, "evil", box.Path() + "stage" + std::to_string(n++)));
        int32_t size = static_cast<int32_t>(fs::file_size(cab));
        WriteBytes(site + "client/index.sync", FolderBlock({File("evil.txt", size, "pack1.cab")}));
        fs::remove_all(box.Path() + "stage" + std::to_string(n - 1));
        auto before = Outside();

        server.LogLines();
        auto r = Sync(server.Url());
        EXPECT_EQ(r.Status, 4) << r.Err;
        EXPECT_NE(r.Err.find(kDecompressionFailed), std::string::npos) << r.Err;
        EXPECT_EQ(Diff(before, Outside()), "");
        EXPECT_FALSE(Exists(absSlash));
        EXPECT_FALSE(Exists(Backslashed(absBack)));
        int cabRequests = 0;
        for (const auto& req : sitefixture::Requests(server.LogLines()))
            cabRequests += req.rfind("/client/pack1.cab ", 0) == 0;
        EXPECT_EQ(cabRequests, 3);
        // Nothing was unpacked, not even into the client folder.
        for (const auto& e : fs::recursive_directory_iterator(client)) {
            if (e.path().filename() != ".saves") {
                EXPECT_EQ(e.path().filename(), "pack1.cab") << e.path();
            }
        }
    }
}

// Symbolic links in the client folder are removed as links, never followed:
// what they point to outside stays as it was. Links the index does not list
// go with the deletions; a link where the index has a file is replaced by the
// downloaded file.
TEST_F(HostileIndexTest, LinksInTheClientFolderAreRemovedNotFollowed) {
    std::string outside = box.Path() + "outside/";
    sitefixture::WriteTree(client, {{"own.txt", "own"}});
    fs::create_symlink(outside + "target.txt", client + "link.txt");
    fs::create_directory_symlink(outside + "dir", client + "linkdir");
    fs::create_directory_symlink(outside + "dir", client + "LinkDir2");
    fs::create_directory_symlink(box.Path() + "home", client + "up");  // the client's own parent
    fs::create_symlink(outside + "target.txt", client + "listed.txt");
    fs::create_directory_symlink(outside + "dir", client + "shadow");
    fs::create_symlink(outside + "missing.txt", client + "dangling.txt");

    SiteFile("a.txt", "site a");
    SiteFile("listed.txt", "site listed");
    SiteFile("shadow", "site shadow");
    WriteBytes(site + "client/index.sync",
               FolderBlock({File("a.txt", 6), File("listed.txt", 11), File("shadow", 11)}));
    auto before = Outside();

    TestServer server("http_server.py", {"--root", site});
    auto r = Sync(server.Url());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Diff(before, Outside()), "");
    EXPECT_EQ(ReadFile(outside + "target.txt"), "target");
    EXPECT_EQ(ReadFile(outside + "dir/inner.txt"), "inner");
    EXPECT_EQ(ReadFile(box.Path() + "home/notes.txt"), "notes");
    for (const char* name : {"link.txt", "linkdir", "LinkDir2", "up"}) {
        struct stat st;
        EXPECT_NE(lstat((client + name).c_str(), &st), 0) << name << " is still there";
    }
    for (const char* name : {"a.txt", "listed.txt", "shadow"}) {
        struct stat st;
        ASSERT_EQ(lstat((client + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is not a plain file";
    }
    EXPECT_EQ(ReadFile(client + "listed.txt"), "site listed");
    EXPECT_EQ(ReadFile(client + "shadow"), "site shadow");
    EXPECT_FALSE(Exists(client + "own.txt"));  // unlisted, so deleted as usual
}

// A link of the player's on the way to a name the site gives is never
// followed: a master index's folder that its parent does not list, a file
// or folder entry below a link that stays (hidden, so left alone), a folder
// read ahead of its turn, before its deletion step removes the link. Only a
// link put in place of a folder the index lists is used as that folder.
// Before, each of these deleted, overwrote or created files outside.
TEST_F(HostileIndexTest, LinksOnTheWayOfTheSitesNamesAreNotFollowed) {
    const std::string outside = box.Path() + "outside/";
    const uint64_t t = enginetest::kSiteTime;
    struct TCase {
        const char* Label;
        const char* Link;  // below the client folder, leading to outside/
        std::map<std::string, std::string> Site;  // below site/client/
        std::vector<std::string> Faults;
    };
    const TCase cases[] = {
        {"a master index's folder its parent does not list", "lnk",
         {{"index.midx", MasterBlock({true, {File("a.txt", 1)}, "", {{true, {}, "lnk", {}}}})}, {"a.txt", "A"}},
         {}},
        {"the same, hidden", ".lnk",
         {{"index.midx", MasterBlock({true, {File("a.txt", 1)}, "", {{true, {}, ".lnk", {}}}})}, {"a.txt", "A"}},
         {}},
        {"a file below a hidden link", ".saves",
         {{"index.sync", FolderBlock({File(".saves\\victim", 7)})}, {".saves/victim", "HOSTILE"}},
         {}},
        {"an indexed folder below a hidden link", ".saves",
         {{"index.sync", FolderBlock({{".saves\\deeper", t, 0, "", 2}})}, {".saves/deeper/index.sync", FolderBlock({})}},
         {}},
        {"a folder read ahead of its turn", "sub/lnk",
         {{"index.sync", FolderBlock({File("big.bin", 20000), {"sub", t, 0, "", 2}})},
          {"big.bin", std::string(20000, 'b')},
          {"sub/index.sync", FolderBlock({File("lnk\\victim", 7), {"lnk\\deeper", t, 0, "", 2}})},
          {"sub/lnk/victim", "HOSTILE"},
          {"sub/lnk/deeper/index.sync", FolderBlock({File("f.txt", 1)})},
          {"sub/lnk/deeper/f.txt", "F"}},
         {"/client/big.bin=slow:2000:50"}},
    };
    for (const auto& c : cases) {
        for (const char* connections : {"1", "8"}) {
            SCOPED_TRACE(std::string(c.Label) + ", connections " + connections);
            fs::remove_all(site);
            fs::remove_all(client);
            fs::remove_all(outside);
            for (const auto& [rel, bytes] : c.Site)
                SiteFile(rel, bytes);
            WriteBytes(outside + "victim", "ORIGINAL");
            WriteBytes(outside + "deeper/notes.txt", "notes");
            WriteBytes(outside + "deeper/index.midx", "the player's own");
            fs::create_directories(fs::path(client + c.Link).parent_path());
            fs::create_directory_symlink(outside, client + c.Link);
            auto before = Outside();
            std::vector<std::string> args;
            for (const auto& f : c.Faults)
                args.insert(args.end(), {"--fault", f});
            args.insert(args.begin(), {"--root", site});
            TestServer server("http_server.py", args);
            auto r = Sync(server.Url(), {"--connections", connections});
            EXPECT_EQ(r.Status, 0) << r.Err;
            EXPECT_EQ(Diff(before, Outside()), "");
        }
    }
}

// Servers that misbehave at the protocol level.
struct TServerCase {
    const char* Label;
    std::vector<std::string> Faults;  // --fault arguments
    int Status;
    std::string Message;  // expected in standard error ("" for success)
};

TEST_F(HostileIndexTest, MisbehavingServersEndWithAClearResult) {
    const std::vector<TServerCase> cases = {
        {"more bytes than announced", {"/client/index.sync=extra:100000", "/client/a.txt=extra:100000"}, 0, ""},
        {"redirect loop on both index files",
         {"/client/index.midx=loop", "/client/index.sync=loop"},
         6,
         kDownloadFailed + std::string("(Synchro)[source = ")},
        {"redirect loop on a file", {"/client/b.txt=loop"}, 6, kDownloadFailed},
        {"redirect to a local file", {"/client/b.txt=redirect:file:///etc/hostname"}, 6, kDownloadFailed},
        {"redirect to another scheme", {"/client/b.txt=redirect:ftp://127.0.0.1/b.txt"}, 6, kDownloadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove_all(site);
        fs::remove_all(client);
        fs::create_directories(client);
        SiteFile("a.txt", "site a");
        SiteFile("b.txt", "site b");
        WriteBytes(site + "client/index.sync", FolderBlock({File("a.txt", 6), File("b.txt", 6)}));
        auto before = Outside();

        std::vector<std::string> args = {"--root", site};
        for (const auto& f : c.Faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        TestServer server("http_server.py", args);
        auto r = Sync(server.Url());
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        if (c.Message.empty()) {
            EXPECT_EQ(r.Err, "");
        } else {
            EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        }
        EXPECT_EQ(Diff(before, Outside()), "");
        if (c.Status == 0) {
            EXPECT_EQ(ReadFile(client + "a.txt"), "site a");
            EXPECT_EQ(ReadFile(client + "b.txt"), "site b");
        } else {
            EXPECT_FALSE(Exists(client + "b.txt"));
        }
        // A loop is cut off after a bounded number of hops.
        EXPECT_LT(sitefixture::Requests(server.LogLines()).size(), 100u);
        for (const auto& e : fs::directory_iterator(client))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
}

// A server that sends half a body and then neither ends nor closes it: the
// download gives up once nothing has arrived for a while (a minute), and the
// pass ends with 6 instead of waiting for ever.
TEST_F(HostileIndexTest, ABodyThatNeverEndsEndsThePass) {
    MasterNode root{true, {File("a.txt", 6)}, "", {}};
    WriteBytes(site + "client/index.midx", MasterBlock(root) + std::string(4096, '\0'));
    SiteFile("a.txt", "site a");
    auto before = Outside();

    TestServer server("http_server.py", {"--root", site, "--fault", "/client/index.midx=hang:100"});
    auto r = Sync(server.Url());
    EXPECT_EQ(r.Status, 6) << r.Err;
    EXPECT_NE(r.Err.find(kDownloadFailed + std::string("(Synchro)[source = ")), std::string::npos) << r.Err;
    EXPECT_EQ(Diff(before, Outside()), "");
    EXPECT_FALSE(Exists(client + "index.midx"));
    EXPECT_FALSE(Exists(client + "a.txt"));
}

}  // namespace
