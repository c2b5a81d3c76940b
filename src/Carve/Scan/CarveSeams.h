// The calls the scan pipeline makes into the carving code, the after-scan organisation, the
// rebuilds, the saved scans, the disk image and the previews. The rebuilds, the copier with the
// previews and the saved scans sit above the carving code: the scan reaches them through seams
// (Base/Seams.h) that the program's start-up installs (InstallEngineSeams); until then their calls
// do nothing and answer "nothing found".
#pragma once

#include <cstdint>
#include <string>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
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
// Copies of the table's hits in table order; with inCurrentVolume, only those inside the scanned
// device's range.
void HitsToList(ScanHitList& out, bool inCurrentVolume);

// ---- The rebuilds (Rebuild/) ----

// The entries of the file-system rebuilds that the scan calls; each may be null.
struct ScanRebuilders {
  // Installs the checkers of the FAT-table and exFAT-directory structure hits.
  void (*registerCheckers)() = nullptr;
  // While scanning: the NTFS volumes of a block's FILE-record hits, the chunks where the
  // partitions of FILE-record hits start (priority mode), the volumes of the FILE-record hits a
  // resumed scan starts with, and forgetting the FILE-record blocks of the scan before.
  void (*processMftHitChunk)(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst,
                             const ScanHitList& hits) = nullptr;
  void (*addNtfsPartitionsFromMftHits)(const ScanHitList& hits) = nullptr;
  void (*recoverFromLooseFileHits)(ScanState* state) = nullptr;
  void (*clearMftChunkList)() = nullptr;
  // After the scan: the NTFS, FAT and exFAT volumes rebuilt from loose structure hits, appended to
  // out (the organisation does not use what they return).
  uint32_t (*findNtfsVolumes)(ScanHitList& hits, const DiskHandle& device, const VolumeRecord& scanned,
                              VolumeList& out) = nullptr;
  uint32_t (*findFatVolumes)(const DiskHandle& device, ScanHitList& hits, VolumeList& out) = nullptr;
  uint32_t (*findExfatVolumes)(VolumeList& out, ScanState* state, ProgressBlock& progress, const DiskHandle& device,
                               ScanHitList& hits) = nullptr;
};
// Installs the entries (null uninstalls); returns the ones installed before.
const ScanRebuilders* SetScanRebuilders(const ScanRebuilders* rebuilders);

// The scan's calls into the installed entries (without them nothing is rebuilt: 0 volumes).
void RegisterRebuildCheckers();
void RebuildFromMftHitChunk(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst, const ScanHitList& hits);
void QueueNtfsPartitionsOfMftHits(const ScanHitList& hits);
void RebuildFromLooseFileHits(ScanState* state);
void ForgetMftHitChunks();
uint32_t RebuildNtfsFromHits(ScanHitList& hits, const DiskHandle& device, const VolumeRecord& scanned,
                             VolumeList& out);
uint32_t RebuildFatFromHits(const DiskHandle& device, ScanHitList& hits, VolumeList& out);
uint32_t RebuildExfatFromHits(VolumeList& out, ScanState* state, ProgressBlock& progress, const DiskHandle& device,
                              ScanHitList& hits);

// ---- After the scan ----

// The after-scan organisation (AfterScan.cpp): the result volumes in `out` (emptied first).
// Nonzero when the store is to be rebuilt with them.
uint32_t HandFoundInfo(ScanState* state, VolumeList& out);

// ---- Saved scans (ScanSave/) ----

// Each may be null.
struct ScanSaves {
  // Offers a saved scan for the scan location; 1 with its path when the user takes one.
  uint32_t (*askUseScanSave)(const VolumeRecord& location, std::u16string& path) = nullptr;
  // Installs a saved scan's chunk map and hits; false when it cannot be loaded.
  bool (*loadScanSaveFile)(ScanState* state, const std::u16string& path) = nullptr;
  // Saves the scan behind its progress dialog; false when it did not save.
  bool (*startSaveDiskScanData)() = nullptr;
  // The same save's work inside a job the caller runs behind its own dialog: writes the file and
  // its index entry and ends the job word (3 saved, 2 not).
  uint32_t (*saveDiskScanDataJob)(JobState& job) = nullptr;
};
// Installs the entries (null uninstalls); returns the ones installed before.
const ScanSaves* SetScanSaves(const ScanSaves* saves);

// The scan's calls into the installed entries. Without them no saved scan is offered or loaded,
// and a save fails.
bool OfferSavedScan(const VolumeRecord& location, std::u16string& path);
bool LoadSavedScan(ScanState* state, const std::u16string& path);
bool SaveScanData();
// The save's work inside the caller's job (the note of an earlier save forgotten first); without
// the entries the job fails.
void SaveScanDataInJob(JobState& job);
// Why the last save failed, for the message that tells it: the saver notes where the file was to
// go and the reason (SaveScanData forgets the note of an earlier save). The message names them,
// and where saved scans can be kept instead; without a note (the user stopped the save), the
// plain text of `plainKey`.
void NoteScanSaveFailure(const std::u16string& path, const std::u16string& reason);
// A save that was not even tried: the whole text that tells why.
void NoteScanSaveRefusal(const std::u16string& text);
// Forgets the note of an earlier save.
void ForgetScanSaveFailure();
std::u16string ScanSaveFailureText(const char16_t* plainKey);

// ---- The disk image, the copy target and the previews (Recover/) ----

// Each may be null.
struct ScanRecovery {
  // The handler thread of the disk-clone edition: writes each block read into the image file.
  uint32_t (*diskCloneHandThread)(ScanState* state) = nullptr;
  // Whether the folder lies on the scanned device (a partition or an image file of it included).
  bool (*isTargetOnScannedDevice)(const std::u16string& targetFolder,
                                  const std::u16string& scannedDevicePath) = nullptr;
  // The preview worker's thumbnails of the scan before, and its requests still waiting.
  void (*clearThumbnailCache)() = nullptr;
  void (*cancelPreviewRequests)() = nullptr;
};
// Installs the entries (null uninstalls); returns the ones installed before.
const ScanRecovery* SetScanRecovery(const ScanRecovery* recovery);

// The scan's calls into the installed entries. Without them the disk-clone handler copies nothing,
// no folder counts as lying on the scanned device, and there are no previews to forget.
uint32_t RunDiskCloneHandThread(ScanState* state);
bool IsFolderOnScannedDevice(const std::u16string& folder, const std::u16string& scannedDevicePath);
void ForgetThumbnails();
void ForgetPreviewRequests();
