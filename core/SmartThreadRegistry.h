#pragma once
// The process-wide registry of live TSmartThread objects, in the order of
// registration. It lives in libThreadRegistry.so: it is created when the
// library is loaded (before any module that makes threads starts) and freed
// when the library is unloaded (after them). Appends and removals come from
// different threads; the collection's own lock keeps them apart.
#include "core/Collection.h"

// Appends a thread; does nothing once the registry has ended.
void RegisterThread(TObject* thread);
// Removes a thread by identity (never frees it); does nothing once the
// registry has ended or when the thread is not listed.
void UnregisterThread(TObject* thread);

// The registry, or nullptr once it has ended. A walk by position holds its
// Lock() around the walk.
TLockableCollection* ThreadRegistry();

// The library's start and end. The program never calls them: loading and
// unloading the library does. Tests use them to see the registry end.
void InitThreadRegistry();
void DoneThreadRegistry();
