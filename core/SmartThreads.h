#pragma once
// TSmartThread: the thread class plus an entry in the process-wide thread
// registry for the whole life of the object, from before its thread can
// first run until its destruction begins. Base of the RDO connection's
// message-loop and query threads.
//
// Like every TThread it is created suspended: call Start() at the end of the
// most-derived constructor (once the fields the thread uses are set) or
// right after construction. A subclass supplies Execute and may override
// DoTerminate; its destructor stops the thread first (TerminateAndWait())
// when Execute uses the subclass's fields.
#include "core/Thread.h"

class TSmartThread : public TThread {
public:
    TSmartThread();
    // Leaves the registry, then TThread's destructor stops and waits for a
    // thread that still runs.
    ~TSmartThread() override;

protected:
    void Execute() override = 0;
};
