#pragma once
// Writes the bodies of big transfers on a thread of its own. On a fast line
// the thread that receives every connection's data spent as much time
// copying it into the page cache as receiving it; with the writes here, the
// two run side by side. One queue and one thread keep each body's writes in
// the order they were put; the bytes waiting are bounded (Put waits for
// room). A body of a signed site is hashed as it is put, from the bytes at
// hand, so it is never read back. Engine-internal.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class TSha256;

class TBodyWriter {
public:
    TBodyWriter();
    // Writes what is queued, then stops.
    ~TBodyWriter();
    TBodyWriter(const TBodyWriter&) = delete;
    TBodyWriter& operator=(const TBodyWriter&) = delete;

    // A body to be written to Fd at its current offset, which stays open
    // until End. Returns the job's number. Hash: the SHA-256 of the bytes
    // put is formed as they are put. Put and End of a job run on one thread.
    int Begin(int Fd, bool Hash = false);
    // Queues a copy of the bytes. False when an earlier write of the job has
    // failed (a full disk, a file-size limit): the body is lost.
    bool Put(int Job, const char* Data, size_t N);
    // Waits until every write of the job is done and forgets the job: true
    // when all of them succeeded. Digest, for a job begun with Hash: the
    // body's SHA-256 (64 lower-case hexadecimal digits), else "".
    bool End(int Job, std::string* Digest = nullptr);

    // The most bytes waiting to be written at once.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;

private:
    struct TChunk {
        int Job = -1;
        int Fd = -1;
        std::vector<char> Data;
    };
    struct TJob {
        int Fd = -1;
        int Queued = 0;
        bool Failed = false;
        std::shared_ptr<TSha256> Sha;  // with Hash; fed by Put's thread
    };
    void Loop();

    std::mutex mutex_;
    std::condition_variable work_;   // a chunk was queued, or stop
    std::condition_variable done_;   // a chunk was written
    std::deque<TChunk> queue_;
    std::vector<std::vector<char>> spare_;  // buffers of written chunks, for reuse
    std::unordered_map<int, TJob> jobs_;
    size_t queuedBytes_ = 0;
    int nextJob_ = 0;
    bool stop_ = false;
    std::thread thread_;
};
