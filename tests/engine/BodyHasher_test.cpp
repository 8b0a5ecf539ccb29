// The hashing of bodies on a thread of its own: the digest of a file written
// in pieces, and the ends that give none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/BodyHasher.h"
#include "engine/Crypto.h"
#include "tests/support/Sandbox.h"

namespace {

TEST(BodyHasher, DigestOfABodyWrittenInPiecesWhileItIsHashed) {
    testsupport::Sandbox dir;
    const std::string path = dir.Path() + "body.part";
    std::string body;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        body += static_cast<char>(i * 131 % 251);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TBodyHasher hasher;
    int job = hasher.Begin(path);
    size_t done = 0;
    for (size_t piece : {1u, 16384u, 1000000u, 2500000u}) {
        size_t n = std::min(piece, body.size() - done);
        ASSERT_EQ(write(fd, body.data() + done, n), static_cast<ssize_t>(n));
        done += n;
        hasher.Grown(job, static_cast<int64_t>(done));
    }
    ASSERT_EQ(write(fd, body.data() + done, body.size() - done), static_cast<ssize_t>(body.size() - done));
    close(fd);
    hasher.End(job, static_cast<int64_t>(body.size()));
    EXPECT_EQ(hasher.Digest(job), Sha256Hex(body));
    EXPECT_EQ(hasher.Digest(job), "");  // asked once
}

TEST(BodyHasher, NoDigestWithoutAWholeReadableBody) {
    testsupport::Sandbox dir;
    const std::string path = dir.Path() + "short.part";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    TBodyHasher hasher;

    int empty = hasher.Begin(path + ".none");  // an empty body: nothing to read
    hasher.End(empty, 0);
    EXPECT_EQ(hasher.Digest(empty), Sha256Hex(std::string()));

    int missing = hasher.Begin(dir.Path() + "gone.part");
    hasher.End(missing, 10);
    EXPECT_EQ(hasher.Digest(missing), "");

    int shorter = hasher.Begin(path);  // the file holds less than was said
    hasher.End(shorter, 10);
    EXPECT_EQ(hasher.Digest(shorter), "");

    int unfinished = hasher.Begin(path);
    hasher.Grown(unfinished, 3);
    EXPECT_EQ(hasher.Digest(unfinished), "");  // its body never ended

    int dropped = hasher.Begin(path);
    hasher.Grown(dropped, 3);
    hasher.Drop(dropped);
    hasher.End(dropped, 3);
    EXPECT_EQ(hasher.Digest(dropped), "");
}

}  // namespace
