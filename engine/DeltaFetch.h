#pragma once
// Fetching a new version of a big file as the changes against the local
// (older) copy: the site's block map of the file says which blocks the new
// version has; the blocks the local copy holds anywhere are copied from it,
// the rest come as byte ranges, and the whole is checked against the map's
// hash before it is handed back.
#include <cstdint>
#include <string>

#include "engine/URL2File.h"

// Results of DeltaFetch. Every result but kDeltaOk leaves no temporary file;
// every result but kDeltaOk and kDeltaCancelled means "fetch the file whole".
enum : int32_t {
    kDeltaOk = 0,             // tempOut holds the new file, its SHA-256 checked
    kDeltaNoMap = 1,          // the map is not on the site (404/410), or could not be fetched
    kDeltaBadMap = 2,         // the map is refused: malformed, too big, or not of the expected size or time
    kDeltaNoLocal = 3,        // the local file cannot be read
    kDeltaNothingReused = 4,  // the local file holds none of the new file's blocks
    kDeltaNoRanges = 5,       // the server ignores ranges or answers other ones than asked
    kDeltaTransferFailed = 6, // connection failed, bad status, body cut short or stalled
    kDeltaWriteFailed = 7,    // tempOut could not be written
    kDeltaMismatch = 8,       // the assembled file does not match the map's hash
    kDeltaCancelled = 9,      // the progress callback or the abort check asked to stop
    kDeltaNoInternet = 10,    // OpenInternet was not called
};

struct DeltaStats {
    int64_t FileSize = 0;     // bytes of the new file (from the map)
    int64_t MapBytes = 0;     // bytes of the map
    int64_t LineBytes = 0;    // response bodies on the line: the map and every range answer
    int64_t FetchedBytes = 0; // bytes of the new file that came over the line
    int64_t ReusedBytes = 0;  // bytes of the new file taken from the local copy
    int Requests = 0;         // HTTP requests, the map's included
    bool MultiPart = false;   // the server answered several ranges in one response
    std::string Error;        // what went wrong, for a diagnostic
};

// The address of the map of the file at `fileUrl`.
std::string BlockMapUrl(const std::string& fileUrl);

// Fetches `fileUrl` into `tempOut` (created or truncated; a path in the same
// folder as localOld so that the caller can rename it over the old file),
// reusing the blocks of `localOld`. `expectedSize` and `expectedTime` are the
// size and time (FILETIME as a number) that the site's index gives the file
// (-1 and 0: unknown); a map made for another size or time is refused, so a
// map left over from an older version of the file never rebuilds that one.
//
// Progress is reported as for DownloadFile: Phase 0 once when the map has
// arrived and the plan is made (Done 0, Total 0), then Phase 1 as bytes
// arrive, with Done the bytes on the line so far (the map and the file's
// bytes in ranges) and Total those bytes as planned; Done never exceeds
// Total. Both callbacks run on the calling thread, as for DownloadFile.
//
// Connections: how many requests for ranges may be under way at once (each
// on a connection of its own); 1 asks for them one request after another.
int32_t DeltaFetch(const std::string& fileUrl, const std::string& mapUrl, const std::string& localOld,
                   const std::string& tempOut, int64_t expectedSize, uint64_t expectedTime,
                   const TDownloadProgress& onProgress,
                   const TDownloadAbortCheck& aborted, DeltaStats& stats, int connections = 1);
