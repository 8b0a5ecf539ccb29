/*
 * Tests DownloadFile against a local HTTP test server that serves a suite-wide sandbox folder and
 * can be told to misbehave for one path through enginetest::SetFault. Each test writes a body on
 * the site, calls DownloadFile into a fresh local sandbox, and checks the returned code, the bytes
 * on disk and that no temporary file is left. Where a test uses Recorder, it also checks the
 * progress calls. The codes expected here are: 0 for success, 1 for a length that is not a number,
 * 2 for a refused status, a redirect loop, an unreachable host or a non-HTTP URL, 3 for a local
 * path that cannot be written, 4 when the internet handle is closed, 5 for a cancel or abort, and
 * 6 for a body whose length is missing, cut short or in conflict. SetUp opens the internet handle
 * and clears every fault before each test, and TearDown closes it again.
 */
#include "engine/URL2File.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitFor.h"

using testsupport::Exists;
using testsupport::ReadFile;

namespace {

// One progress call as Recorder saw it: bytes done, bytes announced and the phase, which these
// tests expect to be 0 before the body and 1 while it is read.
struct Call {
    int32_t done, total, phase;
};

// Records every progress call; can cancel at a given call.
struct Recorder {
    std::vector<Call> calls;
    std::string url;
    int cancelAtCall = -1;   // set Cancel in this call (0-based)
    int32_t cancelAfterDone = -1;
    TDownloadProgress Callback() {
        return [this](int32_t done, int32_t total, int32_t phase, const std::string& u, bool& cancel) {
            url = u;
            // calls.size() is still the index of this call because the push comes after it, so
            // cancelAtCall = 0 cancels in the very first call.
            if (static_cast<int>(calls.size()) == cancelAtCall)
                cancel = true;
            // With cancelAfterDone = 0, the first call that reports any body bytes cancels, while
            // a call with done 0 does not.
            if (cancelAfterDone >= 0 && done > cancelAfterDone)
                cancel = true;
            calls.push_back({done, total, phase});
        };
    }
};

class DownloadTest : public ::testing::Test {
protected:
    // The site sandbox and the server live for the whole suite, so site files persist between
    // tests and each test writes the ones it needs.
    static void SetUpTestSuite() {
        site_ = new testsupport::Sandbox;
        server_ = new testsupport::TestServer("http_server.py", {"--root", site_->Path()});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }
    void SetUp() override {
        OpenInternet();
        // Without this, faults set by an earlier test would stay active on the shared server.
        ASSERT_TRUE(enginetest::Control(*server_, "clearall"));
    }
    void TearDown() override { CloseInternet(); }

    // Requests of the server's log for path since the last call.
    int CountRequests(const std::string& path) {
        std::string count;
        // Only the success of the control call is checked. The count comes from log lines starting
        // with "GET <path> ", where the trailing space keeps one path from matching a longer one.
        EXPECT_TRUE(enginetest::Control(*server_, "count?path=" + path));
        int n = 0;
        for (auto& l : server_->LogLines())
            if (l.rfind("GET " + path + " ", 0) == 0)
                ++n;
        return n;
    }

    std::string Url(const std::string& path) { return server_->Url() + path; }

    static testsupport::Sandbox* site_;
    static testsupport::TestServer* server_;
    // Fresh for each test, so FolderNames sees only what that test's downloads left behind.
    testsupport::Sandbox local_;
};
testsupport::Sandbox* DownloadTest::site_ = nullptr;
testsupport::TestServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, CompleteBodyInReadsOfAtMost64KiB) {
    std::string body = enginetest::Pattern(300000);
    site_->Write("big.bin", body);
    Recorder rec;
    std::string target = local_ / "big.bin";
    ASSERT_EQ(DownloadFile(Url("big.bin"), target, rec.Callback()), 0);
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_EQ(rec.url, Url("big.bin"));

    // Phase 0 comes once, with done and total both 0. Every later call is phase 1 with the
    // announced 300000.
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].phase, 0);
    EXPECT_EQ(rec.calls[0].done, 0);
    EXPECT_EQ(rec.calls[0].total, 0);
    for (size_t i = 1; i < rec.calls.size(); ++i) {
        EXPECT_EQ(rec.calls[i].phase, 1);
        EXPECT_EQ(rec.calls[i].total, 300000);
        // Steps are compared from the second phase-1 call on. With reads of at most 64 KiB, the
        // 300000 bytes take no fewer than five reads.
        if (i > 1) {
            EXPECT_GE(rec.calls[i].done, rec.calls[i - 1].done);
            EXPECT_LE(rec.calls[i].done - rec.calls[i - 1].done, static_cast<int32_t>(kDownloadReadSize));
        }
    }
    EXPECT_EQ(rec.calls.back().done, 300000);
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"big.bin"});  // no temporary left
}

// The body is written to a temporary file made at 0600; the file it becomes
// has the bits a plain create gives.
TEST_F(DownloadTest, DownloadedFileHasTheModeOfAPlainCreate) {
    site_->Write("mode.bin", "bytes");
    ASSERT_EQ(DownloadFile(Url("mode.bin"), local_ / "mode.bin", nullptr), 0);
    EXPECT_EQ(enginetest::ModeOf(local_ / "mode.bin"), enginetest::PlainCreateMode(local_.Path()));
}

TEST_F(DownloadTest, NonOkStatusesCreateNoFileAndKeepAnOldOne) {
    site_->Write("s.bin", "new bytes");
    // A partial or not-modified answer is refused just like 404 and 500.
    for (const char* status : {"404", "206", "304", "500"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(enginetest::SetFault(*server_, "/s.bin", std::string("status:") + status));
        Recorder rec;
        EXPECT_EQ(DownloadFile(Url("s.bin"), local_ / "s.bin", rec.Callback()), 2);
        EXPECT_FALSE(Exists(local_ / "s.bin"));
        ASSERT_EQ(rec.calls.size(), 1u);  // Phase 0 only
        EXPECT_EQ(rec.calls[0].phase, 0);
    }
    // A refused download leaves an existing file untouched.
    local_.Write("s.bin", "old");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/s.bin", "status:404"));
    EXPECT_EQ(DownloadFile(Url("s.bin"), local_ / "s.bin", nullptr), 2);
    EXPECT_EQ(ReadFile(local_ / "s.bin"), "old");
    // A missing file on the site is a plain 404.
    EXPECT_EQ(DownloadFile(Url("absent.bin"), local_ / "absent.bin", nullptr), 2);
    EXPECT_FALSE(Exists(local_ / "absent.bin"));
}

TEST_F(DownloadTest, RedirectsAreFollowedAndALoopFails) {
    site_->Write("target.bin", "redirected");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/moved.bin", "redirect:/target.bin"));
    EXPECT_EQ(DownloadFile(Url("moved.bin"), local_ / "moved.bin", nullptr), 0);
    EXPECT_EQ(ReadFile(local_ / "moved.bin"), "redirected");

    site_->Write("loop.bin", "never");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/loop.bin", "loop"));
    Recorder rec;
    EXPECT_EQ(DownloadFile(Url("loop.bin"), local_ / "loop.bin", rec.Callback()), 2);
    EXPECT_FALSE(Exists(local_ / "loop.bin"));
    // A redirect loop ends with 2 before any progress call, whereas a 404 still gets its phase 0
    // call.
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(DownloadTest, MissingContentLengthGivesSixAndNoFile) {
    site_->Write("c.bin", enginetest::Pattern(5000));
    for (const char* fault : {"chunked", "nolength"}) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(enginetest::SetFault(*server_, "/c.bin", fault));
        // Both a chunked body and a body with no Content-Length give 6, and no file is created.
        EXPECT_EQ(DownloadFile(Url("c.bin"), local_ / "c.bin", nullptr), 6);
        EXPECT_FALSE(Exists(local_ / "c.bin"));
    }
}

TEST_F(DownloadTest, LengthThatIsNoNumberGivesOne) {
    site_->Write("l.bin", "abc");
    local_.Write("l.bin", "old");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/l.bin", "length:abc"));
    // The old file survives a length that cannot be parsed.
    EXPECT_EQ(DownloadFile(Url("l.bin"), local_ / "l.bin", nullptr), 1);
    EXPECT_EQ(ReadFile(local_ / "l.bin"), "old");
}

TEST_F(DownloadTest, ZeroLengthMakesAnEmptyFile) {
    site_->Write("z.bin", "ignored");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/z.bin", "zero"));
    Recorder rec;
    EXPECT_EQ(DownloadFile(Url("z.bin"), local_ / "z.bin", rec.Callback()), 0);
    ASSERT_TRUE(Exists(local_ / "z.bin"));
    EXPECT_EQ(ReadFile(local_ / "z.bin"), "");
    // An empty body still gets its phase 1 call, with done and total both 0.
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].phase, 0);
    EXPECT_EQ(rec.calls[1].phase, 1);
    EXPECT_EQ(rec.calls[1].done, 0);
    EXPECT_EQ(rec.calls[1].total, 0);
}

TEST_F(DownloadTest, CancelAtPhaseZeroStillChecksThenEndsWithFive) {
    site_->Write("p.bin", enginetest::Pattern(200000));
    local_.Write("p.bin", "old");
    Recorder rec;
    rec.cancelAtCall = 0;
    // A cancel in the phase 0 call does not stop at once. The phase 1 call with done 0 still
    // comes, then 5 is returned and the old file is kept.
    EXPECT_EQ(DownloadFile(Url("p.bin"), local_ / "p.bin", rec.Callback()), 5);
    EXPECT_EQ(ReadFile(local_ / "p.bin"), "old");
    ASSERT_EQ(rec.calls.size(), 2u);  // Phase 0, then the Phase 1 before the first read
    EXPECT_EQ(rec.calls[1].phase, 1);
    EXPECT_EQ(rec.calls[1].done, 0);
    EXPECT_EQ(rec.calls[1].total, 200000);

    // The status check still runs: a cancelled 404 is a 2.
    ASSERT_TRUE(enginetest::SetFault(*server_, "/p.bin", "status:404"));
    Recorder rec2;
    rec2.cancelAtCall = 0;
    // The status check comes before the cancel is honoured, so 404 gives 2, and no temporary file
    // is left.
    EXPECT_EQ(DownloadFile(Url("p.bin"), local_ / "p.bin", rec2.Callback()), 2);
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"p.bin"});
}

TEST_F(DownloadTest, CancelDuringTheBodyKeepsTheOldFile) {
    site_->Write("m.bin", enginetest::Pattern(400000));
    local_.Write("m.bin", "old");
    // The slow fault spreads the body out so the cancel lands while it is still being read.
    ASSERT_TRUE(enginetest::SetFault(*server_, "/m.bin", "slow:65536:20"));
    Recorder rec;
    // Cancels at the first call that reports any body bytes.
    rec.cancelAfterDone = 0;
    EXPECT_EQ(DownloadFile(Url("m.bin"), local_ / "m.bin", rec.Callback()), 5);
    EXPECT_EQ(ReadFile(local_ / "m.bin"), "old");
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"m.bin"});
}

TEST_F(DownloadTest, NoHandleGivesFourWithoutCallback) {
    // Closes the handle before the download. TearDown will call CloseInternet a second time.
    CloseInternet();
    site_->Write("n.bin", "x");
    Recorder rec;
    EXPECT_EQ(DownloadFile(Url("n.bin"), local_ / "n.bin", rec.Callback()), 4);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(Exists(local_ / "n.bin"));
    // Code 4 comes before any request is sent: the server never logs GET /n.bin.
    EXPECT_EQ(CountRequests("/n.bin"), 0);
}

TEST_F(DownloadTest, CutOffBodyNeverPassesForComplete) {
    site_->Write("cut.bin", enginetest::Pattern(100000));
    local_.Write("cut.bin", "older but complete");
    // The server stops after 70000 of the 100000 announced bytes. The short body gives 6 and does
    // not replace the older file.
    ASSERT_TRUE(enginetest::SetFault(*server_, "/cut.bin", "cut:70000"));
    Recorder rec;
    EXPECT_EQ(DownloadFile(Url("cut.bin"), local_ / "cut.bin", rec.Callback()), 6);
    EXPECT_EQ(ReadFile(local_ / "cut.bin"), "older but complete");
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"cut.bin"});

    // Without an older file nothing appears at all.
    ASSERT_TRUE(enginetest::SetFault(*server_, "/cut.bin", "cut:10"));
    EXPECT_EQ(DownloadFile(Url("cut.bin"), local_ / "fresh.bin", nullptr), 6);
    EXPECT_FALSE(Exists(local_ / "fresh.bin"));
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedKeepsTheAnnouncedLength) {
    std::string body = enginetest::Pattern(3000);
    site_->Write("x.bin", body);
    // The server sends 500 bytes past the announced 3000, and only the announced length reaches
    // the file.
    ASSERT_TRUE(enginetest::SetFault(*server_, "/x.bin", "extra:500"));
    EXPECT_EQ(DownloadFile(Url("x.bin"), local_ / "x.bin", nullptr), 0);
    EXPECT_EQ(ReadFile(local_ / "x.bin"), body);
}

// An answer whose framing disagrees with itself (two Content-Length
// headers, or one beside a chunked body, as broken proxies send) is refused:
// the library frames the body by one length, and the file was cut to the
// other, made current with exit 0.
TEST_F(DownloadTest, AnAnswerWhoseLengthsDisagreeIsRefused) {
    const std::string body = enginetest::Pattern(30000);
    for (const char* fault : {"twolengths:500", "twolengths:40000", "chunkedlength:500", "chunkedlength:40000"}) {
        SCOPED_TRACE(fault);
        site_->Write("x.bin", body);
        local_.Write("x.bin", "old");
        ASSERT_TRUE(enginetest::SetFault(*server_, "/x.bin", fault));
        // Any nonzero code passes. What matters is that the old file stays and no temporary file
        // remains.
        EXPECT_NE(DownloadFile(Url("x.bin"), local_ / "x.bin", nullptr), 0);
        EXPECT_EQ(ReadFile(local_ / "x.bin"), "old");
        EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"x.bin"});
    }
}

TEST_F(DownloadTest, StalledBodyEndsThroughTheAbortCheck) {
    site_->Write("h.bin", enginetest::Pattern(100000));
    local_.Write("h.bin", "old");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/h.bin", "hang:1000"));
    std::atomic<bool> stop{false};
    // Once the first 1000 bytes sit in the temporary file the server sends
    // nothing more and no progress call comes: only the abort check can end it.
    std::thread watcher([&] {
        testsupport::WaitFor([&] {
            for (auto& n : testsupport::FolderNames(local_.Path()))
                if (n.find(".part-") != std::string::npos && ReadFile(local_ / n).size() == 1000)
                    return true;
            return false;
        }, std::chrono::seconds(30));
        stop = true;
    });
    // A progress callback that never cancels. The fourth argument, the abort check, is what ends
    // the download.
    auto progress = [](int32_t, int32_t, int32_t, const std::string&, bool&) {};
    // An abort gives the same 5 as a cancel.
    EXPECT_EQ(DownloadFile(Url("h.bin"), local_ / "h.bin", progress, [&] { return stop.load(); }), 5);
    watcher.join();
    EXPECT_EQ(ReadFile(local_ / "h.bin"), "old");
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"h.bin"});
}

TEST_F(DownloadTest, LocalFileThatCannotBeWrittenGivesThree) {
    site_->Write("w.bin", "data");
    // A missing parent folder gives 3.
    EXPECT_EQ(DownloadFile(Url("w.bin"), local_ / "no/such/folder/w.bin", nullptr), 3);
    local_.MakeDir("isdir");
    local_.Write("isdir/keep", "k");
    // A target that is an existing folder also gives 3, and the folder and its contents are left
    // alone.
    EXPECT_EQ(DownloadFile(Url("w.bin"), local_ / "isdir", nullptr), 3);
    EXPECT_EQ(ReadFile(local_ / "isdir/keep"), "k");
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"isdir"});
}

TEST_F(DownloadTest, UnreachableServerGivesTwo) {
    Recorder rec;
    // Nothing listens on port 1, so the connection fails before any progress call.
    EXPECT_EQ(DownloadFile("http://127.0.0.1:1/x", local_ / "x", rec.Callback()), 2);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(DownloadFile("file:///etc/passwd", local_ / "p", nullptr), 2);  // HTTP only
    EXPECT_FALSE(Exists(local_ / "p"));
}

TEST_F(DownloadTest, ReplacesAFileThatDiffersOnlyInCase) {
    site_->Write("botpack.u", "new bytes");
    local_.Write("System/BotPack.u", "old bytes");
    // The target is named in lower case. The existing System/BotPack.u is overwritten under its
    // own spelling, and no second folder or file appears.
    EXPECT_EQ(DownloadFile(Url("botpack.u"), local_ / "system/botpack.u", nullptr), 0);
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"System"});
    EXPECT_EQ(testsupport::FolderNames(local_ / "System"), std::vector<std::string>{"BotPack.u"});
    EXPECT_EQ(ReadFile(local_ / "System/BotPack.u"), "new bytes");
}

TEST_F(DownloadTest, SmallFilesInARowShareOneConnection) {
    for (int i = 0; i < 5; ++i)
        site_->Write(std::string("k") + std::to_string(i) + ".bin", "k");
    // Drains earlier log lines so only this test's requests are counted.
    server_->LogLines();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(DownloadFile(Url(std::string("k") + std::to_string(i) + ".bin"), local_ / (std::string("k") + std::to_string(i)), nullptr), 0);
    std::vector<std::string> lines;
    // Each LogLines call gives only the lines since the last one, so they are gathered across
    // polls until all five GETs are seen.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (auto& l : server_->LogLines())
            lines.push_back(l);
        return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("GET /k", 0) == 0; }) == 5;
    }));
    // At most one CONNECT line in the server log means the five files went over one connection.
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("CONNECT", 0) == 0; }), 1);
}

// A folder without "index.midx" answers 404 before its "index.sync" comes:
// the short error page must not cost the connection.
TEST_F(DownloadTest, AShortErrorPageKeepsItsConnection) {
    site_->Write("e0.bin", "e");
    site_->Write("e1.bin", "e");
    ASSERT_TRUE(enginetest::SetFault(*server_, "/e0.bin", "status:500"));
    server_->LogLines();
    // absent.midx gets a 404 and e0.bin a 500. e1.bin must still go over the same connection
    // afterwards.
    EXPECT_EQ(DownloadFile(Url("absent.midx"), local_ / "absent.midx", nullptr), 2);
    EXPECT_EQ(DownloadFile(Url("e0.bin"), local_ / "e0.bin", nullptr), 2);
    EXPECT_EQ(DownloadFile(Url("e1.bin"), local_ / "e1.bin", nullptr), 0);
    EXPECT_EQ(testsupport::FolderNames(local_.Path()), std::vector<std::string>{"e1.bin"});
    std::vector<std::string> lines;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (auto& l : server_->LogLines())
            lines.push_back(l);
        return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("GET /e1.bin", 0) == 0; }) == 1;
    }));
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("CONNECT", 0) == 0; }), 1);
}

TEST_F(DownloadTest, SeveralThreadsAtOnce) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        // Each body differs in length and in its second Pattern argument, so a mix-up between
        // threads shows up in the bytes.
        bodies.push_back(enginetest::Pattern(150000 + i, i + 7));
        site_->Write(std::string("t") + std::to_string(i) + ".bin", bodies.back());
    }
    std::vector<int32_t> results(4, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Each thread repeats its download while the last code is not positive, for up to
            // three rounds. A success is therefore fetched three times, and the first error code
            // ends the loop. Each thread writes only its own results[i].
            for (int round = 0; round < 3 && results[i] <= 0; ++round)
                results[i] = DownloadFile(Url(std::string("t") + std::to_string(i) + ".bin"), local_ / (std::string("t") + std::to_string(i)), nullptr);
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i], 0);
        // Each local file must hold exactly its own thread's body after all rounds.
        EXPECT_EQ(ReadFile(local_ / (std::string("t") + std::to_string(i))), bodies[i]);
    }
}

} // namespace
