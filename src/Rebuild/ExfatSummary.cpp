/*
 * Condenses each run of exFAT directory entries found by the deep scan into a fixed-size summary,
 * stores it in a 352-byte little-endian form and later walks the summaries into volumes.
 * CarveExfatDirCluster keeps an ExfatSummaryBuilder in its carve item across calls, feeds it
 * 4096-byte steps through FeedEntry, then replaces it with a heap block holding the file form.
 * After the scan CollectExfatSummaries reads those blocks back into a pool, AttachExfatSummaries
 * takes out what fits each known exFAT volume, and the rest goes to the stage 2 and stage 3
 * rebuilds. The set of walked first sectors is shared state that keeps any run from being walked
 * twice.
 */
#include "Rebuild/ExfatSummary.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Carve/Scan/AfterScan.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseShared.h"
#include "Rebuild/ExfatRebuiltVolumes.h"
#include "Carve/Scan/ScanHit.h"

const std::array<uint32_t, 10> ExfatSummaryFileTypes = {kTypeJpeg, kTypeBmp, kTypeDocx, kTypeXlsx, kTypePptx,
                                                         kTypeZip,  kTypeRar, kTypeWav, kTypeMkv, kTypeChm};

namespace {

// Every exFAT directory entry is 32 bytes; FeedExfatSummary steps by this and drops a shorter
// tail.
constexpr uint32_t kEntrySize = 32;
// Folder sizes that can be a cluster size: 512 bytes to 8 MiB.
constexpr uint32_t kMaxDirClusterShift = 14;

// The in-use bit (0x80) separates live entries from deleted ones: 0x85 is a live File entry, 0x05
// a deleted one; the stream and name pairs below follow the same rule.
bool IsFileType(uint8_t t) { return t == 0x85 || t == 0x05; }
bool IsStreamType(uint8_t t) { return t == 0xC0 || t == 0x40; }
bool IsNameType(uint8_t t) { return t == 0xC1 || t == 0x41; }
// The entry types a summary reads; any other (the end mark included) ends the run.
bool IsSummaryEntryType(uint8_t t) {
  // 0x83/0x03 volume label, 0x81 allocation bitmap and 0x82 up-case table are the entries a root
  // directory begins with; FinishExfatSummary looks for them.
  return t == 0x81 || t == 0x82 || t == 0x83 || t == 0x03 || IsFileType(t) || IsStreamType(t) || IsNameType(t);
}

// Only exact powers of two count: 4096 is 512 << 3 and passes, 6144 fails; the largest accepted is
// 512 << 14, 8 MiB.
bool IsFolderClusterSize(uint32_t size) {
  for (uint32_t k = 0; k <= kMaxDirClusterShift; ++k) {
    if (size == (512u << k)) return true;
  }
  return false;
}

void CompleteSet(ExfatSummaryBuilder& b) {
  // Closing the set makes later Stream and Name entries be ignored until the next File entry opens
  // one.
  b.open = false;
  AddExfatSummaryEntry(b.summary, b.created, b.folder, b.deleted, b.firstCluster, b.size,
                       std::u16string_view(b.name, b.nameLength));
}

void FeedEntry(ExfatSummaryBuilder& b, const uint8_t* e) {
  const uint8_t type = e[0];
  if (!IsSummaryEntryType(type)) {
    b.ended = true;
    return;
  }
  // The first three entry types are kept so FinishExfatSummary can tell a root run or an entry-set
  // run from any other.
  if (b.entriesRead < 3) b.firstTypes[b.entriesRead] = type;
  ++b.entriesRead;
  if (IsFileType(type)) {
    b.open = true;
    // The SecondaryCount byte: the Stream entry and every Name entry of the set count down from
    // it.
    b.remaining = e[1];
    b.created = PackExfatTime(LoadLe32(e + 8));
    // Attribute bit 0x10 marks a directory. A File entry met while a set is still open resets the
    // fields, so the unfinished set adds nothing.
    b.folder = (LoadLe16(e + 4) & 0x10) != 0;
    b.deleted = type == 0x05;
    b.firstCluster = 0;
    b.size = 0;
    b.nameLength = 0;
    return;
  }
  // Stream and Name entries with no open set, and bitmap, up-case and label entries, change
  // nothing beyond the counts above.
  if (!b.open) return;
  if (IsStreamType(type)) {
    b.firstCluster = LoadLe32(e + 20);
    b.size = LoadLe32(e + 8);
    if (b.remaining > 0) --b.remaining;
    return;
  }
  if (!IsNameType(type)) return;
  uint32_t piece = 0;
  while (piece < 15 && LoadLe16(e + 2 + 2 * piece) != 0) ++piece;
  if (b.nameLength + piece > kMaxExfatNameChars) {
    b.remaining = 0;  // the piece would make the name too long: the set ends without it
  } else {
    for (uint32_t k = 0; k < piece; ++k) b.name[b.nameLength++] = static_cast<char16_t>(LoadLe16(e + 2 + 2 * k));
    // Example: SecondaryCount 3 is a Stream and two Names; the File sets 3, the Stream leaves 2,
    // the first Name 1 (return), the second Name 0 and the set completes. With remaining already 0
    // the set completes on this Name.
    if (b.remaining != 0) {
      --b.remaining;
      if (b.remaining != 0) return;
    }
  }
  CompleteSet(b);
}

}  // namespace

bool IsExfatSummaryFileType(uint32_t typeId) {
  return std::find(ExfatSummaryFileTypes.begin(), ExfatSummaryFileTypes.end(), typeId) != ExfatSummaryFileTypes.end();
}

// ---- File form ----

ExfatDirSummaryBytes WriteExfatDirSummary(const ExfatDirSummary& s) {
  // Zero-filled, so entry slots beyond the count are written as zeros.
  ExfatDirSummaryBytes out{};
  StoreLe32(&out[0], s.kind);
  StoreLe64(&out[4], s.firstSector);
  StoreLe32(&out[12], s.sectorsUsed);
  StoreLe32(&out[16], s.minTime);
  StoreLe32(&out[20], s.lowestCluster);
  StoreLe32(&out[24], s.highestCluster);
  StoreLe32(&out[28], s.dirSize);
  StoreLe32(&out[32], s.dirCount);
  // 36 + 13 × 24 = 348, which is where the count is stored.
  const uint32_t count = std::min(s.entryCount, kExfatSummaryMaxEntries);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = &out[36 + kExfatSummaryEntryFileSize * i];
    e[0] = s.entries[i].kind;
    StoreLe32(e + 1, s.entries[i].firstCluster);
    StoreLe32(e + 5, s.entries[i].size);
    StoreLe32(e + 9, s.entries[i].created);
  }
  StoreLe32(&out[348], count);
  return out;
}
static_assert(36 + kExfatSummaryEntryFileSize * kExfatSummaryMaxEntries + 4 == kExfatDirSummaryFileSize,
              "the file form of an exFAT directory summary is 352 bytes");

bool ReadExfatDirSummary(const uint8_t* bytes, size_t size, ExfatDirSummary& s) {
  if (!bytes || size < kExfatDirSummaryFileSize) return false;
  // Reset first so slots past the stored count hold default entries.
  s = ExfatDirSummary{};
  s.kind = LoadLe32(bytes);
  s.firstSector = LoadLe64(bytes + 4);
  s.sectorsUsed = LoadLe32(bytes + 12);
  s.minTime = LoadLe32(bytes + 16);
  s.lowestCluster = LoadLe32(bytes + 20);
  s.highestCluster = LoadLe32(bytes + 24);
  s.dirSize = LoadLe32(bytes + 28);
  s.dirCount = LoadLe32(bytes + 32);
  s.entryCount = std::min(LoadLe32(bytes + 348), kExfatSummaryMaxEntries);
  for (uint32_t i = 0; i < s.entryCount; ++i) {
    const uint8_t* e = bytes + 36 + kExfatSummaryEntryFileSize * i;
    s.entries[i] = {e[0], LoadLe32(e + 1), LoadLe32(e + 5), LoadLe32(e + 9)};
  }
  return true;
}

// ---- Building a summary ----

void AddExfatSummaryEntry(ExfatDirSummary& s, PackedTimestamp created, bool folder, bool deleted,
                          uint32_t firstCluster, uint32_t size, std::u16string_view name) {
  // A zero time means none and never lowers the minimum; times and clusters are taken even from
  // sets rejected further down.
  if (created != 0 && (s.minTime == 0 || created < s.minTime)) s.minTime = created;
  if (s.lowestCluster == 0 || s.lowestCluster > firstCluster) s.lowestCluster = firstCluster;
  if (firstCluster > s.highestCluster) s.highestCluster = firstCluster;
  uint8_t kind = 0;
  if (folder) {
    if (!IsFolderClusterSize(size)) return;
    // A smaller folder size restarts the count at 1, a larger one is not counted: sizes 8192,
    // 4096, 4096 leave dirSize 4096 and dirCount 2.
    if (s.dirSize == 0 || size < s.dirSize) {
      s.dirSize = size;
      s.dirCount = 1;
    } else if (size == s.dirSize) {
      ++s.dirCount;
    }
    kind = kExfatSummaryFolder;
  } else {
    // entryCount includes folders, so a deleted file is dropped once 8 entries of any kind are
    // held, a live file once 18 are; folders still fill up to 24.
    if (deleted && s.entryCount >= kExfatSummaryMaxDeletedFiles) return;
    if (s.entryCount >= kExfatSummaryMaxFiles) return;
    const uint32_t type = GetTypeIdByFileName(name);
    if (!IsExfatSummaryFileType(type)) return;
    kind = static_cast<uint8_t>(type);
  }
  if (s.entryCount < kExfatSummaryMaxEntries) s.entries[s.entryCount++] = {kind, firstCluster, size, created};
}

void StartExfatSummary(ExfatSummaryBuilder& builder, uint64_t firstSector) {
  builder = ExfatSummaryBuilder{};
  builder.summary.firstSector = firstSector;
}

void FeedExfatSummary(ExfatSummaryBuilder& builder, const uint8_t* bytes, size_t length) {
  for (size_t at = 0; at + kEntrySize <= length && !builder.ended; at += kEntrySize) FeedEntry(builder, bytes + at);
}

ExfatDirSummary FinishExfatSummary(const ExfatSummaryBuilder& builder) {
  ExfatDirSummary s = builder.summary;
  const uint8_t* t = builder.firstTypes;
  // A root run begins label, bitmap, up-case; an entry-set run begins File, Stream, Name.
  if (builder.entriesRead >= 3 && (t[0] == 0x83 || t[0] == 0x03) && t[1] == 0x81 && t[2] == 0x82) {
    s.kind = kExfatRunRoot;
  } else if (builder.entriesRead >= 3 && IsFileType(t[0]) && IsStreamType(t[1]) && IsNameType(t[2])) {
    s.kind = kExfatRunEntrySet;
  } else {
    s.kind = kExfatRunOther;
  }
  // 16 entries fill a 512-byte sector, rounded up: 40 entries give 55 / 16 = 3 sectors; no entries
  // give 0.
  s.sectorsUsed = static_cast<uint32_t>(std::min<uint64_t>((builder.entriesRead + 15) / 16, UINT32_MAX));
  return s;
}

namespace {

void* NewSummaryBlock(const ExfatDirSummary& summary) {
  const ExfatDirSummaryBytes bytes = WriteExfatDirSummary(summary);
  // The block is handed to the carve item as its extra data; it replaces the builder the item
  // held.
  void* block = AllocMem(kExfatDirSummaryFileSize, kTagExfatSummary);
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

}  // namespace

uint32_t CarveExfatDirCluster(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  // The summary so far lives in the item while it waits for data; offset counts the bytes fed.
  auto* builder = static_cast<ExfatSummaryBuilder*>(item.extra);
  if (!builder) {
    // First call for this item: the builder is built in place on the checked heap and offset
    // starts at 0.
    builder = new (AllocMem(sizeof(ExfatSummaryBuilder), kTagExfatSummaryBuilder)) ExfatSummaryBuilder{};
    StartExfatSummary(*builder, item.start);
    item.extra = builder;
    item.offset = 0;
  }
  for (;;) {
    item.wanted = kExfatRunStepBytes;
    const uint8_t* piece = nullptr;
    const uint32_t read = ViewCarveItemBytes(piece, item, data, length, firstSector);
    // Only kCarveCopied yields bytes; on kCarveNeedsData the builder stays in the item for the
    // next call, on any other answer it is freed.
    if (read != kCarveCopied) {
      if (read != kCarveNeedsData) {
        FreeMem(builder);
        item.extra = nullptr;
      }
      return read;
    }
    FeedExfatSummary(*builder, piece, kExfatRunStepBytes);
    item.offset += kExfatRunStepBytes;
    // Stops when a non-directory entry ended the run or the exFAT directory maximum has been read.
    if (builder->ended || item.offset >= kMaxExfatDirBytes) break;
    // The run goes on while its last sector still holds entry sets and does not end with the
    // end mark.
    const uint8_t* lastSector = piece + kExfatRunStepBytes - kSectorSize;
    if (!IsExfatEntrySet(0, lastSector) || piece[kExfatRunStepBytes - kEntrySize] == 0) break;
  }
  // The builder is plain data, so freeing it needs no destructor; the item now carries the
  // finished summary block.
  const ExfatDirSummary summary = FinishExfatSummary(*builder);
  FreeMem(builder);
  item.extra = NewSummaryBlock(summary);
  item.size = 0;
  return kCarveSizeKnown;
}

void RegisterExfatDirChecker() { SetCarveChecker(kStructureExfatDir, CarveExfatDirCluster); }

// ---- After the scan ----

bool CollectExfatSummaries(const ScanHitList& hits, ExfatSummaryPool& pool) {
  pool.clear();
  for (const ScanHit& hit : hits) {
    // Runs already walked, for example by a volume's own directory walk, are left out.
    if (hit.type != kStructureExfatDir || !hit.extra || TestExfatDirLbaWalked(hit.start)) continue;
    // The block must hold the whole 352-byte form, since saved scans supply these bytes too.
    if (CheckedBlockSize(hit.extra) < kExfatDirSummaryFileSize) continue;
    ExfatDirSummary s;
    if (ReadExfatDirSummary(static_cast<const uint8_t*>(hit.extra), kExfatDirSummaryFileSize, s)) pool.push_back(s);
  }
  return !pool.empty();
}

void RemoveSummaries(ExfatSummaryPool& pool, const ExfatSummaryPool& list) {
  std::unordered_set<uint64_t> starts;
  // Matching is by first sector only, so every pool entry sharing a listed sector is removed.
  for (const ExfatDirSummary& s : list) starts.insert(s.firstSector);
  pool.erase(std::remove_if(pool.begin(), pool.end(),
                            [&](const ExfatDirSummary& s) { return starts.count(s.firstSector) != 0; }),
             pool.end());
}

bool IsExistingHalfOfSplitPair(const VolumeList& volumes, uint32_t i) {
  // A pair is a splitKind 1 volume directly followed by a splitKind 2 one with the same start,
  // length and path.
  if (volumes[i].splitKind != 1 || i + 1 >= volumes.size()) return false;
  const VolumeRecord& next = volumes[i + 1];
  return next.splitKind == 2 && next.startSector == volumes[i].startSector &&
         next.sectorCount == volumes[i].sectorCount && next.volumePath == volumes[i].volumePath;
}

bool GetExfatVolumeGrid(const VolumeRecord& volume, ExfatVolumeGrid& grid) {
  const ExfatBootValues b = DecodeExfatBoot(volume.bootSector);
  if (b.sectorsPerClusterShift == 0 || b.sectorsPerClusterShift > 31) return false;
  grid.sectorsPerCluster = uint64_t{1} << b.sectorsPerClusterShift;
  // The heap offset in the boot sector is relative to the volume's start.
  grid.heapStart = volume.startSector + b.clusterHeapOffset;
  grid.end = volume.sectorCount > UINT64_MAX - volume.startSector ? UINT64_MAX : volume.startSector + volume.sectorCount;
  // Example: 1,048,576 sectors with 64-sector clusters give a bound of 16384; a summary naming a
  // higher first cluster is not held.
  grid.clusterBound = volume.sectorCount / grid.sectorsPerCluster;
  return true;
}

bool SelectSummariesForVolume(ExfatSummaryPool& pool, const VolumeRecord& volume, bool mounted,
                              ExfatSummaryPool& selection) {
  selection.clear();
  ExfatVolumeGrid grid;
  if (!GetExfatVolumeGrid(volume, grid)) return false;
  for (const ExfatDirSummary& s : pool) {
    // Holds guarantees firstSector ≥ heapStart, so the subtraction cannot wrap. With the heap at
    // 32768 and 64-sector clusters, sector 32896 passes (cluster 4) and 32868 fails.
    if (!grid.Holds(s) || (s.firstSector - grid.heapStart) % grid.sectorsPerCluster != 0) continue;
    // A summary with no time (minTime 0) passes only when the volume's earliest time is 0; a
    // mounted volume skips the latest-time test.
    if (s.minTime < volume.earliestTime || (!mounted && s.minTime > volume.latestTime)) continue;
    selection.push_back(s);
  }
  // The chosen summaries leave the pool, so a later volume or rebuild stage cannot take them
  // again.
  RemoveSummaries(pool, selection);
  return !selection.empty();
}

void WalkSummariesUnderPlaceholders(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& v,
                                    std::span<const ExfatDirSummary> summaries, bool rootsUnderRoot) {
  const ExfatBootValues b = DecodeExfatBoot(v.bootSector);
  const uint64_t spc = uint64_t{1} << b.sectorsPerClusterShift;
  const uint64_t heapStart = v.startSector + b.clusterHeapOffset;
  std::vector<OrphanDirEntry> placeholders;
  for (const ExfatDirSummary& s : summaries) {
    if (ParseStopRequested(stop)) break;
    // A run before the heap cannot be one of the volume's clusters; a run reached already by the
    // walk of another is not given an empty placeholder.
    if (s.firstSector < heapStart || TestExfatDirLbaWalked(s.firstSector)) continue;
    // Placeholders and folders keep their location relative to the volume's start.
    const uint64_t relative = s.firstSector - v.startSector;
    // Stage 1 passes false here, so there a root-like run gets a placeholder like any other.
    if (rootsUnderRoot && s.kind == kExfatRunRoot) {
      WalkExfatDirRun(stop, handle, v, s.firstSector, s.sectorsUsed, kRootFolderId);
      continue;
    }
    // Example: heap 32768, 64-sector clusters, run at 33024: 256 / 64 + 2 = cluster 6.
    const uint64_t cluster = (s.firstSector - heapStart) / spc + 2;
    const uint32_t placeholder = AddOrphanDirectory(v, cluster, relative);
    if (placeholder == 0) continue;
    // Only placeholders whose run was really walked are offered to ResolveOrphanDirs for merging.
    if (WalkExfatDirRun(stop, handle, v, s.firstSector, s.sectorsUsed, placeholder)) {
      placeholders.push_back({relative, placeholder});
    }
  }
  ResolveOrphanDirs(v, placeholders);
}

void AttachExfatSummaries(VolumeList& volumes, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                          ExfatSummaryPool& pool) {
  for (uint32_t i = 0; i < volumes.size() && !pool.empty(); ++i) {
    // The existing-files half of a split pair is skipped, leaving the summaries to the
    // deleted-files half that follows it.
    if (volumes[i].fsKind != kFsKindExfat || IsExistingHalfOfSplitPair(volumes, i)) continue;
    VolumeRecord& v = volumes[i];
    ExfatSummaryPool selection;
    // A volume with a path counts as mounted, which lifts the latest-time limit.
    if (!SelectSummariesForVolume(pool, v, !v.volumePath.empty(), selection)) continue;
    WalkSummariesUnderPlaceholders(stop, handle, v, selection, false);
  }
}

uint32_t WalkExfatDirRun(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                         uint64_t firstSector, uint32_t sectorCount, uint32_t parentId) {
  if (TestExfatDirLbaWalked(firstSector)) return 0;
  // Marked before reading, so the entry parse below, and any nested folder walk, never reaches
  // this run again; the mark stays even when a stop follows.
  AddExfatDirLba(firstSector);
  // A summary from a saved scan is outside data: the run is never longer than a directory.
  const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(sectorCount, kMaxExfatDirBytes / kSectorSize));
  if (sectors == 0) return 0;
  void* buffer = AllocMem(sectors * kSectorSize, kTagExfatRunBuffer);
  ReadSectors(handle, buffer, firstSector, sectors);  // a failed read leaves zeros
  if (ParseStopRequested(stop)) {
    FreeMem(buffer);
    return 0;
  }
  ParseExfatDirEntries(stop, handle, volume, static_cast<const uint8_t*>(buffer), uint64_t{sectors} * kSectorSize,
                       parentId, true);
  FreeMem(buffer);
  return 1;
}

// ---- The whole rebuild ----

uint32_t RecoverExfatFromHits(VolumeList& out, ScanState* state, ProgressBlock&, const DiskHandle& device,
                              ScanHitList& hits) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  SetProgressTexts(GetLangText(u"PrepairRecoverFile"), GetLangText(u"GetExfatPartInfo"), u"");
  ExfatSummaryPool pool;
  if (!CollectExfatSummaries(hits, pool)) return 0;
  AttachExfatSummaries(out, state, device, pool);
  // Stage 2 runs first and stage 3 gets only what it leaves; the result is 1 even when nothing was
  // attached or rebuilt.
  if (!pool.empty()) RebuildLostExfatVolumes(pool, state, device, hits, out);
  if (!pool.empty()) RebuildExfatWithKnownGeometry(pool, state, device, out);
  return 1;
}
