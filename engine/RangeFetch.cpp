#include "engine/RangeFetch.h"
#include "engine/RateLimit.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <curl/curl.h>

#include "engine/HttpTransfer.h"
#include "platform/AsciiCase.h"

namespace {

// Framing of one multipart part (delimiter and part headers) may not grow
// past this: a server that sends endless header lines is not a file server.
constexpr size_t kMaxFraming = 16 * 1024;


std::string TrimLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// The value of header `name` ("content-range:") among `headers`, trimmed.
bool HeaderValue(const std::vector<std::string>& headers, const char* name, std::string& value) {
    for (const auto& h : headers)
        if (StartsWithNoCase(h, name)) {
            value = TrimBlanks(TrimLine(h.substr(std::strlen(name))));
            return true;
        }
    return false;
}

// Digits at i (no sign), read on to the first other character.
bool ParseNumber(const std::string& s, size_t& i, int64_t& v) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
        return false;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (ec != std::errc())
        return false;
    i = static_cast<size_t>(end - s.data());
    return true;
}

// Base of one HTTP exchange: header handling, the abort check, what stops it.
struct Exchange {
    CURL* easy = nullptr;
    const TDownloadAbortCheck* aborted = nullptr;
    RangeStats* stats = nullptr;
    std::vector<std::string> headers;
    bool hasResult = false;
    RangeResult result = RangeResult::Ok;
    bool opened = false;

    virtual ~Exchange() = default;
    virtual bool Open(long code) = 0;           // the final response's headers are in
    virtual bool Body(const uint8_t* p, size_t n) = 0;

    bool Stop(RangeResult r) {
        if (!hasResult) {
            hasResult = true;
            result = r;
        }
        return false;
    }

    size_t Header(const char* data, size_t n) {
        std::string line(data, n);
        if (line.compare(0, 5, "HTTP/") == 0) {
            headers.clear();
            return n;
        }
        if (line != "\r\n" && line != "\n") {
            headers.push_back(std::move(line));
            return n;
        }
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return n;
        std::string location;
        if (code >= 300 && code < 400 && HeaderValue(headers, "location:", location))
            return n;  // followed by the library
        if (code == 404 || code == 410)
            return Stop(RangeResult::Missing) ? n : 0;
        if (!Open(code))
            return 0;
        opened = true;
        return n;
    }

    size_t Write(const char* data, size_t n) {
        if (!opened)
            return n;  // body of a redirect
        stats->LineBytes += static_cast<int64_t>(n);
        if ((*aborted && (*aborted)()) || !TakeDownloadBytes(n, *aborted))
            return Stop(RangeResult::Cancelled) ? n : 0;
        return Body(reinterpret_cast<const uint8_t*>(data), n) ? n : 0;
    }

    RangeResult Perform() {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t k, void* u) -> size_t {
            auto* x = static_cast<Exchange*>(u);
            try {
                return x->Header(d, s * k);
            } catch (...) {
                x->Stop(RangeResult::Failed);
                return 0;
            }
        });
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t k, void* u) -> size_t {
            auto* x = static_cast<Exchange*>(u);
            try {
                return x->Write(d, s * k);
            } catch (...) {
                x->Stop(RangeResult::Failed);
                return 0;
            }
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (*aborted) {
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION,
                             +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                                 auto* x = static_cast<Exchange*>(u);
                                 try {
                                     if ((*x->aborted)()) {
                                         x->Stop(RangeResult::Cancelled);
                                         return 1;
                                     }
                                 } catch (...) {
                                     x->Stop(RangeResult::Failed);
                                     return 1;
                                 }
                                 return 0;
                             });
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        }
        ++stats->Requests;
        CURLcode rc = curl_easy_perform(easy);
        if (hasResult)
            return result;
        if (rc != CURLE_OK || !opened)
            return RangeResult::Failed;
        return Finish();
    }
    virtual RangeResult Finish() = 0;  // the body has ended without an error
};

struct SmallExchange : Exchange {
    size_t maxBytes = 0;
    std::string* body = nullptr;

    bool Open(long code) override {
        if (code != 200)
            return Stop(RangeResult::Failed);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > static_cast<curl_off_t>(maxBytes))
            return Stop(RangeResult::Refused);
        return true;
    }
    bool Body(const uint8_t* p, size_t n) override {
        if (body->size() + n > maxBytes)
            return Stop(RangeResult::Refused);
        body->append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    RangeResult Finish() override { return RangeResult::Ok; }
};

// One request for several ranges: checks and parses the answer, a single part
// or multipart/byteranges, and hands the asked bytes to the sink.
struct RangeExchange : Exchange {
    const std::vector<ByteRange>* asked = nullptr;
    std::vector<bool> complete;
    int64_t fileSize = 0;
    const RangeSink* sink = nullptr;
    const RangeProgress* progress = nullptr;

    bool multipart = false;
    std::string delimiter;  // "--" + boundary

    // The part being received.
    bool inPart = false;
    int64_t partFirst = 0, partLength = 0, partDone = 0;
    std::vector<size_t> covered;  // asked ranges that lie wholly inside it

    enum class State { Preamble, PartHeaders, PartBody, AfterBody, Epilogue } state = State::Preamble;
    std::string line;
    size_t framing = 0;
    std::vector<std::string> partHeaders;

    bool Open(long code) override {
        if (code == 200 || code == 416)
            return Stop(RangeResult::Refused);
        if (code != 206)
            return Stop(RangeResult::Failed);
        std::string type;
        if (HeaderValue(headers, "content-type:", type) && StartsWithNoCase(type, "multipart/byteranges")) {
            std::string lower = LowerAscii(type);
            size_t b = lower.find("boundary=");
            if (b == std::string::npos)
                return Stop(RangeResult::Lied);
            std::string boundary = type.substr(b + 9);
            size_t semi = boundary.find(';');
            if (semi != std::string::npos)
                boundary.resize(semi);
            boundary = TrimBlanks(boundary);
            if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
                boundary = boundary.substr(1, boundary.size() - 2);
            if (boundary.empty() || boundary.size() > 70)
                return Stop(RangeResult::Lied);
            multipart = true;
            stats->MultiPart = true;
            delimiter = "--" + boundary;
            return true;
        }
        std::string value;
        if (!HeaderValue(headers, "content-range:", value))
            return Stop(RangeResult::Lied);
        if (!BeginPart(value))
            return false;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && length != partLength)
            return Stop(RangeResult::Lied);
        return true;
    }

    bool BeginPart(const std::string& contentRange) {
        int64_t first, last, total;
        if (!ParseContentRange(contentRange, first, last, total) || total != fileSize || last >= fileSize)
            return Stop(RangeResult::Lied);
        covered.clear();
        for (size_t i = 0; i < asked->size(); ++i) {
            const ByteRange& r = (*asked)[i];
            if (!complete[i] && r.Start >= first && r.End() - 1 <= last)
                covered.push_back(i);
        }
        if (covered.empty())
            return Stop(RangeResult::Lied);  // not one of the ranges asked for
        inPart = true;
        partFirst = first;
        partLength = last - first + 1;
        partDone = 0;
        return true;
    }

    bool PartBytes(const uint8_t* p, size_t n) {
        int64_t from = partFirst + partDone, to = from + static_cast<int64_t>(n);
        for (size_t i : covered) {
            const ByteRange& r = (*asked)[i];
            int64_t a = std::max(from, r.Start), b = std::min(to, r.End());
            if (a >= b)
                continue;
            if (!(*sink)(a, p + (a - from), static_cast<size_t>(b - a)))
                return Stop(RangeResult::SinkFailed);
            stats->PayloadBytes += b - a;
        }
        partDone += static_cast<int64_t>(n);
        if (partDone == partLength) {
            for (size_t i : covered)
                complete[i] = true;
            inPart = false;
        }
        if (*progress && (*progress)(stats->PayloadBytes))
            return Stop(RangeResult::Cancelled);
        return true;
    }

    bool Body(const uint8_t* p, size_t n) override {
        if (!multipart) {
            if (!inPart || static_cast<int64_t>(n) > partLength - partDone)
                return Stop(RangeResult::Lied);  // more bytes than the Content-Range holds
            return PartBytes(p, n);
        }
        while (n > 0) {
            if (state == State::Epilogue)
                return true;
            if (state == State::PartBody) {
                size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), partLength - partDone));
                if (!PartBytes(p, take))
                    return false;
                p += take;
                n -= take;
                if (!inPart) {
                    state = State::AfterBody;
                    framing = 0;
                }
                continue;
            }
            char c = static_cast<char>(*p++);
            --n;
            if (++framing > kMaxFraming)
                return Stop(RangeResult::Lied);
            line += c;
            if (c != '\n')
                continue;
            std::string l = TrimLine(line);
            line.clear();
            if (!FramingLine(l))
                return false;
        }
        return true;
    }

    bool FramingLine(const std::string& l) {
        switch (state) {
        case State::Preamble:
        case State::AfterBody:
            if (l == delimiter) {
                state = State::PartHeaders;
                partHeaders.clear();
            } else if (l == delimiter + "--") {
                state = State::Epilogue;
            } else if (state == State::AfterBody && !l.empty()) {
                return Stop(RangeResult::Lied);  // the body ran on past its Content-Range
            }
            return true;
        case State::PartHeaders: {
            if (!l.empty()) {
                partHeaders.push_back(l);
                return true;
            }
            std::string value;
            if (!HeaderValue(partHeaders, "content-range:", value))
                return Stop(RangeResult::Lied);
            if (!BeginPart(value))
                return false;
            state = State::PartBody;
            return true;
        }
        default:
            return true;
        }
    }

    RangeResult Finish() override {
        if (multipart ? state != State::Epilogue : inPart)
            return RangeResult::Failed;  // the body ended early
        return RangeResult::Ok;
    }
};

}  // namespace

const char* RangeResultText(RangeResult r) {
    switch (r) {
    case RangeResult::Ok: return "ok";
    case RangeResult::NoInternet: return "no Internet handle";
    case RangeResult::Missing: return "not on the server";
    case RangeResult::Refused: return "the server does not serve ranges";
    case RangeResult::Lied: return "the server answered other ranges than asked";
    case RangeResult::Failed: return "the transfer failed";
    case RangeResult::Cancelled: return "cancelled";
    case RangeResult::SinkFailed: return "the local file could not be written";
    }
    return "?";
}

bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
    if (!StartsWithNoCase(value, "bytes"))
        return false;
    size_t i = 5;
    if (i >= value.size() || value[i] != ' ')
        return false;
    while (i < value.size() && value[i] == ' ')
        ++i;
    if (!ParseNumber(value, i, first) || i >= value.size() || value[i++] != '-')
        return false;
    if (!ParseNumber(value, i, last) || i >= value.size() || value[i++] != '/')
        return false;
    if (!ParseNumber(value, i, total) || i != value.size())
        return false;
    return first <= last && last < total;
}

struct TRangeClient::Impl {
    CURL* easy = nullptr;
    TDownloadAbortCheck aborted;
};

TRangeClient::TRangeClient(TDownloadAbortCheck aborted) : impl_(new Impl) {
    impl_->aborted = std::move(aborted);
    if (InternetIsOpen())
        impl_->easy = curl_easy_init();
}

TRangeClient::~TRangeClient() {
    if (impl_->easy)
        curl_easy_cleanup(impl_->easy);
    delete impl_;
}

RangeResult TRangeClient::FetchSmall(const std::string& url, size_t maxBytes, std::string& body) {
    if (!impl_->easy)
        return RangeResult::NoInternet;
    body.clear();
    curl_easy_reset(impl_->easy);
    SetRequestOptions(impl_->easy, url);
    SmallExchange x;
    x.easy = impl_->easy;
    x.aborted = &impl_->aborted;
    x.stats = &stats_;
    x.maxBytes = maxBytes;
    x.body = &body;
    RangeResult r = x.Perform();
    if (r != RangeResult::Ok)
        body.clear();
    return r;
}

RangeResult TRangeClient::FetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, int64_t fileSize,
                                      const RangeSink& sink, const RangeProgress& progress, size_t maxPerRequest) {
    if (!impl_->easy)
        return RangeResult::NoInternet;
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].Length <= 0 || ranges[i].Start < 0 || ranges[i].End() > fileSize ||
            (i > 0 && ranges[i].Start < ranges[i - 1].End()))
            return RangeResult::Failed;  // the caller's plan is wrong; nothing to ask a server
    size_t perRequest = maxPerRequest == 0 ? 1 : maxPerRequest;
    std::vector<ByteRange> remaining = ranges;
    while (!remaining.empty()) {
        std::vector<ByteRange> batch(remaining.begin(),
                                     remaining.begin() + static_cast<std::ptrdiff_t>(std::min(perRequest, remaining.size())));
        std::string header;
        for (const auto& r : batch) {
            if (!header.empty())
                header += ',';
            header += std::to_string(r.Start) + "-" + std::to_string(r.End() - 1);
        }
        curl_easy_reset(impl_->easy);
        SetRequestOptions(impl_->easy, url);
        curl_easy_setopt(impl_->easy, CURLOPT_RANGE, header.c_str());
        RangeExchange x;
        x.easy = impl_->easy;
        x.aborted = &impl_->aborted;
        x.stats = &stats_;
        x.asked = &batch;
        x.complete.assign(batch.size(), false);
        x.fileSize = fileSize;
        x.sink = &sink;
        x.progress = &progress;
        RangeResult r = x.Perform();
        if (r != RangeResult::Ok)
            return r;

        std::vector<ByteRange> left;
        for (size_t i = 0; i < batch.size(); ++i)
            if (!x.complete[i])
                left.push_back(batch[i]);
        if (left.size() == batch.size())
            return RangeResult::Lied;  // a whole answer without one asked range
        // A server that answers only part of a request of several ranges
        // (usually only the first) gets the rest one by one.
        if (!left.empty() && !x.multipart)
            perRequest = 1;
        left.insert(left.end(), remaining.begin() + static_cast<std::ptrdiff_t>(batch.size()), remaining.end());
        remaining = std::move(left);
    }
    return RangeResult::Ok;
}
