/*
 * ListFolder fills a list of TFolderItem for one level of a folder: name, attributes, directory
 * and link flags, and write time. It leaves out hidden and system items unless its third argument
 * is true, and links take the attributes and time of what they point to. ListFolderNames gives the
 * bare names of every entry. Both return false for a missing folder, and dangling links appear
 * only in the names-only listing.
 */
#include "platform/FolderListing.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/FileAttributes.h"
#include "tests/support/Sandbox.h"

namespace {

// Collects the names and sorts them, since the listing has no fixed order.
std::vector<std::string> Names(const std::vector<TFolderItem>& items) {
    std::vector<std::string> n;
    for (auto& i : items)
        n.push_back(i.Name);
    std::sort(n.begin(), n.end());
    return n;
}

TEST(FolderListing, ListsFilesAndFoldersButNotHiddenOrSystem) {
    testsupport::Sandbox box;
    box.Write("a.txt", "abc");
    box.MakeDir("Sub");
    box.Write("Sub/inner.txt", "x");  // not listed: one level only
    box.Write(".hidden", "x");
    std::string sys = box.Write("sys.bin", "x");
    const char value[] = "0x4";
    // If the file system keeps no extended attributes, sys.bin has no system bit and is expected
    // in the listing.
    bool xattrs = setxattr(sys.c_str(), "user.DOSATTRIB", value, sizeof value, 0) == 0;
    // A link that leads nowhere is left out of ListFolder's result.
    ASSERT_EQ(symlink("nowhere", (box / "dangling").c_str()), 0);

    std::vector<TFolderItem> items;
    ASSERT_TRUE(ListFolder(box.Path(), items));
    std::vector<std::string> expected = {"Sub", "a.txt"};
    if (!xattrs)
        expected.push_back("sys.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(items), expected);
    for (auto& i : items) {
        if (i.Name == "Sub") {
            EXPECT_TRUE(i.IsDirectory());
        }
        if (i.Name == "a.txt") {
            EXPECT_FALSE(i.IsDirectory());
            // LastWriteTime must equal the time the file itself reports.
            EXPECT_TRUE(i.Attributes & FILE_ATTRIBUTE_ARCHIVE);
            FILETIME t;
            ASSERT_TRUE(GetFileLastWriteTime(box / "a.txt", t));
            EXPECT_EQ(CompareFileTime(t, i.LastWriteTime), 0);
        }
    }

    items.clear();
    // box / "" ends in "/", so a path with a closing separator works too; true also brings in
    // hidden items.
    ASSERT_TRUE(ListFolder(box / "", items, true));
    auto all = Names(items);
    EXPECT_NE(std::find(all.begin(), all.end(), ".hidden"), all.end());
}

// A link is listed as what it points to (its folder, its file's time) and
// says that it is a link; the names-only listing holds every name, links
// that lead nowhere and hidden items included.
TEST(FolderListing, LinksAreListedAsTheirTargetsAndNamesAsTheyAre) {
    testsupport::Sandbox box;
    box.MakeDir("target");
    box.Write("file.txt", "abc");
    box.Write(".hidden", "x");
    ASSERT_EQ(symlink((box / "target").c_str(), (box / "to-folder").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (box / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (box / "dangling").c_str()), 0);

    std::vector<TFolderItem> items;
    ASSERT_TRUE(ListFolder(box.Path(), items, true));
    // The dangling link is absent even with hidden items included; the working links appear under
    // their own names.
    EXPECT_EQ(Names(items), (std::vector<std::string>{".hidden", "file.txt", "target", "to-file", "to-folder"}));
    FILETIME fileTime;
    ASSERT_TRUE(GetFileLastWriteTime(box / "file.txt", fileTime));
    for (const TFolderItem& i : items) {
        SCOPED_TRACE(i.Name);
        // rfind with position 0 is a prefix test, so only the "to-" links may say they are links.
        EXPECT_EQ(i.IsSymlink, i.Name.rfind("to-", 0) == 0);
        EXPECT_EQ(i.IsDirectory(), i.Name == "target" || i.Name == "to-folder");
        if (i.Name == "to-file") {
            // The link to the file reports the file's time and attributes.
            EXPECT_EQ(CompareFileTime(fileTime, i.LastWriteTime), 0);
            EXPECT_TRUE(i.Attributes & FILE_ATTRIBUTE_ARCHIVE);
        }
    }

    std::vector<std::string> names;
    ASSERT_TRUE(ListFolderNames(box.Path(), names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "dangling", "file.txt", "target", "to-file", "to-folder"}));
}

TEST(FolderListing, MissingFolderFails) {
    testsupport::Sandbox box;
    std::vector<TFolderItem> items;
    EXPECT_FALSE(ListFolder(box / "nope/", items));
    // On failure the list stays empty.
    EXPECT_TRUE(items.empty());
    std::vector<std::string> names;
    EXPECT_FALSE(ListFolderNames(box / "nope/", names));
}

} // namespace
