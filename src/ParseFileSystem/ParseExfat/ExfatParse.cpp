#include "ParseFileSystem/ParseExfat/ExfatParse.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TimeStamp.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

// The first sectors of the directories already walked.
SortedLbaList ExfatDirLbaList;

// A directory waiting to be read: its first cluster, its byte limit and the folder id its
// entries go under.
struct PendingDir {
  uint32_t cluster;
  uint64_t byteLimit;
  uint32_t parentId;
  bool contiguous = false;  // its stream says NoFatChain
};

// The entry sets of one directory's bytes; folders found go to pending.
void ParseEntrySets(const ExfatGeometry& g, VolumeRecord& volume, const uint8_t* buffer, uint64_t length,
                    uint32_t parentId, bool link, std::vector<PendingDir>& pending) {
  bool open = false;
  uint32_t remaining = 0;
  bool folder = false;
  bool deleted = false;
  std::u16string name;
  FileRecord record{};
  const uint64_t entries = length / kExfatEntrySize;
  // The last File entry of the bytes: an end mark before it is damage, not the directory's end.
  uint64_t lastFile = 0;
  for (uint64_t i = entries; i-- > 0;) {
    if (IsExfatFileType(buffer[i * kExfatEntrySize])) {
      lastFile = i;
      break;
    }
  }
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* e = buffer + i * kExfatEntrySize;
    const uint8_t type = e[0];
    if (type == kExfatEntryEnd) {
      if (i >= lastFile) break;
      open = false;  // a damaged set is dropped; the sets after it are read
      continue;
    }
    if (IsExfatFileType(type)) {
      open = true;
      remaining = e[1];
      name.clear();
      record = FileRecord{};
      record.created = PackExfatTime(LoadLe32(e + 8));
      record.modified = PackExfatTime(LoadLe32(e + 12));
      folder = (LoadLe16(e + 4) & 0x10) != 0;
      deleted = type == (kExfatEntryFile & 0x7F);
      continue;
    }
    if (!open) continue;
    if (IsExfatStreamType(type)) {
      if (e[1] == kExfatContiguousFlags) {
        record.flags = static_cast<uint16_t>(record.flags & ~kFlagFragmentedVideo);
      } else {
        record.flags |= kFlagFragmentedVideo;
      }
      record.extraBytes = LoadLe32(e + 20);
      record.size = LoadLe64(e + 8);
      if (remaining > 0) --remaining;
      continue;
    }
    if (!IsExfatNameType(type)) continue;
    std::u16string piece;
    for (uint32_t k = 0; k < 15; ++k) {
      const char16_t unit = static_cast<char16_t>(LoadLe16(e + 2 + 2 * k));
      if (unit == 0) break;
      piece.push_back(unit);
    }
    if (name.size() + piece.size() > kMaxExfatNameChars) {
      remaining = 0;  // the piece would overflow the name: the set ends here without it
    } else {
      name += piece;
      if (remaining != 0) {
        --remaining;
        if (remaining != 0) continue;
      }
    }
    // The set is complete.
    open = false;
    const uint32_t firstCluster = record.extraBytes;
    // Sectors relative to the volume start; a set without a cluster has no location.
    record.location = ExfatClusterInRange(g, firstCluster) ? ExfatClusterSector(g, firstCluster) - volume.startSector : 0;
    record.parent = parentId;
    SetRecordKind(record, folder ? (deleted ? kKindDeletedFolder : kKindExistingFolder)
                                 : (deleted ? kKindDeletedFile : kKindExistingFile));
    record.name = CopyNameToHeap(SanitizeDiskName(name), kTagExfatRecordName);
    const uint64_t size = record.size;
    const uint16_t flags = record.flags;
    const uint32_t id = AddRecord(volume, record, link);
    if (id == 0) {
      FreeMem(record.name);
    } else {
      CountFoundItem(flags);
      if (folder && size != 0) {
        pending.push_back({firstCluster, size, id, (flags & kFlagFragmentedVideo) == 0});
      }
    }
    record = FileRecord{};
  }
}

// Reads a directory's clusters in chain order into one buffer, up to the cluster that ends with
// end-of-directory entries (nothing after it is parsed). Read failures leave zeros.
HeapBytes ReadExfatDirClusters(std::atomic<uint32_t>* stop, const DiskHandle& handle, const ExfatGeometry& g,
                               const std::vector<uint32_t>& clusters, uint64_t& bytes) {
  bytes = 0;
  // Grown as clusters are read: most directories end in their first cluster. The chain never
  // holds more than the directory maximum plus one cluster, so every size fits 32 bits.
  uint64_t capacity = g.clusterBytes;
  HeapBytes buffer = AllocHeapBytes(static_cast<uint32_t>(capacity), kTagExfatDirBuffer);
  for (uint32_t c : clusters) {
    if (bytes + g.clusterBytes > capacity) {
      const uint64_t grown = std::min<uint64_t>(capacity * 2, clusters.size() * g.clusterBytes);
      HeapBytes bigger = AllocHeapBytes(static_cast<uint32_t>(grown), kTagExfatDirBuffer);
      std::memcpy(bigger.get(), buffer.get(), bytes);
      buffer = std::move(bigger);
      capacity = grown;
    }
    uint8_t* at = buffer.get() + bytes;
    ReadSectors(handle, at, ExfatClusterSector(g, c), g.sectorsPerCluster);
    bytes += g.clusterBytes;
    if (ParseStopRequested(stop)) break;
    // Entries after the end mark are end marks too, so a directory ends in the cluster whose last
    // entry is one; a zeroed entry inside a cluster is damage and the reading goes on.
    if (at[g.clusterBytes - kExfatEntrySize] == kExfatEntryEnd) break;
  }
  return buffer;
}

// Reads and parses one directory; its folders go to pending. False when it was walked before or
// has no cluster.
bool WalkOneDir(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                const ExfatGeometry& g, const PendingDir& dir, bool link, std::vector<PendingDir>& pending) {
  if (!ExfatClusterInRange(g, dir.cluster)) return false;
  const uint64_t first = ExfatClusterSector(g, dir.cluster);
  if (TestExfatDirLbaWalked(first)) return false;
  std::vector<uint32_t> clusters;
  CollectExfatDirChain(volume, g, dir.cluster, dir.byteLimit, clusters, dir.contiguous);
  if (clusters.empty()) return false;
  AddExfatDirLba(first);
  uint64_t bytes = 0;
  HeapBytes buffer = ReadExfatDirClusters(stop, handle, g, clusters, bytes);
  if (ParseStopRequested(stop)) return false;
  // Every cluster read is walked: the scan's runs that begin in a later one are not this
  // directory's content a second time.
  const uint64_t clustersRead = g.clusterBytes == 0 ? 0 : std::min<uint64_t>(bytes / g.clusterBytes, clusters.size());
  for (uint64_t i = 1; i < clustersRead; ++i) AddExfatDirLba(ExfatClusterSector(g, clusters[i]));
  ParseEntrySets(g, volume, buffer.get(), bytes, dir.parentId, link, pending);
  return true;
}

// Walks pending directories depth-first: a folder's own folders come before its next sibling.
void WalkPendingDirs(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                     const ExfatGeometry& g, std::vector<PendingDir>& pending, bool link) {
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty() && !ParseStopRequested(stop)) {
    const PendingDir dir = pending.back();
    pending.pop_back();
    std::vector<PendingDir> found;
    WalkOneDir(stop, handle, volume, g, dir, link, found);
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
}

}  // namespace

PackedTimestamp PackExfatTime(uint32_t stamp) {
  const uint32_t date = stamp >> 16;
  const uint32_t time = stamp & 0xFFFF;
  return PackTimestamp((date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                       (time & 0x1F) * 2);
}

// ---- Geometry ----

bool GetExfatGeometry(const VolumeRecord& volume, ExfatGeometry& g) {
  g = ExfatGeometry{};
  const ExfatBootValues v = DecodeExfatBoot(volume.bootSector);
  if (v.bytesPerSectorShift < 9 || v.bytesPerSectorShift > 12 || v.sectorsPerClusterShift > kExfatMaxClusterShift) return false;
  g.sectorsPerCluster = 1u << v.sectorsPerClusterShift;
  g.clusterBytes = static_cast<uint64_t>(g.sectorsPerCluster) * kSectorSize;
  g.fatStart = volume.startSector + v.fatOffset;
  g.fatLength = v.fatLength;
  g.heapStart = volume.startSector + v.clusterHeapOffset;
  // The layout allows at most 2^32 - 11 clusters; a larger count is damage.
  g.clusterCount = std::min<uint32_t>(v.clusterCount, 0xFFFFFFF5);
  g.rootCluster = v.rootCluster;
  return g.clusterCount != 0;
}

bool ExfatClusterInRange(const ExfatGeometry& g, uint64_t c) {
  return c >= 2 && c <= static_cast<uint64_t>(g.clusterCount) + 1;
}

uint64_t ExfatClusterSector(const ExfatGeometry& g, uint32_t c) {
  return g.heapStart + static_cast<uint64_t>(c - 2) * g.sectorsPerCluster;
}

// ---- Walked list ----

bool TestExfatDirLbaWalked(uint64_t lba) { return ExfatDirLbaList.Contains(lba); }
void AddExfatDirLba(uint64_t lba) { ExfatDirLbaList.Test(lba, true); }
void ClearExfatDirLbaList() { ExfatDirLbaList.Clear(); }
std::vector<uint64_t> CopyExfatDirLbaList() { return ExfatDirLbaList.Copy(); }
void RestoreExfatDirLbaList(const std::vector<uint64_t>& copy) { ExfatDirLbaList.Assign(copy); }
void ClearExfatDirLbaRange(uint64_t start, uint64_t count) { ExfatDirLbaList.ClearRange(start, count); }

// ---- Quick parse ----

uint32_t ExfatParseFileSys(std::atomic<uint32_t>* stop, VolumeRecord& volume) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  OwnedDiskHandle device;
  if (!OpenVolumeDevice(volume, device.Get())) return 0;
  ClearExfatDirLbaRange(volume.startSector, volume.sectorCount);
  AddRootAndLostFolders(volume);
  ParseExfatVolume(stop, volume, device.Get());
  RebuildChildLists(volume, true);
  MergeDuplicateDirectories(volume);
  return 1;
}

uint32_t ParseExfatVolume(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle) {
  LoadExfatFat(volume, handle);
  if (ParseStopRequested(stop)) return 0;
  LoadExfatBitmap(volume, handle);
  // The root has no length of its own: its whole chain is read, up to the directory maximum.
  WalkExfatDir(stop, handle, volume, DecodeExfatBoot(volume.bootSector).rootCluster, kMaxExfatDirBytes,
               kRootFolderId, false);
  SummariseExfatVolume(volume);
  return 1;
}

void LoadExfatFat(VolumeRecord& volume, const DiskHandle& handle) {
  ExfatGeometry g;
  if (!GetExfatGeometry(volume, g) || g.fatLength > kMaxExfatFatSectors) {
    LoadExfatFatAt(volume, handle, 0, 0, 0);
    return;
  }
  LoadExfatFatAt(volume, handle, g.fatStart, g.fatLength, g.clusterCount);
}

void LoadExfatFatAt(VolumeRecord& volume, const DiskHandle& handle, uint64_t fatStart, uint64_t fatSectors,
                    uint32_t clusterCount) {
  // A record that owns its table owns its old copy; a view's copy belongs to its owner.
  if (volume.fatCopy && volume.tableOwnership.IsOwner()) FreeMem(volume.fatCopy);
  volume.fatCopy = nullptr;
  volume.fatCopyBytes = 0;
  if (fatSectors == 0) return;
  // Only the entries of the heap's clusters are needed.
  const uint64_t needed = ((static_cast<uint64_t>(clusterCount) + 2) * 4 + kSectorSize - 1) / kSectorSize;
  const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>({fatSectors, needed, kMaxExfatFatSectors}));
  volume.fatCopy = static_cast<uint8_t*>(AllocMem(sectors * kSectorSize, kTagExfatFat));
  volume.fatCopyBytes = sectors * kSectorSize;
  ReadSectors(handle, volume.fatCopy, fatStart, sectors);
}

bool FindExfatBitmapEntry(const void* bootSector, const DiskHandle& handle, uint64_t start,
                          uint32_t& firstCluster, uint64_t& length) {
  const ExfatBootValues v = DecodeExfatBoot(bootSector);
  uint64_t rootSector = 0;
  if (!ExfatClusterSector(v, v.rootCluster, rootSector) || rootSector > UINT64_MAX - start) return false;
  HeapBytes sector = AllocHeapBytes(kSectorSize, kTagExfatRootSector);
  ReadSectors(handle, sector.get(), start + rootSector, 1);
  for (uint32_t i = 0; i < kSectorSize / kExfatEntrySize; ++i) {
    const uint8_t* e = sector.get() + i * kExfatEntrySize;
    if (e[0] != kExfatEntryBitmap) continue;
    firstCluster = LoadLe32(e + 20);
    length = LoadLe64(e + 24);
    return true;
  }
  return false;
}

namespace {

// The volume's geometry and where its allocation bitmap lies (its first cluster, in the heap, and
// its DataLength); false when either is not to be had.
bool LocateExfatBitmap(const VolumeRecord& volume, const DiskHandle& handle, ExfatGeometry& g, uint32_t& first,
                       uint64_t& length) {
  if (!GetExfatGeometry(volume, g)) return false;
  if (!FindExfatBitmapEntry(volume.bootSector, handle, volume.startSector, first, length)) return false;
  return ExfatClusterInRange(g, first);
}

}  // namespace

bool LoadExfatBitmap(VolumeRecord& volume, const DiskHandle& handle) {
  ExfatGeometry g;
  uint32_t first = 0;
  uint64_t length = 0;
  if (!LocateExfatBitmap(volume, handle, g, first, length)) return false;
  // One bit per cluster: a larger DataLength is damage and costs no memory.
  length = std::min<uint64_t>(length, (static_cast<uint64_t>(g.clusterCount) + 7) / 8);
  const uint64_t sectors = (length + kSectorSize - 1) / kSectorSize;
  if (sectors == 0) return false;
  if (volume.bitmapCopy && volume.tableOwnership.IsOwner()) FreeMem(volume.bitmapCopy);
  volume.bitmapCopy = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(sectors * kSectorSize), kTagExfatBitmap));
  volume.bitmapCopyBytes = static_cast<uint32_t>(length);
  return ReadSectors(handle, volume.bitmapCopy, ExfatClusterSector(g, first), static_cast<uint32_t>(sectors));
}

bool ComputeExfatFreeSectors(VolumeRecord& volume, const DiskHandle& handle) {
  ExfatGeometry g;
  uint32_t first = 0;
  uint64_t length = 0;
  if (!LocateExfatBitmap(volume, handle, g, first, length)) return false;
  // One bit per cluster from cluster 2; a bitmap too short for the heap cannot say what is free.
  const uint64_t bitmapBytes = (static_cast<uint64_t>(g.clusterCount) + 7) / 8;
  if (length < bitmapBytes) return false;
  // Read a piece at a time: the bitmap of a large card of small clusters runs to tens of MiB.
  constexpr uint32_t kPieceSectors = 2048;
  HeapBytes piece = AllocHeapBytes(kPieceSectors * kSectorSize, kTagExfatBitmap);
  const uint64_t bitmapStart = ExfatClusterSector(g, first);
  uint64_t used = 0;
  for (uint64_t done = 0; done < bitmapBytes;) {
    const uint64_t want = std::min<uint64_t>(bitmapBytes - done, uint64_t{kPieceSectors} * kSectorSize);
    const uint32_t sectors = static_cast<uint32_t>((want + kSectorSize - 1) / kSectorSize);
    if (!ReadSectors(handle, piece.get(), bitmapStart + done / kSectorSize, sectors)) return false;
    for (uint64_t i = 0; i < want; ++i) {
      uint8_t bits = piece.get()[i];
      // The last byte's bits past the cluster count are no clusters.
      const uint64_t firstBit = (done + i) * 8;
      if (g.clusterCount - firstBit < 8) bits &= static_cast<uint8_t>((1u << (g.clusterCount - firstBit)) - 1);
      used += static_cast<uint64_t>(std::popcount(bits));
    }
    done += want;
  }
  const uint64_t freeSectors = (g.clusterCount - std::min<uint64_t>(used, g.clusterCount)) * g.sectorsPerCluster;
  volume.freeSectors = std::min(freeSectors, volume.sectorCount);
  return true;
}

uint32_t WalkExfatDir(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                      uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, bool link) {
  if (ParseStopRequested(stop)) return 0;
  ExfatGeometry g;
  if (!GetExfatGeometry(volume, g)) return 0;
  std::vector<PendingDir> pending;
  if (!WalkOneDir(stop, handle, volume, g, {firstCluster, byteLimit, parentId}, link, pending)) return 0;
  WalkPendingDirs(stop, handle, volume, g, pending, link);
  return ParseStopRequested(stop) ? 0 : 1;
}

uint32_t ParseExfatDirEntries(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                              const uint8_t* buffer, uint64_t length, uint32_t parentId, bool link) {
  if (link) {
    if (length < kSectorSize) return 0;
    if (!IsExfatRootEntrySet(buffer) && !IsExfatEntrySet(0, buffer)) return 0;
  }
  ExfatGeometry g;
  GetExfatGeometry(volume, g);
  std::vector<PendingDir> pending;
  ParseEntrySets(g, volume, buffer, length, parentId, link, pending);
  if (g.clusterCount != 0) WalkPendingDirs(stop, handle, volume, g, pending, link);
  return 1;
}

void CollectExfatDirChain(const VolumeRecord& volume, const ExfatGeometry& g, uint32_t firstCluster,
                          uint64_t byteLimit, std::vector<uint32_t>& clusters, bool contiguous) {
  clusters.clear();
  byteLimit = std::min(byteLimit, kMaxExfatDirBytes);
  if (!volume.fatCopy) {
    // Without a FAT only a folder that needs none is read past its first cluster.
    const uint64_t wanted = contiguous && g.clusterBytes != 0 ? (byteLimit + g.clusterBytes - 1) / g.clusterBytes : 1;
    for (uint64_t c = firstCluster; c - firstCluster < std::max<uint64_t>(wanted, 1) && ExfatClusterInRange(g, c); ++c) {
      clusters.push_back(static_cast<uint32_t>(c));
    }
    return;
  }
  std::unordered_set<uint32_t> seen;
  uint32_t c = firstCluster;
  while (ExfatClusterInRange(g, c)) {
    if (static_cast<uint64_t>(c) * 4 >= volume.fatCopyBytes) break;
    if (clusters.size() * g.clusterBytes >= byteLimit) break;
    if (!seen.insert(c).second) break;  // a loop in the FAT
    clusters.push_back(c);
    const uint32_t entry = LoadLe32(volume.fatCopy + static_cast<size_t>(c) * 4);
    if (entry == 0xFFFFFFFF) break;
    if (entry == 0 || entry > g.clusterCount + 1) {
      c = c + 1;  // free entries: a contiguous directory
    } else if (entry < 2) {
      break;
    } else {
      c = entry;
    }
  }
}

void SummariseExfatVolume(VolumeRecord& volume) { SummariseVolumeFiles(volume, volume.fsKind == kFsKindExfat); }

// ---- Files ----

namespace {

// Whether the allocation bitmap marks cluster c as in use; false when there is no bitmap word
// for it.
bool IsClusterInUse(const VolumeRecord& volume, uint32_t c) {
  if (!volume.bitmapCopy || c < 2) return false;
  const uint64_t bit = static_cast<uint64_t>(c) - 2;
  if (bit / 8 >= volume.bitmapCopyBytes) return false;
  return (volume.bitmapCopy[bit / 8] >> (bit % 8)) & 1;
}

// The clusters of a deleted file that followed the FAT: its first cluster, then free clusters
// only (those in use belong to files written since). A FAT link is followed while it leads
// forward to a free cluster (some systems keep a deleted file's chain); otherwise the file goes on
// with the next free cluster. The walk only moves forward, so it ends within the cluster count.
// inUse, when given, is the bitmap's own map: it passes a long stretch of clusters in use at once.
template <typename Take>
void ForEachDeletedFileCluster(const VolumeRecord& volume, const ExfatGeometry& g, uint32_t first, uint64_t size,
                               const ClusterUseMap* inUse, Take take) {
  const uint64_t wanted = (size + g.clusterBytes - 1) / g.clusterBytes;
  auto used = [&](uint64_t c) { return inUse ? inUse->IsUsed(c) : IsClusterInUse(volume, static_cast<uint32_t>(c)); };
  uint64_t count = 0;
  uint64_t c = first;
  while (count < wanted && ExfatClusterInRange(g, c)) {
    if (!take(static_cast<uint32_t>(c))) return;
    ++count;
    uint64_t next = 0;
    if (volume.fatCopy && c * 4 < volume.fatCopyBytes) next = LoadLe32(volume.fatCopy + c * 4);
    if (next <= c || !ExfatClusterInRange(g, next) || used(next)) {
      next = c + 1;
      if (inUse) {
        next = inUse->NextFree(next);
      } else {
        while (ExfatClusterInRange(g, next) && used(next)) ++next;
      }
    }
    c = next;
  }
}

// Calls take(c) for each cluster of the file in order; take returns false to stop.
template <typename Take>
void ForEachFileCluster(const VolumeRecord& volume, const ExfatGeometry& g, const FileRecord& record, uint32_t first,
                        uint64_t size, const ClusterUseMap* inUse, Take take) {
  if (!ExfatClusterInRange(g, first) || size == 0) return;
  const bool fatChain = (record.flags & kFlagFragmentedVideo) != 0;
  // A deleted file without a FAT chain keeps its run in its entry set: its clusters are known
  // whatever became of them, and reading them in place loses no more than what was written over.
  if (GetRecordKind(record) == kKindDeletedFile && fatChain) {
    ForEachDeletedFileCluster(volume, g, first, size, inUse, take);
    return;
  }
  const uint64_t heapLeft = static_cast<uint64_t>(g.clusterCount) + 2 - first;
  if (!fatChain) {
    const uint64_t n = std::min((size + g.clusterBytes - 1) / g.clusterBytes, heapLeft);
    for (uint64_t i = 0; i < n; ++i) {
      if (!take(static_cast<uint32_t>(first + i))) return;
    }
    return;
  }
  uint64_t covered = 0;
  uint32_t c = first;
  // A loop in the FAT cannot outlast the cluster count.
  for (uint64_t steps = 0; steps <= g.clusterCount && ExfatClusterInRange(g, c); ++steps) {
    if (static_cast<uint64_t>(c) * 4 >= volume.fatCopyBytes || !volume.fatCopy) return;
    if (covered >= size) return;
    if (!take(c)) return;
    covered += g.clusterBytes;
    const uint32_t entry = LoadLe32(volume.fatCopy + static_cast<size_t>(c) * 4);
    // A volume rebuilt with a FAT found for its chains but without its root's bitmap bounds the
    // link by its cluster count.
    const bool inBitmap = volume.bitmapCopy ? static_cast<uint32_t>(entry - 2) / 8 < volume.bitmapCopyBytes
                                            : volume.fsKind == kFsKindRebuiltExfat && ExfatClusterInRange(g, entry);
    const bool follow = entry != 0xFFFFFFFF && entry != 0 && inBitmap;
    c = follow ? entry : c + 1;
  }
}

}  // namespace

void CollectExfatFileClusters(std::vector<uint32_t>& clusters, uint32_t firstCluster, const VolumeRecord& volume,
                              const FileRecord& record, uint64_t size, const ClusterUseMap* inUse) {
  ExfatGeometry g;
  if (!GetExfatGeometry(volume, g)) return;
  ForEachFileCluster(volume, g, record, firstCluster, size, inUse, [&](uint32_t c) {
    clusters.push_back(c);
    return true;
  });
}

bool GetExfatFileExtents(FileExtentList& extents, const VolumeRecord& volume, const FileRecord& record) {
  return GetExfatFileExtents(extents, volume, record, nullptr);
}

bool GetExfatFileExtents(FileExtentList& extents, const VolumeRecord& volume, const FileRecord& record,
                         const ClusterUseMap* inUse) {
  ExfatGeometry g;
  if (!GetExfatGeometry(volume, g)) return !extents.empty();
  const size_t before = extents.size();
  ForEachFileCluster(volume, g, record, record.extraBytes, record.size, inUse, [&](uint32_t c) {
    AppendExfatCluster(extents, before, g, c);
    return true;
  });
  return extents.size() > before;
}

void AppendExfatCluster(FileExtentList& extents, size_t first, const ExfatGeometry& g, uint32_t c) {
  const uint64_t s = ExfatClusterSector(g, c);
  if (extents.size() > first && extents.back().startSector + extents.back().sectorCount == s) {
    extents.back().sectorCount += g.sectorsPerCluster;
  } else {
    FileExtent e;
    e.startSector = s;
    e.sectorCount = g.sectorsPerCluster;
    extents.push_back(e);
  }
}
