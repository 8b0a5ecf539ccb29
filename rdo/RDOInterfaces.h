#pragma once
// The interfaces of an RDO connection: queries (IRDOConnection), setting up
// and opening it (IRDOConnectionSetup), and serving the peer's queries
// (IRDOQueryHost with a handler IRDOQueryServer).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ole/Unknown.h"
#include "platform/ole/Variant.h"

class TCustomWinSocket;
struct IRDOConnection;

inline constexpr GUID IID_IRDOConnection = GuidFromString("{5BDB3080-7467-11D1-AF26-008029E5CA8C}");
inline constexpr GUID IID_IRDOConnectionSetup = GuidFromString("{410CAF20-64BA-11D1-AF26-008029E5CA8C}");
inline constexpr GUID IID_IRDOQueryHost = GuidFromString("{1107CE00-7468-11D1-AF26-008029E5CA8C}");

// Connect and disconnect handlers. They run on the connection's message-loop
// thread, inside its socket event: they may read the connection and post
// queries, but must not wait for an answer (the answer would arrive on the
// very thread that waits) nor drop the last reference to the connection.
using TRDOConnectionEvent = std::function<void(IRDOConnection* connection)>;

struct IRDOConnection : IUnknown {
    virtual bool IsConnected() = 0;
    // Sends the query with an id and waits at most timeOut ms for its answer.
    // errorCode becomes 0, 8 (no answer in time, or the wait was stopped),
    // 13 or 15; it is left as it was when the connection is down, and the
    // answer is then empty.
    virtual std::string SendQuery(const std::string& query, int& errorCode, int timeOut) = 0;
    // Sends the query without an id; no answer is awaited.
    virtual void PostQuery(const std::string& query) = 0;
    virtual std::string RemoteAddress() = 0;
    virtual std::string LocalAddress() = 0;
    virtual std::string LocalHost() = 0;
    virtual int LocalPort() = 0;
    virtual TRDOConnectionEvent GetOnConnect() = 0;
    virtual void SetOnConnect(TRDOConnectionEvent handler) = 0;
    virtual TRDOConnectionEvent GetOnDisconnect() = 0;
    virtual void SetOnDisconnect(TRDOConnectionEvent handler) = 0;
    virtual int GetQueryTimeOut() = 0;
    virtual void SetQueryTimeOut(int timeOut) = 0;
    virtual void SetSpareValue(int value) = 0;
    virtual int GetSpareValue() = 0;

protected:
    ~IRDOConnection() = default;
};

// Every operation returns a status (a failure that escaped it becomes an
// error status); OleCheck turns it back into an exception.
struct IRDOConnectionSetup : IUnknown {
    virtual HRESULT GetServer(WideString& server) = 0;
    virtual HRESULT SetServer(const WideString& server) = 0;  // kept as 8-bit text
    virtual HRESULT GetPort(int& port) = 0;
    virtual HRESULT SetPort(int port) = 0;
    // Opens the connection, waiting at most timeOut ms; connected tells
    // whether it succeeded (a refusal or a time-out is no error status).
    virtual HRESULT Connect(int timeOut, bool& connected) = 0;
    virtual HRESULT Disconnect() = 0;

protected:
    ~IRDOConnectionSetup() = default;
};

// Runs a query that the peer sent. Called on one of the connection's query
// threads, several at once when the peer sends several queries. The answer
// must be complete for the peer (its query id and closing semicolon
// included): the connection only puts "A" in front. An empty answer sends
// nothing. socket identifies the connection; value1 and value2 belong to the
// calling query thread and keep their values from call to call.
struct IRDOQueryServer : IUnknown {
    virtual std::string HandlePeerQuery(const std::string& query, TCustomWinSocket* socket, int& value1,
                                        int& value2) = 0;

protected:
    ~IRDOQueryServer() = default;
};

struct IRDOQueryHost : IUnknown {
    virtual void SetQueryServer(IRDOQueryServer* handler) = 0;
    virtual int GetQueryThreadCount() = 0;
    virtual void SetQueryThreadCount(int count) = 0;

protected:
    ~IRDOQueryHost() = default;
};
