/*
 * Keeps the registry behind an atomic pointer that a static object sets when the library loads and
 * clears when it unloads; the register and unregister calls forward to it and do nothing once it
 * is null.
 */
#include "core/SmartThreadRegistry.h"

#include <atomic>

namespace {

std::atomic<TLockableCollection*> gRegistry{nullptr};

// The library's start and end.
struct TRegistryModule {
    TRegistryModule() { InitThreadRegistry(); }
    ~TRegistryModule() { DoneThreadRegistry(); }
} gModule;

} // namespace

void InitThreadRegistry() {
    if (!gRegistry.load())
        gRegistry = new TLockableCollection(0, false);
}

void DoneThreadRegistry() {
    // Exchange empties the pointer before the delete, so later calls find null instead of a freed
    // registry.
    delete gRegistry.exchange(nullptr);
}

TLockableCollection* ThreadRegistry() {
    return gRegistry.load();
}

void RegisterThread(TObject* thread) {
    if (TLockableCollection* registry = gRegistry.load())
        registry->Add(thread);
}

void UnregisterThread(TObject* thread) {
    if (TLockableCollection* registry = gRegistry.load())
        registry->Delete(thread);  // OwnsItems is off: never frees
}
