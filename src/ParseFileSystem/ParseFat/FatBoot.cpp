/*
 * Reads FAT12, FAT16 and FAT32 boot sectors and makes volume records from them. The boot tests
 * decode the BPB with DecodeFatBoot and check the jump, signature, field ranges and type text.
 * HasPlausibleFirstFat then confirms a found boot sector by reading the sector where its first or
 * second FAT should start. The record builders take the geometry from the boot sector and read the
 * label from the root directory's first entry. For partitions they also count free space from the
 * FAT the record holds, or else from one that LoadFatBitmap reads into a heap buffer, which the
 * caller frees.
 */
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
#include "ParseFileSystem/ParseFat/FatParse.h"

namespace {

constexpr uint16_t kTagFatBitmap = 1211;
// The most bytes of a held FAT copy that LoadFatBitmap copies.
constexpr uint32_t kMaxFatBitmapBytes = 0x8000000;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrLongNameMask = 0x3F;
constexpr uint8_t kAttrLongName = 0x0F;

bool IsValidBytesPerSector(uint16_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096; }

// The media descriptors of the FAT layout: 0xF0 removable, 0xF8 fixed, 0xF9..0xFF floppy formats.
bool IsNamedFatMedia(uint8_t media) { return media == 0xF0 || media >= 0xF8; }

// Entry 0 of a FAT holds the media byte with every other bit of the entry set.
bool HasFat32MediaMark(const uint8_t* sector, uint8_t media) {
  // Only the low 28 bits of the entry are compared: media 0xF8 needs 0x0FFFFFF8, whatever the top
  // four bits hold.
  return (LoadLe32(sector) & 0x0FFFFFFF) == (0x0FFFFF00u | media);
}

// Without a fixed root directory the volume is FAT32.
uint32_t FatKindOf(const FatBootValues& v) { return v.rootEntries == 0 ? kFsKindFat32 : kFsKindFat16; }

// The FAT16 path needs entry 0 to be exactly 0xFFF8, so only media 0xF8 passes it; the FAT32 path
// compares against the boot sector's media byte. A failed read counts as no FAT.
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
  // Entries run from 2 to the sector's last: 254 16-bit entries or 126 32-bit entries, which the
  // thresholds of the two pattern tests are measured against.
  for (uint32_t k = 2; k < kSectorSize / width; ++k) {
    const uint32_t e = width == 2 ? LoadLe16(sector + 2 * k) : LoadLe32(sector + 4 * k);
    if (e == 0 || e == endOfChain || e == k + 1) ++count;
  }
  return count;
}

}  // namespace

// Copies the BPB fields as they stand, without checking any of them.
FatBootValues DecodeFatBoot(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  FatBootValues v;
  v.bytesPerSector = LoadLe16(s + kFatBytesPerSectorOffset);
  v.sectorsPerCluster = s[kFatSectorsPerClusterOffset];
  v.reservedSectors = LoadLe16(s + kFatReservedSectorsOffset);
  v.numFats = s[kFatNumFatsOffset];
  v.rootEntries = LoadLe16(s + kFatRootEntriesOffset);
  v.totalSectors16 = LoadLe16(s + kFatTotalSectors16Offset);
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

uint32_t FatTotalSectors(const FatBootValues& v) {
  return v.totalSectors16 != 0 ? v.totalSectors16 : v.totalSectors32;
}

bool IsFat16BootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if (!HasBootSignature(s)) return false;
  if (s[0] != 0xEB && s[2] != 0x90) return false;
  const FatBootValues v = DecodeFatBoot(s);
  if (!IsValidBytesPerSector(v.bytesPerSector)) return false;
  if (!IsSingleBitByte(v.sectorsPerCluster)) return false;
  if (v.numFats != 1 && v.numFats != 2) return false;
  // Only media 0xF8 is accepted here.
  if (v.media != 0xF8) return false;
  // A FAT16 BPB: reserved sectors, a fixed root directory, a 16-bit FAT size and a sector count.
  if (v.reservedSectors == 0 || v.rootEntries == 0 || v.fatSize16 == 0 || FatTotalSectors(v) == 0) return false;
  return std::memcmp(s + kFat16TypeTextOffset, "FAT16", 5) == 0;
}

bool IsFat32BootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if (!HasBootSignature(s)) return false;
  // The type text is checked before the BPB. No root-entry or FAT-size field is read, so the kind
  // of a sector that passes comes from rootEntries through FatKindOf.
  if (std::memcmp(s + kFat32TypeTextOffset, "FAT32", 5) != 0) return false;
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  const FatBootValues v = DecodeFatBoot(s);
  if (!IsValidBytesPerSector(v.bytesPerSector)) return false;
  if (!IsSingleBitByte(v.sectorsPerCluster)) return false;
  if (v.numFats != 1 && v.numFats != 2) return false;
  return v.media == 0xF8 || v.media == 0xF0;
}

uint32_t NamedFatBootKind(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  const FatBootValues v = DecodeFatBoot(s);
  // The strict tests decide first, and the kind they give is taken from rootEntries alone.
  if (IsFat32BootSector(s) || IsFat16BootSector(s)) return FatKindOf(v);
  // The looser path needs a jump, the signature, a sane BPB, a named media byte and a nonzero
  // sector count. It then needs a type text together with the FAT size field of that kind.
  if (!HasBootSignature(s) || (s[0] != 0xEB && s[0] != 0xE9)) return kFsKindNone;
  if (!IsValidBytesPerSector(v.bytesPerSector) || !IsSingleBitByte(v.sectorsPerCluster)) return kFsKindNone;
  if ((v.numFats != 1 && v.numFats != 2) || v.reservedSectors == 0 || !IsNamedFatMedia(v.media)) return kFsKindNone;
  if (FatTotalSectors(v) == 0) return kFsKindNone;
  // FAT32 needs no fixed root, a 16-bit FAT size of 0 and a nonzero 32-bit one.
  if (std::memcmp(s + kFat32TypeTextOffset, "FAT32", 5) == 0 && v.rootEntries == 0 && v.fatSize16 == 0 &&
      v.fatSize32 != 0) {
    return kFsKindFat32;
  }
  const bool fat1xText = std::memcmp(s + kFat16TypeTextOffset, "FAT12", 5) == 0 ||
                         std::memcmp(s + kFat16TypeTextOffset, "FAT16", 5) == 0;
  // Both FAT12 and FAT16 give kFsKindFat16, provided there is a fixed root and a 16-bit FAT size.
  if (fat1xText && v.rootEntries != 0 && v.fatSize16 != 0) return kFsKindFat16;
  return kFsKindNone;
}

bool IsFat16TablePattern(const void* sector) {
  // For example, 193 chain-like entries out of 254 pass, and 192 do not.
  return CountChainLikeEntries(static_cast<const uint8_t*>(sector), 2, 0xFFFF) > 192;
}

bool IsFat32TablePattern(const void* sector) {
  return CountChainLikeEntries(static_cast<const uint8_t*>(sector), 4, 0x0FFFFFFF) > 96;
}

uint32_t HasPlausibleFirstFat(const void* bootSector, const DiskHandle& handle, uint64_t lba) {
  const auto* s = static_cast<const uint8_t*>(bootSector);
  // Offset 3 holds the OEM name, which reads "EXFAT" on exFAT boot sectors, so such a sector is
  // never taken for FAT.
  if (std::memcmp(s + 3, "EXFAT", 5) == 0) return 0;
  const FatBootValues v = DecodeFatBoot(s);
  FatGeometry g;
  GetFatGeometryOf(s, lba, FatKindOf(v), g);
  // Falls back to the second FAT when the first does not look like one, so a damaged first copy
  // can still confirm the boot sector.
  if (FirstFatSectorAt(v, handle, g.fat1)) return 1;
  if (v.numFats == 2 && FirstFatSectorAt(v, handle, g.fat1 + g.fatSectors)) return 1;
  return 0;
}

uint32_t ReadFatVolumeLabel(VolumeRecord& volume, const DiskHandle& handle) {
  FatGeometry g;
  GetFatGeometry(volume, g);
  uint64_t lba = 0;
  // FAT16 (FAT12 included) reads the fixed root region. FAT32 reads the first sector of the root
  // cluster, and gives up when the root cluster is below 2, since that names no data cluster.
  if (volume.fsKind == kFsKindFat16) {
    lba = g.rootRegion;
  } else {
    if (g.rootCluster < 2) return 0;
    lba = FatClusterSector(g, g.rootCluster);
  }
  uint8_t sector[kSectorSize];
  if (!ReadSectors(handle, sector, lba, 1)) return 0;
  // A long-name entry (attributes 0x0F under mask 0x3F) also has the label bit; its bytes are
  // part of a file name, not a label.
  const uint8_t attributes = sector[11];
  if ((attributes & kAttrVolumeLabel) == 0 || (attributes & kAttrLongNameMask) == kAttrLongName) return 0;
  // The label is the entry's 11 bytes with trailing spaces trimmed; a label of spaces only stores
  // nothing and returns 0.
  std::u16string label = AnsiToCString(reinterpret_cast<const char*>(sector), 11);
  while (!label.empty() && label.back() == u' ') label.pop_back();
  if (label.empty()) return 0;
  volume.label = std::move(label);
  return 1;
}

// Returns 1 whether or not a label was found.
uint32_t MakeFatVolumeFromBootSector(VolumeRecord& out, const void* bootSector,
                                     const DiskHandle& handle, uint64_t lba) {
  const uint32_t kind = FatKindOf(DecodeFatBoot(bootSector));
  FatGeometry g;
  GetFatGeometryOf(bootSector, lba, kind, g);
  StartVolumeFromBoot(out, bootSector, lba, g.totalSectors, kind);
  ReadFatVolumeLabel(out, handle);
  return 1;
}

uint32_t MakeFatPartitionRecord(VolumeRecord& out, const void* bootSector, const VolumeRecord& disk,
                                const DiskHandle& handle, uint64_t lba, uint64_t count) {
  const uint32_t kind = FatKindOf(DecodeFatBoot(bootSector));
  FatGeometry g;
  GetFatGeometryOf(bootSector, lba, kind, g);
  StartPartitionFromBoot(out, disk, handle, bootSector, lba, g.totalSectors, count, kind);
  ReadFatVolumeLabel(out, handle);
  // A record without a label is captioned with the language table's "LocalDisk" text. Free sectors
  // are set to 0 when the FAT cannot be counted.
  out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
  if (!ComputeFatFreeSectors(out)) out.freeSectors = 0;
  return 1;
}

// Both outputs are reset first, so every failure leaves length 0 and buffer null. Any buffer
// returned belongs to the caller, who must free it; ComputeFatFreeSectors does so with FreeMem.
uint32_t LoadFatBitmap(const VolumeRecord& volume, uint32_t& length, uint8_t*& buffer) {
  length = 0;
  buffer = nullptr;
  FatGeometry g;
  GetFatGeometry(volume, g);
  if (FatTableSectorsToRead(g) == 0) return 0;
  // A volume that was read holds its table: counted in that, the FAT is not read again.
  if (volume.fatCopy != nullptr && volume.fatCopyBytes != 0) {
    // Copies at most kMaxFatBitmapBytes of the held table into a new buffer.
    const uint32_t bytes = std::min(volume.fatCopyBytes, kMaxFatBitmapBytes);
    buffer = static_cast<uint8_t*>(AllocMem(bytes, kTagFatBitmap));
    std::memcpy(buffer, volume.fatCopy, bytes);
    length = bytes;
    return 1;
  }
  OwnedDiskHandle device;
  if (!OpenVolumeDevice(volume, device.Get())) return 0;
  // The table the volume would be read by, chosen between its copies, made on a view of the
  // record: the record's own table copy (none) is not touched.
  VolumeRecord view = volume;
  view.fatCopy = nullptr;
  view.fatCopyBytes = 0;
  ReadVolumeFatTable(nullptr, view, device.Get());
  // The table that ReadVolumeFatTable allocated into the view becomes the caller's buffer.
  if (view.fatCopy == nullptr) return 0;
  buffer = view.fatCopy;
  length = view.fatCopyBytes;
  return 1;
}

// Counts in the record's held table if there is one; otherwise it loads a table and frees it after
// counting.
uint32_t ComputeFatFreeSectors(VolumeRecord& volume) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g)) return 0;
  uint32_t length = volume.fatCopyBytes;
  const uint8_t* fat = volume.fatCopy;
  uint8_t* loaded = nullptr;
  if (fat == nullptr || length == 0) {
    if (!LoadFatBitmap(volume, length, loaded)) return 0;
    fat = loaded;
  }
  // Clusters whose entries lie past the sectors read (tables above 0x40000 sectors) show no use
  // and count as free.
  uint64_t used = 0;
  // Counts clusters from 2 onward while they are in range, stopping at the first entry past the
  // table's bytes. Every nonzero entry, bad marks included, counts as used.
  for (uint32_t c = 2; FatClusterInRange(g, c); ++c) {
    uint32_t value = 0;
    if (!ReadFatTableEntry(fat, length, g.entryBits, c, value)) break;
    used += value != 0;
  }
  if (loaded != nullptr) FreeMem(loaded);
  // For example, 1000 clusters with 400 used and 8 sectors per cluster give 4800 free sectors,
  // capped at the record's sector count.
  const uint64_t freeSectors = (g.clusterCount - used) * g.sectorsPerCluster;
  volume.freeSectors = std::min(freeSectors, volume.sectorCount);
  return 1;
}
