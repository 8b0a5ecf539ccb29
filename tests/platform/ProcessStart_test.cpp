#include "platform/ProcessStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Sandbox.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/WaitFor.h"

using testsupport::ReadFile;
using testsupport::Sandbox;

using testsupport::EnvGuard;

namespace {

const char* const kRecordVar = "KELVORA_TEST_RECORD_ARGS";

// A copy of this test program serves as the native client: started with
// KELVORA_TEST_RECORD_ARGS set, it writes its argument vector there (each
// argument followed by a NUL) before the tests begin, and ends.
const bool recorderRan = [] {
    const char* out = std::getenv(kRecordVar);
    if (!out || !*out)
        return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream args;
    args << in.rdbuf();
    std::ofstream(out, std::ios::binary) << args.str();
    _exit(0);
}();

std::vector<std::string> SplitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\0', i);
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Starts program, waits for it and returns its recorded argument vector.
std::vector<std::string> RunAndRecord(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& record) {
    EnvGuard guard(kRecordVar);
    setenv(kRecordVar, record.c_str(), 1);
    pid_t pid = -1;
    int rc = StartProcess(program, args, &pid);
    EXPECT_EQ(rc, 0) << strerror(rc);
    if (rc != 0)
        return {};
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return SplitNul(ReadFile(record));
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Arguments that a shell would split, expand or act on.
const std::vector<std::string> kAwkwardArgs = {
    "http://127.0.0.1:8080/luma/", "NORMAL", "two words", "\"quoted\"", "$HOME", "*", "; touch pwned", "",
    "back\\slash", "new\nline"};

// The update delivers the client in lower case and without an execute mode.
TEST(ProcessStart, NativeClientFoundIgnoringCaseGetsExecuteBitAndItsArguments) {
    Sandbox box;
    const std::string folder = box.MakeDir("Nuvex \"Team\" $HOME/Kelvora Online");
    const std::string client = folder + "lumacorvane.exe";
    {
        std::ifstream self("/proc/self/exe", std::ios::binary);
        std::ofstream(client, std::ios::binary) << self.rdbuf();
    }
    ASSERT_EQ(chmod(client.c_str(), 0644), 0);

    std::vector<std::string> expected = {client};
    expected.insert(expected.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
    EXPECT_EQ(RunAndRecord(folder + "LUMACorvane.exe", kAwkwardArgs, box / "record"), expected);
    EXPECT_EQ(ModeOf(client), 0744u);
    EXPECT_FALSE(testsupport::Exists(folder + "pwned"));
    EXPECT_FALSE(testsupport::Exists(box / "pwned"));
}

TEST(ProcessStart, ScriptFoundIgnoringCaseRunsByItsInterpreter) {
    Sandbox box;
    const std::string record = box / "record";
    const std::string script = box.Write("Client/run.sh",
        "#!/usr/bin/python3\n"
        "import os, sys\n"
        "open(os.environ['KELVORA_TEST_RECORD_ARGS'], 'wb').write(b''.join(a.encode('utf-8', 'surrogateescape') + b'\\0' for a in sys.argv))\n");
    ASSERT_EQ(chmod(script.c_str(), 0600), 0);
    std::vector<std::string> expected = {script};
    expected.insert(expected.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
    EXPECT_EQ(RunAndRecord(box / "CLIENT/Run.SH", kAwkwardArgs, record), expected);
    EXPECT_EQ(ModeOf(script), 0700u);
}

TEST(ProcessStart, WindowsClientRunsThroughWineFromThePath) {
    Sandbox box;
    EnvGuard path("PATH");
    const std::string client = box.Write("game/LUMACorvane.exe", std::string("MZ\x90\0\3\0\0\0", 8));
    ASSERT_EQ(chmod(client.c_str(), 0644), 0);

    // No wine: the start fails as an unknown format would, and nothing runs.
    setenv("PATH", (box / "nowhere").c_str(), 1);
    EXPECT_EQ(StartProcess(box / "game/lumacorvane.exe", {"site", "NORMAL"}), ENOEXEC);

    const std::string wine = box.Write("bin/wine",
        "#!/usr/bin/python3\n"
        "import os, sys\n"
        "open(os.environ['KELVORA_TEST_RECORD_ARGS'], 'wb').write(b''.join(a.encode() + b'\\0' for a in sys.argv))\n");
    ASSERT_EQ(chmod(wine.c_str(), 0755), 0);
    // A relative PATH entry is passed over even when it would hold a "wine".
    setenv("PATH", ("relative/bin::" + box.Path() + "bin").c_str(), 1);
    EXPECT_EQ(RunAndRecord(box / "game/lumacorvane.exe", {"http://127.0.0.1/luma/", "NORMAL"}, box / "record"),
              (std::vector<std::string>{wine, client, "http://127.0.0.1/luma/", "NORMAL"}));
    EXPECT_EQ(ModeOf(client), 0644u);  // a Windows program is not made executable
}

TEST(ProcessStart, FailedStartsGiveTheirErrorNumber) {
    Sandbox box;
    EXPECT_EQ(StartProcess(box / "missing/LUMACorvane.exe", {"site", "NORMAL"}), ENOENT);
    EXPECT_EQ(StartProcess("", {}), ENOENT);
    EXPECT_EQ(StartProcess(box.MakeDir("folder"), {}), EISDIR);

    // Text that is no program is never handed to a shell, even when executable.
    const std::string text = box.Write("text.exe", "touch " + box.Path() + "ran-by-a-shell\n");
    ASSERT_EQ(chmod(text.c_str(), 0755), 0);
    EXPECT_EQ(StartProcess(text, {}), ENOEXEC);
    // Nor is it made executable when it is not.
    const std::string plain = box.Write("plain.exe", "data");
    EXPECT_EQ(StartProcess(plain, {}), EACCES);
    EXPECT_EQ(ModeOf(plain) & 0111, 0u);
    // A shell started by either call would be a child of this process: every
    // child has ended (and none is left) before the file is looked for.
    testsupport::WaitFor([] {
        int status = 0;
        return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    });
    EXPECT_FALSE(testsupport::Exists(box / "ran-by-a-shell"));
}

// A client program that is a link of the player's to a file elsewhere runs
// as it is, but its target's mode is not the updater's to change.
TEST(ProcessStart, ClientReachedThroughALinkKeepsItsTargetsMode) {
    Sandbox box;
    const std::string outside = box.MakeDir("elsewhere") + "client";
    {
        std::ifstream self("/proc/self/exe", std::ios::binary);
        std::ofstream(outside, std::ios::binary) << self.rdbuf();
    }
    const std::string folder = box.MakeDir("Kelvora Online");
    ASSERT_EQ(symlink(outside.c_str(), (folder + "LUMACorvane.exe").c_str()), 0);

    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    EXPECT_EQ(StartProcess(folder + "LUMACorvane.exe", {"site", "NORMAL"}), EACCES);
    EXPECT_EQ(ModeOf(outside), 0644u);

    ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
    EXPECT_EQ(RunAndRecord(folder + "LUMACorvane.exe", {"site"}, box / "record"),
              (std::vector<std::string>{folder + "LUMACorvane.exe", "site"}));
}

TEST(ProcessStart, ChildStartsInTheGivenFolderWithoutOurDescriptors) {
    Sandbox box;
    const std::string script = box.Write("probe",
        "#!/usr/bin/python3\n"
        "import os\n"
        "open(os.environ['KELVORA_TEST_RECORD_ARGS'], 'w').write(os.getcwd() + '\\n' + ' '.join(sorted(os.listdir('/proc/self/fd'))))\n");
    // Deliberately without O_CLOEXEC, as a careless library might leave one.
    int opened = open(script.c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(dup2(opened, 100), 100);
    close(opened);
    EnvGuard guard(kRecordVar);
    setenv(kRecordVar, (box / "record").c_str(), 1);
    pid_t pid = -1;
    ASSERT_EQ(StartProcess(script, {}, &pid, box.MakeDir("work")), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(100);
    std::string record = ReadFile(box / "record");
    size_t eol = record.find('\n');
    ASSERT_NE(eol, std::string::npos) << record;
    EXPECT_EQ(record.substr(0, eol + 1), box.Path() + "work\n");
    std::istringstream fds(record.substr(eol + 1));
    for (std::string fd; fds >> fd;)
        EXPECT_NE(fd, "100");
}

} // namespace
