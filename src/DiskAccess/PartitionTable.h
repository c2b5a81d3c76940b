// What lies on a disk and which parser reads it: partition tables (MBR, EBR chains, GPT), boot
// sectors and their backups, the unallocated rest of a disk, the file-system kind, label and serial
// of a volume, the classification of structure sectors during a deep scan, the partitions rebuilt
// from structure hits, and the message that ends a scan.
//
// Sectors are 512-byte units numbered absolutely on the device that the DiskHandle reads.
// Regions, gaps and table partitions under kMinVolumeSectors are not listed, unless a table names
// the partition and its file system is recognised.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DiskAccess/DeepScanHit.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Platform/UiBridge.h"

// 50 MiB: the smallest partition, region or volume that is recognised, and the smallest gap that
// is probed (a gap must be longer than this).
constexpr uint64_t kMinVolumeSectors = 102400;

// An EBR chain is walked over at most this many tables; a table already read ends the walk.
constexpr uint32_t kMaxEbrTables = 128;

// Kinds of file-system structure sectors (the type byte of a deep-scan hit).
enum StructureCode : uint8_t {
  kStructureMbr = 221,          // a partition table at LBA 0
  kStructureEbr = 222,          // a partition table anywhere else
  kStructureNtfsBoot = 223,
  kStructureFileRecord = 224,   // first sector of an NTFS FILE record
  kStructureIndx = 225,         // first sector of an NTFS index block
  kStructureFat16Boot = 226,
  kStructureFat32Boot = 227,
  kStructureFat32Table = 228,   // first sector of a FAT32 FAT (signature matcher)
  kStructureFatDir = 229,       // a FAT directory sector
  kStructureExfatBoot = 230,
  kStructureExfatDir = 231,     // exFAT directory entries (signature matcher)
  kStructureGptHeader = 232,    // "EFI PART" at LBA 1
  kStructureNone = 234,
};

// Partition-table sector (MBR and EBR alike): four 16-byte entries from byte 446.
constexpr uint32_t kTableEntriesOffset = 446;
constexpr uint32_t kTableEntrySize = 16;
constexpr uint8_t kTypeExtendedChs = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint8_t kTypeGptProtective = 0xEE;
constexpr uint8_t kTypeDynamicDisk = 0x42;

// One entry of a partition-table sector, decoded.
struct TableEntry {
  uint8_t status = 0;
  uint8_t type = 0;
  uint32_t start = 0;   // relative to the table's reference sector
  uint32_t count = 0;
};
TableEntry ReadTableEntry(const void* sector, uint32_t index);
// Accepted entries: type not 0, start not 0, at least kMinVolumeSectors sectors, type at most
// 0x1C or 0xEE, status 0x00 or 0x80 (extended entries included).
bool IsAcceptedTableEntry(const TableEntry& entry);
bool IsExtendedType(uint8_t type);

// ---- Sector classification (every sector of a deep scan that no file signature claimed) ----

// True when the 512-byte sector is a file-system structure; kind is kStructureNone otherwise.
// Decides from the bytes alone.
bool MatchFsStructureSector(const void* sector, uint64_t lba, StructureCode& kind);
// The first boot-sector test that accepts: NTFS, FAT16, FAT32, exFAT; else kStructureNone.
StructureCode BootSectorHitType(const void* sector);
// 0x55 0xAA and at least one accepted entry.
bool IsValidMbr(const void* sector);

// ---- Partition tables of a disk ----

// Reads the disk's table through its devicePath. knownRanges holds the disk's mounted volumes and
// the gaps between them: only table partitions inside one of them are believed. The output gets
// the believed partitions and the unallocated regions that remain (knownRanges is rebuilt into
// those regions). False when LBA 0 cannot be read, has no signature, or its first entry is empty,
// of type 0x42 (dynamic disk) or starts at 0; the output is then untouched.
bool GetDiskPartitions(const VolumeRecord& disk, VolumeList& partitions, VolumeList& knownRanges);
// The steps of it, on an open handle of the disk. MBR output is sorted by start; GPT output is in
// table order followed by the regions.
void EnumMbrPartitions(const VolumeRecord& disk, const DiskHandle& handle, VolumeList& partitions,
                       VolumeList& knownRanges);
void EnumGptPartitions(const VolumeRecord& disk, const DiskHandle& handle, VolumeList& partitions,
                       VolumeList& knownRanges);
// Walks the EBR chain of the extended partition [extStart, extStart + extCount) from its first
// table at extStart, appending the logical partitions (and probed gaps) to found. Links leave
// neither the extended partition nor the bound of kMaxEbrTables tables; a table already read ends
// its branch. The bounds count 512-byte sectors; the tables' entries, the disk's logical sectors.
void ParseEbrChain(const VolumeRecord& disk, const DiskHandle& handle, uint64_t extStart,
                   uint64_t extCount, VolumeList& found);
// The record of the area [lba, lba + count): a file-system partition when its first sector is a
// boot sector, else a copy of the disk record (device kind 3 when the sector ends with 0x55 0xAA,
// else 2). False (nothing) for an area of fewer than kMinVolumeSectors sectors whose file system
// is not recognised.
bool PartitionFromBootSector(const VolumeRecord& disk, const DiskHandle& handle, uint64_t lba,
                             uint64_t count, VolumeRecord& out);
// Cuts the believed partitions out of the known ranges (each by its table entry's length where
// that is longer than its file system's); what remains (pieces longer than kMinVolumeSectors)
// replaces the known ranges as device-kind-2 records of the disk.
void AddUnallocatedRegions(const VolumeList& believed, VolumeList& knownRanges,
                           const VolumeRecord& disk);
void SortPartitionsByStart(VolumeList& partitions);
// The record's extent [start, start + count) lies inside one of the ranges.
bool IsRangeInsideKnownRecord(const VolumeRecord& record, const VolumeList& knownRanges);
bool IsKnownPartitionStart(const VolumeList& partitions, uint64_t lba);

// ---- Partitions from deep-scan hits ----

// The hits are deep-scan hits: hits of codes 221, 222, 223, 226, 227 and 230 carry a copy of their
// 512-byte sector as their extra data (which may be missing).

// Partitions named by the entries of EBR hits (code 222) whose boot sectors validate (entries under
// the floor included); appends those whose start is not yet listed. Returns the number of EBR hits.
uint32_t FindPartitionsFromMbrHits(VolumeList& partitions, const ScanHitList& hits,
                                   const DiskHandle& handle);
// Volumes of boot-sector hits (223, 226, 227, 230), at the hit or where the hit is a backup copy;
// appends those whose start is not yet listed. Returns the number of boot-sector hits.
uint32_t FindPartitionsFromBootHits(VolumeList& partitions, const ScanHitList& hits,
                                    const DiskHandle& handle);
// Tries NTFS at lba and at lba - total sectors (backup at the volume's end), FAT at lba and
// lba - 6 (FAT32 backup), exFAT at lba and lba - 12 (backup region); true at the first success.
// A volume that runs past the end of the handle's device is marked cut short.
bool MakePartitionFromBootSector(const DiskHandle& handle, const void* bootSector, uint64_t lba,
                                 VolumeRecord& out);

// ---- Volumes cut short ----

// cutShortSectors: what of the volume lies past deviceSectors (0 when nothing does).
void MarkCutShort(VolumeRecord& volume, uint64_t deviceSectors);
// The size a boot sector gives its file system (NTFS, FAT16/FAT32, exFAT), in 512-byte sectors;
// 0 for other kinds.
uint64_t FileSystemSectorsOfBoot(uint32_t fsKind, const void* bootSector);
uint64_t MostCutShortSectors(const VolumeList& volumes);
// Whole MiB of missingSectors, rounded up.
uint64_t CutShortMiB(uint64_t missingSectors);
// The user's text for a device that ends missingSectors before its volumes do, in whole MiB
// (language key "ImageCutShort").
std::u16string CutShortText(uint64_t missingSectors);
// Tells the user once per device path (a message through the UI bridge) how much of the volumes
// is missing when any of them is cut short. True when it told.
bool TellCutShortVolumes(const VolumeList& volumes, const std::u16string& devicePath);

// ---- File system, label and serial of a volume ----

// handle is opened on the volume itself (LBA 0 is its first sector). Tries the first sector, then
// the NTFS backup in the last sector, the FAT backup at 6 and the exFAT backup at 12. With a kind
// found, the deciding sector goes to record.bootSector and the result is true; otherwise the
// record is unchanged.
bool DetectPartitionFileSystem(const DiskHandle& handle, VolumeRecord& record, uint32_t& kind);
// Fills record.label by its fsKind (NTFS, FAT16/FAT32, exFAT); other kinds leave it.
void ReadVolumeLabelByKind(VolumeRecord& record, const DiskHandle& handle);
// record.serial from the boot-sector copy by fsKind; 0 for other kinds.
void SetVolumeSerialByKind(VolumeRecord& record);
// The boot-sector copy holds the volume's cluster geometry.
bool HasBootInfo(const VolumeRecord& record);

// Private message to the main window: the scan (or the recycle-bin parse) has finished.
constexpr uint32_t WM_SCAN_FINISHED = WM_USER + 103;
