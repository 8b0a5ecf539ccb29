/*
 * Checks conversion both ways between UTF-8 and a single-byte code page. It also checks the
 * reading rule that keeps valid UTF-8 and treats anything else as 8-bit text.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

TEST(CodePage, Utf8ToAnsi) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ;\"'", "plain ;\"'"},
        {"Caf\xc3\xa9", "Caf\xe9"},
        {"Espa\xc3\xb1" "a \xc3\xbf", "Espa\xf1" "a \xff"},
        {"\xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d \xc5\xb8", "\x80 \x93q\x94 \x9f"},  // the 0x80-0x9F row
        {"\xc2\x81\xc2\x9d", "\x81\x9d"},                                         // the undefined bytes
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc4\x80", "?? ? ?"},         // outside the code page
        {"Caf\xe9", "Caf\xe9"},                                                   // 8-bit already
        {"", ""},
    };
    for (const auto& [utf8, ansi] : cases)
        EXPECT_EQ(Utf8ToAnsi(utf8), ansi) << utf8;
}

TEST(CodePage, AnsiToUtf8AndTheChoiceOnReading) {
    EXPECT_EQ(AnsiToUtf8("Espa\xf1" "a"), "Espa\xc3\xb1" "a");
    EXPECT_EQ(AnsiToUtf8("\x80\x81\x9f\xa0\xff"), "\xe2\x82\xac\xc2\x81\xc5\xb8\xc2\xa0\xc3\xbf");
    // All 256 bytes survive the round trip, the undefined ones included, so no two bytes share a
    // UTF-8 form.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(one)), one) << b;
    }
    EXPECT_EQ(AnsiOrUtf8ToUtf8("Espa\xf1" "a"), "Espa\xc3\xb1" "a");
    EXPECT_EQ(AnsiOrUtf8ToUtf8("Caf\xc3\xa9"), "Caf\xc3\xa9");  // valid UTF-8 stays
    // "\xc3" alone is read as the 8-bit character, which comes out as C3 83.
    EXPECT_EQ(AnsiOrUtf8ToUtf8("\xc3"), "\xc3\x83");            // a cut sequence is 8-bit text
}

TEST(CodePage, ValidUtf8) {
    for (const char* good : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(ValidUtf8(good)) << good;
    // Refused inputs: a lone continuation byte, a cut sequence, overlong forms, an encoded
    // surrogate, a code point past U+10FFFF and the five-byte form.
    for (const char* bad : {"\xe9", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\x80", "\xf8\x88\x80\x80\x80"})
        EXPECT_FALSE(ValidUtf8(bad)) << bad;
}

} // namespace
