/*
 * Exercises the index reader from the bytes up. It checks length-prefixed strings read from a
 * TIndexStream, then TFolderIndex lookup, then LoadIndex. LoadIndex compares a folder index
 * (.sync) or master index (.midx) with a local folder and fills the fetch, delete, create and
 * subfolder lists plus a byte total. Lists gathers those outputs for each load, Sandbox builds the
 * local folder, and FolderBlock and MasterBlock write the index bytes. SetTime stamps local files
 * relative to kSiteTime, so each test controls which side looks newer.
 */
#include "engine/SyncIndex.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "platform/FileAttributes.h"
#include "tests/engine/IndexWriter.h"
#include "tests/support/Sandbox.h"

using enginetest::FolderBlock;
using enginetest::IndexEntry;
using enginetest::kSiteTime;
using enginetest::MasterBlock;
using enginetest::MasterNode;
using enginetest::SiteTimePlusSeconds;

namespace {

// Holds every output LoadIndex fills; total starts at -1 so a test can tell whether the load set
// it (a missing index sets 0).
struct Lists {
    TFetchList fetch;
    TPathList deleteFiles, createFolders, subFolders, deleteFolders;
    int64_t total = -1;

    // Every call passes this object's same lists; the returned object is null when the index
    // cannot be read.
    std::unique_ptr<TObject> Load(const std::string& fileName, const std::string& folder, bool recursive = false) {
        return LoadIndex(fileName, folder, fetch, deleteFiles, createFolders, subFolders, deleteFolders, total,
                         recursive);
    }
    // Copies the paths in list order, so tests check the order items were added as well as their
    // names.
    std::vector<std::string> Fetched() const {
        std::vector<std::string> out;
        for (int i = 0; i < fetch.Count(); ++i)
            out.push_back(fetch.Path(i));
        return out;
    }
};

using Paths = std::vector<std::string>;

// Fails the test if the platform call cannot set the time, since every comparison below depends on
// it.
void SetTime(const std::string& path, uint64_t filetime) {
    ASSERT_TRUE(SetFileLastWriteTime(path, UInt64ToFileTime(filetime)));
}

// Each string is a 32-bit length then its bytes; a zero or negative length gives an empty string
// and consumes only the length itself.
TEST(SyncIndex, ReadStreamString) {
    std::string bytes;
    enginetest::PutString(bytes, "abc");
    enginetest::PutInt32(bytes, 0);
    enginetest::PutInt32(bytes, -7);  // empty, and no bytes follow
    enginetest::PutString(bytes, "z");
    TIndexStream s(bytes);
    std::string t;
    ReadStreamString(s, t);
    EXPECT_EQ(t, "abc");
    ReadStreamString(s, t);
    EXPECT_EQ(t, "");
    ReadStreamString(s, t);
    EXPECT_EQ(t, "");
    ReadStreamString(s, t);
    EXPECT_EQ(t, "z");
    // The four strings used the stream exactly, so the next read finds no length and throws.
    EXPECT_EQ(s.Remaining(), 0u);
    EXPECT_THROW(ReadStreamString(s, t), EIndexReadError);

    // A length beyond the end is an error found before the text is allocated.
    std::string huge;
    enginetest::PutInt32(huge, 0x7FFFFFFF);
    huge += "short";
    TIndexStream h(huge);
    EXPECT_THROW(ReadStreamString(h, t), EIndexReadError);
    // Two bytes cannot hold a whole 32-bit length, so reading the length itself fails.
    TIndexStream cut(std::string("\x02\x00", 2));
    EXPECT_THROW(ReadStreamString(cut, t), EIndexReadError);
}

// Find lower-cases only its argument: "README.txt" becomes "readme.txt" and hits the first of the
// two equal entries (size 10), while the stored "ReadMe.TXT" keeps its capitals and can never be
// found.
TEST(SyncIndex, FindLowerCasesTheQueryOnlyAndTakesTheFirst) {
    TIndexStream s(FolderBlock({{"readme.txt", 1, 10, "", 0},
                                {"ReadMe.TXT", 2, 20, "", 0},
                                {"readme.txt", 3, 30, "", 0},
                                {"maps\\dm-deck.unr", 4, 40, "", 0}}));
    TFolderIndex index(s);
    ASSERT_EQ(index.GetCount(), 4);
    TFolderIndexEntry* e = nullptr;
    ASSERT_TRUE(index.Find("README.txt", e));
    EXPECT_EQ(e->Size, 10);
    // Seen is false straight after parsing; the comparison in LoadIndex is what sets it.
    EXPECT_FALSE(e->Seen);
    ASSERT_TRUE(index.Find("Maps/DM-Deck.unr", e));  // "\" became "/" on reading
    EXPECT_EQ(e->Name, "maps/dm-deck.unr");
    EXPECT_FALSE(index.Find("nothing", e));
    // A failed Find also resets the out pointer to null instead of leaving the previous hit.
    EXPECT_EQ(e, nullptr);
}

// An empty index lists nothing, so every local item is unlisted: the archived file, the index file
// itself and the folder go on the delete lists, while the file marked not archived is kept.
TEST(SyncIndex, EmptyIndexAgainstArchivedPlainAndFolder) {
    testsupport::Sandbox box;
    box.Write("archived.txt", "a");
    std::string plain = box.Write("plain.txt", "p");
    box.MakeDir("sub");
    const char notArchived[] = "0x0";
    // The attribute value is written with its terminating zero; where user attributes are refused
    // the file cannot be marked, so the test skips.
    if (setxattr(plain.c_str(), "user.DOSATTRIB", notArchived, sizeof notArchived, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: every file counts as archived";
    box.Write("index.sync", FolderBlock({}));
    Lists l;
    auto idx = l.Load("index.sync", box.Path());
    ASSERT_TRUE(idx);
    EXPECT_EQ(l.deleteFiles.Items(), (Paths{"archived.txt", "index.sync"}));
    EXPECT_EQ(l.deleteFolders.Items(), Paths{"sub"});
    EXPECT_EQ(l.fetch.Count(), 0);
    EXPECT_EQ(l.total, 0);
}

// A local time equal to (same.bin) or later than (newer.bin) the entry's keeps the copy, one
// second earlier fetches it; total adds only the fetched entry's listed size, 200.
TEST(SyncIndex, EqualTimeIsKeptOneSecondOlderIsFetched) {
    testsupport::Sandbox box;
    SetTime(box.Write("same.bin", "x"), kSiteTime);
    SetTime(box.Write("older.bin", "x"), SiteTimePlusSeconds(-1));
    SetTime(box.Write("newer.bin", "x"), SiteTimePlusSeconds(5));
    box.Write("index.sync", FolderBlock({{"same.bin", kSiteTime, 100, "", 0},
                                         {"older.bin", kSiteTime, 200, "", 0},
                                         {"newer.bin", kSiteTime, 400, "", 0},
                                         {"index.sync", kSiteTime, 0, "", 0}}));
    // Listed and stamped with its listed time, the index file is neither fetched nor deleted.
    SetTime(box / "index.sync", kSiteTime);
    Lists l;
    auto idx = l.Load("index.sync", box.Path());
    ASSERT_TRUE(idx);
    EXPECT_EQ(l.Fetched(), Paths{"older.bin"});
    EXPECT_EQ(l.total, 200);
    EXPECT_EQ(l.deleteFiles.Count(), 0);
    auto* index = dynamic_cast<TFolderIndex*>(idx.get());
    ASSERT_TRUE(index);
    // Each fetch item records the index that listed it, here the single folder index returned.
    EXPECT_EQ(l.fetch.Index(0), index);
    // Every entry, kept or fetched, is marked Seen by the comparison.
    for (int i = 0; i < index->GetCount(); ++i)
        EXPECT_TRUE(index->GetEntry(i)->Seen);
}

// An archive is fetched once whatever case its name is written in, and the total counts it at the
// size of the entry that added it: a.unr's 1000 plus c.txt's 7 gives 1007; b.unr and d.unr add
// nothing.
TEST(SyncIndex, EntriesSharingACabinetBringOneDownload) {
    testsupport::Sandbox box;
    box.Write("index.sync", FolderBlock({{"a.unr", kSiteTime, 1000, "maps.cab", 0},
                                         {"b.unr", kSiteTime, 2000, "maps.cab", 0},
                                         {"c.txt", kSiteTime, 7, "", 0},
                                         {"d.unr", kSiteTime, 5, "MAPS.CAB", 0}}));  // equal ignoring case
    SetTime(box / "index.sync", SiteTimePlusSeconds(10));
    Lists l;
    auto idx = l.Load("index.sync", box.Path());
    ASSERT_TRUE(idx);
    EXPECT_EQ(l.Fetched(), (Paths{"maps.cab", "c.txt"}));
    EXPECT_EQ(l.total, 1007);
}

// Entry kinds as the local files' texts describe them: 0 a file, 1 a folder, 2 a folder with its
// own index, 3 an unknown kind, which is neither fetched nor deleted here.
TEST(SyncIndex, DirectoryWhereAFileIsListedAndFileWhereAFolderIs) {
    testsupport::Sandbox box;
    box.MakeDir("Thing.dat");
    box.Write("Thing.dat/inside", "i");
    box.Write("maps", "a file where the site has a folder");
    box.Write("textures", "a file where the site has an indexed folder");
    box.Write("odd.dat", "a file where the site has an item of unknown kind");
    box.Write("index.sync", FolderBlock({{"thing.dat", kSiteTime, 50, "", 0},
                                         {"odd.dat", kSiteTime, 7, "", 3},
                                         {"maps", kSiteTime, 0, "", 1},
                                         {"textures", kSiteTime, 0, "", 2},
                                         {"music", kSiteTime, 0, "", 1},
                                         {"sounds", kSiteTime, 0, "", 2},
                                         {"index.sync", kSiteTime, 0, "", 0}}));
    SetTime(box / "index.sync", kSiteTime);
    Lists l;
    auto idx = l.Load("index.sync", box.Path());
    ASSERT_TRUE(idx);
    // The local folder keeps its own spelling on the delete list, matched to "thing.dat" ignoring
    // case.
    EXPECT_EQ(l.deleteFolders.Items(), Paths{"Thing.dat"});
    EXPECT_EQ(l.Fetched(), Paths{"thing.dat"});  // under the site's name: its server tells case apart
    EXPECT_EQ(l.total, 50);
    EXPECT_EQ(l.deleteFiles.Items(), (Paths{"maps", "textures"}));
    // The deleted files make way for the site's folders in the same pass.
    EXPECT_EQ(l.createFolders.Items(), (Paths{"maps", "music", "sounds", "textures"}));
    // Only kind-2 entries, the indexed folders, go on subFolders; both folder lists come back
    // sorted.
    EXPECT_EQ(l.subFolders.Items(), (Paths{"sounds", "textures"}));
}

// Find lower-cases the local name it is given, so an entry stored with capitals misses even an
// identically spelled file: it is fetched although the local copy is 100 s newer, and the local
// file counts as unlisted.
TEST(SyncIndex, UpperCaseEntryNameNeverMatches) {
    testsupport::Sandbox box;
    SetTime(box.Write("ReadMe.txt", "local"), SiteTimePlusSeconds(100));
    box.Write("index.sync", FolderBlock({{"ReadMe.txt", kSiteTime, 9, "", 0}, {"index.sync", kSiteTime, 0, "", 0}}));
    SetTime(box / "index.sync", kSiteTime);
    Lists l;
    auto idx = l.Load("index.sync", box.Path());
    ASSERT_TRUE(idx);
    EXPECT_EQ(l.Fetched(), Paths{"ReadMe.txt"});      // fetched although the local copy is newer
    EXPECT_EQ(l.deleteFiles.Items(), Paths{"ReadMe.txt"});  // and the local file is unknown
}

// A lower-case entry matches a local file in any case, and the folder argument "system/" finds the
// local "System"; the copy being 60 s older, the entry is fetched under the site's name.
TEST(SyncIndex, LocalNameInAnotherCaseMatches) {
    testsupport::Sandbox box;
    SetTime(box.Write("System/BotPack.u", "old"), SiteTimePlusSeconds(-60));
    box.Write("System/index.sync", FolderBlock({{"botpack.u", kSiteTime, 3, "", 0}}));
    Lists l;
    auto idx = l.Load("index.sync", box / "system/");  // the folder too is found ignoring case
    ASSERT_TRUE(idx);
    EXPECT_EQ(l.Fetched(), Paths{"botpack.u"});
    EXPECT_EQ(l.deleteFiles.Items(), Paths{"index.sync"});
}

// A named child node compares against the subfolder of its name and prefixes its paths with it; a
// child with an empty name compares against its parent's folder again.
TEST(SyncIndex, MasterIndexWalkWithANamelessChild) {
    testsupport::Sandbox box;
    box.Write("data/old.txt", "o");
    MasterNode root;
    root.entries = {{"a.txt", kSiteTime, 1, "", 0}, {"data", kSiteTime, 0, "", 1}};
    MasterNode data;
    data.name = "data";
    data.entries = {{"b.txt", kSiteTime, 2, "", 0}};
    MasterNode nameless;
    nameless.entries = {{"c.txt", kSiteTime, 4, "", 0}, {"data", kSiteTime, 0, "", 1}};
    root.children = {data, nameless};
    box.Write("index.midx", MasterBlock(root));
    Lists l;
    auto idx = l.Load("index.midx", box.Path());
    ASSERT_TRUE(idx);
    auto* master = dynamic_cast<TMasterIndex*>(idx.get());
    ASSERT_TRUE(master);
    ASSERT_EQ(master->GetChildCount(), 2);
    EXPECT_EQ(master->GetChild(0)->Name, "data");
    EXPECT_EQ(master->GetChild(1)->GetChildCount(), 0);
    // Folder, then data with the prefix "data/", then Folder again.
    EXPECT_EQ(l.Fetched(), (Paths{"a.txt", "data/b.txt", "c.txt"}));
    // Items fetched while walking a child point at that child's index, not at the master.
    EXPECT_EQ(l.fetch.Index(1), master->GetChild(0)->Index);
    // 1 + 2 + 4 = 7, the listed sizes of the three fetched files.
    EXPECT_EQ(l.total, 7);
    // data/old.txt is unlisted by the data node; the master file itself is unlisted at the root.
    EXPECT_EQ(l.deleteFiles.Items(), (Paths{"data/old.txt", "index.midx"}));
}

// The root lists "data" in lower case and the local folder is "Data"; the child still finds it, so
// nothing is created, fetched or deleted.
TEST(SyncIndex, MasterIndexFindsSubfoldersIgnoringCase) {
    testsupport::Sandbox box;
    SetTime(box.Write("Data/b.txt", "b"), kSiteTime);
    MasterNode root;
    root.entries = {{"data", kSiteTime, 0, "", 1}, {"index.midx", kSiteTime, 0, "", 0}};
    MasterNode data;
    data.name = "data";
    data.entries = {{"b.txt", kSiteTime, 2, "", 0}};
    root.children = {data};
    box.Write("index.midx", MasterBlock(root));
    SetTime(box / "index.midx", kSiteTime);
    Lists l;
    ASSERT_TRUE(l.Load("index.midx", box.Path()));
    EXPECT_EQ(l.fetch.Count(), 0);
    EXPECT_EQ(l.createFolders.Count(), 0);
    EXPECT_EQ(l.deleteFiles.Count(), 0);
}

// A node written without an index makes the load return null, yet the lists keep what earlier
// nodes added.
TEST(SyncIndex, MasterNodeWithoutIndexGivesNone) {
    testsupport::Sandbox box;
    MasterNode root;
    root.entries = {{"a.txt", kSiteTime, 1, "", 0}};
    MasterNode hollow;
    hollow.hasIndex = false;
    hollow.name = "hollow";
    root.children = {hollow};
    box.Write("index.midx", MasterBlock(root));
    Lists l;
    EXPECT_FALSE(l.Load("index.midx", box.Path()));
    EXPECT_EQ(l.Fetched(), Paths{"a.txt"});  // what the root added stays
}

// Each malformed or unsafe index must make the load return null with nothing queued to fetch.
TEST(SyncIndex, UnreadableIndexesGiveNone) {
    MasterNode root;
    root.entries = {{"a.txt", kSiteTime, 1, "", 0}, {"b.txt", kSiteTime, 1, "", 0}};
    MasterNode child;
    child.name = "sub";
    child.entries = {{"c.txt", kSiteTime, 1, "", 0}};
    root.children = {child};
    const std::string master = MasterBlock(root);
    const std::string folder = FolderBlock(root.entries);

    std::string hugeCount;
    // The first four bytes of a folder block are its entry count; this puts the largest 32-bit
    // count over a one-entry body.
    enginetest::PutInt32(hugeCount, 0x7FFFFFFF);
    hugeCount += FolderBlock({{"a.txt", kSiteTime, 1, "", 0}}).substr(4);
    // A node with no index, an empty name and the largest 32-bit child count.
    std::string hugeChildren = std::string("\0", 1);
    enginetest::PutString(hugeChildren, "");
    enginetest::PutInt32(hugeChildren, 0x7FFFFFFF);
    std::string hugeName;
    // One entry whose name length is just under the largest 32-bit value, with only three bytes
    // behind it.
    enginetest::PutInt32(hugeName, 1);
    enginetest::PutInt32(hugeName, 0x7FFFFFF0);
    hugeName += "abc";

    struct Case {
        const char* what;
        const char* file;
        std::string bytes;
    };
    // Names that climb out with "..", start at the root or carry a drive letter are refused in
    // entry, archive and master node names alike.
    const Case cases[] = {
        {"truncated folder index", "index.sync", folder.substr(0, folder.size() - 3)},
        {"truncated master index", "index.midx", master.substr(0, master.size() - 2)},
        {"empty file", "index.sync", ""},
        {"huge entry count", "index.sync", hugeCount},
        {"huge child count", "index.midx", hugeChildren},
        {"huge name length", "index.sync", hugeName},
        {"climbing name", "index.sync", FolderBlock({{"..\\..\\evil", kSiteTime, 1, "", 0}})},
        {"absolute name", "index.sync", FolderBlock({{"\\etc\\passwd", kSiteTime, 1, "", 0}})},
        {"drive letter", "index.sync", FolderBlock({{"c:\\boot.ini", kSiteTime, 1, "", 0}})},
        {"climbing archive", "index.sync", FolderBlock({{"a.txt", kSiteTime, 1, "..\\x.cab", 0}})},
        {"climbing node", "index.midx", MasterBlock(MasterNode{true, {}, "", {MasterNode{true, {}, "..", {}}}})},
        // Names that would stand for the folder itself: it would become its own
        // subfolder (synchronised again and again) or a file to fetch over it.
        {"empty entry name", "index.sync", FolderBlock({{"", kSiteTime, 0, "", 2}})},
        {"dot entry name", "index.sync", FolderBlock({{".", kSiteTime, 1, "", 0}})},
        {"dot archive", "index.sync", FolderBlock({{"a.txt", kSiteTime, 1, ".\\.", 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::Sandbox box;
        box.Write(c.file, c.bytes);
        Lists l;
        EXPECT_FALSE(l.Load(c.file, box.Path()));
        EXPECT_EQ(l.fetch.Count(), 0);
    }

    testsupport::Sandbox box;
    Lists l;
    // A missing file still sets total, from the -1 Lists starts with to 0.
    EXPECT_FALSE(l.Load("index.sync", box.Path()));  // missing
    EXPECT_EQ(l.total, 0);
    box.Write("index.txt", folder);
    // Valid folder-index bytes under an unrecognised extension are not read.
    EXPECT_FALSE(l.Load("index.txt", box.Path()));  // unknown extension
}

// Each level is a node with no index and one child, nested kMaxDepth + 10 deep, which must make
// the constructor throw.
TEST(SyncIndex, DeeplyNestedMasterIndexIsRefused) {
    std::string bytes;
    const int depth = TMasterIndex::kMaxDepth + 10;
    for (int i = 0; i < depth; ++i) {
        bytes += '\0';                        // no index
        enginetest::PutString(bytes, "d");
        enginetest::PutInt32(bytes, 1);       // one child
    }
    // The innermost node has no children, so the tree is complete and only its depth is at fault.
    bytes += '\0';
    enginetest::PutString(bytes, "d");
    enginetest::PutInt32(bytes, 0);
    TIndexStream s(bytes);
    EXPECT_THROW(TMasterIndex m(s), EIndexReadError);
}

// With recursive set, one index of backslash paths covers the subfolders: listed files compare by
// relative path, unlisted files inside listed folders go, and the unlisted hidden folder is
// neither entered nor deleted.
TEST(SyncIndex, RecursiveComparisonUsesPathsBelowTheFolder) {
    testsupport::Sandbox box;
    SetTime(box.Write("sub/a.txt", "a"), kSiteTime);
    SetTime(box.Write("sub/deeper/b.txt", "b"), SiteTimePlusSeconds(-1));
    box.Write("sub/stray.txt", "s");
    box.Write(".hidden/x.txt", "h");  // not entered
    box.Write("index.sync", FolderBlock({{"sub", kSiteTime, 0, "", 1},
                                         {"sub\\a.txt", kSiteTime, 1, "", 0},
                                         {"sub\\deeper", kSiteTime, 0, "", 1},
                                         {"sub\\deeper\\b.txt", kSiteTime, 2, "", 0},
                                         {"sub\\new.txt", kSiteTime, 4, "", 0},
                                         {"index.sync", kSiteTime, 0, "", 0}}));
    SetTime(box / "index.sync", kSiteTime);
    Lists l;
    ASSERT_TRUE(l.Load("index.sync", box.Path(), true));
    // b.txt is one second older and new.txt is missing, so the total is 2 + 4 = 6.
    EXPECT_EQ(l.Fetched(), (Paths{"sub/deeper/b.txt", "sub/new.txt"}));
    EXPECT_EQ(l.total, 6);
    EXPECT_EQ(l.deleteFiles.Items(), Paths{"sub/stray.txt"});
    EXPECT_EQ(l.deleteFolders.Count(), 0);
}

// TPathList keeps paths sorted, refuses a second spelling of a path ignoring case, and Contains
// ignores case too; "maps-old" sorts before "maps/custom" because '-' comes before '/'.
TEST(SyncIndex, WorkLists) {
    TPathList p;
    EXPECT_TRUE(p.Add("Maps"));
    EXPECT_TRUE(p.Add("maps/custom"));
    EXPECT_TRUE(p.Add("Audio"));
    EXPECT_TRUE(p.Add("maps-old"));
    EXPECT_FALSE(p.Add("MAPS"));
    EXPECT_EQ(p.Items(), (Paths{"Audio", "Maps", "maps-old", "maps/custom"}));
    EXPECT_TRUE(p.Contains("audio"));

    // TFetchList keeps insertion order and refuses a path already present in another case.
    TFetchList f;
    EXPECT_TRUE(f.Add("b.cab", nullptr));
    EXPECT_TRUE(f.Add("a.txt", nullptr));
    EXPECT_FALSE(f.Add("B.CAB", nullptr));
    EXPECT_EQ(f.Count(), 2);
    EXPECT_EQ(f.Path(0), "b.cab");
    EXPECT_EQ(f.Path(1), "a.txt");
}

} // namespace
