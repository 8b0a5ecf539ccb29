/*
 * Lists each thread in the registry from construction until its destructor starts.
 */
#include "core/SmartThreads.h"

#include "core/SmartThreadRegistry.h"

TSmartThread::TSmartThread() {
    RegisterThread(this);
}

TSmartThread::~TSmartThread() {
    UnregisterThread(this);
}
