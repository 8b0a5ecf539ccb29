#pragma once
// Matching a local (older) file against the block map of the new one, and
// assembling the new file from local blocks and fetched ranges.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/BlockTreeHasher.h"
#include "engine/BodyHasher.h"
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
// blocks of a plan and the fetched ranges, which Write() takes. The file is
// assembled front to back: the front moves on over local blocks, copying
// each in as it reaches it, and over the bytes of each planned range that
// have come from its start, and threads of their own hash the file close
// behind it (its tree hash for a version 2 or 3 map, its SHA-256 for a
// version 1 map), so the hash is ready about when the last byte is written.
// The ranges may come in any order and interleaved (answers to several
// requests at once), so long as each range's own bytes come in order. Should
// bytes come that do not continue their range (a part sent again), the rest
// of the local blocks is copied at once and Verify() hashes the whole file
// then.
class TDeltaAssembler {
public:
    TDeltaAssembler() = default;
    ~TDeltaAssembler();
    TDeltaAssembler(const TDeltaAssembler&) = delete;
    TDeltaAssembler& operator=(const TDeltaAssembler&) = delete;

    // The new file of `map`.
    bool Open(const std::string& path, const BlockMap& map, std::string& error);
    // The local file the plan's blocks come from (kept open until Verify);
    // after Open.
    bool CopyLocal(const std::string& localPath, const DeltaPlan& plan, std::string& error);
    // Bytes of the new file at `offset`; false when they fall outside the
    // file or cannot be written.
    bool Write(int64_t offset, const uint8_t* data, size_t n);
    // Copies the local blocks not yet in place, closes the file (flushing
    // it) and checks its hash against the map's.
    bool Verify(const BlockMap& map, std::string& error);
    // Closes and removes the file (after a failure).
    void Discard();
    // Whether the file is still hashed behind its front (no bytes came out
    // of their range's order).
    bool Streaming() const { return inOrder_; }
    // Asked between pieces of the local blocks' copying (which, for a big
    // file with few changes, is most of its bytes): true ends the copying,
    // and the Write or Verify under way fails.
    void StopWhen(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
    // Bytes [0, Front()) are in place, front to back.
    int64_t Front() const { return front_; }

private:
    // Moves the front on as far as local blocks and the ranges' bytes reach,
    // copying the local blocks in.
    bool Advance();
    // Gives up writing in order: every local block is copied now.
    bool OutOfOrder();
    // n bytes of the local file at `from` to `to` of the new file, at the
    // written front.
    bool CopyRange(int64_t from, int64_t to, int64_t n);
    // The bytes [0, front_) are final: the hashing may go on to there.
    void Advanced();
    // The file's hash, once every byte is in place; false when it cannot be
    // read back.
    bool Digest(FileHash& digest);

    int fd_ = -1;
    int local_ = -1;
    int64_t size_ = 0;
    std::string path_;
    uint32_t blockSize_ = 0;  // the map's
    std::vector<int64_t> source_;  // the plan's: per block, its local offset or -1
    std::vector<ByteRange> fetch_;  // the plan's ranges
    std::vector<int64_t> got_;      // per range: bytes come from its start
    size_t nextRange_ = 0;          // the first range that ends after the front
    int64_t front_ = 0;            // bytes [0, front_) are written, front to back
    bool inOrder_ = true;
    bool copyFailed_ = false;
    bool kernelCopy_ = true;  // copy_file_range works between the two files
    BlockMapVersion version_ = BlockMapVersion::Xxh3Tree;
    // Hash [0, front_) as it is written: the tree hash of a version 2 or 3
    // map's file, or the SHA-256 of a version 1 map's. None after the writing
    // went out of order.
    std::unique_ptr<TBlockTreeHasher> tree_;
    std::unique_ptr<TBodyHasher> hasher_;
    int hashJob_ = -1;
    std::vector<uint8_t> buf_;
    std::function<bool()> stopped_;
};
