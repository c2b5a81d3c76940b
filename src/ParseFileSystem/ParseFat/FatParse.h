// The quick parse of FAT12, FAT16 and FAT32 volumes: the volume's FAT copy, the directory walk from
// the root (long names, deleted entries and deleted directories included) into the volume's record
// table, the extents of a FAT file by its cluster chain, the volume's time and sector summary, and
// the process-wide list of directory and FAT sectors already read.
//
// Everything here reads the volume's boot-sector copy (published FAT layout) through
// GetFatGeometry, which checks the geometry before any arithmetic. FAT12 volumes (fewer than 4085
// clusters) carry fsKind 10 like FAT16 and are read with 12-bit entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseShared.h"

#include "FoundFiles/FileExtents.h"

struct ClusterTypeMap;
struct FatCopyChoice;

// What a walk knows beyond the volume: the cluster-type map for the start-cluster restoration,
// and how many clusters the first directory spans when the FAT cannot say (a directory group
// found by the deep scan, read without a FAT copy or from a freed chain).
struct FatWalkContext {
  const ClusterTypeMap* typeMap = nullptr;
  uint32_t firstDirClusters = 0;
};

// Checked-heap tags of the FAT parser (reports only).
constexpr uint16_t kTagFatCopy = 117;
constexpr uint16_t kTagFatDirBuffer = 381;
constexpr uint16_t kTagFatRecordName = 758;

constexpr uint32_t kFatDirEntrySize = 32;
// A directory chain is read over at most this many bytes: the FAT layout allows 65,536 entries
// per directory.
constexpr uint32_t kMaxFatDirBytes = 2u << 20;
// The FAT copy holds at most this many sectors (128 MiB).
constexpr uint32_t kMaxFatCopySectors = 0x40000;
// Below this many clusters a FAT is FAT12 (published FAT layout).
constexpr uint32_t kFat12ClusterLimit = 4085;
constexpr uint8_t kFatDirTypeId = 229;

constexpr uint8_t kFatAttrVolumeLabel = 0x08;
constexpr uint8_t kFatAttrDirectory = 0x10;
constexpr uint8_t kFatAttrLongName = 0x0F;
constexpr uint8_t kFatDeletedMark = 0xE5;
// A long name of 255 characters takes 20 long-name entries of 13 characters.
constexpr uint32_t kMaxFatLfnEntries = 20;

// The sequence number (1..20) of a live long-name entry's ordinal byte: the low five bits, with
// 0x40 marking the entry stored first (the name's last part). 0 for any other byte: ordinal 0,
// numbers above 20, and bytes with bit 5 or bit 7 set.
uint32_t FatLfnSequence(uint8_t ordinal);
// Ordinals 0x41..0x54: the first stored entry of a long name of 1..20 parts.
bool StartsFatLongName(uint8_t ordinal);

// The volume's geometry in 512-byte sectors (a BPB of 1024-, 2048- or 4096-byte sectors is
// scaled), all sector numbers absolute on the device.
struct FatGeometry {
  uint32_t sectorsPerCluster = 0;
  uint32_t numFats = 0;
  uint32_t rootEntries = 0;
  uint32_t rootCluster = 0;
  uint64_t fatSectors = 0;      // F
  uint32_t rootDirSectors = 0;  // R
  uint64_t totalSectors = 0;    // BPB_TotSec16 when not 0, else BPB_TotSec32
  uint64_t fat1 = 0;            // first sector of the first FAT
  uint64_t rootRegion = 0;      // the fixed root directory of FAT12/FAT16
  uint64_t dataStart = 0;       // D: the first sector of cluster 2
  uint32_t clusterCount = 0;    // N: clusters 2 .. N + 1 exist
  uint32_t entryBits = 0;       // 12, 16 or 32
};

// False when the volume is not a FAT kind (10, 11, 15) or its sectors per cluster is 0; the
// geometry is then still filled as far as it goes (clusterCount 0 when the FAT region is larger
// than the volume).
bool GetFatGeometry(const VolumeRecord& volume, FatGeometry& g);
// The same from a 512-byte boot sector of a volume of fsKind at start, before a record exists.
bool GetFatGeometryOf(const void* bootSector, uint64_t start, uint32_t fsKind, FatGeometry& g);
// 2 <= c <= N + 1.
bool FatClusterInRange(const FatGeometry& g, uint64_t c);
// The smallest end-of-chain mark of entries of entryBits: 0xFF8 in 12 bits, 0xFFF8 in 16,
// 0x0FFFFFF8 in the 28 bits FAT32 uses.
uint32_t FatEndOfChainMark(uint32_t entryBits);
uint64_t FatClusterSector(const FatGeometry& g, uint32_t c);
// Entry c of a FAT held in bytes (12-, 16- or 32-bit entries; 28 bits on FAT32); false when the
// entry lies beyond the bytes.
bool ReadFatTableEntry(const uint8_t* fat, uint64_t bytes, uint32_t entryBits, uint32_t c, uint32_t& value);
// Sets entry c of a FAT held in bytes (FAT32 keeps the entry's top four bits); false when the entry
// lies beyond the bytes.
bool WriteFatTableEntry(uint8_t* fat, uint64_t bytes, uint32_t entryBits, uint32_t c, uint32_t value);
// The start cluster of a short directory entry (FAT12 and FAT16 keep other things in its high word).
uint32_t FatEntryStartCluster(const uint8_t* entry, const FatGeometry& g);
// DIR_FileSize within the volume, and a start cluster of 0 (no data) or inside the volume.
bool IsFatEntryInsideVolume(const uint8_t* entry, const FatGeometry& g);
// Sectors of one FAT worth reading: what entries 0 .. N + 1 fill, at most the FAT's size and
// kMaxFatCopySectors, so a damaged FAT size larger than the volume costs no memory.
uint32_t FatTableSectorsToRead(const FatGeometry& g);
// The FAT entry of c in the volume's FAT copy; false when there is no copy or the entry lies
// beyond it.
bool ReadFatCopyEntry(const VolumeRecord& volume, const FatGeometry& g, uint32_t c, uint32_t& value);

// ---- Quick parse and walk ----

// 0 unless the edition value "ParseFileSys" is "1" and the volume's device opens; else walks the
// volume (WalkFatVolume) and returns 1. stop may be null; the value 2 asks to stop.
uint32_t FatParseFileSys(VolumeRecord& volume, std::atomic<uint32_t>* stop);
// Loads the FAT, adds the root and lost-files folders, walks the tree from the root, restores the
// lost start clusters of deleted FAT32 entries when a deep scan of the device has ended
// (FatStartCluster.h), summarises the volume and links every record. A live file whose place the
// choice between the two FAT copies leaves a guess (FatCopyChoice::doubtful) is marked
// kFlagPlaceGuessed. 0 when the geometry is unusable or a stop came while the FAT loaded. The visited list is first emptied over this volume's sectors, so a second parse in one
// run finds the files again.
uint32_t WalkFatVolume(VolumeRecord& volume, std::atomic<uint32_t>* stop, const DiskHandle& handle);
// Reads the first FAT into volume.fatCopy (sector by sector when it does not read whole), capped
// by what the volume's clusters need and by kMaxFatCopySectors; with a second FAT, the copies are
// compared and chosen between (FatCopies.h). The FATs' first sectors join the visited list.
// choice, when given, receives what the choice between the copies did.
void LoadVolumeFat(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                   FatCopyChoice* choice = nullptr);
// The same table into volume.fatCopy, leaving the visited list as it is: for what only counts in
// the table (the free space of a volume that is listed, not parsed).
void ReadVolumeFatTable(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                        FatCopyChoice* choice = nullptr);
// Walks the directory at firstCluster (0: the root) and every directory below it, depth-first in
// id order without recursion, live directories before deleted ones. Every directory cluster read is appended to dirLbas. link: records
// join their parents at once (the rebuild of lost FAT volumes); the quick parse links at its end.
// With a context's cluster-type map, the deleted directories of each directory read get their
// lost start cluster back (RestoreFat32StartClusters, directories only) before they are walked.
// 0 when stopped on entry or the directory yields no bytes.
uint32_t WalkFatDirectory(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                          uint32_t firstCluster, uint32_t parentId, bool link,
                          std::vector<uint64_t>& dirLbas, const FatWalkContext* context = nullptr);
// Reads one directory into a new checked-heap buffer: the fixed root region (fsKind 10, cluster
// 0) or the cluster chain (at most kMaxFatDirClusters clusters and kMaxFatDirBytes; a cluster
// already visited ends it; a cluster whose entries are fewer plausible than not is left out). When the FAT cannot follow the chain (no copy, or a free entry) and contiguousClusters
// is larger than the chain, the clusters after it are read up to that count. Returns the bytes
// read (0: nothing, buffer empty).
// The clusters read are looked up in and added to `visited`, the process-wide visited list unless
// another is given.
uint32_t ReadFatDirectory(std::atomic<uint32_t>* stop, const DiskHandle& handle, const VolumeRecord& volume,
                          HeapBytes& buffer, uint32_t firstCluster, std::vector<uint64_t>& dirLbas,
                          uint32_t contiguousClusters = 0, SortedLbaList* visited = nullptr);
// Records every entry of a directory's bytes under parentId, up to the end mark; entries larger
// than the volume or starting outside it are passed over, and so is an entry without the shape of
// a file entry (IsFatFileEntryShape: a name or attribute no FAT writer makes), with a line in the
// trace.
void ParseFatDirEntries(const uint8_t* buffer, uint32_t bytes, VolumeRecord& volume, uint32_t parentId,
                        bool link);

// A live long name starting at entry index: count = entries consumed (at least 1). True with the
// name when the chain is whole and the following short entry's checksum matches.
bool GatherLfnChain(const uint8_t* buffer, uint32_t bytes, uint32_t index, std::u16string& name,
                    uint32_t& count);
// A run of deleted long-name entries starting at index: count = the run's length. True with the
// name (its last 20 parts at most) when the entry after the run is a deleted short entry whose
// lost first byte can make the run's checksum.
bool GatherDeletedLfnRun(const uint8_t* buffer, uint32_t bytes, uint32_t index, std::u16string& name,
                         uint32_t& count);
// The 8.3 name of a short entry ("NAME.EXT"); a first byte 0xE5 becomes the deleted-name
// character, 0x05 stands for 0xE5. Bytes above 0x7F are decoded by the system's rule for 8-bit
// texts of no declared encoding (DecodeAnsiText). False for an empty name.
bool FormatShortName(const uint8_t* entry, std::u16string& name);
uint8_t FatShortNameChecksum(const uint8_t* entry);
void DecodeFatEntryTimes(const uint8_t* entry, uint32_t& created, uint32_t& modified);
// Adds one record for a short entry; the name passes the disk-name repair. Returns its id (0 when
// the table refused it).
uint32_t AddFatEntryRecord(const uint8_t* entry, std::u16string_view name, VolumeRecord& volume,
                           uint32_t parentId, bool link);
// Earliest and latest times and the sector range of the volume's existing files.
void SummariseFatVolume(VolumeRecord& volume);

// ---- Extents ----

// fsKind 10 and 11, and 15 with a FAT copy.
uint32_t PartitionKindHasFat(const VolumeRecord& volume);
// Clears extents, then maps the record's clusters until the size is covered: a file's cluster
// chain (a chain that ends early goes on with the next cluster); a deleted file's start cluster
// and then the free clusters after it (clusters in use belong to files written since). True when
// at least one extent came out. inUse, when given, must be the map of the FAT's entries in use
// (first cluster 2, FatClustersInUse): it only makes the walk over clusters in use faster.
// GetFileExtents reaches it through the producer this file registers at start-up.
bool GetFatFileExtents(const VolumeRecord& volume, std::vector<FileExtent>& extents, const FileRecord& record,
                       const ClusterUseMap* inUse = nullptr);
// The clusters whose FAT entry in the volume's FAT copy is not 0, from cluster 2 up to the last
// cluster whose entry the copy holds. False (map empty) without a copy or a usable geometry.
bool FatClustersInUse(const VolumeRecord& volume, ClusterUseMap& map);
// Whether the FAT copy chains from firstCluster exactly the clusters a file of size bytes needs:
// every link within the volume and the end-of-chain mark where the size is covered.
bool FatChainCoversSize(const VolumeRecord& volume, uint32_t firstCluster, uint64_t size);

// ---- Sectors already read (directory clusters and first FAT sectors) ----

void InsertVisitedFatLba(uint64_t lba);
// True when lba is listed; when absent and insert is set it is listed (the result stays false).
bool TestFatDirLbaVisited(uint64_t lba, bool insert);
void ClearVisitedLbaList();
// Forgets the sectors of [start, start + count), before a volume is parsed again.
void ClearVisitedFatLbaRange(uint64_t start, uint64_t count);
