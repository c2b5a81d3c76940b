/*
 * Rebuilds FAT volumes whose boot sector is gone, using the directory groups a deep scan found.
 * Each subdirectory group (one starting with "." entries) knows its own cluster, so for every
 * power-of-two cluster size it implies a data start; VoteFatGeometry counts these pairs and
 * RankFatGeometryVotes keeps the strong ones. BuildFatVolumesFromRoots joins a root group lying at
 * a voted data start with its subdirectories and, when MatchFatTable finds one, a FAT32 table read
 * by LoadFat32Tables. BuildFatVolumesFromSubdirs then builds tableless volumes from subdirectory
 * groups still unread. Both use BuildFatVolume, and the process-wide visited list tells them which
 * groups a walk already reached.
 */
#include "ParseFileSystem/ParseFat/FatRebuiltVolumes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"

namespace {

// The highest own cluster a group may claim; times sectorsPerCluster it also sizes a volume built
// without a table.
constexpr uint32_t kLastClusterNumber = 0x0FFFFFEF;
// After sorting, trailing votes below 6 are dropped while more than one remains, and a lone
// survivor needs at least 4.
constexpr uint64_t kKeptVoteCount = 6;
constexpr uint64_t kSingleVoteCount = 4;

bool IsSubdirGroup(const FatDirGroup& g) { return g.summary.kind == kFatDirKindDotEntries; }

// Where the group's "." cluster puts the data start for spc, when it lies on the disk.
bool DataStartOf(const FatDirGroup& g, uint32_t spc, uint64_t& dataStart) {
  // Cluster c begins (c - 2) * spc sectors after the data start. For example, a group at sector
  // 10,000 with own cluster 10 gives 10,000 - 64 = 9,936 for spc 8. A cluster outside
  // 2..kLastClusterNumber, or an offset past the group's sector, gives no start.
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
  // Eleven name bytes of "." and spaces with the directory bit mark a "." entry; a failed read
  // counts as not a subdirectory, so the walk from cluster 2 goes ahead.
  return std::memcmp(sector, ".          ", 11) == 0 && (sector[11] & kFatAttrDirectory) != 0;
}

}  // namespace

// ---- Votes ----

void AddFatGeometryVote(std::vector<FatGeometryVote>& votes, uint64_t dataStart, uint32_t sectorsPerCluster) {
  // A pair seen again only raises its count; a new pair starts at 1.
  for (FatGeometryVote& v : votes) {
    if (v.dataStart == dataStart && v.sectorsPerCluster == sectorsPerCluster) {
      ++v.count;
      return;
    }
  }
  votes.push_back({1, dataStart, sectorsPerCluster});
}

void RankFatGeometryVotes(std::vector<FatGeometryVote>& votes) {
  // Most votes first; ties go to the later data start, then the larger cluster size.
  std::sort(votes.begin(), votes.end(), [](const FatGeometryVote& a, const FatGeometryVote& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.dataStart != b.dataStart) return a.dataStart > b.dataStart;
    return a.sectorsPerCluster > b.sectorsPerCluster;
  });
  while (votes.size() > 1 && votes.back().count < kKeptVoteCount) votes.pop_back();
  if (votes.size() == 1 && votes.back().count < kSingleVoteCount) votes.pop_back();
}

void VoteFatGeometry(std::vector<FatGeometryVote>& votes, const FatDirGroupList& groups) {
  votes.clear();
  // Counted in a map: a disk holds many groups and each casts eight votes.
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> counts;
  for (const FatDirGroup& g : groups) {
    if (!IsSubdirGroup(g)) continue;
    // spc takes the eight sizes 1, 2, 4 ... 128; each group counts once for every size whose data
    // start stays on the disk.
    for (uint32_t spc = 1; spc <= 128; spc *= 2) {
      uint64_t start = 0;
      if (DataStartOf(g, spc, start)) ++counts[{start, spc}];
    }
  }
  // The map's key order is replaced by the ranking.
  for (const auto& [key, count] : counts) votes.push_back({count, key.first, key.second});
  RankFatGeometryVotes(votes);
}

// ---- Tables ----

void LoadFat32Tables(const ScanHitList& hits, const DiskHandle& handle, std::vector<Fat32TableCopy>& tables) {
  for (const ScanHit& hit : hits) {
    // Only FAT32 tables whose size the scan knew, no larger than kMaxFat32TableBytes, and whose
    // first sector no parse has read yet.
    if (hit.type != kStructureFat32Table || hit.subCode != kHitSizeKnown) continue;
    if (hit.size == 0 || hit.size > kMaxFat32TableBytes || TestFatDirLbaVisited(hit.start, false)) continue;
    // A size under one sector gives 0 sectors and is skipped; a partial last sector is dropped.
    const uint32_t sectors = static_cast<uint32_t>(hit.size / kSectorSize);
    if (sectors == 0) continue;
    // The list owns each buffer until FreeFat32Tables; a failed read frees it at once.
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
    // Only subdirectory groups past the data start whose own cluster lands exactly on their
    // sector. selection is appended to, not cleared, and the size checked includes what it already
    // held.
    if (!IsSubdirGroup(g) || g.firstSector <= dataStart) continue;
    const uint32_t c = g.summary.ownCluster;
    if (c < 2 || c > kLastClusterNumber) continue;
    if (g.firstSector - dataStart == static_cast<uint64_t>(c - 2) * sectorsPerCluster) selection.push_back(g);
  }
  return selection.size() > 2;
}

bool DropVisitedGroups(const FatDirGroupList& groups, FatDirGroupList& out) {
  out.clear();
  for (const FatDirGroup& g : groups) {
    // Groups a walk already read are in the visited list; the rest were not reached from cluster
    // 2.
    if (!TestFatDirLbaVisited(g.firstSector, false)) out.push_back(g);
  }
  return !out.empty();
}

uint32_t BuildFatVolume(const std::vector<Fat32TableCopy>& tables, int32_t tableIndex, const DiskHandle& handle,
                        const FatDirGroupList& selection, uint64_t dataStart, uint32_t sectorsPerCluster,
                        VolumeRecord& out) {
  // spc must be 1..128, the sizes the votes try.
  if (selection.empty() || sectorsPerCluster == 0 || sectorsPerCluster > 128) return 0;
  VolumeRecord v;
  v.fsKind = kFsKindRebuiltFat;
  v.startSector = dataStart;
  // The boot-sector copy gets only the cluster size, root cluster 2 and the total sectors; the
  // volume starts at the data start.
  v.bootSector[kFatSectorsPerClusterOffset] = static_cast<uint8_t>(sectorsPerCluster);
  StoreLe32(v.bootSector + kFatRootClusterOffset, 2);
  v.devicePath = CurrentVolume.devicePath;
  // An index of -1, an index past the list or a table without bytes builds the volume with no FAT
  // copy.
  const Fat32TableCopy* table =
      tableIndex >= 0 && static_cast<size_t>(tableIndex) < tables.size() && tables[tableIndex].bytes
          ? &tables[tableIndex]
          : nullptr;
  uint32_t totalSectors = 0;
  if (table) {
    v.fatCopyBytes = table->sectorCount * kSectorSize;
    v.fatCopy = static_cast<uint8_t*>(AllocMem(v.fatCopyBytes, kTagRebuiltFatCopy));
    std::memcpy(v.fatCopy, table->bytes, v.fatCopyBytes);
    // Each 4-byte FAT32 entry is one cluster. For example, a 2048-sector table holds 262,144
    // entries, which at 8 sectors per cluster give 2,097,152 sectors.
    totalSectors = static_cast<uint32_t>(uint64_t{v.fatCopyBytes / 4} * sectorsPerCluster);
  } else {
    totalSectors = static_cast<uint32_t>(uint64_t{sectorsPerCluster} * kLastClusterNumber);
  }
  v.sectorCount = totalSectors;
  StoreLe32(v.bootSector + kFatTotalSectors32Offset, totalSectors);

  AddRootAndLostFolders(v);
  ClusterTypeMap typeMap;
  // The type map lets the walk and RestoreFat32StartClusters give deleted entries their start
  // cluster back.
  BuildClusterTypeMap(v, typeMap);
  std::atomic<uint32_t> stop{0};  // the rebuild is not stopped
  // Volumes rebuilt from subdirectories may start on the first folder made (FAT16 keeps its root
  // before the data area): that cluster is walked as a group, so its files do not land in the root.
  if (!ClusterTwoIsSubdirectory(handle, dataStart)) {
    std::vector<uint64_t> walked;
    FatWalkContext context;
    context.typeMap = &typeMap;
    WalkFatDirectory(&stop, handle, v, 2, kRootFolderId, false, walked, &context);
  }
  // The walk above adds every cluster it reads to the visited list, so it must come before this
  // test.
  FatDirGroupList notReached;
  if (DropVisitedGroups(selection, notReached)) {
    std::vector<OrphanDirEntry> placeholders;
    WalkFatDirGroups(placeholders, v, handle, notReached);
    // WalkFatDirGroups collects placeholders that ResolveOrphanDirs then settles in the record
    // table.
    ResolveOrphanDirs(v, placeholders);
  }
  RestoreFat32StartClusters(v, kRootFolderId, typeMap, &stop, v.nextId, true, handle);
  FreeClusterTypeMap(typeMap);
  SummariseFatVolume(v);
  // Records were added unlinked (link false), so the child lists are built once here.
  RebuildChildLists(v, true);
  out = std::move(v);

  // Notes the geometry, table sector and group count the volume was built from.
  FatRebuildNote note;
  note.dataStart = dataStart;
  note.sectorsPerCluster = sectorsPerCluster;
  note.hasTable = table != nullptr;
  note.tableSector = table ? table->firstSector : 0;
  note.groups = static_cast<uint32_t>(selection.size());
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
      // A FAT32 root at cluster 2 begins at the data start, so only votes placing it on this root
      // apply; one root can yield a volume for each matching cluster size.
      if (vote.dataStart != root.firstSector) continue;
      FatDirGroupList selection{root};
      CollectGroupsForDataStart(groups, vote.dataStart, vote.sectorsPerCluster, selection);
      // The root plus at least two subdirectories.
      if (selection.size() <= 2) continue;
      std::vector<uint64_t> starts;
      for (const FatDirGroup& g : selection) starts.push_back(g.firstSector);
      uint32_t index = 0;
      // Without a matching table the volume is built with no FAT copy.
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
  // Votes are tried in ranked order; the first with at least three fitting groups still in the
  // pool wins, and those groups leave the pool for later rounds.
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
    // Groups already read by a root-based volume or an earlier parse are left out.
    if (IsSubdirGroup(g) && !TestFatDirLbaVisited(g.firstSector, false)) pool.push_back(g);
  }
  FatDirGroupList selection;
  uint64_t dataStart = 0;
  uint32_t spc = 0;
  // Each round takes at least three groups out of the pool.
  while (NextFatGeometry(votes, pool, selection, dataStart, spc)) {
    VolumeRecord v;
    // These volumes are always built without a FAT table.
    if (BuildFatVolume(tables, -1, handle, selection, dataStart, spc, v)) volumes.push_back(std::move(v));
  }
}
