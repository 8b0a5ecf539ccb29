/*
 * Keeps copied byte blocks in a list with block and byte counters. Each member takes the one
 * mutex. Put appends a block, and Clear and the destructor drop every block.
 */
#include "media/FIFO.h"

#include <cstring>

TFIFO::~TFIFO() {
    Clear();
}

void TFIFO::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    for (Block& b : blocks_)
        b.data.reset();
    blocks_.clear();
    count_ = 0;
    bytes_ = 0;
    readPos_ = 0;
}

void TFIFO::Put(const void* data, size_t size) {
    // A size of 0 makes an empty block and never reads data.
    Block b{std::make_unique<unsigned char[]>(size), size};
    if (size)
        std::memcpy(b.data.get(), data, size);
    // The copy is made before locking, so the lock covers only the append and the counters.
    std::lock_guard<std::mutex> guard(lock_);
    blocks_.push_back(std::move(b));
    ++count_;
    bytes_ += size;
}

size_t TFIFO::BlockCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

size_t TFIFO::ByteCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

size_t TFIFO::ReadPos() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readPos_;
}
