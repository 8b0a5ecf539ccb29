#include "engine/HttpTransfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "platform/AsciiCase.h"
#include "platform/CasePath.h"

namespace {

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

// The library's callbacks are C: no exception may cross them. A callback of
// ours that throws ends the download with 1, as any unexpected error does.
size_t HeaderCallback(char* data, size_t size, size_t nitems, void* user) {
    auto* t = static_cast<THttpTransfer*>(user);
    try {
        return t->Header(data, size * nitems);
    } catch (...) {
        t->result = 1;
        return 0;
    }
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<THttpTransfer*>(user);
    try {
        return t->Body(data, size * nmemb);
    } catch (...) {
        t->result = 1;
        return 0;
    }
}

int XferCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<THttpTransfer*>(user);
    try {
        return t->Xfer();
    } catch (...) {
        t->result = 1;
        return 1;
    }
}

}  // namespace

THttpTransfer::THttpTransfer(std::string Url, std::string FileName, TDownloadProgress OnProgress,
                             TDownloadAbortCheck Aborted)
    : url_(std::move(Url)), fileName_(std::move(FileName)), onProgress_(std::move(OnProgress)),
      aborted_(std::move(Aborted)) {}

THttpTransfer::~THttpTransfer() {
    if (fd_ >= 0)
        close(fd_);
    Discard();
}

void THttpTransfer::Setup(CURL* easy) {
    easy_ = easy;
    curl_easy_reset(easy);  // options only: live connections and caches stay
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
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
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (aborted_) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, XferCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    errorText_[0] = 0;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
}

void THttpTransfer::Progress(int32_t phase) {
    if (onProgress_)
        onProgress_(done, phase == 0 ? 0 : total, phase, url_, cancel_);
}

bool THttpTransfer::ResponseArrived() {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200)
        return true;  // interim response; the real one follows
    bool hasLocation = false;
    for (auto& h : headers_)
        if (StartsWithNoCase(h, "location:"))
            hasLocation = true;
    if (code >= 300 && code < 400 && hasLocation)
        return true;  // followed by the library; its status does not count

    Progress(0);
    const std::string* length = nullptr;
    for (auto& h : headers_)
        if (StartsWithNoCase(h, "content-length:")) {
            length = &h;
            break;
        }
    if (code != 200) {
        // A short error page of a known length is read to its end and
        // dropped, so that its connection stays open for the next request
        // (a folder without "index.midx" costs no new connection).
        result = 2;
        int32_t t = 0;
        return length && ParseDecimal(TrimBlanks(length->substr(std::strlen("content-length:"))), t) && t >= 0 &&
               static_cast<size_t>(t) <= kMaxSkippedBody;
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

    // Only now, with status and length checked, does a file appear: in the
    // target's folder, so that the final rename stays on one file system.
    // The name itself is resolved ignoring case when the body is committed.
    size_t slash = fileName_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : ResolveCasePath(fileName_.substr(0, slash + 1));
    std::string base = slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200);  // room for the suffix within the name length limit
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        tempPath_ = dir + base + ".part-" + RandomSuffix();
        fd_ = open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        tempPath_.clear();
        result = 3;
        return false;
    }
    opened = true;
    return true;
}

size_t THttpTransfer::Header(const char* data, size_t n) {
    std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers_.clear();  // a new response begins (after a redirect or an interim one)
        return n;
    }
    if (line == "\r\n" || line == "\n")
        return ResponseArrived() ? n : 0;
    headers_.push_back(std::move(line));
    return n;
}

size_t THttpTransfer::Body(const char* data, size_t n) {
    if (!opened) {
        // The body of a response that is not the one we fetch (a redirect's,
        // an error page): dropped; a long one ends the transfer instead.
        skipped_ += n;
        return skipped_ <= kMaxSkippedBody ? n : 0;
    }
    Progress(1);
    if (cancel_ || (aborted_ && aborted_())) {
        result = 5;
        return 0;
    }
    // The library stops at Content-Length; never write past it anyway.
    size_t room = static_cast<size_t>(total - done);
    size_t take = n < room ? n : room;
    size_t off = 0;
    while (off < take) {
        ssize_t w = write(fd_, data + off, take - off);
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

int THttpTransfer::Xfer() {
    if (aborted_ && aborted_()) {
        result = 5;
        return 1;
    }
    return 0;
}

int32_t THttpTransfer::Finish(CURLcode rc) {
    if (fd_ >= 0 && close(fd_) != 0 && result < 0 && rc == CURLE_OK)
        result = 3;
    fd_ = -1;

    int32_t r;
    if (result >= 0) {
        r = result;
    } else if (rc == CURLE_OK && opened) {
        // The read that finds the end of the body.
        try {
            Progress(1);
            r = cancel_ ? 5 : (done == total ? 0 : 6);
        } catch (...) {
            r = 1;
        }
    } else if (!opened && rc == CURLE_WEIRD_SERVER_REPLY && std::strstr(errorText_, "Content-Length")) {
        // The library refuses a Content-Length that is no number before the
        // header block ends; the response had arrived, so the caller hears
        // Phase 0 and the status is checked first, then the length.
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        try {
            Progress(0);
            r = code == 200 ? 1 : 2;
        } catch (...) {
            r = 1;
        }
    } else if (!opened) {
        r = 2;  // never got a response to read
        turnedAway_ = rc == CURLE_COULDNT_CONNECT || rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR ||
                      rc == CURLE_SEND_ERROR;
    } else {
        r = 6;  // the connection failed or ended early
    }
    if (r != 0)
        Discard();
    return r;
}

int32_t THttpTransfer::Commit() {
    if (tempPath_.empty())
        return 3;
    std::string finalPath = ResolveCasePath(fileName_);
    if (rename(tempPath_.c_str(), finalPath.c_str()) != 0) {
        Discard();
        return 3;
    }
    CaseCacheAdded(finalPath);
    tempPath_.clear();
    return 0;
}

void THttpTransfer::Discard() {
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}
