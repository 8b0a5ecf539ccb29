#include "engine/DeltaPlan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "engine/Crypto.h"
#include "platform/FileIo.h"

namespace {

// Local files of this size or more are scanned by two threads.
constexpr int64_t kTwoPartScan = 8 << 20;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Full-size blocks by weak sum, then strong sum, then place in the file,
// with a bit filter in front so that most offsets cost one memory read.
class BlockIndex {
public:
    explicit BlockIndex(const BlockMap& map) : map_(map), filter_(size_t(1) << (kFilterBits - 6)) {
        size_t full = static_cast<size_t>(map.FileSize / map.BlockSize);
        entries_.reserve(full);
        for (size_t i = 0; i < full; ++i) {
            entries_.push_back(i);
            uint32_t f = map.Blocks[i].Weak >> (32 - kFilterBits);
            filter_[f >> 6] |= uint64_t(1) << (f & 63);
        }
        std::sort(entries_.begin(), entries_.end(), [&](size_t a, size_t b) {
            const BlockSums& x = map.Blocks[a];
            const BlockSums& y = map.Blocks[b];
            return std::tie(x.Weak, x.Strong, a) < std::tie(y.Weak, y.Strong, b);
        });
        alone_.assign(full, true);
        for (size_t k = 1; k < entries_.size(); ++k)
            if (map.Blocks[entries_[k]].Weak == map.Blocks[entries_[k - 1]].Weak)
                alone_[entries_[k]] = alone_[entries_[k - 1]] = false;
    }
    // Whether full block i is the only one with its weak sum (so no other
    // block has its bytes either).
    bool Alone(size_t i) const { return i < alone_.size() && alone_[i]; }
    bool MayHold(uint32_t weak) const {
        uint32_t f = weak >> (32 - kFilterBits);
        return (filter_[f >> 6] >> (f & 63)) & 1;
    }
    // Whether some block has the weak sum `weak`.
    bool Holds(uint32_t weak) const {
        auto at = std::partition_point(entries_.begin(), entries_.end(),
                                       [&](size_t i) { return map_.Blocks[i].Weak < weak; });
        return at != entries_.end() && map_.Blocks[*at].Weak == weak;
    }
    // The blocks that have both sums, first in the file first. A search, so
    // that a map with many blocks of one weak sum and different strong sums
    // (a broken or hostile one) costs no more at each offset than any other.
    std::pair<const size_t*, const size_t*> Find(uint32_t weak, const StrongSum& strong) const {
        auto lo = std::partition_point(entries_.begin(), entries_.end(), [&](size_t i) {
            return std::tie(map_.Blocks[i].Weak, map_.Blocks[i].Strong) < std::tie(weak, strong);
        });
        auto hi = std::partition_point(lo, entries_.end(), [&](size_t i) {
            return std::tie(map_.Blocks[i].Weak, map_.Blocks[i].Strong) <= std::tie(weak, strong);
        });
        return {entries_.data() + (lo - entries_.begin()), entries_.data() + (hi - entries_.begin())};
    }
    bool Empty() const { return entries_.empty(); }

private:
    static constexpr int kFilterBits = 22;
    const BlockMap& map_;
    std::vector<size_t> entries_;
    std::vector<uint64_t> filter_;
    std::vector<bool> alone_;
};

// Takes the block at `localOffset` for every unassigned block of the map
// that has these sums. Gives the first block of the map that has them, or
// -1 when none has.
int64_t Claim(const BlockMap& map, const BlockIndex& index, uint32_t weak, const uint8_t* data, int64_t localOffset,
              std::vector<int64_t>& source) {
    if (!index.Holds(weak))
        return -1;
    auto [lo, hi] = index.Find(weak, BlockStrongSum(map.Version, data, map.BlockSize));
    if (lo == hi)
        return -1;
    // Blocks alike are all given a place at once, so once the first has
    // one, the others have too.
    if (source[*lo] < 0)
        for (auto* e = lo; e != hi; ++e)
            source[*e] = localOffset;
    return static_cast<int64_t>(*lo);
}

// Scans window starts in [from, to) of the local file (of localSize bytes)
// for blocks of the map, noting in `source` where each one lies.
bool ScanPart(int fd, int64_t localSize, const BlockMap& map, const BlockIndex& index, int64_t from, int64_t to,
              std::vector<int64_t>& source, const std::function<bool()>& stop) {
    const size_t bs = map.BlockSize;
    const size_t cap = std::max<size_t>(4 << 20, 4 * bs);
    std::vector<uint8_t> buf(cap);
    int64_t bufStart = from;
    size_t bufLen = 0;
    RollingWindow window(bs);
    int64_t pos = from;
    bool fresh = true;  // the window's sum must be taken anew at pos
    int64_t nextCheck = from;
    // The block of the map that most likely lies at pos: the one after the
    // block found just before it. Where a file changed in a few places, most
    // blocks are found this way, by their strong sum alone, without a weak
    // sum taken first.
    int64_t expect = from % static_cast<int64_t>(bs) == 0 ? from / static_cast<int64_t>(bs) : -1;
    int64_t missAt = -2;  // the last window start whose weak sum hit and strong sum missed
    // The window [pos, pos + bs) slides over a buffer that is refilled from
    // the file; bufStart is the file offset of buf[0].
    while (pos < to && pos + static_cast<int64_t>(bs) <= localSize) {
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
            if (!ReadAt(fd, bufStart + static_cast<int64_t>(keep), buf.data() + keep, want))
                return false;
            bufLen += want;
        }
        if (pos >= nextCheck) {
            if (stop && stop())
                return false;
            nextCheck = pos + (8 << 20);
        }
        const uint8_t* w = buf.data() + (pos - bufStart);
        if (fresh && expect >= 0 && index.Alone(static_cast<size_t>(expect)) &&
            BlockStrongSum(map.Version, w, bs) == map.Blocks[static_cast<size_t>(expect)].Strong) {
            if (source[static_cast<size_t>(expect)] < 0)
                source[static_cast<size_t>(expect)] = pos;
            pos += static_cast<int64_t>(bs);
            ++expect;
            continue;
        }
        uint32_t weak = fresh ? window.Start(w) : window.Sum();
        fresh = false;
        if (index.MayHold(weak)) {
            // A window whose bytes are those of the one before it (the byte
            // that left it is the one that came in) misses as that one did:
            // a long run of one byte value whose weak sum a block of the map
            // has costs no strong sum at each offset.
            const bool again = pos == missAt + 1 && pos > bufStart && w[-1] == w[bs - 1];
            if (!again) {
                int64_t found = Claim(map, index, weak, w, pos, source);
                if (found >= 0) {
                    pos += static_cast<int64_t>(bs);
                    fresh = true;
                    expect = found + 1;
                    continue;
                }
            }
            missAt = pos;
        }
        if (pos + static_cast<int64_t>(bs) >= localSize)
            break;
        // No block starts here: slide on to the next offset where one may,
        // within the bytes at hand, the part, the file and the next stop check.
        int64_t room = std::min({bufStart + static_cast<int64_t>(bufLen) - static_cast<int64_t>(bs) - pos, to - pos,
                                 localSize - static_cast<int64_t>(bs) - pos, nextCheck - pos});
        pos += static_cast<int64_t>(window.SlideUntil(w, static_cast<size_t>(std::max<int64_t>(room, 1)),
                                                      [&](uint32_t s) { return index.MayHold(s); }));
    }
    return true;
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

    if (!index.Empty() && localSize >= static_cast<int64_t>(bs)) {
        // A big file is scanned in two halves at once, the second on a thread
        // of its own; a block both find keeps the place the first half gives.
        const int64_t half = localSize >= kTwoPartScan ? localSize / 2 : localSize;
        std::vector<int64_t> second;
        std::atomic<bool> stop{false}, secondDone{false};
        bool secondOk = true;
        std::thread other;
        if (half < localSize) {
            second.assign(map.Blocks.size(), -1);
            other = std::thread([&] {
                secondOk = ScanPart(f.fd, localSize, map, index, half, localSize, second,
                                    [&] { return stop.load(); });
                secondDone.store(true);
            });
        }
        auto stopped = [&] {
            if (aborted && aborted())
                stop.store(true);
            return stop.load();
        };
        bool ok = ScanPart(f.fd, localSize, map, index, 0, half, plan.Source, stopped);
        if (!ok)
            stop.store(true);
        if (other.joinable()) {
            // The task's stop is asked on this thread only.
            while (!secondDone.load()) {
                stopped();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            other.join();
            for (size_t i = 0; i < second.size(); ++i)
                if (plan.Source[i] < 0)
                    plan.Source[i] = second[i];
        }
        if (aborted && aborted()) {
            error = "cancelled";
            return false;
        }
        if (!ok || !secondOk) {
            error = Errno("cannot read " + localPath);
            return false;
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
            if (at < 0 || at + tail > localSize || !ReadAt(f.fd, at, b.data(), b.size()))
                continue;
            if (RollingSum(b.data(), b.size()) == map.Blocks[last].Weak &&
                BlockStrongSum(map.Version, b.data(), b.size()) == map.Blocks[last].Strong) {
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
    tree_.reset();  // its threads read the file
    if (fd_ >= 0)
        ::close(fd_);
    if (local_ >= 0)
        ::close(local_);
}

bool TDeltaAssembler::Open(const std::string& path, const BlockMap& map, std::string& error) {
    path_ = path;
    size_ = map.FileSize;
    version_ = map.Version;
    blockSize_ = map.BlockSize;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Locked while it is put together: another update of the same folder
    // leaves it alone, as a partial body being written.
    if (fd_ >= 0)
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        error = Errno("cannot create " + path);
        return false;
    }
    if (HasTreeHash(version_)) {
        tree_ = std::make_unique<TBlockTreeHasher>(fd_, size_, blockSize_, version_);
    } else {
        hasher_ = std::make_unique<TBodyHasher>();
        hashJob_ = hasher_->Begin(path);
    }
    return true;
}

void TDeltaAssembler::Advanced() {
    if (tree_)
        tree_->Grown(front_);
    else if (hasher_)
        hasher_->Grown(hashJob_, front_);
}

bool TDeltaAssembler::Digest(FileHash& digest) {
    if (HasTreeHash(version_)) {
        // Out of order, the file is hashed now, from its start.
        if (!tree_)
            tree_ = std::make_unique<TBlockTreeHasher>(fd_, size_, blockSize_, version_);
        bool ok = tree_->Finish(digest);
        tree_.reset();
        return ok;
    }
    std::string hex, bytes;
    if (!inOrder_) {
        int64_t size = 0;
        if (!Sha256File(path_, hex, size) || size != size_)
            return false;
    } else {
        hasher_->End(hashJob_, size_);
        hex = hasher_->Digest(hashJob_);
    }
    if (!FromHex(hex, bytes) || bytes.size() != digest.size())
        return false;
    std::memcpy(digest.data(), bytes.data(), digest.size());
    return true;
}

bool TDeltaAssembler::CopyRange(int64_t from, int64_t to, int64_t n) {
    // Within the kernel, without a pass through this process's memory, where
    // the file system offers it; false (nothing or part copied, to be done
    // again by reading and writing) where it does not.
    if (!kernelCopy_)
        return false;
    loff_t in = from, out = to;
    int64_t left = n;
    while (left > 0) {
        ssize_t c = ::copy_file_range(local_, &in, fd_, &out, static_cast<size_t>(left), 0);
        if (c < 0 && errno == EINTR)
            continue;
        if (c <= 0) {
            kernelCopy_ = false;
            return false;
        }
        left -= c;
    }
    front_ += n;
    Advanced();
    return true;
}

bool TDeltaAssembler::CopyLocal(const std::string& localPath, const DeltaPlan& plan, std::string& error) {
    local_ = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (local_ < 0) {
        error = Errno("cannot read " + localPath);
        return false;
    }
    source_ = plan.Source;
    fetch_ = plan.Fetch;
    got_.assign(fetch_.size(), 0);
    nextRange_ = 0;
    if (!inOrder_ && !OutOfOrder()) {
        error = Errno("cannot copy " + localPath + " into " + path_);
        return false;
    }
    return true;
}

bool TDeltaAssembler::Advance() {
    std::vector<uint8_t>& buf = buf_;
    const int64_t bs = blockSize_;
    while (inOrder_ && front_ < size_) {
        size_t b = static_cast<size_t>(front_ / bs);
        if (b < source_.size() && source_[b] >= 0) {
            if (stopped_ && stopped_())
                return false;
            // A run of local blocks that lie one after another in the local
            // file too, up to 1 MiB, in one read and one write.
            int64_t runStart = front_;
            int64_t localAt = source_[b] + (front_ - static_cast<int64_t>(b) * bs);
            int64_t runEnd = std::min<int64_t>(static_cast<int64_t>(b + 1) * bs, size_);
            while (runEnd < size_ && runEnd - runStart < (1 << 20)) {
                size_t nb = static_cast<size_t>(runEnd / bs);
                if (nb >= source_.size() || source_[nb] != localAt + (runEnd - runStart))
                    break;
                runEnd = std::min<int64_t>(static_cast<int64_t>(nb + 1) * bs, size_);
            }
            if (CopyRange(localAt, runStart, runEnd - runStart))
                continue;
            buf.resize(static_cast<size_t>(runEnd - runStart));
            if (!ReadAt(local_, localAt, buf.data(), buf.size()) || !WriteAt(fd_, runStart, buf.data(), buf.size())) {
                copyFailed_ = true;
                return false;
            }
            front_ = runEnd;
            Advanced();
            continue;
        }
        // A fetched range: the front goes on over what has come of it.
        while (nextRange_ < fetch_.size() && fetch_[nextRange_].End() <= front_)
            ++nextRange_;
        if (nextRange_ >= fetch_.size() || fetch_[nextRange_].Start > front_)
            return true;  // neither local nor planned: nothing but Write fills it
        const ByteRange& r = fetch_[nextRange_];
        int64_t have = r.Start + got_[nextRange_];
        if (have <= front_)
            return true;  // waits for the range's next bytes
        front_ = have;
        Advanced();
    }
    return true;
}

bool TDeltaAssembler::OutOfOrder() {
    inOrder_ = false;
    tree_.reset();
    if (hasher_)
        hasher_->Drop(hashJob_);
    if (local_ < 0)
        return true;
    std::vector<uint8_t> buf(blockSize_);
    size_t copied = 0;
    for (size_t i = 0; i < source_.size(); ++i) {
        int64_t at = static_cast<int64_t>(i) * blockSize_;
        if (source_[i] < 0 || at + static_cast<int64_t>(blockSize_) <= front_)
            continue;  // fetched, or in place already
        if (copied++ % 128 == 0 && stopped_ && stopped_()) {
            copyFailed_ = true;  // not every local block is in place
            return false;
        }
        size_t len = static_cast<size_t>(std::min<int64_t>(blockSize_, size_ - at));
        if (!ReadAt(local_, source_[i], buf.data(), len) || !WriteAt(fd_, at, buf.data(), len)) {
            copyFailed_ = true;
            return false;
        }
    }
    source_.clear();  // every local block is in place
    return true;
}

bool TDeltaAssembler::Write(int64_t offset, const uint8_t* data, size_t n) {
    if (fd_ < 0 || offset < 0 || offset > size_ || static_cast<int64_t>(n) > size_ - offset)
        return false;
    if (inOrder_) {
        // The planned range the bytes belong to, which they must continue.
        auto it = std::upper_bound(fetch_.begin(), fetch_.end(), offset,
                                   [](int64_t o, const ByteRange& r) { return o < r.Start; });
        size_t r = static_cast<size_t>(it - fetch_.begin());
        if (r > 0 && offset == fetch_[r - 1].Start + got_[r - 1] &&
            static_cast<int64_t>(n) <= fetch_[r - 1].Length - got_[r - 1]) {
            if (!WriteAt(fd_, offset, data, n))
                return false;
            got_[r - 1] += static_cast<int64_t>(n);
            return Advance();
        }
        // Bytes again, or not where the plan has them: written as they come,
        // and hashed once all are in.
        if (!OutOfOrder())
            return false;
    }
    return WriteAt(fd_, offset, data, n);
}

bool TDeltaAssembler::Verify(const BlockMap& map, std::string& error) {
    if (fd_ < 0) {
        error = "no file";
        return false;
    }
    if (inOrder_ && (!Advance() || (front_ < size_ && !OutOfOrder()))) {
        error = Errno("cannot copy the local blocks into " + path_);
        return false;
    }
    if (copyFailed_) {
        error = "cannot copy the local blocks into " + path_;
        return false;
    }
    FileHash digest;
    if (!Digest(digest)) {
        error = "cannot read back " + path_;
        return false;
    }
    if (digest != map.WholeHash) {
        error = "the assembled file does not match the map's hash";
        return false;
    }
    if (local_ >= 0)
        ::close(local_);
    local_ = -1;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        error = Errno("cannot write " + path_);
        return false;
    }
    return true;
}

void TDeltaAssembler::Discard() {
    tree_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (local_ >= 0)
        ::close(local_);
    local_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
}
