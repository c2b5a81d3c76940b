// The FAT rebuild after a deep scan: the FAT directory sectors the scan found (hits of type 229,
// each with its FatDirSummary) are grouped into runs of consecutive directory sectors; the groups
// that fit a known FAT32 volume are walked into it, lost FAT volumes are rebuilt from the groups'
// geometry (FatRebuiltVolumes.h), and what is left is walked into the FAT volume whose range holds
// it. Also the deep scan's end finder of carved FAT32 tables (hits of type 228).
//
// The rebuild reads the device through the handle it is given and never writes. Summaries are
// copied into the groups: the hits' own summaries stay as the scan found them (the scan-save file
// stores them).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"

// A run of consecutive FAT directory sectors: its first sector, its length and the summary of its
// first sector with the continuation sectors merged in.
struct FatDirGroup {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  FatDirSummary summary;
};
using FatDirGroupList = std::vector<FatDirGroup>;

// The links of a set of groups: a subdirectory group's parent is the group whose "." cluster is
// its ".." cluster.
struct FatGroupLink {
  uint64_t firstSector = 0;
  uint32_t parentCluster = 0;
  uint32_t ownCluster = 0;
  bool hasParent = false;
  uint32_t parentIndex = 0;
};

// What the rebuild did with one volume it built, for the probe and the trace.
struct FatRebuildNote {
  uint64_t dataStart = 0;
  uint32_t sectorsPerCluster = 0;
  bool hasTable = false;
  uint64_t tableSector = 0;
  uint32_t groups = 0;
  uint64_t rootStart = 0;  // a FAT12/16 root region's first sector, 0 when the root is cluster 2
};
// The notes of the rebuilds since the last clear, in the order the volumes were appended.
std::vector<FatRebuildNote> FatRebuildNotes();
void ClearFatRebuildNotes();
void AddFatRebuildNote(const FatRebuildNote& note);

// The whole rebuild, run after the scan: rebuilt volumes are appended to volumes, groups that fit a
// known FAT volume are walked into it. Returns the number of volumes appended. It does not read
// the "ParseFileSys" setting.
uint32_t FindFatFileByFragFileSys(const DiskHandle& device, ScanHitList& hits, VolumeList& volumes);

// ---- Groups ----

// Directory hits (229) in list order into groups; groups whose first sector was walked already
// (FatVisitedLbaList) are dropped.
void GroupFatDirHits(const ScanHitList& hits, FatDirGroupList& groups);
// Adds a continuation sector to the last group (sectors with no regular entry are not merged).
void MergeFatDirSector(FatDirGroupList& groups, const FatDirSummary& sector);
// Removes the groups whose first sector is one of the list's (or of the given sectors).
void RemoveGroups(FatDirGroupList& groups, const FatDirGroupList& list);
void DropWalkedGroups(FatDirGroupList& groups, const std::vector<uint64_t>& walkedSectors);

// ---- Stage 1: known FAT32 volumes ----

void AttachFatDirGroups(VolumeList& volumes, const DiskHandle& handle, FatDirGroupList& groups);
bool SelectFatGroupsForVolume(FatDirGroupList& selection, const VolumeRecord& volume, const FatDirGroupList& groups,
                              bool mounted);
void LinkFatDirGroups(std::vector<FatGroupLink>& links, const FatDirGroupList& groups);
// Walks the groups into the volume under placeholder folders (one per group), parents first, then
// restores the lost start clusters of everything added. placeholders gets (first sector,
// placeholder id) for ResolveOrphanDirs.
void WalkFatDirGroups(std::vector<OrphanDirEntry>& placeholders, VolumeRecord& volume, const DiskHandle& handle,
                      const FatDirGroupList& groups);
// WalkFatDirGroups, then the placeholders of folders found meanwhile are resolved and the others
// go to the lost-files folder.
void PlaceFatDirGroups(VolumeRecord& volume, const DiskHandle& handle, const FatDirGroupList& groups);
// The placeholders still under the root go to the lost-files folder: a folder whose place in the
// tree is not known is not shown as if the root held it.
void MoveFatPlaceholdersToLost(VolumeRecord& volume, const std::vector<OrphanDirEntry>& placeholders);

// ---- Last stage ----

// The groups left are walked into the FAT volume (known or rebuilt) whose data area holds them
// and whose geometry they fit: a subdirectory where the volume puts its "." cluster, any other
// group on a cluster's first sector with every cluster it names inside the volume. A root of
// another volume fits none. What fits no volume is left out, with a line in the trace.
void AttachLeftoverFatGroups(const DiskHandle& handle, VolumeList& volumes, FatDirGroupList& groups);
// Whether the group fits the volume's geometry (see above); areaEnd: the first sector past the
// volume's data area.
bool FatGroupFitsVolume(const FatDirGroup& group, const VolumeRecord& volume, uint64_t areaEnd);
// The first sector past the data area of volumes[index]: a known volume's end; for a rebuilt one,
// whose size is not known, the start of the next volume of the list (its FAT's end when it has
// one, and no end when nothing follows).
uint64_t FatVolumeAreaEnd(const VolumeList& volumes, uint32_t index);

// ---- Lone directory sectors ----

// The directory sectors of kind 3 that open no group and lie in none (a folder's later cluster
// whose few entries do not fill its first sector), not read yet.
void CollectLoneFatDirSectors(const ScanHitList& hits, const FatDirGroupList& groups, FatDirGroupList& lone);
// In a FAT volume whose boot sector gives the geometry, a lone sector on the first sector of a
// free cluster, fitting the volume (FatGroupFitsVolume), is a piece of a deleted folder whose own
// entry is gone: it is walked in under a placeholder in the lost-files folder, and its deleted
// files are orphans there.
void AttachLoneFatDirSectors(const DiskHandle& handle, VolumeList& volumes, const FatDirGroupList& lone);

// ---- FAT32 tables found by the deep scan ----

constexpr uint32_t kFat32TableCheckBytes = 0x2000;
// A table longer than this is not a FAT32 table the rebuild can use (and the scan stops asking
// for more of it).
constexpr uint64_t kMaxFat32TableBytes = 0x4000000;
// How much more the end finder asks for each time.
constexpr uint32_t kFat32TableReadStep = 0x7FFE00;

// The carve handler of type 228: 5 with item.size = the table's length, 6 not a FAT32 table, 3
// more data needed (the item waits for it), or what ReadCarveItemBytes answered.
uint32_t CarveFat32Table(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// The table test over the bytes read from the item's first sector: 5 (item.size set when a
// second copy of the table begins), 6 or 3.
uint32_t CheckFat32Table(const uint8_t* buffer, uint64_t bytes, CarveItem& item);
// Installs CarveFat32Table as the checker of type 228.
void RegisterFatTableChecker();
