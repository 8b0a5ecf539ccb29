/*
 * Parses one answer to a byte-range request as its bytes arrive. An Open call sets up either a
 * single part or multipart framing. Body then passes bytes straight to the part, or through a
 * line-by-line framing state machine (preamble, part headers, part body, after body, epilogue).
 * BeginPart checks each part's Content-Range and picks the asked ranges it wholly covers.
 * PartBytes clips incoming bytes to those ranges for the sink and marks them complete when the
 * part ends, so a later part holding only complete ranges is Lied. Finish tells whether the body
 * stopped where it should.
 */
#include "engine/RangeAnswer.h"

#include <algorithm>
#include <cstring>

#include "platform/AsciiCase.h"

namespace {

// Framing of one multipart part (delimiter and part headers) may not grow
// past this: a server that sends endless header lines is not a file server.
constexpr size_t kMaxFraming = 16 * 1024;

// Only the end is trimmed, so "--b \r\n" compares equal to "--b".
std::string TrimLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

}  // namespace

// The first line whose start matches name, ignoring case, wins; name carries its colon so a longer
// header name does not match.
bool HeaderValue(const std::vector<std::string>& headers, const char* name, std::string& value) {
    for (const auto& h : headers)
        if (StartsWithNoCase(h, name)) {
            value = TrimBlanks(TrimLine(h.substr(std::strlen(name))));
            return true;
        }
    return false;
}

TRangeAnswer::TRangeAnswer(const std::vector<ByteRange>& asked, int64_t fileSize, const RangeSink& sink)
    : asked_(asked), fileSize_(fileSize), sink_(sink), complete_(asked.size(), false) {}

RangeResult TRangeAnswer::OpenMultipart(const std::string& type) {
    std::string lower = LowerAscii(type);
    // The lowered copy is searched but the boundary is cut from the original, since the boundary
    // is compared case-sensitively; b + 9 skips "boundary=".
    size_t b = lower.find("boundary=");
    if (b == std::string::npos)
        return RangeResult::Lied;
    std::string boundary = type.substr(b + 9);
    size_t semi = boundary.find(';');
    if (semi != std::string::npos)
        boundary.resize(semi);
    boundary = TrimBlanks(boundary);
    // A quoted boundary such as "abc" becomes abc; the quotes are not part of the delimiter.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 70)
        return RangeResult::Lied;
    multipart_ = true;
    delimiter_ = "--" + boundary;
    return RangeResult::Ok;
}

RangeResult TRangeAnswer::OpenSingle(const std::string& contentRange, int64_t contentLength) {
    RangeResult r = BeginPart(contentRange);
    if (r != RangeResult::Ok)
        return r;
    // For "bytes 100-199/1000" the part holds 100 bytes, so any given Content-Length must be 100.
    if (contentLength >= 0 && contentLength != partLength_)
        return RangeResult::Lied;
    return RangeResult::Ok;
}

RangeResult TRangeAnswer::BeginPart(const std::string& contentRange) {
    int64_t first, last, total;
    // The total must be this file's size; a part of some other length of file is refused.
    if (!ParseContentRange(contentRange, first, last, total) || total != fileSize_ || last >= fileSize_)
        return RangeResult::Lied;
    covered_.clear();
    for (size_t i = 0; i < asked_.size(); ++i) {
        const ByteRange& r = asked_[i];
        // Partly overlapping asked ranges are not covered: part 0-499 covers Start 100, Length 50
        // (last byte 149), but not Start 450, Length 100.
        if (!complete_[i] && r.Start >= first && r.End() - 1 <= last)
            covered_.push_back(i);
    }
    if (covered_.empty())
        return RangeResult::Lied;  // not one of the ranges asked for
    inPart_ = true;
    partFirst_ = first;
    partLength_ = last - first + 1;
    partDone_ = 0;
    return RangeResult::Ok;
}

RangeResult TRangeAnswer::PartBytes(const uint8_t* p, size_t n) {
    // Example: partFirst_ 1000, partDone_ 20, n 30 gives 1020..1050; an asked range from 1040 gets
    // a 1040, b 1050, so 10 bytes from p + 20.
    int64_t from = partFirst_ + partDone_, to = from + static_cast<int64_t>(n);
    for (size_t i : covered_) {
        const ByteRange& r = asked_[i];
        int64_t a = std::max(from, r.Start), b = std::min(to, r.End());
        if (a >= b)
            continue;
        if (!sink_(a, p + (a - from), static_cast<size_t>(b - a)))
            return RangeResult::SinkFailed;
    }
    partDone_ += static_cast<int64_t>(n);
    // Ranges count as complete only once the whole part has arrived.
    if (partDone_ == partLength_) {
        for (size_t i : covered_)
            complete_[i] = true;
        inPart_ = false;
    }
    return RangeResult::Ok;
}

RangeResult TRangeAnswer::Body(const uint8_t* p, size_t n) {
    if (!multipart_) {
        // Once the single part is full, inPart_ is false, so any further byte is Lied.
        if (!inPart_ || static_cast<int64_t>(n) > partLength_ - partDone_)
            return RangeResult::Lied;  // more bytes than the Content-Range holds
        return PartBytes(p, n);
    }
    while (n > 0) {
        // What follows the closing delimiter is dropped, but a server that
        // goes on sending there is not listened to for ever.
        if (state_ == State::Epilogue) {
            framing_ += n;
            return framing_ > kMaxFraming ? RangeResult::Lied : RangeResult::Ok;
        }
        if (state_ == State::PartBody) {
            // Only what remains of the part is taken; the rest of the chunk goes on as framing.
            size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), partLength_ - partDone_));
            RangeResult r = PartBytes(p, take);
            if (r != RangeResult::Ok)
                return r;
            p += take;
            n -= take;
            if (!inPart_) {
                state_ = State::AfterBody;
                // The framing limit counts afresh for each gap between parts.
                framing_ = 0;
            }
            continue;
        }
        char c = static_cast<char>(*p++);
        --n;
        if (++framing_ > kMaxFraming)
            return RangeResult::Lied;
        line_ += c;
        if (c != '\n')
            continue;
        std::string l = TrimLine(line_);
        line_.clear();
        RangeResult r = FramingLine(l);
        if (r != RangeResult::Ok)
            return r;
    }
    return RangeResult::Ok;
}

RangeResult TRangeAnswer::FramingLine(const std::string& l) {
    switch (state_) {
    case State::Preamble:
    case State::AfterBody:
        // Stray preamble lines are ignored; after a body only empty lines (its closing CRLF) may
        // come before a delimiter.
        if (l == delimiter_) {
            state_ = State::PartHeaders;
            partHeaders_.clear();
        } else if (l == delimiter_ + "--") {
            state_ = State::Epilogue;
            framing_ = 0;
        } else if (state_ == State::AfterBody && !l.empty()) {
            return RangeResult::Lied;  // the body ran on past its Content-Range
        }
        return RangeResult::Ok;
    case State::PartHeaders: {
        if (!l.empty()) {
            partHeaders_.push_back(l);
            return RangeResult::Ok;
        }
        std::string value;
        if (!HeaderValue(partHeaders_, "content-range:", value))
            return RangeResult::Lied;
        RangeResult r = BeginPart(value);
        if (r != RangeResult::Ok)
            return r;
        state_ = State::PartBody;
        return RangeResult::Ok;
    }
    default:
        return RangeResult::Ok;
    }
}

RangeResult TRangeAnswer::Finish() const {
    // The closing delimiter needs no line end when nothing follows it.
    const bool closed = state_ == State::Epilogue ||
                        ((state_ == State::AfterBody || state_ == State::Preamble) && TrimLine(line_) == delimiter_ + "--");
    // Ok here does not mean every range came; Complete tells which did.
    if (multipart_ ? !closed : inPart_)
        return RangeResult::Failed;  // the body ended early
    return RangeResult::Ok;
}
