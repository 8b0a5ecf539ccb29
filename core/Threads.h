#pragma once
// Worker threads, forked calls and the main-thread call queue.
//
// How to use the call queue from a main loop
// ------------------------------------------
// A worker that must run something on the main thread (a notification that
// touches the window, a task's end) calls Join: the call is queued and the
// worker blocks until the main thread has run it; an exception thrown by the
// call comes back to the worker. Join on the main thread runs the call at
// once. So the main thread must drain the queue:
//
//  * GUI (Qt): once, before any worker starts,
//        SetJoinWakeHook([app] { QMetaObject::invokeMethod(app, [] { ServeJoinedCalls(); },
//                                                          Qt::QueuedConnection); });
//    The hook runs on the worker's thread each time a call arrives; it must
//    only post (never block, never touch widgets).
//  * Headless loop (kelvora-sync, the engine's own waits, the RDO connection
//    on the main thread): call ServeJoinedCalls() from the loop, or block in
//    WaitServing(condition), which drains the queue while it waits.
//  * Tests: drain by hand with ServeJoinedCalls() for a deterministic order,
//    or use WaitServing / testsupport::WaitFor with ServeJoinedCalls as pump.
//
// Never wait for a worker on the main thread in a way that does not drain
// the queue (std::thread::join, a condition variable): a worker inside Join
// would wait for the main thread forever. Destroying a TTarnThread or a
// TThread, and TThread::WaitFor, drain it for you. Code that changes a state
// that a WaitServing condition reads calls NotifyJoinWaiters() afterwards so
// that the waiter looks again at once (it looks again every 100 ms anyway).
//
// The program takes one reference on the queue (InitJoinsWindow) before it
// starts anything and drops it (DoneJoinsWindow) after its loop; every
// TTarnThread holds one for its life. The program ends with
// EndProcess(0), which does not wait for workers that are still alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/Object.h"

// ---------------------------------------------------------------- main thread

// The main thread is the one that started the process (taken when the module
// starts).
bool IsMainThread();

// Runs on the thread that queues a call (a worker), once per call; it must
// only wake the main loop. Set it before workers run; an empty hook is fine
// for loops that poll.
void SetJoinWakeHook(std::function<void()> hook);

// Main thread: runs the calls queued so far, in arrival order; returns how
// many ran. Calls that arrive meanwhile wait for the next drain. Elsewhere it
// does nothing and returns 0.
int ServeJoinedCalls();

// Waits until done() holds. On the main thread it drains the queue while it
// waits. done() runs on the waiting thread with no lock of this module held.
void WaitServing(const std::function<bool()>& done);
// The same with a time budget; returns done().
bool WaitServingFor(const std::function<bool()>& done, std::chrono::milliseconds budget);
// Wakes the waiters of WaitServing so they evaluate their condition again.
void NotifyJoinWaiters();

// The reference count of the call queue. The queue accepts calls for the
// whole life of the process; the count says who relies on it being drained.
void InitJoinsWindow();
void DoneJoinsWindow();
bool JoinsWindowExists();
int JoinsWindowRefCount();

// Ends the process with the exit code at once: flushes the C and C++ output
// streams, runs the at_quick_exit handlers, and does not wait for (or
// destroy anything under) workers that are still alive.
[[noreturn]] void EndProcess(int exitCode = 0);

// ------------------------------------------------------------- argument lists

// Currency: 64-bit fixed point with four decimals.
struct TCurrency {
    std::int64_t Value = 0;
    bool operator==(const TCurrency&) const = default;
};

// Short string: a length byte and up to 255 characters, copied whole.
struct TShortString {
    std::uint8_t Length = 0;
    char Chars[255] = {};

    TShortString() = default;
    explicit TShortString(std::string_view s);
    std::string Str() const { return std::string(Chars, Length); }
};

// Long string: reference-counted and shared; a copied argument list takes one
// reference for the call and drops it when the call is released.
using TLongString = std::shared_ptr<const std::string>;
inline TLongString LongString(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// Interface: shared, one reference held by the call.
using TInterfaceRef = std::shared_ptr<void>;

// Variant: held by pointer only.
struct TVariantRef {
    const void* Ptr = nullptr;
};

// One tagged value. What the copy owns: the values themselves (integer,
// boolean, characters, extended float, currency, short string), a reference
// (long string, interface), its own copy (wide string). Held by pointer only,
// and kept valid by the caller until the call has run: untyped pointer, C
// string, wide C string, object, class, variant, 64-bit integer.
using TArgValue = std::variant<std::int32_t, bool, char, char16_t, long double, TCurrency, TShortString,
                               TLongString, TInterfaceRef, std::u16string, void*, const char*, const char16_t*,
                               TObject*, TClassRef, TVariantRef, const std::int64_t*>;

// The ordered, read-only list a forked or joined method receives. Copying it
// is the hand-over copy described above.
using TArgList = std::vector<TArgValue>;

// A forked or joined method. Forked: runs on the worker's thread. Joined:
// runs on the main thread while the worker waits.
using TCallMethod = std::function<void(const TArgList& args)>;

// Runs method(args) on the main thread and returns when it has run. On the
// main thread the call is direct. From a worker the call is queued; an
// exception that escapes it is rethrown in the worker (the same object).
void Join(const TArgList& args, const TCallMethod& method);
void Join(const std::function<void()>& call);

// ------------------------------------------------------------------- workers

// A worker thread that runs the calls handed to it, one at a time, in the
// order StoreCall keeps them. Priority level 0 to 6: idle, lowest, below
// normal, normal, above normal, highest, time-critical.
class TTarnThread : public TObject {
public:
    explicit TTarnThread(int priorityLevel);
    // Any thread may destroy a worker, but not the worker itself from inside
    // one of its calls. Discards the pending calls unrun, stops the worker
    // and waits for its thread (on the main thread while draining the queue).
    ~TTarnThread() override;
    TTarnThread(const TTarnThread&) = delete;
    TTarnThread& operator=(const TTarnThread&) = delete;

    // Hands a call over (the arguments are copied). Dropped without a word
    // once the worker is stopping or finished.
    void QueueCall(const TArgList& args, const TCallMethod& method);

    // Receives an exception that escaped a call, on the main thread (through
    // Join). Set it before the first call is queued.
    std::function<void(std::exception_ptr error)> OnCallError;

    bool Finished() const;
    bool Waiting() const;
    std::thread::id ThreadID() const { return threadId_; }

protected:
    struct TCallRecord {
        TCallMethod Method;
        TArgList Args;  // the copy
        int Count = 0;
        std::unique_ptr<TCallRecord> Next;
    };

    // Keeps a new call in the pending list; called on the queueing thread.
    // Implementations build the record first and change the list only under
    // PendingLock(); records they drop must be destroyed after unlocking.
    virtual void StoreCall(const TArgList& args, const TCallMethod& method) = 0;

    std::mutex& PendingLock() { return lock_; }
    std::unique_ptr<TCallRecord>& PendingList() { return pending_; }  // guarded by PendingLock()

    // For Fork: an auto-end worker whose thread starts in StartWorker, once
    // its first call is in place.
    TTarnThread(int priorityLevel, bool autoEnd);
    bool StartWorker();

private:
    friend void Fork(int, const TArgList&, const TCallMethod&);

    class TWakeEvent {
    public:
        void Set();
        void Reset();
        void Wait();

    private:
        std::mutex m_;
        std::condition_variable cv_;
        bool signalled_ = false;
    };

    static void ThreadProc(TTarnThread* self);
    void RunCall(TCallRecord& call);
    void Sleep();
    bool HasPending();

    std::thread thread_;
    std::thread::id threadId_;
    std::mutex startLock_;  // held while thread_ is assigned
    std::atomic<std::uint32_t> marks_{0};
    const bool autoEnd_;
    const int priorityLevel_;
    std::unique_ptr<TCallRecord> pending_;
    std::mutex lock_;
    TWakeEvent wake_;
};

// Holds at most one pending call: a new call replaces a pending one, which
// is dropped unrun.
class TExclusiveThread : public TTarnThread {
public:
    using TTarnThread::TTarnThread;

protected:
    void StoreCall(const TArgList& args, const TCallMethod& method) override;

private:
    friend void Fork(int, const TArgList&, const TCallMethod&);
};

// Runs method(args) on a new worker with the given priority level; the
// worker ends and frees itself after the call. Exceptions of the call are
// dropped. The caller keeps no reference.
void Fork(int priorityLevel, const TArgList& args, const TCallMethod& method);
