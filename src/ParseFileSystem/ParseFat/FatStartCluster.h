// The lost high word of deleted FAT32 start clusters. Windows clears DIR_FstClusHI when it deletes
// an entry on FAT32, so the walk reads only the low 16 bits of a deleted file's or folder's first
// cluster. After a deep scan of the same device the high word is won back from what the scan left:
// the hits that start exactly on a cluster (ClusterTypeMap), the sector fill map, the free entries
// of the FAT, and the start clusters and times of the neighbouring records.
//
// Restoration runs only for the device and the sector range that the last finished deep scan read:
// the hits and the fill map of a scan say nothing about another disk that happens to have volumes
// at the same sector numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

constexpr uint16_t kTagClusterTypeMap = 516;
constexpr uint32_t kMaxClusterTypeMapEntries = 0x4000000;

// One u16 type id per cluster number from 0: the type of a hit that starts exactly on the
// cluster's first sector (the last one met wins), 0 when none. Checked heap, tag 516.
struct ClusterTypeMap {
  uint16_t* entries = nullptr;
  uint32_t count = 0;
};

// ---- The finished scan that restoration may draw on ----

// Called when a deep scan ends: the scanned device (by its device numbers) and sector range.
void RememberDeepScanDevice(const VolumeRecord& scanned);
// Called when a deep scan starts.
void ForgetDeepScanDevice();
// True when a deep scan has ended (HasDeepScanEnded), the volume lies on the device it read and its
// range meets the scanned range.
bool IsVolumeInsideLastDeepScan(const VolumeRecord& volume);

// ---- The map ----

// For fsKind 11 and 15 only, and only for a volume inside the last scan. Empty when no hit lies
// in the volume's data area or the sectors per cluster are 0. Its count runs to the last cluster
// that a hit names (entries beyond would all be 0), at most kMaxClusterTypeMapEntries.
void BuildClusterTypeMap(const VolumeRecord& volume, ClusterTypeMap& map);
void FreeClusterTypeMap(ClusterTypeMap& map);

// ---- Restoration ----

// Restores the start clusters of the deleted directories (and, with restoreFiles, the deleted
// files) among ids [firstId, endId) whose start cluster has no bit from 16 up. A deleted file
// whose start no hit of its type confirmed, and whose low word names more than one cluster, keeps
// kFlagPlaceGuessed (the neighbours' guess or its low word). 1 after the pass;
// 0 when it did not run (not FAT32 or rebuilt FAT, outside the last scan, firstId >= endId or
// endId < 6) or a stop (2) came. handle reads the volume's device.
uint32_t RestoreFat32StartClusters(VolumeRecord& volume, uint32_t firstId, const ClusterTypeMap& map,
                                   const std::atomic<uint32_t>* stop, uint32_t endId, bool restoreFiles,
                                   const DiskHandle& handle);

// Whether a hit of hitType starting on a cluster shows the first bytes of a file of fileType: the
// same type, or types whose files begin alike (ISO media files by their "ftyp" box, zip
// containers such as jar and Office documents).
bool FileBeginsAsType(uint32_t hitType, uint32_t fileType);

// The steps, open for tests. Candidates are cluster numbers; a neighbour list holds (time
// distance, candidate) pairs in ascending distance, at most one pair per candidate.
using NeighbourList = std::vector<std::pair<uint32_t, uint32_t>>;

// 1 when the record's start cluster was set from the hits on clusters of its type (candidates
// low + h x 65536 whose FAT entry is free and whose map entry is the record's type).
uint32_t RestoreStartClusterByType(VolumeRecord& volume, const ClusterTypeMap& map, FileRecord& record,
                                   const DiskHandle& handle);
// A deleted directory: one candidate is taken; of several, the one whose directory hit names the
// parent's start cluster as "..", else the first. Without a candidate the low word stays when its
// cluster starts with a "." entry naming it (result 0), else the start cluster becomes 0.
uint32_t ChooseDeletedDirCluster(const std::vector<uint32_t>& candidates, VolumeRecord& volume, FileRecord& record,
                                 const DiskHandle& handle);
uint32_t ChooseDeletedFileCluster(const VolumeRecord& volume, std::vector<uint32_t>& candidates, FileRecord& record);
// Neighbours of targetId up to 499 ids away on either side, nearest first; true when any was
// found.
bool CollectNeighbourCandidates(const VolumeRecord& volume, uint32_t targetId, NeighbourList& list);
// Adds a pair when the candidate's FAT entry is free. A candidate already listed keeps its
// smaller distance; among equal distances the pair added first stays first (neighbours are met
// nearest first).
void AddNeighbourCandidate(const VolumeRecord& volume, NeighbourList& list, uint32_t candidate, uint32_t distance);
uint32_t RestoreStartClusterByNeighbours(const VolumeRecord& volume, FileRecord& record);
