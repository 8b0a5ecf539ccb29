/*
 * Tests the calls that cross threads. Join runs a call on the main thread and blocks the calling
 * worker until the call finishes or throws. ServeJoinedCalls and WaitServing drain that queue on
 * the main thread. Fork runs a call on a new self-freeing worker with its own copy of the
 * arguments. TExclusiveThread runs one call at a time and keeps at most one pending call,
 * replacing it when a new one comes. Each live worker holds a reference on the joins window, so
 * JoinsWindowRefCount returning to its start value shows that the workers have gone. Serve waits
 * while draining the queue, and TGate holds a worker's call until the test opens it.
 */
#include "core/Threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Thread.h"
#include "tests/support/WaitFor.h"

using testsupport::WaitFor;

namespace {

// Waits for a condition while draining the call queue, with a budget.
bool Serve(const std::function<bool()>& condition) {
    // Serving on each poll lets pending Joins and the end steps of self-freeing workers complete
    // while the test waits, within ten seconds.
    return WaitFor(condition, std::chrono::seconds(10), [] { ServeJoinedCalls(); });
}

// A gate a worker's call waits at until the test opens it.
struct TGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> reached{false};
    void Pass() {
        // reached is set before blocking, so the test can tell that the worker has arrived even
        // though it then waits.
        reached = true;
        std::unique_lock<std::mutex> lk(m);
        // The predicate handles spurious wakeups and an Open that came before Pass.
        cv.wait(lk, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lk(m);
            // open changes under the mutex, so a waiter between its check and its sleep cannot
            // miss the notify.
            open = true;
        }
        cv.notify_all();
    }
};

// A concrete TObject whose address can be passed through an argument list.
struct TMarker : TObject {};

} // namespace

TEST(Join, OnTheMainThreadRunsDirectly) {
    std::thread::id ranOn;
    // On the main thread Join calls the function directly with the argument list, and the int32
    // comes back at index 0.
    Join({std::int32_t{7}}, [&](const TArgList& args) {
        ranOn = std::this_thread::get_id();
        EXPECT_EQ(std::get<std::int32_t>(args.at(0)), 7);
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // ServeJoinedCalls returns the number of calls it served.
    EXPECT_EQ(ServeJoinedCalls(), 0);  // nothing was queued
}

TEST(Join, FromAWorkerRunsOnTheMainThreadAndWaitsForIt) {
    std::mutex m;
    std::vector<std::string> order;
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        Join({LongString("hello"), std::int32_t{3}}, [&](const TArgList& args) {
            ranOn = std::this_thread::get_id();
            EXPECT_EQ(*std::get<TLongString>(args[0]), "hello");
            EXPECT_EQ(std::get<std::int32_t>(args[1]), 3);
            std::lock_guard<std::mutex> lk(m);
            order.push_back("ran");
        });
        std::lock_guard<std::mutex> lk(m);
        order.push_back("returned");
        returned = true;
    });
    // The worker's Join blocks until the main thread serves it; without Serve the worker would
    // never return.
    EXPECT_TRUE(Serve([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // "ran" before "returned" shows that Join waits for the call to finish before it returns.
    EXPECT_EQ(order, (std::vector<std::string>{"ran", "returned"}));
}

TEST(Join, AnExceptionComesBackToTheWorkerAsTheSameObject) {
    const void* thrownAt = nullptr;
    const void* caughtAt = nullptr;
    std::string message;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            Join([&] {
                try {
                    throw std::runtime_error("joined call failed");
                } catch (std::runtime_error& e) {
                    thrownAt = &e;
                    // The rethrown exception is carried back so that the worker catches the same
                    // object: the two addresses must be equal.
                    throw;
                }
            });
        } catch (std::runtime_error& e) {
            caughtAt = &e;
            message = e.what();
        }
        done = true;
    });
    EXPECT_TRUE(Serve([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(message, "joined call failed");
    EXPECT_EQ(caughtAt, thrownAt);
}

TEST(Join, WakeHookRunsOnTheWorkerOncePerCall) {
    std::atomic<int> wakes{0};
    std::atomic<bool> hookOnMain{false};
    // The hook runs on the joining worker once for each Join: three calls give three wakes, none
    // of them on the main thread.
    SetJoinWakeHook([&] {
        if (IsMainThread())
            hookOnMain = true;
        ++wakes;
    });
    std::atomic<int> ran{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            Join([&] { ++ran; });
    });
    // WaitServing on the main thread serves queued calls until the condition holds.
    WaitServing([&] { return ran.load() == 3; });
    worker.join();
    // Clearing the hook keeps later Joins from calling a lambda that refers to this test's dead
    // locals.
    SetJoinWakeHook(nullptr);
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_FALSE(hookOnMain.load());
}

TEST(Join, WaitServingOnAnotherThreadWaitsWithoutServing) {
    std::atomic<bool> flag{false};
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        // Off the main thread, WaitServing only sleeps and rechecks; NotifyJoinWaiters wakes it.
        WaitServing([&] { return flag.load(); });
        waited = true;
    });
    flag = true;
    // flag is set before the notify, so the woken waiter sees true when it rechecks.
    NotifyJoinWaiters();
    waiter.join();
    EXPECT_TRUE(waited.load());
    // WaitServingFor returns false when the condition still fails at the timeout.
    EXPECT_FALSE(WaitServingFor([] { return false; }, std::chrono::milliseconds(1)));
}

TEST(Fork, LongStringHoldsOneReferenceWhileTheCallIsAlive) {
    // Counting from the current value keeps the check independent of workers that still exist.
    int base = JoinsWindowRefCount();
    TLongString text = LongString("payload");
    TGate gate;
    std::atomic<bool> ran{false};
    // Fork keeps its own copy of the arguments; a TLongString copy shares the string, so its
    // use_count is 2 while the call is alive.
    Fork(tpNormal, {text}, [&](const TArgList& args) {
        gate.Pass();
        EXPECT_EQ(*std::get<TLongString>(args[0]), "payload");
        ran = true;
    });
    ASSERT_TRUE(WaitFor([&] { return gate.reached.load(); }));
    EXPECT_EQ(text.use_count(), 2);
    gate.Open();
    // The worker frees itself, which drops its reference on the queue.
    ASSERT_TRUE(Serve([&] { return JoinsWindowRefCount() == base; }));
    EXPECT_TRUE(ran.load());
    // Once the worker has freed itself, its copy is gone and the count is back to 1.
    EXPECT_EQ(text.use_count(), 1);
}

TEST(Fork, ACallThatThrowsEndsTheWorkerAndReleasesTheCopy) {
    int base = JoinsWindowRefCount();
    TLongString text = LongString("x");
    std::atomic<bool> entered{false};
    // A throwing call ends the worker; the reference count and the string's count both return to
    // their values from before the Fork.
    Fork(tpNormal, {text}, [&](const TArgList&) {
        entered = true;
        throw std::runtime_error("forked call failed");
    });
    ASSERT_TRUE(Serve([&] { return JoinsWindowRefCount() == base; }));
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(text.use_count(), 1);
}

TEST(Fork, TheCopyOwnsValuesAndSharesOnlyWhatItMay) {
    int base = JoinsWindowRefCount();
    TGate gate;
    std::u16string wide = u"wide";
    TShortString shortStr("short");
    std::int64_t big = 1;
    TMarker object;
    auto iface = std::make_shared<int>(5);
    struct {
        std::u16string wide;
        std::string shortStr;
        std::int64_t big = 0;
        TObject* object = nullptr;
        long ifaceUses = 0;
        long double ext = 0;
        TCurrency cur;
        char c = 0;
        char16_t wc = 0;
        bool b = false;
        std::string pchar;
    } seen;
    std::atomic<bool> ran{false};
    // Values are copied (u16string, TShortString, long double, TCurrency, char, char16_t, bool),
    // while &big, the TObject pointer and the const char* point at the caller's data.
    // TInterfaceRef shares ownership and adds one reference.
    Fork(tpNormal,
         {wide, shortStr, &big, static_cast<TObject*>(&object), TInterfaceRef(iface), 2.5L, TCurrency{12345},
          'c', u'w', true, "pchar"},
         [&](const TArgList& args) {
             gate.Pass();
             seen.wide = std::get<std::u16string>(args[0]);
             seen.shortStr = std::get<TShortString>(args[1]).Str();
             seen.big = *std::get<const std::int64_t*>(args[2]);
             seen.object = std::get<TObject*>(args[3]);
             // Inside the call the copied TInterfaceRef holds one extra reference, giving 2; after
             // the worker ends the count is back to 1.
             seen.ifaceUses = iface.use_count();
             seen.ext = std::get<long double>(args[5]);
             seen.cur = std::get<TCurrency>(args[6]);
             seen.c = std::get<char>(args[7]);
             seen.wc = std::get<char16_t>(args[8]);
             seen.b = std::get<bool>(args[9]);
             seen.pchar = std::get<const char*>(args[10]);
             ran = true;
         });
    ASSERT_TRUE(WaitFor([&] { return gate.reached.load(); }));
    // Change the originals before the call reads them: copies keep the old
    // values, pointers see the new ones.
    wide = u"changed";
    shortStr = TShortString("changed");
    // big is passed as a pointer, so the call reads 2, while the copied strings keep their old
    // values.
    big = 2;
    gate.Open();
    ASSERT_TRUE(Serve([&] { return JoinsWindowRefCount() == base; }));
    ASSERT_TRUE(ran.load());
    EXPECT_EQ(seen.wide, u"wide");
    EXPECT_EQ(seen.shortStr, "short");
    EXPECT_EQ(seen.big, 2);
    EXPECT_EQ(seen.object, &object);
    EXPECT_EQ(seen.ifaceUses, 2);
    EXPECT_EQ(iface.use_count(), 1);
    EXPECT_EQ(seen.ext, 2.5L);
    EXPECT_EQ(seen.cur, TCurrency{12345});
    EXPECT_EQ(seen.c, 'c');
    EXPECT_EQ(seen.wc, u'w');
    EXPECT_TRUE(seen.b);
    EXPECT_EQ(seen.pchar, "pchar");
}

TEST(Fork, ShortStringsKeep255Characters) {
    // TShortString keeps only the first 255 characters: 300 become 255.
    TShortString s(std::string(300, 'a'));
    EXPECT_EQ(s.Length, 255);
    EXPECT_EQ(s.Str(), std::string(255, 'a'));
}

TEST(Fork, PriorityLevelsMapToNiceValues) {
    // Levels map to nice values: tpIdle is 19, tpNormal is 0 and tpTimeCritical is -20. A level
    // outside the known ones, such as 7, gives 0.
    EXPECT_EQ(NiceOfPriority(tpIdle), 19);
    EXPECT_EQ(NiceOfPriority(tpNormal), 0);
    EXPECT_EQ(NiceOfPriority(tpTimeCritical), -20);
    EXPECT_EQ(NiceOfPriority(7), 0);
    int base = JoinsWindowRefCount();
    std::atomic<int> nice{-100};
    // The forked worker runs at the nice value of tpIdle, 19.
    Fork(tpIdle, {}, [&](const TArgList&) {
        errno = 0;
        int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        nice = errno ? -99 : n;
    });
    ASSERT_TRUE(Serve([&] { return JoinsWindowRefCount() == base; }));
    EXPECT_EQ(nice.load(), 19);
}

TEST(ExclusiveThread, ASecondCallReplacesAPendingFirstOne) {
    auto* worker = new TExclusiveThread(tpNormal);
    TGate busy;
    // Holding the first call at the gate keeps the worker busy, so the later calls stay pending.
    worker->QueueCall({}, [&](const TArgList&) { busy.Pass(); });
    ASSERT_TRUE(WaitFor([&] { return busy.reached.load(); }));

    TLongString first = LongString("first");
    TLongString second = LongString("second");
    std::atomic<bool> firstRan{false};
    std::atomic<bool> secondRan{false};
    worker->QueueCall({first}, [&](const TArgList&) { firstRan = true; });
    // The pending call holds a copy of first, so first's count is 2.
    EXPECT_EQ(first.use_count(), 2);
    worker->QueueCall({second}, [&](const TArgList&) { secondRan = true; });
    // The second QueueCall replaces the pending first call and releases its copy.
    EXPECT_EQ(first.use_count(), 1);  // dropped unrun, its copy released
    busy.Open();
    ASSERT_TRUE(WaitFor([&] { return secondRan.load(); }));
    EXPECT_FALSE(firstRan.load());
    // The worker is back to Waiting only after the call ended, so by then its copy of second has
    // been released.
    ASSERT_TRUE(WaitFor([&] { return worker->Waiting(); }));
    EXPECT_EQ(second.use_count(), 1);
    delete worker;
}

TEST(ExclusiveThread, DestroyingAnIdleWorkerEndsItsThread) {
    int base = JoinsWindowRefCount();
    auto* worker = new TExclusiveThread(tpNormal);
    // The constructor takes a joins-window reference at once, before any call is queued.
    EXPECT_EQ(JoinsWindowRefCount(), base + 1);
    ASSERT_TRUE(WaitFor([&] { return worker->Waiting(); }));
    delete worker;
    EXPECT_EQ(JoinsWindowRefCount(), base);
}

TEST(ExclusiveThread, DestroyingABusyWorkerDiscardsThePendingCall) {
    auto* worker = new TExclusiveThread(tpNormal);
    TGate busy;
    worker->QueueCall({}, [&](const TArgList&) { busy.Pass(); });
    ASSERT_TRUE(WaitFor([&] { return busy.reached.load(); }));
    TLongString pending = LongString("pending");
    std::atomic<bool> pendingRan{false};
    worker->QueueCall({pending}, [&](const TArgList&) { pendingRan = true; });
    // The destructor first discards the pending call, then waits for the
    // running one; the helper lets that one finish once the discard is seen.
    std::thread helper([&] {
        // The helper opens the gate only once the pending call's copy is released. Opening it
        // earlier could let the pending call run before the destructor discards it.
        WaitFor([&] { return pending.use_count() == 1; });
        busy.Open();
    });
    // delete returns only after the busy call has finished.
    delete worker;
    helper.join();
    EXPECT_FALSE(pendingRan.load());
    EXPECT_EQ(pending.use_count(), 1);
}

TEST(ExclusiveThread, DestroyingOnTheMainThreadWhileTheWorkerIsInsideJoin) {
    auto* worker = new TExclusiveThread(tpNormal);
    std::atomic<bool> joining{false};
    std::atomic<bool> joinedRan{false};
    std::atomic<bool> joinReturned{false};
    // The Join inside the queued call needs the main thread to serve it, and the main thread is
    // then inside delete.
    worker->QueueCall({}, [&](const TArgList&) {
        joining = true;
        Join([&] { joinedRan = true; });
        joinReturned = true;
    });
    ASSERT_TRUE(WaitFor([&] { return joining.load(); }));
    delete worker;  // drains the queue while it waits, so the Join completes
    EXPECT_TRUE(joinedRan.load());
    EXPECT_TRUE(joinReturned.load());
}

TEST(ExclusiveThread, OnCallErrorGetsTheExceptionOnTheMainThread) {
    auto* worker = new TExclusiveThread(tpNormal);
    std::string message;
    std::atomic<bool> reported{false};
    bool onMain = false;
    // The handler runs on the main thread with the stored exception_ptr, so rethrowing it recovers
    // the message.
    worker->OnCallError = [&](std::exception_ptr error) {
        onMain = IsMainThread();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        }
        reported = true;
        throw std::logic_error("ignored");  // dropped by the worker
    };
    worker->QueueCall({}, [](const TArgList&) { throw std::runtime_error("call failed"); });
    // The error is reported through the queue, so the main thread must serve while it waits.
    ASSERT_TRUE(Serve([&] { return reported.load(); }));
    std::atomic<bool> next{false};
    worker->QueueCall({}, [&](const TArgList&) { next = true; });  // the worker lives on
    ASSERT_TRUE(Serve([&] { return next.load(); }));
    delete worker;
    EXPECT_TRUE(onMain);
    EXPECT_EQ(message, "call failed");
}

TEST(JoinsWindow, ExistsWhileAnyReferenceIsHeld) {
    int base = JoinsWindowRefCount();
    // The counts below are exact only if no worker from an earlier test is still alive.
    ASSERT_EQ(base, 0) << "a worker of an earlier test is still alive";
    EXPECT_FALSE(JoinsWindowExists());
    // InitJoinsWindow adds a reference of its own; with two workers the count is 3.
    InitJoinsWindow();
    EXPECT_TRUE(JoinsWindowExists());
    auto* a = new TExclusiveThread(tpNormal);
    auto* b = new TExclusiveThread(tpNormal);
    EXPECT_EQ(JoinsWindowRefCount(), 3);
    // This drops the Init reference, but the window stays while a worker still holds one.
    DoneJoinsWindow();
    delete a;
    EXPECT_TRUE(JoinsWindowExists());
    delete b;
    EXPECT_FALSE(JoinsWindowExists());
    DoneJoinsWindow();  // one too many changes nothing
    EXPECT_EQ(JoinsWindowRefCount(), 0);
}

TEST(EndProcessDeathTest, EndsWithTheCodeWithoutWaitingForLiveWorkers) {
    // The threadsafe style starts the test binary again for the child, because this process
    // already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 0 and print the text. stderr is made fully buffered before the
    // write, so the text appears only if the buffer is flushed on the way out.
    EXPECT_EXIT(
        {
            // A worker stuck inside Join (nobody drains the queue now) and an
            // idle one: neither holds the end up.
            auto* stuck = new TExclusiveThread(tpNormal);
            std::atomic<bool> joining{false};
            stuck->QueueCall({}, [&](const TArgList&) {
                joining = true;
                // No thread serves the queue in the child, so this Join never returns.
                Join([] {});
            });
            new TExclusiveThread(tpNormal);
            while (!joining)
                std::this_thread::yield();
            std::setvbuf(stderr, nullptr, _IOFBF, 1024);
            std::fputs("buffered goodbye", stderr);
            EndProcess(0);
        },
        ::testing::ExitedWithCode(0), "buffered goodbye");
}
