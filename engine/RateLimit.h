#pragma once
// The engine's bandwidth cap: one budget of bytes per second shared by every
// transfer of the process (the one-connection downloads, the connections of
// the prefetcher and the range requests of files rebuilt from their blocks),
// so that their sum stays under it. Off (0) unless set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Bytes per second for all transfers together; 0 or less: no cap. Any thread.
void SetDownloadRateLimit(int64_t BytesPerSecond);
int64_t DownloadRateLimit();

// Called by a transfer for each piece of body it takes in: waits until the
// budget allows Bytes more (the wait is the time the piece would take at the
// cap, counted after those of every other transfer). Aborted is asked about
// every 50 ms of waiting; false when it said yes. Returns at once without a
// cap. Any thread.
bool TakeDownloadBytes(size_t Bytes, const std::function<bool()>& Aborted);

// The same budget for a transfer that must not block its thread (several
// transfers share it): grants Bytes now and returns the time at which they
// have arrived at the cap; the transfer holds them back until then. A time
// already past (or without a cap, the clock's epoch) lets them in at once.
// Any thread.
std::chrono::steady_clock::time_point ReserveDownloadBytes(size_t Bytes);

// A rate as curl's --limit-rate takes it: a whole or decimal number of bytes
// per second with an optional suffix K, M or G (either case, powers of 1024).
// False for anything else (empty, negative, an unknown suffix, overflow).
bool ParseRate(const std::string& Text, int64_t& BytesPerSecond);
