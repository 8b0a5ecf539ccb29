#pragma once
// Downloads the items of a task ahead of their delivery, several at a time
// over a pool of connections (HTTP/1.1 keep-alive, or streams of one HTTP/2
// connection where the server offers it over TLS), so that the task's thread,
// which delivers the items one by one in list order, seldom waits for the
// line. Each body lands in a temporary file beside its target and becomes
// current only when the task commits it; what is never committed is removed.
//
// Threads: the transfers run on one thread of the prefetcher's own. Every
// public call is made from the task's thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/URL2File.h"

class THttpTransfer;
class TBodyHasher;
class TBodyWriter;

class TPrefetcher {
public:
    // Connections: the most transfers in flight at once (at least 1).
    // Cancelled: checked by every transfer (any thread; must be cheap).
    TPrefetcher(int Connections, std::function<bool()> Cancelled);
    // Stops every transfer and removes every body not committed.
    ~TPrefetcher();
    TPrefetcher(const TPrefetcher&) = delete;
    TPrefetcher& operator=(const TPrefetcher&) = delete;

    // Queues a download of Url into a temporary file beside FileName. Items
    // start in the order of their Order keys (compared byte by byte), those
    // of one key in the order they were added. Attempts: how many times a failed
    // download is tried before the item fails (the first counts). Fallback:
    // a second URL tried once when every attempt of the first has failed
    // (an index folder's "index.sync" after its "index.midx"), into a
    // temporary file beside FallbackFile. Group: the bytes of the item count
    // in Arrived(Group) (a folder's items share one); -1 counts them nowhere.
    // Order: where the item stands in the pass, so a file needed soon is not
    // held back by an index fetched far ahead of its turn. Bulk: a big body;
    // at most a quarter of the connections (at least one) carry such bodies
    // at once, and the small items after them start on the others.
    // Published, FallbackPublished: the lengths the site published for the
    // two URLs (THttpTransfer::Expect); an answer of another length ends the
    // item at once with 6 and State().Unpublished, without more attempts or
    // its fallback (the same answer would come again). Returns the item's
    // number.
    int Add(const std::string& Url, const std::string& FileName, int Attempts, int Group,
            const std::string& FallbackUrl = std::string(), const std::string& FallbackFile = std::string(),
            const std::string& Order = std::string(), bool Bulk = false, int64_t Published = -1,
            int64_t FallbackPublished = -1);

    // Transfers started from now on refuse an answer of more than Max bytes
    // (negative: any length) as one of a length the site did not publish.
    void CapBodies(int64_t Max);

    // Blocks until the item's transfer has ended (success, or every attempt
    // failed), calling Tick about every 50 ms meanwhile. When the task is
    // cancelled meanwhile, every item still waiting ends with 5.
    void Wait(int Id, const std::function<void()>& Tick);
    // Queues one more attempt of an ended item ahead of every item after it.
    void Retry(int Id);

    struct TState {
        bool Ended = false;
        bool Opened = false;   // the response of the current attempt has arrived
        TDownloadResult Result = TDownloadResult::Ok;  // of the last attempt, once Ended
        int32_t Done = 0;      // bytes of the current (or last) attempt
        int32_t Total = 0;
        int Attempts = 0;      // attempts made so far
        bool UsedFallback = false;
        bool Unpublished = false;  // the last answer's length is not the one the site published
        bool NotStored = false;    // an attempt's answer came but could not be stored here
        std::string Url;       // of the last attempt
    };
    TState State(int Id);
    // The sum of State(Id).Total over the N ids at Ids (an id below 0 counts
    // nothing), read at once.
    int64_t TotalBytes(const int* Ids, size_t N);
    // Bytes received by the items of a group, less those of failed attempts.
    int64_t Arrived(int Group);
    // Of those, the bytes of partial bodies that were on the disk already
    // (taken up, not received): no measure of the line's speed.
    int64_t Continued(int Group);
    // Takes back bytes of an item whose body arrived but failed later (a
    // cabinet that would not unpack), as a failed attempt.
    void Forfeit(int Id);

    // Moves the body of an ended item over its target: 0, or 3.
    int32_t Commit(int Id);
    // The temporary file of an ended, successful item (to unpack from).
    std::string TempPath(int Id);
    // Done with an item: its transfer ends, its body is removed. Its bytes
    // leave Arrived() unless KeepBytes (a cabinet that was unpacked).
    void Discard(int Id, bool KeepBytes = false);
    // Done with an item whose turn never came (a failure or a stop before
    // it): as Discard, but a big body that arrived whole stays as a partial
    // body for a later pass, unless it failed a check (Forfeit) or counts in
    // no group (an index file, whose check may still be to come). Items left
    // when the prefetcher goes are abandoned alike.
    void Abandon(int Id);

    // Every body is hashed as it streams in: a small one as it is written,
    // a bigger one read back on a thread of its own (call before any Add).
    void HashBodies();
    // The SHA-256 of an item that ended with 0, as 64 lower-case hexadecimal
    // digits, once its hashing has caught up (at most a moment after the
    // body ended); "" without HashBodies, or when the body could not be
    // read back (the caller then hashes the file itself). Once per attempt.
    std::string Digest(int Id);

    // Items added and not yet delivered (committed or discarded). A
    // delivered item keeps no state: State reads it as ended, Wait returns at
    // once and the other calls do nothing.
    int Pending();
    // Items added whose transfer has not ended yet (waiting or running).
    int Unfinished();

private:
    struct TItem;
    void Loop();
    bool StartWaiting();                 // loop thread, under mutex_; true when items ended
    void Ended(TItem& item, int32_t code);  // loop thread, under mutex_
    bool EndWaiting(TDownloadResult code);  // under mutex_; true when items ended
    void Delivered(TItem& item);            // under mutex_
    void DropHash(TItem& item);             // under mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    // Writes big bodies (not while they are hashed: the hasher reads back
    // what the transfers say they wrote). Outlives every transfer.
    std::unique_ptr<TBodyWriter> writer_;
    std::vector<std::unique_ptr<TItem>> items_;
    void Queue(TItem& item);  // under mutex_
    // Waiting items by (Order, number): the first starts first.
    std::set<std::pair<std::string, int>> queue_;
    int maxActive_;
    int active_ = 0;
    int bulkActive_ = 0;  // transfers of big bodies
    int pending_ = 0;
    bool answered_ = false;  // the server has answered at least one request
    int64_t cap_ = -1;       // CapBodies
    std::unordered_map<int, int64_t> arrived_;  // by group
    std::unordered_map<int, int64_t> continued_;  // by group: of arrived_, bytes on the disk before
    void TakeBack(TItem& item);  // under mutex_: its attempt's bytes leave arrived_
    bool stop_ = false;
    std::unique_ptr<TBodyHasher> hasher_;  // with HashBodies
    std::atomic<bool> abort_{false};
    bool internetOpen_ = false;
    std::function<bool()> cancelled_;
    void* multi_ = nullptr;        // CURLM*
    std::vector<void*> idleEasy_;  // CURL*, loop thread only
    // CURL*, loop thread only: transfers paused until the writer has room
    // (it sets roomMade_ and wakes the loop), or until the rate limit lets
    // their bytes in.
    std::vector<void*> pausedEasy_;
    std::atomic<bool> roomMade_{false};
    void ResumePaused();  // loop thread
    int PollMs() const;   // loop thread: how long to wait for the sockets
    std::thread thread_;
};
