// FAT12, FAT16 and FAT32 boot sectors: the boot-sector tests, the test of the first FAT sector
// behind a boot sector, the volume and partition records built from a boot sector, the volume
// label, and the free space counted from the FAT.
//
// Records count 512-byte sectors: a BPB of 1024-, 2048- or 4096-byte sectors is scaled through
// the FAT parser's geometry (GetFatGeometryOf).
#pragma once

#include <cstdint>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// BPB fields (published FAT layout) that the system reads.
constexpr uint32_t kFatBytesPerSectorOffset = 11;
constexpr uint32_t kFatSectorsPerClusterOffset = 13;
constexpr uint32_t kFatReservedSectorsOffset = 14;
constexpr uint32_t kFatNumFatsOffset = 16;
constexpr uint32_t kFatRootEntriesOffset = 17;
constexpr uint32_t kFatTotalSectors16Offset = 19;
constexpr uint32_t kFatMediaOffset = 21;
constexpr uint32_t kFatSize16Offset = 22;
constexpr uint32_t kFatSectorsPerTrackOffset = 24;
constexpr uint32_t kFatHeadsOffset = 26;
constexpr uint32_t kFatTotalSectors32Offset = 32;
constexpr uint32_t kFatSize32Offset = 36;
constexpr uint32_t kFatRootClusterOffset = 44;
constexpr uint32_t kFat16TypeTextOffset = 54;
constexpr uint32_t kFat32TypeTextOffset = 82;
constexpr uint32_t kFat16SerialOffset = 0x27;
constexpr uint32_t kFat32SerialOffset = 0x43;

struct FatBootValues {
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t numFats = 0;
  uint16_t rootEntries = 0;
  uint16_t totalSectors16 = 0;
  uint8_t media = 0;
  uint16_t fatSize16 = 0;
  uint16_t sectorsPerTrack = 0;
  uint16_t heads = 0;
  uint32_t totalSectors32 = 0;
  uint32_t fatSize32 = 0;
  uint32_t rootCluster = 0;
};
FatBootValues DecodeFatBoot(const void* sector);
// Sectors of one FAT: BPB_FATSz16, or BPB_FATSz32 when that is 0 (BPB sectors).
uint32_t FatSizeSectors(const FatBootValues& v);
// The volume's sectors: BPB_TotSec16, or BPB_TotSec32 when that is 0 (small volumes keep the
// 32-bit field 0) (BPB sectors).
uint32_t FatTotalSectors(const FatBootValues& v);

// The tests of boot sectors found among raw sectors (the deep scan, the partition finder's hits):
// FAT16 wants its type text, media 0xF8 and a FAT16 BPB (reserved sectors, root entries, a 16-bit
// FAT size and a sector count). The geometry fields are not read (Windows writes 63 x
// 255, mkfs.fat the device's or 32 x 8 or 64): a found boot sector is believed once
// HasPlausibleFirstFat finds its FAT.
bool IsFat16BootSector(const void* sector);
bool IsFat32BootSector(const void* sector);
// The FAT kind of the boot sector of a volume that a partition table, the mount table or an image
// file names: kFsKindFat32, kFsKindFat16 (FAT12 included), or kFsKindNone. Beyond the tests
// above it takes FAT12 and other media bytes, but still wants a jump, the signature, a sane BPB, a
// type text and the FAT size field of its kind.
uint32_t NamedFatBootKind(const void* sector);

// Of entries 2..255 of a FAT16 sector, more than 192 are 0, 0xFFFF or their index + 1.
bool IsFat16TablePattern(const void* sector);
// Of entries 2..127 of a FAT32 sector, more than 96 are 0, 0x0FFFFFFF or their index + 1.
bool IsFat32TablePattern(const void* sector);
// The sector behind the reserved sectors of a boot sector at lba (or the second FAT's first
// sector) looks like the start of a FAT: it carries the media mark in entry 0 and the entries
// look like chains. 1/0.
uint32_t HasPlausibleFirstFat(const void* bootSector, const DiskHandle& handle, uint64_t lba);

// A zeroed record of the FAT volume at lba: its total sectors (BPB_TotSec16, else BPB_TotSec32,
// in 512-byte sectors), boot copy, fsKind 11 without a fixed root directory (else 10), label.
// Returns 1.
uint32_t MakeFatVolumeFromBootSector(VolumeRecord& out, const void* bootSector,
                                     const DiskHandle& handle, uint64_t lba);
// The record of a FAT partition of a disk: a copy of the disk record at lba with at most count
// sectors, device kind 3, the handle's path, label, caption (label or "LocalDisk") and free
// space. Returns 1.
uint32_t MakeFatPartitionRecord(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                                const DiskHandle& handle, uint64_t lba, uint64_t count);
// The label entry at the head of the root directory (fsKind 10: the fixed root region; otherwise
// the first sector of BPB_RootClus). 1 when a label was stored in volume.label.
uint32_t ReadFatVolumeLabel(VolumeRecord& volume, const DiskHandle& handle);

// The volume's FAT (what its clusters need, at most 0x40000 sectors) in a new checked-heap buffer:
// a copy of the table the record holds (volume.fatCopy, the one it was read by), else the table
// ReadVolumeFatTable chooses between the FAT copies, read through its own handle on the volume's
// device. The entries are as wide as the geometry's entryBits (12 on FAT12). 1 with buffer and
// length; 0 with length 0 and no buffer.
uint32_t LoadFatBitmap(const VolumeRecord& volume, uint32_t& length, uint8_t*& buffer);
// freeSectors = the free clusters (entries 2 .. N + 1 that are 0; clusters beyond the table read
// count as free) times the sectors per cluster, at most sectorCount: what fsck.fat and mtools
// report. Counted in the table the record holds, else in the one LoadFatBitmap reads, so a FAT
// copy that is zeroed or damaged counts as the volume is read. The reserved sectors, the FATs and
// the root region are not free space. 0 when the FAT cannot be read.
uint32_t ComputeFatFreeSectors(VolumeRecord& volume);
