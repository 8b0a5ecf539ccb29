#pragma once
// Helpers for tests against the RDO directory test server.
#include <chrono>
#include <string>
#include <vector>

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
