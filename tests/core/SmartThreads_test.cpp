/*
 * Checks that every TSmartThread joins the global ThreadRegistry when it is constructed, in
 * creation order, stays listed while it runs, and leaves when destroyed. This holds for threads
 * that free themselves and for threads made by several threads at once. TProbeThread records from
 * inside Execute whether it could find itself in the registry. Listed takes a snapshot under the
 * registry's lock. The last test shuts the registry down and checks that nothing is recorded
 * without it, then starts it again so the registry is empty afterwards.
 */
#include "core/SmartThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/SmartThreadRegistry.h"
#include "core/Threads.h"
#include "tests/support/WaitFor.h"

using testsupport::WaitFor;

namespace {

class TProbeThread : public TSmartThread {
public:
    explicit TProbeThread(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
    // TerminateAndWait runs before the flag is set, so a test that sees destroyed true knows the
    // thread has already stopped.
    ~TProbeThread() override {
        TerminateAndWait();
        if (destroyed_)
            *destroyed_ = true;
    }
    std::atomic<bool> ran{false};
    std::atomic<bool> listedWhileRunning{false};

protected:
    void Execute() override {
        TLockableCollection* registry = ThreadRegistry();
        listedWhileRunning = registry && registry->IndexOf(this) != -1;
        ran = true;
        // The loop keeps a probe alive until it is terminated. A probe with FreeOnTerminate set
        // returns at once instead, so it can end and free itself with no outside call.
        while (!Terminated() && !GetFreeOnTerminate())
            std::this_thread::yield();
    }

private:
    std::atomic<bool>* destroyed_;
};

std::vector<TObject*> Listed() {
    std::vector<TObject*> out;
    TLockableCollection* registry = ThreadRegistry();
    // The lock keeps the count and the items consistent while other threads register or unregister
    // during the loop.
    registry->Lock();
    for (int i = 0; i < registry->GetCount(); ++i)
        out.push_back(registry->GetItem(i));
    registry->Unlock();
    return out;
}

} // namespace

TEST(SmartThreads, RegisteredInOrderBeforeRunningUntilDestroyed) {
    ASSERT_NE(ThreadRegistry(), nullptr);
    ASSERT_TRUE(Listed().empty());
    auto* a = new TProbeThread;
    auto* b = new TProbeThread;
    auto* c = new TProbeThread;
    // Registration happens in the constructor, before Start, and keeps creation order.
    EXPECT_EQ(Listed(), (std::vector<TObject*>{a, b, c}));
    EXPECT_FALSE(b->Started());  // registered, not running
    b->Start();
    ASSERT_TRUE(WaitFor([&] { return b->ran.load(); }));
    EXPECT_TRUE(b->listedWhileRunning.load());
    delete b;
    EXPECT_EQ(Listed(), (std::vector<TObject*>{a, c}));
    delete a;  // never started
    EXPECT_EQ(Listed(), (std::vector<TObject*>{c}));
    c->Start();
    delete c;
    EXPECT_TRUE(Listed().empty());
}

TEST(SmartThreads, AThreadThatFreesItselfLeavesTheRegistry) {
    std::atomic<bool> destroyed{false};
    auto* t = new TProbeThread(&destroyed);
    t->SetFreeOnTerminate(true);
    t->Start();
    // ServeJoinedCalls runs on each poll, because a self-freeing thread is destroyed only after
    // its end handler, which runs on the main thread.
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }, std::chrono::seconds(10), [] { ServeJoinedCalls(); }));
    EXPECT_TRUE(Listed().empty());
}

TEST(SmartThreads, ManyThreadsComingAndGoingLeaveTheRegistryEmpty) {
    std::vector<std::thread> makers;
    for (int i = 0; i < 4; ++i) {
        makers.emplace_back([] {
            for (int j = 0; j < 20; ++j) {
                auto* t = new TProbeThread;
                t->Start();
                // The thread may not have run Execute yet when it is deleted; the destructor must
                // unregister it either way.
                delete t;
            }
        });
    }
    for (auto& m : makers)
        m.join();
    EXPECT_TRUE(Listed().empty());
}

TEST(SmartThreads, AfterTheRegistryEndedNothingIsRecorded) {
    // Once the registry is done, ThreadRegistry gives null.
    DoneThreadRegistry();
    EXPECT_EQ(ThreadRegistry(), nullptr);
    TProbeThread dummy;
    // With no registry, these calls must return without effect.
    RegisterThread(&dummy);
    UnregisterThread(&dummy);
    {
        TProbeThread t;
        t.Start();
        ASSERT_TRUE(WaitFor([&] { return t.ran.load(); }));
        EXPECT_FALSE(t.listedWhileRunning.load());
    }
    // Restarting the registry leaves an empty one for any test that runs after this one.
    InitThreadRegistry();
    ASSERT_NE(ThreadRegistry(), nullptr);
    EXPECT_TRUE(Listed().empty());
}
