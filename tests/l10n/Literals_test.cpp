#include "l10n/Literals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <system_error>

#include "tests/support/Sandbox.h"

namespace {

// Each test starts from an empty table: a load of an empty file empties it.
class Literals : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.Write("translations/99/Literals.tln", "");
        SetLiteralsFolder(sandbox.Path() + "translations/");
        LoadLiterals(99);
    }
    void Load(const std::string& text, int lang = 0) {
        sandbox.Write("translations/" + std::to_string(lang) + "/Literals.tln", text);
        LoadLiterals(lang);
    }
    testsupport::Sandbox sandbox;
};

} // namespace

TEST_F(Literals, WithoutATableEveryLookUpGivesItsDefault) {
    LoadLiterals(7);  // no such file
    EXPECT_EQ(GetLiteral(LitCorvane5), " hour. ");
    EXPECT_EQ(GetLiteral("synchro1", "Done"), "Done");
}

TEST_F(Literals, LookUps) {
    Load("CORVANE3=Geschaetzte Zeit: \r\n"
         "corvane5=\r\n"
         "corvane5=second line loses\r\n"
         "synchro1=Fertig\r\n"
         "synchro1=Doppelt\r\n"
         "corvane1=a=b==c\r\n"
         "corvane2 = blank\r\n"
         "corvane4= Stunden. \r\n"
         "corvane6\r\n"
         "=no id\r\n");
    struct Case {
        const char* id;
        const char* expected;
    } cases[] = {
        {"corvane3", "Geschaetzte Zeit: "},  // ids ignore case
        {"Corvane3", "Geschaetzte Zeit: "},
        {"corvane5", " hour. "},             // empty text falls back, even with a later duplicate
        {"synchro1", "Fertig"},              // the first duplicate wins
        {"corvane1", "a=b==c"},              // the text is everything behind the first "="
        {"corvane2", " KBytes (of "},        // "corvane2 " is another id
        {"corvane4", " Stunden. "},          // blanks in the text are kept
        {"corvane6", " minutes. "},          // a line without "=" is no entry
    };
    for (const auto& c : cases) {
        std::string def;
        for (const auto& lit : AllLiterals)
            if (std::string(lit.Id) == c.id)
                def = lit.Default;
        EXPECT_EQ(GetLiteral(c.id, def), c.expected) << c.id;
    }
    EXPECT_EQ(GetLiteral("", "x"), "no id");
}

TEST_F(Literals, LineBreaksOfEveryKindAndNulEndsTheText) {
    Load(std::string("synchro1=one\rsynchro2=two\nsynchro3=three\r\n\r\nsynchro4=four\0synchro5=five\n", 66));
    EXPECT_EQ(GetLiteral(LitSynchro1), "one");
    EXPECT_EQ(GetLiteral(LitSynchro2), "two");
    EXPECT_EQ(GetLiteral(LitSynchro3), "three");
    EXPECT_EQ(GetLiteral(LitSynchro4), "four");
    EXPECT_EQ(GetLiteral(LitSynchro5), "Decompressing ");
}

TEST_F(Literals, ReadAsUtf8WhenValidElseAsLatin1) {
    struct Case {
        const char* how;
        std::string file;
        const char* corvane9;
        const char* corvane8;
    } cases[] = {
        {"UTF-8", "corvane9=Caf\xC3\xA9 \xE2\x82\xAC\ncorvane8=Espa\xC3\xB1" "a\n", "Caf\xC3\xA9 \xE2\x82\xAC",
         "Espa\xC3\xB1" "a"},
        {"Latin-1", "corvane9=Caf\xE9\ncorvane8=Espa\xF1" "a\n", "Caf\xC3\xA9", "Espa\xC3\xB1" "a"},
        // One byte that UTF-8 cannot hold makes the whole file Latin-1.
        {"mixed", "corvane9=Caf\xC3\xA9\ncorvane8=Espa\xF1" "a\n", "Caf\xC3\x83\xC2\xA9", "Espa\xC3\xB1" "a"},
        // Only the text before a NUL counts.
        {"UTF-8 up to a NUL", std::string("corvane9=Caf\xC3\xA9\n") + '\0' + "\xE9", "Caf\xC3\xA9", "Could not create directory."},
    };
    for (const auto& c : cases) {
        Load(c.file);
        EXPECT_EQ(GetLiteral(LitCorvane9), c.corvane9) << c.how;
        EXPECT_EQ(GetLiteral(LitCorvane8), c.corvane8) << c.how;
    }
}

TEST_F(Literals, FolderWithOrWithoutClosingSlashFindsTheSameFile) {
    sandbox.Write("tl/3/Literals.tln", "corvane9=Fehler\n");
    for (std::string folder : {sandbox.Path() + "tl", sandbox.Path() + "tl/"}) {
        LoadLiterals(99);
        SetLiteralsFolder(folder);
        EXPECT_EQ(GetLiteralsFolder(), sandbox.Path() + "tl/");
        SetLiteralsFolder(folder);
        LoadLiterals(3);
        EXPECT_EQ(GetLiteral(LitCorvane9), "Fehler") << folder;
        SetLiteralsFolder(sandbox.Path() + "translations/");
    }
    SetLiteralsFolder("");
    EXPECT_EQ(GetLiteralsFolder(), "");
}

TEST_F(Literals, FileAndFoldersAreFoundIgnoringCase) {
    // As the update lays them out: names in lower case.
    sandbox.Write("cache/translations/2/literals.tln", "corvane9=Fehler\n");
    SetLiteralsFolder(sandbox.Path() + "Cache/translations/");
    LoadLiterals(2);
    EXPECT_EQ(GetLiteral(LitCorvane9), "Fehler");
}

TEST_F(Literals, LoadingAMissingLanguageKeepsTheEarlierTable) {
    Load("corvane9=Fehler\n", 1);
    LoadLiterals(2);
    EXPECT_EQ(GetLiteral(LitCorvane9), "Fehler");
    Load("corvane8=Kein Ordner\n", 4);  // a new table replaces the old one entirely
    EXPECT_EQ(GetLiteral(LitCorvane9), "Error");
    EXPECT_EQ(GetLiteral(LitCorvane8), "Kein Ordner");
}

TEST_F(Literals, AFolderNamedLikeTheFileCountsAsMissing) {
    Load("corvane9=Fehler\n", 1);
    sandbox.MakeDir("translations/5/Literals.tln");
    EXPECT_NO_THROW(LoadLiterals(5));
    EXPECT_EQ(GetLiteral(LitCorvane9), "Fehler");
}

TEST_F(Literals, AnUnreadableFileEmptiesTheTableAndRaises) {
    Load("corvane9=Fehler\n", 1);
    // A file that exists and opens but fails on reading, whoever runs the test:
    // the process's own memory file, whose first page is never mapped.
    sandbox.MakeDir("translations/6");
    std::string path = sandbox.Path() + "translations/6/Literals.tln";
    ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0);
    EXPECT_THROW(LoadLiterals(6), std::system_error);
    EXPECT_EQ(GetLiteral(LitCorvane9), "Error");
}
