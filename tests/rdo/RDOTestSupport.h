#pragma once
// Helpers for tests against the RDO directory test server.
#include <chrono>
#include <regex>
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

// Collects the server's log lines until one matches `pattern` (a regular
// expression over the whole line) or the budget runs out.
class ServerLog {
public:
    explicit ServerLog(testsupport::TestServer& server) : server_(server) {}
    bool WaitForLine(const std::string& pattern, std::chrono::milliseconds budget = std::chrono::seconds(10)) {
        std::regex re(pattern);
        return testsupport::WaitFor(
            [&] {
                for (auto& l : server_.LogLines())
                    lines_.push_back(l);
                for (auto& l : lines_)
                    if (std::regex_match(l, re))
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
