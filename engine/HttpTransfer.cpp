#include "engine/HttpTransfer.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/BodyWriter.h"
#include "engine/Crypto.h"
#include "engine/RateLimit.h"

#include "platform/AsciiCase.h"
#include "platform/CasePath.h"
#include "platform/TempFile.h"

namespace {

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

// A Content-Range value "bytes FIRST-LAST/TOTAL" with every figure decimal.
bool ParseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& total) {
    if (text.compare(0, 6, "bytes ") != 0)
        return false;
    const char* p = text.c_str() + 6;
    auto number = [&p](int64_t& v) {
        if (*p < '0' || *p > '9')
            return false;
        v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
            if (v > INT32_MAX)
                return false;
        }
        return true;
    };
    if (!number(first) || *p++ != '-' || !number(last) || *p++ != '/' || !number(total) || *p != 0)
        return false;
    return first <= last && last < total;
}

// Small text files only: the info file is a few lines.
bool ReadSmallFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 16384;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    close(fd);
    return ok;
}

bool WriteAll(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void PartialPaths(const std::string& FileName, std::string& Part, std::string& Info) {
    size_t slash = FileName.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : ResolveCasePath(FileName.substr(0, slash + 1));
    std::string base = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    if (base.size() > 200) {
        // Room for the dot and the suffix within the name length limit; the
        // rest of the name is kept as a hash of the whole, so that two long
        // names alike at the start keep their partial bodies apart.
        uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (unsigned char c : base)
            h = (h ^ c) * 1099511628211ull;
        char tail[18];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        base = base.substr(0, 183) + tail;
    }
    Part = dir + "." + base + kPartialSuffix;
    Info = dir + "." + base + kPartialInfoSuffix;
}

bool IsPartialName(const std::string& name) {
    auto ends = [&name](const char* suffix) {
        size_t n = std::strlen(suffix);
        return name.size() > n + 1 && name.compare(name.size() - n, n, suffix) == 0;
    };
    return !name.empty() && name[0] == '.' && (ends(kPartialSuffix) || ends(kPartialInfoSuffix));
}

void RemovePartial(const std::string& FileName) {
    std::string part, info;
    PartialPaths(FileName, part, info);
    unlink(part.c_str());
    unlink(info.c_str());
}

THttpTransfer::THttpTransfer(std::string Url, std::string FileName, TDownloadProgress OnProgress,
                             TDownloadAbortCheck Aborted)
    : url_(std::move(Url)), fileName_(std::move(FileName)), onProgress_(std::move(OnProgress)),
      aborted_(std::move(Aborted)) {}

THttpTransfer::~THttpTransfer() {
    EndWriteBehind();
    if (fd_ >= 0)
        close(fd_);
    Discard();
    UnlockPartial();
    if (requestHeaders_)
        curl_slist_free_all(requestHeaders_);
}

std::string THttpTransfer::HeaderValue(const char* name) const {
    const size_t n = std::strlen(name);
    for (auto& h : headers_)
        if (h.size() > n && h[n] == ':' && StartsWithNoCase(h, name))
            return TrimBlanks(h.substr(n + 1));
    return std::string();
}

void THttpTransfer::FindPartial() {
    resumeFrom_ = 0;
    PartialPaths(fileName_, partPath_, infoPath_);
    // The info file: "kvpart", the URL, the validator, the full length.
    std::string text;
    if (!ReadSmallFile(infoPath_, text))
        return;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    int32_t fullLength = 0;
    if (lines.size() != 4 || lines[0] != "kvpart" || lines[1] != url_ || lines[2].empty() ||
        !ParseDecimal(lines[3], fullLength) || fullLength < kResumeMinBytes)
        return;
    // Of a length the answer may not have (Expect, Cap): not worth asking for.
    if (LengthRefused(fullLength))
        return;
    struct stat st;
    if (lstat(partPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > fullLength)
        return;
    if (!LockPartial()) {
        partBusy_ = true;  // being written: not ours to continue
        return;
    }
    if (lstat(partPath_.c_str(), &st) != 0 || st.st_size <= 0 || st.st_size > fullLength)
        return;  // changed before the lock was ours
    // A whole body (its item's turn never came) asks for its last byte
    // again: the answer shows that the site's file is still the one it
    // came from.
    resumeFrom_ = static_cast<int32_t>(std::min<int64_t>(st.st_size, fullLength - 1));
    resumeTotal_ = fullLength;
    resumeValidator_ = lines[2];
}


bool THttpTransfer::LockPartial() {
    if (lockFd_ >= 0)
        return true;
    // A lock of its own open file: the body's descriptor comes and goes with
    // the attempt, the lock stays until the body is committed.
    int fd = open(partPath_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The lock must be on the file the name leads to now: a transfer that
    // held it may have moved that file over its target meanwhile.
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || lstat(partPath_.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

void THttpTransfer::UnlockPartial() {
    if (lockFd_ >= 0)
        close(lockFd_);
    lockFd_ = -1;
}

void SetRequestOptions(CURL* easy, const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
}

void THttpTransfer::Setup(CURL* easy) {
    easy_ = easy;
    curl_easy_reset(easy);  // options only: live connections and caches stay
    SetRequestOptions(easy, url_);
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

    // A partial body of an earlier attempt: only the rest, and only while
    // the site's file is the one it came from.
    if (requestHeaders_) {
        curl_slist_free_all(requestHeaders_);
        requestHeaders_ = nullptr;
    }
    FindPartial();
    if (resumeFrom_ > 0) {
        std::string range = "Range: bytes=" + std::to_string(resumeFrom_) + "-";
        std::string ifRange = "If-Range: " + resumeValidator_;
        curl_slist* list = curl_slist_append(nullptr, range.c_str());
        curl_slist* both = list ? curl_slist_append(list, ifRange.c_str()) : nullptr;
        if (both) {
            requestHeaders_ = both;
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_);
        } else {
            if (list)
                curl_slist_free_all(list);
            resumeFrom_ = 0;
        }
    }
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
    // A 200 that carries a Content-Range is not the whole file, whatever its
    // status says: a server that answers the range it was asked for so
    // would make the rest of the body (or its last byte) the file.
    const bool rangeAs200 = code == 200 && !HeaderValue("content-range").empty();
    if (resumeFrom_ > 0 && (code == 206 || code == 416 || rangeAs200)) {
        if (code == 206 && OpenResumed())
            return true;
        if (result >= 0)
            return false;
        // Not the rest of the partial body: it goes, and the file comes whole.
        RemovePartial(fileName_);
        result = kTransferRestart;
        return false;
    }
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
    if (LengthRefused(t)) {
        // Not the file the site published: nothing of it is stored.
        unpublished_ = true;
        result = 6;
        return false;
    }
    total = t;
    done = 0;
    if (!OpenBody())
        return false;
    // A body from its first byte can be hashed as it streams in: a small one
    // here, a big one by the body writer once its pieces are written.
    if (hashSmall_ && (total <= kHashAsWrittenMaxBytes || (writer_ && total >= kWriteBehindMinBytes)))
        sha_ = std::make_unique<TSha256>();
    return true;
}

bool THttpTransfer::OpenResumed() {
    // The rest, exactly: from the partial body's end to the end of the
    // length it belongs to, and a Content-Length that says so.
    int64_t first = 0, last = 0, full = 0;
    int32_t length = -1;
    if (!ParseContentRange(HeaderValue("content-range"), first, last, full) || first != resumeFrom_ ||
        full != resumeTotal_ || last != full - 1 || !ParseDecimal(HeaderValue("content-length"), length) ||
        length != last - first + 1 || LengthRefused(full))
        return false;
    // Of the same version of the file: a server (or a cache before it) that
    // serves ranges but ignores If-Range would glue two versions together.
    if (AnswerValidator() != resumeValidator_)
        return false;
    fd_ = open(partPath_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < resumeFrom_ ||
                     ftruncate(fd_, resumeFrom_) != 0 || lseek(fd_, resumeFrom_, SEEK_SET) != resumeFrom_)) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0)
        return false;  // gone meanwhile: start afresh
    tempPath_ = partPath_;
    partial_ = true;
    total = static_cast<int32_t>(full);
    done = resumeFrom_;
    continuedFrom_ = resumeFrom_;
    opened = true;
    return true;
}

std::string THttpTransfer::AnswerValidator() const {
    std::string validator = HeaderValue("etag");
    if (validator.compare(0, 2, "W/") == 0)
        validator.clear();  // a weak tag may not be used in If-Range
    if (validator.empty())
        validator = HeaderValue("last-modified");
    return validator;
}

bool THttpTransfer::OpenBody() {
    // A body big enough to be worth resuming, with a validator to resume it
    // by, goes to the target's partial file (a stale one is overwritten).
    const std::string validator = AnswerValidator();
    if (partPath_.empty())
        PartialPaths(fileName_, partPath_, infoPath_);
    // A partial body that another transfer writes (another update of the
    // same folder) is left to it: this body goes to a temporary file.
    if (total >= kResumeMinBytes && !validator.empty() && validator.find_first_of("\r\n") == std::string::npos &&
        url_.find_first_of("\r\n") == std::string::npos && !partBusy_ && LockPartial()) {
        unlink(infoPath_.c_str());  // no info names a body being rewritten
        fd_ = open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct stat st;
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            int info = open(infoPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            bool written = info >= 0 &&
                           WriteAll(info, "kvpart\n" + url_ + "\n" + validator + "\n" + std::to_string(total) + "\n");
            if (info >= 0 && close(info) != 0)
                written = false;
            if (written) {
                tempPath_ = partPath_;
                partial_ = true;
                opened = true;
                return true;
            }
            close(fd_);
            fd_ = -1;
        }
        RemovePartial(fileName_);
    } else if (resumeFrom_ > 0) {
        RemovePartial(fileName_);  // the site's file changed and cannot be resumed
    }

    // Only now, with status and length checked, does a file appear: in the
    // target's folder, so that the final rename stays on one file system.
    // The name itself is resolved ignoring case when the body is committed.
    size_t slash = fileName_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : ResolveCasePath(fileName_.substr(0, slash + 1));
    std::string base = slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200);  // room for the suffix within the name length limit
    fd_ = CreateTempFile(dir + base + ".part-", tempPath_);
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
    // The library stops at the length it framed the body by. More than the
    // Content-Length read here means the two disagree (two Content-Length
    // headers, or one beside a chunked body, from a broken proxy): which
    // bytes are the file is unknown, and the answer is refused rather than
    // cut to either length.
    size_t room = static_cast<size_t>(total - done);
    if (n > room) {
        result = 6;
        return 0;
    }
    size_t take = n;
    if (paused_) {
        // Bytes the rate limit has granted come in once their time has come
        // (or is close: a pause for each piece of a fast download would cost
        // more than the piece); until then the transfer waits in the library,
        // and the others of the thread go on. (Blocking here held them all: a
        // small file behind a big one at a low rate never came.)
        const auto soon = std::chrono::steady_clock::now() + kRateSlack;
        if (rate_ == TRate::Held && rateUntil_ <= soon)
            rate_ = TRate::Granted;
        // A body the writer has no room for waits too; the same bytes come
        // again when the transfer is resumed.
        if (WritesBehind() && !writer_->HasRoom(take)) {
            paused_->push_back(easy_);
            return CURL_WRITEFUNC_PAUSE;
        }
        if (rate_ == TRate::None) {
            rateUntil_ = ReserveDownloadBytes(n);
            rate_ = rateUntil_ > soon ? TRate::Held : TRate::Granted;
        }
        if (rate_ == TRate::Held) {
            paused_->push_back(easy_);
            return CURL_WRITEFUNC_PAUSE;
        }
        rate_ = TRate::None;  // the granted bytes go in now
    } else if (!TakeDownloadBytes(n, [this] { return aborted_ && aborted_(); })) {
        result = 5;
        return 0;
    }
    if (!WriteBody(data, take)) {
        result = 3;
        return 0;
    }
    if (sha_ && writeJob_ < 0)
        sha_->Update(data, take);  // not written behind: hashed here
    done += static_cast<int32_t>(take);
    return n;
}

// A body hashed by reading it back (resumed, or of a middle size) is written
// at once: the hasher reads what the file holds.
bool THttpTransfer::WritesBehind() const {
    return writer_ && total >= kWriteBehindMinBytes && (!hashSmall_ || sha_);
}

bool THttpTransfer::WriteBody(const char* data, size_t n) {
    if (writeJob_ < 0 && WritesBehind())
        writeJob_ = writer_->Begin(fd_, sha_.get());
    if (writeJob_ >= 0)
        return writer_->Put(writeJob_, data, n);
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(fd_, data + off, n - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

bool THttpTransfer::EndWriteBehind() {
    if (writeJob_ < 0)
        return true;
    bool ok = writer_->End(writeJob_);
    writeJob_ = -1;
    return ok;
}

int THttpTransfer::Xfer() {
    if (aborted_ && aborted_()) {
        result = 5;
        return 1;
    }
    return 0;
}

int32_t THttpTransfer::Finish(CURLcode rc) {
    // A write behind that failed lost part of the body, however it ended.
    if (!EndWriteBehind() && result < 0)
        result = 3;
    if (fd_ >= 0 && close(fd_) != 0 && result < 0 && rc == CURLE_OK)
        result = 3;
    fd_ = -1;

    int32_t r;
    if (result >= 0 || result == kTransferRestart) {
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
    // A body cut short (or stopped) keeps what arrived for the next attempt;
    // anything else that failed is no start to build on.
    keepPart_ = r == 5 || r == 6;
    wholePart_ = r == 0 && partial_;
    if (r != 0)
        Discard();
    return r;
}

void THttpTransfer::KeepWhole() {
    if (wholePart_ && !tempPath_.empty())
        keepPart_ = true;
}

std::string THttpTransfer::DigestAsWritten() {
    if (!sha_ || done != total)
        return std::string();
    std::string hex = sha_->Hex();
    sha_.reset();
    return hex;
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
    if (partial_)
        unlink(infoPath_.c_str());
    tempPath_.clear();
    UnlockPartial();
    return 0;
}

void THttpTransfer::Discard() {
    if (tempPath_.empty())
        return;
    if (partial_ && keepPart_) {
        tempPath_.clear();  // stays for the next attempt
        return;
    }
    unlink(tempPath_.c_str());
    if (partial_)
        unlink(infoPath_.c_str());
    tempPath_.clear();
}
