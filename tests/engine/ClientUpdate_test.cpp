/*
 * Tests the client-update helpers. ExcludeClientFiles puts the running program's name and the
 * client's own files, upper-cased, into the Files exclusion list, and LoadExclusions then makes
 * IsExcludedFile match them. The fixture wraps each test in InitExclusions and DoneExclusions so
 * the lists start empty. Further tests check that the two pass builders join site and folder
 * paths, and that LoadClientLiterals switches texts per language folder.
 */
#include "engine/ClientUpdate.h"

#include <gtest/gtest.h>

#include "engine/Exclusions.h"
#include "l10n/Literals.h"
#include "tests/support/Sandbox.h"

namespace {

class ClientExclusionsTest : public ::testing::Test {
protected:
    void SetUp() override { InitExclusions(); }
    void TearDown() override { DoneExclusions(); }

    // The values of the files list, in order.
    static std::vector<std::string> Values() {
        std::vector<std::string> out;
        for (const auto& [name, value] : ExclusionLines(TExclusionList::Files))
            out.push_back(value);
        return out;
    }

    testsupport::Sandbox box;
};

const std::vector<std::string> kUpperNames = {"KELVORA-INSTALLER", "CABS.DLL",   "THREADREGISTRY.DLL",
                                              "UNINSTAL.DAT",      "DIDAV18.EXE", "LIBCABS.SO",
                                              "LIBTHREADREGISTRY.SO", "KELVORA-SYNC"};

TEST_F(ClientExclusionsTest, BothProgramsAndTheirLibrariesSurviveAPass) {
    // "kelvora-installer" upper-cased equals the first built-in name, so nothing is added and the
    // list is the built-in one alone.
    ExcludeClientFiles("kelvora-installer");
    EXPECT_EQ(Values(), kUpperNames);
    LoadExclusions(box.Path());
    for (const auto& name : ClientExcludedNames())
        EXPECT_TRUE(IsExcludedFile("sub/" + name)) << name;
    EXPECT_FALSE(IsExcludedFile("readme.txt"));
}

TEST_F(ClientExclusionsTest, ARenamedProgramIsAddedFirst) {
    // A name that is not among the built-in ones goes in front of them, upper-cased.
    ExcludeClientFiles("kelvora-installer-1.2");
    std::vector<std::string> expected = {"KELVORA-INSTALLER-1.2"};
    expected.insert(expected.end(), kUpperNames.begin(), kUpperNames.end());
    EXPECT_EQ(Values(), expected);
}

TEST_F(ClientExclusionsTest, AnEmptyProgramNameProtectsNothingMore) {
    // The empty string is a substring of every path.
    ExcludeClientFiles("");
    // The empty name is not added, so readme.txt stays unprotected.
    EXPECT_EQ(Values(), kUpperNames);
    LoadExclusions(box.Path());
    EXPECT_FALSE(IsExcludedFile("readme.txt"));
}

TEST(ClientPasses, TheClientTreeThenTheBuildingImages) {
    const std::string site = "http://127.0.0.1:8080/luma/", folder = "/home/p/Kelvora Online/";
    // The client pass appends "client/" to the site, and the images pass adds
    // "cache/BuildingImages/" under both source and destination.
    const TUpdatePass client = ClientPass(site, folder);
    EXPECT_EQ(client.Source, "http://127.0.0.1:8080/luma/client/");
    EXPECT_EQ(client.Dest, "/home/p/Kelvora Online/");
    const TUpdatePass images = BuildingImagesPass(site, folder);
    EXPECT_EQ(images.Source, "http://127.0.0.1:8080/luma/client/cache/BuildingImages/");
    EXPECT_EQ(images.Dest, "/home/p/Kelvora Online/cache/BuildingImages/");
}

TEST(ClientLiterals, LoadsTheClientFoldersTable) {
    testsupport::Sandbox box;
    EXPECT_EQ(TranslationsFolder(box.Path()), box.Path() + "Cache/translations/");
    box.Write("Cache/translations/3/Literals.tln", "synchro1=Fertig\r\n");
    box.Write("Cache/translations/99/Literals.tln", "");
    // Language 3's table sets synchro1 to "Fertig".
    LoadClientLiterals(TranslationsFolder(box.Path()), 3);
    EXPECT_EQ(GetLiteral(LitSynchro1), "Fertig");
    // Back to the built-in texts for the tests that follow.
    LoadClientLiterals(TranslationsFolder(box.Path()), 99);
    // Language 99's file is empty, and loading it brings back the built-in "Done".
    EXPECT_EQ(GetLiteral(LitSynchro1), "Done");
}

}  // namespace
