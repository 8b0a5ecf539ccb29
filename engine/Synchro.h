#pragma once
// Folder synchronisation: TSyncTask brings one local folder tree up to date
// with one folder tree of an update site (or fetches one single file), and
// reports every step through one notification callback. The threaded task,
// the task queue and the engine's start and shutdown are in SyncTasks.h,
// which this header includes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Object.h"
#include "engine/SyncEvents.h"

class TSyncTask;
class TCollection;
class TFolderIndex;
class TPrefetcher;
class TSiteManifest;
class TManifestCheck;

// The notification callback: (Sender, Kind, Text, Arg1, Arg2, Cancel).
// Kind is the number of a TSyncEvent: 1 run ended, 2 download progress or
// index failure (Sender->IndexFailure() tells the failure apart), 3 cabinet
// unpacking, 4 item downloaded.
// Thread: for a TThreadedTask, always the main thread, while the task's
// worker waits for it to return; for a plain TSyncTask, the thread that runs
// it. It may read the task's fields (ResultCode, ErrorInfo, TotalBytes,
// DoneBytes, HoursLeft, MinutesLeft), which are consistent during the call,
// and may start other tasks; it must not destroy the notifying task nor wait
// for its thread.
using TSyncNotifyEvent =
    std::function<void(TSyncTask* Sender, int Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel)>;

// Names ignoring ASCII case, for the names a cabinet reports.
struct TCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class TSyncTask : public TObject {
public:
    TSyncTask();
    ~TSyncTask() override;
    TSyncTask(const TSyncTask&) = delete;
    TSyncTask& operator=(const TSyncTask&) = delete;

    // The site URL: a folder ending with "/", or a single file's URL.
    std::string Source;
    // The local path: a folder ending with "/", anything else a single file.
    std::string Destination;
    // The number of the run's TSyncResult (0, 1, 4, 6, 7 or 8; 5 a stopped
    // dry run), which Result gives typed.
    int32_t ResultCode = 0;
    // The failing URL, cabinet path or index message; for 8 (not enough
    // free space for the folder's downloads): the folder, the bytes needed
    // and the bytes free, separated by tabs (SyncErrorMessage reads them).
    std::string ErrorInfo;
    TSyncNotifyEvent OnNotify;
    int32_t Priority = 0;  // waiting tasks start lowest first
    // Byte counters of the folder being synchronised (of the whole tree under
    // a master index). 64-bit: a tree may hold more than 2 GiB.
    int64_t TotalBytes = 0;
    int64_t DoneBytes = 0;
    int64_t FileBytes = 0;
    double StartTime = 0;  // local date-time (days since 1899-12-30) the downloads began
    int32_t HoursLeft = 0;
    int32_t MinutesLeft = 0;
    std::set<std::string, TCaseLess> ExtractedFiles;  // names reported by the cabinet being unpacked
    bool Recursive = false;
    // Transfers at once: the items of a folder's fetch list (and the index
    // files of the subfolders to come) download ahead, over this many
    // connections, while the task delivers them one by one in list order.
    // 1 fetches one item at a time, each when its turn comes.
    int32_t Connections = 1;
    // The site's signed manifest, when the site has a key: every index file
    // and every file fetched is checked against it before it is read or
    // becomes current (a file that fails is a failed attempt; the run ends
    // with 7 and ErrorInfo names it). Null: nothing is checked.
    std::shared_ptr<const TSiteManifest> Manifest;
    // Or the check that gives it, begun beside the pass: the first index
    // file is fetched meanwhile and read only once the check has accepted
    // the manifest. A refused manifest ends the run with 7 before anything
    // is read or changed, and RefusedManifest holds the sentence for the
    // player.
    std::shared_ptr<TManifestCheck> ManifestCheck;
    std::string RefusedManifest;
    // Files rebuilt from their changed blocks (the site's block maps) during
    // the run: bytes that came over the line for them, and bytes they hold.
    int64_t DeltaLineBytes = 0;
    int64_t DeltaFileBytes = 0;
    // True once an index file of the site has been read: the site answered
    // (a run that fails before that may be tried on another site).
    bool SiteRead = false;
    // True when the run failed because an index file the site answered
    // could not be stored in the local tree (a full or read-only disk): the
    // site is not at fault.
    bool IndexNotStored = false;

    // The client's folder as the player named it (ending with "/"), or empty:
    // a Destination below it is resolved ignoring case only below it. Its
    // own spelling is taken as it is: another folder that differs from it
    // only in case is none of the client's.
    std::string ClientFolder;

    // Dry run: the index files are fetched into a temporary folder of their
    // own and compared with the local tree, subfolders of a folder-index
    // site included; nothing in the tree is created, deleted or fetched, and
    // Plan receives what a pass would do (paths below Destination, with "/").
    bool DryRun = false;
    struct TPlan {
        std::vector<std::string> DeleteFiles, DeleteFolders, CreateFolders;
        std::vector<std::pair<std::string, int64_t>> Fetch;  // path, bytes the index gives
        int64_t FetchBytes = 0;
    };
    TPlan Plan;

    TSyncResult Result() const { return static_cast<TSyncResult>(ResultCode); }

    // During a notification: whether it is the one that reports a folder
    // whose index files could not be fetched (kind 2, Text the diagnostic
    // that ErrorInfo also holds); false for every other notification and
    // outside one. Read by the callback, on the thread it runs on.
    bool IndexFailure() const { return deliveringIndexFailure_; }

    // Virtual operations, in this order.
    virtual void Stop();
    virtual void Start();  // runs Run at once, on the calling thread
    virtual void Notify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel);
    virtual bool Cancelled();

    // The whole job; sets ResultCode, leaves the queue, then notifies kind 1.
    void Run();

    // The progress callback handed to DownloadFile. Runs on the task's thread.
    void DownloadProgress(int64_t Done, int64_t Total, int Phase, const std::string& Url, bool& Cancel);
    // The cabinet handler handed to ExtractCab. Runs on the task's thread.
    bool CabEvent(uint8_t Kind, const std::string& FileName, int Value);

protected:
    // Calls OnNotify (when set and the engine is started) with the kind's
    // number; IndexFailure() answers IndexFailure meanwhile.
    void CallOnNotify(TSyncEvent Kind, const std::string& Text, int Arg1, int Arg2, bool IndexFailure,
                      bool& Cancel);
    // The task's thread: notifies kind 2 for a folder whose index files could
    // not be fetched; RaisingIndexFailure() is true during that Notify.
    void NotifyIndexFailure(const std::string& Message);
    bool RaisingIndexFailure() const { return raisingIndexFailure_; }

    // Called on the task's thread while a download waits for data (about
    // once a second) and as data arrives; may be empty.
    std::function<void()> OnIdle;
    // The abort check handed to DownloadFile: OnIdle, then Cancelled().
    bool DownloadIdle();

    struct TFolderRun;
    TSyncResult SyncFolder(const std::string& Url, const std::string& Folder);
    TSyncResult FetchAll(TFolderRun& run);
    TSyncResult FetchFile(TFolderRun& run, const std::string& Rel, TFolderIndex* Index);
    TSyncResult SyncSubFolders(TFolderRun& run);
    // Queues the index files of run's subfolders before the Until-th that
    // are not asked for yet.
    void QueueSubFolderIndexes(TFolderRun& run, int Until);
    void SetExtractedTimes(const std::string& Folder, TFolderIndex* Index);
    // Gives a file that came whole (Rel, in Index's folder) its entry's time.
    void SetItemTime(const std::string& Local, TFolderIndex* Index, const std::string& Rel);
    // Over several connections: the fetch list downloaded ahead, an item
    // delivered, a folder's index files (fetched ahead or now).
    TSyncResult FetchAhead(TFolderRun& run);
    TSyncResult DeliverAhead(TFolderRun& run, int Id, const std::string& Rel, TFolderIndex* Index);
    // Queues the items of run from K on, within Window items and the bytes
    // ahead (BytesBefore of them announced by the items queued before run's);
    // Early: the folder's turn has not come yet. Gives the bytes its queued
    // items announce.
    int64_t FillAhead(TFolderRun& run, int K, int Window, bool Early, int64_t BytesBefore = 0);
    // Queues items of the folders after run while fewer than Window
    // transfers are unfinished, preparing folders as far ahead as that needs.
    void FillFollowing(TFolderRun& run, int Window, bool WaitNext);
    // Queues item i of run's fetch list on the prefetcher (three attempts,
    // in its place in the pass); gives its transfer.
    int QueueItem(TFolderRun& run, int i);
    // The most transfers unfinished at once: a few per connection.
    int ItemWindow() const;
    // Reads the folder's lists from the index file in place. Pending: for a
    // folder read ahead of its turn, the bytes the folders before it may
    // still write.
    void LoadLists(TFolderRun& run, int64_t Pending = 0);
    // The folder whose turn comes after run's (depth first), given the
    // folders whose subfolders are being synchronised at run's turn
    // (Frames, brought to the next folder's turn).
    using TFrames = std::vector<std::pair<TFolderRun*, int>>;
    bool NextFolder(TFolderRun& run, TFrames& Frames, std::string& Url, std::string& Folder);
    // Reads the index of the folder after the last one prepared (or after
    // run) ahead of its turn; true when one more folder is prepared.
    bool PrepareNext(TFolderRun& run, bool Wait);
    void DropPrepared();
    bool IsPrepared(const std::string& Url) const;
    // Ok when an index file of the folder arrived (and, with a manifest, is
    // the one the site published), DownloadFailed when neither did,
    // ManifestRefused when it was refused.
    TSyncResult FetchIndex(const std::string& Url, const std::string& Folder, const std::string& Order);
    // Where the folder Frames lead to stands in the pass (the order of its
    // transfers in the prefetcher's queue).
    static std::string FolderOrder(const TFrames& Frames);
    // With ManifestCheck: waits for its answer (once). Ok, and Manifest
    // set, when it accepted; ManifestRefused when it refused; DownloadFailed
    // when the task was stopped meanwhile.
    TSyncResult AwaitManifest();
    // A file whose older copy lies in the folder, rebuilt from the blocks it
    // holds and the changed blocks of the site's copy.
    enum class TDeltaOutcome { InPlace, Stopped, FetchWhole };
    TDeltaOutcome FetchDelta(TFolderRun& run, const std::string& Rel, TFolderIndex* Index);
    bool IsDeltaCandidate(TFolderRun& run, const std::string& Rel, TFolderIndex* Index);
    // The time left from TotalBytes, DoneBytes and StartTime.
    void UpdateEstimate();
    // Empty when the folder's file system has room for the fetch list (with
    // a margin for unpacking cabinets) beside Pending bytes more, else the
    // folder, the bytes needed and the bytes free, tab-separated. Sets
    // run.Needed.
    std::string SpaceShortfall(TFolderRun& run, int64_t Pending = 0);
    // The folder's index files go (unless exclude.ini keeps them).
    void DropIndexFiles(const std::string& Folder);
    // The folder's index files go before new ones come (none may be used).
    void DropStaleIndexes(const std::string& Folder);
    // Partial bodies in the folders the run's index covers that belong to
    // no item of its fetch list, and changed-block copies a stopped pass
    // left, are removed; true when something was.
    bool RemoveStalePartials(TFolderRun& run);
    // The space check of run's fetches (SpaceShortfall), with the room of
    // stale partial bodies counted free when they are in the way.
    std::string CheckSpace(TFolderRun& run, int64_t Pending = 0);
    std::vector<std::string> StalePartials(TFolderRun& run);  // their paths
    // The dry run of one folder (and its subfolders).
    TSyncResult PlanFolder(const std::string& Url, const std::string& Folder);
    // A folder of the pass resolved ignoring case, below ClientFolder only.
    std::string ResolveDestination(const std::string& Folder) const;

private:
    bool raisingIndexFailure_ = false;      // the task's thread
    bool deliveringIndexFailure_ = false;   // the thread the callback runs on
    std::unique_ptr<TPrefetcher> prefetch_;  // during a run with Connections > 1
    std::map<std::string, int> indexAhead_;  // folder URL -> its index files fetched ahead
    int64_t doneBase_ = 0;  // DoneBytes not counted by the prefetcher (files rebuilt from blocks)
    int64_t estimateFrom_ = 0;  // DoneBytes that came before StartTime (fetched ahead)
    int estimateGroup_ = 0;     // the group the folder's items count their bytes in
    int64_t continuedFrom_ = 0;  // of its bytes, those of partial bodies taken up before StartTime
    int64_t continuedOne_ = 0;   // over one connection: bytes of partial bodies taken up so far
    std::string planRoot_, planTemp_;  // a dry run's local root and its index folder
    // The next folders, read ahead of their turns, in the order of those
    // turns, each with the frames at its turn.
    struct TPrepared {
        std::unique_ptr<TFolderRun> Run;
        TFrames Frames;
    };
    std::deque<TPrepared> prepared_;
    TFrames frames_;  // folders whose subfolders are being synchronised
    int groups_ = 0;
};

// The current local date-time as days since 1899-12-30 with the time of day
// as fraction.
double NowDateTime();

// The time left for the rest of a transfer: (Total - Done) x Secs / Done
// (formed in 128 bits, hours capped at INT32_MAX), split into whole hours and
// minutes. Leaves both alone when Done is 0 or less.
void EstimateTimeLeft(int64_t Total, int64_t Done, int64_t Secs, int32_t& Hours, int32_t& Minutes);

// Free bytes of the file system that holds Path (for an unprivileged user);
// -1 when it cannot be told.
int64_t FreeDiskBytes(const std::string& Path);

// Room asked for a fetch list beyond its bytes: a cabinet's members are
// unpacked beside it, counted at three times its size (the index gives the
// cabinet's size only).
constexpr int64_t kCabinetUnpackFactor = 3;

// Done x 100 / Total in 64 bits, 0 when Total is 0 or less.
int Percent(int64_t Done, int64_t Total);

#include "engine/SyncTasks.h"
