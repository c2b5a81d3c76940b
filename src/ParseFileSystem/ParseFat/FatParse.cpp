#include "ParseFileSystem/ParseFat/FatParse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "Base/AnsiText.h"
#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatCopies.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

constexpr uint32_t kLfnCharsPerEntry = 13;
constexpr uint8_t kLfnLastPartFlag = 0x40;

// Directory clusters already read and the first sectors of parsed volumes' FATs.
SortedLbaList FatVisitedLbaList;

bool IsFatKind(uint32_t kind) {
  return kind == kFsKindFat16 || kind == kFsKindFat32 || kind == kFsKindRebuiltFat;
}

bool IsLongNameEntry(const uint8_t* e) { return (e[11] & 0x3F) == kFatAttrLongName; }

// The 13 UTF-16 units of a long-name entry (LDIR_Name1, LDIR_Name2, LDIR_Name3).
void CopyLfnUnits(const uint8_t* e, char16_t* out) {
  static constexpr uint8_t kOffsets[kLfnCharsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (uint32_t i = 0; i < kLfnCharsPerEntry; ++i) out[i] = static_cast<char16_t>(LoadLe16(e + kOffsets[i]));
}

// The name up to its first NUL.
std::u16string CutAtNul(const std::u16string& units) {
  const size_t nul = units.find(u'\0');
  return nul == std::u16string::npos ? units : units.substr(0, nul);
}

uint8_t ChecksumFrom(uint8_t first, const uint8_t* entry) {
  uint8_t sum = first;  // rotating 0 gives 0
  for (uint32_t i = 1; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
  return sum;
}

// Bytes that may start a stored 8.3 name: no control byte, blank, lower-case letter or character
// that short names exclude.
bool IsShortNameFirstByte(uint8_t b) {
  if (b <= 0x20 || (b >= 'a' && b <= 'z') || b == 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", b) == nullptr;
}

// A directory entry the walk passes over, for the trace: where it was and its 11 name bytes.
void TraceSkippedEntry(const uint8_t* e, uint32_t index, uint32_t parentId) {
  std::string name;
  for (uint32_t k = 0; k < 11; ++k) name += e[k] >= 0x20 && e[k] < 0x7F ? static_cast<char>(e[k]) : '.';
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "' (attributes 0x%02X), entry %u of the folder of record %u", e[11], index,
                parentId);
  Trace(U16("FAT directory entry skipped: '" + name + numbers));
}

// The first sector of a directory cluster; chains never start at cluster 0 or 1.
bool DirClusterSector(const FatGeometry& g, uint32_t c, uint64_t& sector) {
  if (!FatClusterInRange(g, c)) return false;
  sector = FatClusterSector(g, c);
  return true;
}

}  // namespace

// ---- Long names ----

uint32_t FatLfnSequence(uint8_t ordinal) {
  if ((ordinal & ~(kLfnLastPartFlag | 0x1F)) != 0) return 0;
  const uint32_t sequence = ordinal & 0x1F;
  return sequence <= kMaxFatLfnEntries ? sequence : 0;
}

bool StartsFatLongName(uint8_t ordinal) { return (ordinal & kLfnLastPartFlag) != 0 && FatLfnSequence(ordinal) != 0; }

// ---- Geometry ----

bool GetFatGeometry(const VolumeRecord& volume, FatGeometry& g) {
  return GetFatGeometryOf(volume.bootSector, volume.startSector, volume.fsKind, g);
}

bool GetFatGeometryOf(const void* bootSector, uint64_t start, uint32_t fsKind, FatGeometry& g) {
  g = FatGeometry{};
  const FatBootValues v = DecodeFatBoot(bootSector);
  // The BPB counts in its own sectors; the system counts 512-byte sectors everywhere.
  const uint32_t scale =
      v.bytesPerSector == 1024 || v.bytesPerSector == 2048 || v.bytesPerSector == 4096 ? v.bytesPerSector / 512 : 1;
  g.sectorsPerCluster = static_cast<uint32_t>(v.sectorsPerCluster) * scale;
  g.numFats = v.numFats;
  g.rootEntries = v.rootEntries;
  g.rootCluster = v.rootCluster;
  g.fatSectors = static_cast<uint64_t>(FatSizeSectors(v)) * scale;
  g.rootDirSectors = (static_cast<uint32_t>(v.rootEntries) * 32 + scale * 512 - 1) / (scale * 512) * scale;
  g.totalSectors = static_cast<uint64_t>(FatTotalSectors(v)) * scale;
  g.fat1 = start + static_cast<uint64_t>(v.reservedSectors) * scale;
  g.rootRegion = g.fat1 + v.numFats * g.fatSectors;
  g.dataStart = g.rootRegion + g.rootDirSectors;
  const uint64_t metaSectors = g.dataStart - start;
  if (g.sectorsPerCluster != 0 && g.totalSectors > metaSectors) {
    // The cap keeps N + 2 inside 32 bits.
    g.clusterCount = static_cast<uint32_t>(
        std::min<uint64_t>((g.totalSectors - metaSectors) / g.sectorsPerCluster, 0x0FFFFFF5));
  }
  // A volume rebuilt from a FAT12/16 directory tree keeps its root in a fixed region too.
  if (fsKind == kFsKindFat16 || (fsKind == kFsKindRebuiltFat && v.rootEntries != 0)) {
    g.entryBits = g.clusterCount < kFat12ClusterLimit ? 12 : 16;
  } else {
    g.entryBits = 32;
  }
  return IsFatKind(fsKind) && g.sectorsPerCluster != 0;
}

bool FatClusterInRange(const FatGeometry& g, uint64_t c) {
  return c >= 2 && c <= static_cast<uint64_t>(g.clusterCount) + 1;
}

uint32_t FatEndOfChainMark(uint32_t entryBits) {
  return entryBits == 12 ? 0xFF8 : entryBits == 16 ? 0xFFF8 : 0x0FFFFFF8;
}

uint64_t FatClusterSector(const FatGeometry& g, uint32_t c) {
  return g.dataStart + static_cast<uint64_t>(g.sectorsPerCluster) * (c - 2);
}

namespace {

// The offset of the 16- or 32-bit word that holds entry c (a 12-bit entry shares its word with a
// neighbour); false when the word lies beyond the table's bytes.
bool FatEntryWordAt(uint64_t bytes, uint32_t entryBits, uint32_t c, uint64_t& off) {
  const uint64_t word = entryBits == 32 ? 4 : 2;
  switch (entryBits) {
    case 12: off = static_cast<uint64_t>(c) + c / 2; break;
    case 16: off = static_cast<uint64_t>(c) * 2; break;
    case 32: off = static_cast<uint64_t>(c) * 4; break;
    default: return false;
  }
  return bytes >= word && off <= bytes - word;
}

}  // namespace

bool ReadFatTableEntry(const uint8_t* fat, uint64_t bytes, uint32_t entryBits, uint32_t c, uint32_t& value) {
  uint64_t off = 0;
  if (!fat || !FatEntryWordAt(bytes, entryBits, c, off)) return false;
  if (entryBits == 32) {
    value = LoadLe32(fat + off) & 0x0FFFFFFF;
  } else {
    const uint32_t word = LoadLe16(fat + off);
    value = entryBits == 16 ? word : (c & 1) ? (word >> 4) : (word & 0x0FFF);
  }
  return true;
}

bool WriteFatTableEntry(uint8_t* fat, uint64_t bytes, uint32_t entryBits, uint32_t c, uint32_t value) {
  uint64_t off = 0;
  if (!fat || !FatEntryWordAt(bytes, entryBits, c, off)) return false;
  if (entryBits == 32) {
    StoreLe32(fat + off, (LoadLe32(fat + off) & 0xF0000000) | (value & 0x0FFFFFFF));
  } else if (entryBits == 16) {
    StoreLe16(fat + off, static_cast<uint16_t>(value));
  } else {
    const uint32_t word = LoadLe16(fat + off);
    const uint32_t v = value & 0x0FFF;
    StoreLe16(fat + off, static_cast<uint16_t>((c & 1) ? ((word & 0x000F) | (v << 4)) : ((word & 0xF000) | v)));
  }
  return true;
}

// FAT12 and FAT16 keep other things in DIR_FstClusHI: only FAT32 start clusters have a high word.
uint32_t FatEntryStartCluster(const uint8_t* e, const FatGeometry& g) {
  const uint32_t c = (static_cast<uint32_t>(LoadLe16(e + 20)) << 16) | LoadLe16(e + 26);
  return g.entryBits == 32 ? (c & 0x0FFFFFFF) : (c & 0xFFFF);
}

bool IsFatEntryInsideVolume(const uint8_t* e, const FatGeometry& g) {
  if (LoadLe32(e + 28) > g.totalSectors * kSectorSize) return false;
  const uint32_t cluster = FatEntryStartCluster(e, g);
  return cluster == 0 || FatClusterInRange(g, cluster);
}

uint32_t FatTableSectorsToRead(const FatGeometry& g) {
  const uint64_t neededBytes = ((static_cast<uint64_t>(g.clusterCount) + 2) * g.entryBits + 7) / 8;
  const uint64_t neededSectors = (neededBytes + kSectorSize - 1) / kSectorSize;
  return static_cast<uint32_t>(std::min<uint64_t>({g.fatSectors, neededSectors, kMaxFatCopySectors}));
}

bool ReadFatCopyEntry(const VolumeRecord& volume, const FatGeometry& g, uint32_t c, uint32_t& value) {
  return ReadFatTableEntry(volume.fatCopy, volume.fatCopyBytes, g.entryBits, c, value);
}

// ---- Visited list ----

void InsertVisitedFatLba(uint64_t lba) { FatVisitedLbaList.Test(lba, true); }
bool TestFatDirLbaVisited(uint64_t lba, bool insert) { return FatVisitedLbaList.Test(lba, insert); }
void ClearVisitedLbaList() { FatVisitedLbaList.Clear(); }
void ClearVisitedFatLbaRange(uint64_t start, uint64_t count) { FatVisitedLbaList.ClearRange(start, count); }

// ---- Quick parse ----

namespace {

// The live files whose place the choice between the FAT copies left a guess: a chain the copies
// gave two ways, both as the tree would have it, or an entry that only a folder's way on past one
// copy's end reaches.
void MarkDoubtfulChains(VolumeRecord& volume, std::vector<uint32_t> firstClusters) {
  if (firstClusters.empty()) return;
  std::sort(firstClusters.begin(), firstClusters.end());
  for (uint32_t id = kRootFolderId + 1; id < volume.nextId; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (r && IsExistingRecord(*r) && !IsFolderRecord(*r) &&
        std::binary_search(firstClusters.begin(), firstClusters.end(), r->extraBytes)) {
      r->flags = static_cast<uint16_t>(r->flags | kFlagPlaceGuessed);
    }
  }
}

}  // namespace

uint32_t FatParseFileSys(VolumeRecord& volume, std::atomic<uint32_t>* stop) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  OwnedDiskHandle device;
  if (!OpenVolumeDevice(volume, device.Get())) return 0;
  WalkFatVolume(volume, stop, device.Get());
  return 1;
}

uint32_t WalkFatVolume(VolumeRecord& volume, std::atomic<uint32_t>* stop, const DiskHandle& handle) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g)) return 0;
  // The list outlives parses; without this a second parse of the volume in one run would find
  // its root already visited and list nothing.
  ClearVisitedFatLbaRange(volume.startSector, std::max<uint64_t>(volume.sectorCount, g.totalSectors));
  FatCopyChoice choice;
  LoadVolumeFat(stop, volume, handle, &choice);
  if (ParseStopRequested(stop)) return 0;
  AddRootAndLostFolders(volume);
  ClusterTypeMap typeMap;
  BuildClusterTypeMap(volume, typeMap);
  FatWalkContext context;
  context.typeMap = &typeMap;
  std::vector<uint64_t> dirLbas;
  WalkFatDirectory(stop, handle, volume, 0, kRootFolderId, false, dirLbas, &context);
  MarkDoubtfulChains(volume, choice.doubtful);
  RestoreFat32StartClusters(volume, kRootFolderId, typeMap, stop, volume.nextId, true, handle);
  FreeClusterTypeMap(typeMap);
  SummariseFatVolume(volume);
  RebuildChildLists(volume, true);
  return 1;
}

void LoadVolumeFat(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                   FatCopyChoice* choice) {
  FatGeometry g;
  GetFatGeometry(volume, g);
  InsertVisitedFatLba(g.fat1);
  InsertVisitedFatLba(g.fat1 + g.fatSectors);
  ReadVolumeFatTable(stop, volume, handle, choice);
}

void ReadVolumeFatTable(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                        FatCopyChoice* choice) {
  FatGeometry g;
  GetFatGeometry(volume, g);
  if (g.sectorsPerCluster == 0) return;
  const uint32_t sectors = FatTableSectorsToRead(g);
  if (sectors == 0) return;

  // A record that owns its table owns its old copy; a view's copy belongs to its owner.
  if (volume.fatCopy && volume.tableOwnership.IsOwner()) FreeMem(volume.fatCopy);
  auto* fat = static_cast<uint8_t*>(AllocMem(sectors * kSectorSize, kTagFatCopy));
  volume.fatCopy = fat;
  volume.fatCopyBytes = sectors * kSectorSize;

  // Sectors that fail stay zero (their clusters read as free) unless the second copy gives them.
  std::vector<bool> unreadable;
  if (!ReadSectors(handle, fat, g.fat1, sectors)) {
    unreadable.assign(sectors, false);
    for (uint32_t i = 0; i < sectors && !ParseStopRequested(stop); ++i) {
      if (!ReadSectors(handle, fat + static_cast<size_t>(i) * kSectorSize, g.fat1 + i, 1)) unreadable[i] = true;
    }
  }
  if (ParseStopRequested(stop)) return;
  ChooseVolumeFatCopy(stop, volume, handle, unreadable, choice);
}

uint32_t ReadFatDirectory(std::atomic<uint32_t>* stop, const DiskHandle& handle, const VolumeRecord& volume,
                          HeapBytes& buffer, uint32_t firstCluster, std::vector<uint64_t>& dirLbas,
                          uint32_t contiguousClusters, SortedLbaList* visitedList) {
  buffer.reset();
  SortedLbaList& visited = visitedList ? *visitedList : FatVisitedLbaList;
  FatGeometry g;
  if (!GetFatGeometry(volume, g)) return 0;
  const uint32_t clusterBytes = g.sectorsPerCluster * kSectorSize;

  if (firstCluster == 0 && g.entryBits != 32) {
    if (visited.Test(g.rootRegion, true)) return 0;
    const uint32_t bytes = g.rootEntries * kFatDirEntrySize;
    const uint32_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    if (sectors == 0) return 0;
    dirLbas.push_back(g.rootRegion);
    buffer = AllocHeapBytes(sectors * kSectorSize, kTagFatDirBuffer);
    ReadSectors(handle, buffer.get(), g.rootRegion, sectors);
    if (ParseStopRequested(stop)) {
      buffer.reset();
      return 0;
    }
    return bytes;
  }
  if (firstCluster == 0) {
    if (volume.fsKind != kFsKindFat32 && volume.fsKind != kFsKindRebuiltFat) return 0;
    firstCluster = g.rootCluster;
  }

  // The chain first, from the FAT copy alone: a loop, a cluster another directory owns, or the
  // cluster limit ends it, and the buffer is only as large as the directory.
  // A FAT directory holds at most 65,536 entries (2 MiB): over clusters of 512 bytes that is 4,096
  // of them, a folder of a few thousand long-named photos.
  const size_t maxClusters = std::max<uint32_t>(1, kMaxFatDirBytes / clusterBytes);
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> inChain;  // a loop back into the chain ends it
  uint32_t c = firstCluster;
  uint64_t sector = 0;
  bool chainLost = false;  // the FAT cannot tell where the directory goes on
  while (chain.size() < maxClusters && DirClusterSector(g, c, sector)) {
    if (visited.Test(sector, false)) break;
    if (!inChain.insert(c).second) break;
    chain.push_back(c);
    uint32_t next = 0;
    if (!ReadFatCopyEntry(volume, g, c, next) || next == 0) {
      chainLost = true;
      break;
    }
    c = next;
  }
  // Sectors the deep scan saw as one run of directory sectors are read as such.
  const size_t wanted = std::min<size_t>(contiguousClusters, maxClusters);
  while (chainLost && !chain.empty() && chain.size() < wanted && DirClusterSector(g, chain.back() + 1, sector) &&
         !visited.Test(sector, false)) {
    chain.push_back(chain.back() + 1);
  }
  if (chain.empty()) return 0;

  buffer = AllocHeapBytes(static_cast<uint32_t>(chain.size()) * clusterBytes, kTagFatDirBuffer);
  uint32_t read = 0;
  for (uint32_t cluster : chain) {
    sector = FatClusterSector(g, cluster);
    dirLbas.push_back(sector);
    if (visited.Test(sector, true)) break;
    uint8_t* at = buffer.get() + static_cast<size_t>(read) * clusterBytes;
    ReadSectors(handle, at, sector, g.sectorsPerCluster);
    if (ParseStopRequested(stop)) break;
    // Each cluster is judged alone, by the weight of its entries: one that is mostly not entries
    // is left out and the chain goes on, so the entries of the intact clusters after it are not
    // lost; an odd entry in an intact cluster is left to the entry walk.
    if (!IsPlausibleDirCluster(at, clusterBytes)) continue;
    ++read;
  }
  if (read == 0 || ParseStopRequested(stop)) {
    buffer.reset();
    return 0;
  }
  return read * clusterBytes;
}

uint32_t WalkFatDirectory(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                          uint32_t firstCluster, uint32_t parentId, bool link,
                          std::vector<uint64_t>& dirLbas, const FatWalkContext* context) {
  if (ParseStopRequested(stop)) return 0;
  struct PendingDir {
    uint32_t cluster;
    uint32_t parentId;
  };
  // Explicit stacks instead of recursion: crafted trees cannot exhaust the thread's stack. Live
  // folders are walked before deleted ones: a folder moved elsewhere leaves a deleted entry that
  // names the same cluster, and the cluster is read only once.
  std::vector<PendingDir> pending{{firstCluster, parentId}};
  std::vector<PendingDir> deletedPending;
  bool first = true;
  while (!pending.empty() || !deletedPending.empty()) {
    if (ParseStopRequested(stop)) break;
    std::vector<PendingDir>& from = pending.empty() ? deletedPending : pending;
    const PendingDir dir = from.back();
    from.pop_back();
    HeapBytes buffer;
    const uint32_t contiguous = first && context ? context->firstDirClusters : 0;
    const uint32_t bytes = ReadFatDirectory(stop, handle, volume, buffer, dir.cluster, dirLbas, contiguous);
    if (bytes == 0) {
      if (first) return 0;
      continue;
    }
    first = false;
    const uint32_t begin = volume.nextId;
    ParseFatDirEntries(buffer.get(), bytes, volume, dir.parentId, link);
    const uint32_t end = volume.nextId;
    buffer.reset();
    MoveDirectoriesFirst(volume, begin, end);
    if (end <= begin || end <= kRootFolderId) continue;
    if (context && context->typeMap) {
      RestoreFat32StartClusters(volume, begin, *context->typeMap, stop, end, false, handle);
    }
    // Pushed in reverse so they are walked depth-first in id order; deleted directories too.
    for (uint32_t id = end; id-- > begin;) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!r || !IsFolderRecord(*r) || r->extraBytes < 2) continue;
      (IsExistingRecord(*r) ? pending : deletedPending).push_back({r->extraBytes, id});
    }
  }
  return 1;
}

void ParseFatDirEntries(const uint8_t* buffer, uint32_t bytes, VolumeRecord& volume, uint32_t parentId,
                        bool link) {
  FatGeometry g;
  const bool knownGeometry = GetFatGeometry(volume, g) && g.clusterCount != 0;
  const uint32_t entries = bytes / kFatDirEntrySize;
  std::u16string longName;
  uint32_t longNameFor = UINT32_MAX;  // the short entry the long name belongs to
  for (uint32_t i = 0; i < entries;) {
    const uint8_t* e = buffer + static_cast<size_t>(i) * kFatDirEntrySize;
    if (e[0] == 0x00) break;
    if (IsLongNameEntry(e)) {
      uint32_t count = 0;
      std::u16string name;
      const bool ok = e[0] == kFatDeletedMark ? GatherDeletedLfnRun(buffer, bytes, i, name, count)
                                              : GatherLfnChain(buffer, bytes, i, name, count);
      if (ok) {
        longName = std::move(name);
        longNameFor = i + count;
      }
      i += std::max<uint32_t>(count, 1);
      continue;
    }
    // Volume labels (0x08, with or without the archive bit) are not files.
    if (e[11] & kFatAttrVolumeLabel) {
      ++i;
      continue;
    }
    std::u16string shortName;
    const bool hasShort = FormatShortName(e, shortName);
    const bool dotEntry = shortName == u"." || shortName == u"..";
    // A long name whose chain failed leaves the entry its 8.3 name.
    const std::u16string& name = longNameFor == i && !longName.empty() ? longName : shortName;
    // An entry larger than the volume or starting outside it is not a file (the fixed FAT16 root
    // is read without a plausibility test), nor is one whose name or attributes no FAT writer
    // makes: it is passed over alone, and its neighbours are kept. An impossible date alone leaves
    // the file a file.
    const bool inside = !knownGeometry || IsFatEntryInsideVolume(e, g);
    if (hasShort && !dotEntry && !name.empty()) {
      if (inside && IsFatFileEntryShape(e)) {
        AddFatEntryRecord(e, name, volume, parentId, link);
      } else {
        TraceSkippedEntry(e, i, parentId);
      }
    }
    ++i;
  }
}

bool GatherLfnChain(const uint8_t* buffer, uint32_t bytes, uint32_t index, std::u16string& name,
                    uint32_t& count) {
  const uint32_t entries = bytes / kFatDirEntrySize;
  count = 1;
  if (index >= entries) return false;
  const uint8_t* e = buffer + static_cast<size_t>(index) * kFatDirEntrySize;
  if (!StartsFatLongName(e[0])) return false;  // not the last part: an orphan piece, skipped alone
  const uint32_t n = FatLfnSequence(e[0]);
  const uint8_t checksum = e[13];
  std::u16string units(n * kLfnCharsPerEntry, u'\0');
  for (uint32_t k = n; k >= 1; --k) {
    const uint32_t at = index + (n - k);
    const uint8_t* part = buffer + static_cast<size_t>(at) * kFatDirEntrySize;
    if (k < n) {
      if (at >= entries || !IsLongNameEntry(part) || part[0] != k || part[13] != checksum) return false;
      ++count;
    }
    CopyLfnUnits(part, &units[(k - 1) * kLfnCharsPerEntry]);
  }
  const uint32_t shortAt = index + n;
  if (shortAt >= entries) return false;
  const uint8_t* s = buffer + static_cast<size_t>(shortAt) * kFatDirEntrySize;
  if (IsLongNameEntry(s) || s[0] == 0x00 || s[0] == kFatDeletedMark || (s[11] & kFatAttrVolumeLabel)) return false;
  if (FatShortNameChecksum(s) != checksum) return false;
  name = CutAtNul(units);
  return true;
}

bool GatherDeletedLfnRun(const uint8_t* buffer, uint32_t bytes, uint32_t index, std::u16string& name,
                         uint32_t& count) {
  const uint32_t entries = bytes / kFatDirEntrySize;
  uint32_t n = 0;
  while (index + n < entries) {
    const uint8_t* e = buffer + static_cast<size_t>(index + n) * kFatDirEntrySize;
    if (e[0] != kFatDeletedMark || !IsLongNameEntry(e)) break;
    ++n;
  }
  count = n;
  if (n == 0) return false;
  const uint32_t shortAt = index + n;
  if (shortAt >= entries) return false;
  const uint8_t* s = buffer + static_cast<size_t>(shortAt) * kFatDirEntrySize;
  if (s[0] != kFatDeletedMark || (s[11] & kFatAttrVolumeLabel)) return false;
  // Ordinals are lost: entries are taken in stored order, the last one holding part 0. Only the
  // 20 parts nearest the short entry are kept, and only when they share one checksum that the
  // short entry can make with some original first byte.
  const uint32_t parts = std::min(n, kMaxFatLfnEntries);
  const uint8_t* part0 = buffer + static_cast<size_t>(shortAt - 1) * kFatDirEntrySize;
  const uint8_t checksum = part0[13];
  // Every checksum has exactly one first byte that makes it; it must be one an 8.3 name can start
  // with.
  bool canMatch = false;
  for (uint32_t b = 0; b < 256 && !canMatch; ++b) {
    canMatch = IsShortNameFirstByte(static_cast<uint8_t>(b)) && ChecksumFrom(static_cast<uint8_t>(b), s) == checksum;
  }
  if (!canMatch) return false;
  std::u16string units(parts * kLfnCharsPerEntry, u'\0');
  for (uint32_t p = 0; p < parts; ++p) {
    const uint8_t* e = buffer + static_cast<size_t>(shortAt - 1 - p) * kFatDirEntrySize;
    if (e[13] != checksum) return false;
    CopyLfnUnits(e, &units[p * kLfnCharsPerEntry]);
  }
  name = CutAtNul(units);
  return !name.empty();
}

namespace {

// One part of an 8.3 name (up to its first blank). Its bytes above 0x7F are in the code page of
// the system that wrote it, which the volume does not record: they are decoded by the system's
// rule for such texts (DecodeAnsiText, the "AnsiCodePage" setting).
std::u16string ShortNamePart(const uint8_t* bytes, uint32_t size, bool lower) {
  uint32_t length = 0;
  while (length < size && bytes[length] != ' ') ++length;
  std::u16string part;
  if (std::all_of(bytes, bytes + length, [](uint8_t b) { return b < 0x80; })) {
    part.assign(bytes, bytes + length);
  } else {
    part = DecodeAnsiText(bytes, length);
  }
  // Windows keeps an all-lower-case part as upper case plus a case bit, and shows it in lower case.
  if (lower) {
    for (char16_t& c : part) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
  }
  return part;
}

}  // namespace

bool FormatShortName(const uint8_t* entry, std::u16string& name) {
  uint8_t base[8];
  std::memcpy(base, entry, sizeof base);
  const bool deleted = base[0] == kFatDeletedMark;
  // A deleted entry lost its first byte: an ASCII stand-in keeps the rest decoding from its own
  // first byte. A first byte of 0x05 stands for 0xE5 (a lead byte of some double-byte code pages).
  if (deleted) base[0] = '_';
  else if (base[0] == 0x05) base[0] = kFatDeletedMark;
  name = ShortNamePart(base, sizeof base, (entry[12] & 0x08) != 0);
  if (entry[8] != ' ') name += u'.' + ShortNamePart(entry + 8, 3, (entry[12] & 0x10) != 0);
  if (name.empty()) return false;
  if (deleted) name[0] = GetDeletedNameChar();
  return true;
}

uint8_t FatShortNameChecksum(const uint8_t* entry) { return ChecksumFrom(entry[0], entry); }

void DecodeFatEntryTimes(const uint8_t* entry, uint32_t& created, uint32_t& modified) {
  auto pack = [](uint32_t date, uint32_t time) {
    return PackTimestamp(date >> 9, (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                         (time & 0x1F) * 2);
  };
  created = pack(LoadLe16(entry + 16), LoadLe16(entry + 14));
  modified = pack(LoadLe16(entry + 24), LoadLe16(entry + 22));
}

uint32_t AddFatEntryRecord(const uint8_t* entry, std::u16string_view name, VolumeRecord& volume,
                           uint32_t parentId, bool link) {
  FatGeometry g;
  GetFatGeometry(volume, g);
  FileRecord record{};
  record.parent = parentId;
  record.size = LoadLe32(entry + 28);
  DecodeFatEntryTimes(entry, record.created, record.modified);
  const uint32_t cluster = FatEntryStartCluster(entry, g);
  record.extraBytes = cluster;
  // Empty files have no cluster; their location stays 0 instead of a wrapped sector number.
  record.location = cluster >= 2 ? FatClusterSector(g, cluster) : 0;
  const bool deleted = entry[0] == kFatDeletedMark;
  const bool folder = (entry[11] & kFatAttrDirectory) != 0;
  SetRecordKind(record, folder ? (deleted ? kKindDeletedFolder : kKindExistingFolder)
                               : (deleted ? kKindDeletedFile : kKindExistingFile));
  if (folder) record.typeId = kFatDirTypeId;
  record.name = CopyNameToHeap(SanitizeDiskName(name), kTagFatRecordName);
  const uint16_t flags = record.flags;
  const uint32_t id = AddRecord(volume, record, link);
  if (id == 0) {
    FreeMem(record.name);
    return 0;
  }
  CountFoundItem(flags);
  return id;
}

void SummariseFatVolume(VolumeRecord& volume) { SummariseVolumeFiles(volume, volume.fsKind == kFsKindFat32); }

// ---- Extents ----

uint32_t PartitionKindHasFat(const VolumeRecord& volume) {
  if (volume.fsKind == kFsKindFat16 || volume.fsKind == kFsKindFat32) return 1;
  return volume.fsKind == kFsKindRebuiltFat && volume.fatCopy && volume.fatCopyBytes != 0 ? 1 : 0;
}

bool GetFatFileExtents(const VolumeRecord& volume, std::vector<FileExtent>& extents, const FileRecord& record,
                       const ClusterUseMap* inUse) {
  extents.clear();
  FatGeometry g;
  if (!GetFatGeometry(volume, g)) return false;
  uint32_t c = record.extraBytes;
  if (GetRecordKind(record) == kKindDeletedFolder) {
    if (!FatClusterInRange(g, c)) return false;
    extents.push_back({0, 0, FatClusterSector(g, c), (record.size + kSectorSize - 1) / kSectorSize});
    return true;
  }
  const uint64_t clusterBytes = static_cast<uint64_t>(g.sectorsPerCluster) * kSectorSize;
  const bool deleted = GetRecordKind(record) == kKindDeletedFile;
  uint64_t covered = 0;
  // A loop in the FAT cannot outlast the volume's cluster count.
  for (uint64_t steps = 0; FatClusterInRange(g, c) && steps <= g.clusterCount; ++steps) {
    const uint64_t s = FatClusterSector(g, c);
    if (!extents.empty() && extents.back().startSector + extents.back().sectorCount == s) {
      extents.back().sectorCount += g.sectorsPerCluster;
    } else {
      extents.push_back({0, 0, s, g.sectorsPerCluster});
    }
    covered += clusterBytes;
    if (covered >= record.size) break;
    uint32_t next = 0;
    if (deleted) {
      // A deleted file's chain is freed: it goes on over the free clusters after it. A cluster
      // whose entry is in use belongs to a file written since and is passed over; without the
      // FAT copy's word the clusters are taken as they come.
      next = c + 1;
      uint32_t entry = 0;
      if (inUse) {
        next = static_cast<uint32_t>(std::min<uint64_t>(inUse->NextFree(next), uint64_t{g.clusterCount} + 2));
      } else {
        while (FatClusterInRange(g, next) && ReadFatCopyEntry(volume, g, next, entry) && entry != 0) ++next;
      }
    } else if (!ReadFatCopyEntry(volume, g, c, next) || next == 0 || next > static_cast<uint64_t>(g.clusterCount) + 1) {
      // A chain that ends early goes on with the next cluster.
      next = c + 1;
    }
    c = next;
  }
  return !extents.empty();
}

bool FatClustersInUse(const VolumeRecord& volume, ClusterUseMap& map) {
  map.Reset(2, 0);
  FatGeometry g;
  if (!GetFatGeometry(volume, g) || !volume.fatCopy || g.clusterCount == 0) return false;
  // Clusters past the last entry the copy holds stay outside the map (free, as the walks read them).
  uint64_t held = 0;
  uint32_t entry = 0;
  while (held < g.clusterCount && ReadFatCopyEntry(volume, g, static_cast<uint32_t>(held + 2), entry)) ++held;
  map.Reset(2, held);
  for (uint64_t i = 0; i < held; ++i) {
    if (ReadFatCopyEntry(volume, g, static_cast<uint32_t>(i + 2), entry) && entry != 0) map.SetUsed(i + 2);
  }
  map.Finish();
  return held != 0;
}

bool FatChainCoversSize(const VolumeRecord& volume, uint32_t firstCluster, uint64_t size) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g) || !volume.fatCopy || size == 0) return false;
  const uint64_t clusterBytes = static_cast<uint64_t>(g.sectorsPerCluster) * kSectorSize;
  const uint64_t wanted = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
  if (wanted > g.clusterCount) return false;
  const uint32_t endMark = FatEndOfChainMark(g.entryBits);
  uint32_t c = firstCluster;
  // A loop cannot end in the end-of-chain mark within `wanted` steps unless it is no loop.
  for (uint64_t k = 1; k <= wanted; ++k) {
    uint32_t next = 0;
    if (!FatClusterInRange(g, c) || !ReadFatCopyEntry(volume, g, c, next)) return false;
    if (k == wanted) return next >= endMark;
    if (!FatClusterInRange(g, next)) return false;
    c = next;
  }
  return false;
}
