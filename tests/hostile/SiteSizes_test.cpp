// Byte counts a site controls: an index may announce entries of up to 2 GB
// each, and a few million of them, so the folder's total reaches far past
// what a real transfer does. The time estimate made from it stays a number
// (no overflow, no negative hours) however large the total.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/Synchro.h"

namespace {

TEST(SiteSizes, TimeEstimateOfAHugeAnnouncedTotal) {
    // Ten million entries of 2 GB each (an index of about 250 MB), one byte
    // done after most of a day.
    const int64_t total = 10000000LL * INT32_MAX;
    int32_t hours = -1, minutes = -1;
    EstimateTimeLeft(total, 1, 86399, hours, minutes);
    EXPECT_GT(hours, 1000000);
    EXPECT_GE(minutes, 0);
    EXPECT_LT(minutes, 60);

    // Ordinary figures are untouched by the guard: 60 s for 1 MB of 7 MB.
    EstimateTimeLeft(7 << 20, 1 << 20, 60, hours, minutes);
    EXPECT_EQ(hours, 0);
    EXPECT_EQ(minutes, 6);
}

}  // namespace
