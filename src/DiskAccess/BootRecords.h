// The common start of the volume records that the boot-sector readers (NTFS, FAT, exFAT) build:
// a volume found on its own, and a partition of a disk's table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// A zeroed record of the volume whose boot sector (512 bytes) lies at start.
inline void StartVolumeFromBoot(VolumeRecord& out, const void* bootSector, uint64_t start,
                                uint64_t sectors, uint32_t fsKind) {
  out = VolumeRecord{};
  out.startSector = start;
  out.sectorCount = sectors;
  std::memcpy(out.bootSector, bootSector, sizeof out.bootSector);
  out.fsKind = fsKind;
}

// A copy of the disk record as a table partition at start: the file system's sectors, but no more
// than its table entry gives, on the device the handle opened. The label is left empty for the
// file system's reader.
inline void StartPartitionFromBoot(VolumeRecord& out, const VolumeRecord& disk, const DiskHandle& handle,
                                   const void* bootSector, uint64_t start, uint64_t sectors,
                                   uint64_t maxSectors, uint32_t fsKind) {
  out = disk;
  out.startSector = start;
  out.sectorCount = std::min(sectors, maxSectors);
  std::memcpy(out.bootSector, bootSector, sizeof out.bootSector);
  out.fsKind = fsKind;
  out.devicePath = handle.path;
  out.deviceKind = kDeviceKindPartition;
  out.label.clear();
}
