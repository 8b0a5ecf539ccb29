/*
 * Wraps pread and pwrite in loops that restart after EINTR and carry on after short transfers,
 * moving the offset on by the bytes already done; a zero return, such as the end of the file for a
 * read, ends with false.
 */
#include "platform/FileIo.h"

#include <cerrno>
#include <unistd.h>

bool ReadAt(int fd, int64_t offset, uint8_t* buf, size_t n) {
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

bool WriteAt(int fd, int64_t offset, const uint8_t* buf, size_t n) {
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
