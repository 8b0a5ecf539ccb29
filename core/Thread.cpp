#include "core/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include "core/Threads.h"

int NiceOfPriority(int level) {
    static const int kNice[] = {19, 10, 5, 0, -5, -10, -20};
    if (level < 0 || level > 6)
        return 0;
    return kNice[level];
}

namespace {

void SetThreadNice(int tid, int level) {
    if (level < 0 || level > 6)
        return;
    // Linux keeps a nice value per thread. Without the right to raise a
    // priority the call fails; the thread then keeps what it inherited.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOfPriority(level));
}

} // namespace

void SetCurrentThreadPriority(int level) {
    SetThreadNice(static_cast<int>(::gettid()), level);
}

TThread::TThread() = default;

TThread::~TThread() {
    if (started_ && !finished_)
        TerminateAndWait();
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == threadId_)
            thread_.detach();  // freeing itself at the end of its run
        else
            thread_.join();    // the run has ended; the thread is leaving
    }
}

void TThread::Start() {
    if (started_.exchange(true))
        return;
    std::lock_guard<std::mutex> lk(startLock_);
    try {
        thread_ = std::thread(ThreadProc, this);
    } catch (...) {
        started_ = false;
        throw;
    }
    threadId_ = thread_.get_id();
}

void TThread::Terminate() {
    terminated_ = true;
}

int TThread::WaitFor() {
    if (started_ && !finished_)
        WaitServing([this] { return finished_.load(); });
    return returnValue_;
}

void TThread::TerminateAndWait() {
    Terminate();
    WaitFor();
}

void TThread::SetPriority(int level) {
    priority_ = level;
    priorityChosen_ = true;
    if (int tid = tid_.load())
        SetThreadNice(tid, level);
}

void TThread::DoTerminate() {
    if (OnTerminate)
        Synchronize([this] { OnTerminate(this); });
}

void TThread::Synchronize(const std::function<void()>& call) {
    Join(call);
}

void TThread::ThreadProc(TThread* self) {
    {
        // Start() has assigned thread_ and threadId_ once this lock is free.
        std::lock_guard<std::mutex> lk(self->startLock_);
    }
    self->tid_ = static_cast<int>(::gettid());
    if (self->priorityChosen_)
        SetThreadNice(self->tid_, self->priority_);
    if (!self->Terminated()) {
        try {
            self->Execute();
        } catch (...) {
            self->fatal_ = std::current_exception();
        }
    }
    bool freeIt = self->freeOnTerminate_;
    try {
        self->DoTerminate();
    } catch (...) {
        // An end handler's error has nowhere to go; the run is over anyway.
    }
    self->finished_ = true;
    NotifyJoinWaiters();
    if (freeIt)
        delete self;
}
