#pragma once
// One block of bytes waiting in a socket's send queue, with the count of
// bytes already sent.
#include <cstddef>
#include <cstdint>

class TSpooledPacket {
public:
    // With ownsData the packet keeps a copy of the bytes, freed with it;
    // otherwise it points at the caller's bytes, which must outlive it.
    TSpooledPacket(const void* data, size_t size, bool ownsData = true);
    ~TSpooledPacket();
    TSpooledPacket(const TSpooledPacket&) = delete;
    TSpooledPacket& operator=(const TSpooledPacket&) = delete;

    // The first unsent byte; null when everything has been sent.
    const uint8_t* Data() const;
    // Bytes not yet sent, never below 0.
    size_t Size() const;
    // Counts n more bytes as sent (never past the end).
    void Advance(size_t n);

private:
    const uint8_t* data_;
    size_t size_;
    size_t sent_ = 0;
    bool owns_;
};
