#pragma once
// Helpers for the hostile-site, fault and bad-input tests: a sandbox laid out
// as a player's disk (the client folder among other folders), snapshots of
// everything outside the client folder, hand-made index files and cabinets,
// and kelvora-sync run as a program with its standard output and error kept
// apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/engine/IndexWriter.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"
#include "tests/support/SiteFixture.h"

extern char** environ;

namespace hostile {

namespace fs = std::filesystem;

// Every item below root, not following links, described by type, size, time,
// content (files) or target (links). Paths in prune (relative to root, "/"
// separated, without a closing "/") are left out with everything below them.
inline std::map<std::string, std::string> Snapshot(const std::string& root,
                                                   const std::vector<std::string>& prune = {}) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        bool skip = false;
        for (const auto& p : prune)
            if (rel == p || rel.rfind(p + "/", 0) == 0)
                skip = true;
        if (skip) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) {
            out[rel] = "vanished";
            continue;
        }
        // A folder's own time and size change with what is added or removed
        // in it, which the entries themselves show.
        std::string d = std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode))
            d += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            d += " -> " + fs::read_symlink(it->path(), ec).string();
        else if (S_ISREG(st.st_mode))
            d += " " + testsupport::ReadFile(it->path().string());
        out[rel] = d;
    }
    return out;
}

// Names that differ between two snapshots, for a readable failure.
inline std::string Diff(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end())
            out += "  removed: " + k + "\n";
        else if (it->second != v)
            out += "  changed: " + k + "\n";
    }
    for (const auto& [k, v] : after)
        if (!before.count(k))
            out += "  added: " + k + "\n";
    return out;
}

struct TResult {
    int Status = -1;  // exit status, or 128 + signal
    std::string Out, Err;
    long MaxRssKiB = 0;
};

// A program started with fork and exec (an argument vector, no shell), its
// standard output and error read apart. fileSizeLimit > 0 sets RLIMIT_FSIZE
// in the child, as a full disk would stop its writes.
class TChild {
public:
    TChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, long long fileSizeLimit = 0) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> envs;
        for (char** p = environ; *p; ++p)
            envs.emplace_back(*p);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<std::string> args = argv;
        std::vector<char*> a, ev;
        for (auto& s : args)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs)
            ev.push_back(s.data());
        ev.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            if (fileSizeLimit > 0) {
                struct rlimit rl = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            execve(a[0], a.data(), ev.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out_ = o[0];
        err_ = e[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    }
    ~TChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    void Drain() {
        char buf[4096];
        ssize_t n;
        while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0)
            r_.Out.append(buf, static_cast<size_t>(n));
        while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0)
            r_.Err.append(buf, static_cast<size_t>(n));
    }
    // Whether the program has ended (then Wait returns at once).
    bool Ended() {
        if (pid_ <= 0)
            return true;
        Drain();
        int status = 0;
        struct rusage ru {};
        pid_t w = wait4(pid_, &status, WNOHANG, &ru);
        if (w != pid_)
            return false;
        Finish(status, ru);
        return true;
    }
    // Waits for the end; ctest's budget for the test bounds it.
    TResult Wait() {
        while (!Ended()) {
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            poll(p, 2, 20);
        }
        return r_;
    }

private:
    void Finish(int status, const struct rusage& ru) {
        pid_ = -1;
        Drain();
        r_.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r_.MaxRssKiB = ru.ru_maxrss;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    TResult r_;
};

// The player's disk in a sandbox:
//   home/client/      the client folder that kelvora-sync brings up to date
//   home/sibling/     another folder beside it, with files
//   home/notes.txt    a file beside it
//   outside/          what the links in the client folder point to
//   site/             the update site (site/client/ is the tree)
//   registry.reg      the settings store
class THostileTest : public ::testing::Test {
protected:
    THostileTest() {
        sitefixture::WriteTree(box.Path(), {{"home/sibling/keep.txt", "sibling"},
                                            {"home/sibling/deep/keep.bin", std::string(100, '\x01')},
                                            {"home/notes.txt", "notes"},
                                            {"outside/target.txt", "target"},
                                            {"outside/dir/inner.txt", "inner"}});
        fs::create_directories(client);
        fs::create_directories(site + "client");
    }

    // Everything in the sandbox except the client folder.
    std::map<std::string, std::string> Outside() { return Snapshot(box.Path(), {"home/client"}); }

    std::vector<std::string> Env() const { return {"KELVORA_REGISTRY=" + box.Path() + "registry.reg"}; }

    TResult Sync(const std::string& url, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {sitefixture::Tool("kelvora-sync"), "--site", url, "--dir", client,
                                         "--no-images"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        TChild child(argv, Env());
        return child.Wait();
    }

    // Writes a file of the site's tree (below site/client/).
    void SiteFile(const std::string& rel, const std::string& bytes) {
        sitefixture::WriteTree(site + "client/", {{rel, bytes}});
    }

    testsupport::Sandbox box;
    std::string client = box.Path() + "home/client/";
    std::string site = box.Path() + "site/";
};

// A file entry of the site's time.
inline enginetest::IndexEntry File(const std::string& name, int32_t size, const std::string& archive = "") {
    return {name, enginetest::kSiteTime, size, archive, 0};
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A real cabinet (made by gcab, uncompressed) holding one member under any
// name, also names gcab itself would not write: the member is stored under a
// placeholder of the same length, which is then replaced in the cabinet's
// file header (the header carries no checksum).
inline bool MakeCabinet(const std::string& cab, const std::string& member, const std::string& bytes,
                        const std::string& stage) {
    std::string placeholder(member.size(), 'q');
    fs::create_directories(stage);
    WriteBytes(stage + "/" + placeholder, bytes);
    std::string cmd = "cd '" + stage + "' && gcab -c '" + cab + "' " + placeholder + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return false;
    std::string data = testsupport::ReadFile(cab);
    size_t at = data.find(placeholder + '\0');
    if (at == std::string::npos)
        return false;
    data.replace(at, member.size(), member);
    WriteBytes(cab, data);
    return true;
}

}  // namespace hostile
