// FAT16/FAT32 boot-sector tests, the first-FAT test behind a boot sector, labels, and the
// partition record with its free space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "support/BootSectors.h"
#include "support/SparseImage.h"

namespace {

std::vector<uint8_t> With(std::vector<uint8_t> s, size_t at, uint8_t value) {
  s[at] = value;
  return s;
}

// A first FAT32 sector: media mark, end-of-chain, then a chain 2 -> 3 -> 4 and free entries.
std::vector<uint8_t> Fat32Table() {
  std::vector<uint8_t> s(512, 0);
  PutLe32(s, 0, 0x0FFFFFF8);
  PutLe32(s, 4, 0x0FFFFFFF);
  PutLe32(s, 8, 3);
  PutLe32(s, 12, 4);
  PutLe32(s, 16, 0x0FFFFFFF);
  return s;
}

}  // namespace

TEST(FatBootSector, Fat16AndFat32Tests) {
  // named: the kind a volume that a partition table, the mount table or an image file names gets.
  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    bool fat16;
    bool fat32;
    uint32_t named;
  };
  std::vector<uint8_t> fat16OtherGeometry = Fat16BootSector();
  PutLe16(fat16OtherGeometry, 24, 32);
  PutLe16(fat16OtherGeometry, 26, 64);
  std::vector<uint8_t> fat12Small = With(fat16OtherGeometry, 58, '2');
  PutLe16(fat12Small, 19, 4096);
  PutLe32(fat12Small, 32, 0);
  const Case cases[] = {
      {"FAT16", Fat16BootSector(), true, false, kFsKindFat16},
      {"FAT16 with other geometry", fat16OtherGeometry, true, false, kFsKindFat16},
      {"FAT16 with media 0xF0", With(Fat16BootSector(), 21, 0xF0), false, false, kFsKindFat16},
      {"FAT16 with media 0xF5", With(fat16OtherGeometry, 21, 0xF5), false, false, kFsKindNone},
      {"FAT16 with 3 FATs", With(Fat16BootSector(), 16, 3), false, false, kFsKindNone},
      {"FAT16 with 3 sectors per cluster", With(Fat16BootSector(), 13, 3), false, false, kFsKindNone},
      {"FAT16 text without a root directory", With(fat16OtherGeometry, 18, 0), false, false, kFsKindNone},
      {"FAT16 without sectors", With(With(fat16OtherGeometry, 33, 0), 34, 0), false, false, kFsKindNone},
      {"FAT12 text", With(Fat16BootSector(), 58, '2'), false, false, kFsKindFat16},
      {"FAT12 as mkfs.fat makes it, 16-bit sector count", fat12Small, false, false, kFsKindFat16},
      {"FAT32", Fat32BootSector(), false, true, kFsKindFat32},
      {"FAT32 with media 0xF0", With(Fat32BootSector(), 21, 0xF0), false, true, kFsKindFat32},
      {"FAT32 with media 0xF9", With(Fat32BootSector(), 21, 0xF9), false, false, kFsKindFat32},
      {"FAT32 with jump 0xE9", With(Fat32BootSector(), 0, 0xE9), false, true, kFsKindFat32},
      {"FAT32 without jump byte", With(Fat32BootSector(), 0, 0x00), false, false, kFsKindNone},
      {"FAT32 with 0 sectors per cluster", With(Fat32BootSector(), 13, 0), false, false, kFsKindNone},
      {"FAT32 without signature", With(Fat32BootSector(), 510, 0), false, false, kFsKindNone},
      {"exFAT", ExfatBootSector(), false, false, kFsKindNone},
      {"NTFS", NtfsBootSector(), false, false, kFsKindNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFat16BootSector(c.sector.data()), c.fat16) << c.name;
    EXPECT_EQ(IsFat32BootSector(c.sector.data()), c.fat32) << c.name;
    EXPECT_EQ(NamedFatBootKind(c.sector.data()), c.named) << c.name;
  }
}

TEST(FatBootSector, TablePatternThresholds) {
  // Entries 2..127 of a FAT32 sector: 97 plausible ones pass, 96 do not.
  for (uint32_t plausible : {96u, 97u}) {
    std::vector<uint8_t> s(512, 0);
    for (uint32_t k = 2 + plausible; k < 128; ++k) PutLe32(s, 4 * k, 0x12345);
    EXPECT_EQ(IsFat32TablePattern(s.data()), plausible == 97) << plausible;
  }
  for (uint32_t plausible : {192u, 193u}) {
    std::vector<uint8_t> s(512, 0);
    for (uint32_t k = 2 + plausible; k < 256; ++k) PutLe16(s, 2 * k, 0x1234);
    EXPECT_EQ(IsFat16TablePattern(s.data()), plausible == 193) << plausible;
  }
}

TEST(FatBootSector, FirstFatBehindTheBootSector) {
  SparseImage image(400000);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  const std::vector<uint8_t> boot = Fat32BootSector();
  // Nothing behind the reserved sectors: free FAT entries alone do not make a FAT. (Read at a
  // FAT32 backup boot sector six sectors in, the first FAT's later sectors are all free.)
  EXPECT_EQ(HasPlausibleFirstFat(boot.data(), handle.Get(), 1000), 0u);
  image.WriteSector(1000 + 32, Fat32Table());
  EXPECT_EQ(HasPlausibleFirstFat(boot.data(), handle.Get(), 1000), 1u);
  // A damaged first FAT: the second one (one FAT sector further) is asked.
  image.WriteSector(5000 + 32 + 1, Fat32Table());
  EXPECT_EQ(HasPlausibleFirstFat(boot.data(), handle.Get(), 5000), 1u);
  EXPECT_EQ(HasPlausibleFirstFat(With(boot, 16, 1).data(), handle.Get(), 5000), 0u);
  // exFAT boot sectors are never FAT.
  std::vector<uint8_t> exfat = boot;
  std::memcpy(&exfat[3], "EXFAT   ", 8);
  EXPECT_EQ(HasPlausibleFirstFat(exfat.data(), handle.Get(), 1000), 0u);
  // FAT16: the first entry must be 0xFFF8.
  std::vector<uint8_t> fat16Table(512, 0);
  PutLe16(fat16Table, 0, 0xFFF8);
  PutLe16(fat16Table, 2, 0xFFFF);
  image.WriteSector(9000 + 4, fat16Table);
  EXPECT_EQ(HasPlausibleFirstFat(Fat16BootSector().data(), handle.Get(), 9000), 1u);
  PutLe16(fat16Table, 0, 0xFFF0);
  image.WriteSector(9000 + 4, fat16Table);
  EXPECT_EQ(HasPlausibleFirstFat(Fat16BootSector().data(), handle.Get(), 9000), 0u);
}

// A FAT32 volume record at sector 1000 of a sparse image, whose root directory (cluster 2) lies
// at sector 1034: reserved sectors and two FATs of one sector before it.
struct Fat32AtThousand {
  SparseImage image{400000};
  OwnedDiskHandle handle;
  VolumeRecord volume;
  static constexpr uint64_t kRoot = 1000 + 32 + 2;
  Fat32AtThousand() {
    EXPECT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    volume.startSector = 1000;
    volume.fsKind = kFsKindFat32;
    const std::vector<uint8_t> boot = Fat32BootSector();
    std::memcpy(volume.bootSector, boot.data(), 512);
  }
};

TEST(FatBootSector, LabelEntryAtTheHeadOfTheRoot) {
  Fat32AtThousand fat;
  SparseImage& image = fat.image;
  OwnedDiskHandle& handle = fat.handle;
  VolumeRecord& volume = fat.volume;
  const uint64_t root = Fat32AtThousand::kRoot;
  std::vector<uint8_t> dir(512, 0);
  // A long-name entry first: its attributes 0x0F include the label bit, but it is no label.
  dir[0] = 0x41;
  dir[1] = 'p';
  dir[11] = 0x0F;
  image.WriteSector(root, dir);
  EXPECT_EQ(ReadFatVolumeLabel(volume, handle.Get()), 0u);
  EXPECT_TRUE(volume.label.empty());
  std::memcpy(dir.data(), "MY LABEL   ", 11);
  dir[11] = 0x08;
  image.WriteSector(root, dir);
  EXPECT_EQ(ReadFatVolumeLabel(volume, handle.Get()), 1u);
  EXPECT_EQ(volume.label, u"MY LABEL");
  // FAT16 reads the fixed root region after the FATs.
  VolumeRecord fat16;
  fat16.startSector = 20000;
  fat16.fsKind = kFsKindFat16;
  const std::vector<uint8_t> boot16 = Fat16BootSector();
  std::memcpy(fat16.bootSector, boot16.data(), 512);
  std::memcpy(dir.data(), "OLD DISK   ", 11);
  image.WriteSector(20000 + 4 + 2, dir);
  EXPECT_EQ(ReadFatVolumeLabel(fat16, handle.Get()), 1u);
  EXPECT_EQ(fat16.label, u"OLD DISK");
}

// A label's bytes above 0x7F are decoded by the "AnsiCodePage" setting (windows-1252 when unset).
TEST(FatBootSector, LabelsInLegacyCodePages) {
  Fat32AtThousand fat;
  struct Case {
    const char16_t* codePage;
    const char* label11;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"", "FOTOS \xC9T\xC9  ", u"FOTOS \u00C9T\u00C9"},
      {u"CP437", "FOTOS \x90T\x90  ", u"FOTOS \u00C9T\u00C9"},
      {u"GBK", "\xD5\xD5\xC6\xAC 2021  ", u"\u7167\u7247 2021"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.codePage));
    ResetConfigStore();
    if (*c.codePage) SetBaseCfgValue(u"AnsiCodePage", c.codePage);
    std::vector<uint8_t> dir(512, 0);
    std::memcpy(dir.data(), c.label11, 11);
    dir[11] = 0x08;
    fat.image.WriteSector(Fat32AtThousand::kRoot, dir);
    fat.volume.label.clear();
    EXPECT_EQ(ReadFatVolumeLabel(fat.volume, fat.handle.Get()), 1u);
    EXPECT_EQ(fat.volume.label, c.expected);
  }
  ResetConfigStore();
}

TEST(FatBootSector, PartitionRecordWithFreeSpace) {
  AddLanguageLine(u"LocalDisk:Local Disk");
  SetLanguageLoaded(true);
  SparseImage image(400000);
  image.WriteSector(1000 + 32, Fat32Table());
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  VolumeRecord disk;
  disk.name = u"Disk model";
  disk.deviceKind = kDeviceKindDisk;
  VolumeRecord out;
  const std::vector<uint8_t> boot = Fat32BootSector();
  EXPECT_EQ(MakeFatPartitionRecord(out, boot.data(), disk, handle.Get(), 1000, 250000), 1u);
  EXPECT_EQ(out.startSector, 1000u);
  EXPECT_EQ(out.sectorCount, 250000u);  // the table entry is smaller than the volume
  EXPECT_EQ(out.fsKind, kFsKindFat32);
  EXPECT_EQ(out.deviceKind, kDeviceKindPartition);
  EXPECT_EQ(out.devicePath, image.Path());
  EXPECT_EQ(out.name, u"Local Disk");
  EXPECT_EQ(out.freeSectors, 250000u);  // never more than the record holds
  VolumeRecord whole;
  EXPECT_EQ(MakeFatPartitionRecord(whole, boot.data(), disk, handle.Get(), 1000, 400000), 1u);
  EXPECT_EQ(whole.sectorCount, 300000u);
  // (300,000 - 34 sectors before cluster 2) / 8 = 37,495 clusters, of which 2, 3 and 4 are in use;
  // the reserved sectors and the FATs are not free space.
  EXPECT_EQ(whole.freeSectors, (37495u - 3) * 8);

  VolumeRecord fromBoot;
  EXPECT_EQ(MakeFatVolumeFromBootSector(fromBoot, Fat16BootSector().data(), handle.Get(), 7000), 1u);
  EXPECT_EQ(fromBoot.fsKind, kFsKindFat16);
  EXPECT_EQ(fromBoot.sectorCount, 204800u);
  EXPECT_EQ(fromBoot.startSector, 7000u);
  ClearLanguageTable();
}

TEST(FatBootSector, SectorCountFromEitherFieldIn512ByteSectors) {
  struct Case {
    const char* name;
    uint16_t bytesPerSector;
    uint16_t total16;
    uint32_t total32;
    uint64_t sectors;
  };
  const Case cases[] = {
      {"32-bit field", 512, 0, 204800, 204800},
      {"16-bit field of a small volume", 512, 4096, 0, 4096},
      {"16-bit field wins when both are set", 512, 4096, 204800, 4096},
      {"2048-byte sectors", 2048, 0, 51200, 204800},
      {"4096-byte sectors, 16-bit field", 4096, 1000, 0, 8000},
  };
  SparseImage image(1000);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  VolumeRecord disk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> boot = Fat16BootSector();
    PutLe16(boot, 11, c.bytesPerSector);
    PutLe16(boot, 19, c.total16);
    PutLe32(boot, 32, c.total32);
    VolumeRecord volume;
    MakeFatVolumeFromBootSector(volume, boot.data(), handle.Get(), 0);
    EXPECT_EQ(volume.sectorCount, c.sectors);
    VolumeRecord partition;
    MakeFatPartitionRecord(partition, boot.data(), disk, handle.Get(), 0, 1u << 30);
    EXPECT_EQ(partition.sectorCount, c.sectors);
  }
}
