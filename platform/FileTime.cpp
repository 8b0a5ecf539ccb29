/*
 * Converts between FILETIME halves, their 64-bit count and timespec, and reads and sets a file's
 * modification time through stat and utimensat. The conversions go through 128-bit integers so
 * that negative and far-off times neither wrap nor overflow before they are clamped.
 */
#include "platform/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>

uint64_t FileTimeToUInt64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(uint64_t value) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<uint32_t>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<uint32_t>(value >> 32);
    return ft;
}

FILETIME TimespecToFileTime(const timespec& ts) {
    // Signed arithmetic first: a time before 1970 is a negative second count.
    __int128 ticks = static_cast<__int128>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                     static_cast<__int128>(kFileTimeUnixEpoch);
    if (ticks < 0)
        ticks = 0;
    // The upper end saturates at UINT64_MAX rather than wrapping around.
    if (ticks > static_cast<__int128>(UINT64_MAX))
        ticks = static_cast<__int128>(UINT64_MAX);
    return UInt64ToFileTime(static_cast<uint64_t>(ticks));
}

timespec FileTimeToTimespec(const FILETIME& ft) {
    __int128 ticks = static_cast<__int128>(FileTimeToUInt64(ft)) - static_cast<__int128>(kFileTimeUnixEpoch);
    // Floor division so that times before 1970 keep 0 <= tv_nsec < 1e9.
    __int128 sec = ticks / 10000000;
    __int128 rem = ticks % 10000000;
    // Example: ticks -5000000 (half a second before 1970) divides to sec 0 and rem -5000000; the
    // correction gives tv_sec -1 and tv_nsec 500000000.
    if (rem < 0) {
        rem += 10000000;
        sec -= 1;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

int CompareFileTime(const FILETIME& a, const FILETIME& b) {
    uint64_t x = FileTimeToUInt64(a), y = FileTimeToUInt64(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool GetFileLastWriteTime(const std::string& path, FILETIME& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    out = TimespecToFileTime(st.st_mtim);
    return true;
}

bool SetFileLastWriteTime(const std::string& path, const FILETIME& time) {
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; flags 0 makes utimensat follow symbolic links.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = FileTimeToTimespec(time);
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}
