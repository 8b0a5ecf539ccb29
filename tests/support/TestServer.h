#pragma once
// Starts one of the Python test servers of tests/servers/ on a free port of
// 127.0.0.1 and stops it with the object. The server prints "PORT <n>" on
// its first line of standard output once it listens.
#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

class TestServer {
public:
    // script: a file name under tests/servers/ (e.g. "http_server.py");
    // args: further command-line arguments for it.
    explicit TestServer(const std::string& script, const std::vector<std::string>& args = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string Url() const;
    // Further lines the server printed so far on standard output (its log),
    // read without blocking.
    std::vector<std::string> LogLines();
    void Stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string pending_;
    std::vector<std::string> lines_;
};

std::string SourceDir();  // the repository's root, without the closing "/"
std::string BinDir();     // where the programs and libraries are built

} // namespace testsupport
