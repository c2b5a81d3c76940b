// Seams of the scan pipeline whose owners have not landed yet. Each body does nothing and answers
// "nothing found" or "not available"; see CarveSeams.h.
#include "Carve/CarveSeams.h"

#include "Base/Progress.h"

bool AllocHitTable(uint64_t) { return true; }  // no table yet: hits are not kept
void AllocTailBuffer() {}
void FreeTailBuffer() {}
void ResetSignatureMatcher() {}

bool CarveSignatureAt(const uint8_t*, uint32_t, uint64_t, ScanHitList&, DeepScanProgress&) { return false; }
void ProcessPendingForBlock(const uint8_t*, uint64_t) {}
bool InsertBlockHits(uint64_t, ScanHitList&) { return false; }
void ShowBlockHits(const ScanHitList&, uint64_t) {}
void HitsToList(ScanHitList& out, bool) { out.clear(); }
void ProcessMftHitChunk(ScanState*, uint32_t, uint64_t, const ScanHitList&) {}
void AddNtfsPartitionsFromMftHits(const ScanHitList&) {}
void RecoverFromLooseFileHits(ScanState*) {}

uint32_t HandFoundInfo(ScanState*, VolumeList&) { return 0; }

bool AskUseScanSave(std::u16string&) { return false; }
bool LoadScanSaveFile(ScanState*, const std::u16string&) { return false; }
bool StartSaveDiskScanData() { return false; }

void ClearThumbnailCache() {}
void CancelPreviewRequests() {}
