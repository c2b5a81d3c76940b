/*
 * Forwards the scan's calls to three tables of function pointers: the rebuilders, the recovery
 * hooks and the saved-scan hooks. Each table is held in a Seam that Set replaces and Get reads.
 * Every forwarding call fetches the current table once and checks both the table and the one entry
 * it needs. When either is null, the call does nothing or answers 0 or false. Under its own mutex,
 * the file also keeps the last save-failure text: each save start clears it, the saver writes it,
 * and the message code reads it back or falls back to a language text.
 */
#include "Carve/Scan/CarveSeams.h"

#include <mutex>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"

namespace {

Seam<const ScanRebuilders*> g_rebuilders{"ScanRebuilders", SeamSide::kEngine};
Seam<const ScanRecovery*> g_recovery{"ScanRecovery", SeamSide::kEngine};
Seam<const ScanSaves*> g_saves{"ScanSaves", SeamSide::kEngine};

}  // namespace

const ScanRebuilders* SetScanRebuilders(const ScanRebuilders* rebuilders) { return g_rebuilders.Set(rebuilders); }

void RegisterRebuildCheckers() {
  const ScanRebuilders* r = g_rebuilders.Get();
  if (r && r->registerCheckers) r->registerCheckers();
}

void RebuildFromMftHitChunk(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst, const ScanHitList& hits) {
  const ScanRebuilders* r = g_rebuilders.Get();
  if (r && r->processMftHitChunk) r->processMftHitChunk(state, mftHitCount, blockFirst, hits);
}

void QueueNtfsPartitionsOfMftHits(const ScanHitList& hits) {
  const ScanRebuilders* r = g_rebuilders.Get();
  if (r && r->addNtfsPartitionsFromMftHits) r->addNtfsPartitionsFromMftHits(hits);
}

void RebuildFromLooseFileHits(ScanState* state) {
  const ScanRebuilders* r = g_rebuilders.Get();
  if (r && r->recoverFromLooseFileHits) r->recoverFromLooseFileHits(state);
}

void ForgetMftHitChunks() {
  const ScanRebuilders* r = g_rebuilders.Get();
  if (r && r->clearMftChunkList) r->clearMftChunkList();
}

uint32_t RebuildNtfsFromHits(ScanHitList& hits, const DiskHandle& device, const VolumeRecord& scanned,
                             VolumeList& out) {
  const ScanRebuilders* r = g_rebuilders.Get();
  // A missing table or entry counts as zero volumes rebuilt, and out is left as it was.
  return r && r->findNtfsVolumes ? r->findNtfsVolumes(hits, device, scanned, out) : 0;
}

uint32_t RebuildFatFromHits(const DiskHandle& device, ScanHitList& hits, VolumeList& out) {
  const ScanRebuilders* r = g_rebuilders.Get();
  return r && r->findFatVolumes ? r->findFatVolumes(device, hits, out) : 0;
}

uint32_t RebuildExfatFromHits(VolumeList& out, ScanState* state, ProgressBlock& progress, const DiskHandle& device,
                              ScanHitList& hits) {
  const ScanRebuilders* r = g_rebuilders.Get();
  return r && r->findExfatVolumes ? r->findExfatVolumes(out, state, progress, device, hits) : 0;
}

const ScanRecovery* SetScanRecovery(const ScanRecovery* recovery) { return g_recovery.Set(recovery); }

uint32_t RunDiskCloneHandThread(ScanState* state) {
  const ScanRecovery* r = g_recovery.Get();
  return r && r->diskCloneHandThread ? r->diskCloneHandThread(state) : 0;
}

bool IsFolderOnScannedDevice(const std::u16string& folder, const std::u16string& scannedDevicePath) {
  const ScanRecovery* r = g_recovery.Get();
  return r && r->isTargetOnScannedDevice && r->isTargetOnScannedDevice(folder, scannedDevicePath);
}

void ForgetThumbnails() {
  const ScanRecovery* r = g_recovery.Get();
  if (r && r->clearThumbnailCache) r->clearThumbnailCache();
}

void ForgetPreviewRequests() {
  const ScanRecovery* r = g_recovery.Get();
  if (r && r->cancelPreviewRequests) r->cancelPreviewRequests();
}

const ScanSaves* SetScanSaves(const ScanSaves* saves) { return g_saves.Set(saves); }

bool OfferSavedScan(const VolumeRecord& location, std::u16string& path) {
  const ScanSaves* s = g_saves.Get();
  // askUseScanSave answers a number, and any nonzero answer counts as the user taking the offered
  // saved scan.
  return s && s->askUseScanSave && s->askUseScanSave(location, path) != 0;
}

bool LoadSavedScan(ScanState* state, const std::u16string& path) {
  const ScanSaves* s = g_saves.Get();
  return s && s->loadScanSaveFile && s->loadScanSaveFile(state, path);
}

namespace {
std::mutex g_saveFailureLock;
std::u16string g_saveFailure;  // the text to show, empty when nothing was noted
}  // namespace

void ForgetScanSaveFailure() {
  std::lock_guard lock(g_saveFailureLock);
  g_saveFailure.clear();
}

bool SaveScanData() {
  // Cleared before the save starts, so that a note left by an earlier save cannot be shown as this
  // save's failure.
  ForgetScanSaveFailure();
  const ScanSaves* s = g_saves.Get();
  return s && s->startSaveDiskScanData && s->startSaveDiskScanData();
}

void SaveScanDataInJob(JobState& job) {
  ForgetScanSaveFailure();
  const ScanSaves* s = g_saves.Get();
  if (s && s->saveDiskScanDataJob) {
    s->saveDiskScanDataJob(job);
    return;
  }
  // Without a save entry the job still has to end. The word moves from running to stopped only if
  // it still reads running, so a job already ended elsewhere keeps its own final value.
  uint32_t running = kJobRunning;
  job.compare_exchange_strong(running, kJobStopped);
}

void NoteScanSaveFailure(const std::u16string& path, const std::u16string& reason) {
  // The whole message is built here from the language text, with path and reason as its two
  // arguments, and is then stored exactly like a refusal, so ScanSaveFailureText need not know
  // which kind of note it holds.
  NoteScanSaveRefusal(FormatText(GetLangText(u"SaveScanFailedAt"), {FormatArg(path), FormatArg(reason)}));
}

void NoteScanSaveRefusal(const std::u16string& text) {
  std::lock_guard lock(g_saveFailureLock);
  g_saveFailure = text;
}

std::u16string ScanSaveFailureText(const char16_t* plainKey) {
  std::lock_guard lock(g_saveFailureLock);
  // An empty note means nothing was recorded since the last clear, so the caller's plain language
  // text is used instead. The result is returned by value, so the copy is made while the lock is
  // still held.
  return g_saveFailure.empty() ? GetLangText(plainKey) : g_saveFailure;
}
