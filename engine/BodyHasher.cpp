#include "engine/BodyHasher.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "engine/Crypto.h"
#include "platform/FileIo.h"

namespace {
constexpr int64_t kWakePiece = 256 * 1024;
}  // namespace

struct TBodyHasher::TJob {
    std::string Path;
    int Fd = -1;
    int64_t Written = 0;  // bytes the file holds so far
    int64_t Announced = 0;  // Written when the thread was last woken for the job
    int64_t Final = -1;   // the whole body's length, once it ended
    int64_t Hashed = 0;
    bool Busy = false;     // the thread reads it, outside the lock
    bool Dropped = false;  // let go while busy: the thread removes it
    bool Done = false;
    bool Failed = false;
    TSha256 Sha;
    std::string Digest;

    ~TJob() {
        if (Fd >= 0)
            close(Fd);
    }
};

TBodyHasher::TBodyHasher() = default;

TBodyHasher::~TBodyHasher() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int TBodyHasher::Begin(const std::string& Path) {
    auto job = std::make_unique<TJob>();
    job->Path = Path;
    std::lock_guard<std::mutex> lk(mutex_);
    // The thread starts with the first body: a pass whose bodies are all
    // hashed as they are written needs none.
    if (!thread_.joinable())
        thread_ = std::thread([this] { Loop(); });
    int id = next_++;
    jobs_[id] = std::move(job);
    return id;
}

void TBodyHasher::Grown(int Job, int64_t Size) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = jobs_.find(Job);
        if (it == jobs_.end() || Size <= it->second->Written)
            return;
        it->second->Written = Size;
        // The thread is woken for a piece worth a wake-up (the writer hands
        // over a few KB at a time); the rest comes with End.
        if (Size - it->second->Announced < kWakePiece)
            return;
        it->second->Announced = Size;
    }
    work_.notify_one();
}

void TBodyHasher::End(int Job, int64_t Size) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = jobs_.find(Job);
        if (it == jobs_.end())
            return;
        it->second->Final = Size;
        if (Size > it->second->Written)
            it->second->Written = Size;
    }
    work_.notify_one();
}

std::string TBodyHasher::Digest(int Job) {
    std::unique_lock<std::mutex> lk(mutex_);
    auto it = jobs_.find(Job);
    if (it == jobs_.end())
        return std::string();
    if (it->second->Final < 0) {
        lk.unlock();
        Drop(Job);  // never ended: no digest would come
        return std::string();
    }
    ready_.wait(lk, [&] { return it->second->Done || stop_; });
    std::string digest = it->second->Done && !it->second->Failed ? it->second->Digest : std::string();
    jobs_.erase(it);
    return digest;
}

void TBodyHasher::Drop(int Job) {
    std::unique_ptr<TJob> gone;  // its file is closed outside the lock
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = jobs_.find(Job);
    if (it == jobs_.end())
        return;
    if (it->second->Busy) {
        it->second->Dropped = true;
        return;
    }
    gone = std::move(it->second);
    jobs_.erase(it);
}

TBodyHasher::TJob* TBodyHasher::NextWork() {
    // The earliest job first: bodies are delivered in the order they began.
    for (auto& [id, job] : jobs_)
        if (!job->Done && !job->Dropped && (job->Hashed < job->Written || (job->Final >= 0 && job->Hashed >= job->Final)))
            return job.get();
    return nullptr;
}

void TBodyHasher::Loop() {
    constexpr size_t kPiece = 1 << 20;
    // Not cleared: only what is read into it is used.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        TJob* job = nullptr;
        work_.wait(lk, [&] { return stop_ || (job = NextWork()) != nullptr; });
        if (stop_) {
            ready_.notify_all();
            return;
        }
        if (job->Final >= 0 && job->Hashed >= job->Final) {
            job->Done = true;
            job->Failed = job->Failed || job->Hashed != job->Final;
            if (!job->Failed)
                job->Digest = job->Sha.Hex();
            if (job->Fd >= 0) {
                close(job->Fd);
                job->Fd = -1;
            }
            ready_.notify_all();
            continue;
        }
        job->Busy = true;
        const int64_t want = std::min<int64_t>(job->Written - job->Hashed, static_cast<int64_t>(kPiece));
        lk.unlock();
        bool failed = job->Failed;
        if (!failed && job->Fd < 0) {
            job->Fd = open(job->Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            failed = job->Fd < 0;
        }
        // A file shorter than the writer said gets no digest.
        failed = failed || !ReadAt(job->Fd, job->Hashed, buf.get(), static_cast<size_t>(want));
        if (!failed)
            job->Sha.Update(buf.get(), static_cast<size_t>(want));
        lk.lock();
        job->Busy = false;
        if (failed) {
            // Nothing more to read: the job ends without a digest as soon as
            // its body ends.
            job->Failed = true;
            job->Hashed = job->Written;
        } else {
            job->Hashed += want;
        }
        if (job->Dropped) {
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
                if (it->second.get() == job) {
                    jobs_.erase(it);
                    break;
                }
        }
    }
}
