#pragma once
// The client end of one RDO connection over TCP. Queries go out as
// commands with an id from one process-wide 16-bit counter; each caller
// waits for its own answer, which the connection's message-loop thread
// matches by id. Queries from the peer run on query threads once a handler
// is installed; without one they are answered with error 14. The peer's
// text is in the Windows ANSI code page (Windows-1252): what goes out is
// written in it, and what comes in is read in it unless it is valid UTF-8.
//
// Threads: Connect, Disconnect, SendQuery and PostQuery run on the caller's
// thread (any one; several may wait on answers at once). Every socket event
// runs on the message-loop thread that Connect starts. The connection goes
// with its last reference; that reference must not be dropped on the
// message-loop thread (inside a connect or disconnect handler).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/SmartThreads.h"
#include "rdo/RDOInterfaces.h"
#include "rdo/SocketComp.h"

// A receive buffer that grows past this without a complete command ends the
// connection.
inline constexpr size_t MaxReceiveBuffer = 1024 * 1024;

// The process-wide query-id counter: takes the current value and advances
// it, 65535 wrapping to 0, in one atomic step.
uint16_t TakeQueryId();
// Advances the counter as that many taken ids would (lets a test reach the
// wrap without sending tens of thousands of queries).
void AdvanceQueryIdCounter(uint32_t count);

class TWinSockRDOConnection;

// One query that waits for its answer; owned by the waiting caller, the
// pending list only points to it.
struct TQueryToSend {
    uint16_t id = 0;
    std::string query;
    std::string answer;
    bool answered = false;  // the answer event
    int errorCode = 0;
};

// Owns the connection's socket events: opens the socket on its own thread
// and runs the socket's event loop until it is woken or asked to end. The
// connection frees it (joining its thread) at the next Connect or at its own
// end, so that the thread's last steps are ordered before whatever follows.
class TMsgLoopThread : public TSmartThread {
public:
    explicit TMsgLoopThread(TWinSockRDOConnection* connection);
    ~TMsgLoopThread() override;
    // Sets the wake event: the loop ends at its next round.
    void Wake();

protected:
    void Execute() override;

private:
    TWinSockRDOConnection* connection_;
    int wakeFd_ = -1;
};

// Runs the peer's queries through the installed handler.
class TQueryThread : public TSmartThread {
public:
    explicit TQueryThread(TWinSockRDOConnection* connection);
    ~TQueryThread() override;

protected:
    void Execute() override;

private:
    TWinSockRDOConnection* connection_;
    int value1_ = 0;
    int value2_ = 0;
};

class TWinSockRDOConnection : public IRDOConnection,
                              public IRDOConnectionSetup,
                              public IRDOQueryHost,
                              public TInterfacedObject {
public:
    explicit TWinSockRDOConnection(const std::string& name);
    ~TWinSockRDOConnection() override;

    const std::string& Name() const { return name_; }

    // IUnknown
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }

    // IRDOConnection
    bool IsConnected() override { return connected_.load(); }
    std::string SendQuery(const std::string& query, int& errorCode, int timeOut) override;
    void PostQuery(const std::string& query) override;
    std::string RemoteAddress() override;
    std::string LocalAddress() override;
    std::string LocalHost() override;
    int LocalPort() override;
    TRDOConnectionEvent GetOnConnect() override;
    void SetOnConnect(TRDOConnectionEvent handler) override;
    TRDOConnectionEvent GetOnDisconnect() override;
    void SetOnDisconnect(TRDOConnectionEvent handler) override;
    int GetQueryTimeOut() override { return queryTimeOut_.load(); }
    void SetQueryTimeOut(int timeOut) override { queryTimeOut_ = timeOut; }
    void SetSpareValue(int value) override { spareValue_ = value; }
    int GetSpareValue() override { return spareValue_.load(); }

    // IRDOConnectionSetup
    HRESULT GetServer(WideString& server) override;
    HRESULT SetServer(const WideString& server) override;
    HRESULT GetPort(int& port) override;
    HRESULT SetPort(int port) override;
    HRESULT Connect(int timeOut, bool& connected) override;
    HRESULT Disconnect() override;

    // IRDOQueryHost
    void SetQueryServer(IRDOQueryServer* handler) override;
    int GetQueryThreadCount() override { return queryThreadCount_.load(); }
    void SetQueryThreadCount(int count) override { queryThreadCount_ = count; }

    // Connect and Disconnect without the status wrapping.
    bool DoConnect(int timeOut);
    void DoDisconnect();

private:
    friend class TMsgLoopThread;
    friend class TQueryThread;

    // Socket events, on the message-loop thread.
    void SocketConnect();
    void SocketDisconnect();
    void SocketError(TErrorEvent kind, int& errorCode);
    void SocketRead();
    void HandleCommand(const std::string& command);
    void MatchAnswer(const std::string& rest);

    // The peer speaks the Windows ANSI code page: text goes out in it.
    void SendWire(const std::string& text);

    void SetStop();
    // Steps that every ending shares: the stop event, the message-loop
    // thread asked to end and forgotten, the query threads freed.
    void StopAll();
    void LoopEnded(TMsgLoopThread* thread);
    // Waits for the ended or ending message-loop threads and frees them.
    void ReapLoops();

    const std::string name_;
    std::atomic<int> queryTimeOut_{0};
    std::atomic<bool> connected_{false};
    std::atomic<int> spareValue_{0};
    int port_ = 5000;
    std::string server_;

    std::unique_ptr<TClientSocket> socket_;
    std::string receiveBuffer_;  // message-loop thread only

    // The pending lock: guards the pending list and the answer, connected
    // and stop events, which cv_ signals.
    std::mutex pendingLock_;
    std::condition_variable cv_;
    std::vector<TQueryToSend*> pending_;
    bool connectedEvent_ = false;
    std::atomic<bool> stop_{false};

    // The message-loop thread, and every one started and not yet freed.
    std::mutex loopLock_;
    TMsgLoopThread* msgLoopThread_ = nullptr;
    std::vector<TMsgLoopThread*> loops_;

    std::mutex handlerLock_;
    TRDOConnectionEvent onConnect_;
    TRDOConnectionEvent onDisconnect_;

    // The incoming lock: the peer's queries waiting for a query thread.
    std::mutex incomingLock_;
    std::condition_variable incomingCv_;
    std::deque<std::string> incoming_;
    bool queryAvailable_ = false;
    ComPtr<IRDOQueryServer> queryServer_;
    std::atomic<int> queryThreadCount_{5};
    std::mutex queryThreadsLock_;
    std::vector<TQueryThread*> queryThreads_;
};
