#pragma once
// The thread class: one operating-system thread per object, running Execute.
//
// Objects are created suspended: Start() runs the thread. Start it at the end
// of the most-derived constructor, or right after construction; a thread
// started from a base class's constructor would run Execute on an object
// that is not finished yet.
//
// A subclass whose Execute uses the subclass's own fields must stop the
// thread in its own destructor (TerminateAndWait()): by the time ~TThread
// runs, those fields are gone. Objects with FreeOnTerminate destroy
// themselves on their own thread when the run ends; nobody else may destroy
// or wait for them then.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "core/Object.h"

// Priority levels, as numbers 0 to 6; workers of the Threads module use the
// same levels.
enum TThreadPriority : int { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The nice value for a priority level (19 for idle down to -20 for
// time-critical, 0 for normal); 0 for a level outside 0 to 6.
int NiceOfPriority(int level);
// Sets the calling thread's nice value for the level. Refusals (raising a
// priority without the right to) and levels outside 0 to 6 are ignored.
void SetCurrentThreadPriority(int level);

class TThread : public TObject {
public:
    TThread();
    // Stops a running thread (Terminate, then waits for it: on the main
    // thread while draining the call queue) and releases it. See the note
    // on subclasses above.
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Runs the thread; does nothing when it already runs or has run.
    // Throws std::system_error when the system cannot start a thread.
    void Start();
    void Resume() { Start(); }

    // Asks Execute to end; Execute looks at Terminated().
    void Terminate();
    bool Terminated() const { return terminated_.load(); }

    // Waits for the run to end and returns ReturnValue; on the main thread it
    // drains the call queue meanwhile. Returns at once when the thread was
    // never started.
    int WaitFor();
    // Terminate() and WaitFor(): for subclass destructors.
    void TerminateAndWait();

    bool Started() const { return started_.load(); }
    bool Finished() const { return finished_.load(); }
    std::thread::id ThreadID() const { return threadId_; }

    void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
    bool GetFreeOnTerminate() const { return freeOnTerminate_.load(); }

    // Applies at once to a running thread, else when it starts.
    void SetPriority(int level);
    int GetPriority() const { return priority_.load(); }

    int ReturnValue() const { return returnValue_.load(); }
    // What escaped Execute, if anything; read it after WaitFor.
    std::exception_ptr FatalException() const { return fatal_; }

    // Runs on the main thread (through the call queue) after Execute, while
    // the thread waits for it; set it before Start. It may read the object
    // but must not destroy it (the thread is still inside the call): destroy
    // it later from the main loop, or use FreeOnTerminate.
    std::function<void(TThread* sender)> OnTerminate;

protected:
    // The thread's work; runs on the thread. Look at Terminated() often.
    virtual void Execute() = 0;
    // Runs on the thread after Execute; calls OnTerminate on the main thread.
    virtual void DoTerminate();
    // Runs call on the main thread and waits for it (see Join).
    void Synchronize(const std::function<void()>& call);
    void SetReturnValue(int value) { returnValue_ = value; }

private:
    static void ThreadProc(TThread* self);

    std::thread thread_;
    std::thread::id threadId_;
    std::mutex startLock_;  // held while thread_ is assigned
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> freeOnTerminate_{false};
    std::atomic<int> priority_{tpNormal};
    std::atomic<bool> priorityChosen_{false};
    std::atomic<int> tid_{0};
    std::atomic<int> returnValue_{0};
    std::exception_ptr fatal_;
};
