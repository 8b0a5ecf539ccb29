// Big bodies written on threads of their own: several bodies at once, each
// in its order, whole and hashed as written, more bytes than the writer holds at a time, a
// write that fails, and a transfer that pauses while the writer is full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "engine/BodyWriter.h"
#include "engine/Crypto.h"
#include "engine/HttpTransfer.h"
#include "engine/URL2File.h"
#include "tests/support/Sandbox.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/TestServer.h"

namespace {

// Two bodies written at once into files of a sandbox, put piece by piece.
struct TTwoBodies {
    testsupport::Sandbox Dir;
    TBodyWriter Writer;
    std::string Bodies[2];
    int Fds[2] = {-1, -1}, Jobs[2] = {-1, -1};
    size_t Done[2] = {0, 0};
    TSha256 Sha[2];  // each body hashed as the writer writes it

    TTwoBodies(std::string first, std::string second) : Bodies{std::move(first), std::move(second)} {
        for (int b = 0; b < 2; ++b) {
            Fds[b] = open(Path(b).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            Jobs[b] = Writer.Begin(Fds[b], &Sha[b]);
        }
    }
    std::string Path(int b) const { return Dir.Path() + "body" + std::to_string(b); }
    bool Finished() const { return Done[0] == Bodies[0].size() && Done[1] == Bodies[1].size(); }
    // The next piece of body b, at most n bytes.
    void Put(int b, size_t n) {
        n = std::min(n, Bodies[b].size() - Done[b]);
        ASSERT_TRUE(Writer.Put(Jobs[b], Bodies[b].data() + Done[b], n));
        Done[b] += n;
    }
    // Ends both jobs and checks both files and their hashes.
    void ExpectWhole() {
        for (int b = 0; b < 2; ++b) {
            EXPECT_TRUE(Writer.End(Jobs[b]));
            close(Fds[b]);
            EXPECT_TRUE(testsupport::ReadFile(Path(b)) == Bodies[b]) << "body " << b;
            EXPECT_EQ(Sha[b].Hex(), Sha256Hex(Bodies[b].data(), Bodies[b].size())) << "body " << b;
        }
    }
};

TEST(BodyWriter, InterleavedBodiesArriveWholeAndInOrder) {
    // Together more than the writer holds at once, so that Put waits for
    // room; pieces of odd sizes, one of them bigger than that bound alone.
    TTwoBodies t(sitefixture::Pattern(40u << 20, 3), sitefixture::Pattern((17u << 20) + 5, 11));
    ASSERT_GE(t.Fds[0], 0);
    ASSERT_GE(t.Fds[1], 0);
    const size_t pieces[2][4] = {{1, 65536, 524288, 19u << 20}, {7, 1000000, 3, 524288}};
    for (int round = 0; !t.Finished(); ++round)
        for (int b = 0; b < 2; ++b)
            ASSERT_NO_FATAL_FAILURE(t.Put(b, pieces[b][round % 4]));
    t.ExpectWhole();
}

TEST(BodyWriter, SmallPiecesInARowArriveWholeAndInOrder) {
    // Runs of small pieces of one body (gathered into bigger writes), now
    // and then a piece of another body between them.
    TTwoBodies t(sitefixture::Pattern((6u << 20) + 17, 4), sitefixture::Pattern(3u << 20, 9));
    ASSERT_GE(t.Fds[0], 0);
    ASSERT_GE(t.Fds[1], 0);
    for (int piece = 0; !t.Finished(); ++piece) {
        int b = piece % 97 == 96 || t.Done[0] == t.Bodies[0].size() ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(t.Put(b, b ? 40000 : 1000 + piece % 5000));
    }
    t.ExpectWhole();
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

// A writer held up by a pipe nobody reads yet: the bytes it still has to
// write, and a function that reads them all (on a thread of its own).
struct TBlockedWriter {
    TBodyWriter Writer;
    int Pipe[2] = {-1, -1};
    int Job = -1;
    std::string Put;  // what went into the queue for the pipe
    std::string Read;
    std::thread Reader;

    // Queues pieces for the pipe until the writer says it has no room for one.
    void Fill() {
        ASSERT_EQ(pipe(Pipe), 0);
        Job = Writer.Begin(Pipe[1]);
        const std::string piece = sitefixture::Pattern(256u << 10, 7);
        while (Writer.HasRoom(piece.size())) {
            ASSERT_TRUE(Writer.Put(Job, piece.data(), piece.size()));
            Put += piece;
            ASSERT_LE(Put.size(), 2 * TBodyWriter::kMaxQueuedBytes) << "the writer never fills";
        }
    }
    void Drain() {
        Reader = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(Pipe[0], buf, sizeof buf)) > 0)
                Read.append(buf, static_cast<size_t>(n));
        });
    }
    // Ends the job and checks that the pipe got every byte, in order.
    void Finish() {
        EXPECT_TRUE(Writer.End(Job));
        close(Pipe[1]);
        Reader.join();
        close(Pipe[0]);
        EXPECT_TRUE(Read == Put) << "the pipe's body is whole";
    }
};

TEST(BodyWriter, AFullWriterSaysSoAndCallsOnceHalfIsWritten) {
    TBlockedWriter w;
    std::atomic<int> calls{0};
    w.Writer.OnRoom([&] { ++calls; });
    ASSERT_NO_FATAL_FAILURE(w.Fill());
    EXPECT_FALSE(w.Writer.HasRoom(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0) << "no room was made";
    w.Drain();
    for (int i = 0; i < 500 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(w.Writer.HasRoom(256u << 10));
    w.Finish();
    EXPECT_EQ(calls.load(), 1) << "once per time it said no";
}

// A body of write-behind size arrives while the writer is full: the transfer
// pauses instead of holding the thread that drives it, and once the writer has
// room it is resumed and completes with every byte once, and its progress
// counts them once.
TEST(BodyWriter, ATransferPausesWhileTheWriterIsFullAndLosesNoByte) {
    testsupport::Sandbox dir;
    const std::string body = sitefixture::Pattern((3u << 20) + 123, 5);
    dir.Write("www/big.bin", body);
    testsupport::TestServer server("http_server.py", {"--root", dir.Path() + "www"});
    OpenInternet();
    {
        TBlockedWriter w;
        ASSERT_NO_FATAL_FAILURE(w.Fill());
        CURLM* m = curl_multi_init();
        CURL* easy = curl_easy_init();
        std::atomic<bool> room{false};
        w.Writer.OnRoom([&] {
            room = true;
            curl_multi_wakeup(m);
        });
        int32_t lastDone = 0;
        bool backwards = false;
        THttpTransfer t(server.Url() + "big.bin", dir.Path() + "big.bin",
                        [&](int32_t done, int32_t, int32_t, const std::string&, bool&) {
                            backwards = backwards || done < lastDone;
                            lastDone = done;
                        },
                        {});
        std::vector<void*> paused;
        t.WriteBehind(&w.Writer);
        t.PauseInto(&paused);
        t.Setup(easy);
        curl_multi_add_handle(m, easy);
        bool sawPause = false, ended = false;
        CURLcode rc = CURLE_OK;
        for (int turn = 0; turn < 20000 && !ended; ++turn) {
            if (!paused.empty() && !sawPause) {
                sawPause = true;
                EXPECT_EQ(paused, std::vector<void*>{easy});
                w.Drain();  // the writer gets going again
            }
            if (!paused.empty() && room.exchange(false)) {
                paused.clear();
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
            int running = 0;
            curl_multi_perform(m, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE) {
                    rc = msg->data.result;
                    ended = true;
                }
            if (!ended)
                curl_multi_poll(m, nullptr, 0, 20, nullptr);
        }
        ASSERT_TRUE(ended);
        EXPECT_TRUE(sawPause) << "the full writer paused the transfer";
        curl_multi_remove_handle(m, easy);
        EXPECT_EQ(t.Finish(rc), 0);
        EXPECT_EQ(t.Commit(), 0);
        EXPECT_EQ(lastDone, static_cast<int32_t>(body.size()));
        EXPECT_FALSE(backwards);
        EXPECT_TRUE(testsupport::ReadFile(dir.Path() + "big.bin") == body) << "the body is whole";
        w.Finish();
        curl_easy_cleanup(easy);
        curl_multi_cleanup(m);
    }
    CloseInternet();
}

}  // namespace
