#include "engine/Prefetch.h"

#include <chrono>
#include <curl/curl.h>

#include "engine/BodyHasher.h"
#include "engine/BodyWriter.h"
#include "engine/HttpTransfer.h"

struct TPrefetcher::TItem {
    int Id = 0;
    std::string Url, FileName;
    std::string FallbackUrl, FallbackFile;
    int MaxAttempts = 1;
    int Group = -1;  // whose bytes it counts in (Arrived); -1 none
    std::string Order;  // where it stands in the queue
    bool Bulk = false;  // a big body
    int64_t Published = kSizeUnknown, FallbackPublished = kSizeUnknown;
    bool OnFallback = false;
    bool Delivered = false;
    bool Restarted = false;  // a resumed body was refused once and started afresh
    bool Forfeited = false;  // its body arrived but failed later (Forfeit)
    int64_t Continued = 0;   // of St.Done, the bytes of a partial body taken up
    std::atomic<bool> Dropped{false};  // discarded: its transfer ends at once
    int HashJob = -1;  // the hashing of the current attempt's body (HashBodies)
    std::string Digest;  // a small body's, hashed as it was written
    std::unique_ptr<THttpTransfer> Transfer;
    CURL* Easy = nullptr;
    TState St;
};

TPrefetcher::TPrefetcher(int Connections, std::function<bool()> Cancelled)
    : writer_(std::make_unique<TBodyWriter>()), maxActive_(Connections < 1 ? 1 : Connections),
      cancelled_(std::move(Cancelled)) {
    CURLM* m = curl_multi_init();
    multi_ = m;
    if (m) {
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxActive_));
        curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxActive_));
        // Idle connections stay open between items: by default the library
        // keeps only four per handle added, and a handle leaves the multi
        // handle after each item, so a pool of 8 fell to fewer and was
        // opened again (a round trip each).
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(maxActive_));
        curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        writer_->OnRoom([this] {
            roomMade_.store(true);
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
        });
    }
    thread_ = std::thread([this] { Loop(); });
}

TPrefetcher::~TPrefetcher() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    abort_.store(true);
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
    writer_->OnRoom(nullptr);  // the multi handle goes below
    CURLM* m = static_cast<CURLM*>(multi_);
    for (auto& item : items_) {
        if (item && item->Easy) {
            curl_multi_remove_handle(m, item->Easy);
            curl_easy_cleanup(item->Easy);
            item->Easy = nullptr;
        }
        if (item && item->Transfer && !item->Forfeited && item->Group >= 0)
            item->Transfer->KeepWhole();
        if (item)
            item->Transfer.reset();  // removes a body never committed (a whole big one stays)
    }
    for (void* e : idleEasy_)
        curl_easy_cleanup(static_cast<CURL*>(e));
    if (m)
        curl_multi_cleanup(m);
}

int TPrefetcher::Add(const std::string& Url, const std::string& FileName, int Attempts, int Group,
                     const std::string& FallbackUrl, const std::string& FallbackFile, const std::string& Order,
                     bool Bulk, int64_t Published, int64_t FallbackPublished) {
    auto item = std::make_unique<TItem>();
    item->Url = Url;
    item->FileName = FileName;
    item->FallbackUrl = FallbackUrl;
    item->FallbackFile = FallbackFile;
    item->MaxAttempts = Attempts < 1 ? 1 : Attempts;
    item->Group = Group;
    item->Order = Order;
    item->Bulk = Bulk;
    item->Published = Published;
    item->FallbackPublished = FallbackPublished;
    item->St.Url = Url;
    int id;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        id = static_cast<int>(items_.size());
        item->Id = id;
        Queue(*item);
        items_.push_back(std::move(item));
        ++pending_;
    }
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    return id;
}

bool TPrefetcher::StartWaiting() {
    CURLM* m = static_cast<CURLM*>(multi_);
    bool ended = false;
    while (active_ < maxActive_ && !queue_.empty()) {
        // Big bodies on a quarter of the connections at most: on a long line
        // the small items beside them keep the others busy (a big body is
        // bound by the line's speed, not by its round trip).
        auto next = queue_.begin();
        if (bulkActive_ >= std::max(1, maxActive_ / 4))
            while (next != queue_.end() && items_[next->second]->Bulk)
                ++next;
        if (next == queue_.end())
            break;
        int id = next->second;
        queue_.erase(next);
        TItem& item = *items_[id];
        if (!internetOpen_ || !m) {
            item.St.Ended = true;
            item.St.Result = TDownloadResult::NoInternet;
            ++item.St.Attempts;
            ended = true;
            continue;
        }
        const std::string& url = item.OnFallback ? item.FallbackUrl : item.Url;
        const std::string& file = item.OnFallback ? item.FallbackFile : item.FileName;
        item.St.Url = url;
        item.St.Opened = false;
        item.St.Unpublished = false;
        item.St.Done = 0;
        item.Continued = 0;
        item.St.Total = 0;
        // Progress runs on this thread, inside the library's calls, with the
        // lock not held.
        TItem* ip = &item;
        auto progress = [this, ip](int32_t done, int32_t total, int32_t phase, const std::string&, bool&) {
            std::lock_guard<std::mutex> lk(mutex_);
            if (ip->Group >= 0 && !ip->Dropped.load()) {
                arrived_[ip->Group] += done - ip->St.Done;
                // The first bytes of a continued body were on the disk.
                if (ip->Continued == 0 && ip->St.Done == 0 && ip->Transfer && ip->Transfer->ContinuedFrom() > 0) {
                    ip->Continued = ip->Transfer->ContinuedFrom();
                    continued_[ip->Group] += ip->Continued;
                }
            }
            // The first Done bytes are in the body's file by now.
            if (hasher_ && phase == 1 && ip->Transfer && !ip->Transfer->HashesAsWritten()) {
                if (ip->HashJob < 0 && !ip->Transfer->TempPath().empty())
                    ip->HashJob = hasher_->Begin(ip->Transfer->TempPath());
                if (ip->HashJob >= 0)
                    hasher_->Grown(ip->HashJob, done);
            }
            ip->St.Done = done;
            ip->St.Total = total;
            ip->St.Opened = true;
            answered_ = true;
        };
        auto aborted = [this, ip] { return abort_.load() || ip->Dropped.load() || (cancelled_ && cancelled_()); };
        item.Transfer = std::make_unique<THttpTransfer>(url, file, progress, aborted);
        CURL* easy;
        if (!idleEasy_.empty()) {
            easy = static_cast<CURL*>(idleEasy_.back());
            idleEasy_.pop_back();
        } else {
            easy = curl_easy_init();
        }
        item.Easy = easy;
        DropHash(item);
        if (hasher_)
            item.Transfer->HashAsWritten();
        item.Transfer->WriteBehind(writer_.get());
        item.Transfer->PauseInto(&pausedEasy_);
        item.Transfer->Expect(item.OnFallback ? item.FallbackPublished : item.Published);
        item.Transfer->Cap(cap_);
        item.Transfer->Setup(easy);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&item));
        curl_multi_add_handle(m, easy);
        ++active_;
        if (item.Bulk)
            ++bulkActive_;
    }
    return ended;
}

void TPrefetcher::Ended(TItem& item, int32_t code) {
    --active_;
    if (item.Bulk)
        --bulkActive_;
    ++item.St.Attempts;
    const bool cancelled = abort_.load() || (cancelled_ && cancelled_());
    if (code == 0) {
        item.St.Ended = true;
        item.St.Result = TDownloadResult::Ok;
        // A small body was hashed as it was written; a bigger one's last
        // progress step began its hashing.
        if (hasher_ && item.Transfer)
            item.Digest = item.Transfer->DigestAsWritten();
        if (hasher_ && item.HashJob >= 0)
            hasher_->End(item.HashJob, item.St.Done);
        if (item.Dropped.load()) {
            DropHash(item);
            item.Transfer.reset();
        }
        return;
    }
    DropHash(item);
    if (!item.Dropped.load())
        TakeBack(item);  // the failed attempt leaves the overall progress
    item.St.Done = 0;
    const bool turnedAway = item.Transfer && item.Transfer->TurnedAway();
    const bool unpublished = item.Transfer && item.Transfer->Unpublished();
    item.Transfer.reset();
    if (code == kTransferRestart && !item.Restarted && !item.Dropped.load() && !cancelled) {
        // A resumed body the server did not continue: once more, whole; this
        // attempt does not count.
        item.Restarted = true;
        --item.St.Attempts;
        Queue(item);
        return;
    }
    const TDownloadResult result =
        code == kTransferRestart ? TDownloadResult::Incomplete : static_cast<TDownloadResult>(code);
    if (result == TDownloadResult::FileError)
        item.St.NotStored = true;
    if (item.Dropped.load() || unpublished) {
        item.St.Ended = true;
        item.St.Result = result;
        item.St.Unpublished = unpublished;
    } else if (!cancelled && turnedAway && maxActive_ > 1 && (active_ > 0 || answered_)) {
        // The server turns away connections beyond those it already serves
        // (or keeps open for us): go on with fewer; this attempt does not
        // count. With one connection left, a refusal is a failure again.
        maxActive_ = active_ > 1 ? active_ : 1;
        if (multi_)
            curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAX_HOST_CONNECTIONS,
                              static_cast<long>(maxActive_));
        --item.St.Attempts;
        Queue(item);
    } else if (!cancelled && result != TDownloadResult::Cancelled && item.St.Attempts < item.MaxAttempts) {
        Queue(item);
    } else if (!cancelled && result != TDownloadResult::Cancelled && !item.OnFallback && !item.FallbackUrl.empty()) {
        item.OnFallback = true;
        item.St.UsedFallback = true;
        item.St.Attempts = 0;
        item.MaxAttempts = 1;
        Queue(item);
    } else {
        item.St.Ended = true;
        item.St.Result = result;
    }
}

void TPrefetcher::Queue(TItem& item) { queue_.emplace(item.Order, item.Id); }

void TPrefetcher::CapBodies(int64_t Max) {
    std::lock_guard<std::mutex> lk(mutex_);
    cap_ = Max;
}

void TPrefetcher::DropHash(TItem& item) {
    if (hasher_ && item.HashJob >= 0)
        hasher_->Drop(item.HashJob);
    item.HashJob = -1;
    item.Digest.clear();
}

void TPrefetcher::HashBodies() {
    if (!hasher_)
        hasher_ = std::make_unique<TBodyHasher>();
}

std::string TPrefetcher::Digest(int Id) {
    int job = -1;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!hasher_ || !items_[Id] || !items_[Id]->St.Ended || items_[Id]->St.Result != TDownloadResult::Ok)
            return std::string();
        if (!items_[Id]->Digest.empty()) {
            std::string digest;
            digest.swap(items_[Id]->Digest);
            return digest;
        }
        job = items_[Id]->HashJob;
        items_[Id]->HashJob = -1;
    }
    return job >= 0 ? hasher_->Digest(job) : std::string();
}

void TPrefetcher::Delivered(TItem& item) {
    if (item.Delivered)
        return;
    item.Delivered = true;
    DropHash(item);
    --pending_;
    // A tree of many thousand items keeps only their small state.
    std::string().swap(item.Url);
    std::string().swap(item.FileName);
    std::string().swap(item.FallbackUrl);
    std::string().swap(item.FallbackFile);
    std::string().swap(item.Order);
    // Its state goes too, unless its transfer still runs (the loop thread
    // lets it go when it ends): what stays is one pointer per item.
    if (!item.Easy)
        items_[item.Id].reset();
}

bool TPrefetcher::EndWaiting(TDownloadResult code) {
    const bool any = !queue_.empty();
    for (const auto& waiting : queue_) {
        TItem& item = *items_[waiting.second];
        item.St.Ended = true;
        item.St.Result = code;
        item.St.Unpublished = false;
        ++item.St.Attempts;
    }
    queue_.clear();
    return any;
}

void TPrefetcher::Loop() {
    // Held by this thread, which takes no other lock of the engine's, for
    // as long as transfers may run.
    bool open = false;
    std::shared_lock<std::shared_mutex> internet = UseInternet(open);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        internetOpen_ = open;
    }
    CURLM* m = static_cast<CURLM*>(multi_);
    for (;;) {
        bool ended;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stop_)
                return;
            if (abort_.load() || (cancelled_ && cancelled_()))
                ended = EndWaiting(TDownloadResult::Cancelled);
            else
                ended = StartWaiting();
        }
        // Items that ended without a transfer. Waking the task's thread at
        // every turn of this loop (every few kilobytes on a fast line) cost
        // a good part of a core.
        if (ended)
            changed_.notify_all();
        if (!m) {
            std::unique_lock<std::mutex> lk(mutex_);
            changed_.wait_for(lk, std::chrono::milliseconds(50));
            continue;
        }
        ResumePaused();
        int running = 0;
        curl_multi_perform(m, &running);
        bool any = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            void* priv = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
            auto* item = static_cast<TItem*>(priv);
            curl_multi_remove_handle(m, easy);
            // A paused transfer the library ended (its connection failed).
            std::erase(pausedEasy_, static_cast<void*>(easy));
            // Finish may call the progress callback, which takes the lock.
            int32_t code = item->Transfer ? item->Transfer->Finish(rc) : 1;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                item->Easy = nullptr;
                idleEasy_.push_back(easy);
                Ended(*item, code);
                if (item->Delivered)
                    items_[item->Id].reset();  // discarded while in flight
            }
            any = true;
        }
        if (any) {
            changed_.notify_all();
            continue;  // start the next ones at once
        }
        curl_multi_poll(m, nullptr, 0, PollMs(), nullptr);
    }
}

int TPrefetcher::PollMs() const {
    // Until the first transfer held back by the rate limit may go on, at
    // most 50 ms.
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(50);
    for (void* e : pausedEasy_) {
        void* priv = nullptr;
        curl_easy_getinfo(static_cast<CURL*>(e), CURLINFO_PRIVATE, &priv);
        auto* item = static_cast<TItem*>(priv);
        if (item && item->Transfer && item->Transfer->RateHeld())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(item->Transfer->RateUntil() - now, std::chrono::steady_clock::duration{})));
    }
    return static_cast<int>(wait.count());
}

void TPrefetcher::ResumePaused() {
    if (pausedEasy_.empty())
        return;
    // Once the writer has made room, and at once for a transfer that is to
    // stop (cancelled or discarded): its next call sees that and ends it.
    bool stopping = abort_.load() || (cancelled_ && cancelled_());
    bool room = roomMade_.exchange(false);
    const auto now = std::chrono::steady_clock::now();
    std::vector<void*> paused;
    paused.swap(pausedEasy_);
    for (void* e : paused) {
        CURL* easy = static_cast<CURL*>(e);
        void* priv = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        auto* item = static_cast<TItem*>(priv);
        // Held back by the rate limit until a time that has come.
        const bool due = item && item->Transfer && item->Transfer->RateHeld() && item->Transfer->RateUntil() <= now;
        if (room || stopping || due || (item && item->Dropped.load()))
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may pause it again
        else
            pausedEasy_.push_back(e);
    }
}

void TPrefetcher::Wait(int Id, const std::function<void()>& Tick) {
    using clock = std::chrono::steady_clock;
    auto lastTick = clock::now();
    std::unique_lock<std::mutex> lk(mutex_);
    while (items_[Id] && !items_[Id]->St.Ended) {
        changed_.wait_for(lk, std::chrono::milliseconds(50));
        if (!items_[Id] || items_[Id]->St.Ended)
            return;
        if (cancelled_ && cancelled_() && !abort_.exchange(true) && multi_)
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
        if (Tick && clock::now() - lastTick >= std::chrono::milliseconds(50)) {
            lastTick = clock::now();
            lk.unlock();
            Tick();
            lk.lock();
        }
    }
}

void TPrefetcher::Retry(int Id) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!items_[Id])
            return;
        TItem& item = *items_[Id];
        DropHash(item);
        item.Transfer.reset();
        item.Forfeited = false;
        item.St.Ended = false;
        item.St.Result = TDownloadResult::Ok;
        item.St.Unpublished = false;
        Queue(item);
    }
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

TPrefetcher::TState TPrefetcher::State(int Id) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!items_[Id]) {
        TState delivered;
        delivered.Ended = true;
        return delivered;
    }
    return items_[Id]->St;
}

int64_t TPrefetcher::TotalBytes(const int* Ids, size_t N) {
    std::lock_guard<std::mutex> lk(mutex_);
    int64_t total = 0;
    for (size_t i = 0; i < N; ++i)
        if (Ids[i] >= 0 && items_[Ids[i]])
            total += items_[Ids[i]]->St.Total;
    return total;
}

int64_t TPrefetcher::Arrived(int Group) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = arrived_.find(Group);
    return it == arrived_.end() ? 0 : it->second;
}

int64_t TPrefetcher::Continued(int Group) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = continued_.find(Group);
    return it == continued_.end() ? 0 : it->second;
}

void TPrefetcher::Forfeit(int Id) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!items_[Id])
        return;
    TItem& item = *items_[Id];
    TakeBack(item);
    item.Forfeited = true;
}

void TPrefetcher::TakeBack(TItem& item) {
    if (item.Group >= 0) {
        arrived_[item.Group] -= item.St.Done;
        continued_[item.Group] -= item.Continued;
    }
    item.St.Done = 0;
    item.Continued = 0;
}

void TPrefetcher::Abandon(int Id) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!items_[Id])
            return;
        TItem& item = *items_[Id];
        if (!item.Easy && item.Transfer && !item.Forfeited && item.Group >= 0)
            item.Transfer->KeepWhole();
    }
    Discard(Id);
}

int32_t TPrefetcher::Commit(int Id) {
    std::unique_ptr<THttpTransfer> t;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (items_[Id])
            t = std::move(items_[Id]->Transfer);
    }
    int32_t r = t ? t->Commit() : 3;
    if (r == 0) {
        std::lock_guard<std::mutex> lk(mutex_);
        Delivered(*items_[Id]);
    }
    return r;
}

std::string TPrefetcher::TempPath(int Id) {
    std::lock_guard<std::mutex> lk(mutex_);
    TItem* item = items_[Id].get();
    return item && item->Transfer ? item->Transfer->TempPath() : std::string();
}

void TPrefetcher::Discard(int Id, bool KeepBytes) {
    std::unique_ptr<THttpTransfer> t;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!items_[Id])
            return;  // delivered already
        TItem& item = *items_[Id];
        if (!item.Delivered && !KeepBytes)
            TakeBack(item);
        item.Dropped.store(true);
        queue_.erase({item.Order, Id});
        if (!item.Easy)
            t = std::move(item.Transfer);  // in flight, the loop thread drops it when it ends
        if (!item.St.Ended && !item.Easy) {
            item.St.Ended = true;
            item.St.Result = TDownloadResult::Cancelled;
        }
        Delivered(item);
    }
    // t's destructor removes the body, outside the lock.
}

int TPrefetcher::Pending() {
    std::lock_guard<std::mutex> lk(mutex_);
    return pending_;
}

int TPrefetcher::Unfinished() {
    std::lock_guard<std::mutex> lk(mutex_);
    return static_cast<int>(queue_.size()) + active_;
}
