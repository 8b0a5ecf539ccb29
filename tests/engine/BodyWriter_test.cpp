// Big bodies written on a thread of their own: several bodies at once, each
// in its order and whole, more bytes than the writer holds at a time, and a
// write that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/BodyWriter.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SiteFixture.h"

namespace {

TEST(BodyWriter, InterleavedBodiesArriveWholeAndInOrder) {
    testsupport::Sandbox dir;
    // Together more than the writer holds at once, so that Put waits for
    // room; pieces of odd sizes, one of them bigger than that bound alone.
    const std::string bodies[2] = {sitefixture::Pattern(40u << 20, 3), sitefixture::Pattern((17u << 20) + 5, 11)};
    const size_t pieces[2][4] = {{1, 65536, 524288, 19u << 20}, {7, 1000000, 3, 524288}};
    int fds[2];
    TBodyWriter writer;
    int jobs[2];
    for (int b = 0; b < 2; ++b) {
        fds[b] = open((dir.Path() + "body" + std::to_string(b)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fds[b], 0);
        jobs[b] = writer.Begin(fds[b]);
    }
    size_t done[2] = {0, 0};
    for (int round = 0; done[0] < bodies[0].size() || done[1] < bodies[1].size(); ++round)
        for (int b = 0; b < 2; ++b) {
            size_t n = std::min(pieces[b][round % 4], bodies[b].size() - done[b]);
            ASSERT_TRUE(writer.Put(jobs[b], bodies[b].data() + done[b], n));
            done[b] += n;
        }
    for (int b = 0; b < 2; ++b) {
        EXPECT_TRUE(writer.End(jobs[b]));
        close(fds[b]);
        EXPECT_TRUE(testsupport::ReadFile(dir.Path() + "body" + std::to_string(b)) == bodies[b]) << "body " << b;
    }
}

TEST(BodyWriter, AFailedWriteLosesTheBodyAndSaysSo) {
    // /dev/full refuses every write as a full disk does.
    int full = open("/dev/full", O_WRONLY);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full here";
    testsupport::Sandbox dir;
    int fine = open((dir.Path() + "fine").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fine, 0);
    const std::string piece = sitefixture::Pattern(1u << 20, 5);
    TBodyWriter writer;
    int lost = writer.Begin(full);
    int kept = writer.Begin(fine);
    // The failure shows on a later Put once the writer has met it, or at End.
    bool refused = false;
    size_t keptBytes = 0;
    for (int i = 0; i < 64 && !refused; ++i) {
        refused = !writer.Put(lost, piece.data(), piece.size());
        ASSERT_TRUE(writer.Put(kept, piece.data(), 1000));
        keptBytes += 1000;
    }
    EXPECT_FALSE(writer.End(lost));
    EXPECT_TRUE(writer.End(kept));
    EXPECT_FALSE(writer.Put(lost, piece.data(), 1)) << "an ended job takes nothing";
    close(full);
    close(fine);
    std::string expected;
    for (size_t n = 0; n < keptBytes; n += 1000)
        expected += piece.substr(0, 1000);
    EXPECT_TRUE(testsupport::ReadFile(dir.Path() + "fine") == expected) << "the other body is whole";
}

}  // namespace
