// The shared rate limit: the sum of all transfers stays under it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/Prefetch.h"
#include "engine/RateLimit.h"
#include "engine/URL2File.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

namespace {

TEST(RateLimit, ParsesRatesAsCurlTakesThem) {
    struct Case {
        const char* text;
        bool ok;
        int64_t rate;
    };
    const Case cases[] = {
        {"1000", true, 1000},      {"10K", true, 10240},          {"10k", true, 10240},
        {"2M", true, 2097152},     {"1G", true, 1073741824},      {"1.5M", true, 1572864},
        {"0", true, 0},            {"", false, 0},                {"K", false, 0},
        {"-5", false, 0},          {"10X", false, 0},             {"10KB", false, 0},
        {"1.2.3", false, 0},       {"99999999999G", false, 0},
        // Under a byte a second is refused, not taken as 0 (no limit).
        {"0.5", false, 0},         {".5", false, 0},              {"0.0001K", false, 0},
        {"0.001K", true, 1},       {"0.0", true, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1, so a successful parse that never wrote the rate fails the comparison.
        int64_t rate = -1;
        EXPECT_EQ(ParseRate(c.text, rate), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(rate, c.rate) << c.text;
        }
    }
}

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override { OpenInternet(); }
    void TearDown() override {
        // The limit is process-wide, so it is reset to 0 (no limit) before the next test.
        SetDownloadRateLimit(0);
        CloseInternet();
    }
    testsupport::Sandbox site_, local_;
    // Declared after site_, so site_'s path exists when the server is built.
    testsupport::TestServer server_{"http_server.py", {"--root", site_.Path()}};
};

// Four connections at once share one budget: 2 MiB at 1 MiB/s take two
// seconds at least (a lower bound only).
TEST_F(RateLimitTest, CapsTheSumOfAllConnections) {
    // Four 512 KiB files with distinct patterns, 2 MiB in all.
    for (int i = 0; i < 4; ++i)
        site_.Write("f" + std::to_string(i), enginetest::Pattern(512 << 10, i + 1));
    SetDownloadRateLimit(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    {
        // The clock is read after this block, so the prefetcher's destruction counts toward the
        // time.
        TPrefetcher pf(4, {});
        std::vector<int> ids;
        for (int i = 0; i < 4; ++i)
            ids.push_back(pf.Add(server_.Url() + "f" + std::to_string(i), local_.Path() + "f" + std::to_string(i), 1,
                                 true));
        for (int id : ids) {
            pf.Wait(id, {});
            EXPECT_EQ(pf.State(id).Result, TDownloadResult::Ok);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 2 MiB at 1 MiB/s is 2 s; 1.9 leaves slack for timer rounding.
    EXPECT_GE(secs, 1.9);
}

// The connections share one thread: a small file whose answer comes while
// a big one streams under the cap goes in beside it, not after it.
TEST_F(RateLimitTest, ASmallFileIsNotHeldBehindABigOne) {
    site_.Write("big", enginetest::Pattern(4 << 20));
    site_.Write("small", enginetest::Pattern(1000, 2));
    // The small answer is held for 500 ms, so it arrives while the big body is already streaming.
    ASSERT_TRUE(enginetest::SetFault(server_, "/small", "delay:500"));
    SetDownloadRateLimit(256 << 10);  // the big file takes 16 s
    TPrefetcher pf(4, {});
    const int big = pf.Add(server_.Url() + "big", local_.Path() + "big", 1, true);
    const int small = pf.Add(server_.Url() + "small", local_.Path() + "small", 1, true);
    pf.Wait(small, {});
    EXPECT_EQ(pf.State(small).Result, TDownloadResult::Ok);
    // If the small file had queued behind the big one, the big one would already be done.
    EXPECT_FALSE(pf.State(big).Ended);
}

TEST_F(RateLimitTest, CapsOneConnectionDownloads) {
    site_.Write("one", enginetest::Pattern(1 << 20));
    SetDownloadRateLimit(512 << 10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DownloadFile(server_.Url() + "one", local_.Path() + "one", {}), 0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1 MiB at 512 KiB/s is 2 s.
    EXPECT_GE(secs, 1.9);
}

TEST_F(RateLimitTest, WaitingEndsWhenTheTransferIsStopped) {
    site_.Write("slow", enginetest::Pattern(1 << 20));
    // At 1 KiB/s the 1 MiB file would take about 1024 s, so only the stop callback, true after 300
    // ms, can end it; the expected result is 5.
    SetDownloadRateLimit(1024);
    const auto start = std::chrono::steady_clock::now();
    auto stopAt = start + std::chrono::milliseconds(300);
    EXPECT_EQ(DownloadFile(server_.Url() + "slow", local_.Path() + "slow", {},
                           [&] { return std::chrono::steady_clock::now() > stopAt; }),
              5);
    // Shows that waiting for budget still watches the stop instead of sleeping out the rate.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
