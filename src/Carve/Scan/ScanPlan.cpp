/*
 * Plans which chunk of the disk a deep scan reads next, and keeps the scan's settings, clock and
 * progress text. A per-chunk state map (not read, taken, done) decides each take: NextChunk serves
 * the queue first (priority ranges, 1 GiB marks, boot-sector neighbours, or only free-space chunks
 * in allocation-map mode), then walks the range in order from a cursor, and a compare-and-swap
 * makes each chunk taken only once. StartDeepScan sizes the hit table, then PrepareScanPlan
 * restores a saved map or makes a new one, sets the range and builds the queue. The reader then
 * calls NextChunk until it fails, and EndDeepScan frees the map, known-start index and other
 * per-scan state after the reader has left. Each mutex guards its own piece of state, and the
 * chunk bytes are atomics.
 */
#include "Carve/Scan/ScanPlan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/Seams.h"
#include "Base/LanguageTable.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreTicks.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

// Mirrors ScanSettings.RereadFailedReads, stored at each SetScanSettings, so it can be read
// without SettingsLock.
std::atomic<uint8_t> RereadFailedCopy{0};
std::atomic<uint32_t> AskScanSettings{0};
std::atomic<uint32_t> PriorityMode{0};
// ClassifyGate itself lives with the classification views (FoundFiles/ClassifyViews.cpp).
std::atomic<uint32_t> DeepScanEnded{0};
std::atomic<uint32_t> ScanCompleted{0};
// ScanStartTime, PausedSeconds, ScanPaused and PauseStartTime are in ScanNowSeconds units;
// ElapsedScanSeconds subtracts the pauses from the time since the start.
std::atomic<uint64_t> ScanStartTime{0};
std::atomic<uint32_t> PausedSeconds{0};
std::atomic<uint32_t> ScanPaused{0};
std::atomic<uint64_t> PauseStartTime{0};
// The sectors already done when InitScanProgress ran; FormatScanProgress takes its rate only from
// sectors done after that, so a resumed scan's saved chunks do not raise the speed shown.
std::atomic<uint64_t> InitialDoneSectors{0};

namespace {

// Checked-heap tags of the plan.
constexpr uint16_t kTagFatAllocationMap = 250;

// SettingsLock guards both g_settings and g_settingsChosen.
std::mutex SettingsLock;
ScanSettings g_settings;
bool g_settingsChosen = false;

// Whole-disk scans above these sizes read 1 GiB marks and structure neighbours first.
constexpr uint64_t kPriorityModeSectors = 0x9600000;      // 75 GiB
// SetPriorityMode uses the larger threshold for removable devices.
constexpr uint64_t kPriorityModeUsbSectors = 0x32000000;  // 400 GiB
constexpr uint64_t kPriorityStepSectors = 0x200000;       // 1 GiB
// BuildChunkQueue adds the 1 GiB marks only for volumes larger than this.
constexpr uint64_t kPriorityMinVolumeSectors = 0x800000;  // 4 GiB

// A disk of unknown size (0) is taken to end where the volume ends: start 2048 with count 1000000
// gives 1002048.
uint64_t DiskSectorsOf(const VolumeRecord& v) {
  if (v.diskSectors != 0) return v.diskSectors;
  return v.startSector + v.sectorCount;
}

// ---- chunk state map ----
// The bytes are written by the reader (0 -> 1) and the handler (-> 2) and read by the user
// interface: atomics. The array itself changes only at the start and end of a scan, when no scan
// thread uses it; MapLock orders those changes against the user interface's copies.
std::mutex MapLock;
// Indexed by ChunkIndexOf; every accessor checks g_mapCount before indexing.
std::unique_ptr<std::atomic<uint8_t>[]> g_map;
std::atomic<uint32_t> g_mapCount{0};

// The cursor is the next chunk start of the sequential walk. The range bounds are chunk starts and
// both are inclusive; with g_rangeEmpty set, InRange refuses every chunk.
std::atomic<uint64_t> g_cursor{0};
std::atomic<uint64_t> g_rangeStart{0};
std::atomic<uint64_t> g_rangeEnd{0};
std::atomic<bool> g_rangeEmpty{true};

std::mutex ChunkQueueLock;
// Entries are sector numbers; NextChunk turns each into its chunk start when it takes it, and a
// chunk may be queued more than once.
std::deque<uint64_t> g_queue;  // guarded by ChunkQueueLock
// While set, NextChunk takes only queued chunks and never walks the range.
std::atomic<bool> g_allocationPlan{false};
// The length of the allocation queue when it was built; InitScanProgress uses it as the progress
// total.
std::atomic<uint32_t> g_queuedChunkCount{0};

bool InRange(uint64_t chunkStart) {
  return !g_rangeEmpty.load() && chunkStart >= g_rangeStart.load() && chunkStart <= g_rangeEnd.load();
}

// Takes the chunk when it is in range, in the map and not read yet.
bool TryTakeChunk(uint64_t chunkStart) {
  // The compare-and-swap lets only one of the queue or the walk take a chunk: a chunk already
  // taken or done keeps its state, and the call fails.
  if (!InRange(chunkStart)) return false;
  const uint64_t index = ChunkIndexOf(chunkStart);
  if (index >= g_mapCount.load()) return false;
  uint8_t expected = kChunkNotRead;
  return g_map[index].compare_exchange_strong(expected, kChunkTaken);
}

// ---- allocation map ----
std::mutex AllocationLock;
AllocationGeometry g_geometry;          // guarded by AllocationLock
std::vector<uint8_t> g_testBitmap;      // a bitmap set by a test (NTFS form)
// Owned here and released with FreeMem in FreeAllocationPlanMap.
uint8_t* g_fatMap = nullptr;            // checked heap, the first FAT of a FAT volume
uint32_t g_fatMapBytes = 0;
bool g_testGeometry = false;

// The NTFS bitmap the plan tests against.
void NtfsBitmap(const uint8_t*& bitmap, uint64_t& length) {
  // Callers hold AllocationLock. After SetAllocationGeometryForTest the test bitmap takes the
  // place of the loaded NTFS bitmap.
  if (g_testGeometry) {
    bitmap = g_testBitmap.data();
    length = g_testBitmap.size();
  } else {
    bitmap = AllocationMapBuffer;
    length = AllocationMapBytes;
  }
}

// A rebuilt FAT counts only with its FAT copy, as LoadAllocationMap also requires.
bool IsFatPlanKind(const VolumeRecord& v) {
  return v.fsKind == kFsKindFat16 || v.fsKind == kFsKindFat32 ||
         (v.fsKind == kFsKindRebuiltFat && v.fatCopy != nullptr);
}

// ---- known starts ----
std::mutex KnownStartLock;
// The starts in a bucket are unsorted and may repeat; IsKnownStart searches them one by one.
std::vector<std::vector<uint64_t>> g_knownStarts;  // one bucket per chunk of the disk
std::mutex PartitionStartLock;
std::vector<uint64_t> g_partitionStarts;

// ---- time ----
Seam<ScanClock> g_clock{"ScanClock", SeamSide::kEngine};
// The last remaining-time estimate shown, kept to smooth small rises.
std::atomic<uint32_t> g_remainMemory{0};

}  // namespace

// ---- Settings ----

ScanSettings GetScanSettings() {
  // Returns a copy made under the lock, so a caller never sees half of a concurrent
  // SetScanSettings.
  std::lock_guard lock(SettingsLock);
  return g_settings;
}

void SetScanSettings(const ScanSettings& settings) {
  std::lock_guard lock(SettingsLock);
  g_settings = settings;
  g_settingsChosen = true;
  RereadFailedCopy.store(settings.RereadFailedReads);
}

bool IsSettingsChosen() {
  std::lock_guard lock(SettingsLock);
  return g_settingsChosen;
}

void ResetScanSettingsForTest() {
  std::lock_guard lock(SettingsLock);
  g_settings = ScanSettings{};
  g_settingsChosen = false;
}

namespace {
// True only for a free edition, as named by the brand and version strings of the base
// configuration; that edition gets RebuildFileSystems 0.
bool IsCorvaneFreeEdition() {
  return GetBaseCfg(u"Brand") == u"Corvane" && GetBaseCfg(u"Version").find(u"Free") != std::u16string::npos;
}
}  // namespace

// Once settings have been chosen they are reused, with the scan range reset to v. A priority range
// that does not fit inside v is dropped: for v at 0 with 1000 sectors, PriorityStart 900 with size
// 200 exceeds the 100 sectors left, so the priority becomes start 0 with size 0. Otherwise fresh
// defaults are stored, so later calls reuse them.
void DefaultScanSettings(uint32_t recoveryMode, ScanSettings& out, const VolumeRecord& v) {
  if (IsSettingsChosen()) {
    out = GetScanSettings();
    out.ScanStart = v.startSector;
    out.ScanSize = v.sectorCount;
    const uint64_t end = v.startSector + v.sectorCount;
    const bool inside = out.PriorityStart >= v.startSector && out.PriorityStart <= end &&
                        out.PrioritySize <= end - out.PriorityStart;
    if (!inside) {
      out.PriorityStart = v.startSector;
      out.PrioritySize = 0;
    }
    return;
  }
  out = ScanSettings{};
  out.ScanStart = v.startSector;
  out.ScanSize = v.sectorCount;
  out.PriorityStart = v.startSector;
  out.PrioritySize = 0;
  // In allocation-map mode carved starts are tested for cluster alignment.
  if (IsAllocationMapMode(recoveryMode)) {
    out.ClusterAlignedStarts = 1;
    out.ShowAllFiles = 2;
  }
  out.RebuildFileSystems = IsCorvaneFreeEdition() ? 0 : 1;
  SetScanSettings(out);
}

void SetScanDevice(const VolumeRecord& v) {
  SetCurrentVolume(v);
  SetDataFolderOnScannedDevice(IsFolderOnScannedDevice(GetDataFolder(), v.devicePath));
}

void SetPriorityMode(const VolumeRecord& v) {
  const uint64_t limit = v.removable ? kPriorityModeUsbSectors : kPriorityModeSectors;
  // Only a scan of the whole disk qualifies: start 0 and every disk sector in the range.
  const bool whole = v.startSector == 0 && v.sectorCount == v.diskSectors;
  const bool ascendingOnly = GetSoftCfg(u"MovFragRecovery") == u"1";  // see PrepareScanPlan
  // MovFragRecovery reads strictly in ascending order, so it turns priority mode off.
  PriorityMode.store(whole && v.sectorCount > limit && !ascendingOnly ? 1 : 0);
}

std::atomic<uint32_t> SmartScan{0};

namespace {
ScanSettingsDialog g_settingsDialog;  // UI thread only
}  // namespace

void SetScanSettingsDialog(ScanSettingsDialog dialog) { g_settingsDialog = std::move(dialog); }

// Resets SmartScan and sets priority mode before the defaults are made. When AskScanSettings is
// set and a dialog is registered, the dialog gets the defaults and the storing is left to it;
// otherwise the defaults are stored as they are.
void ShowDeepScanSettings() {
  const VolumeRecord v = ScannedDevice();
  SetPriorityMode(v);
  SmartScan.store(0);
  ScanSettings settings;
  DefaultScanSettings(v.recoveryMode, settings, v);
  if (AskScanSettings.load() != 0 && g_settingsDialog) {
    g_settingsDialog(settings);
    return;
  }
  SetScanSettings(settings);
}

// A negative availableMB (memory status unknown) gives 1. sectorCount >> 21 counts GiB, since 2^21
// sectors of 512 bytes make 1 GiB. With 500 MB free, a 600 GiB volume gives 0; with 2000 MB free,
// 2000 GiB gives 1; 2300 GiB or more always gives 0.
uint32_t ClassifyGateFor(int64_t availableMB, uint64_t sectorCount) {
  if (availableMB < 0) return 1;
  const uint64_t gib = sectorCount >> 21;
  if ((availableMB <= 500 && gib >= 520) || (availableMB <= 1000 && gib >= 1200) || gib >= 2300) return 0;
  return 1;
}

void UpdateClassifyGate(const VolumeRecord& v) {
  uint32_t total = 0, available = 0;
  const bool ok = GetMemoryStatusMB(total, available);
  ClassifyGate.store(ClassifyGateFor(ok ? static_cast<int64_t>(available) : -1, v.sectorCount));
}

// ---- Chunk state map ----

void AllocChunkStateMap(uint64_t diskSectors) {
  // Rounds up, so a disk ending partway into a chunk still gets an entry for that chunk.
  const uint64_t chunks = (diskSectors + kChunkSectors - 1) / kChunkSectors;
  // A u32 count covers 32 PiB; a larger claim is capped there.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX));
  std::lock_guard lock(MapLock);
  // The array is replaced under MapLock, so CopyChunkStateMap never copies from a released array;
  // each entry is set explicitly below.
  g_map.reset(count ? new std::atomic<uint8_t>[count] : nullptr);
  for (uint32_t i = 0; i < count; ++i) g_map[i].store(kChunkNotRead, std::memory_order_relaxed);
  // The count is stored only after every entry is set, and FreeChunkStateMap zeroes it before it
  // releases the array.
  g_mapCount.store(count);
}

void FreeChunkStateMap() {
  std::lock_guard lock(MapLock);
  g_mapCount.store(0);
  g_map.reset();
}

uint32_t ChunkStateCount() { return g_mapCount.load(); }

uint8_t ChunkState(uint64_t chunkIndex) {
  // An index past the map gives kChunkOutsideMap rather than a state.
  if (chunkIndex >= g_mapCount.load()) return kChunkOutsideMap;
  return g_map[chunkIndex].load();
}

void SetChunkState(uint64_t chunkIndex, uint8_t state) {
  if (chunkIndex < g_mapCount.load()) g_map[chunkIndex].store(state);
}

// Turns chunks that were taken but not yet done back into not read; done chunks stay done.
void ResetTakenChunks() {
  const uint32_t count = g_mapCount.load();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t expected = kChunkTaken;
    g_map[i].compare_exchange_strong(expected, kChunkNotRead);
  }
}

// Each done chunk adds a full chunk of sectors, the last chunk of the disk included.
uint64_t CountDoneSectors() {
  const uint32_t count = g_mapCount.load();
  uint64_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (g_map[i].load(std::memory_order_relaxed) == kChunkDone) done += kChunkSectors;
  }
  return done;
}

// Copies under MapLock so the array cannot be swapped mid-copy; false, with out empty, when there
// is no map.
bool CopyChunkStateMap(std::vector<uint8_t>& out) {
  std::lock_guard lock(MapLock);
  out.clear();
  const uint32_t count = g_mapCount.load();
  if (count == 0) return false;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = g_map[i].load(std::memory_order_relaxed);
  return true;
}

// UINT64_MAX means no carve is unfinished.
std::atomic<uint64_t> FirstUnfinishedCarve{UINT64_MAX};

// For the save, the run of done chunks from the chunk of the first unfinished carve onward is set
// back to not read, so a loaded save reads them again, and that run is returned as a sector range.
// If chunks 2, 3 and 4 are done and 5 is not, dropFirst is 2 × kChunkSectors and dropEnd is 5 ×
// kChunkSectors. Without an unfinished carve both stay 0.
bool CopyChunkStateMapToSave(std::vector<uint8_t>& out, uint64_t& dropFirst, uint64_t& dropEnd) {
  dropFirst = dropEnd = 0;
  if (!CopyChunkStateMap(out)) return false;
  const uint64_t first = FirstUnfinishedCarve.load();
  if (first == UINT64_MAX) return true;
  const uint64_t from = ChunkIndexOf(first);
  uint64_t index = from;
  while (index < out.size() && out[index] == kChunkDone) out[index++] = kChunkNotRead;
  if (index > from) {
    dropFirst = from * kChunkSectors;
    dropEnd = index * kChunkSectors;
  }
  return true;
}

void RestoreChunkStateMap(const uint8_t* map, uint32_t count, uint64_t cursor, uint64_t rangeStart,
                          uint64_t rangeEnd) {
  {
    std::lock_guard lock(MapLock);
    g_map.reset(count ? new std::atomic<uint8_t>[count] : nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      // A chunk taken when the scan was saved was not handled: read it again.
      const uint8_t state = map[i] == kChunkDone ? kChunkDone : kChunkNotRead;
      g_map[i].store(state, std::memory_order_relaxed);
    }
    g_mapCount.store(count);
  }
  g_cursor.store(cursor);
  g_rangeStart.store(rangeStart);
  g_rangeEnd.store(rangeEnd);
  // A range whose end lies before its start counts as empty.
  g_rangeEmpty.store(rangeEnd < rangeStart);
}

// ---- Range, queue, cursor ----

uint64_t ScanRangeStart() { return g_rangeStart.load(); }
uint64_t ScanRangeEnd() { return g_rangeEnd.load(); }
uint64_t ScanCursor() { return g_cursor.load(); }

// Both bounds are chunk starts; the end is the chunk holding the last sector, so a volume ending
// exactly on a chunk boundary plans no extra chunk. An empty volume gets an empty range that
// starts at its first chunk.
void SetScanRange(const VolumeRecord& v) {
  const uint64_t first = ChunkStartOf(v.startSector);
  g_cursor.store(first);
  g_rangeStart.store(first);
  // The range ends at the chunk of the last sector: a volume ending on a chunk boundary plans
  // nothing past it.
  g_rangeEnd.store(v.sectorCount ? ChunkStartOf(v.startSector + v.sectorCount - 1) : first);
  g_rangeEmpty.store(v.sectorCount == 0);
}

// Also turns off the allocation plan, so NextChunk returns to the sequential walk.
void ClearChunkQueue() {
  std::lock_guard lock(ChunkQueueLock);
  g_queue.clear();
  g_allocationPlan.store(false);
  g_queuedChunkCount.store(0);
}

std::vector<uint64_t> ChunkQueueSnapshot() {
  std::lock_guard lock(ChunkQueueLock);
  return {g_queue.begin(), g_queue.end()};
}

// Queues the priority range first, every chunk from the one of PriorityStart to the one holding
// its end (an end that overflows becomes UINT64_MAX). Then, in priority mode and for volumes above
// 4 GiB, every 1 GiB mark inside the volume is queued. Chunks outside the range are dropped only
// when NextChunk takes them.
void BuildChunkQueue(const ScanSettings& settings, const VolumeRecord& v) {
  std::lock_guard lock(ChunkQueueLock);
  g_queue.clear();
  g_allocationPlan.store(false);
  if (settings.PrioritySize != 0) {
    const uint64_t first = ChunkStartOf(settings.PriorityStart);
    const uint64_t end = settings.PriorityStart + settings.PrioritySize < settings.PriorityStart
                             ? UINT64_MAX
                             : settings.PriorityStart + settings.PrioritySize;
    const uint64_t last = ChunkStartOf(end);
    for (uint64_t c = first; c <= last; c += kChunkSectors) {
      g_queue.push_back(c);
      // Stops before c + kChunkSectors would wrap round to 0 and loop again from the start.
      if (c > UINT64_MAX - kChunkSectors) break;
    }
  }
  if (PriorityMode.load() && v.sectorCount > kPriorityMinVolumeSectors) {
    const uint64_t end = v.startSector + v.sectorCount;
    // The mask rounds the start down to a 1 GiB multiple, which works because the step is a power
    // of two; marks below the start are skipped. With start 3000000 the first mark, 2097152, is
    // skipped, and 4194304 is the first queued.
    for (uint64_t i = v.startSector & ~(kPriorityStepSectors - 1); i <= end; i += kPriorityStepSectors) {
      if (i >= v.startSector) g_queue.push_back(i);
    }
  }
}

// Queues only chunks in which the allocation map shows free space; with the flag set, the scan
// ends when this queue is used up.
void BuildAllocationQueue(const VolumeRecord& v) {
  std::lock_guard lock(ChunkQueueLock);
  g_queue.clear();
  if (v.sectorCount != 0) {
    const uint64_t last = ChunkStartOf(v.startSector + v.sectorCount - 1);
    for (uint64_t c = ChunkStartOf(v.startSector); c <= last; c += kChunkSectors) {
      if (ChunkHasFreeSpace(v, c)) g_queue.push_back(c);
    }
  }
  g_queuedChunkCount.store(static_cast<uint32_t>(g_queue.size()));
  g_allocationPlan.store(true);
}

bool IsAllocationPlanActive() { return g_allocationPlan.load(); }

// Tries queued chunks first, under the lock, then, unless an allocation plan is active, walks the
// range from the cursor. False means that no chunk is left to take.
bool NextChunk(uint64_t& out) {
  {
    std::lock_guard lock(ChunkQueueLock);
    while (!g_queue.empty()) {
      const uint64_t c = ChunkStartOf(g_queue.front());
      g_queue.pop_front();
      if (TryTakeChunk(c)) {
        out = c;
        return true;
      }
    }
  }
  if (g_allocationPlan.load()) return false;
  // The sequential walk; only the reader moves the cursor.
  const uint64_t end = g_rangeEnd.load();
  const uint32_t count = g_mapCount.load();
  for (uint64_t c = g_cursor.load(); !g_rangeEmpty.load() && c <= end && ChunkIndexOf(c) < count;
       c += kChunkSectors) {
    if (TryTakeChunk(c)) {
      g_cursor.store(c + kChunkSectors);
      out = c;
      return true;
    }
  }
  // Past the end, later calls skip the walk at once.
  g_cursor.store(end + kChunkSectors);
  return false;
}

namespace {
// Inserts the chunk of s at the queue front when it lies in the range.
void QueueFrontInRange(uint64_t s) {
  // At the front, the chunk is the next one NextChunk tries.
  if (!InRange(ChunkStartOf(s))) return;
  std::lock_guard lock(ChunkQueueLock);
  g_queue.emplace_front(ChunkStartOf(s));
}
}  // namespace

void QueuePriorityChunk(uint64_t s) {
  // Outside priority mode the request is ignored.
  if (PriorityMode.load()) QueueFrontInRange(s);
}

namespace {
// s + t, or false when it does not fit.
bool AddSectors(uint64_t s, uint64_t t, uint64_t& out) {
  if (t > UINT64_MAX - s) return false;
  out = s + t;
  return true;
}
}  // namespace

// For each NTFS or FAT boot-sector hit the chunk before it is queued in any mode. With the boot
// sector's bytes at hand, the volume's total sectors (u64 at offset 40 for NTFS, u32 at offset 32
// for FAT) point at the chunk where that volume ends and at the one after it; these are queued
// only in priority mode.
void QueueChunksNearBootSectors(const ScanHitList& hits) {
  for (const ScanHit& hit : hits) {
    const uint32_t type = hit.type;
    const uint64_t s = hit.start;
    if (type != kStructureNtfsBoot && type != kStructureFat16Boot && type != kStructureFat32Boot) continue;
    if (s > kChunkSectors) QueueFrontInRange(s - kChunkSectors);
    if (!hit.extra) continue;
    const auto* sector = static_cast<const uint8_t*>(hit.extra);
    const uint64_t total = type == kStructureNtfsBoot ? LoadLe64(sector + 40) : LoadLe32(sector + 32);
    uint64_t after = 0, next = 0;
    if (AddSectors(s, total, after)) {
      QueuePriorityChunk(after);
      if (AddSectors(after, kChunkSectors, next)) QueuePriorityChunk(next);
    }
    // An NTFS hit may be the backup boot sector at the end of its partition.
    if (type == kStructureNtfsBoot && s > total) {
      QueuePriorityChunk(s - total);
      // The check keeps s - total - kChunkSectors from going below 0.
      if (s - total > kChunkSectors - 1) QueuePriorityChunk(s - total - kChunkSectors);
    }
  }
}

// ---- Allocation map ----

void FreeAllocationPlanMap() {
  // The emptied geometry has 0 sectors per cluster, so IsClusterAligned and ClampToFreeRun do
  // nothing until a new map is loaded.
  std::lock_guard lock(AllocationLock);
  FreeMem(g_fatMap);
  g_fatMap = nullptr;
  g_fatMapBytes = 0;
  g_testBitmap.clear();
  g_testGeometry = false;
  g_geometry = AllocationGeometry{};
}

// Reads the geometry from the volume's boot sector and loads its bitmap. The geometry is published
// only at the end, so a failure leaves the empty geometry set by FreeAllocationPlanMap.
bool LoadAllocationMap(const VolumeRecord& v, const ScanState* state) {
  FreeAllocationPlanMap();
  FreeAllocationMap();
  const uint8_t* boot = v.bootSector;
  AllocationGeometry g;
  switch (v.fsKind) {
    case kFsKindNtfs: {
      g.sectorsPerCluster = boot[13];
      g.dataStart = v.startSector;
      g.dataCount = v.sectorCount;
      if (g.sectorsPerCluster == 0 || !LoadNtfsBitmap(v, state) || !AllocationMapBuffer) return false;
      break;
    }
    case kFsKindFat16:
    case kFsKindFat32:
    case kFsKindRebuiltFat: {
      if (v.fsKind == kFsKindRebuiltFat && !v.fatCopy) return false;
      g.sectorsPerCluster = boot[13];
      const uint64_t reserved = LoadLe16(boot + 14);
      const uint64_t fats = boot[16];
      const uint64_t rootEntries = LoadLe16(boot + 17);
      uint64_t perFat = LoadLe16(boot + 22);
      // The 16-bit sectors-per-FAT field is 0 on FAT32, whose count is the 32-bit field at offset
      // 36.
      if (perFat == 0) perFat = LoadLe32(boot + 36);
      // The data area follows the reserved sectors, every FAT copy and the root directory, rounded
      // up to whole sectors. Reserved 32, two FATs of 1000 sectors and no root entries give 2032;
      // 512 root entries add 32 sectors.
      const uint64_t before = reserved + fats * perFat + (rootEntries * 32 + 511) / 512;
      if (g.sectorsPerCluster == 0 || before >= v.sectorCount) return false;
      g.dataStart = v.startSector + before;
      g.dataCount = v.sectorCount - before;
      uint32_t length = 0;
      uint8_t* buffer = nullptr;
      // From here g_fatMap owns the buffer, which FreeAllocationPlanMap releases.
      if (!LoadFatBitmap(v, length, buffer) || !buffer) return false;
      std::lock_guard lock(AllocationLock);
      g_fatMap = buffer;
      g_fatMapBytes = length;
      break;
    }
    case kFsKindExfat:
      // No bitmap is loaded: every chunk counts as having free space, and no cluster geometry
      // applies to the carved files' starts and sizes.
      return true;
    default:
      return false;
  }
  std::lock_guard lock(AllocationLock);
  g_geometry = g;
  return true;
}

AllocationGeometry GetAllocationGeometry() {
  std::lock_guard lock(AllocationLock);
  return g_geometry;
}

void SetAllocationGeometryForTest(const AllocationGeometry& geometry, std::vector<uint8_t> bitmap) {
  std::lock_guard lock(AllocationLock);
  g_geometry = geometry;
  g_testBitmap = std::move(bitmap);
  g_testGeometry = true;
}

// Tests the whole chunk, its last sector included. A kind with no map gives false, except exFAT,
// which always counts as having free space.
bool ChunkHasFreeSpace(const VolumeRecord& v, uint64_t chunkStart) {
  const uint64_t last = chunkStart + kChunkSectors - 1;
  if (v.fsKind == kFsKindNtfs) {
    std::lock_guard lock(AllocationLock);
    const uint8_t* bitmap = nullptr;
    uint64_t length = 0;
    NtfsBitmap(bitmap, length);
    return NtfsWindowHasFreeCluster(v, bitmap, length, chunkStart, last);
  }
  if (IsFatPlanKind(v)) {
    std::lock_guard lock(AllocationLock);
    return FatWindowHasFreeCluster(v, g_fatMap, g_fatMapBytes, chunkStart, last);
  }
  return v.fsKind == kFsKindExfat;
}

// Only NTFS is tested cluster by cluster: bits are read least significant first within each byte,
// and the count stops at the first cluster in use. Other kinds count the whole range as free.
uint64_t FreeRunLength(const VolumeRecord& v, uint64_t firstCluster, uint64_t endCluster) {
  if (endCluster <= firstCluster) return 0;
  if (v.fsKind != kFsKindNtfs) return endCluster - firstCluster;
  std::lock_guard lock(AllocationLock);
  const uint8_t* bitmap = nullptr;
  uint64_t length = 0;
  NtfsBitmap(bitmap, length);
  uint64_t n = 0;
  for (uint64_t c = firstCluster; c < endCluster; ++c) {
    // Clusters past the bitmap count as in use.
    if (!bitmap || c / 8 >= length || (bitmap[c / 8] >> (c % 8)) & 1) break;
    ++n;
  }
  return n;
}

// True only when the free run is nonzero and shorter than size. A start that is not on a cluster
// boundary spans one more cluster. With 8 sectors per cluster (4096 bytes), size 10000 needs 3
// clusters, and a start 4 sectors into the data area makes that 4 from cluster 0; if clusters 0
// and 1 are free and 2 is in use, out is 8 × 2 × 512 = 8192, and the result is true.
bool ClampToFreeRun(const VolumeRecord& v, uint64_t start, uint64_t size, uint64_t& out) {
  const AllocationGeometry g = GetAllocationGeometry();
  if (g.sectorsPerCluster == 0) return false;
  // Starts before the range, or more than one chunk past its last chunk start, are not clamped.
  if (start < g_rangeStart.load() || start > g_rangeEnd.load() + kChunkSectors) return false;
  // A start before the data area has no cluster number.
  if (start < g.dataStart) return false;
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * 512;
  uint64_t clusters = size / clusterBytes + (size % clusterBytes ? 1 : 0);
  if ((start - g.dataStart) % g.sectorsPerCluster != 0) ++clusters;
  const uint64_t first = (start - g.dataStart) / g.sectorsPerCluster;
  if (v.fsKind == kFsKindNtfs) {
    std::lock_guard lock(AllocationLock);
    const uint8_t* bitmap = nullptr;
    uint64_t length = 0;
    NtfsBitmap(bitmap, length);
    // A start past the bitmap has no allocation to clamp to.
    if (!bitmap || first / 8 >= length) return false;
  }
  out = uint64_t{g.sectorsPerCluster} * FreeRunLength(v, first, first + clusters) * 512;
  return out != 0 && out < size;
}

// With no geometry, or with the test off, every start counts as aligned. Otherwise the distance
// from the data area's start, on either side, must be a whole number of clusters.
bool IsClusterAligned(const VolumeRecord&, uint64_t s, bool test) {
  const AllocationGeometry g = GetAllocationGeometry();
  if (g.sectorsPerCluster == 0 || !test) return true;
  const uint64_t distance = s >= g.dataStart ? s - g.dataStart : g.dataStart - s;
  return distance % g.sectorsPerCluster == 0;
}

// ---- Known starts ----

void AllocKnownStartIndex(uint64_t diskSectors) {
  // One bucket per chunk, capped like the chunk map; the old buckets are released first.
  const uint64_t chunks = (diskSectors + kChunkSectors - 1) / kChunkSectors;
  std::lock_guard lock(KnownStartLock);
  g_knownStarts.clear();
  g_knownStarts.shrink_to_fit();
  g_knownStarts.resize(static_cast<size_t>(std::min<uint64_t>(chunks, UINT32_MAX)));
}

void FreeKnownStartIndex() {
  std::lock_guard lock(KnownStartLock);
  g_knownStarts.clear();
  g_knownStarts.shrink_to_fit();
}

void AddKnownStart(uint64_t s) {
  // Sector 0 and starts past the index are not recorded; repeats are stored again.
  if (s == 0) return;
  std::lock_guard lock(KnownStartLock);
  const uint64_t bucket = ChunkIndexOf(s);
  if (bucket >= g_knownStarts.size()) return;
  g_knownStarts[bucket].push_back(s);
}

void AddVolumeKnownStarts(const VolumeRecord& v) {
  // Takes every record from the root folder's id up to v.nextId whose stored id matches and whose
  // name is not empty.
  for (uint32_t id = kRootFolderId; id < v.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v, id);
    if (r && r->id == id && !RecordName(*r).empty()) AddKnownStart(r->location);
  }
}

bool IsKnownStart(uint64_t s) {
  std::lock_guard lock(KnownStartLock);
  const uint64_t bucket = ChunkIndexOf(s);
  if (bucket >= g_knownStarts.size()) return false;
  const auto& starts = g_knownStarts[bucket];
  return std::find(starts.begin(), starts.end(), s) != starts.end();
}

// Returns 1 when the start was already listed, otherwise lists it and returns 0; the search is
// linear.
uint32_t TestAndAddPartitionStart(uint64_t start) {
  std::lock_guard lock(PartitionStartLock);
  if (std::find(g_partitionStarts.begin(), g_partitionStarts.end(), start) != g_partitionStarts.end()) return 1;
  g_partitionStarts.push_back(start);
  return 0;
}

void ClearPartitionStartList() {
  std::lock_guard lock(PartitionStartLock);
  g_partitionStarts.clear();
}

namespace {
bool IsLiveStructureType(uint32_t type) {
  return type == kStructureFileRecord || type == kStructureIndx || type == kStructureFatDir ||
         type == kStructureExfatDir;
}
}  // namespace

// A hit on a directory, index or MFT record that the file-system parse already covers gets type
// kHitTypeNone. A second pass then clears the hits that lie on walked exFAT directory sectors.
void DropHitsOnLiveStructures(ScanHitList& hits) {
  const auto mftExtents = GetLiveMftExtents();
  for (ScanHit& hit : hits) {
    if (!IsLiveStructureType(hit.type)) continue;
    bool live = TestFatDirLbaVisited(hit.start, false);
    // Each 1024-byte record of a live $MFT starts on every second sector of its extents.
    for (size_t i = 0; !live && i < mftExtents.size(); ++i) {
      const auto [first, count] = mftExtents[i];
      // Only even offsets count, since each 1024-byte record spans two sectors.
      live = hit.start >= first && hit.start - first < count && (hit.start - first) % 2 == 0;
    }
    if (live) hit.type = kHitTypeNone;
  }
  for (ScanHit& hit : hits) {
    if (IsLiveStructureType(hit.type) && TestExfatDirLbaWalked(hit.start)) hit.type = kHitTypeNone;
  }
}

// ---- Time and pause ----

uint64_t SteadyClockSeconds() {
  // Seconds on the steady clock, which only moves forward and does not follow changes of the wall
  // clock.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t ScanNowSeconds() {
  // A clock set through the seam replaces the steady clock.
  if (const ScanClock clock = g_clock.Get()) return clock();
  return SteadyClockSeconds();
}

ScanClock SetScanClock(ScanClock now) { return g_clock.Set(now); }

void PauseScanClock() {
  // The exchange keeps the first pause's start when pause is asked twice.
  if (ScanPaused.exchange(1) == 0) PauseStartTime.store(ScanNowSeconds());
}

void ResumeScanClock() {
  // Only a running pause adds its length; a resume without a pause does nothing.
  if (ScanPaused.exchange(0) == 1) {
    const uint64_t now = ScanNowSeconds();
    const uint64_t start = PauseStartTime.load();
    if (now > start) PausedSeconds.fetch_add(static_cast<uint32_t>(now - start));
  }
}

// Start 1000, now 1600 and 100 paused seconds give 500. A clock before the start, or pauses longer
// than the time since it, give 0.
uint64_t ElapsedScanSeconds(bool includeRunningPause) {
  const uint64_t now = ScanNowSeconds();
  uint64_t paused = PausedSeconds.load();
  if (includeRunningPause && ScanPaused.load()) {
    const uint64_t start = PauseStartTime.load();
    if (now > start) paused += now - start;
  }
  const uint64_t start = ScanStartTime.load();
  if (now < start || now - start < paused) return 0;
  return now - start - paused;
}

// ---- Progress ----

void CountStructureHit(DeepScanProgress& p, uint32_t code) {
  switch (code) {
    case kStructureEbr: ++p.ebrFound; break;
    case kStructureNtfsBoot: ++p.ntfsBootFound; break;
    case kStructureFat16Boot:
    case kStructureFat32Boot: ++p.fatBootFound; break;
    case kStructureExfatBoot: ++p.exfatBootFound; break;
    case kStructureFileRecord: ++p.ntfsRecordsFound; break;
    case kStructureFatDir: ++p.fatDirBlocksFound; break;
    case kStructureIndx: ++p.ntfsIndexBlocksFound; break;
    case kStructureExfatDir: ++p.exfatDirBlocksFound; break;
    // Every other code leaves the progress unchanged.
    default: break;  // 221, 228 and 232 are not counted
  }
}

// With an allocation plan, the total is the queued chunks and a chunk counts as done when it is
// done, outside the range or past the map. Otherwise the total is the volume's sectors, and the
// done chunks of the range are counted.
void InitScanProgress(ProgressBlock& p, const VolumeRecord& v) {
  p = ProgressBlock{};
  p.kind = kProgressDeepScan;
  DeepScanProgress& d = p.deepScan;
  if (g_allocationPlan.load()) {
    d.totalSectors = uint64_t{g_queuedChunkCount.load()} * kChunkSectors;
    for (uint64_t c : ChunkQueueSnapshot()) {
      const uint64_t index = ChunkIndexOf(c);
      if (!InRange(ChunkStartOf(c)) || index >= g_mapCount.load() || ChunkState(index) == kChunkDone) {
        d.scannedSectors += kChunkSectors;
      }
    }
  } else {
    d.totalSectors = v.sectorCount;
    if (!g_rangeEmpty.load()) {
      for (uint64_t c = g_rangeStart.load(); c <= g_rangeEnd.load(); c += kChunkSectors) {
        const uint64_t index = ChunkIndexOf(c);
        // Chunks past the map are never read: count them as done so the total can be reached.
        if (index >= g_mapCount.load()) {
          // Adds every sector from c to the end of the last chunk in one step: (end chunk start −
          // c) plus one chunk.
          d.scannedSectors += (g_rangeEnd.load() - c) + kChunkSectors;
          break;
        }
        if (ChunkState(index) == kChunkDone) d.scannedSectors += kChunkSectors;
      }
    }
  }
  InitialDoneSectors.store(d.scannedSectors);
  // The hits of a resumed scan.
  ScanHitList hits;
  // Counts the file and structure hits already in the table, those of a loaded save, whose starts
  // lie within the range or up to one chunk past its last chunk start.
  HitsToList(hits, false);
  const uint64_t lo = g_rangeStart.load();
  const uint64_t hi = g_rangeEnd.load() + kChunkSectors;
  for (size_t i = 0; i < hits.size(); ++i) {
    const ScanHit& hit = hits[i];
    if (hit.start >= lo && hit.start <= hi) {
      if (hit.type < kFileTypeLimit) {
        ++d.filesFound;
      } else {
        CountStructureHit(d, hit.type);
      }
    }
    // Every 787th hit, the first one included, shows i of the total in the progress lines.
    if (i % 787 == 0) {
      const std::u16string line = FormatText(u"%s: %u / %u", {FormatArg(GetLangText(u"SectorInfo")),
                                                              FormatArg(static_cast<uint32_t>(i)),
                                                              FormatArg(static_cast<uint32_t>(hits.size()))});
      SetProgressTexts(GetLangText(u"ProcessSectorInfo"), line, u"");
    }
  }
}

namespace {
// style 2: hours, minutes and seconds; 1: minutes and seconds; 0: seconds.
std::u16string FormatDuration(std::u16string_view label, uint64_t seconds, int style) {
  const std::u16string name = GetLangText(label);
  const auto s = static_cast<uint32_t>(seconds % 60);
  if (style == 2) {
    const auto h = static_cast<uint32_t>(std::min<uint64_t>(seconds / 3600, UINT32_MAX));
    const auto m = static_cast<uint32_t>(seconds % 3600 / 60);
    return FormatText(u"%s: %u:%02u:%02u     ", {FormatArg(name), FormatArg(h), FormatArg(m), FormatArg(s)});
  }
  if (style == 1) {
    const auto m = static_cast<uint32_t>(seconds / 60);
    return FormatText(u"%s: %02u:%02u     ", {FormatArg(name), FormatArg(m), FormatArg(s)});
  }
  return FormatText(u"%s: %02u     ", {FormatArg(name), FormatArg(static_cast<uint32_t>(seconds))});
}
}  // namespace

// Returns 0, leaving text unchanged, before the first elapsed second. After a minute the rate uses
// only sectors done since InitialDoneSectors, and the remaining time is (total − done) / rate. A
// rise of less than 10% keeps the last estimate: remembered 1000 and new 1080 show 1000, and new
// 1200 shows 1200.
uint32_t FormatScanProgress(std::u16string& text, uint64_t done, uint64_t total) {
  const uint64_t e = ElapsedScanSeconds();
  if (e == 0) return 0;
  text = FormatDuration(u"ElapsedTime", e, e > 3600 ? 2 : (e > 60 ? 1 : 0));
  if (e > 60) SendEventReportOnce(u"Scan data");
  const uint64_t initial = InitialDoneSectors.load();
  if (e > 60 && done > initial) {
    const uint64_t r = done - initial;
    const uint64_t rate = r / e;
    if (rate != 0) {
      uint64_t remaining = done > total ? 0 : (total - done) / rate;
      const uint64_t remembered = g_remainMemory.load();
      // A small rise of the estimate keeps the last value shown.
      if (remembered < remaining && remembered * 110 / 100 > remaining) remaining = remembered;
      remaining = std::min<uint64_t>(remaining, UINT32_MAX);
      g_remainMemory.store(static_cast<uint32_t>(remaining));
      text += FormatDuration(u"RemainTime", remaining, remaining >= 3600 ? 2 : (remaining >= 60 ? 1 : 0));
    }
    // 2048 sectors of 512 bytes make one MiB.
    const auto mbPerSecond = static_cast<uint32_t>(std::min<uint64_t>(r / 2048 / e, UINT32_MAX));
    text += FormatText(u"%s: %u(MB)/%s", {FormatArg(GetLangText(u"Rate")), FormatArg(mbPerSecond),
                                          FormatArg(GetLangText(u"Sec"))});
    const uint64_t gbPerMinute = uint64_t{mbPerSecond} * 60 / 1024;
    if (gbPerMinute > 2) {
      text += FormatText(u"  %u(GB)/%s", {FormatArg(static_cast<uint32_t>(gbPerMinute)),
                                          FormatArg(GetLangText(u"Min"))});
    }
  }
  const uint32_t blocks = BlockReadCount.load();
  if (blocks != 0) {
    // Failures are capped at the block count. 200 blocks with 3 failures show 98%, since 197 × 100
    // / 200 rounds down.
    const uint32_t failed = std::min(BlockReadFailures.load(), blocks);
    text += FormatText(u"  %s: %u%%", {FormatArg(GetLangText(u"ReadSuccessRate")),
                                       FormatArg(static_cast<uint32_t>(uint64_t{blocks - failed} * 100 / blocks))});
  }
  return 1;
}

void ReportScanMinutes() {
  const uint64_t e = ElapsedScanSeconds();
  // Only scans of five minutes or more are reported, in whole minutes.
  if (e >= 300) {
    SendEventReport(22, FormatText(u"Scan minute: %u", {FormatArg(static_cast<uint32_t>(e / 60))}), true);
  }
}

// ---- Start and end ----

void PrepareScanPlan(ScanState* state) {
  // A saved scan that loads brings its own chunk map; otherwise a fresh map covers the whole disk.
  // With MovFragRecovery the queue stays empty, so the reader only walks the range.
  const VolumeRecord v = ScannedDevice();
  // A disk image reads every chunk of the range: a saved scan's done chunks or a free-space plan
  // would leave live data out of it.
  const bool clone = IsDiskCloneEdition();
  bool loaded = false;
  std::u16string savePath;
  if (!clone && OfferSavedScan(v, savePath)) {
    loaded = LoadSavedScan(state, savePath);
    if (!loaded) ShowMessage(GetLangText(u"LoadSaveDataFailed"));
  }
  if (!loaded) AllocChunkStateMap(DiskSectorsOf(v));
  SetScanRange(v);
  ClearChunkQueue();
  // The MP4/MOV scan follows frame chains across consecutive blocks: it reads the range in
  // ascending order, without priority chunks or an allocation plan.
  if (GetSoftCfg(u"MovFragRecovery") == u"1") return;
  // When the allocation map fails to load, the scan falls back to the normal priority queue.
  if (!clone && IsAllocationMapMode(v.recoveryMode) && LoadAllocationMap(v, state)) {
    BuildAllocationQueue(v);
  } else {
    BuildChunkQueue(GetScanSettings(), v);
  }
}

// Resets the end flags and the clock before anything else. False, with a message, for a refused
// source or a size of 0. The previous allocation geometry is freed before PrepareScanPlan, which
// may load a new one.
bool StartDeepScan(ScanState* state) {
  ScanCompleted.store(0);
  DeepScanEnded.store(0);
  ForgetDeepScanDevice();
  ScanStartTime.store(ScanNowSeconds());
  PausedSeconds.store(0);
  ScanPaused.store(0);
  PauseStartTime.store(0);
  g_remainMemory.store(0);
  const VolumeRecord v = ScannedDevice();
  // A folder, a pipe or an empty file is refused before anything is sized from it; a source that
  // cannot be opened at all is the reader's to report.
  uint64_t sourceBytes = 0;
  const uint32_t refused = CheckScanSource(v.devicePath, sourceBytes);
  if (refused == EISDIR || refused == ENODEV || refused == ENODATA || refused == EINVAL) {
    ShowMessage(ScanSourceRefusalText(v.devicePath, refused));
    return false;
  }
  const uint64_t diskSectors = DiskSectorsOf(v);
  if (diskSectors == 0 || v.sectorCount == 0 || !AllocHitTable(diskSectors)) {
    ShowMessage(GetLangText(u"DevSizeErr"));
    return false;
  }
  // The geometry of an earlier scan's allocation map does not apply to this device.
  FreeAllocationPlanMap();
  PrepareScanPlan(state);
  AllocKnownStartIndex(diskSectors);
  // The disk image only writes each block out: its ring is the copy window.
  AllocReadRing(IsDiskCloneEdition() ? kCopyRingSlots : kRingSlots);
  AllocTailBuffer();
  // No carve is unfinished yet, so a save made now drops no done chunks.
  FirstUnfinishedCarve.store(UINT64_MAX);
  ParseStatsBlock = ProgressBlock{};
  ParseStatsBlock.kind = kProgressParse;
  ClearPartitionStartList();
  ForgetThumbnails();
  ClearMftGroups();
  ForgetMftHitChunks();  // groups of an earlier scan's disk never join this one's
  ClearVisitedLbaList();
  ClearExfatDirLbaList();
  InitSectorFillMap();
  UpdateFatDirScanFlag(v);
  ResetSignatureMatcher();
  if (FoundFileStore* store = GetScanStore()) RebuildFileStore(*store, state, true);
  return true;
}

// FreeReadRing comes first: it waits for the reader, so the chunk map and the other state the
// reader uses are released only after it has left.
void EndDeepScan(uint32_t finalState) {
  if (finalState == kScanFinished) ScanCompleted.store(1);
  FreeReadRing();  // waits until the reader has left
  FreeTailBuffer();
  FreeChunkStateMap();
  ClearPartitionStartList();
  FreeKnownStartIndex();
  ForgetThumbnails();
  ClearMftGroups();
  ForgetMftHitChunks();
  ClearVisitedLbaList();
  ClearExfatDirLbaList();
  ForgetPreviewRequests();
  ParseStatsBlock = ProgressBlock{};
  ParseStatsBlock.kind = kProgressParse;
  if (FoundFileStore* store = GetScanStore()) {
    // The results come back organised into new records: what the user ticked is kept for them.
    if (finalState == kScanFinished) KeepStoreTicks(*store);
    ClearFileStore(*store);
  }
  // What the FAT32 start-cluster restoration may draw on: this device and range only.
  RememberDeepScanDevice(ScannedDevice());
  // Set last, after every piece of per-scan state has been released.
  DeepScanEnded.store(1);
}
