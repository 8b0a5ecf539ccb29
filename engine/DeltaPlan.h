#pragma once
// Matching a local (older) file against the block map of the new one, and
// assembling the new file from local blocks and fetched ranges.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/RangeFetch.h"

struct DeltaPlan {
    // Per block of the new file: the offset in the local file that holds the
    // same bytes, or -1 when the block must be fetched.
    std::vector<int64_t> Source;
    // The blocks to fetch, adjacent ones joined, as ascending byte ranges of
    // the new file.
    std::vector<ByteRange> Fetch;
    int64_t ReusedBytes = 0;
    int64_t FetchBytes = 0;
};

// Finds the blocks of `map` that `localPath` holds, at any offset: the
// rolling checksum is taken at every offset, a hit is confirmed by the strong
// sum, and the scan jumps a block ahead after each match. False (with
// `error`) when the local file cannot be read or `aborted` says stop.
bool MatchLocalFile(const std::string& localPath, const BlockMap& map, DeltaPlan& plan, std::string& error,
                    const std::function<bool()>& aborted = {});

// Writes the new file into `path` (created or truncated) from the local
// blocks of a plan, then takes the fetched ranges through Sink(). Verify()
// reads it back and compares the whole file with the map's hash.
class TDeltaAssembler {
public:
    TDeltaAssembler() = default;
    ~TDeltaAssembler();
    TDeltaAssembler(const TDeltaAssembler&) = delete;
    TDeltaAssembler& operator=(const TDeltaAssembler&) = delete;

    bool Open(const std::string& path, int64_t fileSize, std::string& error);
    bool CopyLocal(const std::string& localPath, const BlockMap& map, const DeltaPlan& plan, std::string& error);
    // Bytes of the new file at `offset`; false when they fall outside the
    // file or cannot be written.
    bool Write(int64_t offset, const uint8_t* data, size_t n);
    // Closes the file (flushing it) and checks its SHA-256.
    bool Verify(const BlockMap& map, std::string& error);
    // Closes and removes the file (after a failure).
    void Discard();

private:
    int fd_ = -1;
    int64_t size_ = 0;
    std::string path_;
};
