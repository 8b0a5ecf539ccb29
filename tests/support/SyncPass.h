#pragma once
// A synchronisation pass in a test: started as the application starts one,
// with every notification kept, and the engine's call queue served until the
// pass has notified its end. For tests that link the engine.
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/Threads.h"
#include "engine/SyncTasks.h"
#include "engine/Synchro.h"
#include "tests/support/WaitFor.h"

namespace testsupport {

// One notification as it reached the application, with the task's byte
// counts at that moment.
struct TNote {
    TSyncTask* Sender = nullptr;
    int Kind = 0;
    std::string Text;
    int Arg1 = 0;
    int Arg2 = 0;
    int64_t Done = 0;
    int64_t Total = 0;
    int32_t MinutesLeft = 0;  // the task's time estimate, in minutes
};

// A notification handler that appends to notes.
inline TSyncNotifyEvent Recorder(std::vector<TNote>& notes) {
    return [&notes](TSyncTask* s, int kind, const std::string& text, int a1, int a2, bool& cancel) {
        notes.push_back({s, kind, text, a1, a2, s->DoneBytes, s->TotalBytes, s->HoursLeft * 60 + s->MinutesLeft});
        cancel = false;
    };
}

// Starts a pass from source into dest and serves the call queue until the
// run's end (kind 1) is the last notification in notes, which it appends
// to; a pass that has not ended within limit fails the test.
inline std::unique_ptr<TThreadedTask> RunPass(const std::string& source, const std::string& dest,
                                              std::vector<TNote>& notes,
                                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_ptr<TThreadedTask> task(StartSync(source, dest, 0, Recorder(notes), false));
    EXPECT_TRUE(WaitFor([&] { return !notes.empty() && notes.back().Kind == 1; }, limit,
                        [] { ServeJoinedCalls(); }))
        << "no end of the pass from " << source << " within " << limit.count() << " s";
    return task;
}

} // namespace testsupport
