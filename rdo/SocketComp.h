#pragma once
// An event-driven TCP client socket. The socket is non-blocking; its
// notifications (connect, read, write, close) are raised by an event loop
// that runs on the thread that opened it: that thread calls HandleEvents in
// a loop (poll over the socket and a wake descriptor). Outgoing text is
// queued and sent as the socket can take it, so SendText may be called from
// any thread.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rdo/SpoolPackets.h"

class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kind of a socket error.
enum TErrorEvent : int {
    eeGeneral = 0,
    eeSend = 1,
    eeReceive = 2,
    eeConnect = 3,
    eeDisconnect = 4,
    eeAccept = 5,
    eeOutOfBand = 6,
};

enum class TSocketEvent { seLookup, seConnecting, seConnect, seDisconnect, seRead, seWrite, seOOB };

// Notifications as they arrive from the platform.
enum class TSocketNotification { Connect, Read, Write, Close, OutOfBand, Accept };

class TCustomSocket;
class TCustomWinSocket;

// Event types of the component. They run on the socket's event-loop thread
// (the thread that opened it and calls HandleEvents), except where the
// component is closed from this side, which raises nothing.
using TSocketNotifyEvent = std::function<void(TCustomSocket* sender, TCustomWinSocket* socket)>;
// errorCode: the platform's error number; the handler may set it to 0.
using TSocketErrorEvent =
    std::function<void(TCustomSocket* sender, TCustomWinSocket* socket, TErrorEvent errorEvent, int& errorCode)>;

// The socket object: the handle, its connected state, its event loop and
// its send queue.
class TCustomWinSocket {
public:
    using TSocketEventHandler = std::function<void(TCustomWinSocket* socket, TSocketEvent event)>;
    using TSocketErrorHandler = std::function<void(TCustomWinSocket* socket, TErrorEvent kind, int& errorCode)>;

    TCustomWinSocket();
    virtual ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    bool Connected() const { return connected_.load(); }
    // The handle, or -1.
    int SocketHandle() const;

    // Queues the whole text; its length, or 0 (nothing queued) when not
    // connected, the text is empty, or the queue already holds
    // kMaxQueuedBytes or more that the peer has not taken. Any thread.
    int SendText(const std::string& text);
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    static constexpr size_t kPacketOverhead = 64;  // what a queued packet costs beside its text
    // The bytes that have arrived and not been read (empty when none or not
    // connected).
    std::string ReceiveText();

    std::string RemoteAddress() const;  // empty when not connected
    std::string LocalAddress() const;   // empty without a handle
    std::string LocalHost() const;      // empty without a handle
    int LocalPort() const;              // -1 without a handle

    // One round of the event loop, on the thread that opened the socket:
    // waits at most timeoutMs (-1: no limit) until the socket has something
    // to report, the socket's own wake descriptor is signalled (a text was
    // queued, the socket was closed), or extraFd (when >= 0) is readable;
    // then raises the notifications that are due. Returns true when extraFd
    // was readable (it is left to its owner to reset).
    bool HandleEvents(int extraFd, int timeoutMs);

    // Disconnects the socket: clears the connected flag, drops the send
    // queue, closes the handle; raises the disconnect event when it had
    // been connected.
    void Disconnect();

    // Set by the component that owns the socket object.
    TSocketEventHandler OnSocketEvent;
    TSocketErrorHandler OnErrorEvent;

protected:
    // Opens a client connection to host (resolved) or address, at the
    // service's port or port. Throws ESocketError for the opening failures;
    // the outcome of the connect arrives as a notification.
    void OpenClient(const std::string& host, const std::string& address, const std::string& service, int port);
    // Closing from this side: no disconnect event.
    void CloseFromThisSide();
    // The client's behaviour when its connect completes.
    virtual void ConnectCompleted();
    // Marks the socket connected and writable.
    void MarkConnected();

    void Event(TSocketEvent event);
    void Error(TErrorEvent kind, int& errorCode);

private:
    friend class TCustomSocket;

    void Notify(TSocketNotification what, int error);
    void SendFirstPacket();
    void DropQueue();
    void CloseHandle(int fd);
    void Wake();

    mutable std::recursive_mutex lock_;
    int handle_ = -1;
    std::atomic<bool> connected_{false};
    bool readArmed_ = true;
    bool writeArmed_ = false;
    int pendingConnectError_ = 0;
    std::deque<std::unique_ptr<TSpooledPacket>> queue_;
    size_t queuedBytes_ = 0;  // of the packets in queue_, not yet sent
    size_t sendLimit_ = 65536;
    int wakeFd_ = -1;
    bool pumping_ = false;
    std::thread::id pumpThread_;
    std::vector<int> deferredClose_;
};

class TClientWinSocket : public TCustomWinSocket {
protected:
    void ConnectCompleted() override;
};

// The component: settings, the active flag and the events, over one socket
// object that it owns for its whole life.
class TCustomSocket {
public:
    virtual ~TCustomSocket();
    TCustomSocket(const TCustomSocket&) = delete;
    TCustomSocket& operator=(const TCustomSocket&) = delete;

    // True from the connect notification until a disconnect or a close
    // from this side. Setting true opens the socket (it becomes active only
    // when the connect completes); setting false while active closes it
    // without raising OnDisconnect.
    bool Active() const { return active_.load(); }
    void SetActive(bool value);

    // Changing a setting while active throws ESocketError "Can't change
    // value while socket is active"; setting the value it has (host,
    // address and service ignoring letter case) does nothing.
    const std::string& Host() const { return host_; }
    void SetHost(const std::string& value);
    const std::string& Address() const { return address_; }
    void SetAddress(const std::string& value);
    int Port() const { return port_; }
    void SetPort(int value);
    const std::string& Service() const { return service_; }
    void SetService(const std::string& value);

    TSocketNotifyEvent OnLookup;
    TSocketNotifyEvent OnConnecting;
    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;
    TSocketNotifyEvent OnRead;
    TSocketNotifyEvent OnWrite;
    TSocketNotifyEvent OnOOB;
    TSocketErrorEvent OnError;

protected:
    explicit TCustomSocket(std::unique_ptr<TCustomWinSocket> socket);
    TCustomWinSocket* SocketObject() const { return socket_.get(); }

private:
    void DoActivate(bool value);
    void CheckInactive(bool changed) const;
    void Event(TCustomWinSocket* socket, TSocketEvent event);
    void Error(TCustomWinSocket* socket, TErrorEvent kind, int& errorCode);

    std::unique_ptr<TCustomWinSocket> socket_;
    std::atomic<bool> active_{false};
    std::string host_, address_, service_;
    int port_ = 0;
};

class TClientSocket : public TCustomSocket {
public:
    TClientSocket();
    TClientWinSocket* Socket() const { return static_cast<TClientWinSocket*>(SocketObject()); }
};
