#pragma once
// The engine's outer layer: start-up and shutdown, the start function, the
// queue that lets at most MaxRunning tasks run at once, and TThreadedTask,
// a TSyncTask that runs on a worker thread of its own and delivers its
// notifications on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Collection.h"
#include "engine/Synchro.h"

class TSyncThread;

// Waiting tasks in ascending order of Priority; a newcomer goes after those
// of equal Priority.
class TPendingTasks : public TSortedCollection {
public:
    TPendingTasks();
};

class TThreadedTask : public TSyncTask {
public:
    TThreadedTask();
    // Stops the task (waiting for its thread, while serving the main-thread
    // call queue) and releases the thread. Main thread only.
    ~TThreadedTask() override;

    TSyncThread* Worker();  // none once the thread has ended

    // The notification being handed to the main thread. Written by the worker
    // only, read on the main thread only while the worker waits.
    TSyncEvent PendingKind{};
    std::string PendingText;
    int32_t PendingArg1 = 0;
    int32_t PendingArg2 = 0;  // keeps its value when a notification brings kOverallUnchanged
    bool PendingIndexFailure = false;  // what IndexFailure() answers during it

    // Main thread: asks the worker to end and, when its thread ever started,
    // waits for it while serving joined calls. From then on no notification
    // of this task reaches the application.
    void Stop() override;
    void Start() override;  // resumes the worker
    // Worker thread: hands the notification to the main thread and waits.
    // Progress steps (kind 2 and 3) go over at most once per
    // kProgressInterval; the latest one held back goes over when the
    // download idles.
    void Notify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel) override;
    bool Cancelled() override;

private:
    friend class TSyncThread;
    void Deliver();  // main thread: the inherited Notify with the pending fields
    void HandOver(std::chrono::steady_clock::time_point now);  // worker
    void FlushProgress();                                       // worker

    std::unique_ptr<TSyncThread> thread_;      // owned for the task's life
    std::atomic<TSyncThread*> worker_{nullptr};  // Worker(): cleared when the thread has ended
    std::atomic<bool> stopRequested_{false};
    std::chrono::steady_clock::time_point lastHandOver_{};  // worker only
    bool held_ = false;  // worker only: a progress step is waiting to go over
};

// The least time between two progress steps handed to the main thread.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Transfers at once for each task that StartSync creates (its Connections):
// 8 unless set; 1 fetches one item at a time. Main thread, before StartSync.
void SetSyncConnections(int Connections);
int SyncConnections();
inline constexpr int kDefaultConnections = 8;

// The client's folder (TSyncTask::ClientFolder) of the tasks StartSync
// creates: none unless set. Main thread, before StartSync.
void SetSyncClientFolder(const std::string& Folder);

// Whether the tasks StartSync creates are dry runs (TSyncTask::DryRun):
// off unless set. Main thread, before StartSync.
void SetSyncDryRun(bool On);
bool SyncDryRun();

// The signed manifest of the site that the tasks StartSync creates fetch
// from (their Manifest); null, the default, checks nothing. Main thread.
void SetSyncManifest(std::shared_ptr<const TSiteManifest> Manifest);
std::shared_ptr<const TSiteManifest> SyncManifest();
// Or a check of the manifest begun with the pass (engine/SiteTrust.h): the
// tasks StartSync creates fetch their first index beside it and read it only
// once the check has accepted the manifest; a refused one ends them with 7
// and RefusedManifest saying why. Null, the default: none. Main thread. The
// engine lets go of it in DoneSynchro.
void SetSyncManifestCheck(std::shared_ptr<TManifestCheck> Check);

// Creates the engine's lists and opens the Internet handle. Main thread,
// once, before any task.
void InitSynchro(int MaxRunning);
// Stops every task and shuts the engine down; no task notifies afterwards.
// Main thread, once, after the application has freed its main task.
void DoneSynchro();
// Starts a synchronisation of Source into Destination, at once when a place
// is free, else when one frees up (lower Priority first). The caller owns
// the task. Main thread.
TThreadedTask* StartSync(const std::string& Source, const std::string& Destination, int Priority,
                         TSyncNotifyEvent OnNotify, bool Recursive);
// Adds the task to the running tasks and starts it.
void StartTask(TSyncTask* Task);
// Called by Run on the task's thread when its work is done: the task leaves
// the running tasks and waiting tasks take the free places.
void TaskFinished(TSyncTask* Task);

// True between InitSynchro and DoneSynchro: notifications are delivered only
// then. Any thread.
bool EngineStarted();
// How many tasks run and wait right now (under the engine lock). Any thread.
int RunningTaskCount();
int WaitingTaskCount();
