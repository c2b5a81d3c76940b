// Lost FAT volumes rebuilt from the directory groups that no known volume took. A subdirectory
// begins with a "." entry naming its own cluster c: a group of them at sector L tells that the
// data area starts at L - (c - 2) x spc for the right sectors per cluster spc. The geometries that
// many groups agree on become volumes of fsKind 15 whose cluster c lies at start + (c - 2) x spc;
// a FAT32 table the deep scan found and that agrees with the directories gives the volume its FAT,
// otherwise files are taken as contiguous.
#pragma once

#include <cstdint>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Rebuild/FatRebuild.h"

constexpr uint16_t kTagFat32TableCopy = 833;
constexpr uint16_t kTagRebuiltFatCopy = 569;

struct FatGeometryVote {
  uint64_t count = 0;
  uint64_t dataStart = 0;
  uint32_t sectorsPerCluster = 0;
};

// A FAT32 table the deep scan found, read from the device.
struct Fat32TableCopy {
  uint64_t firstSector = 0;
  uint32_t sectorCount = 0;
  uint8_t* bytes = nullptr;  // checked heap (tag 833), released by FreeFat32Tables
};

// The geometries the subdirectory groups vote for, one per lost volume, best first: the geometry
// most groups agree on (then the later data start, then the larger spc), then the best of the
// groups that did not vote for it, and so on while at least 4 groups agree. A group votes once per
// spc; each vote's count is that of the groups still untaken when it was chosen.
void VoteFatGeometry(std::vector<FatGeometryVote>& votes, const FatDirGroupList& groups);

// The 228 hits whose length the scan found (1 byte to 64 MiB) and whose first sector was not
// read as a known volume's FAT; a table that cannot be read is left out.
void LoadFat32Tables(const ScanHitList& hits, const DiskHandle& handle, std::vector<Fat32TableCopy>& tables);
void FreeFat32Tables(std::vector<Fat32TableCopy>& tables);

// Root (and other first) groups at a voted data start with more than one fitting subdirectory
// group become volumes, one per vote at that sector.
void BuildFatVolumesFromRoots(const std::vector<FatGeometryVote>& votes, const std::vector<Fat32TableCopy>& tables,
                              const DiskHandle& handle, const FatDirGroupList& groups, VolumeList& volumes);
// Appends the subdirectory groups that lie where data start and spc put their own cluster (cluster
// 2 included: a FAT12/16 volume's first folder); true when the selection then holds more than two
// groups.
bool CollectGroupsForDataStart(const FatDirGroupList& groups, uint64_t dataStart, uint32_t sectorsPerCluster,
                               FatDirGroupList& selection);
// The volume of the selection (1), or 0 for an empty selection. tableIndex -1: no table. rootStart
// 0: the root is cluster 2 (FAT32); otherwise the first sector of a FAT12/16 root region that
// ends at the data start (FindFatFixedRoot), and the volume reads 16-bit start clusters.
uint32_t BuildFatVolume(const std::vector<Fat32TableCopy>& tables, int32_t tableIndex, const DiskHandle& handle,
                        const FatDirGroupList& selection, uint64_t dataStart, uint32_t sectorsPerCluster,
                        VolumeRecord& out, uint64_t rootStart = 0);
// The root region of a FAT12/16 volume whose data area the selection's subdirectories put at
// dataStart: a group (not a subdirectory) less than kMaxFatRootSectors before the data start,
// every sector from it up to the data start a plausible directory sector, and a folder entry in
// it (live or deleted) naming one of the selection's first-level folders. 0 when there is none.
uint64_t FindFatFixedRoot(const DiskHandle& handle, const FatDirGroupList& groups, const FatDirGroupList& selection,
                          uint64_t dataStart, uint32_t sectorsPerCluster);
// A FAT12/16 root holds at most 65,535 entries.
constexpr uint32_t kMaxFatRootSectors = 4095;
// The groups whose first sector was not read yet; true when any.
bool DropVisitedGroups(const FatDirGroupList& groups, FatDirGroupList& out);
// Volumes from the subdirectory groups no root reached, geometry by geometry.
void BuildFatVolumesFromSubdirs(const std::vector<FatGeometryVote>& votes, const std::vector<Fat32TableCopy>& tables,
                                const DiskHandle& handle, const FatDirGroupList& groups, VolumeList& volumes);
// The first vote that more than two groups of the pool fit: its groups leave the pool.
bool NextFatGeometry(const std::vector<FatGeometryVote>& votes, FatDirGroupList& pool, FatDirGroupList& selection,
                     uint64_t& dataStart, uint32_t& sectorsPerCluster);
