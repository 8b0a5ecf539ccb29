/*
 * Rebuilds a new version of a remote file from an older local copy: it fetches and decodes the
 * file's block map, matches the map against the local file, copies the matching blocks into a
 * temporary output, fetches only the missing ranges from the site and verifies the result against
 * the map. Each failing step ends in one kDelta code, stats gets the transfer's figures on every
 * path, and a cancel from the aborted callback wins over whatever code the failing step gave.
 */
#include "engine/DeltaFetch.h"

#include <algorithm>
#include <climits>

#include "engine/BlockMap.h"
#include "engine/DeltaPlan.h"
#include "engine/RangeFetch.h"

namespace {

int32_t FromRange(RangeResult r) {
    switch (r) {
    case RangeResult::Ok: return kDeltaOk;
    case RangeResult::NoInternet: return kDeltaNoInternet;
    case RangeResult::Refused:
    case RangeResult::Lied: return kDeltaNoRanges;
    case RangeResult::Cancelled: return kDeltaCancelled;
    case RangeResult::SinkFailed: return kDeltaWriteFailed;
    case RangeResult::Missing:
    case RangeResult::Failed: return kDeltaTransferFailed;
    }
    // Reached only for a value outside the enum's named cases, since the switch has no default.
    return kDeltaTransferFailed;
}

// Progress takes 32-bit values: negatives become 0 and larger sizes stop at INT32_MAX, so a 3 GiB
// total is reported as 2147483647.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

}  // namespace

std::string BlockMapUrl(const std::string& fileUrl) { return BlockMapName(fileUrl); }

int32_t DeltaFetch(const std::string& fileUrl, const std::string& mapUrl, const std::string& localOld,
                   const std::string& tempOut, int64_t expectedSize, uint64_t expectedTime,
                   const TDownloadProgress& onProgress,
                   const TDownloadAbortCheck& aborted, DeltaStats& stats, int connections) {
    // stats is reset first so that no figure of an earlier call survives an early return.
    stats = DeltaStats{};
    if (!InternetIsOpen())
        return kDeltaNoInternet;
    TRangeClient client(aborted, connections);
    // Copies the client's counters into stats; it runs after the map fetch and on every later
    // exit, so stats always shows what the client did up to that point.
    auto collect = [&] {
        stats.LineBytes = client.Stats().LineBytes;
        stats.Requests = client.Stats().Requests;
        stats.MultiPart = client.Stats().MultiPart;
    };

    std::string bytes;
    RangeResult got = client.FetchSmall(mapUrl, kBlockMapMaxBytes, bytes);
    collect();
    if (got != RangeResult::Ok) {
        stats.Error = std::string("block map: ") + RangeResultText(got);
        switch (got) {
        case RangeResult::Refused: return kDeltaBadMap;  // larger than any map
        case RangeResult::Cancelled: return kDeltaCancelled;
        case RangeResult::NoInternet: return kDeltaNoInternet;
        default: return kDeltaNoMap;
        }
    }
    stats.MapBytes = static_cast<int64_t>(bytes.size());
    BlockMap map;
    if (!DecodeBlockMap(bytes, map, stats.Error))
        return kDeltaBadMap;
    // The raw map is released once decoded, as nothing reads it again.
    bytes = std::string();
    // A negative expectedSize and an expectedTime of 0 skip their checks.
    if (expectedSize >= 0 && map.FileSize != expectedSize) {
        stats.Error = "block map: made for a file of another size";
        return kDeltaBadMap;
    }
    if (expectedTime != 0 && map.FileTime != expectedTime) {
        stats.Error = "block map: made for another version of the file";
        return kDeltaBadMap;
    }
    stats.FileSize = map.FileSize;

    DeltaPlan plan;
    if (!MatchLocalFile(localOld, map, plan, stats.Error, aborted))
        return aborted && aborted() ? kDeltaCancelled : kDeltaNoLocal;
    stats.ReusedBytes = plan.ReusedBytes;
    // An empty new file reuses nothing yet is still built; a non-empty file with no reused block
    // stops here instead of fetching every block.
    if (plan.ReusedBytes == 0 && map.FileSize > 0) {
        stats.Error = "the local file holds none of the new file's blocks";
        return kDeltaNothingReused;
    }

    // The map counts as part of the work: with a 10 KB map and 90 KB to fetch, progress starts the
    // copy phase at 10 KB and ends at 100 KB.
    const int64_t total = stats.MapBytes + plan.FetchBytes;
    bool cancel = false;
    // Phase 0 reports zeros; later phases clamp done to total. The handler may set cancel, which
    // report returns to its caller.
    auto report = [&](int64_t done, int32_t phase) {
        if (onProgress)
            onProgress(phase == 0 ? 0 : Clamp32(std::min(done, total)), phase == 0 ? 0 : Clamp32(total), phase,
                       fileUrl, cancel);
        return cancel;
    };

    TDeltaAssembler out;
    if (aborted)
        out.StopWhen(aborted);
    // A stop that ended the copying or the transfer is a stop, whatever the
    // step it ended says.
    auto fail = [&](int32_t code) {
        // The partial output is discarded before the code is chosen.
        out.Discard();
        collect();
        return aborted && aborted() ? kDeltaCancelled : code;
    };
    try {
        if (report(0, 0))
            return fail(kDeltaCancelled);
        if (!out.Open(tempOut, map, stats.Error) || !out.CopyLocal(localOld, plan, stats.Error))
            return fail(kDeltaWriteFailed);
        if (report(stats.MapBytes, 1))
            return fail(kDeltaCancelled);
        // When every block was found locally, no request is made and the output comes from the
        // copy alone.
        if (!plan.Fetch.empty()) {
            RangeResult r = client.FetchRanges(
                fileUrl, plan.Fetch, map.FileSize,
                [&](int64_t offset, const uint8_t* data, size_t n) { return out.Write(offset, data, n); },
                [&](int64_t payload) { return report(stats.MapBytes + payload, 1); });
            // FetchedBytes is recorded before the result is checked, so a failed transfer still
            // shows what arrived.
            stats.FetchedBytes = client.Stats().PayloadBytes;
            if (r != RangeResult::Ok) {
                stats.Error = RangeResultText(r);
                return fail(FromRange(r));
            }
        }
        // Verify runs whether or not anything was fetched, so a build made only from local blocks
        // is checked as well.
        if (!out.Verify(map, stats.Error))
            return fail(kDeltaMismatch);
        if (report(total, 1))
            return fail(kDeltaCancelled);
    } catch (...) {
        // Any exception from the steps above ends as kDeltaTransferFailed, with the output
        // discarded through fail.
        stats.Error = "unexpected error";
        return fail(kDeltaTransferFailed);
    }
    // collect runs once more so the final counters of the transfer reach stats.
    collect();
    return kDeltaOk;
}
