#include "ParseFileSystem/ParseFat/FatStartCluster.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "ParseFileSystem/DeepScanHits.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

constexpr uint32_t kHighWordMask = 0x0FFF0000;
constexpr uint32_t kNeighbourReach = 500;
constexpr uint32_t kFirstFileId = 6;

// What a device path names: a block device by its device numbers, a file by its inode.
struct DeviceKey {
  bool valid = false;
  bool block = false;
  dev_t rdev = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DeviceKey& o) const {
    if (!valid || !o.valid || block != o.block) return false;
    return block ? rdev == o.rdev : dev == o.dev && ino == o.ino;
  }
};

DeviceKey KeyOf(const std::u16string& path) {
  DeviceKey key;
  struct stat st {};
  if (path.empty() || stat(Utf16ToUtf8(path).c_str(), &st) != 0) return key;
  key.valid = true;
  key.block = S_ISBLK(st.st_mode);
  key.rdev = st.st_rdev;
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  return key;
}

struct DeepScannedDevice {
  DeviceKey key;
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};
std::mutex ScannedDeviceLock;
DeepScannedDevice LastScannedDevice;

uint64_t EndOf(uint64_t start, uint64_t count) { return start > UINT64_MAX - count ? UINT64_MAX : start + count; }

bool HasHighWord(const FileRecord& r) { return (r.extraBytes & kHighWordMask) != 0; }

bool IsPresent(const FileRecord* r, uint32_t id) { return r && r->id == id && r->name; }

// The FAT's entry count and entries (32-bit, 28 bits used).
uint32_t FatEntryCount(const VolumeRecord& v) { return v.fatCopy ? v.fatCopyBytes / 4 : 0; }
bool IsFreeFatEntry(const VolumeRecord& v, uint32_t c) {
  if (c >= FatEntryCount(v)) return false;
  return (LoadLe32(v.fatCopy + static_cast<size_t>(c) * 4) & 0x0FFFFFFF) == 0;
}

// Types whose files begin alike, so that a hit of one is a file of another: the MP4 family
// (IsIsoMediaType) and zip containers (a jar or an Office document begins as a zip).
bool IsZipContainerType(uint32_t t) { return t == 61 || t == 63 || t == 37 || t == 38 || t == 89; }

// The low word of a start cluster names one cluster only when the volume has no cluster above
// 65,535 with those low bits. A rebuilt volume without a FAT has no known cluster count.
bool IsLowWordAmbiguous(const VolumeRecord& volume, const FatGeometry& g, uint32_t low) {
  if (volume.fsKind == kFsKindRebuiltFat && !volume.fatCopy) return false;
  return uint64_t{low} + 65536 <= uint64_t{g.clusterCount} + 1;
}

uint64_t ClusterSector(const FatGeometry& g, uint32_t c) {
  return g.dataStart + static_cast<uint64_t>(g.sectorsPerCluster) * (c >= 2 ? c - 2 : 0);
}

// The cluster's first sector starts with a "." directory entry that names the cluster itself.
bool StartsWithOwnDotEntry(const FatGeometry& g, uint32_t c, const DiskHandle& handle) {
  if (!FatClusterInRange(g, c) || !handle.IsOpen()) return false;
  uint8_t sector[kSectorSize];
  if (!ReadSectors(handle, sector, FatClusterSector(g, c), 1)) return false;
  if (std::memcmp(sector, ".          ", 11) != 0 || (sector[11] & kFatAttrDirectory) == 0) return false;
  const uint32_t own = (static_cast<uint32_t>(LoadLe16(sector + 20)) << 16) | LoadLe16(sector + 26);
  return (own & 0x0FFFFFFF) == c;
}

}  // namespace

bool FileBeginsAsType(uint32_t hitType, uint32_t fileType) {
  if (hitType == 0) return false;
  return hitType == fileType || (IsIsoMediaType(hitType) && IsIsoMediaType(fileType)) ||
         (IsZipContainerType(hitType) && IsZipContainerType(fileType));
}

// ---- The finished scan ----

void RememberDeepScanDevice(const VolumeRecord& scanned) {
  DeepScannedDevice d;
  d.key = KeyOf(scanned.devicePath);
  d.start = scanned.startSector;
  d.end = EndOf(scanned.startSector, scanned.sectorCount);
  std::lock_guard lock(ScannedDeviceLock);
  LastScannedDevice = d;
}

void ForgetDeepScanDevice() {
  std::lock_guard lock(ScannedDeviceLock);
  LastScannedDevice = DeepScannedDevice{};
}

bool IsVolumeInsideLastDeepScan(const VolumeRecord& volume) {
  if (!HasDeepScanEnded()) return false;
  DeepScannedDevice d;
  {
    std::lock_guard lock(ScannedDeviceLock);
    d = LastScannedDevice;
  }
  if (!d.key.valid || d.start >= d.end) return false;
  const uint64_t end = EndOf(volume.startSector, std::max<uint64_t>(volume.sectorCount, 1));
  if (volume.startSector >= d.end || end <= d.start) return false;
  return KeyOf(volume.devicePath) == d.key;
}

// ---- The map ----

void BuildClusterTypeMap(const VolumeRecord& volume, ClusterTypeMap& map) {
  FreeClusterTypeMap(map);
  if (volume.fsKind != kFsKindFat32 && volume.fsKind != kFsKindRebuiltFat) return;
  if (!IsVolumeInsideLastDeepScan(volume)) return;
  FatGeometry g;
  GetFatGeometry(volume, g);
  const uint32_t spc = g.sectorsPerCluster;
  // A volume rebuilt from a FAT12/16 tree has no high words to restore.
  if (spc == 0 || g.entryBits != 32) return;
  // The data start without the fixed root region (FAT32 has none).
  const uint64_t meta = g.fat1 - volume.startSector + g.numFats * g.fatSectors;
  const uint64_t d0 = volume.startSector + meta;
  const uint64_t sectors = volume.sectorCount & 0xFFFFFFFF;
  if (sectors <= meta) return;
  const uint64_t limit = std::min<uint64_t>((sectors - meta) / spc + 2, kMaxClusterTypeMapEntries);
  const uint64_t last = EndOf(volume.startSector, volume.sectorCount);

  // Only the hits of the data area are read, in start order.
  std::vector<std::pair<uint32_t, uint16_t>> onClusters;
  uint32_t highest = 0;
  VisitDeepScanHits(d0, last, [&](const ScanHit& hit) {
    if ((hit.start - d0) % spc != 0) return;
    const uint64_t c = (hit.start - d0) / spc + 2;
    if (c >= limit) return;
    onClusters.emplace_back(static_cast<uint32_t>(c), hit.type);
    highest = std::max(highest, static_cast<uint32_t>(c));
  });
  if (onClusters.empty()) return;
  map.count = highest + 1;
  map.entries = static_cast<uint16_t*>(AllocMem(map.count * 2, kTagClusterTypeMap));
  for (const auto& [c, type] : onClusters) map.entries[c] = type;
}

void FreeClusterTypeMap(ClusterTypeMap& map) {
  if (map.entries) FreeMem(map.entries);
  map.entries = nullptr;
  map.count = 0;
}

// ---- Restoration ----

uint32_t RestoreStartClusterByType(VolumeRecord& volume, const ClusterTypeMap& map, FileRecord& record,
                                   const DiskHandle& handle) {
  FatGeometry g;
  GetFatGeometry(volume, g);
  std::vector<uint32_t> candidates;
  const uint32_t low = record.extraBytes & 0xFFFF;
  const uint64_t rounds = g.sectorsPerCluster == 0 ? 0 : (volume.sectorCount / g.sectorsPerCluster) / 65536;
  const uint32_t fatEntries = FatEntryCount(volume);
  for (uint64_t h = 0; h <= rounds; ++h) {
    const uint64_t c = h * 65536 + low;
    if (c >= fatEntries) break;
    if (!IsFreeFatEntry(volume, static_cast<uint32_t>(c))) continue;
    if (c >= map.count) break;
    if (FileBeginsAsType(map.entries[c], record.typeId)) candidates.push_back(static_cast<uint32_t>(c));
  }
  if (GetRecordKind(record) == kKindDeletedFolder) return ChooseDeletedDirCluster(candidates, volume, record, handle);
  return ChooseDeletedFileCluster(volume, candidates, record);
}

uint32_t ChooseDeletedDirCluster(const std::vector<uint32_t>& candidates, VolumeRecord& volume, FileRecord& record,
                                 const DiskHandle& handle) {
  if (candidates.empty()) {
    // Below cluster 65,536 the low word is the whole cluster; and a scan that could not see FAT
    // directory sectors leaves no hit to find. A cluster that starts with its own "." entry is
    // the directory: losing it would be worse than no scan at all.
    FatGeometry g;
    GetFatGeometry(volume, g);
    if (!StartsWithOwnDotEntry(g, record.extraBytes, handle)) record.extraBytes = 0;
    return 0;
  }
  if (candidates.size() == 1) {
    record.extraBytes = candidates[0];
    return 1;
  }
  FatGeometry g;
  GetFatGeometry(volume, g);
  const FileRecord* parent = FindFileRecord(volume, record.parent);
  uint32_t chosen = candidates[0];
  if (parent) {
    for (uint32_t c : candidates) {
      ScanHit hit;
      if (!FindDeepScanHit(hit, ClusterSector(g, c)) || hit.type != kStructureFatDir || !hit.extra) continue;
      const auto* summary = static_cast<const FatDirSummary*>(hit.extra);
      if (summary->parentCluster == parent->extraBytes) {
        chosen = c;
        break;
      }
    }
  }
  record.extraBytes = chosen;
  return 1;
}

uint32_t ChooseDeletedFileCluster(const VolumeRecord& volume, std::vector<uint32_t>& candidates, FileRecord& record) {
  if (candidates.empty()) return 0;
  FatGeometry g;
  GetFatGeometry(volume, g);
  auto startOf = [&](uint32_t c) { return ClusterSector(g, c); };
  if (IsTextLikeType(record.typeId)) {
    for (uint32_t c : candidates) {
      if (SectorFillMatchesEnd(startOf(c), record.size)) {
        record.extraBytes = c;
        return 1;
      }
    }
  }
  std::vector<uint32_t> kept;
  for (uint32_t c : candidates) {
    if (SectorFillAllowsEnd(startOf(c), record.size)) kept.push_back(c);
  }
  if (kept.size() != candidates.size()) candidates = std::move(kept);
  if (candidates.empty()) return 0;

  NeighbourList neighbours;
  if (!CollectNeighbourCandidates(volume, record.id, neighbours)) {
    record.extraBytes = candidates[0];
    return 1;
  }
  for (const auto& pair : neighbours) {
    if (std::find(candidates.begin(), candidates.end(), pair.second) != candidates.end()) {
      record.extraBytes = pair.second;
      return 1;
    }
  }
  const uint32_t target = neighbours.front().second;
  uint32_t best = 0;
  uint64_t bestDifference = 0x0FFFFFFF;
  for (uint32_t c : candidates) {
    const uint64_t difference = c > target ? c - target : target - c;
    if (difference < bestDifference) {
      bestDifference = difference;
      best = c;
    }
  }
  record.extraBytes = best != 0 ? best : candidates[0];
  return 1;
}

void AddNeighbourCandidate(const VolumeRecord& volume, NeighbourList& list, uint32_t candidate, uint32_t distance) {
  if (!IsFreeFatEntry(volume, candidate)) return;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->second != candidate) continue;
    if (it->first <= distance) return;
    list.erase(it);
    break;
  }
  // After the pairs of equal distance: they were met nearer to the target.
  auto at = std::upper_bound(list.begin(), list.end(), distance,
                             [](uint32_t d, const std::pair<uint32_t, uint32_t>& p) { return d < p.first; });
  list.insert(at, {distance, candidate});
}

bool CollectNeighbourCandidates(const VolumeRecord& volume, uint32_t targetId, NeighbourList& list) {
  list.clear();
  const FileRecord* target = FindFileRecord(volume, targetId);
  if (!IsPresent(target, targetId)) return false;
  const uint32_t low = target->extraBytes & 0xFFFF;
  struct Proposal {
    bool valid = false;
    uint32_t candidate = 0;
    uint32_t distance = 0;
    uint32_t gap = 0;  // from the neighbour's own start cluster
  };
  auto propose = [&](uint64_t id) {
    Proposal p;
    if (id <= kRootFolderId || id >= volume.nextId) return p;
    const FileRecord* r = FindFileRecord(volume, static_cast<uint32_t>(id));
    if (!IsPresent(r, static_cast<uint32_t>(id))) return p;
    const uint32_t kind = GetRecordKind(*r);
    if ((kind == kKindDeletedFile || kind == kKindDeletedFolder) && !HasHighWord(*r)) return p;
    p.valid = true;
    p.candidate = (r->extraBytes & 0xFFFF0000) | low;
    p.distance = r->created > target->created ? r->created - target->created : target->created - r->created;
    p.gap = p.candidate > r->extraBytes ? p.candidate - r->extraBytes : r->extraBytes - p.candidate;
    return p;
  };
  for (uint32_t k = 0; k < kNeighbourReach; ++k) {
    Proposal after = propose(uint64_t{targetId} + k);
    Proposal before = targetId >= k ? propose(targetId - k) : Proposal{};
    // The two neighbours k ids away are equally near: the one whose own file starts closer to the
    // candidate is met first (a file allocated between them lies near both, not 65,536 clusters
    // away from one).
    if (before.valid && (!after.valid || before.gap < after.gap)) std::swap(before, after);
    for (const Proposal& p : {after, before}) {
      if (p.valid) AddNeighbourCandidate(volume, list, p.candidate, p.distance);
    }
    if (list.size() > 4 || (list.size() >= 2 && k > 100)) break;
  }
  return !list.empty();
}

uint32_t RestoreStartClusterByNeighbours(const VolumeRecord& volume, FileRecord& record) {
  NeighbourList neighbours;
  if (!CollectNeighbourCandidates(volume, record.id, neighbours)) return 0;
  FatGeometry g;
  GetFatGeometry(volume, g);
  auto startOf = [&](uint32_t c) { return ClusterSector(g, c); };
  if (IsTextLikeType(record.typeId)) {
    for (const auto& pair : neighbours) {
      if (SectorFillMatchesEnd(startOf(pair.second), record.size)) {
        record.extraBytes = pair.second;
        return 1;
      }
    }
  }
  NeighbourList kept;
  for (const auto& pair : neighbours) {
    if (SectorFillAllowsEnd(startOf(pair.second), record.size)) kept.push_back(pair);
  }
  if (!kept.empty() && kept.size() != neighbours.size()) neighbours = std::move(kept);
  record.extraBytes = neighbours.front().second;
  return 1;
}

uint32_t RestoreFat32StartClusters(VolumeRecord& volume, uint32_t firstId, const ClusterTypeMap& map,
                                   const std::atomic<uint32_t>* stop, uint32_t endId, bool restoreFiles,
                                   const DiskHandle& handle) {
  if (volume.fsKind != kFsKindFat32 && volume.fsKind != kFsKindRebuiltFat) return 0;
  if (firstId >= endId || endId < kFirstFileId) return 0;
  if (!IsVolumeInsideLastDeepScan(volume)) return 0;
  FatGeometry g;
  GetFatGeometry(volume, g);
  if (g.entryBits != 32) return 0;
  endId = std::min(endId, volume.nextId);
  for (uint32_t id = firstId; id < endId; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (!IsPresent(r, id) || HasHighWord(*r)) continue;
    const uint32_t kind = GetRecordKind(*r);
    if (kind != kKindDeletedFolder && !(kind == kKindDeletedFile && restoreFiles)) continue;
    bool placed = false;
    // A file type of the catalogue or a structure code: the types a hit may carry.
    if (r->typeId >= kFirstFileTypeId && r->typeId <= kStructureGptHeader) {
      placed = RestoreStartClusterByType(volume, map, *r, handle) != 0;
    }
    // Only a hit of the file's own type on a free cluster confirms a start: one taken from the
    // neighbours, or a low word that names several clusters, is a guess and the file says so.
    if (kind == kKindDeletedFile) {
      bool guessed = false;
      if (!placed) {
        guessed = RestoreStartClusterByNeighbours(volume, *r) != 0 || IsLowWordAmbiguous(volume, g, r->extraBytes);
      }
      r->flags = static_cast<uint16_t>(guessed ? r->flags | kFlagPlaceGuessed : r->flags & ~kFlagPlaceGuessed);
    }
    if (r->typeId < kTypeSlotCount) r->location = r->extraBytes >= 2 ? ClusterSector(g, r->extraBytes) : 0;
    if (ParseStopRequested(stop)) return 0;
  }
  return 1;
}
