// The quick parse of exFAT volumes: the FAT and the allocation bitmap copied into the volume
// record, the directory tree walked from the root (deleted entry sets included) into the volume's
// record table, the cluster lists and extents of exFAT files, the volume's time and sector
// summary, and the process-wide list of directories already walked.
//
// Geometry comes from the volume's boot-sector copy (published exFAT layout) and is checked
// before use; every chain walk is bounded by the cluster count and every directory by the exFAT
// directory maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Base/TimeStamp.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseShared.h"

// Checked-heap tags of the exFAT parser (reports only).
constexpr uint16_t kTagExfatFat = 42;
constexpr uint16_t kTagExfatRootSector = 54;
constexpr uint16_t kTagExfatBitmap = 92;
constexpr uint16_t kTagExfatDirBuffer = 203;
constexpr uint16_t kTagExfatRecordName = 343;

// FatLength above this many sectors (512 MiB) is not loaded.
constexpr uint32_t kMaxExfatFatSectors = 0x100000;
// The largest directory the exFAT layout allows (256 MiB).
constexpr uint64_t kMaxExfatDirBytes = uint64_t{256} << 20;
constexpr uint32_t kMaxExfatNameChars = 259;
// GeneralSecondaryFlags of a contiguous stream: AllocationPossible | NoFatChain.
constexpr uint8_t kExfatContiguousFlags = 3;

// The volume's geometry; sectors absolute on the device.
struct ExfatGeometry {
  uint32_t sectorsPerCluster = 0;
  uint64_t clusterBytes = 0;
  uint64_t fatStart = 0;
  uint32_t fatLength = 0;
  uint64_t heapStart = 0;       // the first sector of cluster 2
  uint32_t clusterCount = 0;    // clusters 2 .. clusterCount + 1 exist
  uint32_t rootCluster = 0;
};
// False when the boot-sector copy is not a usable exFAT geometry (512-byte sectors, at most 2^16
// sectors per cluster, clusters in the heap).
bool GetExfatGeometry(const VolumeRecord& volume, ExfatGeometry& g);
bool ExfatClusterInRange(const ExfatGeometry& g, uint64_t c);
// An exFAT timestamp (DOS date in the high 16 bits, time in the low) packed as the system keeps it.
PackedTimestamp PackExfatTime(uint32_t stamp);
uint64_t ExfatClusterSector(const ExfatGeometry& g, uint32_t c);

// ---- Quick parse ----

// 0 unless the edition value "ParseFileSys" is "1" and the volume's device opens. Otherwise adds
// the root and lost-files folders, parses the volume, links and merges the records, returns 1.
// The walked list is first emptied over this volume's sectors, so a second parse in one run finds
// the files again. stop may be null; the value 2 asks to stop.
uint32_t ExfatParseFileSys(std::atomic<uint32_t>* stop, VolumeRecord& volume);
// FAT, bitmap, the tree from the root (its whole chain), summary. 0 when stopped after the FAT.
uint32_t ParseExfatVolume(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle);
// volume.fatCopy: FatLength sectors (at most what the clusters need and kMaxExfatFatSectors).
void LoadExfatFat(VolumeRecord& volume, const DiskHandle& handle);
// volume.fatCopy from fatSectors sectors at fatStart (at most what clusterCount clusters need and
// kMaxExfatFatSectors): a FAT found apart from the volume's boot sector.
void LoadExfatFatAt(VolumeRecord& volume, const DiskHandle& handle, uint64_t fatStart, uint64_t fatSectors,
                    uint32_t clusterCount);
// The allocation-bitmap entry among the 16 first entries of the root directory.
bool FindExfatBitmapEntry(const void* bootSector, const DiskHandle& handle, uint64_t start,
                          uint32_t& firstCluster, uint64_t& length);
// volume.bitmapCopy from the bitmap entry (at most what the cluster count needs). The read's
// result; false when there is no entry (the fields are then left as they are).
bool LoadExfatBitmap(VolumeRecord& volume, const DiskHandle& handle);
// volume.freeSectors from the allocation bitmap: the clusters whose bit is clear, at most the
// volume's sectors. False, and the field left as it is, when the bitmap cannot be found or read
// whole.
bool ComputeExfatFreeSectors(VolumeRecord& volume, const DiskHandle& handle);
// Reads the directory at firstCluster (at most byteLimit bytes, capped at kMaxExfatDirBytes) and
// records its entry sets, then walks the folders found below it, depth-first without recursion.
// 0 when stopped, already walked, or the directory has no cluster.
uint32_t WalkExfatDir(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                      uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, bool link);
// Records the entry sets of a directory's bytes under parentId and walks the folders among them.
// With link (the rebuild of lost volumes) the bytes must first look like a directory (a root, or
// an entry set at their start), else 0 and nothing is added.
uint32_t ParseExfatDirEntries(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                              const uint8_t* buffer, uint64_t length, uint32_t parentId, bool link);
// The clusters of a directory in chain order: a directory whose FAT entries are free is taken as
// contiguous up to byteLimit; a cluster met twice ends the list. Without a FAT copy the directory
// is its first cluster, or, when contiguous (its stream says NoFatChain), its clusters up to
// byteLimit.
void CollectExfatDirChain(const VolumeRecord& volume, const ExfatGeometry& g, uint32_t firstCluster,
                          uint64_t byteLimit, std::vector<uint32_t>& clusters, bool contiguous = false);
void SummariseExfatVolume(VolumeRecord& volume);

// ---- Files ----

// The clusters of a record of size bytes from firstCluster: contiguous when flags bit 6 is clear
// (deleted files too: their entry set keeps the run), else by the FAT (a freed or ended chain goes
// on with the next cluster). A deleted file that followed the FAT takes only free clusters after
// its first one, and follows its FAT chain only forward over free clusters. Never more clusters
// than the heap holds from firstCluster. inUse, when given, must be the map of the volume's
// allocation bitmap (first cluster 2): it only makes the walk over clusters in use faster.
void CollectExfatFileClusters(std::vector<uint32_t>& clusters, uint32_t firstCluster, const VolumeRecord& volume,
                              const FileRecord& record, uint64_t size, const ClusterUseMap* inUse = nullptr);
// Appends the record's runs (the list is not cleared). True when the list holds at least one.
// GetFileExtents reaches it through the producer this file registers at start-up.
bool GetExfatFileExtents(FileExtentList& extents, const VolumeRecord& volume, const FileRecord& record);
bool GetExfatFileExtents(FileExtentList& extents, const VolumeRecord& volume, const FileRecord& record,
                         const ClusterUseMap* inUse);
// Appends cluster c to the runs from extents[first] on: it lengthens the last run when it follows
// it on the disk, else it begins a run of its own.
void AppendExfatCluster(FileExtentList& extents, size_t first, const ExfatGeometry& g, uint32_t c);

// ---- Directories already walked (their first sectors) ----

bool TestExfatDirLbaWalked(uint64_t lba);
void AddExfatDirLba(uint64_t lba);
void ClearExfatDirLbaList();
// A copy of the list, and the list set back to one (rebuilt volumes each start from the same list).
std::vector<uint64_t> CopyExfatDirLbaList();
void RestoreExfatDirLbaList(const std::vector<uint64_t>& copy);
// Forgets the directories of [start, start + count), before a volume is parsed again.
void ClearExfatDirLbaRange(uint64_t start, uint64_t count);
