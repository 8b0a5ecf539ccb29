/*
 * Checks that SiteUrl joins an already escaped base with a relative name, turning backslashes into
 * slashes and percent-escaping each segment, and that UnescapeUrlName decodes only well-formed
 * escapes.
 */
#include "engine/SiteUrl.h"

#include <gtest/gtest.h>

TEST(SiteUrl, EscapesEachSegmentOfTheRelativeNameOnly) {
    const struct {
        const char* rel;
        const char* url;
    } cases[] = {
        {"readme.txt", "http://h/site%20x/readme.txt"},
        {"maps\\a b.map", "http://h/site%20x/maps/a%20b.map"},
        {"100%/c#d?e.txt", "http://h/site%20x/100%25/c%23d%3Fe.txt"},
        {"x+y&z;w=v.txt", "http://h/site%20x/x%2By%26z%3Bw%3Dv.txt"},
        {"caf\xc3\xa9/~a-b_c.d", "http://h/site%20x/caf%C3%A9/~a-b_c.d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SiteUrl("http://h/site%20x/", c.rel), c.url) << c.rel;
}

TEST(SiteUrl, UnescapeForShowingANameLeavesBrokenEscapesAlone) {
    EXPECT_EQ(UnescapeUrlName("caf%C3%A9%20%2b%25.txt"), "caf\xc3\xa9 +%.txt");
    // A trailing percent, a half escape and non-hex digits all pass through as written.
    EXPECT_EQ(UnescapeUrlName("100%"), "100%");
    EXPECT_EQ(UnescapeUrlName("a%2"), "a%2");
    EXPECT_EQ(UnescapeUrlName("%zz%"), "%zz%");
}
