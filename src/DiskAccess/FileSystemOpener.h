// The file systems that the partition tables and the device list recognise, as one table of
// openers. DiskAccess names no file system of its own: the parsers' side fills the rows and the
// program's start-up installs them (InstallEngineSeams). Until then no boot sector is recognised.
//
// Rows are tried in table order; where two rows claim one boot sector the first one wins, and the
// one not taken is traced. Where two rows' own structures confirm a volume of one boot sector, a
// confirmation with the sector as the volume's first sector beats one with it as the backup copy;
// among equals the first row wins; every confirmation not taken is traced.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// What one file system contributes. Every sector handed over is 512 bytes; LBAs and counts are
// 512-byte sectors of the handle's device.
struct FileSystemOpener {
  const char16_t* name;  // for the trace
  // The kinds of the records the row makes (FAT: FAT16 and FAT32); kFsKindNone fills the rest.
  uint32_t fsKinds[2];
  // Where the copy of the boot sector lies: this many of the file system's own sectors past its
  // first one, or (0) in the volume's last sector, of 512 or 4096 bytes.
  uint32_t backupBootSectors;
  // The boot-sector byte that is not 0 when the boot sector holds the cluster geometry.
  uint32_t clusterGeometryOffset;

  // The kind named by the boot sector of a volume that a partition table, the mount table or an
  // image file names; kFsKindNone when it is not this file system's.
  uint32_t (*namedBootKind)(const void* sector);
  // The deep-scan hit type (a StructureCode) of a boot sector found among raw sectors;
  // kStructureNone when it is not this file system's.
  uint8_t (*foundBootHitType)(const void* sector);
  // Bytes per sector as the boot sector gives them; 0 when it gives none.
  uint32_t (*sectorBytesOfBoot)(const void* sector);
  // The size the boot sector gives its file system (fsKind: one of the row's kinds).
  uint64_t (*fileSystemSectors)(uint32_t fsKind, const void* bootSector);
  // The volume's own structures confirm a volume of this boot sector starting at start.
  bool (*isVolumeAt)(const DiskHandle& handle, const void* bootSector, uint64_t start);
  // The record of the volume at start that a found boot sector gives (a volume on its own).
  uint32_t (*makeFoundVolume)(VolumeRecord& out, const void* bootSector, const DiskHandle& handle,
                              uint64_t start);
  // The record of a partition that a table names: a copy of the disk record at start, of at most
  // count sectors.
  uint32_t (*makePartition)(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                            const DiskHandle& handle, uint64_t start, uint64_t count);
  // record.label from the volume (the record holds its boot copy and startSector).
  uint32_t (*readLabel)(VolumeRecord& record, const DiskHandle& handle);
  // The volume serial in the boot sector of a volume of fsKind.
  uint32_t (*serialOfBoot)(uint32_t fsKind, const uint8_t* bootSector);
  // A structure sector of the file system other than its boot sector, with its hit type; null
  // when the row has none.
  bool (*matchStructureSector)(const void* sector, uint8_t& code);
};

struct FileSystemOpeners {
  const FileSystemOpener* rows;  // not owned: static storage
  uint32_t count;
};

// Installs the table (null uninstalls). Returns the one installed before.
const FileSystemOpeners* SetFileSystemOpeners(const FileSystemOpeners* openers);
// The rows in the order they are tried; empty until installed.
std::span<const FileSystemOpener> ListFileSystemOpeners();
// The row that makes records of fsKind; null when none does.
const FileSystemOpener* OpenerOfKind(uint32_t fsKind);
// The first row whose named-boot test accepts the sector, with the kind it names; null with
// kFsKindNone when none does.
const FileSystemOpener* OpenerOfNamedBoot(const void* sector, uint32_t& kind);
// The first row whose found-boot test accepts the sector, with the hit type; null with
// kStructureNone when none does.
const FileSystemOpener* OpenerOfFoundBoot(const void* sector, uint8_t& hitType);
// The row's named-boot or found-boot test accepts the sector. Reads nothing.
bool ClaimsBootSector(const FileSystemOpener& row, const void* sector);
// "<what> by <taken> and by <other> (<how>): <taken> taken": a second claim on one sector.
void TraceSecondClaim(std::u16string_view what, const FileSystemOpener& taken, const FileSystemOpener& other,
                      std::u16string_view how);
