#include "platform/ProcessStart.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CasePath.h"

extern char** environ;

namespace {

enum class Format { Native, Windows, Other };

// Reads the first bytes of the file and, for a native program, gives its
// owner the execute bit; a program reached through a symbolic link is the
// player's own file, perhaps outside the client folder, and keeps its mode.
// Returns 0 or the error number.
int Inspect(const std::string& path, Format& format) {
    struct stat link {};
    const bool throughLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    }
    unsigned char head[4] = {};
    ssize_t n;
    do
        n = ::read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    if ((n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!'))
        format = Format::Native;
    else if (n >= 2 && head[0] == 'M' && head[1] == 'Z')
        format = Format::Windows;
    else
        format = Format::Other;
    int result = 0;
    if (format == Format::Native && !(st.st_mode & S_IXUSR) && !throughLink && ::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0)
        result = errno;
    ::close(fd);
    return result;
}

} // namespace

std::string FindOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos)
            j = list.size();
        std::string dir = list.substr(i, j - i);
        i = j + 1;
        // A relative entry ("" or ".") would run whatever lies in the current folder.
        if (dir.empty() || dir[0] != '/')
            continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

int StartProcess(const std::string& program, const std::vector<std::string>& args, pid_t* pid,
                 const std::string& workingDir) {
    if (program.empty())
        return ENOENT;
    std::string path = ResolveCasePath(program);
    Format format = Format::Other;
    if (int e = Inspect(path, format))
        return e;

    std::vector<std::string> argv;
    std::string executable = path;
    if (format == Format::Windows) {
        executable = FindOnPath("wine");
        if (executable.empty())
            return ENOEXEC;
        argv.push_back(executable);
    }
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int e = posix_spawnattr_init(&attr))
        return e;
    if (int e = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return e;
    }
    // The child is a program of its own: it must not inherit our blocked or
    // ignored signals, our terminal's session or our descriptors (the
    // settings store's lock, sockets).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    int result = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (result == 0)
        result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0 && !workingDir.empty())
        result = posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    pid_t child = -1;
    if (result == 0)
        result = posix_spawn(&child, executable.c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (result == 0 && pid)
        *pid = child;
    return result;
}
