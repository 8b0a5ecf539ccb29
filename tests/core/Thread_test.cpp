/*
 * Tests TThread's lifecycle: a thread is created suspended, and Start runs Execute once. WaitFor
 * returns the value set with SetReturnValue, and Terminate only sets a flag that Execute polls.
 * OnTerminate runs on the main thread while WaitFor drains the call queue. An exception from
 * Execute is kept, and FreeOnTerminate destroys the object after its end handler. The tests also
 * cover destroying a thread while it waits in Synchronize, and priorities that appear as the
 * thread's nice value. TFnThread runs a given function as Execute and exposes the protected
 * SetReturnValue and Synchronize.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "core/Threads.h"
#include "tests/support/WaitFor.h"

using testsupport::WaitFor;

namespace {

// Runs a function as Execute; stops its thread before its own fields go.
class TFnThread : public TThread {
public:
    explicit TFnThread(std::function<void(TFnThread&)> body, std::atomic<bool>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~TFnThread() override {
        // The base destructor runs only after body_ and destroyed_ are gone. Stopping the thread
        // here keeps a running Execute from reading a destroyed body_.
        TerminateAndWait();
        if (destroyed_)
            *destroyed_ = true;
    }
    using TThread::SetReturnValue;
    using TThread::Synchronize;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(TFnThread&)> body_;
    std::atomic<bool>* destroyed_;
};

} // namespace

TEST(Thread, CreatedSuspendedRunsOnStartAndReturnsItsValue) {
    std::atomic<bool> ran{false};
    TFnThread t([&](TFnThread& self) {
        ran = true;
        self.SetReturnValue(42);
    });
    EXPECT_FALSE(t.Started());
    // A thread that never started gives 0 and does not block.
    EXPECT_EQ(t.WaitFor(), 0);  // never started: nothing to wait for
    EXPECT_FALSE(ran.load());
    t.Start();
    // Start on a thread that is already running is ignored, so Execute runs only once.
    t.Start();  // a second start changes nothing
    // The value is the one Execute passed to SetReturnValue, 42.
    EXPECT_EQ(t.WaitFor(), 42);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(t.Finished());
}

TEST(Thread, TerminateEndsALoopingExecute) {
    std::atomic<int> rounds{0};
    TFnThread t([&](TFnThread& self) {
        // Terminate only sets the flag polled here; a body that never checks Terminated would not
        // end.
        while (!self.Terminated()) {
            ++rounds;
            std::this_thread::yield();
        }
    });
    t.Start();
    ASSERT_TRUE(WaitFor([&] { return rounds.load() > 0; }));
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
}

TEST(Thread, OnTerminateRunsOnTheMainThreadWhileWaitForDrains) {
    bool onMain = false;
    TThread* sender = nullptr;
    TFnThread t([](TFnThread&) {});
    t.OnTerminate = [&](TThread* s) {
        onMain = IsMainThread();
        sender = s;
    };
    t.Start();
    // WaitFor on the main thread serves queued calls while it waits, and OnTerminate is delivered
    // through that queue, so it sees the main thread and the thread itself as sender.
    t.WaitFor();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(sender, &t);
}

TEST(Thread, AnExceptionFromExecuteIsKept) {
    TFnThread t([](TFnThread&) { throw std::runtime_error("execute failed"); });
    t.Start();
    t.WaitFor();
    // The exception is caught in the worker and stored; rethrowing it yields the original
    // runtime_error type.
    ASSERT_TRUE(t.FatalException());
    EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

TEST(Thread, FreeOnTerminateDestroysItselfAfterTheEndHandler) {
    std::atomic<bool> destroyed{false};
    bool ended = false;
    auto* t = new TFnThread([](TFnThread&) {}, &destroyed);
    t->SetFreeOnTerminate(true);
    t->OnTerminate = [&](TThread*) { ended = true; };
    t->Start();
    // Waiting serves the queue, because the end handler runs on the main thread before the object
    // frees itself; ended is true once destroyed is seen.
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }, std::chrono::seconds(10), [] { ServeJoinedCalls(); }));
    EXPECT_TRUE(ended);
}

TEST(Thread, DestroyingARunningThreadInsideSynchronizeOnTheMainThread) {
    std::atomic<bool> inside{false};
    std::atomic<bool> synced{false};
    {
        TFnThread t([&](TFnThread& self) {
            inside = true;
            // Synchronize blocks the worker until the main thread runs the lambda. Here the main
            // thread is inside the destructor at the scope's end, which must serve the queue, or
            // both threads would wait forever.
            self.Synchronize([&] { synced = true; });
            while (!self.Terminated())
                std::this_thread::yield();
        });
        t.Start();
        ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    }  // the destructor terminates and waits while draining the queue
    EXPECT_TRUE(synced.load());
}

TEST(Thread, DestroyingANeverStartedThreadRunsNothing) {
    std::atomic<bool> ran{false};
    { TFnThread t([&](TFnThread&) { ran = true; }); }
    // A thread destroyed without Start never runs its body.
    EXPECT_FALSE(ran.load());
}

TEST(Thread, PriorityAppliesBeforeAndWhileRunning) {
    std::atomic<int> before{-100};
    std::atomic<int> after{-100};
    std::atomic<bool> lowered{false};
    auto nice = [] {
        errno = 0;
        // On Linux, getpriority with PRIO_PROCESS and a thread id gives that thread's nice value.
        // errno is cleared first because -1 is a valid result, and -99 marks a failed call.
        int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        return errno ? -99 : n;
    };
    TFnThread t([&](TFnThread& self) {
        before = nice();
        while (!lowered && !self.Terminated())
            std::this_thread::yield();
        after = nice();
    });
    // A priority set before Start takes effect when the thread starts: tpLowest shows as nice 10.
    t.SetPriority(tpLowest);
    t.Start();
    ASSERT_TRUE(WaitFor([&] { return before.load() != -100; }));
    // A priority set on a running thread changes it at once: tpIdle shows as nice 19, and
    // GetPriority reports it.
    t.SetPriority(tpIdle);
    // The flag is set only after SetPriority returns, so the body reads its nice value after the
    // change.
    lowered = true;
    t.WaitFor();
    EXPECT_EQ(before.load(), 10);
    EXPECT_EQ(after.load(), 19);
    EXPECT_EQ(t.GetPriority(), tpIdle);
}
