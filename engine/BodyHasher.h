#pragma once
// SHA-256 of bodies as they stream into their temporary files, on a thread of
// its own: the thread that receives and writes the bodies of every connection
// is then not held up by the hashing, and the digest of a body is ready about
// when its last bytes are written. The hasher reads what has been written
// back from the file (from the page cache), so the writer hands over no data,
// only how far the file has grown.
//
// Threads: every call may come from any thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TBodyHasher {
public:
    TBodyHasher();  // the thread starts with the first body
    // Stops the thread; a body not yet hashed gets no digest.
    ~TBodyHasher();
    TBodyHasher(const TBodyHasher&) = delete;
    TBodyHasher& operator=(const TBodyHasher&) = delete;

    // A body being written to Path (from its first byte; a resumed body's
    // earlier part is in the file already). Returns the job's number.
    int Begin(const std::string& Path);
    // The first Size bytes of the file are written.
    void Grown(int Job, int64_t Size);
    // The body is whole at Size bytes.
    void End(int Job, int64_t Size);
    // Blocks until the body is hashed; its digest as 64 lower-case
    // hexadecimal digits, or "" when the file could not be read (or the job
    // is unknown or was dropped). The job is gone afterwards.
    std::string Digest(int Job);
    // The body will not be asked for (a failed or dropped attempt).
    void Drop(int Job);

private:
    struct TJob;
    void Loop();
    TJob* NextWork();  // under mutex_

    std::mutex mutex_;
    std::condition_variable work_;   // the thread waits here for bytes
    std::condition_variable ready_;  // callers of Digest wait here
    std::map<int, std::unique_ptr<TJob>> jobs_;
    int next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};
