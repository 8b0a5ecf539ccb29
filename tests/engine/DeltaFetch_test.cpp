// DeltaFetch against the test server: what comes over the line for the usual
// changes of a big file, and the fall-back answers for broken maps and for
// servers that do not serve ranges as asked.
#include "engine/DeltaFetch.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include "engine/BlockMap.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

using testsupport::Exists;
using testsupport::ReadFile;

namespace {

constexpr uint64_t kTime = 0x01DA000011112222ull;

class DeltaFetchTest : public ::testing::Test {
protected:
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
        ASSERT_TRUE(enginetest::Control(*server_, "clearall"));
    }
    void TearDown() override { CloseInternet(); }

    // Puts `data` on the site as `name` with its map; returns the map.
    BlockMap Publish(const std::string& name, const std::string& data) {
        BlockMap map;
        std::string error;
        EXPECT_TRUE(ComputeBlockMap(site_->Write(name, data), map, error)) << error;
        map.FileTime = kTime;
        site_->Write(BlockMapName(name), EncodeBlockMap(map));
        return map;
    }

    int32_t Fetch(const std::string& name, const std::string& oldData, DeltaStats& stats,
                  const TDownloadProgress& progress = {}, const TDownloadAbortCheck& aborted = {},
                  int64_t size = -1, int connections = 1) {
        std::string url = server_->Url() + name;
        return DeltaFetch(url, BlockMapUrl(url), local_.Write("old", oldData), Temp(), size, kTime, progress,
                          aborted, stats, connections);
    }
    std::string Temp() const { return local_.Path() + "new.part"; }

    static testsupport::Sandbox* site_;
    static testsupport::TestServer* server_;
    testsupport::Sandbox local_;
};
testsupport::Sandbox* DeltaFetchTest::site_ = nullptr;
testsupport::TestServer* DeltaFetchTest::server_ = nullptr;

struct Change {
    const char* what;
    std::string (*make)(const std::string& old);
    int64_t blocks;  // blocks of the new file that the old one lacks
};

TEST_F(DeltaFetchTest, BigFileComesAsItsChangedBlocks) {
    const std::string old = enginetest::Pattern(64 << 20, 5);  // 8 or 16 KiB blocks
    Change changes[] = {
        {"a few changed blocks",
         [](const std::string& o) {
             std::string n = o;
             for (size_t at : {100u, 5000000u, 5008000u, 40000000u, 67000000u})
                 n[at] ^= 0x55;
             return n;
         },
         5},
        {"an insertion near the start",
         [](const std::string& o) { return o.substr(0, 3000) + std::string(500, 'x') + o.substr(3000); }, 1},
        {"an appended tail", [](const std::string& o) { return o + enginetest::Pattern(1 << 20, 6); }, 64},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        std::string fresh = c.make(old);
        BlockMap map = Publish("big.dat", fresh);
        DeltaStats stats;
        ASSERT_EQ(Fetch("big.dat", old, stats, {}, {}, static_cast<int64_t>(fresh.size())), kDeltaOk) << stats.Error;
        EXPECT_TRUE(ReadFile(Temp()) == fresh);
        const int64_t mapBytes = static_cast<int64_t>(EncodeBlockMap(map).size());
        EXPECT_EQ(stats.MapBytes, mapBytes);
        EXPECT_EQ(stats.FetchedBytes + stats.ReusedBytes, static_cast<int64_t>(fresh.size()));
        // Exactly the blocks that hold changes; the framing of the parts
        // costs little beside them.
        EXPECT_EQ(stats.FetchedBytes, c.blocks * map.BlockSize);
        EXPECT_LE(stats.LineBytes, stats.FetchedBytes * 12 / 10 + mapBytes);
        EXPECT_EQ(stats.Requests, 2);  // the map, then every range in one request
    }
}

TEST_F(DeltaFetchTest, RangesGoSeveralPerRequestOrOneByOne) {
    // Every other 4 KiB block changed: 128 ranges.
    const std::string old = enginetest::Pattern(1 << 20, 8);
    std::string fresh = old;
    for (size_t at = 0; at < fresh.size(); at += 8192)
        fresh[at] ^= 1;
    Publish("r.dat", fresh);
    struct Case {
        const char* fault;
        int connections;
        int requests;  // the map's included
        bool multipart;
        int connectsAtLeast, connectsAtMost;  // connections the server saw
    } cases[] = {
        // 64 ranges a request, on the map's connection.
        {"", 1, 1 + 2, true, 1, 1},
        // The first answer shows one range a time; the rest come one by one.
        {"singlerange", 1, 1 + 1 + 127, false, 1, 1},
        // The first request goes alone until its answer shows parts; the
        // second then goes beside it, or after it on its connection.
        {"", 4, 1 + 2, true, 1, 2},
        // The first answer shows one range a time: the other 127 ranges go
        // one a request, four at a time.
        {"singlerange", 4, 1 + 1 + 127, false, 2, 4},
        // Several ranges answered with the whole file (cut short at its
        // headers, so the next request goes on a new connection), then one
        // by one.
        {"maxranges:1", 1, 1 + 1 + 128, false, 2, 2},
        {"maxranges:1", 4, 1 + 1 + 128, false, 2, 5},
        // Several ranges refused with 416: the same.
        {"status:416@1", 4, 1 + 1 + 128, false, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.connections));
        ASSERT_TRUE(enginetest::Control(*server_, "clearall"));
        if (*c.fault) {
            ASSERT_TRUE(enginetest::SetFault(*server_, "/r.dat", c.fault));
        }
        server_->LogLines();
        DeltaStats stats;
        ASSERT_EQ(Fetch("r.dat", old, stats, {}, {}, -1, c.connections), kDeltaOk) << stats.Error;
        EXPECT_TRUE(ReadFile(Temp()) == fresh);
        EXPECT_EQ(stats.Requests, c.requests);
        EXPECT_EQ(stats.MultiPart, c.multipart);
        EXPECT_EQ(stats.FetchedBytes, 128 * 4096);
        auto lines = server_->LogLines();
        auto connects = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("CONNECT", 0) == 0; });
        EXPECT_GE(connects, c.connectsAtLeast);
        EXPECT_LE(connects, c.connectsAtMost);
    }
}

// A server that takes two connections from a client turns the others away:
// the requests go on over the two it serves. Each answer waits a little, so
// that the client finds both connections busy and opens more, however slow
// the client runs.
TEST_F(DeltaFetchTest, AServerThatTakesFewerConnectionsServesTheRest) {
    const std::string old = enginetest::Pattern(1 << 20, 8);
    std::string fresh = old;
    for (size_t at = 0; at < fresh.size(); at += 8192)
        fresh[at] ^= 1;  // 128 ranges
    Publish("t.dat", fresh);
    testsupport::TestServer two("http_server.py",
                                {"--root", site_->Path(), "--max-connections", "2", "--fault", "/t.dat=delay:20,singlerange"});
    const std::string url = two.Url() + "t.dat";
    DeltaStats stats;
    ASSERT_EQ(DeltaFetch(url, BlockMapUrl(url), local_.Write("old", old), Temp(), -1, kTime, {}, {}, stats, 4),
              kDeltaOk)
        << stats.Error;
    EXPECT_TRUE(ReadFile(Temp()) == fresh);
    EXPECT_EQ(stats.FetchedBytes, 128 * 4096);
    auto lines = two.LogLines();
    EXPECT_GT(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("REFUSE", 0) == 0; }), 0);
}

// With requests under way at once, one that fails or a stop ends them all:
// the answer is the failure, and no file is left.
TEST_F(DeltaFetchTest, AFailedRequestAmongSeveralEndsTheFetch) {
    const std::string old = enginetest::Pattern(1 << 20, 8);
    std::string fresh = old;
    for (size_t at = 0; at < fresh.size(); at += 8192)
        fresh[at] ^= 1;  // 128 ranges: two requests at once
    Publish("s.dat", fresh);
    struct Case {
        const char* fault;  // on the first request for ranges
        bool cancel;        // stopped by the progress callback once bytes came
        int32_t result;
    } cases[] = {
        {"badparts:noend@1", false, kDeltaTransferFailed},
        {"lierange@1", false, kDeltaNoRanges},
        {"status:500@1", false, kDeltaTransferFailed},
        {"", true, kDeltaCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(enginetest::Control(*server_, "clearall"));
        if (*c.fault) {
            ASSERT_TRUE(enginetest::SetFault(*server_, "/s.dat", c.fault));
        }
        auto progress = [&](int32_t done, int32_t, int32_t phase, const std::string&, bool& cancel) {
            cancel = c.cancel && phase == 1 && done > 200000;
        };
        DeltaStats stats;
        EXPECT_EQ(Fetch("s.dat", old, stats, progress, {}, -1, 4), c.result) << stats.Error;
        EXPECT_FALSE(Exists(Temp()));
    }
}

TEST_F(DeltaFetchTest, EveryFaultEndsInAWholeDownloadAndLeavesNoFile) {
    const std::string old = enginetest::Pattern(2 << 20, 12);
    std::string fresh = old;
    fresh[70000] ^= 1;
    fresh[1500000] ^= 1;
    const BlockMap good = Publish("f.dat", fresh);
    const std::string goodMap = EncodeBlockMap(good);
    BlockMap swapped = good;  // sums of two blocks that the old file holds, swapped
    std::swap(swapped.Blocks[3], swapped.Blocks[9]);
    BlockMap stale = good;
    stale.FileTime = kTime + 1;
    const std::string otherMap = EncodeBlockMap(Publish("other.dat", enginetest::Pattern(2 << 20, 13)));

    struct Case {
        const char* what;
        std::string map;  // served as f.dat.kbm; empty: none
        const char* fault;
        int32_t result;
    } cases[] = {
        {"no map", "", "", kDeltaNoMap},
        {"truncated map", goodMap.substr(0, goodMap.size() - 7), "", kDeltaBadMap},
        {"oversized map", goodMap + std::string(kBlockMapMaxBytes, 'z'), "", kDeltaBadMap},
        {"lying map", EncodeBlockMap(swapped), "", kDeltaMismatch},
        {"map of another version", EncodeBlockMap(stale), "", kDeltaBadMap},
        {"map of another file", otherMap, "", kDeltaNothingReused},
        {"server ignores ranges", goodMap, "noranges", kDeltaNoRanges},
        {"server lies about ranges", goodMap, "lierange", kDeltaNoRanges},
        {"parts longer than their ranges", goodMap, "badparts:long", kDeltaNoRanges},
        {"parts of a file of another size", goodMap, "badparts:total", kDeltaNoRanges},
        {"endless part headers", goodMap, "badparts:headers", kDeltaNoRanges},
        {"answer cut before its end", goodMap, "badparts:noend", kDeltaTransferFailed},
        {"file gone from the server", goodMap, "status:404", kDeltaTransferFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(enginetest::Control(*server_, "clearall"));
        std::remove((site_->Path() + "f.dat.kbm").c_str());
        if (!c.map.empty())
            site_->Write("f.dat.kbm", c.map);
        if (*c.fault) {
            ASSERT_TRUE(enginetest::SetFault(*server_, "/f.dat", c.fault));
        }
        DeltaStats stats;
        EXPECT_EQ(Fetch("f.dat", old, stats), c.result) << stats.Error;
        EXPECT_FALSE(Exists(Temp()));
        // Nothing near the whole file came over the line on the way.
        EXPECT_LT(stats.LineBytes, 256 * 1024);
    }
}

TEST_F(DeltaFetchTest, ExpectedSizeLocalFileAndCancelling) {
    const std::string old = enginetest::Pattern(1 << 20, 14);
    std::string fresh = old;
    fresh[10] ^= 1;
    Publish("c.dat", fresh);
    std::string url = server_->Url() + "c.dat";
    DeltaStats stats;
    EXPECT_EQ(Fetch("c.dat", old, stats, {}, {}, (1 << 20) + 1), kDeltaBadMap);
    EXPECT_EQ(DeltaFetch(url, BlockMapUrl(url), local_.Path() + "missing", Temp(), -1, kTime, {}, {}, stats),
              kDeltaNoLocal);
    std::atomic<bool> stop{true};
    EXPECT_EQ(Fetch("c.dat", old, stats, {}, [&] { return stop.load(); }), kDeltaCancelled);
    EXPECT_FALSE(Exists(Temp()));
    auto cancelAtPhase1 = [](int32_t, int32_t, int32_t phase, const std::string&, bool& cancel) {
        cancel = phase == 1;
    };
    EXPECT_EQ(Fetch("c.dat", old, stats, cancelAtPhase1), kDeltaCancelled);
    EXPECT_FALSE(Exists(Temp()));
    CloseInternet();
    EXPECT_EQ(Fetch("c.dat", old, stats), kDeltaNoInternet);
}

TEST_F(DeltaFetchTest, ProgressCountsTheBytesOnTheLine) {
    const std::string old = enginetest::Pattern(4 << 20, 15);
    std::string fresh = old;
    for (size_t at = 0; at < fresh.size(); at += 300000)
        fresh[at] ^= 1;
    Publish("p.dat", fresh);
    struct Call {
        int32_t done, total, phase;
    };
    std::vector<Call> calls;
    std::string seenUrl;
    DeltaStats stats;
    ASSERT_EQ(Fetch("p.dat", old, stats,
                    [&](int32_t d, int32_t t, int32_t p, const std::string& u, bool&) {
                        calls.push_back({d, t, p});
                        seenUrl = u;
                    }),
              kDeltaOk);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].phase, 0);
    EXPECT_EQ(calls[0].done, 0);
    EXPECT_EQ(seenUrl, server_->Url() + "p.dat");
    const int32_t total = static_cast<int32_t>(stats.MapBytes + stats.FetchedBytes);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].phase, 1);
        EXPECT_EQ(calls[i].total, total);
        EXPECT_GE(calls[i].done, calls[i - 1].done);
        EXPECT_LE(calls[i].done, total);
    }
    EXPECT_EQ(calls.back().done, total);
}

}  // namespace
