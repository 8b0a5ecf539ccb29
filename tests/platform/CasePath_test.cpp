/*
 * Checks that ResolveCasePath replaces each typed path component with the spelling already on
 * disk, and keeps components with no match as typed. It also checks that IsSafeRelativeName
 * refuses names that could lead out of their folder. Files are made inside a Sandbox, whose Path()
 * is the prefix of every expected result.
 */
#include "platform/CasePath.h"

#include <gtest/gtest.h>

#include "tests/support/Sandbox.h"

namespace {

TEST(CasePath, ExistingItemsKeepTheirNames) {
    testsupport::Sandbox box;
    box.Write("System/BotPack.u", "old");
    std::string root = box.Path();

    EXPECT_EQ(ResolveCasePath(root + "system/botpack.u"), root + "System/BotPack.u");
    // The folder matches, but "new.u" does not exist, so it keeps the caller's spelling.
    EXPECT_EQ(ResolveCasePath(root + "SYSTEM/new.u"), root + "System/new.u");
    EXPECT_EQ(ResolveCasePath(root + "system/"), root + "System/");
    EXPECT_EQ(ResolveCasePath(root + "Maps/x/y.unr"), root + "Maps/x/y.unr");  // nothing to match
    // With a base and a relative part, the result is the two joined, with the relative part
    // resolved.
    EXPECT_EQ(ResolveCasePath(root, "system/botpack.u"), root + "System/BotPack.u");
    EXPECT_EQ(ResolveCasePath(root + "System/BotPack.u"), root + "System/BotPack.u");
}

TEST(CasePath, ExactSpellingWinsThenFirstByByteOrder) {
    testsupport::Sandbox box;
    box.Write("a/readme.txt", "1");
    box.Write("a/README.txt", "2");
    box.Write("a/ReadMe.txt", "3");
    std::string root = box.Path();
    EXPECT_EQ(ResolveCasePath(root + "a/ReadMe.txt"), root + "a/ReadMe.txt");
    // With no exact match, the byte-smallest name wins. 'R' (0x52) sorts before 'r', and "README"
    // sorts before "ReadMe" because 'E' (0x45) sorts before 'e'.
    EXPECT_EQ(ResolveCasePath(root + "a/readme.TXT"), root + "a/README.txt");
}

TEST(CasePath, BaseIsTakenAsItIs) {
    testsupport::Sandbox box;
    box.MakeDir("Game/Data");
    std::string root = box.Path();
    // The base's own spelling is not looked up.
    EXPECT_EQ(ResolveCasePath(root + "game/", "data/f"), root + "game/data/f");
    // Under a correctly spelled base, "DATA" finds "Data", while the missing "f" stays as typed.
    EXPECT_EQ(ResolveCasePath(root + "Game/", "DATA/f"), root + "Game/Data/f");
}

TEST(CasePath, NamesFromTheNetwork) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Both "\" and "/" split names. Any ".." component is refused, as are a name made only of "."
    // parts, a leading separator, a drive letter and the empty name. Dots inside a name, a "."
    // part followed by more, and a trailing separator all pass.
    const Case cases[] = {
        {"botpack.u", true},       {"maps\\dm-deck.unr", true}, {"a/b/c", true},
        {"..\\evil.txt", false},   {"a\\..\\..\\x", false},     {"a/../x", false},
        {"..", false},             {"\\windows\\x", false},     {"/etc/passwd", false},
        {"C:\\x", false},          {"c:x", false},              {"", false},
        {"..foo", true},           {"foo..", true},             {"a\\.\\b", true},
        {".", false},              {".\\.", false},             {"./", false},
        {"sub\\", true},          {".\\x", true},              {".hidden", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << c.name;
    // A NUL byte in the middle is refused; the length 3 is passed so the byte stays in the string.
    EXPECT_FALSE(IsSafeRelativeName(std::string("a\0b", 3)));
}

TEST(CasePath, Separators) {
    EXPECT_EQ(ToLocalSeparators("a\\b\\c"), "a/b/c");
    EXPECT_EQ(ToWindowsSeparators("/x/y/"), "\\x\\y\\");
}

} // namespace
