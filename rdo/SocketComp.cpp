/*
 * Runs a non-blocking IPv4 TCP client over poll. OpenClient creates the socket and starts the
 * connect. HandleEvents, called in a loop by the thread that serves the socket, turns poll results
 * into Notify calls, which raise TSocketEvent values through OnSocketEvent and errors through
 * OnErrorEvent. One recursive mutex guards the shared state (handle, armed flags, send queue,
 * deferred closes), so handlers that run under it may call back into the socket. Other threads
 * queue text or close the socket and signal an eventfd so that a running poll returns.
 * TCustomSocket owns one socket object, keeps the settings and the active flag, and forwards the
 * socket's events to its own handlers.
 */
#include "rdo/SocketComp.h"
#include "platform/AsciiCase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Builds the ESocketError message from the errno text, the number and the name of the failing
// call.
std::string SocketErrorText(int code, const char* api) {
    return std::string("Windows socket error: ") + std::strerror(code) + " (" + std::to_string(code) +
           "), on API '" + api + "'";
}

// Errors after which the connection is gone: the socket is disconnected
// instead of reporting them.
bool IsResetLike(int error) {
    return error == EOPNOTSUPP || error == ENETRESET || error == ECONNABORTED || error == ECONNRESET ||
           error == ESHUTDOWN || error == EPIPE;
}

// Maps a notification to the error kind reported with it; eeGeneral is returned only for a value
// outside the enumeration.
TErrorEvent ErrorKindOf(TSocketNotification what) {
    switch (what) {
    case TSocketNotification::Read:
        return eeReceive;
    case TSocketNotification::Write:
        return eeSend;
    case TSocketNotification::OutOfBand:
        return eeOutOfBand;
    case TSocketNotification::Accept:
        return eeAccept;
    case TSocketNotification::Connect:
        return eeConnect;
    case TSocketNotification::Close:
        return eeDisconnect;
    }
    return eeGeneral;
}

// The buffer starts zeroed, so a failed inet_ntop yields an empty string.
std::string DottedAddress(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

} // namespace

// ---- socket object ---------------------------------------------------------

TCustomWinSocket::TCustomWinSocket() {
    // The eventfd lets other threads interrupt a poll in HandleEvents. It is non-blocking, so Wake
    // never stalls when the counter is high. Without it the object is unusable, so the constructor
    // throws.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw ESocketError(SocketErrorText(errno, "eventfd"));
}

TCustomWinSocket::~TCustomWinSocket() {
    // The handlers are cleared first, so closing here raises nothing into an owner that may
    // already be gone; no disconnect event is sent.
    OnSocketEvent = nullptr;
    OnErrorEvent = nullptr;
    {
        Guard g(lock_);
        connected_ = false;
        if (handle_ >= 0)
            ::close(handle_);
        handle_ = -1;
        // Descriptors whose close was deferred are closed here, since no loop round will come back
        // to close them.
        for (int fd : deferredClose_)
            ::close(fd);
        deferredClose_.clear();
        DropQueue();
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

int TCustomWinSocket::SocketHandle() const {
    Guard g(lock_);
    return handle_;
}

// Adds 1 to the eventfd counter, which HandleEvents drains. A write that fails because the counter
// is full is ignored, since the descriptor is then already readable.
void TCustomWinSocket::Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

void TCustomWinSocket::Event(TSocketEvent event) {
    if (OnSocketEvent)
        OnSocketEvent(this, event);
}

void TCustomWinSocket::Error(TErrorEvent kind, int& errorCode) {
    if (OnErrorEvent)
        OnErrorEvent(this, kind, errorCode);
}

void TCustomWinSocket::CloseHandle(int fd) {
    if (fd < 0)
        return;
    // Closing a descriptor that another thread is polling could hand its
    // number to an unrelated file before that poll returns; the loop closes
    // it itself once it is back.
    if (pumping_ && pumpThread_ != std::this_thread::get_id()) {
        ::shutdown(fd, SHUT_RDWR);
        // shutdown makes the other thread's poll report the socket, and the Wake makes sure that
        // poll returns; HandleEvents closes the listed descriptors right after poll.
        deferredClose_.push_back(fd);
        Wake();
    } else {
        ::close(fd);
    }
}

void TCustomWinSocket::OpenClient(const std::string& host, const std::string& address, const std::string& service,
                                  int port) {
    // The whole open runs under the lock, so the seLookup and seConnecting handlers also run while
    // holding it.
    Guard g(lock_);
    if (connected_)
        throw ESocketError("Socket already open");
    if (handle_ >= 0) {  // a connect still under way is abandoned
        CloseHandle(handle_);
        handle_ = -1;
    }
    // The socket is non-blocking from creation, so connect returns EINPROGRESS and its outcome is
    // learned later from poll.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError("Can't create new socket");
    handle_ = fd;
    // The queue, the armed flags and the pending error are reset, so nothing from an earlier
    // connection carries over.
    DropQueue();
    readArmed_ = true;
    writeArmed_ = false;
    pendingConnectError_ = 0;
    try {
        Event(TSocketEvent::seLookup);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        bool resolved = true;
        bool badPort = false;
        if (!host.empty()) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            // Only the first IPv4 result of the lookup is used.
            if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
                to.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            } else {
                resolved = false;
            }
            if (res)
                freeaddrinfo(res);
        } else if (!address.empty()) {
            if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
                resolved = false;
        } else {
            throw ESocketError("No address specified");
        }
        if (!service.empty()) {
            servent* se = getservbyname(service.c_str(), "tcp");
            // s_port is already in network byte order, so it is stored without htons; an unknown
            // service name gives port 0.
            to.sin_port = se ? static_cast<in_port_t>(se->s_port) : 0;
        } else if (port >= 0 && port <= 65535) {
            to.sin_port = htons(static_cast<uint16_t>(port));
        } else {
            // A port of 65536 or more (a setting's typo) would wrap round to
            // another port and reach whatever listens there.
            badPort = true;
        }
        Event(TSocketEvent::seConnecting);
        // A name that does not resolve must not connect anywhere (0.0.0.0
        // reaches this machine here): it fails like a refused connect. An
        // immediate failure is reported the same way, as the connect
        // notification's outcome.
        if (!resolved) {
            // A pending error is not reported here. The next HandleEvents round sees it, polls
            // with a zero timeout and raises the Connect notification with it, which reports
            // eeConnect and closes the socket.
            pendingConnectError_ = EADDRNOTAVAIL;
        } else if (badPort) {
            pendingConnectError_ = EINVAL;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            pendingConnectError_ = errno ? errno : ECONNREFUSED;
        }
        int size = 0;
        socklen_t len = sizeof size;
        // sendLimit_ caps how much SendFirstPacket sends per write notification; it keeps its last
        // value when the query fails.
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0)
            sendLimit_ = static_cast<size_t>(size);
    } catch (...) {
        // Any throw here (no address given, a handler throwing) closes the new handle before the
        // exception goes on. connected_ is still false, so no disconnect event is raised.
        Disconnect();
        throw;
    }
    // A loop already blocked in poll is woken, so its next round polls the new handle.
    Wake();
}

// Clearing connected_ before Disconnect makes Disconnect see a socket that was not connected, so
// seDisconnect is not raised.
void TCustomWinSocket::CloseFromThisSide() {
    {
        Guard g(lock_);
        connected_ = false;
    }
    Disconnect();
}

void TCustomWinSocket::Disconnect() {
    bool wasConnected;
    {
        Guard g(lock_);
        // Returns at once when the socket is already closed, so a second call raises no second
        // event.
        if (handle_ < 0 && !connected_)
            return;
        wasConnected = connected_;
        connected_ = false;
        int fd = handle_;
        handle_ = -1;
        DropQueue();
        // The flags go back to their initial state: read armed, write not armed, no pending
        // connect error.
        readArmed_ = true;
        writeArmed_ = false;
        pendingConnectError_ = 0;
        CloseHandle(fd);
    }
    // The event is raised after the lock is released, so the handler runs without it.
    if (wasConnected)
        Event(TSocketEvent::seDisconnect);
}

void TCustomWinSocket::ConnectCompleted() {}

void TCustomWinSocket::MarkConnected() {
    Guard g(lock_);
    connected_ = true;
    // The platform reports the socket writable right after a connect.
    writeArmed_ = true;
}

// The connected state is set before seConnect, so the handler can already send text.
void TClientWinSocket::ConnectCompleted() {
    MarkConnected();
    Event(TSocketEvent::seConnect);
}

void TCustomWinSocket::DropQueue() {
    queue_.clear();
    queuedBytes_ = 0;
}

int TCustomWinSocket::SendText(const std::string& text) {
    Guard g(lock_);
    // The count returned is the text's length as queued, not what has reached the peer.
    if (!connected_ || text.empty())
        return 0;
    // A peer that sends but never reads (thousands of calls a second, each
    // answered) would make the queue grow without bound: once what waits
    // for it passes the limit, nothing more is queued.
    if (queuedBytes_ + queue_.size() * kPacketOverhead >= kMaxQueuedBytes)
        return 0;
    // The limit is checked before this text is added, so one text can carry the total past it.
    // Example: 100,000 queued packets of 100 bytes count 10,000,000 + 6,400,000 = 16,400,000,
    // under 16,777,216, so another is queued. At 103,000 packets the count is 16,892,000 and
    // SendText returns 0.
    queuedBytes_ += text.size();
    // The packet keeps its own copy of the bytes (ownsData true), so the caller's string may go at
    // once.
    queue_.push_back(std::make_unique<TSpooledPacket>(text.data(), text.size(), true));
    // Arming write makes the next poll ask for POLLOUT; the Wake makes a loop blocked in poll on
    // another thread poll again with it.
    writeArmed_ = true;
    Wake();
    return static_cast<int>(text.size());
}

void TCustomWinSocket::SendFirstPacket() {
    Guard g(lock_);
    if (!connected_ || queue_.empty() || handle_ < 0)
        return;
    TSpooledPacket& packet = *queue_.front();
    size_t sentNow = 0;
    // Only the front packet is sent, at most sendLimit_ bytes per call. For example, a
    // 100,000-byte packet with a limit of 65,536 sends up to 65,536 bytes now. The rest goes on a
    // later write notification, since Notify keeps write armed while the queue is not empty.
    while (packet.Size() > 0 && sentNow < sendLimit_) {
        size_t n = std::min(packet.Size(), sendLimit_ - sentNow);
        ssize_t r = ::send(handle_, packet.Data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            int code = errno;
            // A failed send is reported as eeSend and ends this round; the packet stays at the
            // front with its unsent bytes.
            Error(eeSend, code);
            break;
        }
        packet.Advance(static_cast<size_t>(r));
        queuedBytes_ -= static_cast<size_t>(r);
        sentNow += static_cast<size_t>(r);
    }
    // The front packet is removed only once it is fully sent.
    if (!queue_.empty() && queue_.front()->Size() == 0)
        queue_.pop_front();
}

std::string TCustomWinSocket::ReceiveText() {
    int error = 0;
    std::string text;
    {
        Guard g(lock_);
        if (!connected_ || handle_ < 0)
            return {};
        // Reading re-arms the read notifications that Notify turned off when it raised seRead. A
        // loop on another thread is woken so that its next poll asks for POLLIN again.
        readArmed_ = true;
        if (pumping_ && pumpThread_ != std::this_thread::get_id())
            Wake();
        int avail = 0;
        // FIONREAD gives the number of waiting bytes; with none, or when it fails, nothing is read
        // and no error is raised.
        if (ioctl(handle_, FIONREAD, &avail) != 0 || avail <= 0)
            return {};
        text.resize(static_cast<size_t>(avail));
        ssize_t r = ::recv(handle_, text.data(), text.size(), MSG_DONTWAIT);
        if (r < 0) {
            // EAGAIN only means there is no data. Any other failure is reported as eeReceive and
            // the socket is disconnected, both after the lock is released.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = errno;
            text.clear();
        } else {
            text.resize(static_cast<size_t>(r));
        }
    }
    if (error) {
        Error(eeReceive, error);
        Disconnect();
    }
    return text;
}

std::string TCustomWinSocket::RemoteAddress() const {
    Guard g(lock_);
    if (!connected_ || handle_ < 0)
        return {};
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    return DottedAddress(a);
}

std::string TCustomWinSocket::LocalAddress() const {
    Guard g(lock_);
    if (handle_ < 0)
        return {};
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    return DottedAddress(a);
}

std::string TCustomWinSocket::LocalHost() const {
    Guard g(lock_);
    if (handle_ < 0)
        return {};
    // The buffer has one byte more than gethostname may fill and starts zeroed, so the name always
    // ends in a terminator.
    char name[257] = {};
    if (gethostname(name, 256) != 0)
        return {};
    return name;
}

int TCustomWinSocket::LocalPort() const {
    Guard g(lock_);
    if (handle_ < 0)
        return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    // sin_port is in network byte order, so ntohs gives the port number.
    return ntohs(a.sin_port);
}

bool TCustomWinSocket::HandleEvents(int extraFd, int timeoutMs) {
    // At most three descriptors are polled, in this order: the socket (when it has a handle and no
    // pending connect error), the wake eventfd, then extraFd. The result indices below rely on
    // that order.
    pollfd fds[3];
    nfds_t n = 0;
    int fd;
    bool connectDue = false;
    {
        Guard g(lock_);
        fd = handle_;
        if (fd >= 0) {
            if (pendingConnectError_) {
                connectDue = true;
            } else {
                // Before the connect completes, only writability is asked for, which is how poll
                // reports the connect's outcome. After it, POLLIN and POLLOUT follow the armed
                // flags.
                short events = 0;
                if (!connected_)
                    events = POLLOUT;  // the connect's outcome
                else
                    events = static_cast<short>((readArmed_ ? POLLIN | POLLRDHUP : 0) | (writeArmed_ ? POLLOUT : 0));
                fds[n++] = {fd, events, 0};
            }
        }
        fds[n++] = {wakeFd_, POLLIN, 0};
        if (extraFd >= 0)
            fds[n++] = {extraFd, POLLIN, 0};
        // pumping_ and pumpThread_ tell CloseHandle that this thread is inside poll, so a close
        // from another thread is deferred.
        pumping_ = true;
        pumpThread_ = std::this_thread::get_id();
    }
    // With a pending connect error the poll does not wait, so the error is reported in this round.
    int r = ::poll(fds, n, connectDue ? 0 : timeoutMs);
    short socketEvents = 0;
    bool extra = false;
    {
        Guard g(lock_);
        pumping_ = false;
        // Closes that CloseHandle deferred while this thread was in poll are done now, when no
        // poll can still be using those descriptor numbers.
        for (int d : deferredClose_)
            ::close(d);
        deferredClose_.clear();
        if (r > 0) {
            nfds_t i = 0;
            if (fd >= 0 && !connectDue)
                socketEvents = fds[i++].revents;
            if (fds[i].revents & POLLIN) {
                uint64_t count;
                // Reading the eventfd resets its counter to 0, so Wake calls made before this read
                // do not make later polls return at once.
                ssize_t rd = ::read(wakeFd_, &count, sizeof count);
                (void)rd;
            }
            ++i;
            if (extraFd >= 0)
                extra = (fds[i].revents & POLLIN) != 0;
        }
        // Compares with the handle taken before poll. If the socket was closed or reopened
        // meanwhile, the events belong to an old descriptor and are dropped.
        if (handle_ != fd || fd < 0)
            return extra;  // closed or reopened meanwhile: nothing to report for it
    }

    if (connectDue) {
        int error;
        {
            Guard g(lock_);
            error = pendingConnectError_;
            pendingConnectError_ = 0;
        }
        if (error)
            Notify(TSocketNotification::Connect, error);
        return extra;
    }
    if (!socketEvents)
        return extra;

    // While not yet connected, POLLOUT, POLLERR or POLLHUP ends the connect, and SO_ERROR gives
    // its outcome (0 on success). Notify then raises seConnect, or reports eeConnect and closes.
    if (!Connected()) {
        if (socketEvents & (POLLOUT | POLLERR | POLLHUP)) {
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
            Notify(TSocketNotification::Connect, error);
        }
        return extra;
    }

    if (socketEvents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
        int error = 0;
        int avail = 0;
        ssize_t peek = 0;
        bool armed;
        {
            Guard g(lock_);
            if (handle_ != fd)
                return extra;
            armed = readArmed_;
            // With POLLERR, the socket's pending error is taken and reported below as a Close
            // notification.
            if (socketEvents & POLLERR) {
                socklen_t len = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            }
            if (!error && ioctl(fd, FIONREAD, &avail) != 0)
                avail = 0;
            // When FIONREAD reports nothing, a one-byte peek tells the cases apart: 0 means the
            // peer has closed, a byte means data, EAGAIN means neither yet, and any other failure
            // is an error.
            if (!error && avail <= 0) {
                char c;
                peek = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (peek < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    error = errno;
                else if (peek > 0)
                    avail = 1;
            }
        }
        if (error) {
            Notify(TSocketNotification::Close, error);
            return extra;
        }
        // seRead is raised only while read is armed, so data arriving before the application reads
        // raises no second seRead. An orderly close with no data left closes the socket.
        if (avail > 0 && armed) {
            Notify(TSocketNotification::Read, 0);
        } else if (avail <= 0 && peek == 0) {
            Notify(TSocketNotification::Close, 0);
            return extra;
        }
    }
    if (socketEvents & POLLOUT) {
        bool due;
        {
            Guard g(lock_);
            // writeArmed_ is cleared before the notification, so a level-triggered POLLOUT yields
            // one seWrite; Notify arms it again while the queue still holds packets.
            due = handle_ == fd && connected_ && writeArmed_;
            if (due)
                writeArmed_ = false;
        }
        if (due)
            Notify(TSocketNotification::Write, 0);
    }
    return extra;
}

void TCustomWinSocket::Notify(TSocketNotification what, int error) {
    // Reset-like errors close the socket without an error report; a disconnect event follows only
    // if it had connected.
    if (error != 0) {
        if (IsResetLike(error)) {
            Disconnect();
            return;
        }
        int code = error;
        Error(ErrorKindOf(what), code);
        // Here a socket whose connect failed, or that failed while closing,
        // would be reported by poll again and again: it is closed for good
        // (a connect failure raises no disconnect event: it never connected).
        if (what == TSocketNotification::Connect || what == TSocketNotification::Close)
            Disconnect();
        return;
    }
    switch (what) {
    case TSocketNotification::Connect:
        ConnectCompleted();
        break;
    case TSocketNotification::Close:
        Disconnect();
        break;
    case TSocketNotification::Read: {
        {
            Guard g(lock_);
            readArmed_ = false;  // until the text is read
        }
        Event(TSocketEvent::seRead);
        break;
    }
    case TSocketNotification::Write: {
        // The lock is held across seWrite and the send, so text that the handler queues with
        // SendText on this thread is already in the queue when SendFirstPacket runs.
        Guard g(lock_);
        Event(TSocketEvent::seWrite);
        if (!queue_.empty()) {
            SendFirstPacket();
            writeArmed_ = !queue_.empty();
        }
        break;
    }
    case TSocketNotification::OutOfBand:
        Event(TSocketEvent::seOOB);
        break;
    case TSocketNotification::Accept:
        break;
    }
}

// ---- component -------------------------------------------------------------

TCustomSocket::TCustomSocket(std::unique_ptr<TCustomWinSocket> socket) : socket_(std::move(socket)) {
    // The lambdas capture this, so the destructor clears them before the socket object is
    // destroyed.
    socket_->OnSocketEvent = [this](TCustomWinSocket* s, TSocketEvent e) { Event(s, e); };
    socket_->OnErrorEvent = [this](TCustomWinSocket* s, TErrorEvent k, int& code) { Error(s, k, code); };
}

TCustomSocket::~TCustomSocket() {
    socket_->OnSocketEvent = nullptr;
    socket_->OnErrorEvent = nullptr;
    socket_.reset();
}

void TCustomSocket::Event(TCustomWinSocket* socket, TSocketEvent event) {
    switch (event) {
    case TSocketEvent::seLookup:
        if (OnLookup)
            OnLookup(this, socket);
        break;
    case TSocketEvent::seConnecting:
        if (OnConnecting)
            OnConnecting(this, socket);
        break;
    case TSocketEvent::seConnect:
        // active_ follows the socket's events: it is set on connect and cleared on disconnect.
        active_ = true;
        if (OnConnect)
            OnConnect(this, socket);
        break;
    case TSocketEvent::seDisconnect:
        active_ = false;
        if (OnDisconnect)
            OnDisconnect(this, socket);
        break;
    case TSocketEvent::seRead:
        if (OnRead)
            OnRead(this, socket);
        break;
    case TSocketEvent::seWrite:
        if (OnWrite)
            OnWrite(this, socket);
        break;
    case TSocketEvent::seOOB:
        if (OnOOB)
            OnOOB(this, socket);
        break;
    }
}

void TCustomSocket::Error(TCustomWinSocket* socket, TErrorEvent kind, int& errorCode) {
    if (OnError)
        OnError(this, socket, kind, errorCode);
}

void TCustomSocket::SetActive(bool value) {
    // Setting the current value does nothing, so SetActive(true) on an active socket does not
    // reopen it.
    if (value == active_)
        return;
    DoActivate(value);
}

void TCustomSocket::DoActivate(bool value) {
    if (value) {
        // Opening returns before the connect completes; active_ becomes true only when seConnect
        // arrives.
        socket_->OpenClient(host_, address_, service_, port_);
    } else {
        // active_ is cleared before closing, and the close raises no seDisconnect, so OnDisconnect
        // is not called.
        active_ = false;
        socket_->CloseFromThisSide();
    }
}

void TCustomSocket::CheckInactive(bool changed) const {
    if (changed && active_)
        throw ESocketError("Can't change value while socket is active");
}

void TCustomSocket::SetHost(const std::string& value) {
    // Compared ignoring letter case; only a real change is checked against the active state.
    if (EqualsNoCase(value, host_))
        return;
    CheckInactive(true);
    host_ = value;
}

void TCustomSocket::SetAddress(const std::string& value) {
    if (EqualsNoCase(value, address_))
        return;
    CheckInactive(true);
    address_ = value;
}

void TCustomSocket::SetPort(int value) {
    if (value == port_)
        return;
    CheckInactive(true);
    port_ = value;
}

void TCustomSocket::SetService(const std::string& value) {
    if (EqualsNoCase(value, service_))
        return;
    CheckInactive(true);
    service_ = value;
}

// The client socket object is created here and owned by the component for its whole life.
TClientSocket::TClientSocket() : TCustomSocket(std::make_unique<TClientWinSocket>()) {}
