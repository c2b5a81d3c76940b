// unearth-probe parts [--scan] IMAGE_OR_DEVICE
//
// Prints the partitions the engine finds, one line each, fields separated by tabs:
//   start  count  type  file-system  label
// count is the length the partition table gives (a file system's own length may be shorter); for
// rebuilt volumes, which have no table, the file system's length.
// type is "partition" (device kind 3), "region" (kind 2) or "found" (a volume rebuilt from
// structure sectors, which has no device kind). file-system is none, exFAT, FAT16, FAT32 or NTFS.
//
// Without --scan the disk's partition table is read as device enumeration reads it, with the
// whole disk as the one known range (nothing of it is mounted). With --scan every sector is
// classified as a deep scan does, and the partitions are rebuilt from the table and boot-sector
// hits (backup boot sectors included).
//
// A partition that runs past the end of the image (an image cut short) is listed; a line on the
// standard error then tells how many MiB of the volumes are missing. A bare volume (no partition
// table) lists nothing, but is checked the same way: cut short, it gets the same line.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Base/TextConvert.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "Probe.h"

namespace {

constexpr uint32_t kScanChunkSectors = 2048;

const char* FsKindText(uint32_t kind) {
  switch (kind) {
    case kFsKindExfat: return "exFAT";
    case kFsKindFat16: return "FAT16";
    case kFsKindFat32: return "FAT32";
    case kFsKindNtfs: return "NTFS";
    default: return "none";
  }
}

const char* DeviceKindText(uint32_t kind) {
  switch (kind) {
    case kDeviceKindPartition: return "partition";
    case kDeviceKindRegion: return "region";
    default: return "found";
  }
}

void PrintCutShort(const VolumeList& volumes) {
  if (const uint64_t missing = MostCutShortSectors(volumes)) {
    std::fprintf(stderr, "unearth-probe: the image is cut short: %llu MiB of its volumes are missing\n",
                 static_cast<unsigned long long>(CutShortMiB(missing)));
  }
}

void PrintRecords(const VolumeList& records) {
  for (const VolumeRecord& r : records) {
    const uint64_t count = r.tableSectors != 0 ? r.tableSectors : r.sectorCount;
    std::printf("%llu\t%llu\t%s\t%s\t%s\n", static_cast<unsigned long long>(r.startSector),
                static_cast<unsigned long long>(count), DeviceKindText(r.deviceKind),
                FsKindText(r.fsKind), Utf16ToUtf8(r.label).c_str());
  }
}

int ReadTable(const VolumeRecord& disk) {
  VolumeList known;
  if (disk.diskSectors > kMinVolumeSectors) {
    VolumeRecord whole = disk;
    whole.deviceKind = kDeviceKindRegion;
    known.push_back(std::move(whole));
  }
  VolumeList partitions;
  if (!GetDiskPartitions(disk, partitions, known)) {
    std::fprintf(stderr, "unearth-probe: no partition table read\n");
    VolumeList bare;
    if (FindFileSystemVolumes(disk, bare)) PrintCutShort(bare);
    return 0;
  }
  PrintRecords(partitions);
  PrintCutShort(partitions);
  return 0;
}

int ScanSectors(const DiskHandle& handle, uint64_t sectors) {
  std::deque<std::array<uint8_t, kSectorSize>> copies;
  ScanHitList hits;
  std::vector<uint8_t> chunk(static_cast<size_t>(kScanChunkSectors) * kSectorSize);
  for (uint64_t lba = 0; lba < sectors; lba += kScanChunkSectors) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kScanChunkSectors, sectors - lba));
    if (!ReadSectors(handle, chunk.data(), lba, n)) {
      std::fprintf(stderr, "unearth-probe: read failed at sector %llu\n", static_cast<unsigned long long>(lba));
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* sector = chunk.data() + static_cast<size_t>(i) * kSectorSize;
      StructureCode code = kStructureNone;
      if (!MatchFsStructureSector(sector, lba + i, code)) continue;
      if (code != kStructureEbr && code != kStructureNtfsBoot && code != kStructureFat16Boot &&
          code != kStructureFat32Boot && code != kStructureExfatBoot) {
        continue;
      }
      copies.emplace_back();
      std::copy(sector, sector + kSectorSize, copies.back().begin());
      ScanHit hit;
      hit.type = code;
      hit.start = lba + i;
      hit.extra = copies.back().data();  // borrowed: the copies outlive the hits
      hits.push_back(hit);
    }
  }
  VolumeList partitions;
  FindPartitionsFromMbrHits(partitions, hits, handle);
  FindPartitionsFromBootHits(partitions, hits, handle);
  PrintRecords(partitions);
  return 0;
}

}  // namespace

int ProbeParts(const ProbeArgs& args) {
  bool scan = false;
  std::string path;
  for (const std::string& arg : args) {
    if (arg == "--scan") {
      scan = true;
    } else if (path.empty()) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: unearth-probe parts [--scan] IMAGE_OR_DEVICE\n");
    return 2;
  }
  OwnedDiskHandle image;
  if (!OpenImageFile(Utf8ToUtf16(path), image.Get())) {
    PrintOpenFailure(path);
    return 1;
  }
  const uint64_t sectors = GetDeviceSize(image.Get()) / kSectorSize;
  if (scan) return ScanSectors(image.Get(), sectors);

  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.name = Utf8ToUtf16(path);
  disk.diskModel = disk.name;
  disk.devicePath = disk.name;
  disk.sectorCount = sectors;
  disk.diskSectors = sectors;
  return ReadTable(disk);
}
