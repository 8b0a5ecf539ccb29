/*
 * Checks that FormatThousands puts the given separator between groups of three digits for zero,
 * negatives and both ends of int64_t, including INT64_MIN, which has no positive counterpart.
 */
#include "l10n/NumberFormat.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(NumberFormat, EveryInt64GroupsItsDigits) {
    const struct {
        std::int64_t n;
        const char* expected;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {-999, "-999"},
        {-1000, "-1,000"},
        {100000, "100,000"},
        {-123456789, "-123,456,789"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(FormatThousands(c.n, ","), c.expected);
    }
    // A separator of more than one byte, here the two-byte UTF-8 no-break space, is inserted whole
    // between groups.
    EXPECT_EQ(FormatThousands(INT64_MIN, "\xC2\xA0"),
              "-9\xC2\xA0" "223\xC2\xA0" "372\xC2\xA0" "036\xC2\xA0" "854\xC2\xA0" "775\xC2\xA0" "808");
}
