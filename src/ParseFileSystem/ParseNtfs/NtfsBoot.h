// The NTFS boot sector: recognising it, confirming that an MFT lies where it says, the volume
// label from $Volume, and the partition records built from it.
#pragma once

#include <cstdint>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// Fields of the NTFS boot sector (published layout) that the system reads.
constexpr uint32_t kNtfsOemOffset = 0x03;
constexpr uint32_t kNtfsBytesPerSectorOffset = 0x0B;
constexpr uint32_t kNtfsSectorsPerClusterOffset = 0x0D;
constexpr uint32_t kNtfsMediaOffset = 0x15;
constexpr uint32_t kNtfsSectorsPerTrackOffset = 0x18;
constexpr uint32_t kNtfsHeadsOffset = 0x1A;
constexpr uint32_t kNtfsTotalSectorsOffset = 0x28;
constexpr uint32_t kNtfsMftClusterOffset = 0x30;
constexpr uint32_t kNtfsClustersPerRecordOffset = 0x40;
constexpr uint32_t kNtfsSerialOffset = 0x48;

struct NtfsBootValues {
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;  // the byte as stored (NtfsSectorsPerCluster gives 512-byte sectors)
  uint8_t media = 0;
  uint16_t sectorsPerTrack = 0;
  uint16_t heads = 0;
  // The volume's size in 512-byte sectors, the unit of every LBA here: the stored count (in the
  // volume's own sectors) x bytes per sector / 512. 0 when bytes per sector is not a power of two
  // from 512 to 4096 or the product does not fit in 64 bits.
  uint64_t totalSectors = 0;
  uint64_t mftCluster = 0;
  uint8_t clustersPerMftRecord = 0;
};
// Decodes the 512-byte sector.
NtfsBootValues DecodeNtfsBoot(const void* sector);

// The boot-sector test: signature, jump, "NTFS", 512 to 4096 bytes per sector, clusters of one
// sector up to 2 MiB (1 to 128 sectors, or a byte above 0x80 for 2^(256 - v)), media 0xF8, FILE
// records of 1024 or 4096 bytes and no smaller than a sector (a power of two above 0x80, or a count
// of clusters). Whatever its geometry fields say: a found boot sector
// is believed only once NtfsMftCheckAt finds its MFT (the deep scan's partition finder) or a table
// names its volume.
bool IsNtfsBootSector(const void* sector);

// Reads the first 64 FILE records where the boot sector puts the MFT (start + MFT cluster x
// sectors per cluster, both in 512-byte sectors); true when more than 16 of them carry their own
// index as record number. False for a geometry that makes no sense.
bool NtfsMftCheckAt(const DiskHandle& handle, const void* bootSector, uint64_t start);

// A zeroed record of the NTFS volume at start: size from the boot sector (in 512-byte sectors),
// boot copy, fsKind 12 and its label. Returns 1.
uint32_t NtfsRecordFromBoot(VolumeRecord& out, const void* bootSector, const DiskHandle& handle,
                            uint64_t start);
// The record of an NTFS partition of a disk: a copy of the disk record at start with at most
// maxCount sectors, fsName "NTFS", device kind 3, the handle's path, the label (or the language
// text "LocalDisk"), its caption and its free space from $Bitmap (0 when that cannot be read).
// Returns 1.
uint32_t NtfsPartitionInfo(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                           const DiskHandle& handle, uint64_t start, uint64_t maxCount);
// The volume name of $Volume (record 3) of the volume whose boot copy and startSector the record
// holds, cut at its first NUL and after 259 UTF-16 units. True when a non-empty label was stored
// in volume.label.
bool ReadNtfsVolumeLabel(const DiskHandle& handle, VolumeRecord& volume);
