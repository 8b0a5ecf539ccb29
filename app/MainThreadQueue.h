#pragma once
// Hands the calls that workers queue for the main thread (engine
// notifications, joined calls) to Qt's event loop.

// Takes the program's reference on the call queue; once a QApplication
// exists, a queued call posts one drain onto the application object.
void InitMainThreadQueue();
// Drops the program's reference; calls are no longer posted to Qt (a main
// thread that waits for a worker drains them itself).
void DoneMainThreadQueue();
