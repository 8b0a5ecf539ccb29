#include "app/MainThreadQueue.h"

#include "core/Threads.h"

#include <QCoreApplication>
#include <QMetaObject>

void InitMainThreadQueue() {
    InitJoinsWindow();
    // Runs on the worker that queued a call: it only posts the drain.
    SetJoinWakeHook([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { ServeJoinedCalls(); }, Qt::QueuedConnection);
    });
}

void DoneMainThreadQueue() {
    SetJoinWakeHook({});
    DoneJoinsWindow();
}
