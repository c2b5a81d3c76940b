/*
 * Keeps the scan's shared globals in atomics (the last carved MOV start, the reader's completed
 * plan, the main window, the found-file store), each stored and loaded whole.
 */
#include "Carve/ScanThreads.h"

#include <atomic>

#include "FoundFiles/FoundFileStore.h"

std::atomic<uint64_t> LastCarvedMovStart{~uint64_t{0}};
std::atomic<uint32_t> ReaderCompletedPlan{0};

namespace {
std::atomic<UiTargetId> g_mainWindow{0};
std::atomic<FoundFileStore*> g_store{nullptr};
}  // namespace

void SetScanMainWindow(UiTargetId target) { g_mainWindow.store(target); }
UiTargetId GetScanMainWindow() { return g_mainWindow.load(); }
void SetScanStore(FoundFileStore* store) { g_store.store(store); }
FoundFileStore* GetScanStore() { return g_store.load(); }

void SetScanState(ScanState& state, uint32_t value) {
  state.store(value);
  // The read ring is woken after every store so that a thread waiting on it sees the new state.
  WakeReadRing();
}
