#pragma once
// Reading one answer to a request for byte ranges of a file, whatever
// brings its bytes: a single part (206 with a Content-Range) or
// multipart/byteranges. Every part's Content-Range is checked against what
// was asked and against the file's size, the framing between parts is
// bounded, and only bytes inside asked ranges reach the receiver, each once.
// The answer comes from the server: any bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/RangeFetch.h"

// The value of header `name` (lower case with its colon: "content-range:")
// among header lines, blanks and line end trimmed.
bool HeaderValue(const std::vector<std::string>& headers, const char* name, std::string& value);

class TRangeAnswer {
public:
    // asked: the ranges of the request (sorted, disjoint, within fileSize),
    // whose bytes go to sink as they come.
    TRangeAnswer(const std::vector<ByteRange>& asked, int64_t fileSize, const RangeSink& sink);

    // The answer's headers say multipart/byteranges with this Content-Type
    // value: Ok, or Lied for a boundary that cannot be read.
    RangeResult OpenMultipart(const std::string& contentType);
    // The answer is one part with this Content-Range value, and a
    // Content-Length (-1 when none was given): Ok, or Lied.
    RangeResult OpenSingle(const std::string& contentRange, int64_t contentLength);
    // Bytes of the body as they come: Ok, Lied (bytes beyond a part, parts
    // not asked for, broken framing) or SinkFailed.
    RangeResult Body(const uint8_t* p, size_t n);
    // The body has ended: Ok, or Failed when it ended before its last part
    // did.
    RangeResult Finish() const;

    bool Multipart() const { return multipart_; }
    // Per asked range: whether all its bytes came.
    const std::vector<bool>& Complete() const { return complete_; }

private:
    RangeResult BeginPart(const std::string& contentRange);
    RangeResult PartBytes(const uint8_t* p, size_t n);
    RangeResult FramingLine(const std::string& line);

    const std::vector<ByteRange>& asked_;
    int64_t fileSize_;
    const RangeSink& sink_;
    std::vector<bool> complete_;

    bool multipart_ = false;
    std::string delimiter_;  // "--" + boundary

    // The part being received.
    bool inPart_ = false;
    int64_t partFirst_ = 0, partLength_ = 0, partDone_ = 0;
    std::vector<size_t> covered_;  // asked ranges that lie wholly inside it

    enum class State { Preamble, PartHeaders, PartBody, AfterBody, Epilogue } state_ = State::Preamble;
    std::string line_;
    size_t framing_ = 0;
    std::vector<std::string> partHeaders_;
};
