#pragma once
// Helpers for tests against the RDO directory test server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rdo/WinSockRDOConnection.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitFor.h"

// A fresh connection to 127.0.0.1:port, not yet connected.
inline ComPtr<TWinSockRDOConnection> NewConnection(int port, const std::u16string& server = u"127.0.0.1") {
    ComPtr<TWinSockRDOConnection> c(new TWinSockRDOConnection("DS"));
    ComPtr<IRDOConnectionSetup> setup = QueryAs<IRDOConnectionSetup>(static_cast<IRDOConnection*>(c.Get()),
                                                                     IID_IRDOConnectionSetup);
    OleCheck(setup->SetServer(server));
    OleCheck(setup->SetPort(port));
    return c;
}

inline bool ConnectIt(TWinSockRDOConnection* c, int timeOut) {
    bool ok = false;
    OleCheck(c->Connect(timeOut, ok));
    return ok;
}

// Whole-text match where "*" stands for any run of characters and "{n}" for
// one or more decimal digits; everything else is literal.
inline bool LineMatches(const std::string& pattern, const std::string& text, size_t p = 0, size_t t = 0) {
    while (p < pattern.size()) {
        if (pattern[p] == '*') {
            for (size_t k = t; k <= text.size(); ++k)
                if (LineMatches(pattern, text, p + 1, k))
                    return true;
            return false;
        }
        if (pattern.compare(p, 3, "{n}") == 0) {
            size_t k = t;
            while (k < text.size() && text[k] >= '0' && text[k] <= '9')
                ++k;
            for (size_t end = k; end > t; --end)
                if (LineMatches(pattern, text, p + 3, end))
                    return true;
            return false;
        }
        if (t >= text.size() || text[t] != pattern[p])
            return false;
        ++p;
        ++t;
    }
    return t == text.size();
}

// Collects the server's log lines until one matches `pattern` (see
// LineMatches) or the budget runs out.
class ServerLog {
public:
    explicit ServerLog(testsupport::TestServer& server) : server_(server) {}
    bool WaitForLine(const std::string& pattern, std::chrono::milliseconds budget = std::chrono::seconds(10)) {
        return testsupport::WaitFor(
            [&] {
                for (auto& l : server_.LogLines())
                    lines_.push_back(l);
                for (auto& l : lines_)
                    if (LineMatches(pattern, l))
                        return true;
                return false;
            },
            budget);
    }
    // How many lines so far match `pattern`.
    size_t Count(const std::string& pattern) {
        for (auto& l : server_.LogLines())
            lines_.push_back(l);
        return static_cast<size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return LineMatches(pattern, l); }));
    }
    // The QUERY lines so far, without the leading "QUERY ".
    std::vector<std::string> Queries() {
        for (auto& l : server_.LogLines())
            lines_.push_back(l);
        std::vector<std::string> out;
        for (auto& l : lines_)
            if (l.rfind("QUERY ", 0) == 0)
                out.push_back(l.substr(6));
        return out;
    }

private:
    testsupport::TestServer& server_;
    std::vector<std::string> lines_;
};

// A plain listening socket on 127.0.0.1 whose accepted connections are read
// to the end on a thread of their own; a test answers on them by hand.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        for (auto& slot : received_) {
            std::lock_guard<std::mutex> g(slot->lock);
            if (!slot->closed)
                ::shutdown(slot->fd, SHUT_RDWR);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        for (auto& t : readers_)
            t.join();
    }
    int Port() const { return port_; }
    // Accepts one connection (blocking) and reads it on a thread into the
    // next slot of Received().
    void AcceptAndRead() {
        int c = ::accept(fd_, nullptr, nullptr);
        ASSERT_GE(c, 0);
        received_.emplace_back(std::make_unique<Slot>());
        Slot* slot = received_.back().get();
        slot->fd = c;
        readers_.emplace_back([c, slot] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> g(slot->lock);
                slot->bytes.append(buf, static_cast<size_t>(n));
            }
            std::lock_guard<std::mutex> g(slot->lock);
            ::close(c);
            slot->closed = true;
        });
    }
    size_t Size(size_t i) {
        std::lock_guard<std::mutex> g(received_[i]->lock);
        return received_[i]->bytes.size();
    }
    std::string Bytes(size_t i) {
        std::lock_guard<std::mutex> g(received_[i]->lock);
        return received_[i]->bytes;
    }
    bool Closed(size_t i) { return received_[i]->closed; }
    // Sends bytes on the i-th accepted connection.
    void Send(size_t i, const std::string& bytes) {
        std::lock_guard<std::mutex> g(received_[i]->lock);
        ASSERT_FALSE(received_[i]->closed);
        EXPECT_EQ(::send(received_[i]->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Waits until the i-th connection has brought at least `size` bytes.
    bool WaitForBytes(size_t i, size_t size) {
        return testsupport::WaitFor([&] { return Size(i) >= size; });
    }

private:
    struct Slot {
        std::mutex lock;
        std::string bytes;
        int fd = -1;
        std::atomic<bool> closed{false};
    };
    int fd_;
    int port_;
    std::vector<std::unique_ptr<Slot>> received_;
    std::vector<std::thread> readers_;
};
