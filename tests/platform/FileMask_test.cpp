/*
 * Checks MatchesMask and TMask. Letters match ignoring case, "*" takes any run of characters, "?"
 * takes exactly one, and "[...]" takes a set or range, with "!" for its complement. "\" is an
 * ordinary character, and a mask with an unclosed set matches nothing.
 */
#include "platform/FileMask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* mask;
    const char* name;
    bool matches;
};

TEST(FileMask, Table) {
    // A dot in the mask needs a dot in the name, so "*.*" misses "noext". Two stars act as one.
    // Many stars against a long name with no "b" must still answer no match, and an empty mask
    // matches only the empty name.
    const MaskCase cases[] = {
        {"*.log", "Debug.LOG", true},
        {"*.log", "sub\\old.log", true},      // "*" runs over "\"
        {"*.log", "old.log.bak", false},
        {"index.sync", "INDEX.SYNC", true},
        {"index.sync", "index.midx", false},
        {"index.s*", "index.sync", true},
        {"index.s*", "index.midx", false},
        {"?.txt", "a.txt", true},
        {"?.txt", ".txt", false},
        {"?.txt", "ab.txt", false},
        {"[a-c]*", "Bravo", true},
        {"[a-c]*", "delta", false},
        {"[!a-c]*", "delta", true},
        {"[!a-c]*", "alpha", false},
        {"[xyz].dat", "Y.DAT", true},
        {"a\\b", "A\\B", true},               // "\" is an ordinary character
        {"a\\b", "a/b", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"*.*", "noext", false},
        {"**.dll", "CABS.DLL", true},
        {"[a-", "a", false},                  // unterminated set: invalid mask
        {"abc[", "abc[", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << "mask " << c.mask << " name " << c.name;
}

TEST(FileMask, InvalidMaskMatchesNothing) {
    TMask m("[abc");
    // Valid() reports a mask that could not be built; every Matches call on such a mask is false,
    // even for the mask's own text.
    EXPECT_FALSE(m.Valid());
    EXPECT_FALSE(m.Matches("a"));
    EXPECT_FALSE(m.Matches(""));
    EXPECT_FALSE(m.Matches("[abc"));
}

} // namespace
