// The bookkeeping of one deep scan: the settings the user confirmed, the start and end of a scan,
// the plan of which 16384-sector chunks are read and in which order (a state byte per chunk, a
// queue of priority chunks read first, and a sequential cursor), the allocation-map mode that reads
// only chunks with free clusters, the index of file starts already known from parsed file systems,
// the partition starts already shown, and the progress record and texts of a running scan.
//
// Threads: the reader takes chunks (NextChunk) and owns the cursor; the handler marks chunks done
// and queues priority chunks; the user interface reads progress and copies the chunk map. Chunk
// state bytes are atomics; the queue has its own lock (ChunkQueueLock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/VolumeRecord.h"

// ---- Settings ----

// The settings of a deep scan. Options 1 to 10 are on when their byte is odd; a byte of 2 is an
// option the recovery mode fixes to off (shown disabled, kept). Options 11 and 12 are on when not 0.
struct ScanSettings {
  uint64_t ScanStart = 0;      // first sector of the scan range
  uint64_t ScanSize = 0;       // sectors in the scan range
  uint64_t PriorityStart = 0;  // first sector of the priority range
  uint64_t PrioritySize = 0;   // sectors of the priority range (0: none)
  uint8_t ClusterAlignedStarts = 0;  // 1: keep carved files only on cluster boundaries
  uint8_t ShowAllFiles = 1;          // 2
  uint8_t ScanFat = 1;               // 3
  uint8_t ScanNtfs = 1;              // 4
  uint8_t ScanExfat = 1;             // 5
  uint8_t ScanGpt = 1;               // 6
  uint8_t RereadFailedReads = 0;     // 7: a second pass over the sectors a failed block left unread
  uint8_t PreciseOffice = 1;         // 8
  uint8_t FixIllegalNames = 0;       // 9
  uint8_t RemoveDuplicates = 0;      // 10
  uint8_t ShowWhileScanning = 1;     // 11
  uint8_t RebuildFileSystems = 1;    // 12
};
inline bool IsOptionOn(uint8_t optionByte) { return (optionByte & 1) != 0; }

// The process-wide settings (a copy; guarded inside).
ScanSettings GetScanSettings();
void SetScanSettings(const ScanSettings& settings);  // also sets SettingsChosen and RereadFailedCopy
bool IsSettingsChosen();
void ResetScanSettingsForTest();  // forgets the choice
// Option 7 as the reader reads it.
extern std::atomic<uint8_t> RereadFailedCopy;
// Set by the device page from its check box: show the settings dialog before the scan.
extern std::atomic<uint32_t> AskScanSettings;

// Recovery modes 2 (deleted files) and 5 (emptied recycle bin) are the allocation-map mode.
inline bool IsAllocationMapMode(uint32_t recoveryMode) { return recoveryMode == 2 || recoveryMode == 5; }

// The settings for a scan of v in the recovery mode: the last choice re-based on v when one
// exists (the priority range kept only when it lies inside v), else the first-time defaults,
// which are then stored as the choice.
void DefaultScanSettings(uint32_t recoveryMode, ScanSettings& out, const VolumeRecord& v);

// Makes v the scanned device (ScannedDevice(), SmallReadMode), and judges whether the data folder
// lies on it (DataFolderOnScannedDevice).
void SetScanDevice(const VolumeRecord& v);
// The settings dialog of the user interface: given the prepared settings, it stores what the user
// confirms (settings, file types, the scan range of the scanned device) and nothing when closed.
using ScanSettingsDialog = std::function<void(const ScanSettings& prepared)>;
void SetScanSettingsDialog(ScanSettingsDialog dialog);
// PriorityMode for the scanned device, SmartScan cleared, the settings for it (defaults or the last
// choice); with AskScanSettings and a settings dialog installed they go to the dialog, otherwise
// they are stored at once.
void ShowDeepScanSettings();
// Set by the settings dialog of some product variants when the user asks for a smart scan of a
// volume with a boot sector; no step of the scan reads it.
extern std::atomic<uint32_t> SmartScan;
// PriorityMode := whole-disk scan of v above 75 GiB (400 GiB for a USB disk).
void SetPriorityMode(const VolumeRecord& v);
extern std::atomic<uint32_t> PriorityMode;

// ClassifyGate (FoundFiles/ClassifyViews.h): 1 when the classification views may be built for
// the scanned disk.
void UpdateClassifyGate(const VolumeRecord& v);
// The decision itself: availableMB < 0 means the memory query failed.
uint32_t ClassifyGateFor(int64_t availableMB, uint64_t sectorCount);

// ---- Chunk state map ----

constexpr uint8_t kChunkNotRead = 0;
constexpr uint8_t kChunkTaken = 1;
constexpr uint8_t kChunkDone = 2;
constexpr uint8_t kChunkOutsideMap = 0xFF;  // answer of ChunkState for an index past the map

// A zeroed map of ceil(diskSectors / 16384) bytes (the old one released).
void AllocChunkStateMap(uint64_t diskSectors);
void FreeChunkStateMap();
uint32_t ChunkStateCount();
uint8_t ChunkState(uint64_t chunkIndex);  // kChunkOutsideMap past the map
void SetChunkState(uint64_t chunkIndex, uint8_t state);  // ignored past the map
// Every chunk in state 1 back to 0 (a save: taken chunks are read again when resumed).
void ResetTakenChunks();
// Chunks in state 2, times 16384.
uint64_t CountDoneSectors();
// A copy of the map; false (empty copy) when there is no map.
bool CopyChunkStateMap(std::vector<uint8_t>& out);
// The first sector of the earliest carved file whose end the scan is still looking for (a carve
// item waiting for later data), UINT64_MAX when there is none: published by the handler after
// every block.
extern std::atomic<uint64_t> FirstUnfinishedCarve;
// The map as a save writes it. A saved scan keeps no carve item that waits for data, so the chunk
// where the earliest of them starts and the handled chunks that follow it (up to the first one not
// handled) are saved as not read, and their hits [dropFirst, dropEnd) (sectors) are left out: the
// resumed scan reads them again and carves those files as one scan would. False without a map.
bool CopyChunkStateMapToSave(std::vector<uint8_t>& out, uint64_t& dropFirst, uint64_t& dropEnd);
// Installs a saved map with its positions (sectors). State 1 of a saved map counts as 0.
void RestoreChunkStateMap(const uint8_t* map, uint32_t count, uint64_t cursor, uint64_t rangeStart,
                          uint64_t rangeEnd);

// ---- Range, queue, cursor ----

// Range start and range end: first and last chunk start of the scan range (both included).
uint64_t ScanRangeStart();
uint64_t ScanRangeEnd();
uint64_t ScanCursor();
// cursor := range start := the chunk of v's start; range end := the chunk of the range's last
// sector (start + count - 1).
void SetScanRange(const VolumeRecord& v);

// Priority chunks, read before the sequential walk.
void ClearChunkQueue();
std::vector<uint64_t> ChunkQueueSnapshot();
void BuildChunkQueue(const ScanSettings& settings, const VolumeRecord& v);
void BuildAllocationQueue(const VolumeRecord& v);
// Whether the allocation plan is in effect (allocation-map mode with a loaded map).
bool IsAllocationPlanActive();

// The next chunk to read (its first sector); false when the plan is exhausted.
bool NextChunk(uint64_t& out);
// Puts the chunk of s at the queue front (priority mode, s inside the range).
void QueuePriorityChunk(uint64_t s);
// After a block in priority mode: the chunks around boot-sector hits.
void QueueChunksNearBootSectors(const ScanHitList& hits);

// ---- Allocation map ----

// Loads the allocation map of v (NTFS bitmap, FAT table; exFAT: none, every chunk free). False for
// other kinds or when the map cannot be read.
bool LoadAllocationMap(const VolumeRecord& v, const ScanState* state);
void FreeAllocationPlanMap();
bool ChunkHasFreeSpace(const VolumeRecord& v, uint64_t chunkStart);
uint64_t FreeRunLength(const VolumeRecord& v, uint64_t firstCluster, uint64_t endCluster);
bool ClampToFreeRun(const VolumeRecord& v, uint64_t start, uint64_t size, uint64_t& out);
bool IsClusterAligned(const VolumeRecord& v, uint64_t s, bool test);
// The geometry that LoadAllocationMap sets (tests set it directly).
struct AllocationGeometry {
  uint32_t sectorsPerCluster = 0;  // 0: none loaded
  uint64_t dataStart = 0;
  uint64_t dataCount = 0;
};
AllocationGeometry GetAllocationGeometry();
void SetAllocationGeometryForTest(const AllocationGeometry& geometry, std::vector<uint8_t> bitmap);

// ---- Known starts and partition starts ----

void AllocKnownStartIndex(uint64_t diskSectors);
void FreeKnownStartIndex();
void AddKnownStart(uint64_t s);
void AddVolumeKnownStarts(const VolumeRecord& v);
bool IsKnownStart(uint64_t s);
// 1 when start was listed already; else lists it and returns 0.
uint32_t TestAndAddPartitionStart(uint64_t start);
void ClearPartitionStartList();

// The FAT directory sectors already walked and the live $MFT records of parsed NTFS volumes, then
// the exFAT directory sectors already handled.
void DropHitsOnLiveStructures(ScanHitList& hits);

// ---- Start and end ----

// False (nothing planned, "DevSizeErr" shown) for a device of size 0.
bool StartDeepScan(ScanState* state);
void PrepareScanPlan(ScanState* state);
void EndDeepScan(uint32_t finalState);
// 0 at program start and from the start of a scan; 1 once EndDeepScan ran.
extern std::atomic<uint32_t> DeepScanEnded;
extern std::atomic<uint32_t> ScanCompleted;

// ---- Time, pause and progress ----

// Seconds of the scan's clock. The engine's start-up installs the system's steady clock
// (SteadyClockSeconds); until a clock is installed that one runs.
using ScanClock = uint64_t (*)();
uint64_t ScanNowSeconds();
uint64_t SteadyClockSeconds();
// Installs the scan's clock; returns the one installed before.
ScanClock SetScanClock(ScanClock now);
extern std::atomic<uint64_t> ScanStartTime;
extern std::atomic<uint32_t> PausedSeconds;
extern std::atomic<uint32_t> ScanPaused;
extern std::atomic<uint64_t> PauseStartTime;
extern std::atomic<uint64_t> InitialDoneSectors;
// The scan-progress page's pause and continue.
void PauseScanClock();
void ResumeScanClock();
// now - ScanStartTime - PausedSeconds (and the running pause when includeRunningPause), never
// below 0.
uint64_t ElapsedScanSeconds(bool includeRunningPause = false);

void InitScanProgress(ProgressBlock& p, const VolumeRecord& v);
// 0 (text untouched) when no time has elapsed; else the elapsed, remaining and rate texts.
uint32_t FormatScanProgress(std::u16string& text, uint64_t done, uint64_t total);
void ReportScanMinutes();
// Counts one structure hit into a kind-2 progress record.
void CountStructureHit(DeepScanProgress& progress, uint32_t code);
