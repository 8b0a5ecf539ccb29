/*
 * Tests the desktop shortcuts: GetShellFolderPath finds the programs folder from XDG_DATA_HOME or
 * HOME, CreateShellLink writes a ".desktop" entry where a ".lnk" name is asked for, and
 * DesktopEntryText builds or refuses the entry text. The written entries are read back by a small
 * parser of the tests' own, so a writer fault is not hidden by a matching reader fault. The last
 * test, when gio is installed, has GLib launch a written entry.
 */
#include "platform/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/ProcessStart.h"
#include "tests/support/Sandbox.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/WaitFor.h"

using testsupport::ReadFile;
using testsupport::Sandbox;

using testsupport::EnvGuard;

namespace {

// A reader of desktop entries written from the rules of the format (string
// escapes first, then the quoting of Exec arguments, then "%%"), independent
// of the writer.
std::string UnescapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A backslash before s, n, t or r gives a blank, newline, tab or return; before anything
        // else it gives that character; a backslash at the very end is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) {
            char c = v[++i];
            out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::vector<std::string> ParseExec(const std::string& value) {
    std::string s = UnescapeValue(value);
    std::vector<std::string> args;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') { ++i; continue; }
        std::string arg;
        if (s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Inside quotes a backslash drops out only before these four characters, so a path
                // backslash costs four in the file: "\\\\" unescapes to "\\", and the quoting
                // turns that into one.
                if (s[i] == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos)
                    ++i;
                arg += s[i++];
            }
            // The index then steps past the closing quote; with no closing quote the failure is
            // reported and the loop still ends.
            EXPECT_LT(i, s.size()) << "unclosed quote in " << value;
            ++i;
        } else {
            while (i < s.size() && s[i] != ' ')
                arg += s[i++];
        }
        std::string plain;
        for (size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] == '%') {
                // Only "%%" may appear, read as one "%"; any other "%" would be a field code that
                // a launcher replaces.
                EXPECT_TRUE(k + 1 < arg.size() && arg[k + 1] == '%') << "field code in " << value;
                ++k;
            }
            plain += arg[k];
        }
        args.push_back(plain);
    }
    return args;
}

std::string Key(const std::string& entry, const std::string& key) {
    // The leading newline keeps the group header and longer key names that end in the same text
    // from matching.
    size_t at = entry.find("\n" + key + "=");
    if (at == std::string::npos)
        return "<missing>";
    // Skips the newline and the "=" to reach the value; on the last line with no newline the value
    // runs to the end.
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(Shell, ProgramsFolderFollowsXdgDataHome) {
    EnvGuard a("XDG_DATA_HOME"), b("HOME");
    setenv("HOME", "/home/player", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(GetShellFolderPath(CSIDL_PROGRAMS), "/home/player/.local/share/applications/");
    setenv("XDG_DATA_HOME", "not/absolute", 1);
    EXPECT_EQ(GetShellFolderPath(CSIDL_PROGRAMS), "/home/player/.local/share/applications/");
    setenv("XDG_DATA_HOME", "/data/", 1);
    // The number 2 gives the same folder as CSIDL_PROGRAMS, and an unknown id gives an empty path.
    EXPECT_EQ(GetShellFolderPath(2), "/data/applications/");
    EXPECT_EQ(GetShellFolderPath(0x1234), "");
}

TEST(Shell, ShortcutIsADesktopEntryInTheProgramsFolder) {
    Sandbox box;
    EnvGuard a("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", (box / "data").c_str(), 1);
    // As the installation makes it: the sub-folder first, then the ".lnk" link.
    std::string folder = GetShellFolderPath(CSIDL_PROGRAMS) + "Kelvora Online/";
    // The sub-folder does not exist yet, and the link is not written.
    EXPECT_FALSE(CreateShellLink("/x/kelvora-installer", "Kelvora Online", folder + "Kelvora Online.lnk"));
    box.MakeDir("data/applications/Kelvora Online");
    const std::string target = "/home/player/Games/Nuvex Team/Kelvora Online/kelvora-installer";
    ASSERT_TRUE(CreateShellLink(target, "Kelvora Online", folder + "Kelvora Online.lnk"));
    // The ".lnk" name is swapped for ".desktop", in either case of letters.
    EXPECT_FALSE(testsupport::Exists(folder + "Kelvora Online.lnk"));
    EXPECT_EQ(ReadFile(box / "data/applications/Kelvora Online/Kelvora Online.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Kelvora Online\n"
              "Comment=Kelvora Online\n"
              "Exec=\"/home/player/Games/Nuvex Team/Kelvora Online/kelvora-installer\"\n"
              "Terminal=false\n"
              "Icon=kelvora-installer\n"
              "Categories=Game;\n");
    // Written again over the old one.
    ASSERT_TRUE(CreateShellLink(target + "2", "Kelvora Online", folder + "Kelvora Online.LNK"));
    EXPECT_EQ(ParseExec(Key(ReadFile(folder + "Kelvora Online.desktop"), "Exec")), std::vector<std::string>{target + "2"});
}

TEST(Shell, AwkwardFolderNamesNeitherBreakNorInjectIntoExec) {
    struct Case { std::string target, exec; };
    const std::vector<Case> cases = {
        {"/g/it's \"quoted\"/k", "\"/g/it's \\\\\"quoted\\\\\"/k\""},
        {"/g/100% $HOME %f/k", "/usr/bin/env \"/g/100%% \\\\$HOME %%f/k\""},
        {"/g/back\\slash/k", "\"/g/back\\\\\\\\slash/k\""},
        {"/g/`id`;rm -rf ~|&<>*?#()[]{}'/k", "\"/g/\\\\`id\\\\`;rm -rf ~|&<>*?#()[]{}'/k\""},
        {"/g/new\nline\ttab\rret/k", "\"/g/new\\nline\\ttab\\rret/k\""},
        {" /g/ blanks at the ends ", "\" /g/ blanks at the ends \""},
        {"/g/Kelvora Online \xC3\xA9t\xC3\xA9/k", "\"/g/Kelvora Online \xC3\xA9t\xC3\xA9/k\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string entry = DesktopEntryText(c.target, "Kelvora Online");
        ASSERT_FALSE(entry.empty());
        EXPECT_EQ(Key(entry, "Exec"), c.exec);
        std::vector<std::string> argv{c.target};
        // A target holding "%" is expected to start through /usr/bin/env, as the expected Exec
        // value of that case shows.
        if (c.target.find('%') != std::string::npos)
            argv.insert(argv.begin(), "/usr/bin/env");
        EXPECT_EQ(ParseExec(Key(entry, "Exec")), argv);
        // Every key on its own line: nothing of the path spills into another key.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 9);
    }
    // Blanks at the ends become "\s" and a newline becomes "\n" in other keys as well.
    EXPECT_EQ(Key(DesktopEntryText("/k", " Two\nlines "), "Name"), "\\sTwo\\nlines\\s");
}

TEST(Shell, TextsADesktopEntryCannotHoldAreRefused) {
    Sandbox box;
    // A control character, an embedded NUL (the length 9 keeps it), bytes that are not valid
    // UTF-8, and an empty path are each refused.
    for (const std::string& bad : {std::string("/g/bell\a/k"), std::string("/g/nul\0/k", 9), std::string("/g/\xff\xfe/k"),
                                   std::string("/g/\xC0\xAF/k"), std::string()}) {
        EXPECT_EQ(DesktopEntryText(bad, "Kelvora Online"), "");
        EXPECT_FALSE(CreateShellLink(bad, "Kelvora Online", box / "k.desktop"));
    }
    // A control character in the name is refused too, and no file is left by any refused call.
    EXPECT_FALSE(CreateShellLink("/k", "esc\x1b", box / "k.desktop"));
    EXPECT_FALSE(testsupport::Exists(box / "k.desktop"));
}

// GLib's own desktop-entry reader starts the entry's program with the path
// intact.
TEST(Shell, GlibLaunchesTheEntryWithThePathIntact) {
    std::string gio = FindOnPath("gio");
    if (gio.empty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    Sandbox box;
    const std::string folder = box.MakeDir("Nuvex \"Team\" $HOME `id` back\\slash; it's 100% %f/Kelvora Online");
    const std::string record = box / "record";
    // The sandbox prefix is cut off because Write takes a path relative to the sandbox.
    const std::string target = box.Write(folder.substr(box.Path().size()) + "kelvora-installer",
        "#!/usr/bin/python3\nimport sys\nopen(" "'" + record + "', 'w').write('\\n'.join(sys.argv))\n");
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_TRUE(CreateShellLink(target, "Kelvora Online", box / "Kelvora Online.lnk"));
    pid_t pid = -1;
    ASSERT_EQ(StartProcess(gio, {"launch", box / "Kelvora Online.desktop"}, &pid), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // gio can end before the program it launched has written its record.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !ReadFile(record).empty(); }));
    // The record holding only the path shows the program got its own path intact and no other
    // argument.
    EXPECT_EQ(ReadFile(record), target);
}

} // namespace
