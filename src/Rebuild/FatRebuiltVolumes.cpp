#include "Rebuild/FatRebuiltVolumes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"

namespace {

constexpr uint32_t kLastClusterNumber = 0x0FFFFFEF;
// A geometry needs this many subdirectories that agree on it.
constexpr uint64_t kMinGeometryVotes = 4;
constexpr uint32_t kMaxSectorsPerCluster = 128;
// Clusters 2 .. 65,526 at most on a FAT16 volume (published FAT layout).
constexpr uint32_t kMaxFat16Clusters = 65525;
// Lost FAT volumes looked for on one disk at most (each round reads every vote).
constexpr size_t kMaxRebuiltFatVolumes = 256;

bool IsSubdirGroup(const FatDirGroup& g) { return g.summary.kind == kFatDirKindDotEntries; }

// Where the group's "." cluster puts the data start for spc, when it lies on the disk.
bool DataStartOf(const FatDirGroup& g, uint32_t spc, uint64_t& dataStart) {
  const uint32_t c = g.summary.ownCluster;
  if (c < 2 || c > kLastClusterNumber) return false;
  const uint64_t offset = static_cast<uint64_t>(c - 2) * spc;
  if (g.firstSector < offset) return false;
  dataStart = g.firstSector - offset;
  return true;
}

// The first sector of the volume's cluster 2 starts with a "." entry: it is a subdirectory (on a
// FAT16 volume the first folder made), not the root.
bool ClusterTwoIsSubdirectory(const DiskHandle& handle, uint64_t dataStart) {
  uint8_t sector[kSectorSize];
  if (!ReadSectors(handle, sector, dataStart, 1)) return false;
  return std::memcmp(sector, ".          ", 11) == 0 && (sector[11] & kFatAttrDirectory) != 0;
}

}  // namespace

// ---- Votes ----

void VoteFatGeometry(std::vector<FatGeometryVote>& votes, const FatDirGroupList& groups) {
  votes.clear();
  // Each subdirectory group casts one vote per cluster size, counted in a map (a disk holds many
  // groups); the keys a group voted for are kept so that its votes can be taken back.
  using VoteKey = std::pair<uint64_t, uint32_t>;  // data start, sectors per cluster
  std::map<VoteKey, uint64_t> counts;
  std::vector<std::vector<VoteKey>> cast;
  for (const FatDirGroup& g : groups) {
    if (!IsSubdirGroup(g)) continue;
    std::vector<VoteKey> keys;
    for (uint32_t spc = 1; spc <= kMaxSectorsPerCluster; spc *= 2) {
      uint64_t start = 0;
      if (DataStartOf(g, spc, start)) keys.push_back({start, spc});
    }
    for (const VoteKey& k : keys) ++counts[k];
    cast.push_back(std::move(keys));
  }
  // A volume's subdirectories agree on its geometry and on no other. Geometries are taken best
  // first (more groups, then the later data start, then the larger cluster), and the groups of a
  // taken one withdraw all their votes: a neighbouring volume with fewer folders still wins its
  // own geometry instead of losing it to the count of the first.
  std::vector<bool> taken(cast.size(), false);
  while (votes.size() < kMaxRebuiltFatVolumes) {
    const VoteKey* best = nullptr;
    uint64_t bestCount = 0;
    for (const auto& [key, count] : counts) {
      const bool ahead = count > bestCount || (count == bestCount && best && key > *best);
      if (count != 0 && (!best || ahead)) {
        best = &key;
        bestCount = count;
      }
    }
    if (!best || bestCount < kMinGeometryVotes) break;
    const VoteKey chosen = *best;
    votes.push_back({bestCount, chosen.first, chosen.second});
    for (size_t i = 0; i < cast.size(); ++i) {
      if (taken[i] || std::find(cast[i].begin(), cast[i].end(), chosen) == cast[i].end()) continue;
      taken[i] = true;
      for (const VoteKey& k : cast[i]) --counts[k];
    }
  }
}

// ---- Tables ----

void LoadFat32Tables(const ScanHitList& hits, const DiskHandle& handle, std::vector<Fat32TableCopy>& tables) {
  for (const ScanHit& hit : hits) {
    if (hit.type != kStructureFat32Table || hit.subCode != kHitSizeKnown) continue;
    if (hit.size == 0 || hit.size > kMaxFat32TableBytes || TestFatDirLbaVisited(hit.start, false)) continue;
    const uint32_t sectors = static_cast<uint32_t>(hit.size / kSectorSize);
    if (sectors == 0) continue;
    auto* bytes = static_cast<uint8_t*>(AllocMem(sectors * kSectorSize, kTagFat32TableCopy));
    if (!ReadSectors(handle, bytes, hit.start, sectors)) {
      FreeMem(bytes);
      continue;
    }
    tables.push_back({hit.start, sectors, bytes});
  }
}

void FreeFat32Tables(std::vector<Fat32TableCopy>& tables) {
  for (Fat32TableCopy& t : tables) {
    if (t.bytes) FreeMem(t.bytes);
  }
  tables.clear();
}

// ---- Volumes ----

bool CollectGroupsForDataStart(const FatDirGroupList& groups, uint64_t dataStart, uint32_t sectorsPerCluster,
                               FatDirGroupList& selection) {
  for (const FatDirGroup& g : groups) {
    if (!IsSubdirGroup(g) || g.firstSector < dataStart) continue;
    const uint32_t c = g.summary.ownCluster;
    if (c < 2 || c > kLastClusterNumber) continue;
    if (g.firstSector - dataStart == static_cast<uint64_t>(c - 2) * sectorsPerCluster) selection.push_back(g);
  }
  return selection.size() > 2;
}

bool DropVisitedGroups(const FatDirGroupList& groups, FatDirGroupList& out) {
  out.clear();
  for (const FatDirGroup& g : groups) {
    if (!TestFatDirLbaVisited(g.firstSector, false)) out.push_back(g);
  }
  return !out.empty();
}

namespace {

// Of `starts` (ascending, inside the region read from `first`, which ends at the data start), the
// first from which every sector is a directory sector and whose directory (up to its first free
// entry) names one of the first-level folders; 0 when none. One pass from the end serves every
// start.
uint64_t FirstRootRegionStart(const uint8_t* region, uint32_t sectors, uint64_t first, const std::vector<uint64_t>& starts,
                              const std::unordered_set<uint32_t>& topFolders) {
  uint32_t plausibleFrom = sectors;
  while (plausibleFrom > 0 && IsPlausibleDirSector(region + size_t{plausibleFrom - 1} * kSectorSize, kSectorSize)) {
    --plausibleFrom;
  }
  // named[i]: an entry from i on, before the first free one, names a first-level folder.
  const size_t entries = size_t{sectors} * kSectorSize / kFatDirEntrySize;
  std::vector<uint8_t> named(entries + 1, 0);
  for (size_t i = entries; i-- > 0;) {
    const uint8_t* e = region + i * kFatDirEntrySize;
    if (e[0] == 0x00) continue;  // a free entry ends the directory
    // A deleted folder's entry keeps its cluster too (16 bits on FAT12/16).
    const bool folder = e[0] != '.' && (e[11] & 0x3F) != kFatAttrLongName &&
                        (e[11] & (kFatAttrDirectory | kFatAttrVolumeLabel)) == kFatAttrDirectory;
    named[i] = named[i + 1] || (folder && topFolders.count(LoadLe16(e + 26)) != 0);
  }
  for (uint64_t start : starts) {
    const uint64_t from = start - first;
    if (from >= plausibleFrom && named[from * (kSectorSize / kFatDirEntrySize)]) return start;
  }
  return 0;
}

}  // namespace

uint64_t FindFatFixedRoot(const DiskHandle& handle, const FatDirGroupList& groups, const FatDirGroupList& selection,
                          uint64_t dataStart, uint32_t sectorsPerCluster) {
  if (sectorsPerCluster == 0) return 0;
  // The first-level folders of the selection, by their own cluster.
  std::unordered_set<uint32_t> topFolders;
  for (const FatDirGroup& g : selection) {
    if (IsSubdirGroup(g) && g.summary.parentCluster == 0 && g.summary.ownCluster <= 0xFFFF) {
      topFolders.insert(g.summary.ownCluster);
    }
  }
  if (topFolders.empty()) return 0;
  std::vector<uint64_t> starts;
  for (const FatDirGroup& g : groups) {
    if (!IsSubdirGroup(g) && g.firstSector < dataStart && dataStart - g.firstSector <= kMaxFatRootSectors) {
      starts.push_back(g.firstSector);
    }
  }
  if (starts.empty()) return 0;
  // The region that reaches furthest back is the whole root; a later group may be a piece of it.
  std::sort(starts.begin(), starts.end());
  // The span from the earliest start is read once; each later start is a part of it.
  const uint32_t span = static_cast<uint32_t>(dataStart - starts.front());
  HeapBytes region = AllocHeapBytes(size_t{span} * kSectorSize, kTagFatDirBuffer);
  if (ReadSectors(handle, region.get(), starts.front(), span)) {
    return FirstRootRegionStart(region.get(), span, starts.front(), starts, topFolders);
  }
  // An unreadable sector in the span: each start's own region is read, as far as it reads.
  for (uint64_t start : starts) {
    const uint32_t sectors = static_cast<uint32_t>(dataStart - start);
    if (ReadSectors(handle, region.get(), start, sectors) &&
        FirstRootRegionStart(region.get(), sectors, start, {start}, topFolders) == start) {
      return start;
    }
  }
  return 0;
}

uint32_t BuildFatVolume(const std::vector<Fat32TableCopy>& tables, int32_t tableIndex, const DiskHandle& handle,
                        const FatDirGroupList& selection, uint64_t dataStart, uint32_t sectorsPerCluster,
                        VolumeRecord& out, uint64_t rootStart) {
  if (selection.empty() || sectorsPerCluster == 0 || sectorsPerCluster > kMaxSectorsPerCluster) return 0;
  if (rootStart != 0 && (rootStart >= dataStart || dataStart - rootStart > kMaxFatRootSectors)) return 0;
  VolumeRecord v;
  v.fsKind = kFsKindRebuiltFat;
  v.startSector = dataStart;
  v.bootSector[kFatSectorsPerClusterOffset] = static_cast<uint8_t>(sectorsPerCluster);
  v.devicePath = handle.path;
  const Fat32TableCopy* table =
      tableIndex >= 0 && static_cast<size_t>(tableIndex) < tables.size() && tables[tableIndex].bytes
          ? &tables[tableIndex]
          : nullptr;
  uint32_t totalSectors = 0;
  if (rootStart != 0) {
    // A FAT12/16 volume: it starts at its root region, the data area follows, and it has at most
    // the clusters a 16-bit FAT can name. Its FAT is not known (no FAT32 table is one of its).
    const uint32_t rootSectors = static_cast<uint32_t>(dataStart - rootStart);
    v.startSector = rootStart;
    StoreLe16(v.bootSector + kFatRootEntriesOffset,
              static_cast<uint16_t>(rootSectors * (kSectorSize / kFatDirEntrySize)));
    totalSectors = rootSectors + sectorsPerCluster * kMaxFat16Clusters;
    table = nullptr;
  } else if (table) {
    StoreLe32(v.bootSector + kFatRootClusterOffset, 2);
    v.fatCopyBytes = table->sectorCount * kSectorSize;
    v.fatCopy = static_cast<uint8_t*>(AllocMem(v.fatCopyBytes, kTagRebuiltFatCopy));
    std::memcpy(v.fatCopy, table->bytes, v.fatCopyBytes);
    totalSectors = static_cast<uint32_t>(uint64_t{v.fatCopyBytes / 4} * sectorsPerCluster);
  } else {
    StoreLe32(v.bootSector + kFatRootClusterOffset, 2);
    totalSectors = static_cast<uint32_t>(uint64_t{sectorsPerCluster} * kLastClusterNumber);
  }
  v.sectorCount = totalSectors;
  StoreLe32(v.bootSector + kFatTotalSectors32Offset, totalSectors);
  // The caption names the kind: FAT12 and FAT16 keep their root in a fixed region, FAT32 does not.
  v.fsName = FileSystemNameOfKind(rootStart != 0 ? kFsKindFat16 : kFsKindFat32);

  AddRootAndLostFolders(v);
  ClusterTypeMap typeMap;
  BuildClusterTypeMap(v, typeMap);
  std::atomic<uint32_t> stop{0};  // the rebuild is not stopped
  // Volumes rebuilt from subdirectories may start on the first folder made (FAT16 keeps its root
  // before the data area): without the root region that cluster is walked as a group, so its
  // files do not land in the root.
  if (rootStart != 0 || !ClusterTwoIsSubdirectory(handle, dataStart)) {
    std::vector<uint64_t> walked;
    FatWalkContext context;
    context.typeMap = &typeMap;
    WalkFatDirectory(&stop, handle, v, rootStart != 0 ? 0 : 2, kRootFolderId, false, walked, &context);
  }
  FatDirGroupList notReached;
  if (DropVisitedGroups(selection, notReached)) PlaceFatDirGroups(v, handle, notReached);
  RestoreFat32StartClusters(v, kRootFolderId, typeMap, &stop, v.nextId, true, handle);
  FreeClusterTypeMap(typeMap);
  SummariseFatVolume(v);
  RebuildChildLists(v, true);
  out = std::move(v);

  FatRebuildNote note;
  note.dataStart = dataStart;
  note.sectorsPerCluster = sectorsPerCluster;
  note.hasTable = table != nullptr;
  note.tableSector = table ? table->firstSector : 0;
  note.groups = static_cast<uint32_t>(selection.size());
  note.rootStart = rootStart;
  AddFatRebuildNote(note);
  return 1;
}

void BuildFatVolumesFromRoots(const std::vector<FatGeometryVote>& votes, const std::vector<Fat32TableCopy>& tables,
                              const DiskHandle& handle, const FatDirGroupList& groups, VolumeList& volumes) {
  std::vector<FatTableCandidate> candidates;
  for (const Fat32TableCopy& t : tables) candidates.push_back({t.firstSector, t.sectorCount, t.bytes});
  for (const FatDirGroup& root : groups) {
    if (IsSubdirGroup(root)) continue;
    for (const FatGeometryVote& vote : votes) {
      if (vote.dataStart != root.firstSector) continue;
      FatDirGroupList selection{root};
      CollectGroupsForDataStart(groups, vote.dataStart, vote.sectorsPerCluster, selection);
      if (selection.size() <= 2) continue;
      std::vector<uint64_t> starts;
      for (const FatDirGroup& g : selection) starts.push_back(g.firstSector);
      uint32_t index = 0;
      const bool matched = MatchFatTable(handle, starts, vote.sectorsPerCluster, candidates, index);
      VolumeRecord v;
      if (BuildFatVolume(tables, matched ? static_cast<int32_t>(index) : -1, handle, selection, vote.dataStart,
                         vote.sectorsPerCluster, v)) {
        volumes.push_back(std::move(v));
      }
    }
  }
}

bool NextFatGeometry(const std::vector<FatGeometryVote>& votes, FatDirGroupList& pool, FatDirGroupList& selection,
                     uint64_t& dataStart, uint32_t& sectorsPerCluster) {
  for (const FatGeometryVote& vote : votes) {
    selection.clear();
    if (!CollectGroupsForDataStart(pool, vote.dataStart, vote.sectorsPerCluster, selection)) continue;
    dataStart = vote.dataStart;
    sectorsPerCluster = vote.sectorsPerCluster;
    RemoveGroups(pool, selection);
    return true;
  }
  selection.clear();
  return false;
}

void BuildFatVolumesFromSubdirs(const std::vector<FatGeometryVote>& votes, const std::vector<Fat32TableCopy>& tables,
                                const DiskHandle& handle, const FatDirGroupList& groups, VolumeList& volumes) {
  FatDirGroupList pool;
  for (const FatDirGroup& g : groups) {
    if (IsSubdirGroup(g) && !TestFatDirLbaVisited(g.firstSector, false)) pool.push_back(g);
  }
  FatDirGroupList selection;
  uint64_t dataStart = 0;
  uint32_t spc = 0;
  // Each round takes at least three groups out of the pool.
  while (NextFatGeometry(votes, pool, selection, dataStart, spc)) {
    const uint64_t rootStart = FindFatFixedRoot(handle, groups, selection, dataStart, spc);
    VolumeRecord v;
    if (BuildFatVolume(tables, -1, handle, selection, dataStart, spc, v, rootStart)) volumes.push_back(std::move(v));
  }
}
