#pragma once
// One HTTP(S) transfer of one URL into a temporary file beside its target:
// the options every request of the engine carries, the checks of the response
// (status 200, a decimal Content-Length) and the result codes of
// DownloadFile. It runs on a libcurl easy handle, either alone
// (DownloadFile) or among others on a multi handle (TPrefetcher), so both
// paths share one set of rules. Engine-internal.
#include <cstdint>
#include <shared_mutex>
#include <curl/curl.h>
#include <string>
#include <vector>

#include "engine/URL2File.h"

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
    // The result code of the transfer once the library has ended it with rc.
    // The body, on 0, waits in TempPath(); any other result removes it.
    int32_t Finish(CURLcode rc);
    // Moves the body over the target, resolved ignoring case now (an earlier
    // item may have created it under another case): 0, or 3 when the rename
    // fails (the body is then removed).
    int32_t Commit();
    // Removes the body, if any.
    void Discard();

    const std::string& Url() const { return url_; }
    const std::string& FileName() const { return fileName_; }
    const std::string& TempPath() const { return tempPath_; }
    // True when the last failure happened before any response arrived and
    // looks like a server turning a connection away (refused, reset, closed
    // without a word): a sign of too many connections rather than of a bad file.
    bool TurnedAway() const { return turnedAway_; }

    int32_t total = 0;
    int32_t done = 0;
    bool opened = false;  // the final response has arrived and passed its checks

    // Library callbacks (C linkage targets; public for them only).
    size_t Header(const char* data, size_t n);
    size_t Body(const char* data, size_t n);
    int Xfer();
    int32_t result = -1;  // set by a callback that stops the transfer

private:
    void Progress(int32_t phase);
    bool ResponseArrived();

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
    std::string tempPath_;
    char errorText_[CURL_ERROR_SIZE] = {0};
};

// Held by every transfer for its whole length, so that CloseInternet never
// tears the library's state down under it. Open tells whether OpenInternet
// has run (else downloads end with 4).
std::shared_lock<std::shared_mutex> UseInternet(bool& Open);
