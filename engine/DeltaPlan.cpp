#include "engine/DeltaPlan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool ReadFully(int fd, int64_t offset, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteFully(int fd, int64_t offset, const uint8_t* buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t w = ::pwrite(fd, buf + put, n - put, static_cast<off_t>(offset + static_cast<int64_t>(put)));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        put += static_cast<size_t>(w);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Full-size blocks by weak sum, with a bit filter in front so that most
// offsets cost one memory read.
class BlockIndex {
public:
    explicit BlockIndex(const BlockMap& map) : filter_(size_t(1) << (kFilterBits - 6)) {
        size_t full = static_cast<size_t>(map.FileSize / map.BlockSize);
        entries_.reserve(full);
        for (size_t i = 0; i < full; ++i) {
            entries_.push_back({map.Blocks[i].Weak, i});
            uint32_t f = map.Blocks[i].Weak >> (32 - kFilterBits);
            filter_[f >> 6] |= uint64_t(1) << (f & 63);
        }
        std::sort(entries_.begin(), entries_.end());
    }
    bool MayHold(uint32_t weak) const {
        uint32_t f = weak >> (32 - kFilterBits);
        return (filter_[f >> 6] >> (f & 63)) & 1;
    }
    // Blocks whose weak sum is `weak`.
    std::pair<const std::pair<uint32_t, size_t>*, const std::pair<uint32_t, size_t>*> Find(uint32_t weak) const {
        auto lo = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(weak, size_t(0)));
        auto hi = lo;
        while (hi != entries_.end() && hi->first == weak)
            ++hi;
        return {entries_.data() + (lo - entries_.begin()), entries_.data() + (hi - entries_.begin())};
    }
    bool Empty() const { return entries_.empty(); }

private:
    static constexpr int kFilterBits = 22;
    std::vector<std::pair<uint32_t, size_t>> entries_;
    std::vector<uint64_t> filter_;
};

// Takes the block at `localOffset` for every unassigned block of the map
// that has these sums; true when at least one block has them.
bool Claim(const BlockMap& map, const BlockIndex& index, uint32_t weak, const uint8_t* data, int64_t localOffset,
           std::vector<int64_t>& source) {
    auto [lo, hi] = index.Find(weak);
    if (lo == hi)
        return false;
    StrongSum strong = BlockStrongSum(data, map.BlockSize);
    bool any = false;
    for (auto* e = lo; e != hi; ++e)
        if (map.Blocks[e->second].Strong == strong) {
            any = true;
            if (source[e->second] < 0)
                source[e->second] = localOffset;
        }
    return any;
}

}  // namespace

bool MatchLocalFile(const std::string& localPath, const BlockMap& map, DeltaPlan& plan, std::string& error,
                    const std::function<bool()>& aborted) {
    plan = DeltaPlan{};
    plan.Source.assign(map.Blocks.size(), -1);
    Fd f;
    f.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = Errno("cannot read " + localPath);
        return false;
    }
    const int64_t localSize = st.st_size;
    const size_t bs = map.BlockSize;
    BlockIndex index(map);

    // The window [pos, pos + bs) slides over a buffer that is refilled from
    // the file; bufStart is the file offset of buf[0].
    if (!index.Empty() && localSize >= static_cast<int64_t>(bs)) {
        const size_t cap = std::max<size_t>(4 << 20, 4 * bs);
        std::vector<uint8_t> buf(cap);
        int64_t bufStart = 0;
        size_t bufLen = 0;
        RollingWindow window(bs);
        int64_t pos = 0;
        bool fresh = true;  // the window's sum must be taken anew at pos
        int64_t nextCheck = 0;
        while (pos + static_cast<int64_t>(bs) <= localSize) {
            // Room for the window and the byte after it.
            int64_t need = std::min<int64_t>(pos + static_cast<int64_t>(bs) + 1, localSize);
            if (need > bufStart + static_cast<int64_t>(bufLen)) {
                size_t keep = static_cast<size_t>(bufStart + static_cast<int64_t>(bufLen) - pos);
                if (pos < bufStart + static_cast<int64_t>(bufLen))
                    std::memmove(buf.data(), buf.data() + (pos - bufStart), keep);
                else
                    keep = 0;
                bufStart = pos;
                bufLen = keep;
                size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap - keep),
                                                                    localSize - (bufStart + static_cast<int64_t>(keep))));
                if (!ReadFully(f.fd, bufStart + static_cast<int64_t>(keep), buf.data() + keep, want)) {
                    error = Errno("cannot read " + localPath);
                    return false;
                }
                bufLen += want;
            }
            if (pos >= nextCheck) {
                if (aborted && aborted()) {
                    error = "cancelled";
                    return false;
                }
                nextCheck = pos + (8 << 20);
            }
            const uint8_t* w = buf.data() + (pos - bufStart);
            uint32_t weak = fresh ? window.Start(w) : window.Sum();
            fresh = false;
            if (index.MayHold(weak) && Claim(map, index, weak, w, pos, plan.Source)) {
                pos += static_cast<int64_t>(bs);
                fresh = true;
                continue;
            }
            if (pos + static_cast<int64_t>(bs) >= localSize)
                break;
            window.Roll(w[0], w[bs]);
            ++pos;
        }
    }

    // A short last block is not in the rolling scan; it is looked for where
    // it would lie if the data around it was kept: after the local copy of the
    // block before it, at the same offset, and at the end of the local file.
    if (!map.Blocks.empty() && map.BlockLength(map.Blocks.size() - 1) < bs) {
        size_t last = map.Blocks.size() - 1;
        int64_t tail = map.BlockLength(last);
        std::vector<int64_t> candidates;
        if (last > 0 && plan.Source[last - 1] >= 0)
            candidates.push_back(plan.Source[last - 1] + static_cast<int64_t>(bs));
        candidates.push_back(static_cast<int64_t>(last) * static_cast<int64_t>(bs));
        candidates.push_back(localSize - tail);
        std::vector<uint8_t> b(static_cast<size_t>(tail));
        for (int64_t at : candidates) {
            if (at < 0 || at + tail > localSize || !ReadFully(f.fd, at, b.data(), b.size()))
                continue;
            if (RollingSum(b.data(), b.size()) == map.Blocks[last].Weak &&
                BlockStrongSum(b.data(), b.size()) == map.Blocks[last].Strong) {
                plan.Source[last] = at;
                break;
            }
        }
    }

    for (size_t i = 0; i < plan.Source.size(); ++i) {
        int64_t start = static_cast<int64_t>(i) * static_cast<int64_t>(bs), len = map.BlockLength(i);
        if (plan.Source[i] >= 0) {
            plan.ReusedBytes += len;
            continue;
        }
        plan.FetchBytes += len;
        if (!plan.Fetch.empty() && plan.Fetch.back().End() == start)
            plan.Fetch.back().Length += len;
        else
            plan.Fetch.push_back({start, len});
    }
    return true;
}

TDeltaAssembler::~TDeltaAssembler() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TDeltaAssembler::Open(const std::string& path, int64_t fileSize, std::string& error) {
    path_ = path;
    size_ = fileSize;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(fileSize)) != 0) {
        error = Errno("cannot create " + path);
        return false;
    }
    return true;
}

bool TDeltaAssembler::CopyLocal(const std::string& localPath, const BlockMap& map, const DeltaPlan& plan,
                                std::string& error) {
    Fd local;
    local.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (local.fd < 0) {
        error = Errno("cannot read " + localPath);
        return false;
    }
    std::vector<uint8_t> buf(map.BlockSize);
    for (size_t i = 0; i < plan.Source.size(); ++i) {
        if (plan.Source[i] < 0)
            continue;
        size_t len = map.BlockLength(i);
        if (!ReadFully(local.fd, plan.Source[i], buf.data(), len)) {
            error = Errno("cannot read " + localPath);
            return false;
        }
        if (!Write(static_cast<int64_t>(i) * map.BlockSize, buf.data(), len)) {
            error = Errno("cannot write " + path_);
            return false;
        }
    }
    return true;
}

bool TDeltaAssembler::Write(int64_t offset, const uint8_t* data, size_t n) {
    if (fd_ < 0 || offset < 0 || offset > size_ || static_cast<int64_t>(n) > size_ - offset)
        return false;
    return WriteFully(fd_, offset, data, n);
}

bool TDeltaAssembler::Verify(const BlockMap& map, std::string& error) {
    if (fd_ < 0) {
        error = "no file";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t off = 0; off < size_;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off));
        if (!ReadFully(fd_, off, buf.data(), n)) {
            error = Errno("cannot read back " + path_);
            return false;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
        off += static_cast<int64_t>(n);
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != map.WholeHash.size() ||
        std::memcmp(digest, map.WholeHash.data(), len) != 0) {
        error = "the assembled file does not match the map's hash";
        return false;
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        error = Errno("cannot write " + path_);
        return false;
    }
    return true;
}

void TDeltaAssembler::Discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
}
