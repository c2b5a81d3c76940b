// The exFAT boot sector: recognising it, confirming a volume behind it, the volume and partition
// records built from it, the volume label, and the validators of 16-entry directory windows (one
// 512-byte sector) that the volume test and the deep scan use.
#pragma once

#include <cstdint>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// Main Boot Sector fields (published exFAT layout) that the system reads.
constexpr uint32_t kExfatVolumeLengthOffset = 72;
constexpr uint32_t kExfatFatOffsetOffset = 80;
constexpr uint32_t kExfatFatLengthOffset = 84;
constexpr uint32_t kExfatClusterHeapOffset = 88;
constexpr uint32_t kExfatClusterCountOffset = 92;
constexpr uint32_t kExfatRootClusterOffset = 96;
constexpr uint32_t kExfatSerialOffset = 0x64;
constexpr uint32_t kExfatBytesPerSectorShiftOffset = 108;
constexpr uint32_t kExfatSectorsPerClusterShiftOffset = 109;

// Directory entry types (bit 7 is the in-use bit).
constexpr uint8_t kExfatEntryEnd = 0x00;
constexpr uint8_t kExfatEntryBitmap = 0x81;
constexpr uint8_t kExfatEntryUpcase = 0x82;
constexpr uint8_t kExfatEntryLabel = 0x83;
constexpr uint8_t kExfatEntryFile = 0x85;
constexpr uint8_t kExfatEntryStream = 0xC0;
constexpr uint8_t kExfatEntryName = 0xC1;
constexpr uint32_t kExfatEntrySize = 32;
// The largest sectors-per-cluster shift a volume may have (32 MiB clusters).
constexpr uint8_t kExfatMaxClusterShift = 16;

// Entry types with or without the in-use bit (deleted entries clear it).
inline bool IsExfatFileType(uint8_t t) { return t == kExfatEntryFile || t == (kExfatEntryFile & 0x7F); }
inline bool IsExfatStreamType(uint8_t t) { return t == kExfatEntryStream || t == (kExfatEntryStream & 0x7F); }
inline bool IsExfatNameType(uint8_t t) { return t == kExfatEntryName || t == (kExfatEntryName & 0x7F); }

// Decoded with the sector counts and offsets in 512-byte sectors (the unit of every LBA), also on
// volumes of 1 to 4 KiB sectors; sectorsPerClusterShift likewise counts 512-byte sectors.
struct ExfatBootValues {
  uint64_t volumeLength = 0;
  uint32_t fatOffset = 0;
  uint32_t fatLength = 0;
  uint32_t clusterHeapOffset = 0;
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;
  uint8_t bytesPerSectorShift = 0;  // as stored
  uint8_t sectorsPerClusterShift = 0;
};
ExfatBootValues DecodeExfatBoot(const void* sector);
// The first sector of cluster (>= 2) relative to the volume start; false when cluster is below 2
// or the shift is beyond what the boot-sector test allows.
bool ExfatClusterSector(const ExfatBootValues& v, uint32_t cluster, uint64_t& sector);

// Signature, jump, "EXFAT", sectors of 512 to 4096 bytes and clusters of at most 2^16 512-byte
// sectors. 1/0.
uint32_t IsExfatBootSector(const void* sector);
// The root directory behind the boot sector begins with a label, the allocation bitmap and the
// up-case table entries followed by entry sets, and the FAT at start begins with 0xFFFFFFF8.
// 0 when a read fails.
uint32_t IsExfatVolumeAt(uint64_t start, const void* bootSector, const DiskHandle& handle);
// A zeroed record of the exFAT volume at start: VolumeLength sectors, boot copy, label, fsKind 4.
uint32_t MakeExfatVolumeRecord(VolumeRecord& out, const void* bootSector, const DiskHandle& handle,
                               uint64_t start);
// The record of an exFAT partition: a copy of the template (disk) record at start with at most
// maxCount sectors, fsKind 4, device kind 3, the handle's path, label and caption (label or
// "LocalDisk"), and the free space its allocation bitmap gives (0 when it cannot be read). Returns 1.
uint32_t MakeExfatPartitionRecord(VolumeRecord& out, const void* bootSector, const VolumeRecord& templ,
                                  const DiskHandle& handle, uint64_t start, uint64_t maxCount);
// The first label entry (fewer than 16 characters) of the root directory's first cluster. 1 when
// one was found and stored in volume.label.
uint32_t ReadExfatVolumeLabel(VolumeRecord& volume, const DiskHandle& handle);

// Validators over one 512-byte sector seen as 16 directory entries.
uint32_t IsExfatLabelEntry(const void* entry);
uint32_t IsExfatEntrySet(uint32_t startIndex, const void* entries);
uint32_t IsExfatRootEntrySet(const void* entries);
