#include "engine/BodyWriter.h"

#include <cerrno>
#include <unistd.h>

#include "engine/Crypto.h"

namespace {
// Buffers kept for reuse: enough for the chunks of a few bodies in flight.
constexpr size_t kMaxSpare = 8;
// Pieces of a body are gathered into chunks of up to this size.
constexpr size_t kChunkBytes = 256 * 1024;
}

TBodyWriter::TBodyWriter() {
    try {
        for (TLane& lane : lanes_)
            lane.Thread = std::thread([this, &lane] { Loop(lane); });
    } catch (...) {
        Stop();  // the lanes that did start, before the error goes on
        throw;
    }
}

TBodyWriter::~TBodyWriter() { Stop(); }

void TBodyWriter::Stop() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    for (TLane& lane : lanes_) {
        lane.Work.notify_all();
        if (lane.Thread.joinable())
            lane.Thread.join();
    }
}

int TBodyWriter::Begin(int Fd, TSha256* Sha) {
    std::lock_guard<std::mutex> lk(mutex_);
    int job = nextJob_++;
    // The lane with the fewest bodies open.
    int open[kLanes] = {};
    for (auto& [id, other] : jobs_)
        ++open[other.Lane];
    int lane = 0;
    for (int i = 1; i < kLanes; ++i)
        if (open[i] < open[lane])
            lane = i;
    jobs_.emplace(job, TJob{Fd, Sha, lane});
    return job;
}

bool TBodyWriter::Put(int Job, const char* Data, size_t N) {
    std::vector<char> buffer;
    int fd;
    TLane* lane;  // the body's, for all its pieces
    {
        std::unique_lock<std::mutex> lk(mutex_);
        auto it = jobs_.find(Job);
        if (it == jobs_.end())
            return false;
        TJob& job = it->second;  // stays put while other jobs come and go
        // Room for it, unless nothing waits (a chunk bigger than the bound
        // still goes, alone).
        done_.wait(lk, [&] { return job.Failed || queuedBytes_ == 0 || queuedBytes_ + N <= kMaxQueuedBytes; });
        if (job.Failed)
            return false;
        if (N == 0)
            return true;
        fd = job.Fd;
        lane = &lanes_[job.Lane];
        // Small pieces of one body in a row (what one turn of the receiving
        // loop brings) go into one chunk: one write for many.
        std::deque<TChunk>& queue = lane->Queue;
        if (!queue.empty() && queue.back().Job == Job && queue.back().Data.size() + N <= kChunkBytes) {
            queue.back().Data.insert(queue.back().Data.end(), Data, Data + N);
            queuedBytes_ += N;
            return true;
        }
        queuedBytes_ += N;
        ++job.Queued;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    try {
        buffer.reserve(kChunkBytes);
        buffer.assign(Data, Data + N);  // outside the lock: the writes go on meanwhile
        std::lock_guard<std::mutex> lk(mutex_);
        lane->Queue.push_back(TChunk{Job, fd, std::move(buffer)});
    } catch (...) {
        // Out of memory: the piece is not queued, so it is not counted
        // either (End would wait for it for ever), and the body is lost.
        std::lock_guard<std::mutex> lk(mutex_);
        TJob& job = jobs_[Job];
        --job.Queued;
        job.Failed = true;
        queuedBytes_ -= N;
        done_.notify_all();
        throw;
    }
    lane->Work.notify_one();
    return true;
}

bool TBodyWriter::HasRoom(size_t N) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (queuedBytes_ == 0 || queuedBytes_ + N <= kMaxQueuedBytes)
        return true;
    roomWanted_ = true;
    return false;
}

void TBodyWriter::OnRoom(std::function<void()> Wake) {
    std::lock_guard<std::mutex> lk(mutex_);
    wake_ = std::move(Wake);
}

bool TBodyWriter::End(int Job) {
    std::unique_lock<std::mutex> lk(mutex_);
    auto it = jobs_.find(Job);
    if (it == jobs_.end())
        return false;
    TJob& job = it->second;
    done_.wait(lk, [&] { return job.Queued == 0; });
    bool ok = !job.Failed;
    jobs_.erase(Job);
    return ok;
}

void TBodyWriter::Loop(TLane& Lane) {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        Lane.Work.wait(lk, [&] { return stop_ || !Lane.Queue.empty(); });
        if (Lane.Queue.empty())
            return;  // stopping, and nothing is left to write
        TChunk chunk = std::move(Lane.Queue.front());
        Lane.Queue.pop_front();
        const TJob& owner = jobs_[chunk.Job];
        bool failed = owner.Failed;
        TSha256* sha = owner.Sha;
        lk.unlock();
        // After a failed write the rest of that body is dropped.
        size_t off = 0;
        while (!failed && off < chunk.Data.size()) {
            ssize_t w = write(chunk.Fd, chunk.Data.data() + off, chunk.Data.size() - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                failed = true;
            else
                off += static_cast<size_t>(w);
        }
        // Pieces are written, and so hashed, in the order they were put.
        if (!failed && sha) {
            try {
                sha->Update(chunk.Data.data(), chunk.Data.size());
            } catch (...) {
                failed = true;
            }
        }
        lk.lock();
        TJob& job = jobs_[chunk.Job];
        job.Failed = job.Failed || failed;
        --job.Queued;
        queuedBytes_ -= chunk.Data.size();
        if (spare_.size() < kMaxSpare) {
            chunk.Data.clear();
            try {
                spare_.push_back(std::move(chunk.Data));
            } catch (...) {
                // Out of memory: the buffer is not kept for reuse.
            }
        }
        done_.notify_all();
        // Half of the queue free again: not at each chunk, so that a held
        // back body goes on in a few big steps.
        if (roomWanted_ && queuedBytes_ <= kMaxQueuedBytes / 2) {
            roomWanted_ = false;
            if (wake_)
                wake_();
        }
    }
}
