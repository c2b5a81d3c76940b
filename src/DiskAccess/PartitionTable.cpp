#include "DiskAccess/PartitionTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/FileSystemOpener.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "Platform/UiBridge.h"

namespace {

constexpr uint16_t kTagGptEntries = 232;  // checked-heap tag (reports only)
constexpr uint64_t kGptEntriesLba = 2;
constexpr uint32_t kGptEntriesSectors = 32;
constexpr uint32_t kGptEntryCount = 128;
constexpr uint32_t kGptEntrySize = 128;

using Sector = uint8_t[kSectorSize];

// GPT header fields (published GPT layout).
constexpr uint32_t kGptHeaderMinSize = 92;
constexpr uint32_t kGptHeaderCrcOffset = 16;
// Entry arrays larger than this are damage: 128 entries of 128 bytes take 16 KiB.
constexpr uint64_t kMaxGptEntryBytes = 0x40000;

// Where the backup boot sector of a boot sector's file system lies, in 512-byte units from the
// volume start: a fixed count of the file system's own sectors, so 8 times as far on disks of
// 4096-byte sectors. A sector size the boot sector does not give plainly counts as 512.
uint64_t ScaledBackupOffset(uint32_t fsSectors, uint32_t bytesPerSector) {
  const bool plain = bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
  return uint64_t{fsSectors} * (plain ? bytesPerSector / 512 : 1);
}

// Where the row's backup boot sector lies from the volume start, as the boot sector places it; a
// copy in the volume's last sector lies just past the sectors the boot sector counts.
uint64_t BackupBootUnits(const FileSystemOpener& row, const void* boot) {
  if (row.backupBootSectors == 0) return row.fileSystemSectors(row.fsKinds[0], boot);
  return ScaledBackupOffset(row.backupBootSectors, row.sectorBytesOfBoot(boot));
}

uint32_t Crc32(const uint8_t* bytes, size_t count) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Where a GPT keeps its entries, and the entries read.
struct GptEntries {
  uint64_t lba = kGptEntriesLba;
  uint32_t count = kGptEntryCount;
  uint32_t entrySize = kGptEntrySize;
  HeapBytes bytes;
};

// The GPT header at lba when it and its entry array pass their checksums (the header names lba
// as its own place); its entries are read into out.
// lba and the header's LBAs count the table's own sectors, `unit` 512-byte sectors each.
bool ReadCheckedGpt(const DiskHandle& handle, uint64_t lba, uint64_t unit, GptEntries& out) {
  Sector header;
  if (lba > handle.lastLba / unit || !ReadSectors(handle, header, lba * unit, 1) ||
      std::memcmp(header, "EFI PART", 8) != 0)
    return false;
  const uint32_t headerSize = LoadLe32(header + 12);
  if (headerSize < kGptHeaderMinSize || headerSize > kSectorSize || LoadLe64(header + 24) != lba) return false;
  Sector zeroed;
  std::memcpy(zeroed, header, kSectorSize);
  std::memset(zeroed + kGptHeaderCrcOffset, 0, 4);
  if (Crc32(zeroed, headerSize) != LoadLe32(header + kGptHeaderCrcOffset)) return false;
  GptEntries entries;
  entries.lba = LoadLe64(header + 72);
  entries.count = LoadLe32(header + 80);
  entries.entrySize = LoadLe32(header + 84);
  if (entries.count == 0 || entries.entrySize < kGptEntrySize || entries.entrySize % 8 != 0) return false;
  const uint64_t bytes = uint64_t{entries.count} * entries.entrySize;
  if (bytes > kMaxGptEntryBytes) return false;
  const uint32_t sectors = static_cast<uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
  if (entries.lba < 2 || entries.lba > handle.lastLba / unit || handle.lastLba - entries.lba * unit + 1 < sectors)
    return false;
  entries.bytes = AllocHeapBytes(sectors * kSectorSize, kTagGptEntries);
  if (!ReadSectors(handle, entries.bytes.get(), entries.lba * unit, sectors)) return false;
  if (Crc32(entries.bytes.get(), static_cast<size_t>(bytes)) != LoadLe32(header + 88)) return false;
  out = std::move(entries);
  return true;
}

// The entries of the primary GPT; when its header or entries fail their checksums, those of the
// backup at the disk's last sector; when both fail, the 128 entries at LBA 2 as they stand.
bool ReadGptEntries(const DiskHandle& handle, uint64_t unit, GptEntries& out) {
  if (ReadCheckedGpt(handle, 1, unit, out)) return true;
  const uint64_t lastLba = (handle.lastLba + 1) / unit - 1;
  if (lastLba > 2 && ReadCheckedGpt(handle, lastLba, unit, out)) {
    Trace(U16("EnumGptPartitions: the primary GPT fails its checksums; partitions read from the backup at LBA " +
              std::to_string(lastLba)));
    return true;
  }
  out = GptEntries{};
  out.bytes = AllocHeapBytes(kGptEntriesSectors * kSectorSize, kTagGptEntries);
  return ReadSectors(handle, out.bytes.get(), kGptEntriesLba * unit, kGptEntriesSectors);
}

// IsAcceptedTableEntry for an entry whose sectors are `unit` 512-byte sectors each.
bool IsAcceptedEntryOfUnit(TableEntry entry, uint64_t unit) {
  entry.count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{entry.count} * unit, UINT32_MAX));
  return IsAcceptedTableEntry(entry);
}

// The entry rule without the floor: a table entry under it still names a partition, which is
// listed when its file system is recognised (PartitionFromBootSector).
bool IsEntryNamingPartition(TableEntry entry) {
  if (entry.count == 0) return false;
  entry.count = std::max<uint32_t>(entry.count, static_cast<uint32_t>(kMinVolumeSectors));
  return IsAcceptedTableEntry(entry);
}

// The file-system kind a boot sector names: NTFS, FAT16/FAT32, exFAT, else none.
uint32_t BootSectorFsKind(const uint8_t* sector) {
  uint32_t kind = kFsKindNone;
  OpenerOfNamedBoot(sector, kind);
  return kind;
}

// The volume behind a boot sector found at lba, where its file system's own checks place it.
bool MakeVolumeFromBootSector(const DiskHandle& handle, const void* bootSector, uint64_t lba, VolumeRecord& out);

uint64_t DeviceSectors(const DiskHandle& handle) { return handle.IsOpen() ? handle.lastLba + 1 : 0; }

uint64_t SaturatedEnd(uint64_t start, uint64_t count) { return count > UINT64_MAX - start ? UINT64_MAX : start + count; }

// A table partition that no known range holds is believed all the same when it holds a
// recognised file system, starts inside a known range that reaches the device's end, and runs past
// that end: an image (or a disk) cut short. Its sectors past the end go to cutShortSectors.
bool BelieveCutShort(VolumeRecord& record, const VolumeList& knownRanges, const DiskHandle& handle) {
  const uint64_t deviceSectors = DeviceSectors(handle);
  const uint64_t end = SaturatedEnd(record.startSector, record.sectorCount);
  if (record.fsKind == kFsKindNone || record.startSector >= deviceSectors || end <= deviceSectors) return false;
  const bool inRangeToTheEnd = std::any_of(knownRanges.begin(), knownRanges.end(), [&](const VolumeRecord& range) {
    return range.startSector <= record.startSector && SaturatedEnd(range.startSector, range.sectorCount) >= deviceSectors;
  });
  if (!inRangeToTheEnd) return false;
  record.cutShortSectors = end - deviceSectors;
  return true;
}

// What of a believed partition lies on the device: the part that the unallocated regions lose.
VolumeRecord OnDevicePart(const VolumeRecord& record, const DiskHandle& handle) {
  VolumeRecord part = record;
  if (record.cutShortSectors != 0) part.sectorCount = DeviceSectors(handle) - record.startSector;
  return part;
}

bool HasRecognisedBootSector(const DiskHandle& handle, uint64_t lba) {
  Sector sector;
  return ReadSectors(handle, sector, lba, 1) && BootSectorFsKind(sector) != kFsKindNone;
}

// A boot sector at lba that a file system of 4096-byte sectors wrote (NTFS, FAT, exFAT).
bool HasBootOf4096ByteSectors(const DiskHandle& handle, uint64_t lba) {
  Sector sector;
  if (lba > handle.lastLba || !ReadSectors(handle, sector, lba, 1) || !HasBootSignature(sector)) return false;
  // exFAT is asked first: its boot sector gives the sector size as a shift, in a place a damaged
  // one may share with a FAT BPB.
  for (const uint32_t kind : {kFsKindExfat, kFsKindNtfs, kFsKindFat16}) {
    const FileSystemOpener* row = OpenerOfKind(kind);
    if (row != nullptr && row->namedBootKind(sector) != kFsKindNone) return row->sectorBytesOfBoot(sector) == 4096;
  }
  return false;
}

// Whether the MBR's first accepted entry counts 4096-byte sectors: where it points in 512-byte
// sectors there is no boot sector, and eight times as far lies one of a 4096-byte-sector volume.
bool MbrCounts4096ByteSectors(const DiskHandle& handle, const Sector& mbr) {
  for (uint32_t i = 0; i < 4; ++i) {
    const TableEntry entry = ReadTableEntry(mbr, i);
    if (!IsAcceptedEntryOfUnit(entry, 8) || IsExtendedType(entry.type) || entry.type == kTypeGptProtective) continue;
    Sector sector;
    if (ReadSectors(handle, sector, entry.start, 1) && HasBootSignature(sector) &&
        BootSectorHitType(sector) != kStructureNone)
      return false;
    return HasBootOf4096ByteSectors(handle, uint64_t{entry.start} * 8);
  }
  return false;
}

// 512-byte sectors per sector of the disk's partition table: the device's logical sector size
// when the system gives one; for an image, 8 when its GPT header stands at byte 4096 instead of
// 512, or its MBR entries point at volumes of 4096-byte sectors only when taken as 4096-byte
// sectors; else 1.
uint64_t TableSectorUnits(const DiskHandle& handle) {
  const uint32_t logical = GetLogicalSectorBytes(handle);
  if (logical != 0) return logical >= kSectorSize && logical <= 4096 ? logical / kSectorSize : 1;
  Sector sector;
  if (!ReadSectors(handle, sector, 0, 1)) return 1;
  const TableEntry first = ReadTableEntry(sector, 0);
  if (first.type == kTypeGptProtective) {
    Sector header;
    if (ReadSectors(handle, header, 1, 1) && std::memcmp(header, "EFI PART", 8) == 0) return 1;
    return ReadSectors(handle, header, 8, 1) && std::memcmp(header, "EFI PART", 8) == 0 ? 8 : 1;
  }
  return MbrCounts4096ByteSectors(handle, sector) ? 8 : 1;
}

bool IsFileRecordSector(const uint8_t* s) {
  if (LoadLe16(s + 0x14) != 0x38 || LoadLe32(s + 0x1C) != 0x400) return false;
  const uint32_t inUse = LoadLe32(s + 0x18);
  if (inUse > 0x400 || inUse % 8 != 0) return false;
  const uint32_t firstType = LoadLe32(s + 0x38);
  return firstType == 0x10 || firstType == 0x20 || firstType == 0x30 || firstType == 0x50 ||
         firstType == 0x80 || firstType == 0xFFFFFFFF;
}

// The chain walk's memory: tables read so far and where their links may point.
struct EbrWalk {
  const VolumeRecord& disk;
  const DiskHandle& handle;
  uint64_t extStart;
  uint64_t extEnd;  // exclusive
  std::vector<uint64_t> visited;
  VolumeList& found;
  uint64_t unit = 1;  // 512-byte sectors per sector of the table
};

void ProbeGap(const VolumeRecord& disk, const DiskHandle& handle, uint64_t runEnd, uint64_t start,
              VolumeList& found) {
  if (start <= runEnd || start - runEnd <= kMinVolumeSectors) return;
  VolumeRecord record;
  if (PartitionFromBootSector(disk, handle, runEnd, start - runEnd, record)) found.push_back(std::move(record));
}

bool MayFollowLink(const EbrWalk& walk, uint64_t lba) {
  if (lba < walk.extStart || lba >= walk.extEnd) return false;
  if (walk.visited.size() >= kMaxEbrTables) return false;
  return std::find(walk.visited.begin(), walk.visited.end(), lba) == walk.visited.end();
}

// One table of the chain at lba; links continue the walk depth-first, in table order.
void WalkEbrTable(EbrWalk& walk, uint64_t lba) {
  walk.visited.push_back(lba);
  Sector sector;
  if (!ReadSectors(walk.handle, sector, lba, 1) || !HasBootSignature(sector)) return;
  // The furthest end seen: an entry that overlaps an earlier one must not open a gap before it.
  uint64_t runEnd = lba;
  for (uint32_t i = 0; i < 4; ++i) {
    const TableEntry entry = ReadTableEntry(sector, i);
    if (entry.type == 0) continue;
    const bool link = IsExtendedType(entry.type);
    const uint64_t start = (link ? walk.extStart : lba) + entry.start * walk.unit;
    const uint64_t count = uint64_t{entry.count} * walk.unit;
    // A link out of the extended partition, back to a table already read, or past the bound of
    // the walk is not followed (a damaged or looping chain).
    if (link && !MayFollowLink(walk, start)) continue;
    ProbeGap(walk.disk, walk.handle, runEnd, start, walk.found);
    if (link) {
      WalkEbrTable(walk, start);
    } else {
      VolumeRecord record;
      if (!PartitionFromBootSector(walk.disk, walk.handle, start, count, record)) continue;  // small and unrecognised
      walk.found.push_back(std::move(record));
    }
    runEnd = std::max(runEnd, start + count);
  }
}

uint32_t FsKindOfTableEntry(uint8_t type, const uint8_t* boot) {
  const bool exfatOem = std::memcmp(boot + 3, "EXFAT", 5) == 0;
  const bool ntfsOem = std::memcmp(boot + 3, "NTFS", 4) == 0;
  if (type == 0x07 && exfatOem) return kFsKindExfat;
  if (type == 0x07 || type == 0x17 || ntfsOem) return kFsKindNtfs;
  switch (type) {
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E:
      return kFsKindFat16;
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      return kFsKindFat32;
    default:
      return kFsKindNone;
  }
}

// The record of one table entry of an EBR hit, at its absolute start. False when its boot sector
// cannot be read or passes no boot-sector test.
bool PartitionFromTableEntry(const DiskHandle& handle, const TableEntry& entry, uint64_t start,
                             VolumeRecord& out) {
  out = VolumeRecord{};
  out.bootable = entry.status == 0x80 ? 1 : 0;
  out.tableEntryKind = 3;
  out.startSector = start;
  out.sectorCount = entry.count;
  out.tableSectors = entry.count;
  if (!ReadSectors(handle, out.bootSector, start, 1)) return false;
  out.fsKind = FsKindOfTableEntry(entry.type, out.bootSector);
  ReadVolumeLabelByKind(out, handle);
  SetVolumeSerialByKind(out);
  if (out.label.empty()) out.label = GetLangText(u"LocalDisk");
  // The partition is named by a table: a FAT boot sector counts whatever its geometry or media.
  return BootSectorFsKind(out.bootSector) != kFsKindNone;
}

void AppendAll(VolumeList& to, const VolumeList& from) {
  for (const VolumeRecord& record : from) to.push_back(record);
}

}  // namespace

// ---- Table entries ----

TableEntry ReadTableEntry(const void* sector, uint32_t index) {
  const auto* e = static_cast<const uint8_t*>(sector) + kTableEntriesOffset + index * kTableEntrySize;
  TableEntry entry;
  entry.status = e[0];
  entry.type = e[4];
  entry.start = LoadLe32(e + 8);
  entry.count = LoadLe32(e + 12);
  return entry;
}

bool IsExtendedType(uint8_t type) { return type == kTypeExtendedChs || type == kTypeExtendedLba; }

bool IsAcceptedTableEntry(const TableEntry& e) {
  if (e.type == 0 || e.start == 0 || e.count < kMinVolumeSectors) return false;
  if (e.type > 0x1C && e.type != kTypeGptProtective) return false;
  return e.status == 0x00 || e.status == 0x80;
}

// ---- Classification ----

StructureCode BootSectorHitType(const void* sector) {
  uint8_t type = kStructureNone;
  OpenerOfFoundBoot(sector, type);
  return static_cast<StructureCode>(type);
}

bool IsValidMbr(const void* sector) {
  if (!HasBootSignature(static_cast<const uint8_t*>(sector))) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (IsAcceptedTableEntry(ReadTableEntry(sector, i))) return true;
  }
  return false;
}

bool MatchFsStructureSector(const void* sector, uint64_t lba, StructureCode& kind) {
  const auto* s = static_cast<const uint8_t*>(sector);
  kind = kStructureNone;
  if (LoadLe32(s) == 0) return false;
  if (HasBootSignature(s)) {
    kind = BootSectorHitType(s);
    // A sector carrying an accepted table entry is a table, even when it also passes a
    // boot-sector test.
    if (IsValidMbr(s)) kind = lba == 0 ? kStructureMbr : kStructureEbr;
    return kind != kStructureNone;
  }
  if (std::memcmp(s, "FILE", 4) == 0) {
    if (!IsFileRecordSector(s)) return false;
    kind = kStructureFileRecord;
    return true;
  }
  // Other structure sectors of the file systems (FAT directory sectors, while FAT directory
  // detection is on for the scanned volume).
  for (const FileSystemOpener& row : ListFileSystemOpeners()) {
    uint8_t code = kStructureNone;
    if (row.matchStructureSector != nullptr && row.matchStructureSector(s, code)) {
      kind = static_cast<StructureCode>(code);
      return true;
    }
  }
  if (std::memcmp(s, "INDX", 4) == 0) {
    kind = kStructureIndx;
    return true;
  }
  if (lba == 1 && std::memcmp(s, "EFI PART", 8) == 0) {
    kind = kStructureGptHeader;
    return true;
  }
  return false;
}

// ---- Tables of a disk ----

bool GetDiskPartitions(const VolumeRecord& disk, VolumeList& partitions, VolumeList& knownRanges) {
  OwnedDiskHandle device;
  if (!OpenVolumeDevice(disk, device.Get())) return false;
  Sector sector;
  if (!ReadSectors(device.Get(), sector, 0, 1)) return false;
  if (!HasBootSignature(sector)) return false;
  const TableEntry first = ReadTableEntry(sector, 0);
  if (first.type == 0 || first.type == kTypeDynamicDisk || first.start == 0) return false;
  if (first.type == kTypeGptProtective) {
    EnumGptPartitions(disk, device.Get(), partitions, knownRanges);
  } else {
    EnumMbrPartitions(disk, device.Get(), partitions, knownRanges);
  }
  return true;
}

void EnumMbrPartitions(const VolumeRecord& disk, const DiskHandle& handle, VolumeList& partitions,
                       VolumeList& knownRanges) {
  Sector sector;
  if (!ReadSectors(handle, sector, 0, 1)) return;
  VolumeList found;
  const uint64_t unit = TableSectorUnits(handle);
  // The furthest end seen: a table whose entries are not in start order must not open a gap
  // over a partition listed before.
  uint64_t runEnd = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const TableEntry entry = ReadTableEntry(sector, i);
    if (!IsEntryNamingPartition(entry)) continue;
    const uint64_t start = entry.start * unit;
    const uint64_t count = entry.count * unit;
    ProbeGap(disk, handle, runEnd, start, found);
    if (IsExtendedType(entry.type)) {
      ParseEbrChain(disk, handle, start, count, found);
    } else {
      VolumeRecord record;
      if (!PartitionFromBootSector(disk, handle, start, count, record)) continue;  // small and unrecognised
      found.push_back(std::move(record));
    }
    runEnd = std::max(runEnd, start + count);
  }
  VolumeList believed;
  for (VolumeRecord& record : found) {
    if (!IsRangeInsideKnownRecord(record, knownRanges) && !BelieveCutShort(record, knownRanges, handle)) continue;
    believed.push_back(OnDevicePart(record, handle));
    partitions.push_back(std::move(record));
  }
  AddUnallocatedRegions(believed, knownRanges, disk);
  AppendAll(partitions, knownRanges);
  SortPartitionsByStart(partitions);
}

void ParseEbrChain(const VolumeRecord& disk, const DiskHandle& handle, uint64_t extStart,
                   uint64_t extCount, VolumeList& found) {
  EbrWalk walk{disk, handle, extStart, extStart + extCount, {}, found, TableSectorUnits(handle)};
  walk.visited.reserve(kMaxEbrTables);
  WalkEbrTable(walk, extStart);
}

void EnumGptPartitions(const VolumeRecord& disk, const DiskHandle& handle, VolumeList& partitions,
                       VolumeList& knownRanges) {
  GptEntries table;
  const uint64_t unit = TableSectorUnits(handle);
  if (!ReadGptEntries(handle, unit, table)) return;
  VolumeList kept;
  for (uint32_t i = 0; i < table.count; ++i) {
    const uint8_t* entry = table.bytes.get() + static_cast<size_t>(i) * table.entrySize;
    const uint64_t firstUnit = LoadLe64(entry + 32);
    const uint64_t lastUnit = LoadLe64(entry + 40);
    // A partition may run past the device's end (an image cut short), but must start on it.
    if (firstUnit == 0 || lastUnit <= firstUnit || firstUnit > handle.lastLba / unit || lastUnit > UINT64_MAX / unit - 1)
      continue;
    // In 512-byte sectors: the last unit's last sector.
    const uint64_t first = firstUnit * unit;
    const uint64_t last = lastUnit * unit + unit - 1;
    // Under the floor (last - first below it) only a recognised file system is listed.
    if (last - first < kMinVolumeSectors && !HasRecognisedBootSector(handle, first)) continue;
    VolumeRecord extent;
    extent.startSector = first;
    extent.sectorCount = last - first + 1;
    const bool inside = IsRangeInsideKnownRecord(extent, knownRanges);
    if (!inside && last <= handle.lastLba) continue;
    VolumeRecord record;
    if (!PartitionFromBootSector(disk, handle, first, extent.sectorCount, record)) continue;
    if (!inside && !IsRangeInsideKnownRecord(record, knownRanges) && !BelieveCutShort(record, knownRanges, handle))
      continue;
    kept.push_back(std::move(record));
  }
  AppendAll(partitions, kept);
  VolumeList onDevice;
  for (const VolumeRecord& record : kept) onDevice.push_back(OnDevicePart(record, handle));
  AddUnallocatedRegions(onDevice, knownRanges, disk);
  AppendAll(partitions, knownRanges);
}

bool PartitionFromBootSector(const VolumeRecord& disk, const DiskHandle& handle, uint64_t lba,
                             uint64_t count, VolumeRecord& out) {
  if (count == 0) return false;
  // A failed read leaves zeros, which pass no test below and carry no signature.
  Sector sector;
  ReadSectors(handle, sector, lba, 1);
  uint32_t kind = kFsKindNone;
  const FileSystemOpener* row = OpenerOfNamedBoot(sector, kind);
  // Under the floor only a recognised file system makes a partition.
  if (kind == kFsKindNone && count < kMinVolumeSectors) return false;
  if (row != nullptr) {
    row->makePartition(out, sector, disk, handle, lba, count);
  } else {
    out = disk;
    out.startSector = lba;
    out.sectorCount = count;
    out.freeSectors = 0;
    out.deviceKind = HasBootSignature(sector) ? kDeviceKindPartition : kDeviceKindRegion;
    out.tableSectors = count;
    return true;
  }
  // The device page names the file system of every partition, mounted or not.
  out.fsName = FileSystemNameOfKind(out.fsKind);
  out.tableSectors = count;
  return true;
}

void AddUnallocatedRegions(const VolumeList& believed, VolumeList& knownRanges,
                           const VolumeRecord& disk) {
  struct Region {
    uint64_t start;
    uint64_t end;  // exclusive
  };
  std::vector<Region> regions;
  for (const VolumeRecord& range : knownRanges) {
    regions.push_back({range.startSector, range.startSector + range.sectorCount});
  }
  for (const VolumeRecord& partition : believed) {
    const uint64_t start = partition.startSector;
    const uint64_t fileSystemEnd = partition.startSector + partition.sectorCount;
    auto it = std::find_if(regions.begin(), regions.end(),
                           [&](const Region& r) { return r.start <= start && fileSystemEnd <= r.end; });
    if (it == regions.end()) continue;
    const Region region = *it;
    // A file system may be shorter than its table entry: the entry's sectors are the partition's
    // all the same, and no free region starts inside them (as far as the range reaches).
    const uint64_t end =
        start + std::min(std::max(partition.sectorCount, partition.tableSectors), region.end - start);
    regions.erase(it);
    if (start - region.start > kMinVolumeSectors) regions.push_back({region.start, start});
    if (region.end - end > kMinVolumeSectors) regions.push_back({end, region.end});
  }
  FreeVolumeList(knownRanges);
  for (const Region& r : regions) {
    VolumeRecord record = disk;
    record.startSector = r.start;
    record.sectorCount = r.end - r.start;
    record.deviceKind = kDeviceKindRegion;
    record.devicePath = disk.devicePath;
    knownRanges.push_back(std::move(record));
  }
}

void SortPartitionsByStart(VolumeList& partitions) {
  const uint32_t n = partitions.size();
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = i + 1; j < n; ++j) {
      if (partitions[j].startSector < partitions[i].startSector) std::swap(partitions[i], partitions[j]);
    }
  }
}

bool IsRangeInsideKnownRecord(const VolumeRecord& record, const VolumeList& knownRanges) {
  for (const VolumeRecord& range : knownRanges) {
    if (record.startSector < range.startSector) continue;
    const uint64_t rangeEnd = range.startSector + range.sectorCount;
    if (record.startSector <= rangeEnd && record.sectorCount <= rangeEnd - record.startSector) return true;
  }
  return false;
}

bool IsKnownPartitionStart(const VolumeList& partitions, uint64_t lba) {
  return std::any_of(partitions.begin(), partitions.end(),
                     [lba](const VolumeRecord& r) { return r.startSector == lba; });
}

// ---- Partitions from hits ----

uint32_t FindPartitionsFromMbrHits(VolumeList& partitions, const ScanHitList& hits, const DiskHandle& handle) {
  uint32_t tableHits = 0;
  for (const ScanHit& hit : hits) {
    if (hit.type != kStructureEbr) continue;
    ++tableHits;
    const auto* sector = static_cast<const uint8_t*>(hit.extra);
    if (sector == nullptr) continue;
    for (uint32_t i = 0; i < 4; ++i) {
      const TableEntry entry = ReadTableEntry(sector, i);
      // An entry under the floor counts too: PartitionFromTableEntry wants a recognised boot sector.
      if (!IsEntryNamingPartition(entry) || IsExtendedType(entry.type)) continue;
      if (entry.start > UINT64_MAX - hit.start) continue;
      const uint64_t start = hit.start + entry.start;
      if (IsKnownPartitionStart(partitions, start)) continue;
      VolumeRecord record;
      if (PartitionFromTableEntry(handle, entry, start, record)) partitions.push_back(std::move(record));
    }
  }
  return tableHits;
}

uint32_t FindPartitionsFromBootHits(VolumeList& partitions, const ScanHitList& hits, const DiskHandle& handle) {
  uint32_t bootHits = 0;
  for (const ScanHit& hit : hits) {
    if (hit.type != kStructureNtfsBoot && hit.type != kStructureFat16Boot &&
        hit.type != kStructureFat32Boot && hit.type != kStructureExfatBoot) {
      continue;
    }
    ++bootHits;
    if (hit.extra == nullptr || IsKnownPartitionStart(partitions, hit.start)) continue;
    VolumeRecord record;
    if (MakePartitionFromBootSector(handle, hit.extra, hit.start, record) &&
        !IsKnownPartitionStart(partitions, record.startSector)) {
      partitions.push_back(std::move(record));
    }
  }
  return bootHits;
}

bool MakePartitionFromBootSector(const DiskHandle& handle, const void* bootSector, uint64_t lba,
                                 VolumeRecord& out) {
  if (!MakeVolumeFromBootSector(handle, bootSector, lba, out)) return false;
  MarkCutShort(out, DeviceSectors(handle));
  return true;
}

void MarkCutShort(VolumeRecord& volume, uint64_t deviceSectors) {
  const uint64_t end = SaturatedEnd(volume.startSector, volume.sectorCount);
  volume.cutShortSectors = deviceSectors != 0 && end > deviceSectors ? end - std::max(volume.startSector, deviceSectors) : 0;
}

uint64_t FileSystemSectorsOfBoot(uint32_t fsKind, const void* bootSector) {
  const FileSystemOpener* row = OpenerOfKind(fsKind);
  return row != nullptr ? row->fileSystemSectors(fsKind, bootSector) : 0;
}

uint64_t MostCutShortSectors(const VolumeList& volumes) {
  uint64_t most = 0;
  for (const VolumeRecord& v : volumes) most = std::max(most, v.cutShortSectors);
  return most;
}

uint64_t CutShortMiB(uint64_t missingSectors) {
  // Rounded up: a missing part is never shown as 0.
  return missingSectors / 2048 + (missingSectors % 2048 != 0 ? 1 : 0);
}

std::u16string CutShortText(uint64_t missingSectors) {
  const uint64_t missingMiB = CutShortMiB(missingSectors);
  return FormatText(GetLangCountText(u"ImageCutShort", missingMiB), {FormatArg(missingMiB)});
}

namespace {
std::mutex g_toldLock;
std::vector<std::u16string> g_toldPaths;
}  // namespace

bool TellCutShortVolumes(const VolumeList& volumes, const std::u16string& devicePath) {
  const uint64_t missing = MostCutShortSectors(volumes);
  if (missing == 0) return false;
  {
    std::lock_guard lock(g_toldLock);
    if (std::find(g_toldPaths.begin(), g_toldPaths.end(), devicePath) != g_toldPaths.end()) return false;
    g_toldPaths.push_back(devicePath);
  }
  Trace(u"The device ends before its volumes do: " + devicePath);
  ShowMessage(CutShortText(missing));
  return true;
}

namespace {

// Each file system whose boot-sector tests claim the sector is asked whether its own structures
// confirm the volume with lba as its first sector, else with lba as its backup copy; one whose
// tests do not claim it is not asked and reads nothing. A first-sector confirmation beats a
// backup-copy one, the table order decides among equals, and every confirmation not taken is
// traced.
bool MakeVolumeFromBootSector(const DiskHandle& handle, const void* bootSector, uint64_t lba, VolumeRecord& out) {
  struct Confirmation {
    const FileSystemOpener* row;
    uint64_t start;
    bool firstSector;
  };
  std::vector<Confirmation> confirmed;
  for (const FileSystemOpener& row : ListFileSystemOpeners()) {
    if (!ClaimsBootSector(row, bootSector)) continue;
    if (row.isVolumeAt(handle, bootSector, lba)) {
      confirmed.push_back({&row, lba, true});
      continue;
    }
    const uint64_t backup = BackupBootUnits(row, bootSector);
    if (backup != 0 && lba >= backup && row.isVolumeAt(handle, bootSector, lba - backup)) {
      confirmed.push_back({&row, lba - backup, false});
    }
  }
  if (confirmed.empty()) return false;
  auto taken = std::find_if(confirmed.begin(), confirmed.end(), [](const Confirmation& c) { return c.firstSector; });
  if (taken == confirmed.end()) taken = confirmed.begin();
  const auto where = [](const Confirmation& c) { return c.firstSector ? u"first sector" : u"backup copy"; };
  for (auto other = confirmed.begin(); other != confirmed.end(); ++other) {
    if (other == taken) continue;
    TraceSecondClaim(u"Volume confirmed", *taken->row, *other->row,
                     std::u16string(where(*taken)) + u", " + where(*other));
  }
  taken->row->makeFoundVolume(out, bootSector, handle, taken->start);
  return true;
}

}  // namespace

// ---- File system of a volume ----

bool DetectPartitionFileSystem(const DiskHandle& handle, VolumeRecord& record, uint32_t& kind) {
  kind = kFsKindNone;
  Sector sector;
  ReadSectors(handle, sector, 0, 1);
  kind = BootSectorFsKind(sector);
  // The backups, each file system's in turn. A copy in the volume's last sector fills a sector of
  // its own size (512 or 4096 bytes). A copy at a fixed place is looked for wherever the file
  // system's sector size puts it, and counts only where its own sector size places it.
  for (const FileSystemOpener& row : ListFileSystemOpeners()) {
    if (row.backupBootSectors == 0) {
      for (uint64_t units : {1, 8}) {
        if (kind != kFsKindNone || record.sectorCount < units) break;
        ReadSectors(handle, sector, record.sectorCount - units, 1);
        kind = row.namedBootKind(sector);
      }
      continue;
    }
    for (uint32_t bytes = 512; kind == kFsKindNone && bytes <= 4096; bytes *= 2) {
      const uint64_t at = ScaledBackupOffset(row.backupBootSectors, bytes);
      ReadSectors(handle, sector, at, 1);
      if (BackupBootUnits(row, sector) == at) kind = row.namedBootKind(sector);
    }
  }
  if (kind == kFsKindNone) return false;
  std::memcpy(record.bootSector, sector, sizeof record.bootSector);
  return true;
}

void ReadVolumeLabelByKind(VolumeRecord& record, const DiskHandle& handle) {
  if (const FileSystemOpener* row = OpenerOfKind(record.fsKind)) row->readLabel(record, handle);
}

void SetVolumeSerialByKind(VolumeRecord& record) {
  const FileSystemOpener* row = OpenerOfKind(record.fsKind);
  record.serial = row != nullptr ? row->serialOfBoot(record.fsKind, record.bootSector) : 0;
}

bool HasBootInfo(const VolumeRecord& record) {
  const FileSystemOpener* row = OpenerOfKind(record.fsKind);
  return row != nullptr && record.bootSector[row->clusterGeometryOffset] != 0;
}
