/*
 * Carries a text query protocol over a TClientSocket. DoConnect starts a TMsgLoopThread that opens
 * the socket and runs its event loop, then waits on cv_ for SocketConnect or a stop; socket events
 * run on that thread. Incoming bytes are split into commands: answers are matched by id to the
 * TQueryToSend entries that SendQuery put in pending_, and calls are queued in incoming_ for
 * TQueryThread workers. The stop_ flag, set by SetStop, ends every wait, and loop threads stay in
 * loops_ until ReapLoops deletes them once their runs end.
 */
#include "rdo/WinSockRDOConnection.h"

#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/CodePage.h"
#include "rdo/ErrorCodes.h"
#include "rdo/RDOProtocol.h"
#include "rdo/RDOUtils.h"

namespace {

// Shared by all connections; being 16-bit, the ids wrap from 65535 back to 0.
std::atomic<uint16_t> gQueryId{0};

bool IsDottedIPv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The id at the start of an answer: decimal, or "$" and hexadecimal. False
// for anything that is not a number from 0 to 65535.
bool ReadQueryId(const std::string& text, size_t& pos, uint16_t& id) {
    SkipBlanks(text, pos);
    std::string digits = ReadNumber(text, pos);
    if (digits.empty())
        return false;
    const char* b = digits.data();
    const char* e = b + digits.size();
    int base = 10;
    // A leading HexPrefix switches to base 16, so "$1F" reads as 31; "$" alone leaves nothing to
    // parse and fails.
    if (*b == HexPrefix) {
        ++b;
        base = 16;
    }
    uint32_t value = 0;
    auto r = std::from_chars(b, e, value, base);
    // Values above 0xFFFF are refused rather than wrapped, so 70000 matches no query.
    if (b == e || r.ec != std::errc() || r.ptr != e || value > 0xFFFF)
        return false;
    id = static_cast<uint16_t>(value);
    return true;
}

} // namespace

// Returns the value before the increment, so consecutive calls give 0, 1, 2 and so on.
uint16_t TakeQueryId() { return gQueryId.fetch_add(1); }

// The count is cut to 16 bits first, which matches the counter's wrap: skipping 70000 ids advances
// it by 4464.
void AdvanceQueryIdCounter(uint32_t count) { gQueryId.fetch_add(static_cast<uint16_t>(count)); }

// ---- message-loop thread ---------------------------------------------------

TMsgLoopThread::TMsgLoopThread(TWinSockRDOConnection* connection) : connection_(connection) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw ESocketError("Can't create the wake event");
}

TMsgLoopThread::~TMsgLoopThread() {
    // The run uses the wake event: it ends before the event goes.
    Wake();
    TerminateAndWait();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void TMsgLoopThread::Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

void TMsgLoopThread::Execute() {
    TWinSockRDOConnection* c = connection_;
    try {
        try {
            // The socket is opened on this thread, so its events are raised here as HandleEvents
            // runs.
            c->socket_->SetActive(true);
        } catch (...) {
            // Nothing to connect to: Connect need not wait out its time.
            c->SetStop();
            Terminate();
        }
        while (!Terminated()) {
            // HandleEvents returns true once this thread's eventfd is signalled, as Wake does when
            // the connection stops this loop; the counter is never reset here, so the loop ends on
            // it.
            if (c->socket_->Socket()->HandleEvents(wakeFd_, -1))
                break;
        }
    } catch (...) {
    }
    c->LoopEnded(this);  // the last use of the connection
}

// ---- query thread ----------------------------------------------------------

TQueryThread::TQueryThread(TWinSockRDOConnection* connection) : connection_(connection) {}

TQueryThread::~TQueryThread() { TerminateAndWait(); }

void TQueryThread::Execute() {
    TWinSockRDOConnection* c = connection_;
    while (!Terminated()) {
        std::string query;
        bool taken = false;
        ComPtr<IRDOQueryServer> handler;
        {
            std::unique_lock<std::mutex> lk(c->incomingLock_);
            // queryAvailable_ is cleared only when the queue is found empty, so a thread keeps
            // taking queries without waiting while any are queued.
            c->incomingCv_.wait(lk, [&] { return c->queryAvailable_ || c->stop_ || Terminated(); });
            if (c->stop_ || Terminated()) {
                Terminate();
                break;
            }
            if (!c->incoming_.empty()) {
                query = std::move(c->incoming_.front());
                c->incoming_.pop_front();
                taken = true;
            } else {
                c->queryAvailable_ = false;
            }
            // The handler is copied under the lock and called outside it. Other threads can queue
            // or take queries while it runs, and a SetQueryServer meanwhile does not affect this
            // call.
            handler = c->queryServer_;
        }
        if (taken && handler) {
            try {
                std::string answer = handler->HandlePeerQuery(query, c->socket_->Socket(), value1_, value2_);
                // An empty answer sends nothing; exceptions from the handler are dropped, so one
                // failing query does not end the thread.
                if (!answer.empty())
                    c->SendWire(std::string(1, AnswerCmd) + answer);
            } catch (...) {
            }
        }
    }
}

// ---- connection ------------------------------------------------------------

TWinSockRDOConnection::TWinSockRDOConnection(const std::string& name)
    : name_(name), socket_(std::make_unique<TClientSocket>()) {
    // These handlers run on the message-loop thread, the one that opened the socket.
    socket_->OnConnect = [this](TCustomSocket*, TCustomWinSocket*) { SocketConnect(); };
    socket_->OnDisconnect = [this](TCustomSocket*, TCustomWinSocket*) { SocketDisconnect(); };
    socket_->OnError = [this](TCustomSocket*, TCustomWinSocket*, TErrorEvent kind, int& code) {
        SocketError(kind, code);
    };
    socket_->OnRead = [this](TCustomSocket*, TCustomWinSocket*) { SocketRead(); };
}

TWinSockRDOConnection::~TWinSockRDOConnection() {
    try {
        DoDisconnect();
    } catch (...) {
    }
    // The message-loop thread uses the socket and this object until its
    // run ends.
    ReapLoops();
    socket_.reset();
    std::lock_guard<std::mutex> g(incomingLock_);
    incoming_.clear();
}

HRESULT TWinSockRDOConnection::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IRDOConnection)
        *out = static_cast<IRDOConnection*>(this);
    else if (iid == IID_IRDOConnectionSetup)
        *out = static_cast<IRDOConnectionSetup*>(this);
    else if (iid == IID_IRDOQueryHost)
        *out = static_cast<IRDOQueryHost*>(this);
    else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A successful query adds a reference, which the caller releases.
    AddRef();
    return S_OK;
}

// ---- setup -----------------------------------------------------------------

HRESULT TWinSockRDOConnection::GetServer(WideString& server) {
    try {
        server = String8ToWide(server_);
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT TWinSockRDOConnection::SetServer(const WideString& server) {
    try {
        server_ = WideToString8(server);
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT TWinSockRDOConnection::GetPort(int& port) {
    port = port_;
    return S_OK;
}

HRESULT TWinSockRDOConnection::SetPort(int port) {
    port_ = port;
    return S_OK;
}

HRESULT TWinSockRDOConnection::Connect(int timeOut, bool& connected) {
    try {
        connected = DoConnect(timeOut);
        return S_OK;
    } catch (...) {
        connected = false;
        return E_UNEXPECTED;
    }
}

HRESULT TWinSockRDOConnection::Disconnect() {
    try {
        DoDisconnect();
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

void TWinSockRDOConnection::ReapLoops() {
    std::vector<TMsgLoopThread*> threads;
    {
        std::lock_guard<std::mutex> g(loopLock_);
        for (TMsgLoopThread* t : loops_) {
            // The current loop thread and the calling thread itself are kept, since deleting the
            // caller would wait on itself; threads parallels loops_, with null marking the kept
            // ones.
            if (t == msgLoopThread_ || t->ThreadID() == std::this_thread::get_id())
                threads.push_back(nullptr);  // still serving, or the caller itself: kept
            else
                threads.push_back(t);
        }
        std::vector<TMsgLoopThread*> kept;
        for (size_t i = 0; i < loops_.size(); ++i)
            if (!threads[i])
                kept.push_back(loops_[i]);
        loops_.swap(kept);
    }
    for (TMsgLoopThread* t : threads)
        delete t;  // asked to end already; waits for its run to finish
}

bool TWinSockRDOConnection::DoConnect(int timeOut) {
    // The timeout is stored even when the connection is already active.
    queryTimeOut_ = timeOut;
    // A loop thread that a Connect gave up on may still be opening the
    // socket (reading its settings, resolving the name) or closing a connect
    // that completed late: it is done before the socket is looked at or its
    // settings change.
    ReapLoops();
    if (socket_->Active())
        return true;
    try {
        {
            std::lock_guard<std::mutex> g(loopLock_);
            // A current loop thread is told to stop and left in loops_. The ReapLoops below
            // deletes it, waiting for its run to end and for LoopEnded to close the socket.
            if (msgLoopThread_) {
                SetStop();
                msgLoopThread_->Wake();
                msgLoopThread_->Terminate();
                msgLoopThread_ = nullptr;
            }
        }
        // Any loop thread from before must be done with the socket before
        // a new one opens it.
        ReapLoops();
        // A dotted IPv4 server goes into Address and anything else into Host. The other setting is
        // emptied first because OpenClient uses Host whenever it is not empty.
        if (IsDottedIPv4(server_)) {
            socket_->SetHost("");
            socket_->SetAddress(server_);
        } else {
            socket_->SetAddress("");
            socket_->SetHost(server_);
        }
        socket_->SetPort(port_);
        {
            std::lock_guard<std::mutex> g(pendingLock_);
            // stop_ is cleared only after the old loops are gone, so their stop cannot end this
            // connect's wait.
            stop_ = false;
            connectedEvent_ = false;
        }
        // Bytes left from a previous connection would otherwise be taken as the start of the new
        // connection's first command.
        receiveBuffer_.clear();

        {
            std::lock_guard<std::mutex> g(loopLock_);
            auto thread = std::make_unique<TMsgLoopThread>(this);
            // The thread is listed before it starts and removed again if Start throws, so every
            // started loop thread is in loops_ for ReapLoops.
            loops_.push_back(thread.get());
            try {
                thread->Start();
            } catch (...) {
                loops_.pop_back();
                throw;
            }
            msgLoopThread_ = thread.release();
        }

        bool connected;
        {
            std::unique_lock<std::mutex> lk(pendingLock_);
            // A timeout of 0 or less waits no time, so only a connect already signalled counts.
            // The wait ends early on stop_, which is set when opening or connecting fails.
            cv_.wait_for(lk, std::chrono::milliseconds(timeOut > 0 ? timeOut : 0),
                         [this] { return connectedEvent_ || stop_; });
            connected = connectedEvent_;
            connectedEvent_ = false;  // auto-reset
        }
        if (!connected) {
            SetStop();
            std::lock_guard<std::mutex> g(loopLock_);
            // The loop thread stays in loops_. It closes the socket in LoopEnded when its run
            // ends, and the next DoConnect or the destructor reaps it.
            if (msgLoopThread_) {
                msgLoopThread_->Wake();
                msgLoopThread_->Terminate();
                msgLoopThread_ = nullptr;
            }
            return false;
        }
        return true;
    } catch (...) {
        try {
            DoDisconnect();
        } catch (...) {
        }
        return false;
    }
}

void TWinSockRDOConnection::DoDisconnect() {
    // SetActive(false) closes the socket without raising OnDisconnect; StopAll then ends the loop
    // and query threads.
    if (socket_->Active()) {
        try {
            socket_->SetActive(false);
        } catch (...) {
        }
    }
    StopAll();
}

void TWinSockRDOConnection::SetStop() {
    {
        std::lock_guard<std::mutex> g(pendingLock_);
        stop_ = true;
    }
    cv_.notify_all();
    {
        // Taking and releasing incomingLock_ before notifying means that a query thread which
        // checked its predicate under that lock is already waiting when notify_all runs.
        std::lock_guard<std::mutex> g(incomingLock_);
    }
    incomingCv_.notify_all();
}

void TWinSockRDOConnection::StopAll() {
    SetStop();
    {
        std::lock_guard<std::mutex> g(loopLock_);
        if (msgLoopThread_) {
            msgLoopThread_->Wake();
            msgLoopThread_->Terminate();
            msgLoopThread_ = nullptr;
        }
    }
    std::vector<TQueryThread*> threads;
    {
        std::lock_guard<std::mutex> g(queryThreadsLock_);
        // The list is swapped out under the lock, so the deletes, each of which waits for its
        // thread to finish, run without holding it.
        threads.swap(queryThreads_);
    }
    for (TQueryThread* t : threads)
        delete t;  // stops (the stop event is set) and is waited for
}

void TWinSockRDOConnection::LoopEnded(TMsgLoopThread* thread) {
    {
        std::lock_guard<std::mutex> g(loopLock_);
        // Clears msgLoopThread_ only when it still points at this thread; a newer loop started by
        // DoConnect is left alone.
        if (msgLoopThread_ == thread)
            msgLoopThread_ = nullptr;
    }
    // Nobody serves the socket any more: a connect still under way, or a
    // connect that completed just as Connect gave up, is closed here.
    try {
        if (socket_->Active()) {
            socket_->SetActive(false);
            connected_ = false;
        } else {
            // On a socket that never connected, Disconnect closes the handle without raising an
            // event.
            socket_->Socket()->Disconnect();
        }
    } catch (...) {
    }
}

// ---- queries ---------------------------------------------------------------

std::string TWinSockRDOConnection::SendQuery(const std::string& query, int& errorCode, int timeOut) {
    // Without a connection nothing is sent and errorCode is left unchanged.
    if (!connected_)
        return {};
    std::unique_ptr<TQueryToSend> q;
    try {
        q = std::make_unique<TQueryToSend>();
        q->id = TakeQueryId();
        q->query = query;
    } catch (...) {
        errorCode = errQueryNotQueued;
        return {};
    }
    std::string answer;
    try {
        {
            std::lock_guard<std::mutex> g(pendingLock_);
            // The query is registered before it is sent, so an answer arriving at once on the loop
            // thread finds it.
            pending_.push_back(q.get());
        }
        // The wire form is CallCmd, Blank, the decimal id, Blank, then the query.
        std::string text = std::string(1, CallCmd) + Blank + std::to_string(q->id) + Blank + query;
        try {
            SendWire(text);
        } catch (...) {
            std::lock_guard<std::mutex> g(pendingLock_);
            // A send that throws marks the query answered, so the wait below ends at once.
            q->answered = true;
            std::erase(pending_, q.get());
        }
        std::unique_lock<std::mutex> lk(pendingLock_);
        // The wait ends on the answer, on stop_, or after timeOut ms (no wait when 0 or less);
        // without an answer, errQueryTimedOut is returned.
        cv_.wait_for(lk, std::chrono::milliseconds(timeOut > 0 ? timeOut : 0),
                     [&] { return q->answered || stop_; });
        if (q->answered) {
            answer = q->answer;
            errorCode = q->errorCode;
        } else {
            errorCode = errQueryTimedOut;
        }
    } catch (...) {
        errorCode = errQueryFailed;
    }
    try {
        std::lock_guard<std::mutex> g(pendingLock_);
        // Removing the entry under the lock means MatchAnswer no longer sees q once this function
        // returns and q is freed.
        std::erase(pending_, q.get());
    } catch (...) {
        errorCode = errQueryNotQueued;
    }
    return answer;
}

// Text is converted from UTF-8 to the ANSI code page before it is queued.
void TWinSockRDOConnection::SendWire(const std::string& text) { socket_->Socket()->SendText(Utf8ToAnsi(text)); }

void TWinSockRDOConnection::PostQuery(const std::string& query) {
    if (!connected_)
        return;
    try {
        // A posted query carries no id, and nothing waits for an answer.
        SendWire(std::string(1, CallCmd) + Blank + query);
    } catch (...) {
    }
}

std::string TWinSockRDOConnection::RemoteAddress() { return socket_->Socket()->RemoteAddress(); }
std::string TWinSockRDOConnection::LocalAddress() { return socket_->Socket()->LocalAddress(); }
std::string TWinSockRDOConnection::LocalHost() { return socket_->Socket()->LocalHost(); }
int TWinSockRDOConnection::LocalPort() { return socket_->Socket()->LocalPort(); }

TRDOConnectionEvent TWinSockRDOConnection::GetOnConnect() {
    // Handlers are copied under handlerLock_ and called outside it, so a handler may replace
    // itself.
    std::lock_guard<std::mutex> g(handlerLock_);
    return onConnect_;
}

void TWinSockRDOConnection::SetOnConnect(TRDOConnectionEvent handler) {
    std::lock_guard<std::mutex> g(handlerLock_);
    onConnect_ = std::move(handler);
}

TRDOConnectionEvent TWinSockRDOConnection::GetOnDisconnect() {
    std::lock_guard<std::mutex> g(handlerLock_);
    return onDisconnect_;
}

void TWinSockRDOConnection::SetOnDisconnect(TRDOConnectionEvent handler) {
    std::lock_guard<std::mutex> g(handlerLock_);
    onDisconnect_ = std::move(handler);
}

void TWinSockRDOConnection::SetQueryServer(IRDOQueryServer* handler) {
    {
        std::lock_guard<std::mutex> g(incomingLock_);
        queryServer_ = ComPtr<IRDOQueryServer>(handler);
    }
    // Each call starts queryThreadCount_ more threads, each listed before Start so StopAll can
    // find and delete it.
    int count = queryThreadCount_;
    for (int i = 0; i < count; ++i) {
        auto* t = new TQueryThread(this);
        {
            std::lock_guard<std::mutex> g(queryThreadsLock_);
            queryThreads_.push_back(t);
        }
        t->Start();
    }
}

// ---- socket events (message-loop thread) -----------------------------------

void TWinSockRDOConnection::SocketConnect() {
    // connectedEvent_ is set under pendingLock_ so DoConnect's wait cannot miss it; DoConnect is
    // woken before OnConnect runs.
    connected_ = true;
    {
        std::lock_guard<std::mutex> g(pendingLock_);
        connectedEvent_ = true;
    }
    cv_.notify_all();
    if (TRDOConnectionEvent handler = GetOnConnect())
        handler(static_cast<IRDOConnection*>(this));
}

void TWinSockRDOConnection::SocketDisconnect() {
    connected_ = false;
    if (TRDOConnectionEvent handler = GetOnDisconnect())
        handler(static_cast<IRDOConnection*>(this));
    // StopAll runs here on the loop thread: it ends pending waits and deletes the query threads,
    // while the loop thread itself is only told to stop.
    StopAll();
}

void TWinSockRDOConnection::SocketError(TErrorEvent kind, int& errorCode) {
    // The error code is set to 0 for the socket. A connect error also sets stop_, so DoConnect
    // returns false without waiting out its timeout.
    errorCode = 0;
    if (kind == eeConnect)
        SetStop();
}

void TWinSockRDOConnection::SocketRead() {
    try {
        receiveBuffer_ += socket_->Socket()->ReceiveText();
    } catch (...) {
    }
    // The commands are taken from the buffer in one pass, which drops them
    // at the end: a read of thousands of short commands cost a copy of the
    // buffer's rest for each.
    size_t taken = 0;
    for (;;) {
        // SplitCommand advances taken past each whole command; an empty result means no whole
        // command is left.
        std::string command = SplitCommand(receiveBuffer_, taken);
        if (command.empty())
            break;
        // Framing works on the peer's bytes (the marks are ASCII in either
        // form); the text is the program's once the command is whole.
        HandleCommand(AnsiOrUtf8ToUtf8(command));
    }
    // One erase drops every command taken, and an incomplete command stays at the buffer's start
    // for the next read.
    receiveBuffer_.erase(0, taken);
    if (receiveBuffer_.size() > MaxReceiveBuffer) {
        // A peer that sends without ever completing a command would make the
        // buffer grow without bound: the connection ends like a disconnect.
        receiveBuffer_.clear();
        receiveBuffer_.shrink_to_fit();
        try {
            socket_->SetActive(false);
        } catch (...) {
        }
        // SetActive(false) raises no OnDisconnect, so SocketDisconnect is called to report the
        // close and stop the threads.
        SocketDisconnect();
    }
}

void TWinSockRDOConnection::HandleCommand(const std::string& command) {
    size_t pos = 1;
    SkipBlanks(command, pos);
    if (pos > command.size())
        return;
    const std::string rest = command.substr(pos);  // after the command letter
    switch (command[pos - 1]) {
    case AnswerCmd:
        MatchAnswer(rest);
        break;
    case CallCmd: {
        bool handled = false;
        {
            std::lock_guard<std::mutex> g(incomingLock_);
            // Calls are queued only when a query server is set; otherwise an answer with
            // errNoQueryHandler's text is sent at once.
            if (queryServer_) {
                incoming_.push_back(rest);
                // queryAvailable_ is set under incomingLock_ together with the push, so a query
                // thread's predicate sees both.
                queryAvailable_ = true;
                handled = true;
            }
        }
        if (handled)
            incomingCv_.notify_one();
        else
            SendWire(std::string(1, AnswerCmd) + ErrorText(errNoQueryHandler));
        break;
    }
    default:
        break;  // not a command of this protocol
    }
}

void TWinSockRDOConnection::MatchAnswer(const std::string& rest) {
    size_t pos = 1;
    uint16_t id;
    if (!ReadQueryId(rest, pos, id))
        return;  // garbled or out of range: reaches nobody
    {
        std::lock_guard<std::mutex> g(pendingLock_);
        // Only the first pending query with this id gets the answer; an id that nothing waits for
        // is dropped.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            TQueryToSend* q = *it;
            if (q->id == id) {
                q->answer += rest.substr(pos - 1);
                q->errorCode = errNoError;
                q->answered = true;
                pending_.erase(it);
                break;
            }
        }
    }
    // Every waiting SendQuery is woken, and each checks its own answered flag.
    cv_.notify_all();
}
