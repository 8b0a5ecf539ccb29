/*
 * FILETIME counts 100 ns ticks since 1601, held in two 32-bit halves. The tests check conversion
 * to and from timespec around the offset kFileTimeUnixEpoch, the clamp for times before 1601, and
 * comparison. They also check that setting a file's modification time leaves its access time alone
 * and never creates the file.
 */
#include "platform/FileTime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/Sandbox.h"

namespace {

TEST(FileTime, UnixEpochAndBack) {
    timespec ts{0, 0};
    FILETIME ft = TimespecToFileTime(ts);
    EXPECT_EQ(FileTimeToUInt64(ft), kFileTimeUnixEpoch);
    // dwLowDateTime holds the low 32 bits and dwHighDateTime the high 32.
    EXPECT_EQ(ft.dwLowDateTime, static_cast<uint32_t>(kFileTimeUnixEpoch & 0xFFFFFFFF));
    EXPECT_EQ(ft.dwHighDateTime, static_cast<uint32_t>(kFileTimeUnixEpoch >> 32));

    // 2001-09-09 01:46:40.1234567 UTC
    timespec t2{1000000000, 123456700};
    FILETIME f2 = TimespecToFileTime(t2);
    // 1000000000 s × 10000000 ticks per second = 10000000000000000 ticks, and 123456700 ns / 100 =
    // 1234567 ticks.
    EXPECT_EQ(FileTimeToUInt64(f2), kFileTimeUnixEpoch + 10000000000000000ULL + 1234567);
    timespec back = FileTimeToTimespec(f2);
    EXPECT_EQ(back.tv_sec, t2.tv_sec);
    EXPECT_EQ(back.tv_nsec, t2.tv_nsec);
}

TEST(FileTime, BeforeUnixEpochAndBefore1601) {
    // 5 ticks of 100 ns each are 500 ns.
    FILETIME ft = UInt64ToFileTime(kFileTimeUnixEpoch - 5);  // 500 ns before 1970
    timespec ts = FileTimeToTimespec(ft);
    // Before 1970, seconds go one lower and nanoseconds stay positive: -1 s + 999999500 ns = -500
    // ns.
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(ts.tv_nsec, 999999500);
    EXPECT_EQ(FileTimeToUInt64(TimespecToFileTime(ts)), kFileTimeUnixEpoch - 5);

    timespec ancient{-20000000000LL, 0};  // before 1601
    // A time earlier than 1601 would be a negative tick count, so it becomes 0.
    EXPECT_EQ(FileTimeToUInt64(TimespecToFileTime(ancient)), 0u);
}

TEST(FileTime, Compare) {
    // a has high half 1 and low half 0; b has high half 0 and low half 0xFFFFFFFF.
    FILETIME a = UInt64ToFileTime(0x100000000ULL), b = UInt64ToFileTime(0xFFFFFFFFULL);
    EXPECT_EQ(CompareFileTime(a, b), 1);  // the high half decides
    EXPECT_EQ(CompareFileTime(b, a), -1);
    EXPECT_EQ(CompareFileTime(a, a), 0);
}

TEST(FileTime, SetAndGetModificationTimeLeavesAccessTime) {
    testsupport::Sandbox box;
    std::string f = box.Write("a.txt", "x");
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);

    FILETIME t = TimespecToFileTime(timespec{1500000000, 0});
    ASSERT_TRUE(SetFileLastWriteTime(f, t));
    FILETIME got;
    ASSERT_TRUE(GetFileLastWriteTime(f, got));
    EXPECT_EQ(CompareFileTime(got, t), 0);

    struct stat after;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

TEST(FileTime, MissingFileIsNotCreated) {
    testsupport::Sandbox box;
    FILETIME t = UInt64ToFileTime(kFileTimeUnixEpoch);
    EXPECT_FALSE(SetFileLastWriteTime(box / "missing", t));
    EXPECT_FALSE(testsupport::Exists(box / "missing"));
    FILETIME got;
    EXPECT_FALSE(GetFileLastWriteTime(box / "missing", got));
}

} // namespace
