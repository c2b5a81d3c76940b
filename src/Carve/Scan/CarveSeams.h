// The calls the scan pipeline makes into the carving code, the after-scan organisation, the saved
// scans and the previews. Each is declared here and called from the pipeline; until the code that
// owns it lands, its body in CarveSeams.cpp does nothing and answers "nothing found" or "not
// available". Whoever builds one moves its definition into their own file and deletes it there.
#pragma once

#include <cstdint>
#include <string>

#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/VolumeRecord.h"

struct DeepScanProgress;

// ---- Hit table and signature matcher ----

// The hit table for a scan of diskSectors sectors (the old one released). False when it cannot be
// made.
bool AllocHitTable(uint64_t diskSectors);
// The tail buffer of earlier chunks that the file-end checkers read from.
void AllocTailBuffer();
void FreeTailBuffer();
// Forgets what the signature matcher remembers between sectors (the last exFAT directory sector).
void ResetSignatureMatcher();

// Steps 2.1 to 2.4 of the per-sector pass: MatchSectorSignature on sector `index` of the block
// (data, kChunkSectors sectors from blockFirst) and, on a match, the carve item, ParseFileByType,
// AddPendingItem and the hit kept in `hits` (a kept file type counts into progress.filesFound).
// True when the sector matched a file signature; the structure test then skips it.
bool CarveSignatureAt(const uint8_t* data, uint32_t index, uint64_t blockFirst, ScanHitList& hits,
                      DeepScanProgress& progress);
// Pending carve items waiting for this chunk (PendingNeedsChunk, then ProcessPendingItems).
void ProcessPendingForBlock(const uint8_t* data, uint64_t blockFirst);
// Takes the block's hits into the hit table. True when the table took them with their extra data
// (they stay readable in the vector until the handler clears it); false leaves their extra data
// with the caller.
bool InsertBlockHits(uint64_t blockFirst, ScanHitList& hits);
// Show-while-scanning of the block's carved files.
void ShowBlockHits(const ScanHitList& hits, uint64_t blockFirst);
// Copies of the table's hits (table order; with inthe scanned device only those inside the scanned device's range).
void HitsToList(ScanHitList& out, bool inCurrentVolume);
// File-system rebuilds while scanning, from FILE-record hits.
void ProcessMftHitChunk(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst, const ScanHitList& hits);
void AddNtfsPartitionsFromMftHits(const ScanHitList& hits);
void RecoverFromLooseFileHits(ScanState* state);

// ---- After the scan ----

// The after-scan organisation (AfterScan.cpp): the result volumes in `out` (emptied first).
// Nonzero when the store is to be rebuilt with them.
uint32_t HandFoundInfo(ScanState* state, VolumeList& out);

// ---- Saved scans ----

// Offers a saved scan of the scanned device; true with its path when the user takes one.
bool AskUseScanSave(std::u16string& path);
// Installs a saved scan's chunk map and hits; false when it cannot be loaded.
bool LoadScanSaveFile(ScanState* state, const std::u16string& path);
// Saves the scan behind its progress dialog; false when it did not save.
bool StartSaveDiskScanData();

// ---- Previews (built: the preview worker's, Recover/PreviewQueue.cpp) ----

void ClearThumbnailCache();
void CancelPreviewRequests();
