#pragma once
// Helpers for tests that build update sites with kelvora-mksite and run the
// command-line tools: writing and reading client trees, running a program and
// reading its output, the server's request log.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

extern char** environ;

namespace sitefixture {

// Bytes that are not all alike, so a misplaced block or piece shows.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Sets a file's modification time (seconds since 1970, UTC).
inline void SetMTime(const std::string& path, long long seconds) {
    struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

inline long long MTimeNs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Writes files below root (a folder ending with "/"), each with the time
// 2020-01-01 plus its position, so that times are known and distinct.
inline void WriteTree(const std::string& root, const std::map<std::string, std::string>& files,
                      long long baseTime = 1577836800) {
    long long t = baseTime;
    for (const auto& [rel, bytes] : files) {
        std::string path = root + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        SetMTime(path, t++);
    }
}

// The regular files below root (a folder ending with "/"), not following
// links, by relative "/"-separated path, with their bytes.
inline std::map<std::string, std::string> ReadTree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            out[std::filesystem::relative(it->path(), root).generic_string()] =
                testsupport::ReadFile(it->path().string());
    return out;
}

// The relative paths of every item below root that is not a folder (files,
// links, anything else left behind), sorted.
inline std::vector<std::string> TreeNames(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_symlink() || !it->is_directory())
            out.push_back(std::filesystem::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// The names that differ between two trees, for a readable failure; empty
// when they are equal.
inline std::string TreeDiff(const std::map<std::string, std::string>& want,
                            const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end())
            out += "  missing: " + k + "\n";
        else if (it->second != v)
            out += "  different: " + k + "\n";
    }
    for (const auto& [k, v] : got)
        if (!want.count(k))
            out += "  extra: " + k + "\n";
    return out;
}

struct TRunResult {
    int Status = -1;  // exit status, or 128 + signal
    std::string Out;  // standard output and standard error together
};

// A program started with an argument vector (never through a shell).
class TProgram {
public:
    explicit TProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e)
            envs.emplace_back(*e);
        for (const auto& e : env)
            envs.push_back(e);
        std::vector<char*> a, ev;
        for (auto& s : const_cast<std::vector<std::string>&>(argv))
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs)
            ev.push_back(s.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), ev.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~TProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0)
            close(out_);
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    // Reads what the program printed so far.
    const std::string& Output() {
        char buf[4096];
        ssize_t n;
        while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0)
            out_text_.append(buf, static_cast<size_t>(n));
        return out_text_;
    }
    void Signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // Waits for the end (the caller's test budget bounds it through ctest).
    TRunResult Wait() {
        TRunResult r;
        if (pid_ <= 0)
            return r;
        int status = 0;
        while (true) {
            Output();
            pid_t w = waitpid(pid_, &status, WNOHANG);
            if (w == pid_)
                break;
            pollfd p{out_, POLLIN, 0};
            poll(&p, 1, 20);
        }
        pid_ = -1;
        Output();
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.Out = out_text_;
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string out_text_;
};

inline TRunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    TProgram p(argv, env);
    return p.Wait();
}

inline std::string Tool(const std::string& name) { return testsupport::BinDir() + "/" + name; }

// Builds SITE from SOURCE with kelvora-mksite; returns its result.
inline TRunResult MakeSite(const std::string& source, const std::string& site,
                           const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {Tool("kelvora-mksite"), source, site, "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    return Run(argv);
}

// The GET requests in a server's log lines ("GET /a/b 200"), as "path status".
inline std::vector<std::string> Requests(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
        if (line.rfind("GET /", 0) == 0 && line.find("/__control/") == std::string::npos)
            out.push_back(line.substr(4));
    return out;
}

}  // namespace sitefixture
