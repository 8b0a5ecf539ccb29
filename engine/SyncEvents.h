#pragma once
// The kinds of the engine's notifications and the results of a
// synchronisation run, as named types. Each keeps the number the
// notification callback, ResultCode, the messages and the exit status of
// kelvora-sync give it; Code turns a value back into that number.
#include <cstdint>
#include <iosfwd>

// The Kind of a notification (the callback receives its number).
enum class TSyncEvent : int32_t {
    RunEnded = 1,  // Text "Done", Arg1 0, Arg2 100
    // A download step (Arg1 the file's percentage, Arg2 the overall one),
    // or a folder whose index files could not be fetched (TSyncTask::
    // IndexFailure tells it apart; Text the diagnostic that ErrorInfo holds).
    Progress = 2,
    Cabinet = 3,   // a member about to be unpacked, or the library's progress
    ItemDone = 4,  // Text the item's local path (a cabinet's own path)
};

// Arg2 of a notification that leaves the overall percentage as it was (a
// threaded task passes the last one on instead).
inline constexpr int32_t kOverallUnchanged = -1;

// The result of a run (TSyncTask::ResultCode), which is also the number of
// the failure message SyncErrorMessage gives.
enum class TSyncResult : int32_t {
    Ok = 0,               // up to date, or stopped between two items
    IndexUnreadable = 1,  // an index file arrived but neither could be read
    WriteFailed = 2,      // a message only: no run gives it
    CorruptFile = 3,      // a message only: no run gives it
    CabinetFailed = 4,    // a cabinet could not be unpacked in three attempts
    Stopped = 5,          // a dry run stopped before its end
    DownloadFailed = 6,   // an index, a listed file or the single file did not arrive
    ManifestRefused = 7,  // an index or file is not what the site's signed manifest lists
    NoDiskSpace = 8,      // a folder's downloads do not fit on its file system
};

constexpr int32_t Code(TSyncEvent e) { return static_cast<int32_t>(e); }
constexpr int32_t Code(TSyncResult r) { return static_cast<int32_t>(r); }

// Logs and test failures show the number.
std::ostream& operator<<(std::ostream& os, TSyncEvent e);
std::ostream& operator<<(std::ostream& os, TSyncResult r);
