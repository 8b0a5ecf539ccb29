#include "platform/TempFile.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/Sandbox.h"

namespace {

mode_t ModeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Whatever the file-creation mask, a temporary file has the bits a plain
// create gives (mkostemp alone makes it 0600). The mask is read once per
// process, so each mask is tried in a child forked before anything here has
// read it.
TEST(TempFile, ModeOfAPlainCreateUnderEveryMask) {
    testsupport::Sandbox box;
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(002), mode_t(0), mode_t(077)}) {
        EXPECT_EXIT(
            {
                umask(mask);
                std::string path;
                int fd = CreateTempFile(box / "f.part-", path);
                _exit(fd >= 0 && ModeOf(fd) == (0666 & ~mask) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "mask " << std::oct << mask;
    }
}

TEST(TempFile, NewNameAfterThePrefixEachTime) {
    testsupport::Sandbox box;
    const std::string prefix = box / "data.bin.cabpart-";
    std::string first, second;
    int a = CreateTempFile(prefix, first);
    int b = CreateTempFile(prefix, second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        EXPECT_EQ(name.size(), prefix.size() + 6) << name;
    }
    EXPECT_EQ(write(a, "x", 1), 1);
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    close(a);
    close(b);

    std::string untouched = "unchanged";
    EXPECT_EQ(CreateTempFile(box / "missing/f.part-", untouched), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(untouched, "unchanged");
}

} // namespace
