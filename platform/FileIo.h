#pragma once
// Reading and writing whole byte runs at an offset of an open file, going on
// after short transfers and interrupted calls.
#include <cstddef>
#include <cstdint>

// False when the file ends before n bytes or cannot be read.
bool ReadAt(int fd, int64_t offset, uint8_t* buf, size_t n);
// False when the bytes cannot all be written.
bool WriteAt(int fd, int64_t offset, const uint8_t* buf, size_t n);
