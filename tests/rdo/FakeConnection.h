#pragma once
// An IRDOConnection that records the query texts it is given and answers
// from a script, for tests of what goes on the wire.
#include <deque>
#include <string>
#include <vector>

#include "rdo/ErrorCodes.h"
#include "rdo/RDOInterfaces.h"

class FakeConnection : public IRDOConnection, public TInterfacedObject {
public:
    struct Sent {
        std::string text;
        bool waited;  // SendQuery (with an id) rather than PostQuery
        int timeOut;
    };
    struct Reply {
        std::string answer;
        int error = errNoError;  // what SendQuery leaves in the error number
    };

    std::vector<Sent> sent;
    std::deque<Reply> replies;  // one per SendQuery; an empty script answers ";"
    bool connected = true;      // false: SendQuery answers nothing and leaves the error number
    int queryTimeOut = 20000;

    void Answer(const std::string& answer, int error = errNoError) { replies.push_back({answer, error}); }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IRDOConnection) {
            *out = static_cast<IRDOConnection*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }

    bool IsConnected() override { return connected; }
    std::string SendQuery(const std::string& query, int& errorCode, int timeOut) override {
        if (!connected)
            return {};
        sent.push_back({query, true, timeOut});
        if (timeOut <= 0) {
            errorCode = errQueryTimedOut;
            return {};
        }
        Reply r{";", errNoError};
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        }
        errorCode = r.error;
        return r.answer;
    }
    void PostQuery(const std::string& query) override {
        if (connected)
            sent.push_back({query, false, 0});
    }
    std::string RemoteAddress() override { return "127.0.0.1"; }
    std::string LocalAddress() override { return "127.0.0.1"; }
    std::string LocalHost() override { return "localhost"; }
    int LocalPort() override { return 1; }
    TRDOConnectionEvent GetOnConnect() override { return {}; }
    void SetOnConnect(TRDOConnectionEvent) override {}
    TRDOConnectionEvent GetOnDisconnect() override { return {}; }
    void SetOnDisconnect(TRDOConnectionEvent) override {}
    int GetQueryTimeOut() override { return queryTimeOut; }
    void SetQueryTimeOut(int t) override { queryTimeOut = t; }
    void SetSpareValue(int) override {}
    int GetSpareValue() override { return 0; }
};
