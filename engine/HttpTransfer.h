#pragma once
// One HTTP(S) transfer of one URL into a temporary file beside its target:
// the options every request of the engine carries, the checks of the response
// (status 200, a decimal Content-Length) and the result codes of
// DownloadFile. It runs on a libcurl easy handle, either alone
// (DownloadFile) or among others on a multi handle (TPrefetcher), so both
// paths share one set of rules. Engine-internal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <curl/curl.h>
#include <string>
#include <vector>

#include "engine/URL2File.h"

// Bodies of this size or more whose response names a validator (a strong
// ETag, else Last-Modified) are resumable: they are written to a partial
// file of a fixed name beside the target (".NAME.kvpart", with ".NAME.kvinfo"
// holding the URL, the validator and the full length), which an attempt that
// ends early (or a program that dies) leaves behind. The next transfer of the
// same URL into the same target asks only for the rest (Range with If-Range);
// an answer that does not continue the partial body starts the file afresh.
constexpr int32_t kResumeMinBytes = 1 << 20;
constexpr char kPartialSuffix[] = ".kvpart";
constexpr char kPartialInfoSuffix[] = ".kvinfo";
// True for the name (no folder) of a partial body or its info file.
bool IsPartialName(const std::string& Name);
// The paths of a target's partial body and of its info file, beside it
// (".NAME.kvpart", ".NAME.kvinfo"; a long NAME shortened, with a hash of it).
void PartialPaths(const std::string& FileName, std::string& Part, std::string& Info);
// Removes the partial body of a target, and its info file.
void RemovePartial(const std::string& FileName);

// Finish's answer when a resumed response did not continue the partial body
// (a Content-Range that does not fit, 416): the partial body is gone and the
// transfer is to be made again from the start; not an attempt of its own.
constexpr int32_t kTransferRestart = -2;

// What a transfer knows of its body's length before the answer comes
// (Expect): any length, none (the site published no such file), or the
// length the site published for it.
constexpr int64_t kSizeUnknown = -1;
constexpr int64_t kSizeUnpublished = -2;

class TBodyWriter;
class TSha256;

// Bodies of at most this size are hashed as they are written, when the
// transfer is asked to (HashAsWritten), and so are those the body writer
// writes (its thread hashes them); the rest are read back by the body
// hasher, on a thread of its own.
constexpr int32_t kHashAsWrittenMaxBytes = 256 * 1024;

// Bodies of this size or more go to the body writer, when the transfer has
// one (WriteBehind); smaller ones are written at once, as the wait for their
// last write would cost more than it saves.
constexpr int32_t kWriteBehindMinBytes = 1 << 20;

class THttpTransfer {
public:
    // Progress and abort run on the thread that drives the easy handle.
    THttpTransfer(std::string Url, std::string FileName, TDownloadProgress OnProgress, TDownloadAbortCheck Aborted);
    ~THttpTransfer();  // removes a temporary file that was not committed
    THttpTransfer(const THttpTransfer&) = delete;
    THttpTransfer& operator=(const THttpTransfer&) = delete;

    // Sets every option of a request on easy (reset first) and points its
    // callbacks at this transfer.
    void Setup(CURL* easy);
    // A big body is written by Writer, which outlives the transfer, on its
    // own thread; Finish waits for its writes.
    void WriteBehind(TBodyWriter* Writer) { writer_ = Writer; }
    // The transfer shares its thread with others: instead of blocking it,
    // it pauses (the library holds its bytes; the other transfers go on)
    // while the writer has no room or the rate limit holds its bytes back,
    // and its easy handle is added to Paused, for the driving thread to
    // resume it (curl_easy_pause) once the writer calls its OnRoom function,
    // or once RateUntil() has come.
    void PauseInto(std::vector<void*>* Paused) { paused_ = Paused; }
    // While the rate limit holds bytes of this transfer back: true, and the
    // time they may come in.
    bool RateHeld() const { return rate_ == TRate::Held; }
    std::chrono::steady_clock::time_point RateUntil() const { return rateUntil_; }
    // A body of at most kHashAsWrittenMaxBytes, or one the writer writes
    // behind, that this transfer fetches from its first byte (not a resumed
    // one) is hashed as it is written: no other thread reads it back.
    void HashAsWritten() { hashSmall_ = true; }
    // The length the site published for the body (a signed site's manifest
    // lists it), or kSizeUnpublished: an answer of another length is refused
    // at its headers, before a byte of it is stored, with 6 and Unpublished()
    // (a mirror that sends gigabytes in place of a small file fills no disk),
    // and a partial body of another length is not continued.
    void Expect(int64_t Size) { expected_ = Size; }
    // At most Max bytes (negative: any length): a longer answer is refused at
    // its headers as Expect refuses one of another length.
    void Cap(int64_t Max) { cap_ = Max; }
    // True when the answer was refused for its length (Expect).
    bool Unpublished() const { return unpublished_; }
    // True once the body is open and being hashed as it is written.
    bool HashesAsWritten() const { return sha_ != nullptr; }
    // The SHA-256 of such a body once Finish has given 0, as 64 lower-case
    // hexadecimal digits; "" for a body hashed otherwise. Once.
    std::string DigestAsWritten();
    // The result code of the transfer once the library has ended it with rc.
    // The body, on 0, waits in TempPath(); any other result removes it.
    int32_t Finish(CURLcode rc);
    // Moves the body over the target, resolved ignoring case now (an earlier
    // item may have created it under another case): 0, or 3 when the rename
    // fails (the body is then removed).
    int32_t Commit();
    // Removes the body, if any.
    void Discard();
    // A big body that arrived whole and was never checked nor committed (its
    // item's turn did not come) stays as a partial body when the transfer
    // goes, for a later attempt to take up instead of fetching it again.
    void KeepWhole();

    const std::string& Url() const { return url_; }
    const std::string& FileName() const { return fileName_; }
    const std::string& TempPath() const { return tempPath_; }
    // True when the last failure happened before any response arrived and
    // looks like a server turning a connection away (refused, reset, closed
    // without a word): a sign of too many connections rather than of a bad file.
    bool TurnedAway() const { return turnedAway_; }

    int32_t total = 0;
    int32_t done = 0;  // includes the partial body a resumed transfer continues
    bool opened = false;  // the final response has arrived and passed its checks

    // Library callbacks (C linkage targets; public for them only).
    size_t Header(const char* data, size_t n);
    size_t Body(const char* data, size_t n);
    int Xfer();
    int32_t result = -1;  // set by a callback that stops the transfer

    // Bytes of a partial body this transfer asked the rest of (0: none).
    int32_t ResumedFrom() const { return resumeFrom_; }
    // Bytes of the body that were on the disk before this attempt: those of
    // the partial body the answer continues (0: none, or not continued).
    int32_t ContinuedFrom() const { return continuedFrom_; }

private:
    void Progress(int32_t phase);
    bool ResponseArrived();
    bool OpenResumed();     // a 206 that continues the partial body
    bool OpenBody();        // a 200: a partial file or a temporary one
    void FindPartial();     // in Setup: a partial body to continue
    // True when a body of this length may not be taken (Expect, Cap).
    bool LengthRefused(int64_t Length) const {
        return (expected_ != kSizeUnknown && Length != expected_) || (cap_ >= 0 && Length > cap_);
    }
    // Takes the partial body's lock (creating the file when missing): false
    // when another transfer (of another process: two updates of one folder)
    // holds it, whose body this one then leaves alone.
    bool LockPartial();
    void UnlockPartial();
    std::string HeaderValue(const char* name) const;  // of the response, trimmed; empty when absent
    // The answer's strong ETag, else its Last-Modified: what a partial body
    // is kept by and resumed with.
    std::string AnswerValidator() const;
    bool WritesBehind() const;  // the body goes to writer_
    bool WriteBody(const char* data, size_t n);
    bool EndWriteBehind();  // waits for the writer: false when a write failed

    std::string url_;
    std::string fileName_;
    TDownloadProgress onProgress_;
    TDownloadAbortCheck aborted_;
    CURL* easy_ = nullptr;
    std::vector<std::string> headers_;
    bool cancel_ = false;
    bool turnedAway_ = false;
    // Bytes of bodies dropped (error pages, redirects), and the most read
    // before the connection is given up instead.
    size_t skipped_ = 0;
    static constexpr size_t kMaxSkippedBody = 64 * 1024;
    int fd_ = -1;
    bool hashSmall_ = false;
    std::unique_ptr<TSha256> sha_;  // the body so far, when hashed as written
    TBodyWriter* writer_ = nullptr;
    std::vector<void*>* paused_ = nullptr;  // CURL*: handles paused for room or for the rate
    // The piece waiting in the library: not yet charged to the rate limit,
    // charged and held back until rateUntil_, or charged and free to go in.
    enum class TRate { None, Held, Granted } rate_ = TRate::None;
    std::chrono::steady_clock::time_point rateUntil_{};
    static constexpr std::chrono::milliseconds kRateSlack{20};
    int writeJob_ = -1;  // the body's job with writer_, once it has one
    std::string tempPath_;
    std::string partPath_, infoPath_;  // the target's partial body and its info
    bool partial_ = false;     // tempPath_ is the partial body
    bool keepPart_ = true;     // Discard leaves a partial body for a later attempt
    bool wholePart_ = false;   // Finish gave 0 with the body on the partial path
    int32_t resumeFrom_ = 0;   // asked for the rest after this many bytes
    int32_t resumeTotal_ = 0;  // the full length the partial body belongs to
    int32_t continuedFrom_ = 0;
    int64_t expected_ = kSizeUnknown;
    int64_t cap_ = -1;
    int lockFd_ = -1;          // holds the partial body's lock until it is committed or let go
    bool partBusy_ = false;    // another transfer writes the partial body
    bool unpublished_ = false;
    std::string resumeValidator_;
    curl_slist* requestHeaders_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {0};
};

// The options every request of the engine carries: the URL, the user agent
// "LUMACorvane", redirects (HTTP and HTTPS only), TLS verified, proxy from the
// environment, 30 s to connect, a minute without data is a failure.
void SetRequestOptions(CURL* easy, const std::string& url);

// Held by every transfer for its whole length, so that CloseInternet never
// tears the library's state down under it. Open tells whether OpenInternet
// has run (else downloads end with 4).
std::shared_lock<std::shared_mutex> UseInternet(bool& Open);
