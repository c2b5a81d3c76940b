/*
 * Turns the FAT directory sectors a scan found into FAT volume contents, and decides where a
 * carved FAT32 table ends. FindFatFileByFragFileSys runs the stages in order: it groups adjacent
 * directory hits, sets aside lone sectors, walks groups into known FAT32 volumes, builds further
 * volumes from geometry votes and loaded tables, then offers what is left to every FAT volume and
 * the lone sectors to known ones. Each attaching stage removes the groups it places, so a later
 * stage only sees the rest. Build notes sit in one shared vector that a mutex guards.
 */
#include "Rebuild/FatRebuild.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Carve/Scan/AfterScan.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "Rebuild/FatRebuiltVolumes.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"

namespace {

// A 512-byte sector holds 16 directory entries of 32 bytes; a sector whose counted slots reach
// exactly 16 is full, so its directory may go on in the next sector.
constexpr uint32_t kDirEntriesPerSector = 16;
// Directory groups left out are traced one by one up to this many, then counted.
constexpr uint32_t kMaxTracedLeftovers = 100;

// Every read, clear and append of FatNotes takes this lock.
std::mutex FatNotesLock;
std::vector<FatRebuildNote> FatNotes;

void TracePointerError() {
  TraceSourceLine(u"Pointer error ********************************", u"ParseFileSystem\\ParseFat\\ParseFatDirEntry",
                  0);
}

// Only directory hits carry a FatDirSummary in extra; any other hit type yields nullptr, which
// callers treat as not usable.
const FatDirSummary* SummaryOf(const ScanHit& hit) {
  return hit.type == kStructureFatDir ? static_cast<const FatDirSummary*>(hit.extra) : nullptr;
}

// The summary is copied, so later merges change the group and never the hit.
FatDirGroup OpenGroup(const ScanHit& hit, const FatDirSummary& summary) {
  FatDirGroup g;
  g.firstSector = hit.start;
  g.sectorCount = 1;
  g.summary = summary;
  return g;
}

// The split pair of a volume: its existing-files half is followed by its deleted-files half.
bool IsExistingHalfOfSplit(const VolumeList& volumes, uint32_t i, bool byPath) {
  // Callers skip the existing-files half, so the following deleted-files half of the same volume
  // takes the groups.
  if (volumes[i].splitKind != 1 || i + 1 >= volumes.size() || volumes[i + 1].splitKind != 2) return false;
  return byPath ? volumes[i + 1].volumePath == volumes[i].volumePath
                : volumes[i + 1].startSector == volumes[i].startSector;
}

// The data start of a known FAT volume from its boot sector copy, as the selection reads it.
uint64_t GroupDataStart(const VolumeRecord& v, uint32_t& spc, uint64_t& clusterBound) {
  // Data start = partition start + reserved sectors + FAT copies × FAT size + root directory
  // sectors; a 16-bit FAT size wins when it is non-zero.
  const FatBootValues b = DecodeFatBoot(v.bootSector);
  spc = b.sectorsPerCluster;
  const uint64_t fatSize = b.fatSize16 != 0 ? b.fatSize16 : b.fatSize32;
  // Root entries are 32 bytes each, rounded up to whole 512-byte sectors: 512 entries give 32
  // sectors, and a FAT32 root count of 0 gives 0.
  const uint64_t rootSectors = (static_cast<uint64_t>(b.rootEntries) * 32 + 511) / 512;
  const uint64_t start = v.startSector + b.reservedSectors + b.numFats * fatSize + rootSectors;
  const uint64_t meta = start - v.startSector;
  // Clusters that fit after the metadata. Example: reserved 32, two FATs of 1000, no root → meta
  // 2032; totalSectors32 100000 and spc 8 → 97968 / 8 = 12246. It is 0 when spc is 0 or the total
  // does not pass the metadata.
  clusterBound = spc == 0 || b.totalSectors32 <= meta ? 0 : (b.totalSectors32 - meta) / spc;
  return start;
}

}  // namespace

// ---- Notes ----

std::vector<FatRebuildNote> FatRebuildNotes() {
  std::lock_guard lock(FatNotesLock);
  // Returns a copy, so the caller can read it without holding the lock.
  return FatNotes;
}

void ClearFatRebuildNotes() {
  std::lock_guard lock(FatNotesLock);
  FatNotes.clear();
}

void AddFatRebuildNote(const FatRebuildNote& note) {
  std::lock_guard lock(FatNotesLock);
  FatNotes.push_back(note);
}

// ---- The whole rebuild ----

uint32_t FindFatFileByFragFileSys(const DiskHandle& device, ScanHitList& hits, VolumeList& volumes) {
  // Volumes are only appended, so the size difference is the count of new volumes.
  const uint32_t before = volumes.size();
  FatDirGroupList groups;
  GroupFatDirHits(hits, groups);
  FatDirGroupList lone;
  // Runs before any stage removes groups, so a sector inside any group is never taken as lone.
  CollectLoneFatDirSectors(hits, groups, lone);
  // Groups placed into known FAT32 volumes are removed here, so the votes and builds below only
  // see the others.
  AttachFatDirGroups(volumes, device, groups);

  std::vector<FatGeometryVote> votes;
  VoteFatGeometry(votes, groups);
  std::vector<Fat32TableCopy> tables;
  LoadFat32Tables(hits, device, tables);
  BuildFatVolumesFromRoots(votes, tables, device, groups, volumes);
  BuildFatVolumesFromSubdirs(votes, tables, device, groups, volumes);

  // Runs after the builds, so rebuilt volumes can also take leftovers.
  AttachLeftoverFatGroups(device, volumes, groups);
  AttachLoneFatDirSectors(device, volumes, lone);
  // The tables are only used by the two build stages above.
  FreeFat32Tables(tables);
  return volumes.size() - before;
}

// ---- Groups ----

void GroupFatDirHits(const ScanHitList& hits, FatDirGroupList& groups) {
  groups.clear();
  // True when the last directory sector was not full, so the next one cannot continue its
  // directory.
  bool previousEnded = true;
  for (size_t i = 0; i < hits.size(); ++i) {
    const ScanHit& hit = hits[i];
    if (hit.type != kStructureFatDir) continue;
    const FatDirSummary* summary = SummaryOf(hit);
    if (!summary) {
      TracePointerError();
      continue;
    }
    const FatDirSummary& s = *summary;
    // A sector that opens with the label or with "." and ".." always starts a group, provided it
    // has a regular entry.
    if (s.kind == kFatDirKindLabelFirst || s.kind == kFatDirKindDotEntries) {
      if (s.entryCount >= 1) groups.push_back(OpenGroup(hit, s));
    } else if (!groups.empty() && !previousEnded) {
      const FatDirGroup& last = groups.back();
      // Merged only when it starts exactly where the last group ends; a gap starts a new group
      // instead.
      if (hit.start == last.firstSector + last.sectorCount) {
        MergeFatDirSector(groups, s);
      } else if (s.entryCount >= 1) {
        groups.push_back(OpenGroup(hit, s));
      }
    } else {
      // A lone continuation opens a group only when the next directory sector follows it.
      const ScanHit* next = nullptr;
      for (size_t j = i + 1; j < hits.size() && !next; ++j) {
        if (hits[j].type == kStructureFatDir) next = &hits[j];
      }
      const FatDirSummary* nextSummary = next ? SummaryOf(*next) : nullptr;
      if (next && next->start == hit.start + 1 && nextSummary && nextSummary->entryCount >= 1) {
        groups.push_back(OpenGroup(hit, s));
      }
    }
    // Counts every used slot of the sector. Example: a "." / ".." sector with 10 entries and 4
    // long-name entries gives 10 + 4 + 2 = 16, so the next adjacent sector may merge.
    const uint32_t dots = s.kind == kFatDirKindLabelFirst ? 1 : s.kind == kFatDirKindDotEntries ? 2 : 0;
    previousEnded = s.entryCount + s.longNameCount + dots != kDirEntriesPerSector;
  }
  // Groups whose first sector was walked already are dropped, so nothing is read twice.
  groups.erase(std::remove_if(groups.begin(), groups.end(),
                              [](const FatDirGroup& g) { return TestFatDirLbaVisited(g.firstSector, false); }),
               groups.end());
}

void MergeFatDirSector(FatDirGroupList& groups, const FatDirSummary& sector) {
  // A sector with no regular entry leaves sectorCount as it is, so a following sector is no longer
  // adjacent and opens its own group.
  if (groups.empty() || sector.entryCount < 1) return;
  FatDirGroup& g = groups.back();
  g.sectorCount += 1;
  FatDirSummary& s = g.summary;
  // Zero times and clusters mean none was found and do not lower the minimum.
  if (sector.time != 0 && sector.time < s.time) s.time = sector.time;
  if (sector.lowestCluster != 0 && sector.lowestCluster < s.lowestCluster) s.lowestCluster = sector.lowestCluster;
  s.highestCluster = std::max(s.highestCluster, sector.highestCluster);
  // The sum is capped at 255 for the 8-bit field: 200 + 100 gives 255.
  s.dirCount = static_cast<uint8_t>(std::min<uint32_t>(255, uint32_t{s.dirCount} + sector.dirCount));
}

// Groups are matched only by first sector, through a hash set so each lookup is constant time.
void RemoveGroups(FatDirGroupList& groups, const FatDirGroupList& list) {
  std::unordered_set<uint64_t> starts;
  for (const FatDirGroup& g : list) starts.insert(g.firstSector);
  groups.erase(std::remove_if(groups.begin(), groups.end(),
                              [&](const FatDirGroup& g) { return starts.count(g.firstSector) != 0; }),
               groups.end());
}

void DropWalkedGroups(FatDirGroupList& groups, const std::vector<uint64_t>& walkedSectors) {
  const std::unordered_set<uint64_t> walked(walkedSectors.begin(), walkedSectors.end());
  groups.erase(std::remove_if(groups.begin(), groups.end(),
                              [&](const FatDirGroup& g) { return walked.count(g.firstSector) != 0; }),
               groups.end());
}

// ---- Stage 1 ----

void AttachFatDirGroups(VolumeList& volumes, const DiskHandle& handle, FatDirGroupList& groups) {
  // Only known FAT32 volumes take part here; the loop ends early once every group is placed.
  for (uint32_t i = 0; i < volumes.size() && !groups.empty(); ++i) {
    VolumeRecord& v = volumes[i];
    if (v.fsKind != kFsKindFat32 || IsExistingHalfOfSplit(volumes, i, true)) continue;
    FatDirGroupList selection;
    // A volume with a path counts as mounted, which lifts the upper time bound in the selection.
    if (!SelectFatGroupsForVolume(selection, v, groups, !v.volumePath.empty())) continue;
    RemoveGroups(groups, selection);
    PlaceFatDirGroups(v, handle, selection);
  }
}

bool SelectFatGroupsForVolume(FatDirGroupList& selection, const VolumeRecord& volume, const FatDirGroupList& groups,
                              bool mounted) {
  selection.clear();
  uint32_t spc = 0;
  uint64_t clusterBound = 0;
  const uint64_t dataStart = GroupDataStart(volume, spc, clusterBound);
  // A zero cluster size means the boot copy gives no usable geometry.
  if (spc == 0) return false;
  const uint64_t end = volume.startSector + volume.sectorCount;
  for (const FatDirGroup& g : groups) {
    const FatDirSummary& s = g.summary;
    // Root groups are left to the volume builds.
    if (s.kind == kFatDirKindLabelFirst) continue;
    // The group must start a cluster inside the volume's data area.
    if (g.firstSector < dataStart || g.firstSector >= end || (g.firstSector - dataStart) % spc != 0) continue;
    if (s.highestCluster > clusterBound) continue;
    // Directory times must not predate the volume; only an unmounted volume also bounds them from
    // above.
    if (s.time < volume.earliestTime || (!mounted && s.time > volume.latestTime)) continue;
    if (s.kind == kFatDirKindDotEntries &&
        (s.ownCluster < 2 || g.firstSector - dataStart != static_cast<uint64_t>(s.ownCluster - 2) * spc)) {
      continue;
    }
    selection.push_back(g);
  }
  return !selection.empty();
}

void LinkFatDirGroups(std::vector<FatGroupLink>& links, const FatDirGroupList& groups) {
  links.assign(groups.size(), FatGroupLink{});
  for (size_t i = 0; i < groups.size(); ++i) {
    links[i].firstSector = groups[i].firstSector;
    if (groups[i].summary.kind != kFatDirKindDotEntries) continue;
    links[i].ownCluster = groups[i].summary.ownCluster;
    links[i].parentCluster = groups[i].summary.parentCluster;
  }
  // Quadratic search; if several groups claim the same own cluster, the last match becomes the
  // parent.
  for (size_t i = 0; i < groups.size(); ++i) {
    // ".." of a folder in the root names cluster 0: no group is its parent.
    if (groups[i].summary.kind != kFatDirKindDotEntries || links[i].parentCluster < 2) continue;
    for (size_t j = 0; j < groups.size(); ++j) {
      if (j != i && links[j].ownCluster == links[i].parentCluster) {
        links[i].hasParent = true;
        links[i].parentIndex = static_cast<uint32_t>(j);
      }
    }
  }
}

void WalkFatDirGroups(std::vector<OrphanDirEntry>& placeholders, VolumeRecord& volume, const DiskHandle& handle,
                      const FatDirGroupList& groups) {
  std::vector<FatGroupLink> links;
  LinkFatDirGroups(links, groups);
  FatGeometry g;
  GetFatGeometry(volume, g);
  const uint32_t spc = g.sectorsPerCluster;
  ClusterTypeMap typeMap;
  BuildClusterTypeMap(volume, typeMap);
  // Records from this id to nextId are the ones this walk adds; the start-cluster restore below
  // works on that range.
  const uint32_t firstNewId = volume.nextId;
  std::vector<uint64_t> walked;
  std::atomic<uint32_t> stop{0};  // the rebuild is not stopped

  auto walk = [&](const FatDirGroup& group) {
    // A group before the data area or with a zero cluster size has no cluster number and is
    // skipped.
    if (spc == 0 || group.firstSector < g.dataStart) return;
    // Example: dataStart 2032, spc 8, first sector 2056 → (24 / 8) + 2 = cluster 5.
    const uint64_t cluster = (group.firstSector - g.dataStart) / spc + 2;
    if (cluster > 0x0FFFFFFF) return;
    const uint32_t placeholder = AddOrphanDirectory(volume, cluster, group.firstSector);
    // A zero id means no placeholder was made, so the group is not walked.
    if (placeholder == 0) return;
    placeholders.push_back({group.firstSector, placeholder});
    FatWalkContext context;
    context.typeMap = &typeMap;
    // Clusters covering the group's sectors, capped at one more than a maximum-size directory.
    // Example: 20 sectors with spc 8 → 3 clusters.
    context.firstDirClusters = static_cast<uint32_t>(
        std::min<uint64_t>((group.sectorCount + spc - 1) / spc, kMaxFatDirBytes / (uint64_t{spc} * kSectorSize) + 1));
    WalkFatDirectory(&stop, handle, volume, static_cast<uint32_t>(cluster), placeholder, true, walked, &context);
  };
  FatDirGroupList rest;
  // Groups with no parent among the groups go first; a child's sectors may then be reached through
  // its parent's walk.
  for (size_t i = 0; i < groups.size(); ++i) {
    if (links[i].hasParent) {
      rest.push_back(groups[i]);
    } else {
      walk(groups[i]);
    }
  }
  // Children already reached through a parent are dropped, so they do not get a second
  // placeholder.
  DropWalkedGroups(rest, walked);
  for (const FatDirGroup& group : rest) walk(group);
  RestoreFat32StartClusters(volume, firstNewId, typeMap, &stop, volume.nextId, true, handle);
  FreeClusterTypeMap(typeMap);
}

// ---- Last stage ----

uint64_t FatVolumeAreaEnd(const VolumeList& volumes, uint32_t index) {
  const VolumeRecord& v = volumes[index];
  if (v.fsKind != kFsKindRebuiltFat) {
    // Saturates instead of wrapping when start + count overflows.
    return v.startSector > UINT64_MAX - v.sectorCount ? UINT64_MAX : v.startSector + v.sectorCount;
  }
  // A rebuilt volume's size is not known, and its summary ends with the last file found (the
  // clusters of a folder that grew after it would be lost): its area runs on to the next volume.
  uint64_t end = UINT64_MAX;
  for (const VolumeRecord& other : volumes) {
    if (other.startSector > v.startSector) end = std::min(end, other.startSector);
  }
  FatGeometry g;
  if (v.fatCopy && GetFatGeometry(v, g)) {
    // Example: dataStart 4096, clusterCount 1000, spc 4 → the area ends at or before sector 8096.
    end = std::min(end, g.dataStart + uint64_t{g.clusterCount} * g.sectorsPerCluster);
  }
  return end;
}

bool FatGroupFitsVolume(const FatDirGroup& group, const VolumeRecord& volume, uint64_t areaEnd) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g) || group.firstSector < g.dataStart || group.firstSector >= areaEnd) return false;
  const uint32_t spc = g.sectorsPerCluster;
  // A group that does not begin a cluster is not a directory start in this geometry.
  if ((group.firstSector - g.dataStart) % spc != 0) return false;
  const uint64_t cluster = (group.firstSector - g.dataStart) / spc + 2;
  if (!FatClusterInRange(g, cluster)) return false;
  const FatDirSummary& s = group.summary;
  switch (s.kind) {
    case kFatDirKindDotEntries:
      return s.ownCluster == cluster;
    case kFatDirKindLabelFirst:
      return false;  // a volume has one root, walked first: this is another volume's
    default:
      // Every cluster its entries name lies in the volume (on FAT12/16 in 16 bits).
      if (s.highestCluster == 0) return true;
      // FAT12/16 entries hold cluster numbers of at most 16 bits.
      if (g.entryBits != 32 && s.highestCluster > 0xFFFF) return false;
      return FatClusterInRange(g, s.highestCluster) &&
             FatClusterSector(g, s.highestCluster) < areaEnd;
  }
}

void MoveFatPlaceholdersToLost(VolumeRecord& volume, const std::vector<OrphanDirEntry>& placeholders) {
  FileRecord* lost = FindFileRecord(volume, kLostFolderId);
  FileRecord* root = FindFileRecord(volume, kRootFolderId);
  // Without a lost-files folder and a root record, the placeholders stay where they are.
  if (!lost || lost->id != kLostFolderId || !IsFolderRecord(*lost) || !root) return;
  bool moved = false;
  for (const OrphanDirEntry& e : placeholders) {
    FileRecord* r = FindFileRecord(volume, e.placeholderId);
    // Placeholders already resolved to a real parent, nameless ones, and records whose id differs
    // are left alone.
    if (!r || r->id != e.placeholderId || !r->name || r->parent != kRootFolderId) continue;
    RemoveChildId(*root, r->id);
    r->parent = kLostFolderId;
    AppendChildId(*lost, r->id);
    moved = true;
  }
  if (!moved) return;
  // The lost-files folder is hung under the root, added to its children only if it is not there
  // yet, and totals are recounted only after a move.
  lost->parent = kRootFolderId;
  if (std::find(root->children, root->children + root->childCount, kLostFolderId) == root->children + root->childCount) {
    AppendChildId(*root, kLostFolderId);
  }
  RecountFolderTotals(volume);
}

void PlaceFatDirGroups(VolumeRecord& volume, const DiskHandle& handle, const FatDirGroupList& groups) {
  std::vector<OrphanDirEntry> placeholders;
  WalkFatDirGroups(placeholders, volume, handle, groups);
  // Resolving comes before the move, so only placeholders still under the root go to lost files.
  ResolveOrphanDirs(volume, placeholders);
  MoveFatPlaceholdersToLost(volume, placeholders);
}

void AttachLeftoverFatGroups(const DiskHandle& handle, VolumeList& volumes, FatDirGroupList& groups) {
  for (uint32_t i = 0; i < volumes.size() && !groups.empty(); ++i) {
    VolumeRecord& v = volumes[i];
    if (v.fsKind != kFsKindRebuiltFat && v.fsKind != kFsKindFat32 && v.fsKind != kFsKindFat16) continue;
    // Split halves here are matched by start sector, not by path.
    if (IsExistingHalfOfSplit(volumes, i, false)) continue;
    const uint64_t end = FatVolumeAreaEnd(volumes, i);
    FatDirGroupList selection;
    for (const FatDirGroup& g : groups) {
      if (FatGroupFitsVolume(g, v, end)) selection.push_back(g);
    }
    if (selection.empty()) continue;
    RemoveGroups(groups, selection);
    PlaceFatDirGroups(v, handle, selection);
  }
  // A directory read through a geometry that is not its own gives its files other files' bytes:
  // what fits no volume is left out.
  uint32_t traced = 0;
  // Groups walked meanwhile through other groups are not reported.
  for (const FatDirGroup& g : groups) {
    if (TestFatDirLbaVisited(g.firstSector, false)) continue;
    if (traced++ < kMaxTracedLeftovers) {
      Trace(u"FAT directory at sector " + U16(std::to_string(g.firstSector)) +
            u" fits no volume's geometry: left out");
    }
  }
  // traced counts every unreported leftover: with 150 leftovers, 100 get their own line and this
  // line says 150.
  if (traced > kMaxTracedLeftovers) {
    Trace(U16(std::to_string(traced)) + u" FAT directories in all fit no volume's geometry: left out");
  }
  groups.clear();
}

// ---- Lone directory sectors ----

void CollectLoneFatDirSectors(const ScanHitList& hits, const FatDirGroupList& groups, FatDirGroupList& lone) {
  // The groups' sector ranges, as [first, end) pairs, sorted by start.
  lone.clear();
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // the groups' sectors, sorted
  for (const FatDirGroup& g : groups) runs.emplace_back(g.firstSector, g.firstSector + g.sectorCount);
  std::sort(runs.begin(), runs.end());
  for (const ScanHit& hit : hits) {
    const FatDirSummary* s = SummaryOf(hit);
    if (!s || s->kind != kFatDirKindPlain || s->entryCount == 0) continue;
    // Finds the first range starting after the hit; the one before it holds the hit if it ends
    // past it. Example: ranges (100,104) and (200,201), hit 102 → (100,104) ends at 104 > 102, so
    // the hit is inside a group.
    auto after = std::upper_bound(runs.begin(), runs.end(), std::make_pair(hit.start, UINT64_MAX));
    if (after != runs.begin() && std::prev(after)->second > hit.start) continue;  // in a group
    if (TestFatDirLbaVisited(hit.start, false)) continue;
    lone.push_back(OpenGroup(hit, *s));
  }
}

void AttachLoneFatDirSectors(const DiskHandle& handle, VolumeList& volumes, const FatDirGroupList& lone) {
  for (uint32_t i = 0; i < volumes.size() && !lone.empty(); ++i) {
    VolumeRecord& v = volumes[i];
    if (v.fsKind != kFsKindFat32 && v.fsKind != kFsKindFat16) continue;
    if (IsExistingHalfOfSplit(volumes, i, true)) continue;
    FatGeometry g;
    // Lone sectors need the volume's FAT copy to tell a free cluster from a used one.
    if (!GetFatGeometry(v, g) || !v.fatCopy) continue;
    const uint64_t end = FatVolumeAreaEnd(volumes, i);
    FatDirGroupList selection;
    for (const FatDirGroup& group : lone) {
      uint32_t entry = 1;
      const uint64_t c = group.firstSector >= g.dataStart ? (group.firstSector - g.dataStart) / g.sectorsPerCluster + 2 : 0;
      // Only a cluster whose FAT entry reads 0 (free) is taken; a failed read also skips the
      // sector.
      if (!FatGroupFitsVolume(group, v, end) || !ReadFatCopyEntry(v, g, static_cast<uint32_t>(c), entry) || entry != 0) {
        continue;
      }
      if (!TestFatDirLbaVisited(group.firstSector, false)) selection.push_back(group);
    }
    if (!selection.empty()) PlaceFatDirGroups(v, handle, selection);
  }
}

// ---- FAT32 tables ----

namespace {

// Takes a copy, so sorting leaves the caller's order unchanged.
bool HasRepeatedValue(std::vector<uint32_t> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

}  // namespace

uint32_t CheckFat32Table(const uint8_t* buffer, uint64_t bytes, CarveItem& item) {
  if (bytes < kSectorSize || !IsFat32FirstSector(buffer)) return kCarveFailed;
  if (bytes < kFat32TableCheckBytes) return kCarveNeedsData;
  // Links that do not run on to the next cluster; two that point to one cluster cross-link
  // chains. They are sorted and compared only where a decision falls.
  std::vector<uint32_t> links;
  // Entries 0 and 1 are the table's own header, so the loop starts at cluster 2.
  const uint64_t entries = bytes / 4;
  for (uint64_t index = 2; index < entries; ++index) {
    const uint64_t at = index * 4;
    // Each 512-byte step (128 entries of 4 bytes) past the checked prefix is tested for the start
    // of a second copy of the table.
    if (at >= kFat32TableCheckBytes && index % 128 == 0 && bytes - at >= kSectorSize && IsFat32FirstSector(buffer + at)) {
      if (HasRepeatedValue(links)) return kCarveFailed;
      if (bytes - at < kFat32TableCheckBytes) return kCarveNeedsData;
      // A sector that repeats the table's first check bytes marks the second copy, so the table is
      // at bytes long.
      if (std::memcmp(buffer + at, buffer, kFat32TableCheckBytes) == 0) {
        item.size = at;
        return kCarveSizeKnown;
      }
    }
    const uint32_t v = LoadLe32(buffer + at);
    // Free entries and the values FAT32 reserves (0x0FFFFFF0 to 0x0FFFFFFF, end of chain included)
    // link nothing.
    if (v == 0 || (v >= 0x0FFFFFF0 && v <= 0x0FFFFFFF)) continue;
    // 1 is never a valid link, and anything past 28 bits is not a FAT32 entry.
    if (v == 1 || v > 0x0FFFFFFF) return kCarveFailed;
    // Sequential links cannot repeat and are not kept: at index 10, value 11 is skipped while
    // value 40 is kept.
    if (v != index + 1) links.push_back(v);
  }
  return HasRepeatedValue(links) ? kCarveFailed : kCarveNeedsData;
}

uint32_t CarveFat32Table(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  // Byte positions: dataEnd is where the buffered data stops, itemStart where the table begins.
  const uint64_t dataEnd = firstSector * kSectorSize + length;
  const uint64_t itemStart = item.start * kSectorSize;
  // The buffered data must reach past what was already asked for before the item is tested again.
  if (dataEnd <= itemStart) return kCarveNeedsData;
  const uint64_t available = dataEnd - itemStart;
  if (item.wanted >= available) return kCarveNeedsData;
  // A volume with one FAT has no second copy to end the table: the read stops at what a carved
  // item may read at all.
  if (item.wanted >= kMaxCarveRead) return kCarveFailed;
  item.offset = 0;
  // The whole available span is tested at once, up to the carve read limit.
  item.wanted = static_cast<uint32_t>(std::min<uint64_t>(available, kMaxCarveRead));
  const uint8_t* view = nullptr;
  const uint32_t read = ViewCarveItemBytes(view, item, data, length, firstSector);
  if (read != kCarveCopied) return read;
  const uint32_t result = CheckFat32Table(view, item.wanted, item);
  if (result != kCarveNeedsData) return result;
  if (item.wanted >= kMaxCarveRead) return kCarveFailed;
  // Still undecided: the next request asks for one more step. Example: wanted 0x10000 becomes
  // 0x10000 + 0x7FFE00, capped at kMaxCarveRead.
  item.wanted = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{item.wanted} + kFat32TableReadStep, kMaxCarveRead));
  // The data does not reach that far: the reader records the sectors the item waits for.
  return ViewCarveItemBytes(view, item, data, length, firstSector);
}

void RegisterFatTableChecker() {
  // The lambda only forwards, so the scan calls CarveFat32Table for every type-228 item.
  SetCarveChecker(kStructureFat32Table, [](CarveItem& item, const uint8_t* data, uint32_t length,
                                           uint64_t firstSector) { return CarveFat32Table(item, data, length, firstSector); });
}
