#include "core/Threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>

#include "core/Thread.h"

namespace {

// ---------------------------------------------------------- the call queue

struct TJoinedCall {
    const std::function<void()>* Call = nullptr;
    bool Done = false;
    std::exception_ptr Error;
};

struct TCallQueue {
    std::mutex m;
    std::condition_variable arrived;  // the main thread's waits: calls and state changes
    std::condition_variable served;   // workers waiting for their joined call
    std::deque<TJoinedCall*> calls;
    std::uint64_t generation = 0;     // bumped by every arrival and NotifyJoinWaiters
    std::function<void()> wakeHook;
    int refCount = 0;
    bool windowExists = false;
};

// Never destroyed: workers that outlive main() may still queue calls while
// the process ends.
TCallQueue& Queue() {
    static TCallQueue* q = new TCallQueue;
    return *q;
}

const std::thread::id gMainThreadId = std::this_thread::get_id();

void FlushOutput() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

// Registered first, so it runs last of the at_quick_exit handlers.
const bool gFlushRegistered = [] {
    Queue();
    std::at_quick_exit(FlushOutput);
    return true;
}();

constexpr auto kRecheck = std::chrono::milliseconds(100);

bool WaitServingUntil(const std::function<bool()>& done,
                      const std::chrono::steady_clock::time_point* deadline) {
    TCallQueue& q = Queue();
    bool serve = IsMainThread();
    for (;;) {
        if (serve)
            ServeJoinedCalls();
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(q.m);
            seen = q.generation;
        }
        // Evaluated without our lock: the condition may take locks of its
        // own that other threads hold while they call NotifyJoinWaiters.
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline)
            return false;
        auto until = now + kRecheck;
        if (deadline && *deadline < until)
            until = *deadline;
        std::unique_lock<std::mutex> lk(q.m);
        q.arrived.wait_until(lk, until, [&] { return q.generation != seen || (serve && !q.calls.empty()); });
    }
}

// Worker marks.
constexpr std::uint32_t kWaiting = 1;
constexpr std::uint32_t kStopRequested = 2;
constexpr std::uint32_t kFinished = 4;
constexpr std::uint32_t kBeingDestroyed = 8;

} // namespace

bool IsMainThread() {
    return std::this_thread::get_id() == gMainThreadId;
}

void SetJoinWakeHook(std::function<void()> hook) {
    TCallQueue& q = Queue();
    std::lock_guard<std::mutex> lk(q.m);
    q.wakeHook = std::move(hook);
}

int ServeJoinedCalls() {
    if (!IsMainThread())
        return 0;
    TCallQueue& q = Queue();
    std::deque<TJoinedCall*> batch;
    {
        std::lock_guard<std::mutex> lk(q.m);
        batch.swap(q.calls);
    }
    for (TJoinedCall* call : batch) {
        std::exception_ptr error;
        try {
            (*call->Call)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lk(q.m);
            call->Error = std::move(error);
            call->Done = true;  // the worker may return (and drop *call) from here on
        }
        q.served.notify_all();
    }
    return static_cast<int>(batch.size());
}

void WaitServing(const std::function<bool()>& done) {
    WaitServingUntil(done, nullptr);
}

bool WaitServingFor(const std::function<bool()>& done, std::chrono::milliseconds budget) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    return WaitServingUntil(done, &deadline);
}

void NotifyJoinWaiters() {
    TCallQueue& q = Queue();
    {
        std::lock_guard<std::mutex> lk(q.m);
        ++q.generation;
    }
    q.arrived.notify_all();
}

void InitJoinsWindow() {
    TCallQueue& q = Queue();
    std::lock_guard<std::mutex> lk(q.m);
    if (q.refCount++ == 0)
        q.windowExists = true;
}

void DoneJoinsWindow() {
    TCallQueue& q = Queue();
    std::lock_guard<std::mutex> lk(q.m);
    if (q.refCount > 0 && --q.refCount == 0)
        q.windowExists = false;
}

bool JoinsWindowExists() {
    TCallQueue& q = Queue();
    std::lock_guard<std::mutex> lk(q.m);
    return q.windowExists;
}

int JoinsWindowRefCount() {
    TCallQueue& q = Queue();
    std::lock_guard<std::mutex> lk(q.m);
    return q.refCount;
}

void EndProcess(int exitCode) {
    FlushOutput();
    std::quick_exit(exitCode);
}

void Join(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    TCallQueue& q = Queue();
    TJoinedCall record;
    record.Call = &call;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(q.m);
        q.calls.push_back(&record);
        ++q.generation;
        hook = q.wakeHook;
    }
    q.arrived.notify_all();
    if (hook)
        hook();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lk(q.m);
        q.served.wait(lk, [&] { return record.Done; });
        error = std::move(record.Error);
    }
    if (error)
        std::rethrow_exception(error);
}

void Join(const TArgList& args, const TCallMethod& method) {
    Join(std::function<void()>([&] { method(args); }));
}

// ------------------------------------------------------------ argument lists

TShortString::TShortString(std::string_view s) {
    Length = static_cast<std::uint8_t>(s.size() > 255 ? 255 : s.size());
    std::memcpy(Chars, s.data(), Length);
}

// ------------------------------------------------------------------ workers

void TTarnThread::TWakeEvent::Set() {
    {
        std::lock_guard<std::mutex> lk(m_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void TTarnThread::TWakeEvent::Reset() {
    std::lock_guard<std::mutex> lk(m_);
    signalled_ = false;
}

void TTarnThread::TWakeEvent::Wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return signalled_; });
}

TTarnThread::TTarnThread(int priorityLevel) : TTarnThread(priorityLevel, false) {
    StartWorker();
}

TTarnThread::TTarnThread(int priorityLevel, bool autoEnd) : autoEnd_(autoEnd), priorityLevel_(priorityLevel) {
    InitJoinsWindow();
}

bool TTarnThread::StartWorker() {
    std::lock_guard<std::mutex> lk(startLock_);
    try {
        thread_ = std::thread(ThreadProc, this);
    } catch (...) {
        // No thread: the worker counts as finished, so calls are dropped and
        // the destructor has nothing to wait for.
        marks_.fetch_or(kFinished);
        return false;
    }
    threadId_ = thread_.get_id();
    return true;
}

TTarnThread::~TTarnThread() {
    try {
        std::unique_ptr<TCallRecord> discarded;
        {
            std::lock_guard<std::mutex> lk(lock_);
            discarded = std::move(pending_);
        }
        // Released outside the lock: an argument's release may run user code.
        while (discarded)
            discarded = std::move(discarded->Next);

        std::uint32_t before = marks_.fetch_or(kBeingDestroyed | kStopRequested);
        if (!(before & kFinished)) {
            if (marks_.load() & kWaiting)
                wake_.Set();
            if (thread_.joinable() && std::this_thread::get_id() != threadId_)
                WaitServing([this] { return (marks_.load() & kFinished) != 0; });
        }
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == threadId_)
                thread_.detach();  // an auto-end worker freeing itself
            else
                thread_.join();    // it has left its loop; this returns promptly
        }
    } catch (...) {
        // The destructor never throws; the memory is released all the same.
    }
    DoneJoinsWindow();
}

void TTarnThread::QueueCall(const TArgList& args, const TCallMethod& method) {
    if (marks_.load() & (kStopRequested | kFinished))
        return;
    StoreCall(args, method);
    if (marks_.load() & kWaiting)
        wake_.Set();
}

bool TTarnThread::Finished() const {
    return (marks_.load() & kFinished) != 0;
}

bool TTarnThread::Waiting() const {
    return (marks_.load() & kWaiting) != 0;
}

bool TTarnThread::HasPending() {
    std::lock_guard<std::mutex> lk(lock_);
    return pending_ != nullptr;
}

void TTarnThread::Sleep() {
    // Reset and announce before the last look at the list and the stop mark:
    // whoever queues or stops after that look sees kWaiting and signals.
    wake_.Reset();
    marks_.fetch_or(kWaiting);
    if (!(marks_.load() & kStopRequested) && !HasPending())
        wake_.Wait();
    marks_.fetch_and(~kWaiting);
}

void TTarnThread::RunCall(TCallRecord& call) {
    try {
        call.Method(call.Args);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (OnCallError) {
            try {
                Join([this, &error] { OnCallError(error); });
            } catch (...) {
            }
        }
    }
}

void TTarnThread::ThreadProc(TTarnThread* self) {
    try {
        {
            // StartWorker has assigned thread_ and threadId_ once this is free.
            std::lock_guard<std::mutex> lk(self->startLock_);
        }
        SetCurrentThreadPriority(self->priorityLevel_);
        while (!(self->marks_.load() & kStopRequested) && (!self->autoEnd_ || self->HasPending())) {
            std::unique_ptr<TCallRecord> call;
            {
                std::lock_guard<std::mutex> lk(self->lock_);
                if (self->pending_) {
                    call = std::move(self->pending_);
                    self->pending_ = std::move(call->Next);
                }
            }
            if (call) {
                self->RunCall(*call);
                call.reset();  // the copy is released before the worker goes on
            }
            if (!(self->marks_.load() & kStopRequested) && !self->autoEnd_ && !self->HasPending())
                self->Sleep();
        }
        std::uint32_t marks = self->marks_.fetch_or(kFinished);
        NotifyJoinWaiters();
        if (!(marks & kBeingDestroyed))
            delete self;
    } catch (...) {
        // Nothing escapes the thread; it ends with the process's blessing.
    }
}

void TExclusiveThread::StoreCall(const TArgList& args, const TCallMethod& method) {
    auto record = std::make_unique<TCallRecord>();
    record->Method = method;
    record->Args = args;
    record->Count = static_cast<int>(args.size());
    std::unique_ptr<TCallRecord> replaced;
    {
        std::lock_guard<std::mutex> lk(PendingLock());
        replaced = std::move(PendingList());
        PendingList() = std::move(record);
    }
    // replaced (an unrun call and its copy) is released here, unlocked.
}

void Fork(int priorityLevel, const TArgList& args, const TCallMethod& method) {
    auto* worker = new TExclusiveThread(priorityLevel, true);
    worker->QueueCall(args, method);
    if (!worker->StartWorker())
        delete worker;  // no thread will ever free it
}
