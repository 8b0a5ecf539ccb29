/*
 * Checks how Windows attribute bits are worked out for POSIX paths. A file reads as archive, a
 * folder as directory, and a leading dot adds hidden. A user.DOSATTRIB extended attribute, when
 * present, supplies the bits from its hex text.
 */
#include "platform/FileAttributes.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "tests/support/Sandbox.h"

namespace {

TEST(FileAttributes, PlainFileFolderAndHiddenName) {
    testsupport::Sandbox box;
    std::string file = box.Write("a.txt", "x");
    std::string dir = box.MakeDir("sub");
    std::string hidden = box.Write(".hidden", "x");
    std::string hiddenDir = box.MakeDir(".cache");

    EXPECT_EQ(GetFileAttributes(file), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributes(dir), FILE_ATTRIBUTE_DIRECTORY);  // with or without the closing "/"
    EXPECT_EQ(GetFileAttributes(box / "sub"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributes(hidden), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(GetFileAttributes(hiddenDir), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    // A missing path gives INVALID_FILE_ATTRIBUTES rather than zero.
    EXPECT_EQ(GetFileAttributes(box / "missing"), INVALID_FILE_ATTRIBUTES);
}

TEST(FileAttributes, ParseDosAttrib) {
    uint32_t a = 0;
    EXPECT_TRUE(ParseDosAttrib("0x20", a));
    EXPECT_EQ(a, 0x20u);
    // Parsing stops at the NUL after the hex text, so the binary tail is ignored; the length 12
    // keeps those bytes in the string.
    EXPECT_TRUE(ParseDosAttrib(std::string("0x6\0\x04\x00binary", 12), a));  // Samba's record
    EXPECT_EQ(a, 0x6u);
    EXPECT_FALSE(ParseDosAttrib("", a));
    EXPECT_FALSE(ParseDosAttrib("0x", a));
    // Without the "0x" prefix the value is refused.
    EXPECT_FALSE(ParseDosAttrib("\x03\x00", a));
}

TEST(FileAttributes, DosAttribExtendedAttribute) {
    testsupport::Sandbox box;
    std::string file = box.Write("sys.bin", "x");
    // sizeof counts the closing NUL, so the NUL is stored too.
    const char value[] = "0x4";  // system, not archived
    if (setxattr(file.c_str(), "user.DOSATTRIB", value, sizeof value, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    // The extended attribute replaces the worked-out bits: 0x4 holds only the system bit, so the
    // archive bit is gone.
    EXPECT_EQ(GetFileAttributes(file), FILE_ATTRIBUTE_SYSTEM);

    const char hiddenArchived[] = "0x22";
    ASSERT_EQ(setxattr(file.c_str(), "user.DOSATTRIB", hiddenArchived, sizeof hiddenArchived, 0), 0);
    EXPECT_EQ(GetFileAttributes(file), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

} // namespace
