// Resumed downloads: a body of 1 MiB or more cut short keeps its partial
// file, and the next transfer asks only for the rest while the site's file is
// unchanged, through DownloadFile and through the prefetcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "engine/Crypto.h"
#include "engine/HttpTransfer.h"
#include "engine/Prefetch.h"
#include "engine/URL2File.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitFor.h"

using testsupport::Exists;
using testsupport::ReadFile;

namespace {

constexpr size_t kBig = 3 << 20;
constexpr int kCut = 1000000;

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenInternet();
        body_ = enginetest::Pattern(kBig, 7);
        site_.Write("big.bin", body_);
        target_ = local_.Path() + "big.bin";
        part_ = local_.Path() + ".big.bin.kvpart";
        info_ = local_.Path() + ".big.bin.kvinfo";
    }
    void TearDown() override { CloseInternet(); }

    std::string Url() { return server_.Url() + "big.bin"; }
    int32_t Fetch() { return DownloadFile(Url(), target_, {}); }
    // A first attempt cut after kCut bytes: its partial body stays.
    void CutOnce() {
        ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", "cut:" + std::to_string(kCut) + "@1"));
        ASSERT_EQ(Fetch(), 6);
        ASSERT_TRUE(Exists(part_));
        ASSERT_EQ(ReadFile(part_), body_.substr(0, kCut));
        server_.LogLines();  // what came so far
    }
    // The Range values the server answered with 206 since the last call.
    std::vector<std::string> Ranges() {
        std::vector<std::string> out;
        for (auto& l : server_.LogLines())
            if (l.rfind("RANGE /big.bin ", 0) == 0)
                out.push_back(l.substr(15));
        return out;
    }

    testsupport::Sandbox site_, local_;
    testsupport::TestServer server_{"http_server.py", {"--root", site_.Path()}};
    std::string body_, target_, part_, info_;
};

TEST_F(ResumeTest, CutBodyKeepsItsPartialFileAndTheNextAttemptFetchesTheRest) {
    local_.Write("big.bin", "old");
    CutOnce();
    // A partial body is never taken for the file.
    EXPECT_EQ(ReadFile(target_), "old");

    ASSERT_EQ(Fetch(), 0);
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=" + std::to_string(kCut) + "-"});
    EXPECT_TRUE(ReadFile(target_) == body_);
    EXPECT_FALSE(Exists(part_));
    EXPECT_FALSE(Exists(info_));
}

// Two updates of one folder at once (the window and a scheduled
// kelvora-sync): the partial body one of them writes is left to it. The
// other fetches the file whole into a file of its own, instead of cutting
// the body short under the first one's writes, which then made the file
// with a hole in it; both leave the file as the site has it.
TEST_F(ResumeTest, APartialBodyBeingWrittenIsLeftToItsTransfer) {
    CutOnce();
    ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", "slow:65536:20@1"));
    int32_t first = -1;
    std::thread slow([&] { first = Fetch(); });
    const bool writing = testsupport::WaitFor(
        [&] {
            struct stat st;
            return stat(part_.c_str(), &st) == 0 && st.st_size > kCut + 200000;
        },
        std::chrono::seconds(20));
    int32_t second = writing ? Fetch() : -1;
    slow.join();
    ASSERT_TRUE(writing);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(Ranges().empty());  // (the slow answer is the whole file, into the partial body)
    EXPECT_TRUE(ReadFile(target_) == body_);
    EXPECT_FALSE(Exists(part_));
    EXPECT_FALSE(Exists(info_));
}

// A cap on the length of answers (while a site's manifest is checked) holds
// for the rest of a partial body too: a longer one is not continued.
TEST_F(ResumeTest, ACappedPrefetcherDoesNotContinueALongerPartialBody) {
    CutOnce();
    TPrefetcher pf(1, {});
    pf.CapBodies(2 << 20);
    int id = pf.Add(Url(), target_, 1, -1);
    pf.Wait(id, {});
    EXPECT_TRUE(pf.State(id).Unpublished);
    EXPECT_TRUE(Ranges().empty());
    EXPECT_FALSE(Exists(target_));
}

TEST_F(ResumeTest, ProgressCountsThePartialBodyAsDone) {
    CutOnce();
    int32_t firstDone = -1, lastDone = -1, lastTotal = -1;
    auto progress = [&](int32_t done, int32_t total, int32_t phase, const std::string&, bool&) {
        if (phase == 1 && firstDone < 0)
            firstDone = done;
        lastDone = done;
        lastTotal = total;
    };
    ASSERT_EQ(DownloadFile(Url(), target_, progress), 0);
    EXPECT_GE(firstDone, kCut);
    EXPECT_EQ(lastDone, static_cast<int32_t>(kBig));
    EXPECT_EQ(lastTotal, static_cast<int32_t>(kBig));
}

// Every answer that does not continue the partial body starts the file from
// zero, and the file comes out exact.
TEST_F(ResumeTest, AnswersThatDoNotContinueThePartialBodyStartAfresh) {
    struct Case {
        const char* name;
        const char* fault;   // for the resumed request
        bool changeFile;     // the site's file changes meanwhile
        int64_t newSize;     // its new length
    };
    const Case cases[] = {
        {"a changed file (If-Range does not hold)", "", true, kBig + 10},
        {"a changed file of the same length from a server that ignores If-Range", "ignoreifrange", true, kBig},
        {"a server that ignores Range", "noranges", false, 0},
        {"a server that lies in Content-Range", "lierange", false, 0},
        {"a server that sends more than it announces", "extra:5000", false, 0},
        {"a server that answers the range asked for with 200, as if it were the whole file", "range200", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        body_ = enginetest::Pattern(kBig, 7);
        site_.Write("big.bin", body_);
        CutOnce();
        if (c.changeFile) {
            body_ = enginetest::Pattern(static_cast<size_t>(c.newSize), 8);
            site_.Write("big.bin", body_);
            struct utimbuf t{1000000000, 1000000000};
            utime((site_.Path() + "big.bin").c_str(), &t);
        }
        if (*c.fault) {
            ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", std::string(c.fault) + "@1"));
        }
        EXPECT_EQ(Fetch(), 0);
        EXPECT_TRUE(ReadFile(target_) == body_);
        EXPECT_FALSE(Exists(part_));
        EXPECT_FALSE(Exists(info_));
        ASSERT_TRUE(enginetest::Control(server_, "clearall"));
    }
}

TEST_F(ResumeTest, PartialOfAnotherUrlIsNotContinued) {
    CutOnce();
    site_.Write("other.bin", body_);
    ASSERT_EQ(DownloadFile(server_.Url() + "other.bin", target_, {}), 0);
    EXPECT_TRUE(ReadFile(target_) == body_);
    EXPECT_TRUE(Ranges().empty());
}

TEST_F(ResumeTest, SmallBodiesKeepNothing) {
    site_.Write("small.bin", enginetest::Pattern(100000));
    ASSERT_TRUE(enginetest::SetFault(server_, "/small.bin", "cut:50000@1"));
    EXPECT_EQ(DownloadFile(server_.Url() + "small.bin", local_.Path() + "small.bin", {}), 6);
    EXPECT_FALSE(Exists(local_.Path() + ".small.bin.kvpart"));
    EXPECT_FALSE(Exists(local_.Path() + "small.bin"));
}

TEST_F(ResumeTest, PrefetcherRetriesWithTheRest) {
    ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", "cut:" + std::to_string(kCut) + "@1"));
    TPrefetcher pf(2, {});
    int id = pf.Add(Url(), target_, 3, true);
    pf.Wait(id, {});
    auto st = pf.State(id);
    ASSERT_EQ(st.Result, TDownloadResult::Ok);
    EXPECT_EQ(st.Attempts, 2);
    ASSERT_EQ(pf.Commit(id), 0);
    EXPECT_TRUE(ReadFile(target_) == body_);
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=" + std::to_string(kCut) + "-"});
    EXPECT_FALSE(Exists(part_));
}

TEST_F(ResumeTest, PrefetcherStartsAfreshWhenTheRestIsRefused) {
    CutOnce();
    ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", "lierange@1"));
    TPrefetcher pf(2, {});
    int id = pf.Add(Url(), target_, 1, true);
    pf.Wait(id, {});
    ASSERT_EQ(pf.State(id).Result, TDownloadResult::Ok);  // the restart is no attempt of its own
    ASSERT_EQ(pf.Commit(id), 0);
    EXPECT_TRUE(ReadFile(target_) == body_);
}

TEST_F(ResumeTest, StoppedPrefetcherLeavesThePartialBody) {
    ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", "hang:" + std::to_string(kCut) + "@1"));
    {
        TPrefetcher pf(1, {});
        int id = pf.Add(Url(), target_, 1, true);
        struct stat st{};
        for (int i = 0; i < 400 && !(stat(part_.c_str(), &st) == 0 && st.st_size >= kCut); ++i)
            usleep(10000);
        (void)id;
    }  // stopped mid-body, as a stopped task stops it
    EXPECT_EQ(ReadFile(part_), body_.substr(0, kCut));
    EXPECT_FALSE(Exists(target_));
    ASSERT_EQ(Fetch(), 0);
    EXPECT_TRUE(ReadFile(target_) == body_);
}

// A big body that came whole ahead of its turn, which never came (a failure
// or a stop before it): it stays as a partial body, and the next transfer
// asks for its last byte only, to learn that the site's file is unchanged.
// One that failed a check is no start to build on; nor is a whole body
// whose site file changed since.
TEST_F(ResumeTest, AWholeBodyWhoseTurnNeverCameIsTakenUpByTheNextTransfer) {
    struct TCase {
        const char* name;
        bool forfeit;       // the body failed a check before it was abandoned
        bool destroy;       // the prefetcher went with the item (a stopped pass)
        bool changed;       // the site's file changed before the next transfer
        bool index;         // an item of no group (an index file, its check perhaps still to come)
    } cases[] = {
        {"abandoned", false, false, false, false},
        {"left when the prefetcher went", false, true, false, false},
        {"failed a check", true, false, false, false},
        {"site file changed", false, false, true, false},
        {"an index file", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target_.c_str());
        ::unlink(part_.c_str());
        ::unlink(info_.c_str());
        site_.Write("big.bin", body_);
        {
            TPrefetcher pf(2, {});
            int id = pf.Add(Url(), target_, 1, c.index ? -1 : 1);
            pf.Wait(id, {});
            ASSERT_EQ(pf.State(id).Result, TDownloadResult::Ok);
            if (c.forfeit)
                pf.Forfeit(id);
            if (!c.destroy)
                pf.Abandon(id);
        }
        const bool kept = !c.forfeit && !c.index;
        EXPECT_FALSE(Exists(target_));
        EXPECT_EQ(Exists(part_), kept);
        EXPECT_EQ(Exists(info_), kept);
        server_.LogLines();
        std::string body = body_;
        if (c.changed) {
            body[10] ^= 1;
            site_.Write("big.bin", body);
            struct utimbuf later{time(nullptr) + 10, time(nullptr) + 10};
            ASSERT_EQ(utime((site_.Path() + "big.bin").c_str(), &later), 0);
        }
        ASSERT_EQ(Fetch(), 0);
        EXPECT_TRUE(ReadFile(target_) == body);
        EXPECT_EQ(Ranges(), !kept || c.changed ? std::vector<std::string>{}
                                               : std::vector<std::string>{"bytes=" + std::to_string(kBig - 1) + "-"});
        EXPECT_FALSE(Exists(part_));
    }
}

}  // namespace

// The digest a signed site checks is formed while the body streams in; a
// resumed body's earlier part, already in the file, belongs to it too.
TEST_F(ResumeTest, PrefetcherDigestCoversTheWholeBody) {
    struct TCase {
        const char* name;
        std::vector<const char*> faults;  // set before the prefetcher starts
        bool cutFirst;                    // a partial body lies there already
    } cases[] = {
        {"whole", {}, false},
        {"rest after a cut attempt", {"cut:1000000@1"}, false},
        {"rest of an earlier pass", {}, true},
        {"rest refused, fetched afresh", {"lierange@1"}, true},
    };
    const std::string want = Sha256Hex(body_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(target_.c_str());
        if (c.cutFirst)
            CutOnce();
        for (const char* f : c.faults)
            ASSERT_TRUE(enginetest::SetFault(server_, "/big.bin", f));
        TPrefetcher pf(2, {});
        pf.HashBodies();
        int id = pf.Add(Url(), target_, 3, true);
        pf.Wait(id, {});
        ASSERT_EQ(pf.State(id).Result, TDownloadResult::Ok);
        EXPECT_EQ(pf.Digest(id), want);
        ASSERT_EQ(pf.Commit(id), 0);
        EXPECT_TRUE(ReadFile(target_) == body_);
    }
}

// Small bodies are hashed as they are written, bigger ones read back, and
// those the body writer writes hashed by it: the digest is the body's on both
// sides of each bound, and a retried small body's digest holds nothing of the
// attempt that was cut.
TEST_F(ResumeTest, PrefetcherDigestOfSmallAndBigBodies) {
    struct TCase {
        const char* name;
        size_t size;
        const char* fault;
    } cases[] = {
        {"empty", 0, nullptr},
        {"one byte", 1, nullptr},
        {"at the bound", kHashAsWrittenMaxBytes, nullptr},
        {"one byte over", kHashAsWrittenMaxBytes + 1, nullptr},
        {"below the writer's bound", kWriteBehindMinBytes - 1, nullptr},
        {"written behind", kWriteBehindMinBytes + 3, nullptr},
        {"cut once, then whole", 100000, "cut:40000@1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = enginetest::Pattern(c.size, 11);
        site_.Write("small.bin", body);
        if (c.fault) {
            ASSERT_TRUE(enginetest::SetFault(server_, "/small.bin", c.fault));
        }
        const std::string target = local_.Path() + "small.bin";
        TPrefetcher pf(2, {});
        pf.HashBodies();
        int id = pf.Add(server_.Url() + "small.bin", target, 3, true);
        pf.Wait(id, {});
        ASSERT_EQ(pf.State(id).Result, TDownloadResult::Ok);
        EXPECT_EQ(pf.State(id).Attempts, c.fault ? 2 : 1);
        EXPECT_EQ(pf.Digest(id), Sha256Hex(body));
        EXPECT_EQ(pf.Digest(id), "");  // once
        ASSERT_EQ(pf.Commit(id), 0);
        EXPECT_TRUE(ReadFile(target) == body);
    }
}
