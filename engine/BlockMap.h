#pragma once
// Block maps: a small file beside a big file of a site that lets a client
// holding an older copy fetch only the blocks it lacks. The layout is written
// down in docs/block-map.md; every number is little-endian.
//
//   header (64 bytes)
//     0  magic "KBMP"
//     4  u16 version: 3, or 1 or 2 for maps of earlier site tools (below)
//     6  u16 bytes of each block's strong hash (16)
//     8  u32 block size (a power of two, 4 KiB to 64 KiB)
//    12  u64 file size
//    20  u32 block count (file size / block size, rounded up)
//    24  u64 the file's time as its index entry gives it (FILETIME), 0 unknown
//    32  32 bytes: the whole file's hash
//   then per block (20 bytes)
//     0  u32 rolling checksum of the block (RollingSum below)
//     4  16 bytes: the block's strong hash
//
// The last block may be short; its sums cover its own bytes only.
//
// Version 3 (what the site tool writes): a block's strong hash is its XXH3
// 128-bit hash (seed 0, canonical byte order), and the whole file's hash is
// its tree hash over those, the SHA-256 of the blocks' XXH3 hashes one after
// another (BlockTreeHasher), which several threads can check at once.
// Version 2: the same block hashes, and a tree hash over the blocks'
// SHA-256s. Version 1: a block's strong hash is the first 16 bytes of its
// SHA-256, and the whole file's hash its SHA-256. A block's strong hash only
// confirms a rolling-sum hit; the assembled file is checked against the
// whole file's hash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kBlockMapSuffix[] = ".kbm";
inline constexpr uint32_t kBlockMapMinBlock = 4 * 1024;
inline constexpr uint32_t kBlockMapMaxBlock = 64 * 1024;
inline constexpr size_t kBlockMapHeaderSize = 64;
inline constexpr size_t kBlockMapStrongSize = 16;
inline constexpr size_t kBlockMapEntrySize = 4 + kBlockMapStrongSize;
// Files the site tool maps: at least this big.
inline constexpr int64_t kBlockMapMinFile = 1024 * 1024;
// Index entries hold 32-bit sizes, so no mapped file is bigger.
inline constexpr int64_t kBlockMapMaxFile = INT32_MAX;
// The biggest map a reader accepts. A map of the largest file, at the block
// size BlockSizeFor gives it, is about 640 KiB.
inline constexpr size_t kBlockMapMaxBytes = 2 * 1024 * 1024;

using StrongSum = std::array<uint8_t, kBlockMapStrongSize>;
using FileHash = std::array<uint8_t, 32>;

struct BlockSums {
    uint32_t Weak = 0;
    StrongSum Strong{};
};

// A map's version, which says what its hashes are.
enum class BlockMapVersion : uint16_t {
    Sha256 = 1,      // blocks: a SHA-256 prefix; the whole file: its SHA-256
    Sha256Tree = 2,  // blocks: XXH3 128; the whole file: a tree over the blocks' SHA-256s
    Xxh3Tree = 3,    // blocks: XXH3 128; the whole file: a tree over the blocks' XXH3s
};

// Whether the whole file's hash is a tree hash (versions 2 and 3).
inline bool HasTreeHash(BlockMapVersion version) { return version != BlockMapVersion::Sha256; }

struct BlockMap {
    BlockMapVersion Version = BlockMapVersion::Xxh3Tree;
    uint32_t BlockSize = 0;
    int64_t FileSize = 0;
    // The time the site's index gives the file: a map whose time is not the
    // index entry's belongs to another version of the file.
    uint64_t FileTime = 0;
    FileHash WholeHash{};
    std::vector<BlockSums> Blocks;

    // Bytes of block i (the last one may be short).
    uint32_t BlockLength(size_t i) const;
};

// The map's name beside the file it describes: "pack.dat" -> "pack.dat.kbm".
std::string BlockMapName(const std::string& fileName);

// The block size for a file of this size: the power of two nearest above its
// square root, within 4 KiB and 64 KiB (about 8 KiB for 64 MB).
uint32_t BlockSizeFor(int64_t fileSize);

// The rolling checksum of a window: sum over its bytes x[i] (i from 0) of
// T[x[i]] * M^(n-1-i), modulo 2^32, with the byte table T and the multiplier
// M of docs/block-map.md. Rolling by one byte costs one multiplication.
uint32_t RollingSum(const uint8_t* data, size_t n);

// M of RollingSum.
inline constexpr uint32_t kRollingMultiplier = 0x9E3779B1u;

class RollingWindow {
public:
    // A window of n bytes; Start computes its sum over data[0..n).
    explicit RollingWindow(size_t n);
    uint32_t Start(const uint8_t* data);
    // Slides the window, whose first byte is data[0], byte by byte, at most
    // `most` times (data holds `most` bytes beyond the window), and stops
    // where `stop` accepts the sum. Gives how far it slid. One multiplication
    // a byte, with the sum held in a register: the scan of a changed region
    // spends its time here.
    template <class Stop>
    size_t SlideUntil(const uint8_t* data, size_t most, Stop stop) {
        uint32_t s = sum_;
        size_t j = 0;
        while (j < most) {
            s = s * kRollingMultiplier + (in_[data[j + n_]] - out_[data[j]]);
            ++j;
            if (stop(s))
                break;
        }
        sum_ = s;
        return j;
    }
    uint32_t Sum() const { return sum_; }

private:
    uint32_t sum_ = 0;
    size_t n_;
    // T[b], and T[b] * M^n: what a byte adds on entering, and takes away
    // (already multiplied) on leaving.
    std::array<uint32_t, 256> in_{};
    std::array<uint32_t, 256> out_{};
};

// The strong hash of a block in a map of the version given.
StrongSum BlockStrongSum(BlockMapVersion version, const uint8_t* data, size_t n);

// The SHA-256 of n bytes.
FileHash BlockSha256(const uint8_t* data, size_t n);

// The tree hash of a file: the SHA-256 of its blocks' leaf hashes one after
// another, in block order. A leaf is the block's SHA-256 in a version 2 map
// and its strong hash (XXH3) in a version 3 map.
size_t TreeLeafSize(BlockMapVersion version);
// Writes the TreeLeafSize bytes of the leaf of the n bytes at data to `leaf`.
void TreeLeaf(BlockMapVersion version, const uint8_t* data, size_t n, uint8_t* leaf);
FileHash TreeHashOf(const std::vector<uint8_t>& leaves);

// Computes the map of a file (FileTime left 0 for the caller to set), in the
// version given. False (with `error`) when it cannot be read or is out of the
// mapped sizes.
bool ComputeBlockMap(const std::string& path, BlockMap& map, std::string& error,
                     BlockMapVersion version = BlockMapVersion::Xxh3Tree);

std::string EncodeBlockMap(const BlockMap& map);

// Strict reader: refuses a wrong magic or version, sizes out of bounds, a
// block size that is no power of two within bounds, a block count that does
// not fit the file size, and any length other than exactly header plus
// entries.
bool DecodeBlockMap(const uint8_t* data, size_t n, BlockMap& map, std::string& error);
inline bool DecodeBlockMap(const std::string& bytes, BlockMap& map, std::string& error) {
    return DecodeBlockMap(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), map, error);
}
