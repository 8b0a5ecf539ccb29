/*
 * Checks the text helpers that read and write the peer's command language: finding names outside
 * quoted sections, splitting a buffer into commands, doubling quote marks, turning values into
 * typed literals and back, and pulling error numbers and named values out of answers. Positions
 * these helpers take and return are 1-based, with 0 meaning "not found". Each table-driven test
 * feeds every case through the helper and names the input in the failure message, and a final test
 * throws random bytes at every reader.
 */
#include <gtest/gtest.h>

#include "rdo/ErrorCodes.h"
#include "rdo/RDOUtils.h"

namespace {

// Matching ignores case ("RES" is found at 3 in "x res=1") and skips any section between quote
// marks, where a doubled mark does not close it: in "\"a\"\"res\" res" the quoted run ends at 8,
// so the match is at 10.
TEST(RDOUtils, FindOutsideQuotes) {
    struct Case {
        const char* pattern;
        const char* text;
        size_t want;
    } cases[] = {
        {"res", "res=\"#1\";", 1},
        {"RES", "x res=1", 3},
        {"res", "\"res\" res", 7},
        {"res", "\"a\"\"res\" res", 10},   // doubled mark keeps the section open
        {"res", "\"unclosed res", 0},
        {"error", "a=\"error 5\";", 0},
        {"error", "ErrorCount=\"#3\";", 1},
        {"res", "bres=\"#1\" res=\"#2\"", 2},  // substring of a longer name
        {"ab", "a\"b\"", 0},                    // a match may not start inside quotes...
        {"a\"b", "a\"b\"", 1},                  // ...but may run on into them
        {";", "\"a;b\";", 6},
        {"x", "", 0},
        {"", "abc", 0},
        {"abc", "ab", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindOutsideQuotes(c.pattern, c.text), c.want) << c.pattern << " in " << c.text;
}

// Both helpers move the 1-based position in place: from 1, SkipBlanks passes space, tab, CR and LF
// to reach '1' at 5, and ReadNumber takes "12" and leaves the position on 'a' at 7.
TEST(RDOUtils, SkipBlanksAndReadNumber) {
    std::string t = " \t\r\n12ab";
    size_t pos = 1;
    SkipBlanks(t, pos);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(ReadNumber(t, pos), "12");
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(ReadNumber(t, pos), "");
    EXPECT_EQ(pos, 7u);

    std::string blanks = "   ";
    pos = 1;
    SkipBlanks(blanks, pos);
    // A string of length 3 ends at position 4, one past its last character.
    EXPECT_EQ(pos, 4u);  // the end
    EXPECT_EQ(ReadNumber(blanks, pos), "");

    // A leading '$' starts a hex number whose digits may be of either case; reading stops at 'g',
    // the first character that is not a hex digit.
    std::string hex = "$fF0g";
    pos = 1;
    EXPECT_EQ(ReadNumber(hex, pos), "$fF0");
    EXPECT_EQ(pos, 5u);
    std::string dollar = "$";
    pos = 1;
    EXPECT_EQ(ReadNumber(dollar, pos), "$");
    EXPECT_EQ(pos, 2u);
}

// SplitCommand removes and returns everything up to and including the first ';' outside quotes;
// with no such ';' it returns empty and leaves the buffer untouched.
TEST(RDOUtils, SplitCommand) {
    struct Case {
        const char* buffer;
        const char* command;
        const char* rest;
    } cases[] = {
        {"A0 objid=\"7\";A1", "A0 objid=\"7\";", "A1"},
        {"A1 res=\"$a;b\";", "A1 res=\"$a;b\";", ""},
        {"A1 res=\"$a\"\";b\";x", "A1 res=\"$a\"\";b\";", "x"},
        {"A1 res=\"$a;b", "", "A1 res=\"$a;b"},   // unclosed: wait for more
        {"no end", "", "no end"},
        {";;", ";", ";"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        EXPECT_EQ(SplitCommand(buffer), c.command) << c.buffer;
        EXPECT_EQ(buffer, c.rest) << c.buffer;
        // The same from an offset, behind a command taken before.
        const std::string behind = std::string("A9 ;") + c.buffer;
        // The offset form reads from start and moves start past the returned command instead of
        // shortening the string.
        size_t start = 0;
        EXPECT_EQ(SplitCommand(behind, start), "A9 ;");
        EXPECT_EQ(SplitCommand(behind, start), c.command) << c.buffer;
        EXPECT_EQ(behind.substr(start), c.rest) << c.buffer;
    }
}

TEST(RDOUtils, Quotes) {
    EXPECT_EQ(DoubleQuotes("a\"b"), "a\"\"b");
    EXPECT_EQ(DoubleQuotes("\"\""), "\"\"\"\"");
    EXPECT_EQ(DoubleQuotes(""), "");
    EXPECT_EQ(UndoubleQuotes("a\"\"b"), "a\"b");
    EXPECT_EQ(UndoubleQuotes("a\"\"\"b"), "a\"b");
    EXPECT_EQ(UndoubleQuotes("\"x\""), "\"x\"");
    // One mark survives the trip; a run of marks comes back as one.
    EXPECT_EQ(UndoubleQuotes(DoubleQuotes("say \"hi\"")), "say \"hi\"");
    EXPECT_EQ(UndoubleQuotes(DoubleQuotes("a\"\"b")), "a\"b");
}

// Each literal starts with a mark for its kind: '*' for empty, '#' for integers, '!' for single,
// '@' for double, currency and date, '%' for wide and '$' for 8-bit strings. Currency 12345 is
// written as 1.2345, Bool true as -1, and a typed reference as the value it refers to. Kinds with
// no literal give "" and set illegal.
TEST(RDOUtils, LiteralFromValue) {
    Variant intVar = Variant::I4(-8);
    struct Case {
        Variant value;
        const char* literal;
        bool illegal;
    } cases[] = {
        {Variant(), "*", false},
        {Variant::I2(-3), "#-3", false},
        {Variant::I4(2147483647), "#2147483647", false},
        {Variant::Bool(true), "#-1", false},
        {Variant::Bool(false), "#0", false},
        {Variant::UI1(255), "#255", false},
        {Variant::R4(1.5f), "!1.5", false},
        {Variant::R4(0.1f), "!0.1", false},
        {Variant::R8(0.1), "@0.1", false},
        {Variant::Cy(12345), "@1.2345", false},
        {Variant::Date(36526.5), "@36526.5", false},
        {Variant::Str(u"Root/Sites"), "%Root/Sites", false},
        {Variant::Str(u"a\"b"), "%a\"\"b", false},
        {Variant::Str8("x;y"), "$x;y", false},
        {Variant::Str8(""), "$", false},
        {Variant::TypedRef(intVar), "#-8", false},
        {Variant::Null(), "", true},
        {Variant::Error(5), "", true},
        {Variant::Marker(), "", true},
        {Variant::Unknown(nullptr), "", true},
        {Variant::OfType(VT_DECIMAL), "", true},
        {Variant::Integer(VT_I8, 1), "", true},
        {Variant::Integer(VT_UI4, 1), "", true},
        {Variant::Array({Variant::I4(1)}), "", true},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected flag proves that LiteralFromValue sets it in
        // both directions instead of leaving it as it was.
        bool illegal = !c.illegal;
        EXPECT_EQ(LiteralFromValue(c.value, illegal), c.literal) << "kind " << c.value.Type();
        EXPECT_EQ(illegal, c.illegal) << "kind " << c.value.Type();
    }
}

// Unlike LiteralFromValue, TypeMarkOf gives a mark for an error ('#') and for the marker ('^').
// Only kinds with no mark at all, such as null and arrays, give "" and set illegal.
TEST(RDOUtils, TypeMarkOf) {
    struct Case {
        Variant value;
        const char* mark;
    } cases[] = {
        {Variant(), "*"},         {Variant::I2(1), "#"},    {Variant::I4(1), "#"},
        {Variant::Error(1), "#"}, {Variant::Bool(true), "#"}, {Variant::UI1(1), "#"},
        {Variant::R4(1), "!"},    {Variant::R8(1), "@"},    {Variant::Cy(1), "@"},
        {Variant::Date(1), "@"},  {Variant::Str(u""), "$"}, {Variant::Str8(""), "$"},
        {Variant::Marker(), "^"}, {Variant::Null(), ""},    {Variant::Array({}), ""},
    };
    for (const Case& c : cases) {
        bool illegal = false;
        EXPECT_EQ(TypeMarkOf(c.value, illegal), c.mark) << "kind " << c.value.Type();
        EXPECT_EQ(illegal, std::string(c.mark).empty()) << "kind " << c.value.Type();
    }
}

// A bare mark yields I4 0, and everything after '*' is ignored. In '$' literals doubled quote
// marks collapse, so four marks in a row come back as one.
TEST(RDOUtils, ValueFromLiteral) {
    struct Case {
        const char* literal;
        Variant value;
    } cases[] = {
        {"", Variant()},
        {"#", Variant::I4(0)},
        {"!", Variant::I4(0)},
        {"@", Variant::I4(0)},
        {"#120", Variant::I4(120)},
        {"#-1", Variant::I4(-1)},
        {"#0", Variant::I4(0)},
        {"!1.5", Variant::R4(1.5f)},
        {"@-0.25", Variant::R8(-0.25)},
        {"@1e300", Variant::R8(1e300)},
        {"$", Variant::Str8("")},
        {"$a\"\"b", Variant::Str8("a\"b")},
        {"$a\"\"\"\"b", Variant::Str8("a\"b")},
        {"%Desc\r\nURL\r\n", Variant::Str(u"Desc\r\nURL\r\n")},
        {"%\xc3\xa9", Variant::Str(u"\u00e9")},
        {"*", Variant()},
        {"*ignored", Variant()},
        {"^", Variant::Marker()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValueFromLiteral(c.literal), c.value) << c.literal;

    // The platform's number conversion knows no words for NaN or infinity.
    for (const char* bad : {"?x", "x", "#abc", "#1.5", "#99999999999", "#-", "!1,5", "@1,5", "@x", "!1e99", "@nan",
                            "@NaN", "!nan", "@inf", "@-inf", "!INF", "@infinity", "@-nan", "@+inf"})
        EXPECT_THROW(ValueFromLiteral(bad), ERDOLiteralError) << bad;
    // When "&" raises the literal error, its message is expected to be empty.
    try {
        ValueFromLiteral("&");
    } catch (const ERDOLiteralError& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

// These values must read back equal to themselves, including float extremes and strings holding
// quote marks and ';'.
TEST(RDOUtils, LiteralsRoundTrip) {
    const Variant values[] = {Variant::R4(0.1f), Variant::R4(-3.4e38f), Variant::R4(1e-45f),
                              Variant::R8(1.0 / 3.0), Variant::R8(-5e-324), Variant::R8(123456789.125),
                              Variant::Str8("q\"uo;te"), Variant::Str(u"\u00fcber \"x\"")};
    for (const Variant& v : values) {
        bool illegal;
        std::string literal = LiteralFromValue(v, illegal);
        ASSERT_FALSE(illegal);
        EXPECT_EQ(ValueFromLiteral(literal), v) << literal;
    }
    bool illegal;
    // Bool and I2 have no literal kind of their own, so they come back as I4.
    EXPECT_EQ(ValueFromLiteral(LiteralFromValue(Variant::Bool(true), illegal)), Variant::I4(-1));
    EXPECT_EQ(ValueFromLiteral(LiteralFromValue(Variant::I2(7), illegal)), Variant::I4(7));
}

// Only -15, -2, -1, 1, 2 and 15 have letters of their own; every other priority, 0 included, maps
// to 'N'.
TEST(RDOUtils, PriorityLetter) {
    const std::pair<int, char> cases[] = {{-15, 'I'}, {-2, 'L'}, {-1, 'B'}, {1, 'A'}, {2, 'H'},
                                          {15, 'C'},  {3, 'N'},  {-3, 'N'}, {0, 'N'}, {100, 'N'}};
    for (auto [priority, letter] : cases)
        EXPECT_EQ(PriorityLetter(priority), letter) << priority;
}

// ErrorFromAnswer finds "error" outside quotes in any case, skips blanks, and reads the number
// after it. The word with no readable number, with a number too big to fit, or as part of a longer
// name such as ErrorCount gives 12. No word at all gives 0.
TEST(RDOUtils, ErrorTextAndErrorFromAnswer) {
    EXPECT_EQ(ErrorText(0), "");
    EXPECT_EQ(ErrorText(14), "error 14");
    struct Case {
        const char* answer;
        int error;
    } cases[] = {
        {" objid=\"7\";", 0},
        {" error 5;", 5},
        {"ERROR\t\r\n 16;", 16},
        {"eRrOr3;", 3},
        {" error;", 12},
        {" error", 12},
        {" error x;", 12},
        {" error 99999999999;", 12},
        {" res=\"$an error 5\";", 0},   // inside a quoted value
        {" ErrorCount=\"#3\";", 12},     // in a name
        {" res=\"$x\" error 7;", 7},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorFromAnswer(c.answer), c.error) << c.answer;
}

// Values may be quoted with either mark, and doubling that mark inside keeps it in the value. An
// unclosed quote yields the rest of the answer, and an unquoted value runs up to a blank or ';'. A
// name without '=' or without a value sets notFound.
TEST(RDOUtils, NamedValue) {
    struct Case {
        const char* answer;
        const char* name;
        const char* value;
        bool notFound;
    } cases[] = {
        {" objid=\"7\";", "objid", "7", false},
        {" res = \t\"#120\";", "res", "#120", false},
        {" res='$it''s';", "res", "$it's", false},
        {" res=\"$say \"\"hi\"\"\";", "res", "$say \"hi\"", false},
        {" res=\"$unclosed", "res", "$unclosed", false},
        {" res=\"$a'b\";", "res", "$a'b", false},
        {" bres=\"#1\" res=\"#2\";", "res", "#1", false},  // the first occurrence wins, even inside a longer name
        {" x=\"res=1\" res=\"#2\";", "res", "#2", false},
        {" bref1=\"#5\" bref2=\"$x\";", "bref2", "$x", false},
        {" res=7 x;", "res", "7", false},
        {" res=7;", "res", "7", false},
        {" res;", "res", "", true},
        {" res=", "res", "", true},
        {" res=  ", "res", "", true},
        {" objid=\"7\";", "res", "", true},
        {"", "res", "", true},
    };
    for (const Case& c : cases) {
        // The flag is again started from the opposite of the expected result, so the test shows
        // NamedValue writes it.
        bool notFound = !c.notFound;
        EXPECT_EQ(NamedValue(c.answer, c.name, notFound), c.value) << c.answer;
        EXPECT_EQ(notFound, c.notFound) << c.answer;
    }
}

// Whatever arrives from the peer, the readers answer without crashing.
TEST(RDOUtils, ReadersSurviveArbitraryBytes) {
    // A fixed seed and a simple linear congruential generator give the same 3000 inputs on every
    // run, so a failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // The alphabet mixes quote marks, literal marks, parts of "error", digits and blanks so that
    // the random text often hits the parsers' special cases; sizeof - 1 leaves out the closing
    // nul.
    const char alphabet[] = "\"';=$#!@%*^ errorERROR0123456789abcdefA C\r\n\t\x00\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        size_t len = next() % 40;
        for (size_t i = 0; i < len; ++i)
            text += alphabet[next() % (sizeof alphabet - 1)];
        std::string buffer = text;
        // Each non-empty result shortens the buffer, so the loop ends.
        while (!SplitCommand(buffer).empty()) {
        }
        (void)ErrorFromAnswer(text);
        bool notFound;
        (void)NamedValue(text, "res", notFound);
        (void)NamedValue(text, "", notFound);
        try {
            (void)ValueFromLiteral(text);
        } catch (const ERDOLiteralError&) {
        }
        // The start may lie up to two past the end, checking positions out of range as well.
        size_t pos = next() % (len + 3);
        SkipBlanks(text, pos);
        (void)ReadNumber(text, pos);
    }
}

} // namespace
