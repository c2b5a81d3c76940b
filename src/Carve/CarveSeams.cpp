// Seams of the scan pipeline whose owners have not landed yet. Each body does nothing and answers
// "nothing found" or "not available"; see CarveSeams.h.
#include "Carve/CarveSeams.h"

#include "Base/Progress.h"

void ProcessMftHitChunk(ScanState*, uint32_t, uint64_t, const ScanHitList&) {}
void AddNtfsPartitionsFromMftHits(const ScanHitList&) {}
void RecoverFromLooseFileHits(ScanState*) {}

uint32_t HandFoundInfo(ScanState*, VolumeList&) { return 0; }

bool AskUseScanSave(std::u16string&) { return false; }
bool LoadScanSaveFile(ScanState*, const std::u16string&) { return false; }
bool StartSaveDiskScanData() { return false; }
