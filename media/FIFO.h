#pragma once
// A queue of memory blocks for decoded sound, guarded by its own lock. The
// MP3 check never fills it: it exists so that a reader owns one from the
// start and clears it on the way out.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class TFIFO {
public:
    TFIFO() = default;
    ~TFIFO();
    TFIFO(const TFIFO&) = delete;
    TFIFO& operator=(const TFIFO&) = delete;

    // Frees every block in list order and sets the counters to 0.
    void Clear();

    // Appends a copy of size bytes as one block (for a consumer of decoded
    // sound; the MP3 check puts nothing in).
    void Put(const void* data, size_t size);

    size_t BlockCount() const;  // blocks queued
    size_t ByteCount() const;   // bytes in them
    size_t ReadPos() const;     // bytes already taken from the first block

private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        size_t size;
    };
    mutable std::mutex lock_;
    std::vector<Block> blocks_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t readPos_ = 0;
};
