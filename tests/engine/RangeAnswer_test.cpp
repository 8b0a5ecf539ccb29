// How a multipart answer to a range request may end: the closing delimiter
// needs no line end after it when nothing follows it, and what follows it is
// dropped, up to a bound.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/RangeAnswer.h"

namespace {

// One ending under test: Tail is appended after the second part's bytes, Body is the result
// expected from Body() and Finish the one expected from Finish(); Body defaults to Ok, so only the
// endless-epilogue case sets it.
struct TEnding {
    const char* Name;
    std::string Tail;  // after the last part's bytes
    RangeResult Finish;
    RangeResult Body = RangeResult::Ok;
    // Gives gtest the case name for failure messages instead of a dump of the struct's bytes.
    friend void PrintTo(const TEnding& e, std::ostream* os) { *os << e.Name; }
};

class RangeAnswerEndings : public ::testing::TestWithParam<TEnding> {};

TEST_P(RangeAnswerEndings, TwoPartsThenTheTail) {
    // Two ranges, 4 bytes at 10 and 3 bytes at 100, matching the Content-Range lines below (10-13
    // and 100-102) of a 1000-byte file.
    const std::vector<ByteRange> asked = {{10, 4}, {100, 3}};
    std::string got;
    // Collects only part payloads in arrival order; the offset is ignored and returning true lets
    // the answer go on.
    RangeSink sink = [&](int64_t, const uint8_t* p, size_t n) {
        got.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    TRangeAnswer answer(asked, 1000, sink);
    ASSERT_EQ(answer.OpenMultipart("multipart/byteranges; boundary=B"), RangeResult::Ok);
    const std::string body = "\r\n--B\r\nContent-Range: bytes 10-13/1000\r\n\r\nabcd"
                             "\r\n--B\r\nContent-Range: bytes 100-102/1000\r\n\r\nxyz" +
                             GetParam().Tail;
    ASSERT_EQ(answer.Body(reinterpret_cast<const uint8_t*>(body.data()), body.size()), GetParam().Body);
    // Both parts reach the sink before the tail is judged, even when Body() fails on the 1 MiB
    // epilogue.
    EXPECT_EQ(got, "abcdxyz");
    // When Body() has already returned Lied, Finish() is not called.
    if (GetParam().Body == RangeResult::Ok) {
        EXPECT_EQ(answer.Finish(), GetParam().Finish);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tails, RangeAnswerEndings,
    ::testing::Values(TEnding{"CloseAndLineEnd", "\r\n--B--\r\n", RangeResult::Ok},
                      TEnding{"CloseAlone", "\r\n--B--", RangeResult::Ok},
                      TEnding{"CloseAndBlanks", "\r\n--B--  ", RangeResult::Ok},
                      TEnding{"CloseAndEpilogue", "\r\n--B--\r\nthe end\r\n", RangeResult::Ok},
                      TEnding{"CloseAndEndlessEpilogue", "\r\n--B--\r\n" + std::string(1 << 20, 'e'),
                              RangeResult::Failed, RangeResult::Lied},
                      TEnding{"DelimiterWithoutClose", "\r\n--B", RangeResult::Failed},
                      TEnding{"HalfAClose", "\r\n--B-", RangeResult::Failed},
                      TEnding{"Nothing", "", RangeResult::Failed}),
    [](const ::testing::TestParamInfo<TEnding>& i) { return std::string(i.param.Name); });

}  // namespace
