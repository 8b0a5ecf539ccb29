#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Sandbox.h"
#include "tests/support/EnvGuard.h"

using testsupport::ReadFile;
using testsupport::Sandbox;

using testsupport::EnvGuard;

namespace {

const char* const kSettingsKey = "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\";
const char* const kTestLangKey = "\\SOFTWARE\\Kelvora Online Team\\Kelvora Online Test\\Client\\System";

TEST(SettingsStore, PathComesFromTheEnvironment) {
    EnvGuard a("KELVORA_REGISTRY"), b("XDG_CONFIG_HOME"), c("HOME");
    setenv("HOME", "/home/player", 1);
    unsetenv("KELVORA_REGISTRY");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsStorePath(), "/home/player/.config/kelvora/registry.reg");
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(SettingsStorePath(), "/home/player/.config/kelvora/registry.reg");
    setenv("XDG_CONFIG_HOME", "/xdg/", 1);
    EXPECT_EQ(SettingsStorePath(), "/xdg/kelvora/registry.reg");
    setenv("KELVORA_REGISTRY", "/private/store.reg", 1);
    EXPECT_EQ(SettingsStorePath(), "/private/store.reg");
    EXPECT_EQ(TRegistry().StoreFile(), "/private/store.reg");
}

TEST(SettingsStore, WritesReadBackThroughAnotherObject) {
    Sandbox box;
    std::string file = box / "cfg/kelvora/registry.reg";  // the folder does not exist yet
    {
        TRegistry reg(file);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "/games/Kelvora Online/");
        reg.WriteString("DefaultSite", "http://127.0.0.1:8080/luma/");
        reg.WriteString("DSAddr", "dir \"quoted\" C:\\back\\slash");
        reg.WriteInteger("DSPort", 1111);
        reg.WriteInteger("Negative", -2);
        reg.WriteBool("Mp3Music", true);
        reg.WriteString("Lines", "one\ntwo\r\n");
    }
    TRegistry reg(file);
    EXPECT_FALSE(reg.IsOpen());
    // Keys and values ignore case; the path needs no leading or closing "\".
    ASSERT_TRUE(reg.OpenKeyReadOnly("SOFTWARE\\kelvora online team\\KELVORA ONLINE\\client\\system"));
    EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\kelvora online team\\KELVORA ONLINE\\client\\system");
    EXPECT_EQ(reg.ReadString("path"), "/games/Kelvora Online/");
    EXPECT_EQ(reg.ReadString("DefaultSite"), "http://127.0.0.1:8080/luma/");
    EXPECT_EQ(reg.ReadString("DSAddr"), "dir \"quoted\" C:\\back\\slash");
    EXPECT_EQ(reg.ReadInteger("DSPORT"), 1111);
    EXPECT_EQ(reg.ReadInteger("Negative"), -2);
    EXPECT_TRUE(reg.ReadBool("Mp3Music"));
    EXPECT_EQ(reg.ReadString("Lines"), "one\ntwo\r\n");
    EXPECT_TRUE(reg.ValueExists("mp3music"));
    EXPECT_FALSE(reg.ValueExists("CDInstall"));

    std::string text = ReadFile(file);
    EXPECT_EQ(text.rfind("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"DSPort\"=dword:00000457\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Mp3Music\"=dword:00000001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"DSAddr\"=\"dir \\\"quoted\\\" C:\\\\back\\\\slash\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Lines\"=hex(1):6f,6e,65,0a,74,77,6f,0d,0a,00\n"), std::string::npos) << text;
}

TEST(SettingsStore, MissingValuesAndWrongTypesRaise) {
    Sandbox box;
    TRegistry reg(box / "registry.reg");
    EXPECT_THROW(reg.ReadString("Path"), ERegistryException);  // no key open
    EXPECT_THROW(reg.WriteString("Path", "x"), ERegistryException);
    ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
    EXPECT_EQ(reg.ReadString("Path"), "");                      // absent text reads empty
    EXPECT_THROW(reg.ReadInteger("DSPort"), ERegistryException);
    EXPECT_THROW(reg.ReadBool("CDInstall"), ERegistryException);
    reg.WriteString("CDInstall", "1");
    reg.WriteInteger("LangId", 7);
    EXPECT_THROW(reg.ReadBool("CDInstall"), ERegistryException);
    EXPECT_THROW(reg.ReadString("LangId"), ERegistryException);
    EXPECT_THROW(reg.WriteString("bad\nname", "x"), ERegistryException);
}

TEST(SettingsStore, OpenKeyCreatesOnlyWhenAsked) {
    Sandbox box;
    std::string file = box / "registry.reg";
    TRegistry reg(file);
    EXPECT_FALSE(reg.OpenKey(kSettingsKey, false));
    EXPECT_FALSE(reg.OpenKeyReadOnly(kSettingsKey));
    EXPECT_FALSE(testsupport::Exists(file));  // looking creates nothing
    ASSERT_TRUE(reg.OpenKey(kTestLangKey, true));
    // The language key of the test root and the settings key are different keys;
    // parents of an existing key exist.
    EXPECT_FALSE(reg.KeyExists(kSettingsKey));
    EXPECT_TRUE(reg.KeyExists("\\software\\kelvora online team"));
    EXPECT_FALSE(reg.KeyExists("\\software\\kelvora"));
    reg.WriteString("LangId", "07");

    // A relative path opens below the open key.
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvora Online Team", false));
    ASSERT_TRUE(reg.OpenKey("Kelvora Online Test\\Client\\System", false));
    EXPECT_EQ(reg.ReadString("LangId"), "07");

    ASSERT_TRUE(reg.OpenKeyReadOnly(kTestLangKey));
    EXPECT_THROW(reg.WriteString("LangId", "1"), ERegistryException);
    EXPECT_THROW(reg.DeleteValue("LangId"), ERegistryException);
    EXPECT_EQ(reg.ReadString("LangId"), "07");

    ASSERT_TRUE(reg.OpenKey(kTestLangKey, true));  // already there: the file is not touched
    EXPECT_EQ(ReadFile(file), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvora Online Team\\Kelvora Online Test\\Client\\System]\n"
                              "\"LangId\"=\"07\"\n");
}

TEST(SettingsStore, AStoreThatCannotBeWrittenFailsQuietlyOnOpen) {
    Sandbox box;
    // The folder of the store is a file: nothing can be created there, even as root.
    box.Write("blocked", "a file");
    TRegistry reg(box / "blocked/kelvora/registry.reg");
    EXPECT_FALSE(reg.OpenKey(kSettingsKey, true));
    EXPECT_FALSE(reg.KeyExists(kSettingsKey));

    // A store that is a folder cannot be read: the open fails, reads fall back.
    box.MakeDir("folder.reg");
    TRegistry dir(box / "folder.reg");
    EXPECT_FALSE(dir.OpenKey(kSettingsKey, true));
}

// A store kept elsewhere through a symbolic link is written where the link
// leads; the link was replaced by a file, and its target kept the old values.
TEST(SettingsStore, AStoreThatIsALinkIsWrittenWhereItLeads) {
    Sandbox box;
    const std::string real = box.MakeDir("real") + "registry.reg";
    {
        TRegistry reg(real);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "/old/");
    }
    const std::string link = box.MakeDir("cfg") + "registry.reg";
    std::filesystem::create_symlink("../real/registry.reg", link);
    {
        TRegistry reg(link);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "/new/");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    TRegistry check(real);
    ASSERT_TRUE(check.OpenKeyReadOnly(kSettingsKey));
    EXPECT_EQ(check.ReadString("Path"), "/new/");
}

// Run as root in the player's home (a command under sudo that keeps HOME),
// the store and what is made for it stay the player's: they became root's,
// and the player's own runs could no longer read or lock the store.
TEST(SettingsStore, WrittenAsRootTheStoreStaysItsOwners) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Sandbox box;
    const uid_t player = 65534;
    const std::string home = box.MakeDir("home");
    ASSERT_EQ(::chown(home.c_str(), player, player), 0);
    const std::string store = home + ".config/kelvora/registry.reg";
    {
        TRegistry reg(store);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "/games/");
    }
    auto ownerOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_uid;
    };
    for (const std::string& made : {home + ".config", home + ".config/kelvora", store, store + ".lock"})
        EXPECT_EQ(ownerOf(made), player) << made;

    // An existing store keeps its owner and mode through a write.
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    {
        TRegistry reg(store);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString("Path", "/other/");
    }
    EXPECT_EQ(ownerOf(store), player);
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SettingsStore, WritingOneValueKeepsEverythingElse) {
    Sandbox box;
    std::string file = box.Write("registry.reg",
        "REGEDIT4\r\n"
        "\r\n"
        "; a comment somebody wrote\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
        "\"Keep\"=\"me\"\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]\r\n"
        "\"PATH\"=\"/old/\"\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other Game]\r\n"
        "\"Path\"=\"/other/\"\r\n");
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey(kSettingsKey, false));
    EXPECT_EQ(reg.ReadString("Path"), "/old/");
    EXPECT_THROW(reg.ReadString("Blob"), ERegistryException);
    reg.WriteString("Path", "/new/");
    reg.WriteString("DefaultSite", "http://127.0.0.1/luma/");
    EXPECT_EQ(ReadFile(file),
        "REGEDIT4\r\n"
        "\r\n"
        "; a comment somebody wrote\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
        "\"Keep\"=\"me\"\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]\r\n"
        "\"PATH\"=\"/new/\"\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"DefaultSite\"=\"http://127.0.0.1/luma/\"\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other Game]\r\n"
        "\"Path\"=\"/other/\"\r\n");

    EXPECT_TRUE(reg.DeleteValue("blob"));
    EXPECT_FALSE(reg.DeleteValue("blob"));
    EXPECT_TRUE(reg.DeleteKey("\\Software\\Other Game"));
    ASSERT_TRUE(reg.OpenKey("\\Software", false));
    EXPECT_FALSE(reg.KeyExists("\\Software\\Other Game"));
    EXPECT_TRUE(reg.KeyExists("\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System"));
}

TEST(SettingsStore, AWriterThatDiedLeavesNothingBehind) {
    Sandbox box;
    // What a writer killed between its temporary file and the rename leaves.
    std::string file = box.Write("registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\K]\n\"Path\"=\"/old/\"\n");
    box.Write("registry.reg.tmp.4242.0", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\K]\n\"Path\"=\"/ne");
    box.Write("other.reg.tmp.1.0", "not ours");
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey("\\Software\\K", false));
    EXPECT_EQ(reg.ReadString("Path"), "/old/");
    reg.WriteString("Path", "/new/");
    EXPECT_FALSE(testsupport::Exists(box / "registry.reg.tmp.4242.0"));
    EXPECT_TRUE(testsupport::Exists(box / "other.reg.tmp.1.0"));
    EXPECT_EQ(reg.ReadString("Path"), "/new/");
}

TEST(SettingsStore, HandDamagedFileNeverCrashesAndLosesNothing) {
    Sandbox box;
    const std::string damaged =
        "not the header\n"
        "\"Orphan\"=\"before any key\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]\n"
        "\"Path\"=\"/games/kelvora/\"\n"
        "garbage \x01\x02 line\n"
        "\"DSPort\"=dword:12345678901\n"
        "\"DefaultSite\"=\"http://unclosed\n"
        "\"CDInstall\"=dword:zz\n"
        "\"Bytes\"=hex:0g\n"
        "=\"no name\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Broken header\n"
        "\"Hidden\"=\"under a broken header\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online Test\\Client\\System]\n"
        "\"LangId\"=\"7\"\n"
        "[]\n"
        "\"Mp3Music\"=dword:00000001\n";
    std::string file = box.Write("registry.reg", damaged);
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKey(kSettingsKey, false));
    EXPECT_EQ(reg.ReadString("Path"), "/games/kelvora/");
    // Values whose data did not parse exist but never read: callers fall back.
    for (const char* name : {"DSPort", "DefaultSite", "CDInstall", "Bytes"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(reg.ValueExists(name));
        EXPECT_THROW(reg.ReadString(name), ERegistryException);
        EXPECT_THROW(reg.ReadInteger(name), ERegistryException);
    }
    EXPECT_FALSE(reg.ValueExists("Orphan"));
    EXPECT_FALSE(reg.KeyExists("\\Software\\Broken header"));

    // The next write replaces the damaged value it names and keeps every other line.
    reg.WriteInteger("DSPort", 1111);
    reg.WriteBool("Mp3Music", false);
    EXPECT_EQ(reg.ReadInteger("DSPort"), 1111);
    std::string after = ReadFile(file);
    EXPECT_EQ(after.rfind("REGEDIT4\n\nnot the header\n", 0), 0u) << after;
    std::string expected = damaged;
    expected.replace(expected.find("\"DSPort\"=dword:12345678901"), 26, "\"DSPort\"=dword:00000457");
    expected.insert(expected.find("[HKEY_LOCAL_MACHINE\\Software\\Broken header"), "\"Mp3Music\"=dword:00000000\n");
    EXPECT_EQ(after, "REGEDIT4\n\n" + expected);
    ASSERT_TRUE(reg.OpenKey(kTestLangKey, false));
    EXPECT_EQ(reg.ReadString("LangId"), "7");
}

// The file cut at every byte, as a copy or a crash of another program could
// leave it: nothing crashes, the values whose lines are whole still read, the
// others do not read as something else, and a write keeps what was there.
TEST(SettingsStore, HalfWrittenFileAtEveryLength) {
    const std::string header = "[HKEY_LOCAL_MACHINE\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System]";
    // whole: how much of the file a value needs to read; a byte list needs its
    // line end, since a shorter list would parse too.
    struct Value { std::string line, whole, name; bool isText; std::string text; int32_t number; };
    const std::vector<Value> values = {
        {"\"Path\"=\"/games/Kelvora Online/\"", "\"Path\"=\"/games/Kelvora Online/\"", "Path", true, "/games/Kelvora Online/", 0},
        {"\"DSPort\"=dword:00000457", "\"DSPort\"=dword:00000457", "DSPort", false, "", 1111},
        {"\"DSAddr\"=hex(1):61,62,00", "\"DSAddr\"=hex(1):61,62,00\n", "DSAddr", true, "ab", 0},
        {"\"CDInstall\"=dword:00000000", "\"CDInstall\"=dword:00000000", "CDInstall", false, "", 0},
        // Bytes go on over a second line: cut after the first, the value must
        // not take in the line a write puts after it.
        {"\"Motd\"=hex(1):61,62,\\\n  63,00", "\"Motd\"=hex(1):61,62,\\\n  63,00\n", "Motd", true, "abc", 0},
    };
    std::string full = "REGEDIT4\n\n" + header + "\n";
    for (const Value& v : values)
        full += v.line + "\n";

    Sandbox box;
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string part = full.substr(0, cut);
        std::string file = box.Write("registry.reg", part);
        TRegistry reg(file);
        bool keyWhole = part.find(header) != std::string::npos;
        ASSERT_EQ(reg.OpenKey(kSettingsKey, false), keyWhole);
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        auto check = [&] {
            for (const Value& v : values) {
                if (keyWhole && part.find(v.whole) != std::string::npos) {
                    if (v.isText) {
                        EXPECT_EQ(reg.ReadString(v.name), v.text) << v.name;
                    } else {
                        EXPECT_EQ(reg.ReadInteger(v.name), v.number) << v.name;
                    }
                } else {
                    EXPECT_THROW(reg.ReadInteger(v.name), ERegistryException) << v.name;
                    if (reg.ValueExists(v.name)) {
                        EXPECT_THROW(reg.ReadString(v.name), ERegistryException) << v.name;
                    }
                }
            }
        };
        check();
        reg.WriteString("DefaultSite", "http://127.0.0.1/luma/");
        EXPECT_EQ(reg.ReadString("DefaultSite"), "http://127.0.0.1/luma/");
        check();
    }
}

// Two processes write into the same key at once, each many times: every
// write of both lands, because each is a read-modify-write under the lock.
TEST(SettingsStore, ConcurrentWritersInTwoProcessesLoseNothing) {
    Sandbox box;
    std::string file = box / "shared/registry.reg";
    const int kWrites = 60;
    std::vector<pid_t> children;
    for (char who : {'A', 'B'}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                TRegistry reg(file);
                if (!reg.OpenKey(kSettingsKey, true))
                    _exit(2);
                for (int i = 0; i < kWrites; ++i) {
                    reg.WriteInteger(std::string(1, who) + std::to_string(i), i);
                    reg.WriteString(std::string("Last") + who, std::to_string(i));
                }
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    TRegistry reg(file);
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSettingsKey));
    for (char who : {'A', 'B'}) {
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(reg.ReadInteger(std::string(1, who) + std::to_string(i)), i);
        EXPECT_EQ(reg.ReadString(std::string("Last") + who), std::to_string(kWrites - 1));
    }
    EXPECT_EQ(reg.GetValueNames().size(), 2u * kWrites + 2);
    // Only the store and its lock file remain: no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(box / "shared"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

} // namespace
