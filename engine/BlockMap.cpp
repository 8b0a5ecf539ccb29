/*
 * Builds, writes and reads block maps. ComputeBlockMap reads a file block by block and gives each
 * block a rolling sum and a strong hash. It also folds the file into the whole-file hash: one
 * running SHA-256 for version 1, or a SHA-256 over per-block leaves for versions 2 and 3.
 * EncodeBlockMap lays the result out as the little-endian header and entries, and DecodeBlockMap
 * checks and reverses that layout. RollingSum and RollingWindow share the byte table and
 * multiplier, so a window slid byte by byte keeps the sum RollingSum would compute from scratch.
 */
#include "engine/BlockMap.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>

namespace {

constexpr uint8_t kMagic[4] = {'K', 'B', 'M', 'P'};
constexpr uint32_t kMultiplier = kRollingMultiplier;

// T[b]: the low 32 bits of splitmix64(b), so that runs of equal or small
// bytes (zero padding, text) still spread over the whole range.
struct ByteTable {
    uint32_t t[256];
    constexpr ByteTable() : t{} {
        for (uint64_t b = 0; b < 256; ++b) {
            uint64_t z = b + 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z = z ^ (z >> 31);
            t[b] = static_cast<uint32_t>(z);
        }
    }
};
constexpr ByteTable kTable;

// Each PutN appends the low byte first, so Put16 of 0x0102 appends 0x02 then 0x01, matching the
// little-endian layout.
void Put16(std::string& s, uint16_t v) {
    for (int i = 0; i < 2; ++i)
        s += static_cast<char>(v >> (8 * i));
}
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>(v >> (8 * i));
}
// Reads little-endian by folding from the highest byte down: bytes {0x02, 0x01} with bytes = 2
// give 0x0102. At most 8 bytes fit the result.
uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Gives null when the context cannot be created or initialised. ComputeBlockMap uses it for the
// running whole-file hash of version 1 maps.
MdCtx NewSha256() {
    MdCtx c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1)
        return nullptr;
    return c;
}

// SHA-256 with one context per thread: setting one up for each block costs
// as much as hashing it.
bool Sha256Of(const uint8_t* data, size_t n, uint8_t (&out)[EVP_MAX_MD_SIZE]) {
    // The digest is fetched once per process, and each thread's context is re-initialised on every
    // call, so nothing carries over between blocks. False on any failed step or a digest that is
    // not 32 bytes; the callers then keep their zeroed output.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    return ctx && sha256 && EVP_DigestInit_ex(ctx.get(), sha256, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), data, n) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 32;
}

}  // namespace

// Example: FileSize 10000 and BlockSize 4096 give block 2 a start of 8192, so it holds the 1808
// bytes left.
uint32_t BlockMap::BlockLength(size_t i) const {
    int64_t start = static_cast<int64_t>(i) * BlockSize;
    int64_t left = FileSize - start;
    return static_cast<uint32_t>(left < BlockSize ? left : BlockSize);
}

std::string BlockMapName(const std::string& fileName) { return fileName + kBlockMapSuffix; }

// Doubles from the minimum until the size reaches the square root or the maximum. For 64 MiB the
// root is 8192, so 4096 doubles once to 8192. A file of INT32_MAX bytes (root about 46341) gets
// 65536. A negative size counts as 0 and gets 4096.
uint32_t BlockSizeFor(int64_t fileSize) {
    uint32_t bs = kBlockMapMinBlock;
    double root = std::sqrt(static_cast<double>(fileSize < 0 ? 0 : fileSize));
    while (bs < kBlockMapMaxBlock && bs < root)
        bs *= 2;
    return bs;
}

uint32_t RollingSum(const uint8_t* data, size_t n) {
    // Four bytes a step, so that the chain of dependent multiplications is a
    // quarter as long; the sum is the same as one byte a step.
    constexpr uint32_t m2 = kMultiplier * kMultiplier, m3 = m2 * kMultiplier, m4 = m3 * kMultiplier;
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        h = h * m4 + (kTable.t[data[i]] * m3 + kTable.t[data[i + 1]] * m2 + kTable.t[data[i + 2]] * kMultiplier +
                      kTable.t[data[i + 3]]);
    // The n % 4 trailing bytes, one at a time. All arithmetic wraps modulo 2^32 through unsigned
    // overflow, and an empty input gives 0.
    for (; i < n; ++i)
        h = h * kMultiplier + kTable.t[data[i]];
    return h;
}

RollingWindow::RollingWindow(size_t n) : n_(n) {
    // A byte leaving the window has been multiplied by M once per byte since it entered, n times
    // in all. out_ holds that product ready to subtract.
    uint32_t outFactor = 1;  // M^n
    for (size_t i = 0; i < n; ++i)
        outFactor *= kMultiplier;
    for (size_t b = 0; b < 256; ++b) {
        in_[b] = kTable.t[b];
        out_[b] = kTable.t[b] * outFactor;
    }
}

// Must come before SlideUntil, because the slide starts from sum_. data must hold at least n
// bytes.
uint32_t RollingWindow::Start(const uint8_t* data) { return sum_ = RollingSum(data, n_); }

StrongSum BlockStrongSum(BlockMapVersion version, const uint8_t* data, size_t n) {
    StrongSum out{};
    // Versions 2 and 3 share the XXH3 block hash. The canonical form fixes the byte order, so map
    // bytes do not depend on the host.
    if (version != BlockMapVersion::Sha256) {
        // The library picks the widest vector unit the processor has.
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits_dispatch(data, n));
        static_assert(sizeof c.digest == sizeof out);
        std::memcpy(out.data(), c.digest, out.size());
        return out;
    }
    // Version 1 keeps the first 16 of SHA-256's 32 bytes; a failed hash leaves the sum all zero.
    uint8_t full[EVP_MAX_MD_SIZE];
    if (Sha256Of(data, n, full))
        std::memcpy(out.data(), full, out.size());
    return out;
}

FileHash BlockSha256(const uint8_t* data, size_t n) {
    uint8_t full[EVP_MAX_MD_SIZE];
    FileHash out{};
    if (Sha256Of(data, n, full))
        std::memcpy(out.data(), full, out.size());
    return out;
}

size_t TreeLeafSize(BlockMapVersion version) {
    // Version 2 leaves are a block's full 32-byte SHA-256; any other version uses the 16-byte
    // strong sum.
    return version == BlockMapVersion::Sha256Tree ? sizeof(FileHash) : kBlockMapStrongSize;
}

void TreeLeaf(BlockMapVersion version, const uint8_t* data, size_t n, uint8_t* leaf) {
    if (version == BlockMapVersion::Sha256Tree) {
        FileHash h = BlockSha256(data, n);
        std::memcpy(leaf, h.data(), h.size());
        return;
    }
    StrongSum h = BlockStrongSum(version, data, n);
    std::memcpy(leaf, h.data(), h.size());
}

// The leaves are concatenated in block order. An empty file has no leaves and gets the SHA-256 of
// zero bytes.
FileHash TreeHashOf(const std::vector<uint8_t>& leaves) { return BlockSha256(leaves.data(), leaves.size()); }

bool ComputeBlockMap(const std::string& path, BlockMap& map, std::string& error, BlockMapVersion version) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Every early return from here on closes fd first.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file: " + path;
        return false;
    }
    if (st.st_size > kBlockMapMaxFile) {
        ::close(fd);
        error = "too large for a block map: " + path;
        return false;
    }
    // Reset so that blocks of an earlier map in the same object do not remain; FileTime stays 0
    // for the caller.
    map = BlockMap{};
    map.Version = version;
    map.FileSize = st.st_size;
    map.BlockSize = BlockSizeFor(st.st_size);
    MdCtx whole = NewSha256();
    if (!whole) {
        ::close(fd);
        error = "SHA-256 is not available";
        return false;
    }
    // Reads whole blocks at a time; a short read is finished before the block
    // is summed, so the map describes the bytes as read.
    std::vector<uint8_t> buf(map.BlockSize);
    std::vector<uint8_t> leaves;
    // A leafSize of 0 selects the running whole-file SHA-256 of version 1.
    const size_t leafSize = HasTreeHash(version) ? TreeLeafSize(version) : 0;
    int64_t done = 0;
    while (done < map.FileSize) {
        // The last block is short: a 10000-byte file in 4096-byte blocks reads 4096, 4096, then
        // 1808.
        size_t want = static_cast<size_t>(std::min<int64_t>(map.BlockSize, map.FileSize - done));
        size_t got = 0;
        while (got < want) {
            ssize_t r = ::read(fd, buf.data() + got, want - got);
            if (r < 0 && errno == EINTR)
                continue;
            // A zero return before `want` is filled means the file ended early, having shrunk
            // since fstat; the map is refused rather than cut short. Bytes added after fstat are
            // never read.
            if (r <= 0) {
                ::close(fd);
                error = "cannot read " + path + (r < 0 ? std::string(": ") + std::strerror(errno) : " (it shrank)");
                return false;
            }
            got += static_cast<size_t>(r);
        }
        map.Blocks.push_back({RollingSum(buf.data(), got), BlockStrongSum(version, buf.data(), got)});
        if (leafSize > 0) {
            leaves.resize(leaves.size() + leafSize);
            // The buffer is grown first, so the leaf lands in its last leafSize bytes, keeping
            // leaves in block order.
            TreeLeaf(version, buf.data(), got, leaves.data() + leaves.size() - leafSize);
        } else {
            EVP_DigestUpdate(whole.get(), buf.data(), got);
        }
        done += static_cast<int64_t>(got);
    }
    ::close(fd);
    if (HasTreeHash(version)) {
        map.WholeHash = TreeHashOf(leaves);
        return true;
    }
    unsigned int len = 0;
    uint8_t full[EVP_MAX_MD_SIZE];
    // The digest must be exactly the 32 bytes WholeHash holds.
    if (EVP_DigestFinal_ex(whole.get(), full, &len) != 1 || len != map.WholeHash.size()) {
        error = "SHA-256 failed";
        return false;
    }
    std::memcpy(map.WholeHash.data(), full, len);
    return true;
}

std::string EncodeBlockMap(const BlockMap& map) {
    std::string s;
    // Header of 64 bytes (4+2+2+4+8+4+8+32) plus 20 per block, so the string never reallocates.
    s.reserve(kBlockMapHeaderSize + map.Blocks.size() * kBlockMapEntrySize);
    s.append(reinterpret_cast<const char*>(kMagic), 4);
    Put16(s, static_cast<uint16_t>(map.Version));
    Put16(s, kBlockMapStrongSize);
    Put32(s, map.BlockSize);
    Put64(s, static_cast<uint64_t>(map.FileSize));
    Put32(s, static_cast<uint32_t>(map.Blocks.size()));
    Put64(s, map.FileTime);
    s.append(reinterpret_cast<const char*>(map.WholeHash.data()), map.WholeHash.size());
    for (const auto& b : map.Blocks) {
        Put32(s, b.Weak);
        s.append(reinterpret_cast<const char*>(b.Strong.data()), b.Strong.size());
    }
    return s;
}

bool DecodeBlockMap(const uint8_t* data, size_t n, BlockMap& map, std::string& error) {
    auto fail = [&](const char* why) {
        error = why;
        return false;
    };
    // The length is checked before any header field is read. The upper bound caps the work a
    // hostile length could ask for.
    if (n < kBlockMapHeaderSize)
        return fail("block map: shorter than its header");
    if (n > kBlockMapMaxBytes)
        return fail("block map: larger than any map of a mapped file");
    if (std::memcmp(data, kMagic, 4) != 0)
        return fail("block map: wrong magic");
    const uint64_t version = Get(data + 4, 2);
    if (version < static_cast<uint16_t>(BlockMapVersion::Sha256) ||
        version > static_cast<uint16_t>(BlockMapVersion::Xxh3Tree))
        return fail("block map: unknown version");
    if (Get(data + 6, 2) != kBlockMapStrongSize)
        return fail("block map: unexpected strong hash length");
    uint64_t blockSize = Get(data + 8, 4);
    uint64_t fileSize = Get(data + 12, 8);
    uint64_t count = Get(data + 20, 4);
    // A power of two shares no bits with one less than itself: 8192 & 8191 is 0, but 12288 & 12287
    // is 8192, which is refused.
    if (blockSize < kBlockMapMinBlock || blockSize > kBlockMapMaxBlock || (blockSize & (blockSize - 1)) != 0)
        return fail("block map: block size out of bounds");
    if (fileSize > static_cast<uint64_t>(kBlockMapMaxFile))
        return fail("block map: file size out of bounds");
    // The count must equal the block count rounded up: 10000 bytes at 4096 need 3. An empty file
    // needs 0 blocks, so its map is the bare header.
    if (count != (fileSize + blockSize - 1) / blockSize)
        return fail("block map: block count does not fit the file size");
    // count is at most 2^31 / 4096 here, so the product cannot overflow.
    if (n != kBlockMapHeaderSize + count * kBlockMapEntrySize)
        return fail("block map: length does not fit its block count");

    map = BlockMap{};
    map.Version = static_cast<BlockMapVersion>(version);
    map.BlockSize = static_cast<uint32_t>(blockSize);
    map.FileSize = static_cast<int64_t>(fileSize);
    map.FileTime = Get(data + 24, 8);
    std::memcpy(map.WholeHash.data(), data + 32, map.WholeHash.size());
    map.Blocks.resize(count);
    // Entries follow the header, 20 bytes each: a u32 weak sum, then the 16-byte strong hash.
    const uint8_t* p = data + kBlockMapHeaderSize;
    for (auto& b : map.Blocks) {
        b.Weak = static_cast<uint32_t>(Get(p, 4));
        std::memcpy(b.Strong.data(), p + 4, b.Strong.size());
        p += kBlockMapEntrySize;
    }
    return true;
}
