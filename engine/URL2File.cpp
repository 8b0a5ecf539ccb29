#include "engine/URL2File.h"
#include "platform/AsciiCase.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <unistd.h>
#include <vector>

#include "platform/CasePath.h"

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

std::string RandomSuffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(8, 'x');
    for (char& c : s)
        c = chars[rng() % (sizeof chars - 1)];
    return s;
}

// A header value read as a decimal integer that fits 32 bits.
bool ParseDecimal(const std::string& text, int32_t& value) {
    if (text.empty())
        return false;
    size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i >= text.size())
        return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL)
            return false;
    }
    if (neg)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

struct Transfer {
    Transfer(const std::string& u, const std::string& f, const TDownloadProgress& p, const TDownloadAbortCheck& a)
        : url(u), fileName(f), onProgress(p), aborted(a) {}
    const std::string& url;
    const std::string& fileName;
    const TDownloadProgress& onProgress;
    const TDownloadAbortCheck& aborted;
    CURL* easy = nullptr;

    std::vector<std::string> headers;  // header lines of the response being received
    bool opened = false;               // the final response has arrived and passed its checks
    int32_t result = -1;               // set by a callback that stops the transfer
    int32_t total = 0;
    int32_t done = 0;
    bool cancel = false;
    int fd = -1;
    std::string finalPath;
    std::string tempPath;

    void Progress(int32_t phase) {
        if (onProgress)
            onProgress(done, phase == 0 ? 0 : total, phase, url, cancel);
    }

    // Called once the header block of a response is complete; false stops the
    // transfer with `result` set.
    bool ResponseArrived() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return true;  // interim response; the real one follows
        bool hasLocation = false;
        for (auto& h : headers)
            if (StartsWithNoCase(h, "location:"))
                hasLocation = true;
        if (code >= 300 && code < 400 && hasLocation)
            return true;  // followed by the library; its status does not count

        Progress(0);
        if (code != 200) {
            result = 2;
            return false;
        }
        const std::string* length = nullptr;
        for (auto& h : headers)
            if (StartsWithNoCase(h, "content-length:")) {
                length = &h;
                break;
            }
        if (!length) {
            result = 6;
            return false;
        }
        int32_t t = 0;
        if (!ParseDecimal(TrimBlanks(length->substr(std::strlen("content-length:"))), t) || t < 0) {
            result = 1;
            return false;
        }
        total = t;

        // Only now, with status and length checked, does a file appear.
        finalPath = ResolveCasePath(fileName);
        size_t slash = finalPath.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        if (base.size() > 200)
            base.resize(200);  // room for the suffix within the name length limit
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            tempPath = dir + base + ".part-" + RandomSuffix();
            fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            tempPath.clear();
            result = 3;
            return false;
        }
        opened = true;
        return true;
    }

    size_t Header(const char* data, size_t n) {
        std::string line(data, n);
        if (line.compare(0, 5, "HTTP/") == 0) {
            headers.clear();  // a new response begins (after a redirect or an interim one)
            return n;
        }
        if (line == "\r\n" || line == "\n")
            return ResponseArrived() ? n : 0;
        headers.push_back(std::move(line));
        return n;
    }

    size_t Body(const char* data, size_t n) {
        if (!opened)
            return n;  // body of a response that is not the one we fetch
        Progress(1);
        if (cancel || (aborted && aborted())) {
            result = 5;
            return 0;
        }
        // The library stops at Content-Length; never write past it anyway.
        size_t room = static_cast<size_t>(total - done);
        size_t take = n < room ? n : room;
        size_t off = 0;
        while (off < take) {
            ssize_t w = write(fd, data + off, take - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                result = 3;
                return 0;
            }
            off += static_cast<size_t>(w);
        }
        done += static_cast<int32_t>(take);
        return n;
    }
};

// The library's callbacks are C: no exception may cross them. A callback of
// ours that throws ends the download with 1, as any unexpected error does.
size_t HeaderCallback(char* data, size_t size, size_t nitems, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->Header(data, size * nitems);
    } catch (...) {
        t->result = 1;
        return 0;
    }
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->Body(data, size * nmemb);
    } catch (...) {
        t->result = 1;
        return 0;
    }
}

int XferCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->aborted && t->aborted()) {
            t->result = 5;
            return 1;
        }
    } catch (...) {
        t->result = 1;
        return 1;
    }
    return 0;
}

} // namespace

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
    std::shared_lock<std::shared_mutex> lk(gUse);
    if (!gShare)
        return 4;
    CURL* easy = tHandle.Get();
    if (!easy)
        return 1;
    curl_easy_reset(easy);  // options only: live connections and caches stay

    Transfer t(Url, FileName, OnProgress, Aborted);
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_SHARE, gShare);
    curl_easy_setopt(easy, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "LUMACorvane");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadReadSize));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // A body that stops flowing for a minute is a failed read (6), not a hang.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (Aborted) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, XferCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }

    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

    CURLcode rc = curl_easy_perform(easy);
    if (t.fd >= 0 && close(t.fd) != 0 && t.result < 0 && rc == CURLE_OK)
        t.result = 3;
    t.fd = -1;

    int32_t result;
    if (t.result >= 0) {
        result = t.result;
    } else if (rc == CURLE_OK && t.opened) {
        // The read that finds the end of the body.
        try {
            t.Progress(1);
            result = t.cancel ? 5 : (t.done == t.total ? 0 : 6);
        } catch (...) {
            result = 1;
        }
    } else if (!t.opened && rc == CURLE_WEIRD_SERVER_REPLY && std::strstr(errorText, "Content-Length")) {
        // The library refuses a Content-Length that is no number before the
        // header block ends; the response had arrived, so the caller hears
        // Phase 0 and the status is checked first, then the length.
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        try {
            t.Progress(0);
            result = code == 200 ? 1 : 2;
        } catch (...) {
            result = 1;
        }
    } else if (!t.opened) {
        result = 2;  // never got a response to read
    } else {
        result = 6;  // the connection failed or ended early
    }

    if (!t.tempPath.empty()) {
        if (result == 0 && rename(t.tempPath.c_str(), t.finalPath.c_str()) != 0)
            result = 3;
        if (result != 0)
            unlink(t.tempPath.c_str());
    }
    return result;
}
