#include "engine/URL2File.h"

#include <curl/curl.h>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>

#include "engine/HttpTransfer.h"

std::ostream& operator<<(std::ostream& os, TDownloadResult r) { return os << Code(r); }

namespace {

// Process-wide state. gUse is held shared by every download for its whole
// length and exclusively by OpenInternet/CloseInternet, so the share is never
// torn down under a running transfer.
std::shared_mutex gUse;
std::mutex gRegistry;  // guards gHandles and gGeneration
CURLSH* gShare = nullptr;
bool gOpenedHere = false;
uint64_t gGeneration = 0;
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];
std::once_flag gGlobalInit;

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

// One easy handle per thread: it keeps that thread's connections alive from
// one download to the next. The handle belongs to the share of one
// OpenInternet; after a CloseInternet the next download makes a new one.
struct ThreadHandle;
std::set<ThreadHandle*> gHandles;

struct ThreadHandle {
    CURL* easy = nullptr;
    uint64_t generation = 0;
    bool registered = false;

    CURL* Get() {
        std::lock_guard<std::mutex> lk(gRegistry);
        if (easy && generation != gGeneration) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (!easy) {
            easy = curl_easy_init();
            generation = gGeneration;
        }
        if (!registered) {
            gHandles.insert(this);
            registered = true;
        }
        return easy;
    }
    ~ThreadHandle() {
        std::lock_guard<std::mutex> lk(gRegistry);
        if (registered)
            gHandles.erase(this);
        if (easy)
            curl_easy_cleanup(easy);
    }
};
thread_local ThreadHandle tHandle;

} // namespace

std::shared_lock<std::shared_mutex> UseInternet(bool& Open) {
    std::shared_lock<std::shared_mutex> lk(gUse);
    Open = gShare != nullptr;
    return lk;
}

void OpenInternet() {
    std::unique_lock<std::shared_mutex> lk(gUse);
    if (gShare)
        return;
    std::call_once(gGlobalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    gShare = curl_share_init();
    if (!gShare)
        return;
    curl_share_setopt(gShare, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(gShare, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    gOpenedHere = true;
}

void CloseInternet() {
    std::unique_lock<std::shared_mutex> lk(gUse);
    if (!gOpenedHere || !gShare)
        return;
    {
        // No download runs now (gUse is held exclusively): release every
        // thread's handle so the share is no longer in use.
        std::lock_guard<std::mutex> reg(gRegistry);
        for (ThreadHandle* h : gHandles)
            if (h->easy) {
                curl_easy_cleanup(h->easy);
                h->easy = nullptr;
            }
        ++gGeneration;
    }
    curl_share_cleanup(gShare);
    gShare = nullptr;
    gOpenedHere = false;
}

bool InternetIsOpen() {
    std::shared_lock<std::shared_mutex> lk(gUse);
    return gShare != nullptr;
}

int32_t DownloadFile(const std::string& Url, const std::string& FileName, const TDownloadProgress& OnProgress,
                     const TDownloadAbortCheck& Aborted) {
    bool refused = false;
    return DownloadPublishedFile(Url, FileName, kSizeUnknown, OnProgress, Aborted, refused);
}

int32_t DownloadPublishedFile(const std::string& Url, const std::string& FileName, int64_t Published,
                              const TDownloadProgress& OnProgress, const TDownloadAbortCheck& Aborted,
                              bool& Refused) {
    Refused = false;
    std::shared_lock<std::shared_mutex> lk(gUse);
    if (!gShare)
        return 4;
    CURL* easy = tHandle.Get();
    if (!easy)
        return 1;
    // A resumed body that the server did not continue is fetched once more,
    // whole (its partial body is gone by then).
    for (int round = 0;; ++round) {
        THttpTransfer t(Url, FileName, OnProgress, Aborted);
        t.Expect(Published);
        t.Setup(easy);
        curl_easy_setopt(easy, CURLOPT_SHARE, gShare);
        int32_t result = t.Finish(curl_easy_perform(easy));
        Refused = t.Unpublished();
        if (result == kTransferRestart) {
            if (round == 0)
                continue;
            result = 6;
        }
        if (result == 0)
            result = t.Commit();
        return result;
    }
}
