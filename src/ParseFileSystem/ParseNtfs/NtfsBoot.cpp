#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Base/LanguageTable.h"
#include "DiskAccess/BootRecords.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

constexpr uint16_t kTagMftCheck = 98;
constexpr uint32_t kMftCheckRecords = 64;
// The label buffer holds 260 UTF-16 units with its terminator; a longer name is cut.
constexpr uint32_t kMaxLabelUnits = 259;

// The boot-sector test. The geometry fields (sectors per track, heads) are not read: Windows
// writes 63 and 255, mkntfs writes the device's or 0, and 1 x 1 on disks of 4096-byte sectors.
bool PassesNtfsBootFields(const uint8_t* s, const NtfsBootValues& v) {
  if (!HasBootSignature(s)) return false;
  if (s[0] != 0xEB && s[2] != 0x90) return false;
  if (v.bytesPerSector != 512 && v.bytesPerSector != 1024 && v.bytesPerSector != 2048 &&
      v.bytesPerSector != 4096) {
    return false;
  }
  // 1 to 128 sectors per cluster, or a byte above 0x80 for 2^(256 - v): clusters up to 2 MiB.
  if (NtfsSectorsPerCluster(s) == 0) return false;
  if (v.media != 0xF8) return false;
  // Records of 1024 bytes (0xF6, or a count of clusters under 1 KiB), or as large as the sector on
  // volumes of 4096-byte sectors (0xF4, or one 4 KiB cluster).
  const uint32_t recordBytes = NtfsMftRecordBytes(s);
  if (recordBytes == 0 || recordBytes < v.bytesPerSector) return false;
  return std::memcmp(s + kNtfsOemOffset, "NTFS", 4) == 0;
}

// The stored sector count in 512-byte sectors; 0 for a sector size the system does not know or a
// product that does not fit.
uint64_t VolumeSectorsOf(uint16_t bytesPerSector, uint64_t storedSectors) {
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return 0;
  const uint64_t units = bytesPerSector / 512;
  return storedSectors > UINT64_MAX / units ? 0 : storedSectors * units;
}

// The LBA of the MFT's first record for a boot sector at start, by the parser's geometry (512-byte
// sectors per cluster scaled by the sector size, clusters above 0x80 as 2^(256-v)). False when the
// geometry makes no sense or the numbers overflow.
bool MftStartOf(const void* bootSector, uint64_t start, uint64_t& lba) {
  VolumeRecord geometry;
  geometry.startSector = start;
  std::memcpy(geometry.bootSector, bootSector, sizeof geometry.bootSector);
  return NtfsMftRecordLba(geometry, false, kMftRecordMft, lba);
}

// NtfsPartitionSpace counts the free clusters over the whole volume the boot sector describes. A
// partition that its table entry cuts short keeps every used sector and loses the free ones past
// its end, so its free space never exceeds its size.
uint64_t FreeSectorsWithin(const VolumeRecord& volume, uint64_t volumeSectors) {
  if (volume.sectorCount >= volumeSectors) return volume.freeSectors;
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  const uint64_t clusterSectors = spc == 0 ? 0 : volumeSectors / spc * spc;
  const uint64_t used = clusterSectors - std::min(volume.freeSectors, clusterSectors);
  return volume.sectorCount > used ? volume.sectorCount - used : 0;
}

}  // namespace

NtfsBootValues DecodeNtfsBoot(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  NtfsBootValues v;
  v.bytesPerSector = LoadLe16(s + kNtfsBytesPerSectorOffset);
  v.sectorsPerCluster = s[kNtfsSectorsPerClusterOffset];
  v.media = s[kNtfsMediaOffset];
  v.sectorsPerTrack = LoadLe16(s + kNtfsSectorsPerTrackOffset);
  v.heads = LoadLe16(s + kNtfsHeadsOffset);
  v.totalSectors = VolumeSectorsOf(v.bytesPerSector, LoadLe64(s + kNtfsTotalSectorsOffset));
  v.mftCluster = LoadLe64(s + kNtfsMftClusterOffset);
  v.clustersPerMftRecord = s[kNtfsClustersPerRecordOffset];
  return v;
}

bool IsNtfsBootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  return PassesNtfsBootFields(s, DecodeNtfsBoot(s));
}

bool NtfsMftCheckAt(const DiskHandle& handle, const void* bootSector, uint64_t start) {
  uint64_t mftLba = 0;
  if (!MftStartOf(bootSector, start, mftLba)) return false;
  const uint32_t recordBytes = NtfsMftRecordBytes(static_cast<const uint8_t*>(bootSector));
  if (recordBytes == 0) return false;
  HeapBytes buffer = AllocHeapBytes(kMftCheckRecords * recordBytes, kTagMftCheck);
  // A short or failed read leaves zeros, which count only for record 0.
  ReadMftRecords(kMftCheckRecords, buffer.get(), handle, mftLba, recordBytes);
  uint32_t selfNumbered = 0;
  for (uint32_t i = 0; i < kMftCheckRecords; ++i) {
    if (LoadLe32(buffer.get() + i * recordBytes + 0x2C) == i) ++selfNumbered;
  }
  return selfNumbered > 16;
}

bool ReadNtfsVolumeLabel(const DiskHandle& handle, VolumeRecord& volume) {
  uint64_t lba = 0;
  if (!NtfsMftRecordLba(volume, false, kMftRecordVolume, lba)) return false;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  uint8_t record[kMftRecordMaxBytes];
  // A torn record gives its label when the label lies whole in the sectors its last write reached.
  uint32_t intact = 0;
  if (!ReadPartialMftRecord(handle, lba, record, recordBytes, intact)) return false;
  MftAttribute attr;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  if (!FindAttribute(record, intact, 0, kAttrVolumeName, attr) ||
      !ResidentValue(record, attr, valueOffset, valueLength)) {
    return false;
  }
  std::u16string name;
  const uint32_t units = std::min(valueLength / 2, kMaxLabelUnits);
  for (uint32_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(LoadLe16(record + valueOffset + 2 * i));
    if (c == 0) break;
    name.push_back(c);
  }
  if (name.empty()) return false;
  volume.label = std::move(name);
  return true;
}

uint32_t NtfsRecordFromBoot(VolumeRecord& out, const void* bootSector, const DiskHandle& handle,
                            uint64_t start) {
  StartVolumeFromBoot(out, bootSector, start, DecodeNtfsBoot(bootSector).totalSectors, kFsKindNtfs);
  ReadNtfsVolumeLabel(handle, out);
  return 1;
}

uint32_t NtfsPartitionInfo(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                           const DiskHandle& handle, uint64_t start, uint64_t maxCount) {
  const uint64_t volumeSectors = DecodeNtfsBoot(bootSector).totalSectors;
  StartPartitionFromBoot(out, disk, handle, bootSector, start, volumeSectors, maxCount, kFsKindNtfs);
  out.fsName = u"NTFS";
  ReadNtfsVolumeLabel(handle, out);
  if (out.label.empty()) out.label = GetLangText(u"LocalDisk");
  out.name = FormatPartitionCaption(out);
  // A volume whose $Bitmap cannot be read shows no free space.
  if (NtfsPartitionSpace(handle, out)) {
    out.freeSectors = FreeSectorsWithin(out, volumeSectors);
  } else {
    out.freeSectors = 0;
  }
  return 1;
}
