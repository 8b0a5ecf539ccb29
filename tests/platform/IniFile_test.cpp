/*
 * TIniFile reads a file at construction and answers lookups by section and key. Names match
 * ignoring case, and the first section and first key of a name win. Values are trimmed unless
 * quoted, a UTF-8 byte order mark is skipped, CRLF and LF both end lines, and UTF-16 files of
 * either byte order are read as UTF-8 text. ReadInteger goes through ParseInteger and falls back
 * to the default, as do reads from a missing file.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include "tests/support/Sandbox.h"

namespace {

TEST(IniFile, SectionsAndKeysIgnoreCaseFirstWins) {
    testsupport::Sandbox box;
    // A leading UTF-8 byte order mark and a ";" comment line, with CRLF and LF endings mixed.
    std::string f = box.Write("host.ini",
                              "\xEF\xBB\xBF; comment\r\n"
                              "[Directory]\r\n"
                              "  DSAddr = dir.example.net  \r\n"
                              "DSPort=0x457\r\n"
                              "dsaddr=second\r\n"
                              "no equals sign here\r\n"
                              "Quoted=\"  spaced  \"\r\n"
                              "[general]\n"
                              "HostAddress=http://site/\n"
                              "[DIRECTORY]\n"
                              "Late=1\n");
    TIniFile ini(f);
    // Names match ignoring case, and spaces around key and value are trimmed; the later
    // "dsaddr=second" loses to the first key.
    EXPECT_EQ(ini.ReadString("directory", "dsaddr", "def"), "dir.example.net");
    EXPECT_EQ(ini.ReadString("GENERAL", "hostaddress", ""), "http://site/");
    EXPECT_EQ(ini.ReadString("Directory", "Late", "def"), "def");  // the first section of a name wins
    // The quotes are removed and the spaces inside them kept.
    EXPECT_EQ(ini.ReadString("Directory", "Quoted", ""), "  spaced  ");
    EXPECT_EQ(ini.ReadString("Directory", "missing", "def"), "def");
    // 0x457 is 1111.
    EXPECT_EQ(ini.ReadInteger("Directory", "DSPort", 1111), 0x457);
    EXPECT_TRUE(ini.SectionExists("GENERAL"));
    EXPECT_FALSE(ini.SectionExists("other"));
    EXPECT_TRUE(ini.ValueExists("directory", "DSPORT"));
    auto keys = ini.ReadSection("directory");
    // Keys come in file order with their own spelling, the repeated dsaddr included. The line with
    // no "=" and the later section's Late are absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"DSAddr", "DSPort", "dsaddr", "Quoted"}));
}

// A file saved as "Unicode" on Windows: UTF-16 after its byte order mark,
// in either byte order.
TEST(IniFile, Utf16FilesReadAsTheirText) {
    testsupport::Sandbox box;
    // The text holds a byte order mark, a character outside 16 bits as a surrogate pair, and a
    // lone high surrogate.
    const std::u16string text = u"\uFEFF[Directory]\r\nDSAddr=dir.example.net\r\nDSPort=1111\r\n"
                                u"[General]\r\nName=caf\u00E9 \U0001F3AE\r\nLone=a\xD800z\r\n";
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        std::string bytes;
        for (char16_t c : text) {
            // Each 16-bit unit is split into its low and high byte, written in the order little
            // picks.
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            bytes += little ? lo : hi;
            bytes += little ? hi : lo;
        }
        // Writing host.ini again replaces the file from the previous pass.
        TIniFile ini(box.Write("host.ini", bytes));
        EXPECT_EQ(ini.ReadString("directory", "DSAddr", ""), "dir.example.net");
        EXPECT_EQ(ini.ReadInteger("Directory", "DSPort", 0), 1111);
        // é and the surrogate pair come out as their UTF-8 bytes.
        EXPECT_EQ(ini.ReadString("General", "Name", ""), "caf\xC3\xA9 \xF0\x9F\x8E\xAE");
        // The lone surrogate reads as U+FFFD, which is EF BF BD in UTF-8.
        EXPECT_EQ(ini.ReadString("General", "Lone", ""), "a\xEF\xBF\xBDz");
    }
}

TEST(IniFile, Integers) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Hex is taken as a 32-bit pattern, so $FFFFFFFF is -1, while decimal must fit the signed
    // range, so 2147483648 is refused. 0x100000000 needs 33 bits and is refused. Spaces around the
    // number are trimmed, but a space inside refuses it.
    const Case cases[] = {
        {"1111", true, 1111},   {"-42", true, -42},       {"+7", true, 7},
        {"0x1F", true, 31},     {"0X1f", true, 31},       {"$1F", true, 31},
        {"$FFFFFFFF", true, -1}, {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0}, {"0x100000000", false, 0}, {"", false, 0},
        {"12abc", false, 0},     {"abc", false, 0},        {"0x", false, 0},
        {"$", false, 0},         {"1 2", false, 0},        {" 12 ", true, 12},
    };
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(TIniFile::ParseInteger(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(IniFile, NonNumberGivesDefaultAndMissingFileReadsEmpty) {
    testsupport::Sandbox box;
    TIniFile ini(box.Write("x.ini", "[Directory]\nDSPort=eleven\nUseDirectory=1\nOff=0\n"));
    // A value that is not a number gives the default, as a missing one does.
    EXPECT_EQ(ini.ReadInteger("Directory", "DSPort", 1111), 1111);
    EXPECT_TRUE(ini.ReadBool("Directory", "UseDirectory", false));
    EXPECT_FALSE(ini.ReadBool("Directory", "Off", true));
    // A missing key gives the default.
    EXPECT_TRUE(ini.ReadBool("Directory", "Missing", true));

    // A missing file reads as empty rather than failing.
    TIniFile none(box / "missing.ini");
    EXPECT_EQ(none.ReadString("a", "b", "d"), "d");
    EXPECT_TRUE(none.ReadSection("a").empty());
}

} // namespace
