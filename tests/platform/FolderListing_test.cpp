#include "platform/FolderListing.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/FileAttributes.h"
#include "tests/support/Sandbox.h"

namespace {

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
    bool xattrs = setxattr(sys.c_str(), "user.DOSATTRIB", value, sizeof value, 0) == 0;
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
            EXPECT_TRUE(i.Attributes & FILE_ATTRIBUTE_ARCHIVE);
            FILETIME t;
            ASSERT_TRUE(GetFileLastWriteTime(box / "a.txt", t));
            EXPECT_EQ(CompareFileTime(t, i.LastWriteTime), 0);
        }
    }

    items.clear();
    ASSERT_TRUE(ListFolder(box / "", items, true));
    auto all = Names(items);
    EXPECT_NE(std::find(all.begin(), all.end(), ".hidden"), all.end());
}

TEST(FolderListing, MissingFolderFails) {
    testsupport::Sandbox box;
    std::vector<TFolderItem> items;
    EXPECT_FALSE(ListFolder(box / "nope/", items));
    EXPECT_TRUE(items.empty());
}

} // namespace
