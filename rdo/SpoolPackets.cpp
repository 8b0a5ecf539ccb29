/*
 * Holds one queued send buffer, either copied or borrowed, and counts how much of it has been
 * sent.
 */
#include "rdo/SpoolPackets.h"

#include <cstring>

TSpooledPacket::TSpooledPacket(const void* data, size_t size, bool ownsData)
    : data_(static_cast<const uint8_t*>(data)), size_(size), owns_(ownsData) {
    if (owns_) {
        // At least one byte is allocated, so an owned empty packet still has a non-null buffer to
        // delete.
        uint8_t* copy = new uint8_t[size ? size : 1];
        if (size)
            std::memcpy(copy, data, size);
        data_ = copy;
    }
}

TSpooledPacket::~TSpooledPacket() {
    if (owns_)
        delete[] data_;
}

const uint8_t* TSpooledPacket::Data() const { return sent_ < size_ ? data_ + sent_ : nullptr; }

size_t TSpooledPacket::Size() const { return sent_ < size_ ? size_ - sent_ : 0; }

void TSpooledPacket::Advance(size_t n) { sent_ = n > Size() ? size_ : sent_ + n; }
