#pragma once
// Windows file times: a 64-bit count of 100-nanosecond intervals since
// 1 January 1601 UTC, stored as two 32-bit halves (low first) in the index
// files. Linux keeps no settable creation time, so "setting the creation and
// last-write time" sets the modification time; the access time stays.
#include <cstdint>
#include <ctime>
#include <string>

struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};

// Intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

uint64_t FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(uint64_t value);

// Times before 1601 clamp to 0; the nanoseconds below 100 are dropped.
FILETIME TimespecToFileTime(const timespec& ts);
timespec FileTimeToTimespec(const FILETIME& ft);

// -1, 0, 1 as the raw 64-bit counts compare.
int CompareFileTime(const FILETIME& a, const FILETIME& b);

// The last-write time of a file or folder (symbolic links followed); false
// when it cannot be read.
bool GetFileLastWriteTime(const std::string& path, FILETIME& out);

// Sets the modification time of an existing file (the access time stays);
// false when the file cannot be opened or changed. Never creates the file.
bool SetFileLastWriteTime(const std::string& path, const FILETIME& time);
