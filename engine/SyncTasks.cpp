#include "engine/SyncTasks.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "core/Thread.h"
#include "core/Threads.h"
#include "engine/Exclusions.h"
#include "engine/URL2File.h"

// Runs its task's Run on a thread of its own.
class TSyncThread : public TThread {
public:
    explicit TSyncThread(TThreadedTask* task) : Task(task) {}
    ~TSyncThread() override { TerminateAndWait(); }

    TThreadedTask* Task;

protected:
    void Execute() override { Task->Run(); }
};

namespace {

// Engine state between InitSynchro and DoneSynchro, guarded by EngineLock().
TCollection* RunningTasks = nullptr;
TPendingTasks* WaitingTasks = nullptr;
int MaxRunningTasks = 0;
std::atomic<int> Connections{kDefaultConnections};
std::atomic<bool> DryRun{false};
std::string ClientFolder;  // main thread
std::mutex ManifestLock;
std::shared_ptr<const TSiteManifest> Manifest;
std::shared_ptr<TManifestCheck> ManifestCheck;
std::atomic<bool> Started{false};

int ComparePriority(TObject* a, TObject* b) {
    auto pa = static_cast<TSyncTask*>(a)->Priority;
    auto pb = static_cast<TSyncTask*>(b)->Priority;
    return pa > pb ? 1 : pa < pb ? -1 : 0;
}

}  // namespace

TPendingTasks::TPendingTasks() : TSortedCollection(0, ComparePriority, false) {}

bool EngineStarted() { return Started.load(); }

void SetSyncConnections(int n) { Connections.store(n < 1 ? 1 : n); }
int SyncConnections() { return Connections.load(); }

void SetSyncClientFolder(const std::string& Folder) {
    ClientFolder = Folder;
    if (!ClientFolder.empty() && ClientFolder.back() != '/')
        ClientFolder += '/';
}

void SetSyncDryRun(bool On) { DryRun.store(On); }
bool SyncDryRun() { return DryRun.load(); }

void SetSyncManifest(std::shared_ptr<const TSiteManifest> m) {
    std::lock_guard<std::mutex> lk(ManifestLock);
    Manifest = std::move(m);
}

std::shared_ptr<const TSiteManifest> SyncManifest() {
    std::lock_guard<std::mutex> lk(ManifestLock);
    return Manifest;
}

void SetSyncManifestCheck(std::shared_ptr<TManifestCheck> Check) {
    std::shared_ptr<TManifestCheck> old;
    {
        std::lock_guard<std::mutex> lk(ManifestLock);
        old = std::move(ManifestCheck);
        ManifestCheck = std::move(Check);
    }
    // A check no task holds any more stops here, outside the lock.
}

int RunningTaskCount() {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    return RunningTasks ? RunningTasks->GetCount() : 0;
}

int WaitingTaskCount() {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    return WaitingTasks ? WaitingTasks->GetCount() : 0;
}

// ------------------------------------------------------------ TThreadedTask

TThreadedTask::TThreadedTask() {
    OnIdle = [this] { FlushProgress(); };
    thread_ = std::make_unique<TSyncThread>(this);
    thread_->SetPriority(tpLower);
    // Runs on the main thread once Run has returned and the RunEnded
    // notification has been handed over.
    thread_->OnTerminate = [this](TThread*) { worker_.store(nullptr); };
    worker_.store(thread_.get());
}

TThreadedTask::~TThreadedTask() {
    Stop();
    {
        // A task freed while it waits for a place must not be started later.
        std::lock_guard<std::recursive_mutex> lock(EngineLock());
        if (WaitingTasks && WaitingTasks->IndexOf(this) >= 0)
            WaitingTasks->Extract(this);
    }
    thread_.reset();
}

TSyncThread* TThreadedTask::Worker() { return worker_.load(); }

void TThreadedTask::Stop() {
    TSyncThread* w = worker_.load();
    if (!w || stopRequested_.exchange(true))
        return;
    w->Terminate();
    if (w->Started())
        w->WaitFor();  // serves joined calls meanwhile
}

void TThreadedTask::Start() {
    if (TSyncThread* w = worker_.load())
        w->Start();
}

bool TThreadedTask::Cancelled() { return worker_.load() != nullptr && stopRequested_.load(); }

void TThreadedTask::Notify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel) {
    Cancel = false;
    if (Cancelled() || !EngineStarted())
        return;
    auto now = std::chrono::steady_clock::now();
    const bool indexFailure = RaisingIndexFailure();
    bool progress = (Kind == TSyncEvent::Progress && !indexFailure) || Kind == TSyncEvent::Cabinet;
    // A progress step held back goes over before the next notification that
    // is not one (an item downloaded, the run's end), so the figures the
    // application shows at that moment are the latest: a pass of small files
    // would otherwise show a percentage that lags its bytes.
    if (!progress && held_)
        HandOver(now);
    // The pending fields always follow the worker, so that the next step
    // handed over (and the -1 of a kind 3) carries the latest figures.
    PendingKind = Kind;
    PendingText = Text;
    PendingArg1 = Arg1;
    if (Arg2 != kOverallUnchanged)
        PendingArg2 = Arg2;
    PendingIndexFailure = indexFailure;
    // Progress steps (download and cabinet) are handed over at most once per
    // kProgressInterval: a download reports every 16 KiB and a cabinet every
    // member, and a hand-over per step costs the transfer more than its data
    // (each one waits for the main thread to be scheduled). Run ends, items
    // downloaded and the index failure always go over. Cancellation is still
    // checked on every step.
    if (progress && now - lastHandOver_ < kProgressInterval) {
        held_ = true;
        return;
    }
    HandOver(now);
}

void TThreadedTask::HandOver(std::chrono::steady_clock::time_point now) {
    lastHandOver_ = now;
    held_ = false;
    Join([this] { Deliver(); });
}

void TThreadedTask::FlushProgress() {
    // A download that stalls after a held step would leave the window on an
    // older step: the download's idle check hands the latest one over.
    if (!held_ || Cancelled() || !EngineStarted())
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastHandOver_ >= kProgressInterval)
        HandOver(now);
}

void TThreadedTask::Deliver() {
    // Stop may have begun while this call waited in the queue: from then on
    // nothing of this task reaches the application.
    if (Cancelled())
        return;
    bool ignored = false;
    try {
        CallOnNotify(PendingKind, PendingText, PendingArg1, PendingArg2, PendingIndexFailure, ignored);
    } catch (...) {
        // The application's handler failed; the worker carries on regardless
        // (a threaded task does not use the handler's answer).
    }
}

// ------------------------------------------------------------------ engine

void InitSynchro(int MaxRunning) {
    // The Internet handle first, outside the engine lock: a running task
    // holds the handle while it takes the engine lock (the exclusion
    // checks), so taking them in the other order here would invert them.
    // OpenInternet does nothing when the handle is open already.
    OpenInternet();
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    if (Started.load())
        return;
    InitExclusions();
    RunningTasks = new TCollection(0, false);
    WaitingTasks = new TPendingTasks();
    MaxRunningTasks = MaxRunning;
    Started.store(true);
}

void DoneSynchro() {
    std::vector<TSyncTask*> waiting, running;
    {
        std::lock_guard<std::recursive_mutex> lock(EngineLock());
        if (!Started.load())
            return;
        while (WaitingTasks->GetCount() > 0)
            waiting.push_back(static_cast<TSyncTask*>(WaitingTasks->ExtractAt(0)));
        for (int i = 0; i < RunningTasks->GetCount(); ++i)
            running.push_back(static_cast<TSyncTask*>(RunningTasks->GetItem(i)));
    }
    // An ending worker takes the engine lock in TaskFinished: wait unlocked.
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        (*it)->Stop();
    // A manifest check still downloading holds the Internet handle open.
    SetSyncManifestCheck(nullptr);
    CloseInternet();
    {
        std::lock_guard<std::recursive_mutex> lock(EngineLock());
        Started.store(false);
        delete RunningTasks;
        RunningTasks = nullptr;
    }
    for (auto* task : waiting)
        task->Stop();
    {
        std::lock_guard<std::recursive_mutex> lock(EngineLock());
        delete WaitingTasks;
        WaitingTasks = nullptr;
        DoneExclusions();
    }
}

TThreadedTask* StartSync(const std::string& Source, const std::string& Destination, int Priority,
                         TSyncNotifyEvent OnNotify, bool Recursive) {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    LoadExclusions(Destination);
    auto* task = new TThreadedTask();
    task->Source = Source;
    task->Destination = Destination;
    task->Priority = Priority;
    task->OnNotify = std::move(OnNotify);
    task->Recursive = Recursive;
    task->Connections = SyncConnections();
    task->Manifest = SyncManifest();
    {
        std::lock_guard<std::mutex> lk(ManifestLock);
        task->ManifestCheck = ManifestCheck;
    }
    task->DryRun = SyncDryRun();
    task->ClientFolder = ClientFolder;
    if (!RunningTasks || RunningTasks->GetCount() < MaxRunningTasks)
        StartTask(task);
    else
        WaitingTasks->Add(task);
    return task;
}

void StartTask(TSyncTask* Task) {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    if (RunningTasks)
        RunningTasks->Add(Task);
    Task->Start();
}

void TaskFinished(TSyncTask* Task) {
    std::lock_guard<std::recursive_mutex> lock(EngineLock());
    if (!RunningTasks)
        return;
    int i = RunningTasks->IndexOf(Task);
    if (i >= 0)
        RunningTasks->ExtractAt(i);
    while (RunningTasks->GetCount() < MaxRunningTasks && WaitingTasks->GetCount() > 0)
        StartTask(static_cast<TSyncTask*>(WaitingTasks->ExtractAt(0)));
}
