/*
 * Spawns a Python test server with its standard output on a pipe and reads that pipe without
 * blocking until the server prints its port. Everything else the server prints is kept as log
 * lines. The constructor, LogLines and Stop share the pipe descriptor, the child's pid and a
 * buffer holding a partial line. Stop resets both the pid and the descriptor to -1, so the
 * destructor can call it again after an explicit Stop.
 */
#include "tests/support/TestServer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

// A set, non-empty environment variable wins; otherwise the path compiled into the build is used.
std::string SourceDir() {
    const char* env = std::getenv("KELVORA_SOURCE_DIR");
    return env && *env ? env : KELVORA_SOURCE_DIR;
}

std::string BinDir() {
    const char* env = std::getenv("KELVORA_BIN_DIR");
    return env && *env ? env : KELVORA_BIN_DIR;
}

TestServer::TestServer(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"python3", "-u", SourceDir() + "/tests/servers/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Only the child keeps a write end, so reads see end of file once the server exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
    }
    out_ = fds[0];
    // Non-blocking, so LogLines returns only what has already arrived.
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::vector<std::string> early;
    // Ends on the port, on the 15-second deadline, or when the child exits before announcing it.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        poll(&p, 1, 100);
        for (auto& line : LogLines()) {
            // Only the first "PORT " line counts: "PORT 8123" gives 8123 through atoi after the
            // five-character prefix.
            if (port_ == 0 && line.rfind("PORT ", 0) == 0)
                port_ = std::atoi(line.c_str() + 5);
            else
                early.push_back(line);
        }
        int status;
        // Reaped here, so Stop will not signal a pid that is already gone.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
    }
    if (port_ == 0) {
        Stop();
        throw std::runtime_error("test server " + script + " did not start");
    }
    // LogLines emptied lines_ on each call, so the lines seen before the port become the first
    // ones the next LogLines returns.
    lines_ = std::move(early);
}

TestServer::~TestServer() { Stop(); }

std::string TestServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> TestServer::LogLines() {
    if (out_ >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            // Zero or less covers an empty pipe, end of file and errors alike.
            if (n <= 0)
                break;
            pending_.append(buf, static_cast<size_t>(n));
        }
        size_t pos;
        // A trailing line without its newline stays in pending_ until a later call completes it.
        while ((pos = pending_.find('\n')) != std::string::npos) {
            lines_.push_back(pending_.substr(0, pos));
            pending_.erase(0, pos + 1);
        }
    }
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

void TestServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // SIGTERM gets up to 200 × 10 ms = 2 s before SIGKILL and a blocking wait.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

} // namespace testsupport
