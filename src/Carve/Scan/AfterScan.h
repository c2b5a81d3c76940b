// The organisation at the end of a finished deep scan: the scan's hits become the result volumes
// the found-file store is rebuilt with, in this order:
//   1. the real partitions of the scanned range, parsed and picked by recovery mode;
//   2. the partitions found from partition-table and boot-sector hits, each split into an
//      existing-files and a deleted-files volume;
//   3. the file systems rebuilt from loose structure hits (NTFS, FAT, exFAT);
//   4. the carved-file volume ("FindFile", fsKind 14) with every carved file in folders by
//      category and type.
// Before step 4 the files of steps 1 to 3 whose bytes may not be their own are marked
// (MarkUnsureFilesOfVolumes).
// Steps 2 and 3 are left out for a folder or desktop location with a chosen path. The scan
// settings that switch file systems and types off are applied on the way; carved files nested in
// a carved file of the same type are dropped, and with "RemoveDuplicates" carved files that start
// where a found file of the same type starts are dropped too.
//
// Threads: runs on the scan's handler thread while the windows wait. The hit vectors are its own
// copies of the hit table's hits (they borrow their extra data). A stop (state 2) abandons the
// organisation: every volume made so far is released and the result is empty.
//
// Ownership: the result volumes own their record tables and belong to the caller, who hands them
// to the store (RebuildStoreWithVolumes) or releases them.
#pragma once

#include <cstdint>
#include <string>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// Checked-heap tags of the organisation.
constexpr uint16_t kTagFoundLocations = 767;
constexpr uint16_t kTagTidiedFolderName = 121;

// The first id a carved record may take: 6 to 232 are the category and type folders.
constexpr uint32_t kCarvedVolumeFirstId = 233;

// Bounds of the duplicate list (the sum of the result volumes' next ids).
constexpr uint64_t kMinFoundLocations = 12;
constexpr uint64_t kMaxFoundLocations = 8000000;

// Result volumes beyond this count are pruned when they hold too few named records.
constexpr uint32_t kPruneVolumeCount = 9;
constexpr uint32_t kMinNamedRecords = 3;

// Lost-files folders with more children than this are split (volumes below the id bound only).
constexpr uint32_t kSplitLostChildren = 300;
constexpr uint32_t kSplitLostIdBound = 2000000;

// Type names of a type folder longer than this go to the trace.
constexpr size_t kLongFolderName = 64;

// HandFoundInfo (CarveSeams.h) is the entry point: the hits of the scanned range, filtered and
// sized, handed to HandFileTagFinded.

// The organisation over a vector of hits in start order. False (out empty) when the scanned
// device cannot be opened, when the organisation was stopped, or when nothing was found.
bool HandFileTagFinded(ProgressBlock& progress, ScanHitList& hits, ScanState* state, const VolumeRecord& scanned,
                       VolumeList& out);

// Keeps every hit unless the settings switch it off: the structure codes of a file system whose
// option is off (NTFS 223-225, FAT 226-229, exFAT 230-231) and, when not every type is selected,
// file hits of a type whose selected flag is 0. Order is kept.
void FilterHitsBySettings(ScanHitList& hits);
// After FillMissingHitSizes: the last file hit without a size gets the gap to the range end, so
// the file that ends the range is not listed empty.
void SizeLastFileHit(ScanHitList& hits, const VolumeRecord& scanned);

// Whether the scan location is a folder or the desktop with a chosen path (longer than 3).
bool IsFolderScanLocation(const VolumeRecord& scanned);

// Step 1: the real partitions of the scanned range not listed before, parsed, then picked by
// PickAndAddVolume. Stops early when the state asks.
void CollectPickedRealPartitions(VolumeList& out, ScanState* state);
// Appends a parsed volume as the recovery mode picks it ("NoPickFile" 1: unchanged). Consumes p.
void PickAndAddVolume(VolumeList& out, VolumeRecord& p);

// Step 2 into V: partitions of the key structure hits, on the scanned device, filtered by the
// settings, parsed (one that does not parse stays without files), live structure hits retyped
// 234, then each split into its existing-files and deleted-files volume. The device is borrowed.
void OrganizePartitions(const DiskHandle& device, ScanHitList& hits, const VolumeRecord& scanned, VolumeList& V,
                        ScanState* state);
// The partitions of the partition-table and boot-sector hits whose start was not known before.
void OrganizePartKeyInfo(const DiskHandle& device, const ScanHitList& hits, VolumeList& out);
// The hits of codes 221 to 232 except FILE records (224) and FAT directories (229), in order.
void KeyStructureHits(const ScanHitList& hits, ScanHitList& out);
// Keeps the volumes whose file system is switched on and whose start lies in the scanned range
// (a range starting at or below 2 GiB keeps everything from sector 0 up to its end). The others
// are released.
void FilterVolumesBySettings(VolumeList& volumes, const VolumeRecord& scanned);

// Releases and removes the volumes with fewer than 3 named records, when there are 9 or more.
void PruneSmallVolumes(VolumeList& volumes);
// At least 3 records with ids from 2 up whose name does not start with '$'.
bool HasEnoughRecords(const VolumeRecord& volume);

// Step 4: the carved-file volume of the hits (nested and, when asked, duplicate hits dropped),
// appended to out. Returns 1.
uint32_t BuildCarvedVolume(const std::u16string& devicePath, VolumeList& out, ScanHitList& hits);
// Hits of known size (sub-code 5) lying wholly inside an earlier hit of known size and the same
// type are removed, unless that one's sizing marked it unsure (another file may lie inside it).
// The hits are in start order.
void RemoveNestedHits(ScanHitList& hits);
// Hits that start where a named record of the result volumes starts and have its type get
// sub-code 6 (no carved file).
void FlagDuplicatesOfFound(const VolumeList& out, ScanHitList& hits);

// One entry of the duplicate list.
struct FoundLocation {
  uint64_t location = 0;
  uint32_t type = 0;
};
// Order of the duplicate list: by location only.
bool CompareFoundLocations(const FoundLocation& a, const FoundLocation& b);
// The locations of the named records (location not 0) of the volumes, sorted, in a checked-heap
// block (tag 767) the caller releases with FreeMem. False (entries null, count 0) when the
// volumes' next ids add up to less than 12 or more than 8,000,000.
bool CollectFoundLocations(const VolumeList& volumes, FoundLocation*& entries, uint64_t& count);

// Empty type folders of the carved-file volume are removed; a category folder left without an
// existing file or folder becomes a deleted folder.
void TidyCarvedFolders(VolumeRecord& volume);
// Splits every lost-files folder of more than 300 children (volumes below 2,000,000 ids).
void SplitLostFolders(VolumeList& volumes);

// Releases the tables of every volume of the list and empties it.
void FreeResultVolumes(VolumeList& volumes);

// A copy of an open handle that shares the descriptor with its source. It never closes it: the
// source's owner does, after every copy is done.
DiskHandle CopyDiskHandle(const DiskHandle& handle);

// The rebuilds of file systems from loose structure hits (RebuildNtfsFromHits, RebuildFatFromHits
// and RebuildExfatFromHits, CarveSeams.h) add what they rebuild to out.
