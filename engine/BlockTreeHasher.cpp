#include "engine/BlockTreeHasher.h"

#include <algorithm>

#include "platform/FileIo.h"

namespace {

// The threads take chunks of this many bytes in turn (a whole number of
// blocks, since every block size divides it).
constexpr int64_t kChunk = 1 << 20;

// At most this many threads, so that a machine with many cores keeps some
// for the writing and the transfers.
constexpr unsigned kMostThreads = 4;

}  // namespace

TBlockTreeHasher::TBlockTreeHasher(int fd, int64_t size, uint32_t blockSize, BlockMapVersion version)
    : fd_(fd), size_(size), blockSize_(blockSize), version_(version), leafSize_(TreeLeafSize(version)),
      leaves_(static_cast<size_t>((size + blockSize - 1) / blockSize) * leafSize_) {
    const size_t chunks = static_cast<size_t>((size + kChunk - 1) / kChunk);
    const size_t count = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kMostThreads, chunks});
    for (size_t i = 0; i < count; ++i)
        threads_.emplace_back([this, i, count] { Work(i, count); });
}

TBlockTreeHasher::~TBlockTreeHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    grown_.notify_all();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

void TBlockTreeHasher::Grown(int64_t front) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads wait for whole chunks: a front within the same chunk as
        // before wakes nobody.
        bool crossed = front / kChunk != front_ / kChunk || front >= size_;
        front_ = std::max(front_, std::min(front, size_));
        if (!crossed)
            return;
    }
    grown_.notify_all();
}

bool TBlockTreeHasher::Finish(FileHash& tree) {
    Grown(size_);
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    if (failed_)
        return false;
    tree = TreeHashOf(leaves_);
    return true;
}

void TBlockTreeHasher::Work(size_t first, size_t step) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kChunk, size_)));
    for (size_t c = first; static_cast<int64_t>(c) * kChunk < size_; c += step) {
        const int64_t start = static_cast<int64_t>(c) * kChunk;
        const int64_t end = std::min(start + kChunk, size_);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            grown_.wait(lock, [&] { return stop_ || failed_ || front_ >= end; });
            if (stop_ || failed_)
                return;
        }
        if (!ReadAt(fd_, start, buf.data(), static_cast<size_t>(end - start))) {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
            grown_.notify_all();
            return;
        }
        for (int64_t at = start; at < end; at += blockSize_) {
            size_t n = static_cast<size_t>(std::min<int64_t>(blockSize_, end - at));
            TreeLeaf(version_, buf.data() + (at - start), n,
                     leaves_.data() + static_cast<size_t>(at / blockSize_) * leafSize_);
        }
    }
}
