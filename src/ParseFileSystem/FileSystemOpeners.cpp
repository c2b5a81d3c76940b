/*
 * Builds the parsers' constant table of file-system openers, one row each for NTFS, FAT and exFAT,
 * and installs it. Each row bundles the callbacks that recognise a boot sector, read its sector
 * size and length, confirm a volume behind it, build found-volume and partition records, and read
 * the label and serial. Small adapters here bridge family functions whose argument order or return
 * type differs from the row's signatures. The table has static storage, so the pointer handed over
 * stays valid for the program's life.
 */
#include "ParseFileSystem/FileSystemOpeners.h"

#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"

namespace {

// Backup boot sectors at a fixed place, in sectors of their file system.
constexpr uint32_t kFatBackupBootSectors = 6;
// The NTFS row carries 0 instead, naming no fixed backup place.
constexpr uint32_t kExfatBackupBootSectors = 12;

const uint8_t* Bytes(const void* sector) { return static_cast<const uint8_t*>(sector); }

// ---- NTFS ----

uint32_t NtfsNamedBootKind(const void* sector) { return IsNtfsBootSector(sector) ? kFsKindNtfs : kFsKindNone; }

uint8_t NtfsFoundBootHitType(const void* sector) {
  return IsNtfsBootSector(sector) ? kStructureNtfsBoot : kStructureNone;
}

// The stored bytes-per-sector field is returned as read, without the range check the exFAT row
// applies.
uint32_t NtfsSectorBytes(const void* sector) { return LoadLe16(Bytes(sector) + kNtfsBytesPerSectorOffset); }

// The unnamed first parameter is the fs kind, which NTFS does not need; the count comes from the
// decoded boot values.
uint64_t NtfsSectors(uint32_t, const void* bootSector) { return DecodeNtfsBoot(bootSector).totalSectors; }

// ReadNtfsVolumeLabel's bool is turned into the 1/0 that the label slot returns.
uint32_t NtfsLabel(VolumeRecord& record, const DiskHandle& handle) {
  return ReadNtfsVolumeLabel(handle, record) ? 1 : 0;
}

uint32_t NtfsSerial(uint32_t, const uint8_t* bootSector) { return LoadLe32(bootSector + kNtfsSerialOffset); }

// ---- FAT ----

uint8_t FatFoundBootHitType(const void* sector) {
  // FAT16 is tested first, so a sector that passes both tests is reported as a FAT16 boot.
  if (IsFat16BootSector(sector)) return kStructureFat16Boot;
  if (IsFat32BootSector(sector)) return kStructureFat32Boot;
  return kStructureNone;
}

uint32_t FatSectorBytes(const void* sector) { return LoadLe16(Bytes(sector) + kFatBytesPerSectorOffset); }

// Start 0 is passed because only totalSectors is taken from the geometry.
uint64_t FatSectors(uint32_t fsKind, const void* bootSector) {
  FatGeometry g;
  GetFatGeometryOf(bootSector, 0, fsKind, g);
  return g.totalSectors;
}

// Adapts HasPlausibleFirstFat's argument order and nonzero result to the row's isVolumeAt
// signature.
bool IsFatVolumeAt(const DiskHandle& handle, const void* bootSector, uint64_t start) {
  return HasPlausibleFirstFat(bootSector, handle, start) != 0;
}

uint32_t FatSerial(uint32_t fsKind, const uint8_t* bootSector) {
  // The serial lies at a different offset in FAT32 boot sectors than in FAT12/16 ones, which are
  // handled as FAT16.
  return LoadLe32(bootSector + (fsKind == kFsKindFat32 ? kFat32SerialOffset : kFat16SerialOffset));
}

// ---- exFAT ----

uint32_t ExfatNamedBootKind(const void* sector) { return IsExfatBootSector(sector) ? kFsKindExfat : kFsKindNone; }

uint8_t ExfatFoundBootHitType(const void* sector) {
  return IsExfatBootSector(sector) ? kStructureExfatBoot : kStructureNone;
}

// The boot sector stores the size as a shift; one beyond 512 to 4096 bytes gives none.
uint32_t ExfatSectorBytes(const void* sector) {
  const uint8_t shift = Bytes(sector)[kExfatBytesPerSectorShiftOffset];
  // For example, shift 9 gives 512 bytes, shift 12 gives 4096, and shift 13 gives 0.
  return shift >= 9 && shift <= 12 ? 1u << shift : 0;
}

// volumeLength is already counted in 512-byte units, whatever the stored sector size.
uint64_t ExfatSectors(uint32_t, const void* bootSector) { return DecodeExfatBoot(bootSector).volumeLength; }

// Reorders the arguments for IsExfatVolumeAt and turns its 1/0 into a bool.
bool IsExfatVolume(const DiskHandle& handle, const void* bootSector, uint64_t start) {
  return IsExfatVolumeAt(start, bootSector, handle) != 0;
}

uint32_t ExfatSerial(uint32_t, const uint8_t* bootSector) { return LoadLe32(bootSector + kExfatSerialOffset); }

// NTFS, then FAT, then exFAT: the order decides when two claim one boot sector.
constexpr FileSystemOpener kRows[] = {
    {.name = u"NTFS",
     .fsKinds = {kFsKindNtfs, kFsKindNone},
     .backupBootSectors = 0,
     .clusterGeometryOffset = kNtfsSectorsPerClusterOffset,
     .namedBootKind = NtfsNamedBootKind,
     .foundBootHitType = NtfsFoundBootHitType,
     .sectorBytesOfBoot = NtfsSectorBytes,
     .fileSystemSectors = NtfsSectors,
     .isVolumeAt = NtfsMftCheckAt,
     .makeFoundVolume = NtfsRecordFromBoot,
     .makePartition = NtfsPartitionInfo,
     .readLabel = NtfsLabel,
     .serialOfBoot = NtfsSerial,
     .matchStructureSector = nullptr},
    {.name = u"FAT",
     .fsKinds = {kFsKindFat16, kFsKindFat32},
     .backupBootSectors = kFatBackupBootSectors,
     .clusterGeometryOffset = kFatSectorsPerClusterOffset,
     .namedBootKind = NamedFatBootKind,
     .foundBootHitType = FatFoundBootHitType,
     .sectorBytesOfBoot = FatSectorBytes,
     .fileSystemSectors = FatSectors,
     .isVolumeAt = IsFatVolumeAt,
     .makeFoundVolume = MakeFatVolumeFromBootSector,
     .makePartition = MakeFatPartitionRecord,
     .readLabel = ReadFatVolumeLabel,
     .serialOfBoot = FatSerial,
     .matchStructureSector = MatchFatDirStructure},
    {.name = u"exFAT",
     .fsKinds = {kFsKindExfat, kFsKindNone},
     .backupBootSectors = kExfatBackupBootSectors,
     .clusterGeometryOffset = kExfatSectorsPerClusterShiftOffset,
     .namedBootKind = ExfatNamedBootKind,
     .foundBootHitType = ExfatFoundBootHitType,
     .sectorBytesOfBoot = ExfatSectorBytes,
     .fileSystemSectors = ExfatSectors,
     .isVolumeAt = IsExfatVolume,
     .makeFoundVolume = MakeExfatVolumeRecord,
     .makePartition = MakeExfatPartitionRecord,
     .readLabel = ReadExfatVolumeLabel,
     .serialOfBoot = ExfatSerial,
     .matchStructureSector = nullptr},
};

// The row count comes from the array's size, so adding a row needs no other change here.
constexpr FileSystemOpeners kOpeners{kRows, sizeof kRows / sizeof kRows[0]};

}  // namespace

void InstallFileSystemOpeners() { SetFileSystemOpeners(&kOpeners); }
