#pragma once
// The tree hash of a file being written front to back (the whole-file hash of
// a version 2 or 3 block map): threads of its own follow the written front
// and take the leaf hashes of the file's blocks, a chunk of blocks each in
// turn, reading them back from the file (from the page cache). Unlike one
// SHA-256 over the whole file, the work spreads over every core, so the
// digest is ready soon after the last byte is written.
//
// Threads: Grown may be called from any thread; Finish once, from the owner.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/BlockMap.h"

class TBlockTreeHasher {
public:
    // Hashes the file open at `fd` (not owned; it must stay open until
    // Finish), of `size` bytes in blocks of `blockSize`, with the leaves of
    // a map of `version`.
    TBlockTreeHasher(int fd, int64_t size, uint32_t blockSize, BlockMapVersion version);
    // Stops the threads; a hash not finished is dropped.
    ~TBlockTreeHasher();
    TBlockTreeHasher(const TBlockTreeHasher&) = delete;
    TBlockTreeHasher& operator=(const TBlockTreeHasher&) = delete;

    // The first `front` bytes of the file are written and stay as they are.
    void Grown(int64_t front);
    // Every byte is written: waits for the last block. False when the file
    // could not be read back.
    bool Finish(FileHash& tree);

private:
    void Work(size_t first, size_t step);

    const int fd_;
    const int64_t size_;
    const uint32_t blockSize_;
    const BlockMapVersion version_;
    const size_t leafSize_;
    std::vector<uint8_t> leaves_;  // each thread fills the leaves of its own chunks
    std::mutex mutex_;
    std::condition_variable grown_;
    int64_t front_ = 0;
    bool stop_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};
