#include "ParseFileSystem/ParseFat/FatBoot.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Base/SortRange.h"
#include "Base/TextEncoding.h"
#include "DiskAccess/BootRecords.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"

namespace {

constexpr uint16_t kTagFatBitmap = 1211;
constexpr uint32_t kMaxFatSectors = 0x40000;
constexpr uint32_t kMaxFatBitmapBytes = 0x8000000;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrLongNameMask = 0x3F;
constexpr uint8_t kAttrLongName = 0x0F;

bool IsValidBytesPerSector(uint16_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096; }

// Entry 0 of a FAT holds the media byte with every other bit of the entry set.
bool HasFat32MediaMark(const uint8_t* sector, uint8_t media) {
  return (LoadLe32(sector) & 0x0FFFFFFF) == (0x0FFFFF00u | media);
}

// Without a fixed root directory the volume is FAT32.
uint32_t FatKindOf(const FatBootValues& v) { return v.rootEntries == 0 ? kFsKindFat32 : kFsKindFat16; }

bool FirstFatSectorAt(const FatBootValues& v, const DiskHandle& handle, uint64_t lba) {
  uint8_t sector[kSectorSize];
  if (!ReadSectors(handle, sector, lba, 1)) return false;
  if (v.rootEntries > 0) return LoadLe16(sector) == 0xFFF8 && IsFat16TablePattern(sector);
  return HasFat32MediaMark(sector, v.media) && IsFat32TablePattern(sector);
}

// Entries 2.. of one FAT sector (16- or 32-bit) that are free, end a chain, or link to the entry
// right after them: what the first sector of a used FAT mostly holds.
uint32_t CountChainLikeEntries(const uint8_t* sector, uint32_t width, uint32_t endOfChain) {
  uint32_t count = 0;
  for (uint32_t k = 2; k < kSectorSize / width; ++k) {
    const uint32_t e = width == 2 ? LoadLe16(sector + 2 * k) : LoadLe32(sector + 4 * k);
    if (e == 0 || e == endOfChain || e == k + 1) ++count;
  }
  return count;
}

}  // namespace

FatBootValues DecodeFatBoot(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  FatBootValues v;
  v.bytesPerSector = LoadLe16(s + kFatBytesPerSectorOffset);
  v.sectorsPerCluster = s[kFatSectorsPerClusterOffset];
  v.reservedSectors = LoadLe16(s + kFatReservedSectorsOffset);
  v.numFats = s[kFatNumFatsOffset];
  v.rootEntries = LoadLe16(s + kFatRootEntriesOffset);
  v.media = s[kFatMediaOffset];
  v.fatSize16 = LoadLe16(s + kFatSize16Offset);
  v.sectorsPerTrack = LoadLe16(s + kFatSectorsPerTrackOffset);
  v.heads = LoadLe16(s + kFatHeadsOffset);
  v.totalSectors32 = LoadLe32(s + kFatTotalSectors32Offset);
  v.fatSize32 = LoadLe32(s + kFatSize32Offset);
  v.rootCluster = LoadLe32(s + kFatRootClusterOffset);
  return v;
}

uint32_t FatSizeSectors(const FatBootValues& v) { return v.fatSize16 != 0 ? v.fatSize16 : v.fatSize32; }

uint32_t FatRootDirSectors(const FatBootValues& v) {
  return (static_cast<uint32_t>(v.rootEntries) * 32 + 511) / 512;
}

uint64_t FatDataStart(const FatBootValues& v, uint64_t start) {
  // Every term is at most 32 bits wide, so the sum cannot wrap for any start below 2^63.
  return start + v.reservedSectors + static_cast<uint64_t>(v.numFats) * FatSizeSectors(v) +
         FatRootDirSectors(v);
}

bool IsFat16BootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if (!HasBootSignature(s)) return false;
  if (s[0] != 0xEB && s[2] != 0x90) return false;
  const FatBootValues v = DecodeFatBoot(s);
  if (!IsValidBytesPerSector(v.bytesPerSector)) return false;
  if (!IsSingleBitByte(v.sectorsPerCluster)) return false;
  if (v.numFats != 1 && v.numFats != 2) return false;
  if (v.media != 0xF8) return false;
  if (v.sectorsPerTrack != 63 && v.heads != 255) return false;
  return std::memcmp(s + kFat16TypeTextOffset, "FAT16", 5) == 0;
}

bool IsFat32BootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if (!HasBootSignature(s)) return false;
  if (std::memcmp(s + kFat32TypeTextOffset, "FAT32", 5) != 0) return false;
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  const FatBootValues v = DecodeFatBoot(s);
  if (!IsValidBytesPerSector(v.bytesPerSector)) return false;
  if (!IsSingleBitByte(v.sectorsPerCluster)) return false;
  if (v.numFats != 1 && v.numFats != 2) return false;
  return v.media == 0xF8 || v.media == 0xF0;
}

bool IsFat16TablePattern(const void* sector) {
  return CountChainLikeEntries(static_cast<const uint8_t*>(sector), 2, 0xFFFF) > 192;
}

bool IsFat32TablePattern(const void* sector) {
  return CountChainLikeEntries(static_cast<const uint8_t*>(sector), 4, 0x0FFFFFFF) > 96;
}

uint32_t HasPlausibleFirstFat(const void* bootSector, const DiskHandle& handle, uint64_t lba) {
  const auto* s = static_cast<const uint8_t*>(bootSector);
  if (std::memcmp(s + 3, "EXFAT", 5) == 0) return 0;
  const FatBootValues v = DecodeFatBoot(s);
  const uint64_t fat1 = lba + v.reservedSectors;
  if (FirstFatSectorAt(v, handle, fat1)) return 1;
  if (v.numFats == 2 && FirstFatSectorAt(v, handle, fat1 + FatSizeSectors(v))) return 1;
  return 0;
}

uint32_t ReadFatVolumeLabel(VolumeRecord& volume, const DiskHandle& handle) {
  const FatBootValues v = DecodeFatBoot(volume.bootSector);
  uint64_t lba = 0;
  if (volume.fsKind == kFsKindFat16) {
    lba = volume.startSector + v.reservedSectors + static_cast<uint64_t>(v.numFats) * FatSizeSectors(v);
  } else {
    if (v.rootCluster < 2) return 0;
    lba = FatDataStart(v, volume.startSector) +
          static_cast<uint64_t>(v.sectorsPerCluster) * (v.rootCluster - 2);
  }
  uint8_t sector[kSectorSize];
  ReadSectors(handle, sector, lba, 1);
  // A long-name entry (attributes 0x0F under mask 0x3F) also has the label bit; its bytes are
  // part of a file name, not a label.
  const uint8_t attributes = sector[11];
  if ((attributes & kAttrVolumeLabel) == 0 || (attributes & kAttrLongNameMask) == kAttrLongName) return 0;
  std::u16string label = AnsiToCString(reinterpret_cast<const char*>(sector), 11);
  while (!label.empty() && label.back() == u' ') label.pop_back();
  if (label.empty()) return 0;
  volume.label = std::move(label);
  return 1;
}

uint32_t MakeFatVolumeFromBootSector(VolumeRecord& out, const void* bootSector,
                                     const DiskHandle& handle, uint64_t lba) {
  const FatBootValues v = DecodeFatBoot(bootSector);
  StartVolumeFromBoot(out, bootSector, lba, v.totalSectors32, FatKindOf(v));
  ReadFatVolumeLabel(out, handle);
  return 1;
}

uint32_t MakeFatPartitionRecord(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                                const DiskHandle& handle, uint64_t lba, uint64_t count) {
  const FatBootValues v = DecodeFatBoot(bootSector);
  StartPartitionFromBoot(out, disk, handle, bootSector, lba, v.totalSectors32, count, FatKindOf(v));
  ReadFatVolumeLabel(out, handle);
  out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
  if (!ComputeFatFreeSectors(out)) out.freeSectors = 0;
  return 1;
}

uint32_t LoadFatBitmap(const VolumeRecord& volume, uint32_t& length, uint8_t*& buffer) {
  length = 0;
  buffer = nullptr;
  const FatBootValues v = DecodeFatBoot(volume.bootSector);
  const uint32_t fatSectors = std::min(FatSizeSectors(v), kMaxFatSectors);
  if (fatSectors == 0) return 0;
  OwnedDiskHandle device;
  if (!OpenVolumeDevice(volume, device.Get())) return 0;
  const uint32_t bytes = std::min(fatSectors * kSectorSize + 4, kMaxFatBitmapBytes);
  auto* block = static_cast<uint8_t*>(AllocMem(bytes, kTagFatBitmap));
  if (!ReadSectors(device.Get(), block, volume.startSector + v.reservedSectors, fatSectors)) {
    FreeMem(block);
    return 0;
  }
  buffer = block;
  length = bytes;
  return 1;
}

uint32_t ComputeFatFreeSectors(VolumeRecord& volume) {
  uint32_t length = 0;
  uint8_t* fat = nullptr;
  if (!LoadFatBitmap(volume, length, fat)) return 0;
  uint64_t used = 0;
  if (volume.fsKind == kFsKindFat16) {
    for (uint32_t i = 2; i < length / 2; ++i) used += LoadLe16(fat + 2 * i) != 0;
  } else {
    for (uint32_t i = 2; i < length / 4; ++i) used += LoadLe32(fat + 4 * i) != 0;
  }
  FreeMem(fat);
  const uint64_t usedSectors = used * DecodeFatBoot(volume.bootSector).sectorsPerCluster;
  volume.freeSectors = volume.sectorCount > usedSectors ? volume.sectorCount - usedSectors : 0;
  return 1;
}
