/*
 * Spreads one bytes-per-second budget over all callers. gNext is the time by which every byte
 * granted so far will have passed at the cap. Each reservation pushes gNext further by its own
 * share, so concurrent transfers queue behind one another. TakeDownloadBytes books a share and
 * then sleeps until its time, and SetDownloadRateLimit empties the queue.
 */
#include "engine/RateLimit.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gRate{0};
std::mutex gLock;
// The time at which the bytes granted so far have all "arrived" at the cap.
Clock::time_point gNext{};

}  // namespace

void SetDownloadRateLimit(int64_t BytesPerSecond) {
    std::lock_guard<std::mutex> lk(gLock);
    gRate.store(BytesPerSecond > 0 ? BytesPerSecond : 0);
    // Emptying the queue lets the next reservation start from now at the new rate, not behind
    // bookings made at the old one.
    gNext = Clock::time_point{};
}

int64_t DownloadRateLimit() { return gRate.load(); }

Clock::time_point ReserveDownloadBytes(size_t Bytes) {
    const int64_t rate = gRate.load();
    if (rate <= 0 || Bytes == 0)
        return Clock::time_point{};
    std::lock_guard<std::mutex> lk(gLock);
    const auto now = Clock::now();
    // An idle budget does not pile up: a pause earns no burst later.
    if (gNext < now)
        gNext = now;
    // Example: at 1000 bytes a second, 500 bytes push gNext 0.5 s past now. Another 500 booked at
    // once end 1 s past now.
    gNext += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(Bytes) / static_cast<double>(rate)));
    return gNext;
}

bool TakeDownloadBytes(size_t Bytes, const std::function<bool()>& Aborted) {
    const Clock::time_point until = ReserveDownloadBytes(Bytes);
    for (;;) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        if (Aborted && Aborted())
            return false;
        auto slice = until - now;
        // Sleeping at most 50 ms at a time keeps Aborted asked promptly during a long wait.
        if (slice > std::chrono::milliseconds(50))
            slice = std::chrono::milliseconds(50);
        std::this_thread::sleep_for(slice);
    }
}

bool ParseRate(const std::string& Text, int64_t& BytesPerSecond) {
    if (Text.empty() || Text.size() > 32)
        return false;
    size_t i = 0, digits = 0;
    bool dot = false;
    for (; i < Text.size(); ++i) {
        char c = Text[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.' && !dot)
            dot = true;
        else
            break;
    }
    if (digits == 0)
        return false;
    double mult = 1;
    if (i < Text.size()) {
        // A suffix must be the only character after the number: "12K" passes, while "12KB" and "12
        // K" fail.
        if (i + 1 != Text.size())
            return false;
        switch (Text[i]) {
        case 'k': case 'K': mult = 1024.0; break;
        case 'm': case 'M': mult = 1024.0 * 1024.0; break;
        case 'g': case 'G': mult = 1024.0 * 1024.0 * 1024.0; break;
        default: return false;
        }
    }
    // Example: "1.5K" gives 1.5 × 1024 = 1536. A fraction is cut off by the cast, so "2.9" gives
    // 2.
    double v = std::strtod(Text.substr(0, i).c_str(), nullptr) * mult;
    // Under a byte a second is no rate: taken as 0, it would lift the limit.
    if (!std::isfinite(v) || v >= 9.0e18 || (v > 0 && v < 1))
        return false;
    BytesPerSecond = static_cast<int64_t>(v);
    return true;
}
