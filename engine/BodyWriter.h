#pragma once
// Writes the bodies of big transfers on threads of their own. On a fast line
// the thread that receives every connection's data spent as much time
// copying it into the page cache as receiving it; with the writes here, the
// two run side by side. Each body goes to one of two lanes, a queue and a
// thread each, which keeps its writes in the order they were put; two bodies
// streaming at once (hashed as well as written, for a signed site) are
// written side by side. The bytes waiting are bounded, for all lanes
// together (Put waits for room). Engine-internal.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // until End. With Sha, each piece is also hashed into it once written
    // (the body's bytes are in memory here: nothing is read back); Sha is
    // the writer's until End. Returns the job's number.
    int Begin(int Fd, TSha256* Sha = nullptr);
    // Queues a copy of the bytes (pieces of one body put in a row share a
    // write, up to 256 KiB). False when an earlier write of the job has
    // failed (a full disk, a file-size limit): the body is lost. Waits for
    // room when the queue is full.
    bool Put(int Job, const char* Data, size_t N);
    // Whether Put of N bytes would queue them without waiting. When it would
    // wait, the writer calls the OnRoom function once half of the queue is
    // written (on its own thread): a caller that must not wait can hold its
    // bytes back until then.
    bool HasRoom(size_t N);
    void OnRoom(std::function<void()> Wake);
    // Waits until every write of the job is done and forgets the job: true
    // when all of them succeeded.
    bool End(int Job);

    // The most bytes waiting to be written at once.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;

private:
    struct TChunk {
        int Job;
        int Fd;
        std::vector<char> Data;
    };
    struct TJob {
        int Fd;
        TSha256* Sha = nullptr;
        int Lane = 0;
        int Queued = 0;
        bool Failed = false;
    };
    struct TLane {
        std::condition_variable Work;  // a chunk was queued, or stop
        std::deque<TChunk> Queue;
        std::thread Thread;
    };
    static constexpr int kLanes = 2;
    void Loop(TLane& Lane);
    void Stop();  // writes what is queued, then ends the lanes' threads

    std::mutex mutex_;
    std::condition_variable done_;   // a chunk was written
    TLane lanes_[kLanes];
    std::vector<std::vector<char>> spare_;  // buffers of written chunks, for reuse
    std::unordered_map<int, TJob> jobs_;
    size_t queuedBytes_ = 0;
    bool roomWanted_ = false;  // HasRoom said no since OnRoom's last call
    std::function<void()> wake_;
    int nextJob_ = 0;
    bool stop_ = false;
};
