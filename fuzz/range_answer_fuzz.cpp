// An answer to a request for byte ranges comes from the server: any bytes
// after any headers. Whatever it holds, the reader hands on only bytes of
// the asked ranges, each range's bytes in order and never more than it
// holds, and a range it calls complete has had all its bytes.
//
// Input: one byte (bit 0: a multipart answer; bit 1: a Content-Length is
// given; the rest: how the body is cut into pieces), four (gap, length)
// bytes for the asked ranges of a 65536-byte file (a length byte of 0 asks
// for nothing), the Content-Type (multipart) or Content-Range (single part)
// up to a line end, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/RangeAnswer.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int64_t kFileSize = 65536;
    if (size < 9)
        return 0;
    const uint8_t mode = data[0];
    std::vector<ByteRange> asked;
    int64_t end = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t gap = data[1 + 2 * i], len = data[2 + 2 * i];
        if (len == 0)
            continue;
        ByteRange r{end + gap * 16, len * 8 + 1};
        if (r.End() > kFileSize)
            break;
        asked.push_back(r);
        end = r.End();
    }
    if (asked.empty())
        return 0;
    size_t at = 9;
    std::string header;
    while (at < size && data[at] != '\n' && header.size() < 200)
        header += static_cast<char>(data[at++]);
    if (at < size && data[at] == '\n')
        ++at;
    const uint8_t* body = data + at;
    const size_t bodySize = size - at;

    std::vector<int64_t> got(asked.size(), 0);
    RangeSink sink = [&](int64_t offset, const uint8_t*, size_t n) {
        FUZZ_CHECK(n > 0);
        size_t i = 0;
        while (i < asked.size() && asked[i].End() <= offset)
            ++i;
        FUZZ_CHECK(i < asked.size());
        FUZZ_CHECK(offset == asked[i].Start + got[i]);  // in order, from the range's start
        FUZZ_CHECK(static_cast<int64_t>(n) <= asked[i].Length - got[i]);
        got[i] += static_cast<int64_t>(n);
        return true;
    };
    TRangeAnswer answer(asked, kFileSize, sink);
    RangeResult r = (mode & 1) ? answer.OpenMultipart(header)
                               : answer.OpenSingle(header, (mode & 2) ? static_cast<int64_t>(bodySize) : -1);
    if (r == RangeResult::Ok) {
        // The body in pieces of 1 to 64 bytes, as the transfer hands them on.
        uint32_t cut = mode >> 2;
        for (size_t off = 0; off < bodySize && r == RangeResult::Ok;) {
            cut = cut * 1103515245u + 12345u;
            size_t n = std::min<size_t>(bodySize - off, 1 + (cut >> 16) % 64);
            r = answer.Body(body + off, n);
            off += n;
        }
        if (r == RangeResult::Ok)
            r = answer.Finish();
    }
    FUZZ_CHECK(r == RangeResult::Ok || r == RangeResult::Lied || r == RangeResult::Failed);
    for (size_t i = 0; i < asked.size(); ++i)
        if (answer.Complete()[i])
            FUZZ_CHECK(got[i] == asked[i].Length);
    return 0;
}
