/*
 * Tests reading the client settings from a store whose file the KELVORA_REGISTRY variable names.
 * The fixture points that variable at a sandbox file before each test. Its two Write helpers put
 * text or DWORD values under kClientSettingsKey, and the tests read them back through the Read
 * functions. The checks cover defaults with no store, text-only reads, the 1..64 connections
 * range, rate parsing and ParseLanguageId.
 */
#include "engine/ClientSettings.h"

#include <gtest/gtest.h>

#include <climits>

#include "engine/SiteTrust.h"
#include "engine/SyncTasks.h"
#include "platform/SettingsStore.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/Sandbox.h"

namespace {

class ClientSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("KELVORA_REGISTRY", registry.c_str(), 1); }

    void Write(const std::string& name, const std::string& text) {
        TRegistry reg(registry);
        // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes
        // on after a failed open.
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.WriteString(name, text);
    }
    void Write(const std::string& name, int32_t dword) {
        TRegistry reg(registry);
        ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
        reg.WriteInteger(name, dword);
    }

    testsupport::Sandbox box;
    testsupport::EnvGuard env{"KELVORA_REGISTRY"};
    // This initializer calls box.Path(), which works only because box is declared above it and is
    // therefore built first.
    std::string registry = box.Path() + "registry.reg";
};

// Reading settings must not create the store file.
TEST_F(ClientSettingsTest, WithoutAStoreEveryValueHasItsDefaultAndNothingIsCreated) {
    EXPECT_EQ(ReadClientSetting("DefaultSite"), "");
    EXPECT_EQ(ReadConnectionsSetting(), kDefaultConnections);
    EXPECT_EQ(ReadLimitRateSetting(), 0);
    EXPECT_EQ(ReadSiteKeyFile(), "");
    EXPECT_FALSE(testsupport::Exists(registry));
}

// "DefaultSite" is stored as a DWORD and reads as empty, so ReadClientSetting returns only text
// values. "LangId" is never written and reads as empty too.
TEST_F(ClientSettingsTest, TextValuesAreReadAndADwordReadsAsMissing) {
    Write("Path", "/home/player/Kelvora Online/");
    Write("DefaultSite", 5);
    Write(kSiteKeyFileValue, "/etc/kelvora/site.pub");
    EXPECT_EQ(ReadClientSetting("Path"), "/home/player/Kelvora Online/");
    EXPECT_EQ(ReadClientSetting("DefaultSite"), "");
    EXPECT_EQ(ReadClientSetting("LangId"), "");
    EXPECT_EQ(ReadSiteKeyFile(), "/etc/kelvora/site.pub");
    // Another key holds none of them.
    EXPECT_EQ(ReadClientSetting("Path", "\\Software\\Elsewhere\\"), "");
}

// A parsed value of 0 means refused. In that case n keeps its -1 and ReadConnectionsSetting falls
// back to d. "07" gives 7, but "064" and "65" are refused, as are signs, spaces and trailing
// characters.
TEST_F(ClientSettingsTest, ConnectionsAsTextOrDwordWithinOneToSixtyFour) {
    const int d = kDefaultConnections;
    // As text, the form --connections takes; 0: refused, the default.
    const struct {
        const char* text;
        int parsed;
    } texts[] = {
        {"1", 1},  {"64", 64}, {"07", 7},  {"0", 0},  {"65", 0},  {"064", 0},
        {"-1", 0}, {" 5", 0},  {"+5", 0},  {"5x", 0}, {"abc", 0}, {"", 0},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        int n = -1;
        EXPECT_EQ(ParseConnections(c.text, n), c.parsed != 0);
        EXPECT_EQ(n, c.parsed != 0 ? c.parsed : -1);
        Write("Connections", c.text);
        EXPECT_EQ(ReadConnectionsSetting(), c.parsed != 0 ? c.parsed : d);
    }
    const struct {
        int32_t value;
        int expected;
    } dwords[] = {{12, 12}, {64, 64}, {1, 1}, {0, d}, {65, d}, {-3, d}, {INT32_MAX, d}};
    for (const auto& c : dwords) {
        SCOPED_TRACE("DWORD " + std::to_string(c.value));
        Write("Connections", c.value);
        EXPECT_EQ(ReadConnectionsSetting(), c.expected);
    }
}

// A k suffix multiplies by 1024 and M by 1024*1024, so "1.5M" gives 1536*1024. Negative or
// unparsable text gives 0, meaning no cap. A DWORD value is ignored.
TEST_F(ClientSettingsTest, LimitRateInTheOptionsFormElseNoCap) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {{"512k", 512 * 1024}, {"1.5M", 1536 * 1024}, {"2048", 2048}, {"0", 0},
                 {"fast", 0},          {"-5K", 0},            {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write("LimitRate", c.text);
        EXPECT_EQ(ReadLimitRateSetting(), c.expected);
    }
    Write("LimitRate", 4096);
    EXPECT_EQ(ReadLimitRateSetting(), 0);
}

// Leading whitespace and a sign are accepted, but trailing characters, hex and anything beyond
// INT_MAX are refused. On refusal id keeps its 12345, and "" reads as 0.
TEST(ParseLanguageId, ReadsAsTheWindowAlwaysHas) {
    const struct {
        const char* text;
        bool ok;
        int id;
    } cases[] = {
        {"", true, 0},          {"0", true, 0},        {"7", true, 7},
        {"07", true, 7},        {" 7", true, 7},       {"\t3", true, 3},
        {"+7", true, 7},        {"-2", true, -2},      {"2147483647", true, INT_MAX},
        {"7 ", false, 0},       {"abc", false, 0},     {"   ", false, 0},
        {"+", false, 0},        {"-", false, 0},       {"+-7", false, 0},
        {"0x10", false, 0},     {"2147483648", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        int id = 12345;
        EXPECT_EQ(ParseLanguageId(c.text, id), c.ok);
        EXPECT_EQ(id, c.ok ? c.id : 12345);
    }
}

}  // namespace
