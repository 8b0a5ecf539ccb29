// The window's pure pieces: the overall line, the site list, the guard
// against installing over someone else's files.
#include "app/InstallGuard.h"
#include "app/ProgressLine.h"
#include "app/SiteConfig.h"
#include "app/SiteList.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

struct LineCase {
    int total, done, hours, minutes;
    const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.total << "_" << c.done << "_" << c.hours << "h" << c.minutes << "m";
}

class OverallLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OverallLine, ReadsAsThePlayerSeesIt) {
    const auto& c = GetParam();
    EXPECT_EQ(FormatOverallLine(c.total, c.done, c.hours, c.minutes, ","), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverallLine,
    ::testing::Values(
        // The total not known yet: only the head with its three blanks.
        LineCase{0, 0, 0, 0, "Overall Progress.   "},
        // 1,234 KBytes of 56,789, 1 hour and 5 minutes left.
        LineCase{56789 * 1024, 1234 * 1024 + 1023, 1, 5,
                 "Overall Progress.   1,234 KBytes (of 56,789) Estimated Time: 1 hour. 5 minutes. "},
        LineCase{1023, 500, 0, 0, "Overall Progress.   0 KBytes (of 0) "},
        LineCase{0, 0, 1, 0, "Overall Progress.   Estimated Time: 1 hour. "},
        LineCase{0, 0, 0, 1, "Overall Progress.   Estimated Time: 1 minute. "},
        LineCase{0, 0, 3, 0, "Overall Progress.   Estimated Time: 3 hours. "},
        LineCase{2048, 1024, 0, 12, "Overall Progress.   1 KBytes (of 2) Estimated Time: 12 minutes. "},
        LineCase{2147483647, 2147483647, 0, 0, "Overall Progress.   2,097,151 KBytes (of 2,097,151) "}));

TEST(FormatThousands, GroupsWithTheGivenSeparator) {
    EXPECT_EQ(FormatThousands(0, ","), "0");
    EXPECT_EQ(FormatThousands(999, ","), "999");
    EXPECT_EQ(FormatThousands(1000, "."), "1.000");
    EXPECT_EQ(FormatThousands(1234567, "\xC2\xA0"), "1\xC2\xA0" "234\xC2\xA0" "567");
    EXPECT_EQ(FormatThousands(-1234, ","), "-1,234");
}

TEST(MarqueeCounter, PadsTheCounterToFivePlaces) {
    std::string text = MarqueeCounterText(42);
    EXPECT_EQ(text.rfind("YOUR SYSTEM NOW IS SEARCHING FOR UPDATED COMPONENTS.    42 MEGABYTES OF COMPONENTS WERE "
                         "FOUND. STARTING DOWNLOAD. ",
                         0),
              0u);
}

TEST(SiteList, NamesIgnoreCaseFirstLineWinsValueAfterFirstEquals) {
    auto lines = SplitSiteListLines("count=2\r\ndesc0=Europe\nURL0=http://a/x=1/\rDesc0=ignored\r\nurl1=http://b/");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(SiteListCount(lines), 2);
    EXPECT_EQ(SiteListValue(lines, "Desc0"), "Europe");
    EXPECT_EQ(SiteListValue(lines, "URL0"), "http://a/x=1/");
    EXPECT_EQ(SiteListValue(lines, "URL1"), "http://b/");
    EXPECT_EQ(SiteListValue(lines, "Desc1"), "");
    // A name is the whole text before the "=": "Desc" does not match "Desc0".
    EXPECT_EQ(SiteListValue(lines, "Desc"), "");
    // Read once, the values are the same.
    const TSiteListValues values(lines);
    for (const char* name : {"Desc0", "URL0", "url0", "URL1", "Desc1", "Desc", "Count"})
        EXPECT_EQ(values.Value(name), SiteListValue(lines, name)) << name;
    EXPECT_EQ(values.Sites(), 2u);  // URL0 and url1
}

TEST(SiteList, CountMissingOrNoNumberRaises) {
    EXPECT_THROW(SiteListCount({"Desc0=a"}), std::runtime_error);
    EXPECT_THROW(SiteListCount({"Count=two"}), std::runtime_error);
    EXPECT_THROW(SiteListCount({"Count="}), std::runtime_error);
    EXPECT_EQ(SiteListCount({"Count=-3"}), -3);
    EXPECT_EQ(SiteListCount({"Count=0"}), 0);
}

TEST(InstallGuard, OnlyAForeignNonEmptyFolderNeedsConsent) {
    testsupport::Sandbox box;
    // Missing and empty folders hold nothing to lose.
    EXPECT_FALSE(FolderHoldsForeignFiles(box / "missing/", "kelvora-installer"));
    box.MakeDir("empty");
    EXPECT_FALSE(FolderHoldsForeignFiles(box / "empty/", "kelvora-installer"));
    // Someone else's files.
    box.Write("photos/holiday.jpg", "jpeg");
    EXPECT_TRUE(FolderHoldsForeignFiles(box / "photos/", "kelvora-installer"));
    // An earlier installation: the client (any case), the installer.
    box.Write("old1/lumacorvane.exe", "x");
    box.Write("old1/maps/a.map", "x");
    EXPECT_FALSE(FolderHoldsForeignFiles(box / "old1/", "kelvora-installer"));
    // A lone index file proves nothing (a pass removes its own): the player's
    // files beside one were deleted without a question.
    box.Write("old2/Index.Sync", "x");
    box.Write("old2/thesis.odt", "x");
    EXPECT_TRUE(FolderHoldsForeignFiles(box / "old2/", "kelvora-installer"));
    box.MakeDir("old4/LUMACorvane.exe");  // a folder of that name is no client
    box.Write("old4/notes.txt", "x");
    EXPECT_TRUE(FolderHoldsForeignFiles(box / "old4/", "kelvora-installer"));
    box.Write("old3/Kelvora-Installer", "x");
    EXPECT_FALSE(FolderHoldsForeignFiles(box / "old3/", "kelvora-installer"));
    // The installer and what it ships with, unpacked where the game goes.
    box.Write("bundle/kelvora-installer", "x");
    box.Write("bundle/libcabs.so", "x");
    box.Write("bundle/libThreadRegistry.so", "x");
    EXPECT_FALSE(FolderHoldsForeignFiles(box / "bundle/", "kelvora-installer"));
    // The installer among the player's downloads is no earlier installation.
    box.Write("downloads/kelvora-installer", "x");
    box.Write("downloads/tax-return.pdf", "x");
    EXPECT_TRUE(FolderHoldsForeignFiles(box / "downloads/", "kelvora-installer"));
}

TEST(SiteConfig, BuiltInSitesAreHttpsAndRetiredOnesAreKnownUnderEitherScheme) {
    EXPECT_EQ(std::string(SiteConfig::DefaultSite).rfind("https://", 0), 0u);
    for (const char* retired : SiteConfig::RetiredSites)
        EXPECT_EQ(std::string(retired).rfind("https://", 0), 0u) << retired;
    struct {
        const char* site;
        bool retired;
    } cases[] = {
        {"https://update.lumacorvane.net/luma/", true},
        {"http://update.lumacorvane.net/luma/", true},  // as older installations stored it
        {"http://www.lumacorvane.net/luma/", true},
        {"https://patch.kelvora-online.net/luma/", true},
        {"update.lumacorvane.net/luma/", false},
        {"ftp://update.lumacorvane.net/luma/", false},
        {"https://update.lumacorvane.net/luma/x/", false},
        {"https://update.kelvora-online.net/luma/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SiteConfig::IsRetiredSite(c.site), c.retired) << c.site;
}
