#pragma once
// Fetches parts of one URL over HTTP(S) with Range requests: several ranges
// per request (answered as multipart/byteranges) where the server allows
// it, one per request where it answers only one, or refuses several (with
// the whole file or 416). Every part's Content-Range is checked against what
// was asked and against the file's known size; a server that ignores ranges
// (answers a single one with 200) or answers with parts that were not asked
// for is a failure, after which the caller fetches the file whole.
//
// The connection options are those of DownloadFile (engine/URL2File.h): user
// agent "LUMACorvane", redirects followed, HTTP and HTTPS only, TLS verified,
// proxy from the usual environment variables, a body that stalls for a
// minute fails. Needs OpenInternet (the library's global set-up) first.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/URL2File.h"

struct ByteRange {
    int64_t Start = 0;
    int64_t Length = 0;
    int64_t End() const { return Start + Length; }  // one past the last byte
    bool operator==(const ByteRange&) const = default;
};

enum class RangeResult {
    Ok,
    NoInternet,   // OpenInternet was not called
    Missing,      // the server answered 404 or 410
    Refused,      // the server ignores ranges (200), finds them unsatisfiable (416), or the body is too large
    Lied,         // parts that were not asked for, a wrong Content-Range, broken multipart framing
    Failed,       // no connection, another status, a body that ended early or stalled
    Cancelled,    // the progress callback or the abort check asked to stop
    SinkFailed,   // the receiver of the bytes refused them (a write failed)
};

const char* RangeResultText(RangeResult r);

// Receives the bytes of the asked ranges as they arrive, with their offset in
// the file; only bytes inside asked ranges are handed over, never twice for
// one complete part. Runs on the fetching thread. False stops the fetch with
// SinkFailed.
using RangeSink = std::function<bool(int64_t offset, const uint8_t* data, size_t n)>;

// Called on the fetching thread whenever body bytes arrive, with the bytes of
// asked ranges received so far. Return true to cancel.
using RangeProgress = std::function<bool(int64_t payloadBytes)>;

struct RangeStats {
    int64_t LineBytes = 0;     // response bodies as received, multipart framing included
    int64_t PayloadBytes = 0;  // bytes of asked ranges handed to the sink
    int Requests = 0;
    bool MultiPart = false;    // the server answered at least one multipart/byteranges
};

// "bytes S-E/TOTAL" (after "Content-Range:"), with S <= E; false for anything
// else, including "*" for the total.
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total);

// Requests on the calling thread, over connections kept alive between them:
// one at a time, or up to `connections` at once where FetchRanges has
// several requests to make.
class TRangeClient {
public:
    explicit TRangeClient(TDownloadAbortCheck aborted = {}, int connections = 1);
    ~TRangeClient();
    TRangeClient(const TRangeClient&) = delete;
    TRangeClient& operator=(const TRangeClient&) = delete;

    // A plain GET of a small file into `body`; Ok only on status 200 with at
    // most maxBytes of body.
    RangeResult FetchSmall(const std::string& url, size_t maxBytes, std::string& body);

    // Fetches `ranges` (sorted, disjoint, non-empty, within fileSize) of the
    // file at `url`, whose size must be fileSize as every Content-Range says.
    // Up to maxPerRequest ranges go into one request; once a server answers a
    // request of several ranges with a single part, the whole file or 416,
    // the rest go one by one.
    // Requests go front to back, as many at once as the client has
    // connections, so the sink sees the bytes of each range in order, but
    // those of a later request may come before those of an earlier one.
    RangeResult FetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, int64_t fileSize,
                            const RangeSink& sink, const RangeProgress& progress, size_t maxPerRequest = 64);

    const RangeStats& Stats() const { return stats_; }

private:
    struct Impl;
    Impl* impl_;
    RangeStats stats_;
};
