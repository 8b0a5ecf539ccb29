/*
 * Checks the exclusion lists: names the application registers, and the [wildcards], [directories]
 * and [files] sections of an exclude.ini read from a task's folder. Each test starts from
 * InitExclusions plus seven registered names and ends with DoneExclusions, so LoadExclusions and
 * the IsExcluded and MatchesWildcard queries always run between the two. Registered names get keys
 * of the form regexcept followed by a counter, and later loads can keep or replace lines by those
 * keys.
 */
#include "engine/Exclusions.h"

#include <gtest/gtest.h>

#include "tests/support/Sandbox.h"

namespace {

class ExclusionsTest : public ::testing::Test {
protected:
    // Each test sees exactly seven file lines, but their counter keys may continue from earlier
    // tests in the same process.
    void SetUp() override {
        InitExclusions();
        // The program's own names, as the application registers them.
        for (const char* n : {"kelvora-installer", "cabs.dll", "ThreadRegistry.dll", "uninstal.dat", "DiDav18.EXE",
                              "libcabs.so", "libThreadRegistry.so"})
            AddExcludedFile(n);
    }
    void TearDown() override { DoneExclusions(); }
    testsupport::Sandbox box_;
};

TEST_F(ExclusionsTest, BuiltInNamesAreUpperCasedSubstrings) {
    auto lines = ExclusionLines(TExclusionList::Files);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].second, "CABS.DLL");
    EXPECT_EQ(lines[1].first.rfind("regexcept", 0), 0u);
    // Counter names are distinct and grow by one.
    int first = std::stoi(lines[0].first.substr(9));
    EXPECT_EQ(lines[6].first, "regexcept" + std::to_string(first + 6));

    LoadExclusions(box_.Path());  // no exclude.ini
    EXPECT_TRUE(IsExcludedFile("SUB/cabs.dll"));
    // A registered name matches anywhere in the path and in any case, so "mycabs.dll.old" is
    // excluded while the shorter "cabs.dl" is not.
    EXPECT_TRUE(IsExcludedFile("mycabs.dll.old"));
    EXPECT_TRUE(IsExcludedFile("libcabs.so"));
    EXPECT_FALSE(IsExcludedFile("cabs.dl"));
    EXPECT_FALSE(MatchesWildcard("index.sync"));
    EXPECT_FALSE(IsExcludedFolder(box_.Path() + "Maps"));
}

TEST_F(ExclusionsTest, ExcludeIniSectionsAndWindowsPaths) {
    box_.Write("exclude.ini",
               "[wildcards]\n"
               "logs=*.log\n"
               "idx=index.s*\n"
               "bad=[oops\n"
               "[directories]\n"
               "a=MAPS\\CUSTOM\n"
               "b=saves\n"
               "[files]\n"
               "k=USER.INI\n"
               "lower=system.ini\n");
    LoadExclusions(box_.Path());

    EXPECT_TRUE(MatchesWildcard("Debug.LOG"));
    EXPECT_TRUE(MatchesWildcard("sub/old.log"));  // checked as sub\old.log
    EXPECT_TRUE(MatchesWildcard("index.sync"));
    EXPECT_FALSE(MatchesWildcard("index.midx"));
    EXPECT_FALSE(MatchesWildcard("[oops"));      // an invalid mask matches nothing

    EXPECT_TRUE(IsExcludedFolder(box_.Path() + "Maps/Custom"));
    EXPECT_TRUE(IsExcludedFolder(box_.Path() + "maps/custom/deeper"));
    EXPECT_FALSE(IsExcludedFolder(box_.Path() + "Saves"));  // lower-case value never matches

    EXPECT_TRUE(IsExcludedFile("System/User.ini"));
    // Values in [files] are compared as written, so the lower-case "system.ini" excludes nothing,
    // like "saves" above.
    EXPECT_FALSE(IsExcludedFile("System/System.ini"));
}

TEST_F(ExclusionsTest, ReloadKeepsRegexceptNamesOnly) {
    box_.Write("one/exclude.ini",
               "[files]\n"
               "regexcept0=REPLACED.DLL\n"
               "myregexcept=KEEPME.TXT\n"
               "plain=DROPME.TXT\n"
               "[wildcards]\n"
               "w=*.tmp\n");
    auto lines = ExclusionLines(TExclusionList::Files);
    // Read before loading, to learn whether this process's counter started in this test.
    const std::string firstName = lines[0].first;

    LoadExclusions(box_.Path() + "one/");
    EXPECT_TRUE(IsExcludedFile("keepme.txt"));
    EXPECT_TRUE(IsExcludedFile("dropme.txt"));
    EXPECT_TRUE(MatchesWildcard("a.tmp"));
    if (firstName == "regexcept0") {
        // This process registered its first name in this test: the key replaces it.
        EXPECT_TRUE(IsExcludedFile("replaced.dll"));
        EXPECT_FALSE(IsExcludedFile("kelvora-installer"));
    }

    // A second task's folder without exclude.ini: the first folder's rules go,
    // lines named with "regexcept" stay.
    LoadExclusions(box_.Path() + "two/");
    EXPECT_TRUE(IsExcludedFile("keepme.txt"));
    EXPECT_FALSE(IsExcludedFile("dropme.txt"));
    EXPECT_FALSE(MatchesWildcard("a.tmp"));
    // The registered names keep their regexcept keys, so they survive every reload.
    EXPECT_TRUE(IsExcludedFile("cabs.dll"));
}

TEST_F(ExclusionsTest, EmptyValueDeletesTheLineOfThatName) {
    auto lines = ExclusionLines(TExclusionList::Files);
    const std::string name = lines[1].first;  // holds CABS.DLL
    // Written in another case: names compare ignoring case.
    std::string upper = name;
    for (auto& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    box_.Write("exclude.ini", "[files]\n" + upper + "=\n");
    LoadExclusions(box_.Path());
    EXPECT_FALSE(IsExcludedFile("cabs.dll"));
    // Seven registered lines less the deleted one.
    EXPECT_EQ(ExclusionLines(TExclusionList::Files).size(), 6u);
}

} // namespace
