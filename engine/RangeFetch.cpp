#include "engine/RangeFetch.h"
#include "engine/RateLimit.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <curl/curl.h>

#include "engine/HttpTransfer.h"
#include "engine/RangeAnswer.h"
#include "platform/AsciiCase.h"

namespace {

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

    // Sets the callbacks of the exchange on its handle; the request counts
    // from here.
    void Prepare() {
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
    }
    // The result, once the handle's transfer has ended with rc.
    RangeResult Done(CURLcode rc) {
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
    const RangeProgress* progress = nullptr;
    RangeSink counted;  // the caller's sink, with the bytes counted
    std::optional<TRangeAnswer> answer;

    // Before Prepare: the request's ranges of a file of fileSize bytes.
    void Ask(const std::vector<ByteRange>& ranges, int64_t fileSize, const RangeSink& sink) {
        counted = [this, &sink](int64_t offset, const uint8_t* data, size_t n) {
            if (!sink(offset, data, n))
                return false;
            stats->PayloadBytes += static_cast<int64_t>(n);
            return true;
        };
        answer.emplace(ranges, fileSize, counted);
    }
    bool Complete(size_t i) const { return answer->Complete()[i]; }
    bool Multipart() const { return answer->Multipart(); }

    bool Open(long code) override {
        if (code == 200 || code == 416)
            return Stop(RangeResult::Refused);
        if (code != 206)
            return Stop(RangeResult::Failed);
        std::string type;
        if (HeaderValue(headers, "content-type:", type) && StartsWithNoCase(type, "multipart/byteranges")) {
            RangeResult r = answer->OpenMultipart(type);
            if (r != RangeResult::Ok)
                return Stop(r);
            stats->MultiPart = true;
            return true;
        }
        std::string value;
        if (!HeaderValue(headers, "content-range:", value))
            return Stop(RangeResult::Lied);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        RangeResult r = answer->OpenSingle(value, static_cast<int64_t>(length));
        return r == RangeResult::Ok || Stop(r);
    }

    bool Body(const uint8_t* p, size_t n) override {
        RangeResult r = answer->Body(p, n);
        if (r != RangeResult::Ok)
            return Stop(r);
        if (*progress && (*progress)(stats->PayloadBytes))
            return Stop(RangeResult::Cancelled);
        return true;
    }

    RangeResult Finish() override { return answer->Finish(); }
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

// The client's transfers share one multi handle, and with it the
// connections: the second request to a host goes out on the connection the
// first one left open, and requests made at once go out on connections of
// their own.
struct TRangeClient::Impl {
    CURLM* multi = nullptr;
    std::vector<CURL*> idle;  // handles not in a transfer
    size_t busy = 0;          // handles in a transfer, at most `connections`
    size_t connections = 1;
    TDownloadAbortCheck aborted;

    // A handle for one more transfer, reset; null when `connections` are
    // in use.
    CURL* Take() {
        if (busy >= connections)
            return nullptr;
        CURL* easy = nullptr;
        if (!idle.empty()) {
            easy = idle.back();
            idle.pop_back();
            curl_easy_reset(easy);
        } else {
            easy = curl_easy_init();
        }
        if (easy)
            ++busy;
        return easy;
    }
    // False when the transfer could not be begun (the handle is idle again).
    bool Begin(Exchange& x) {
        x.Prepare();
        if (curl_multi_add_handle(multi, x.easy) == CURLM_OK)
            return true;
        idle.push_back(x.easy);
        --busy;
        return false;
    }
    void End(CURL* easy) {
        curl_multi_remove_handle(multi, easy);
        idle.push_back(easy);
        --busy;
    }
    // Drives the transfers begun until at least one has ended, calling
    // ended(handle, code) for each that has, or until woke() says true. False
    // when the abort check says stop.
    template <class Ended, class Woke>
    bool Run(Ended ended, Woke woke) {
        for (;;) {
            int running = 0;
            curl_multi_perform(multi, &running);
            bool any = false;
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &queued))
                if (m->msg == CURLMSG_DONE) {
                    any = true;
                    ended(m->easy_handle, m->data.result);
                }
            if (any || woke())
                return true;
            if (aborted && aborted())
                return false;
            curl_multi_poll(multi, nullptr, 0, 250, nullptr);
        }
    }
};

TRangeClient::TRangeClient(TDownloadAbortCheck aborted, int connections) : impl_(new Impl) {
    impl_->aborted = std::move(aborted);
    impl_->connections = static_cast<size_t>(std::max(1, connections));
    if (InternetIsOpen())
        impl_->multi = curl_multi_init();
}

TRangeClient::~TRangeClient() {
    for (CURL* easy : impl_->idle)
        curl_easy_cleanup(easy);
    if (impl_->multi)
        curl_multi_cleanup(impl_->multi);
    delete impl_;
}

RangeResult TRangeClient::FetchSmall(const std::string& url, size_t maxBytes, std::string& body) {
    body.clear();
    CURL* easy = impl_->multi ? impl_->Take() : nullptr;
    if (!easy)
        return RangeResult::NoInternet;
    SetRequestOptions(easy, url);
    SmallExchange x;
    x.easy = easy;
    x.aborted = &impl_->aborted;
    x.stats = &stats_;
    x.maxBytes = maxBytes;
    x.body = &body;
    if (!impl_->Begin(x))
        return RangeResult::Failed;
    RangeResult r = RangeResult::Cancelled;
    impl_->Run([&](CURL*, CURLcode rc) { r = x.Done(rc); }, [] { return false; });
    impl_->End(easy);
    if (r != RangeResult::Ok)
        body.clear();
    return r;
}

RangeResult TRangeClient::FetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, int64_t fileSize,
                                      const RangeSink& sink, const RangeProgress& progress, size_t maxPerRequest) {
    if (!impl_->multi)
        return RangeResult::NoInternet;
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].Length <= 0 || ranges[i].Start < 0 || ranges[i].End() > fileSize ||
            (i > 0 && ranges[i].Start < ranges[i - 1].End()))
            return RangeResult::Failed;  // the caller's plan is wrong; nothing to ask a server
    size_t perRequest = maxPerRequest == 0 ? 1 : maxPerRequest;

    // Requests of up to perRequest ranges each, front to back, as many at
    // once as the client has connections; a request's ranges the answer left
    // out are asked for again. The first request goes alone until its answer
    // shows how the server takes several ranges: were they all sent at once
    // to a server that answers several with the whole file, each would
    // bring part of it over the line before being cut short.
    struct Request {
        std::vector<ByteRange> batch;
        RangeExchange x;
        size_t connections = 1;  // the client's when the request began
    };
    std::vector<ByteRange> pending(ranges.rbegin(), ranges.rend());  // the next one last
    auto putBack = [&](const std::vector<ByteRange>& again) {
        pending.insert(pending.end(), again.begin(), again.end());
        std::sort(pending.begin(), pending.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.Start > b.Start; });
    };
    std::vector<std::unique_ptr<Request>> running;
    bool known = perRequest == 1;  // how the server answers several ranges
    auto learn = [&](const Request& q) {
        known = true;
        // Several ranges answered with one part, or refused.
        const RangeExchange& x = q.x;
        if (q.batch.size() > 1 && ((x.opened && !x.Multipart()) || (x.hasResult && x.result == RangeResult::Refused)))
            perRequest = 1;
    };
    auto stopAll = [&] {
        for (auto& q : running)
            impl_->End(q->x.easy);
        running.clear();
    };
    while (!pending.empty() || !running.empty()) {
        while (!pending.empty() && (known || running.empty())) {
            CURL* easy = impl_->Take();
            if (!easy)
                break;
            auto q = std::make_unique<Request>();
            while (!pending.empty() && q->batch.size() < perRequest) {
                q->batch.push_back(pending.back());
                pending.pop_back();
            }
            std::string header;
            for (const auto& r : q->batch) {
                if (!header.empty())
                    header += ',';
                header += std::to_string(r.Start) + "-" + std::to_string(r.End() - 1);
            }
            SetRequestOptions(easy, url);
            curl_easy_setopt(easy, CURLOPT_RANGE, header.c_str());  // copied by the library
            RangeExchange& x = q->x;
            x.easy = easy;
            x.aborted = &impl_->aborted;
            x.stats = &stats_;
            x.progress = &progress;
            x.Ask(q->batch, fileSize, sink);
            if (!impl_->Begin(x)) {
                stopAll();
                return RangeResult::Failed;
            }
            q->connections = impl_->connections;
            running.push_back(std::move(q));
        }
        if (running.empty())
            return RangeResult::NoInternet;  // not one handle could be made

        RangeResult failed = RangeResult::Ok;
        bool more = impl_->Run([&](CURL* easy, CURLcode rc) {
            auto it = std::find_if(running.begin(), running.end(), [&](auto& q) { return q->x.easy == easy; });
            if (it == running.end() || failed != RangeResult::Ok)
                return;
            std::unique_ptr<Request> q = std::move(*it);
            running.erase(it);
            impl_->End(easy);
            if (!known)
                learn(*q);
            RangeResult r = q->x.Done(rc);
            if (r == RangeResult::Failed && !q->x.opened && q->connections > 1 &&
                (rc == CURLE_COULDNT_CONNECT || rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR ||
                 rc == CURLE_SEND_ERROR)) {
                // Turned away before any answer (refused, reset, closed
                // without a word): a server that takes fewer connections
                // from one client (the map came, so it takes one). Go on
                // with those it serves now; once a request made with one
                // connection is turned away, that is a failure.
                impl_->connections = std::min(impl_->connections, std::max<size_t>(1, running.size()));
                putBack(q->batch);
                return;
            }
            if (r == RangeResult::Refused && q->batch.size() > 1) {
                // Many servers serve one range a request but answer several
                // with the whole file (nginx's max_ranges, Apache's
                // MaxRanges, object stores) or with 416: the ranges are
                // asked for again, one by one. Only a refused single range
                // means that the server ignores ranges.
                perRequest = 1;
                putBack(q->batch);
                return;
            }
            if (r != RangeResult::Ok) {
                failed = r;
                return;
            }
            std::vector<ByteRange> left;
            for (size_t i = 0; i < q->batch.size(); ++i)
                if (!q->x.Complete(i))
                    left.push_back(q->batch[i]);
            if (left.size() == q->batch.size()) {
                failed = RangeResult::Lied;  // a whole answer without one asked range
                return;
            }
            // A server that answers only part of a request of several ranges
            // (usually only the first) gets the rest one by one.
            if (!left.empty() && !q->x.Multipart())
                perRequest = 1;
            putBack(left);
        }, [&] {
            // The first answer's headers are in: the others may go.
            if (known || running.empty() || !(running.front()->x.opened || running.front()->x.hasResult))
                return false;
            learn(*running.front());
            return true;
        });
        if (!more)
            failed = RangeResult::Cancelled;
        if (failed != RangeResult::Ok) {
            stopAll();
            return failed;
        }
    }
    return RangeResult::Ok;
}
