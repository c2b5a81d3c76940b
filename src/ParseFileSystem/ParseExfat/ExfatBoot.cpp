/*
 * Decodes exFAT boot sectors into values counted in 512-byte sectors, and builds on them the
 * volume test, the label reader, and the volume and partition records. The volume test reads the
 * root directory's first sector and the first FAT sector behind a candidate boot sector, while the
 * label reader scans the root's whole first cluster. The directory validators walk a 16-entry
 * window with a small state machine over File, Stream Extension and File Name entries. When a set
 * is cut off by the window's end, they fall back to a looser single-set check.
 */
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Base/LanguageTable.h"
#include "DiskAccess/BootRecords.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"

namespace {

constexpr uint16_t kTagLabelCluster = 618;
constexpr uint32_t kEntriesPerSector = kSectorSize / kExfatEntrySize;  // 16
// A label entry has room for at most 15 UTF-16 units in the 30 bytes after its type and count
// bytes.
constexpr uint32_t kMaxLabelChars = 15;

uint8_t EntryType(const uint8_t* entries, uint32_t index) { return entries[index * kExfatEntrySize]; }

bool IsLabelType(uint8_t t) { return t == kExfatEntryLabel || t == (kExfatEntryLabel & 0x7F); }

// The label from a label entry that IsExfatLabelEntry would not check further: CharacterCount
// units from offset 2.
std::u16string LabelText(const uint8_t* entry) {
  std::u16string label;
  const uint32_t count = entry[1];
  // With a count of at most 15, the last unit read ends at byte 32, the entry's end; both callers
  // bound the count before calling.
  for (uint32_t i = 0; i < count; ++i) label.push_back(static_cast<char16_t>(LoadLe16(entry + 2 + 2 * i)));
  return label;
}

// Entries first..15 hold at most one entry set, cut off by the end of the window: only File,
// Stream Extension and File Name entries, one File entry followed by its Stream Extension, and a
// Stream Extension nowhere else but at first. The root's first set starts after its label, bitmap
// and up-case entries, and one with a long name runs past the window.
uint32_t IsSingleSetWindowFrom(uint32_t first, const void* entries) {
  const auto* s = static_cast<const uint8_t*>(entries);
  int64_t fileIndex = -1;
  // Example with first 3: a File at 3, a Stream at 4 and Names at 5..15 pass. A second File, a
  // Stream at 7, or a Bitmap entry anywhere returns 0. A Stream at first is allowed for a set
  // whose File lies before the window.
  for (uint32_t i = first; i < kEntriesPerSector; ++i) {
    const uint8_t type = EntryType(s, i);
    if (IsExfatFileType(type)) {
      if (fileIndex >= 0) return 0;
      fileIndex = i;
      if (i + 1 < kEntriesPerSector && !IsExfatStreamType(EntryType(s, i + 1))) return 0;
    } else if (IsExfatStreamType(type)) {
      if (i != first && static_cast<int64_t>(i) != fileIndex + 1) return 0;
    } else if (!IsExfatNameType(type)) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

ExfatBootValues DecodeExfatBoot(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  ExfatBootValues v;
  v.bytesPerSectorShift = s[kExfatBytesPerSectorShiftOffset];
  // Sectors of 1 to 4 KiB are counted here in 512-byte units, the unit of every LBA; a field that
  // does not fit its width once scaled reads as 0, which no volume test passes.
  const uint32_t scale = v.bytesPerSectorShift >= 9 && v.bytesPerSectorShift <= 12 ? v.bytesPerSectorShift - 9u : 0;
  // Example: 4096-byte sectors give scale 3, so a stored FAT offset of 24 becomes 192, and a
  // stored 0x20000000 would need 33 bits and becomes 0.
  auto scaled32 = [scale](uint32_t stored) {
    const uint64_t value = uint64_t{stored} << scale;
    return value > UINT32_MAX ? 0u : static_cast<uint32_t>(value);
  };
  const uint64_t length = LoadLe64(s + kExfatVolumeLengthOffset);
  v.volumeLength = length > (UINT64_MAX >> scale) ? 0 : length << scale;
  v.fatOffset = scaled32(LoadLe32(s + kExfatFatOffsetOffset));
  v.fatLength = scaled32(LoadLe32(s + kExfatFatLengthOffset));
  v.clusterHeapOffset = scaled32(LoadLe32(s + kExfatClusterHeapOffset));
  v.clusterCount = LoadLe32(s + kExfatClusterCountOffset);
  v.rootCluster = LoadLe32(s + kExfatRootClusterOffset);
  // Adding scale keeps a cluster the same size in bytes while counting it in 512-byte sectors; for
  // sectors that pass IsExfatBootSector the sum stays at most 16.
  v.sectorsPerClusterShift = static_cast<uint8_t>(s[kExfatSectorsPerClusterShiftOffset] + scale);
  return v;
}

bool ExfatClusterSector(const ExfatBootValues& v, uint32_t cluster, uint64_t& sector) {
  if (cluster < 2 || v.sectorsPerClusterShift > kExfatMaxClusterShift) return false;
  // Cluster 2 is the first cluster of the heap. Example: heap offset 2048 and shift 3 put cluster
  // 5 at 2048 + (3 << 3) = 2072.
  sector = v.clusterHeapOffset + (static_cast<uint64_t>(cluster - 2) << v.sectorsPerClusterShift);
  return true;
}

uint32_t IsExfatBootSector(const void* sector) {
  const auto* s = static_cast<const uint8_t*>(sector);
  if (!HasBootSignature(s)) return 0;
  if (s[0] != 0xEB && s[2] != 0x90) return 0;
  if (std::memcmp(s + 3, "EXFAT", 5) != 0) return 0;
  const uint8_t sectorShift = s[kExfatBytesPerSectorShiftOffset];
  if (sectorShift < 9 || sectorShift > 12) return 0;
  // The cluster shift may only rise as far as the sector shift leaves room: with 4096-byte sectors
  // (shift 12) it is at most 13, so a cluster never exceeds 2^16 512-byte sectors.
  return s[kExfatSectorsPerClusterShiftOffset] <= kExfatMaxClusterShift - (sectorShift - 9) ? 1 : 0;
}

uint32_t IsExfatVolumeAt(uint64_t start, const void* bootSector, const DiskHandle& handle) {
  const ExfatBootValues v = DecodeExfatBoot(bootSector);
  uint64_t rootSector = 0;
  if (!ExfatClusterSector(v, v.rootCluster, rootSector)) return 0;
  if (rootSector > UINT64_MAX - start) return 0;
  uint8_t sector[kSectorSize];
  if (!ReadSectors(handle, sector, start + rootSector, 1)) return 0;
  if (!IsExfatRootEntrySet(sector)) return 0;
  if (!ReadSectors(handle, sector, start + v.fatOffset, 1)) return 0;
  // The first FAT entry of an exFAT volume holds 0xFFFFFFF8: the media descriptor 0xF8, padded
  // with ones.
  return LoadLe32(sector) == 0xFFFFFFF8 ? 1 : 0;
}

uint32_t ReadExfatVolumeLabel(VolumeRecord& volume, const DiskHandle& handle) {
  const ExfatBootValues v = DecodeExfatBoot(volume.bootSector);
  uint64_t rootSector = 0;
  if (!ExfatClusterSector(v, v.rootCluster, rootSector)) return 0;
  if (rootSector > UINT64_MAX - volume.startSector) return 0;
  const uint32_t sectors = 1u << v.sectorsPerClusterShift;
  HeapBytes cluster = AllocHeapBytes(sectors * kSectorSize, kTagLabelCluster);
  // A failed read leaves zeros, which hold no label entry.
  ReadSectors(handle, cluster.get(), volume.startSector + rootSector, sectors);
  const uint32_t entries = sectors * kEntriesPerSector;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* entry = cluster.get() + i * kExfatEntrySize;
    // Only an in-use label entry is taken here, unlike IsLabelType, so deleted labels are skipped.
    // The loop covers every entry of the cluster and does not stop at an end-of-directory entry.
    if (entry[0] == kExfatEntryLabel && entry[1] <= kMaxLabelChars) {
      volume.label = LabelText(entry);
      return 1;
    }
  }
  return 0;
}

uint32_t MakeExfatVolumeRecord(VolumeRecord& out, const void* bootSector, const DiskHandle& handle,
                               uint64_t start) {
  StartVolumeFromBoot(out, bootSector, start, DecodeExfatBoot(bootSector).volumeLength, kFsKindExfat);
  ReadExfatVolumeLabel(out, handle);
  return 1;
}

uint32_t MakeExfatPartitionRecord(VolumeRecord& out, const void* bootSector, const VolumeRecord& templ,
                                  const DiskHandle& handle, uint64_t start, uint64_t maxCount) {
  StartPartitionFromBoot(out, templ, handle, bootSector, start, DecodeExfatBoot(bootSector).volumeLength,
                         maxCount, kFsKindExfat);
  ReadExfatVolumeLabel(out, handle);
  out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
  // What the allocation bitmap leaves free, as a FAT volume's free space is counted from its FAT.
  if (!ComputeExfatFreeSectors(out, handle)) out.freeSectors = 0;
  return 1;
}

uint32_t IsExfatLabelEntry(const void* entry) {
  const auto* e = static_cast<const uint8_t*>(entry);
  if (!IsLabelType(e[0])) return 0;
  const uint32_t count = e[1];
  if (count > kMaxLabelChars) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (LoadLe16(e + 2 + 2 * i) == 0) return 0;
  }
  for (uint32_t i = 2 + 2 * count; i < kExfatEntrySize; ++i) {
    if (e[i] != 0) return 0;
  }
  return 1;
}

uint32_t IsExfatEntrySet(uint32_t startIndex, const void* entries) {
  if (startIndex >= kEntriesPerSector) return 0;
  const auto* s = static_cast<const uint8_t*>(entries);
  // Outside waits for a File entry, and Stream expects the Stream Extension right after it. Name
  // then counts File Name entries down until the File entry's secondary count is used up.
  enum class Expect { Outside, Stream, Name } expect = Expect::Outside;
  uint32_t files = 0, streams = 0, sets = 0;
  int32_t remaining = 0;
  for (uint32_t i = startIndex; i < kEntriesPerSector; ++i) {
    const uint8_t* entry = s + i * kExfatEntrySize;
    const uint8_t type = entry[0];
    if (type == kExfatEntryEnd) break;
    // Bitmap and up-case entries are allowed only at indexes 1 and 2, where the root directory
    // keeps them.
    if ((i == 1 && type == kExfatEntryBitmap) || (i == 2 && type == kExfatEntryUpcase)) continue;
    if (!IsExfatFileType(type) && !IsExfatStreamType(type) && !IsExfatNameType(type) && !IsLabelType(type)) return 0;
    if (IsLabelType(type) && !IsExfatLabelEntry(entry)) return 0;
    switch (expect) {
      case Expect::Outside:
        if (IsExfatFileType(type)) {
          ++files;
          // entry[1] is the File entry's secondary count. Example: a count of 2 takes one Stream
          // Extension (remaining 1) and one File Name (remaining 0), which closes a set.
          remaining = entry[1];
          expect = Expect::Stream;
        }
        break;
      case Expect::Stream:
        if (!IsExfatStreamType(type)) return 0;
        --remaining;
        ++streams;
        expect = Expect::Name;
        break;
      case Expect::Name:
        if (!IsExfatNameType(type)) return 0;
        --remaining;
        if (remaining == 0) {
          ++sets;
          expect = Expect::Outside;
        }
        break;
    }
  }
  // One complete set is enough. Otherwise, a single File with a single Stream Extension means a
  // set began but was cut off by the window's end, and the looser test decides.
  if (sets > 0) return 1;
  if (files == 1 && streams == 1) return IsSingleSetWindowFrom(startIndex, entries);
  return 0;
}

uint32_t IsExfatRootEntrySet(const void* entries) {
  const auto* s = static_cast<const uint8_t*>(entries);
  // The bitmap and up-case entries must carry the in-use bit, while the label may lack it; entry
  // sets are checked from index 3.
  return IsExfatLabelEntry(s) && EntryType(s, 1) == kExfatEntryBitmap &&
                 EntryType(s, 2) == kExfatEntryUpcase && IsExfatEntrySet(3, s)
             ? 1
             : 0;
}
