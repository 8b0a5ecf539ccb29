#pragma once
// Fetches one URL over HTTP(S) into one local file.
//
// Results of DownloadFile:
//   0  the body arrived complete (exactly Content-Length bytes) and is in the file
//   1  an unexpected error (a status or Content-Length text that is no decimal integer)
//   2  the URL could not be opened (connection, name, TLS, too many redirects), or the
//      final status after redirects is not 200
//   3  the local file could not be created or written
//   4  there is no Internet handle (OpenInternet was not called)
//   5  the progress callback (or the abort check) asked to cancel
//   6  no usable Content-Length header, or the connection failed or ended before the
//      announced length
//
// A partial download never passes for a complete file: the body goes to a
// temporary file in the target's folder, which replaces the final name only on
// result 0. Every other result removes the temporary file and leaves an
// existing file of the final name untouched. The final name is resolved
// ignoring letter case (platform/CasePath.h), so "botpack.u" replaces a local
// "BotPack.u" under its existing name.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

// The results above as a named type, with the same numbers. DownloadFile
// itself returns the number.
enum class TDownloadResult : int32_t {
    Ok = 0,
    Unexpected = 1,
    NotOpened = 2,
    FileError = 3,
    NoInternet = 4,
    Cancelled = 5,
    Incomplete = 6,
};

constexpr int32_t Code(TDownloadResult r) { return static_cast<int32_t>(r); }
std::ostream& operator<<(std::ostream& os, TDownloadResult r);  // the number

// The progress callback. Runs on the thread that called DownloadFile (a
// synchronisation worker), between reads of the body; it may take time but
// blocks the download meanwhile. Phase 0 once when the response has arrived
// (Done 0, Total 0), before the status and length are checked; then Phase 1
// before each read of up to 64 KiB, including the last one that finds the body
// at its end (then Done equals Total). Cancel starts false for each download
// and keeps what the callback last stored; true ends the download with 5.
using TDownloadProgress =
    std::function<void(int32_t Done, int32_t Total, int32_t Phase, const std::string& Url, bool& Cancel)>;

// Optional check for cancelling a download that has stalled between reads
// (the progress callback runs only when data arrives). Called on the
// downloading thread about once a second and whenever data arrives; true ends
// the download with 5. Must be cheap and thread-safe (e.g. an atomic flag).
using TDownloadAbortCheck = std::function<bool()>;

// Opens the process-wide Internet state: the library's global set-up, a share
// of connections, DNS answers and TLS sessions for all threads, the user
// agent "LUMACorvane". Call on the main thread before the first download.
void OpenInternet();
// Closes it again, when OpenInternet opened it. Call on the main thread after
// the last download has ended.
void CloseInternet();
bool InternetIsOpen();

// Url is used as given (redirects followed, HTTP and HTTPS only, TLS
// verified, proxy from the usual environment variables); FileName is a full
// local path. Safe to call from several threads at once: each thread keeps
// its own connection handle, which keeps its connections alive for the next
// download.
int32_t DownloadFile(const std::string& Url, const std::string& FileName, const TDownloadProgress& OnProgress,
                     const TDownloadAbortCheck& Aborted = {});

// DownloadFile of a body whose length the site published (a signed site's
// manifest lists it; Published as THttpTransfer::Expect takes it): an answer
// of another length is refused at its headers, before a byte of it is
// stored, with 6 and Refused set.
int32_t DownloadPublishedFile(const std::string& Url, const std::string& FileName, int64_t Published,
                              const TDownloadProgress& OnProgress, const TDownloadAbortCheck& Aborted,
                              bool& Refused);

// Bytes asked for per read of the body: on a fast line a read takes all the
// socket holds, and fewer, larger reads and writes cost the system less
// (a cold pass over loopback took about a quarter less time than at 64 KiB).
constexpr size_t kDownloadReadSize = 512 * 1024;
