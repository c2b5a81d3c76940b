// The NTFS boot-sector test (raw sectors and named volumes), the MFT check, the volume label of
// $Volume and the partition record, on hand-built boot sectors, on boot sectors made by Windows
// (512- and 4096-byte sectors, 4 KiB to 128 KiB clusters) and on mkntfs volumes of several sector
// sizes cross-checked with ntfsinfo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "support/BootSectors.h"
#include "support/NtfsFixtures.h"
#include "support/SparseImage.h"

namespace {

// Writes records 1..selfNumbered - 1 (of recordBytes) of an MFT whose first record is at mftLba
// with their own numbers (record 0's number is 0 in an empty sector anyway).
void WriteSelfNumbered(SparseImage& image, uint64_t mftLba, uint32_t selfNumbered, uint32_t recordBytes = 1024) {
  for (uint32_t i = 1; i < selfNumbered; ++i) {
    std::vector<uint8_t> sector(512, 0);
    PutLe32(sector, 0x2C, i);
    image.WriteSector(mftLba + recordBytes / 512 * i, sector);
  }
}

// The $Volume record (3) of the MFT at mftLba with a resident $VOLUME_NAME of the given value.
void WriteVolumeRecord(SparseImage& image, uint64_t mftLba, const std::u16string& volumeName) {
  std::vector<uint8_t> record(1024, 0);
  std::memcpy(record.data(), "FILE", 4);
  PutLe16(record, 0x04, 0x30);  // update sequence array
  PutLe16(record, 0x06, 3);
  PutLe16(record, 0x30, 0x0007);
  PutLe16(record, 0x14, 0x38);
  PutLe32(record, 0x2C, 3);
  const uint32_t valueLength = static_cast<uint32_t>(volumeName.size() * 2);
  const uint32_t attrLength = (0x18 + valueLength + 7) / 8 * 8;
  PutLe32(record, 0x38, 0x60);
  PutLe32(record, 0x3C, attrLength);
  PutLe32(record, 0x38 + 0x10, valueLength);
  PutLe16(record, 0x38 + 0x14, 0x18);
  for (size_t i = 0; i < volumeName.size(); ++i) PutLe16(record, 0x38 + 0x18 + 2 * i, volumeName[i]);
  PutLe32(record, 0x38 + attrLength, 0xFFFFFFFF);
  PutLe32(record, 0x18, 0x38 + attrLength + 8);
  PutLe32(record, 0x1C, 1024);
  // The last word of each sector moves into the update sequence array; the check value takes its
  // place, as on disk.
  for (uint32_t i = 0; i < 2; ++i) {
    const size_t tail = 512 * (i + 1) - 2;
    record[0x32 + 2 * i] = record[tail];
    record[0x33 + 2 * i] = record[tail + 1];
    PutLe16(record, tail, 0x0007);
  }
  image.WriteBytes((mftLba + 6) * 512, record.data(), record.size());
}

// The MFT of the test boot sector (NtfsBootSector) of a volume at start.
void WriteMft(SparseImage& image, uint64_t start, uint32_t selfNumbered, const std::u16string& volumeName = {}) {
  const uint64_t mft = start + kTestNtfsMftCluster * kTestNtfsSpc;
  WriteSelfNumbered(image, mft, selfNumbered);
  if (!volumeName.empty()) WriteVolumeRecord(image, mft, volumeName);
}

std::vector<uint8_t> ReadDiskSector(const DiskHandle& handle, uint64_t lba) {
  std::vector<uint8_t> sector(512, 0);
  EXPECT_TRUE(ReadSectors(handle, sector.data(), lba, 1)) << lba;
  return sector;
}

std::string BootTestData(const std::string& relative) {
  const std::string path = std::string(UNEARTH_TESTDATA_DIR) + "/" + relative;
  return std::filesystem::exists(path) ? path : std::string();
}

// The number after "key: " in ntfsinfo's output; 0 when it is missing.
uint64_t InfoNumber(const std::string& info, const std::string& key) {
  const size_t at = info.find(key + ": ");
  return at == std::string::npos ? 0 : std::strtoull(info.c_str() + at + key.size() + 2, nullptr, 10);
}
std::string InfoText(const std::string& info, const std::string& key) {
  const size_t at = info.find(key + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return info.substr(from, info.find('\n', from) - from);
}

}  // namespace

TEST(NtfsBootSector, RawSectorTest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    bool ntfs;
  };
  auto with = [](size_t at, uint8_t value) {
    std::vector<uint8_t> s = NtfsBootSector();
    s[at] = value;
    return s;
  };
  const Case cases[] = {
      // The geometry fields say nothing about the volume: any of them passes.
      {"Windows geometry", NtfsBootSector(), true},
      {"255 heads, 32 sectors per track", NtfsBootSector(32, 255), true},
      {"geometry 0 (Linux-made)", NtfsBootSector(0, 0), true},
      {"other geometry", NtfsBootSector(32, 64), true},
      {"media 0xF0", with(0x15, 0xF0), false},
      {"3 sectors per cluster", with(0x0D, 3), false},
      {"0 sectors per cluster", with(0x0D, 0), false},
      // Clusters up to 2 MiB (Windows formats them): a byte above 0x80 is 2^(256 - v) sectors.
      {"sectors per cluster 0xF8 (128 KiB clusters)", with(0x0D, 0xF8), true},
      {"sectors per cluster 0xF4 (2 MiB clusters)", with(0x0D, 0xF4), true},
      {"sectors per cluster 0xF3 (4 MiB clusters)", with(0x0D, 0xF3), false},
      {"4096 bytes per sector, 0xF7 (2 MiB clusters)",
       [] { auto s = NtfsBootSector(); PutLe16(s, 0x0B, 4096); s[0x0D] = 0xF7; s[0x40] = 0xF4; return s; }(), true},
      {"4096 bytes per sector, 0xF6 (4 MiB clusters)",
       [] { auto s = NtfsBootSector(); PutLe16(s, 0x0B, 4096); s[0x0D] = 0xF6; s[0x40] = 0xF4; return s; }(), false},
      {"sectors per cluster 0x81", with(0x0D, 0x81), false},
      {"bytes per sector 513", with(0x0B, 1), false},
      // Records are never smaller than a sector: 4096-byte sectors keep 4 KiB records.
      {"4096 bytes per sector, 1 KiB records", [] { auto s = NtfsBootSector(); PutLe16(s, 0x0B, 4096); return s; }(), false},
      {"4096 bytes per sector, 4 KiB records",
       [] { auto s = NtfsBootSector(); PutLe16(s, 0x0B, 4096); s[0x40] = 0xF4; return s; }(), true},
      {"4 KiB FILE records on 512-byte sectors", with(0x40, 0xF4), true},
      {"2 KiB FILE records", with(0x40, 0xF5), false},
      // Clusters under 1 KiB give their records as a count of clusters.
      {"records as 2 clusters of 512 bytes", [] { auto s = NtfsBootSector(); s[0x0D] = 1; s[0x40] = 2; return s; }(), true},
      {"records as 1 cluster of 1 KiB", [] { auto s = NtfsBootSector(); s[0x0D] = 2; s[0x40] = 1; return s; }(), true},
      {"records as 1 cluster of 512 bytes", [] { auto s = NtfsBootSector(); s[0x0D] = 1; s[0x40] = 1; return s; }(), false},
      {"records as 1 cluster of 4 KiB", with(0x40, 1), true},
      {"records as 2 clusters of 1 KiB", [] { auto s = NtfsBootSector(); s[0x0D] = 2; s[0x40] = 2; return s; }(), false},
      {"OEM NTFX", with(6, 'X'), false},
      {"no signature", with(511, 0), false},
      {"no jump", [] { auto s = NtfsBootSector(); s[0] = 0xE9; s[2] = 0; return s; }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNtfsBootSector(c.sector.data()), c.ntfs) << c.name;
}

TEST(NtfsBootSector, MftCheckNeedsMoreThan16SelfNumberedRecords) {
  for (uint32_t selfNumbered : {16u, 17u}) {
    SparseImage image(300000);
    WriteMft(image, 2048, selfNumbered);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    EXPECT_EQ(NtfsMftCheckAt(handle.Get(), NtfsBootSector().data(), 2048), selfNumbered == 17) << selfNumbered;
  }
  // A boot sector whose MFT position overflows is refused, not wrapped.
  std::vector<uint8_t> wild = NtfsBootSector();
  PutLe64(wild, 0x30, UINT64_MAX / 4);
  SparseImage image(1000);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  EXPECT_FALSE(NtfsMftCheckAt(handle.Get(), wild.data(), 2048));
}

// Every LBA of the system counts 512-byte sectors: the MFT position and the volume size scale by
// bytes per sector / 512, and a sectors-per-cluster byte above 0x80 means 2^(256 - v).
TEST(NtfsBootSector, GeometryInFiveHundredTwelveByteSectors) {
  struct Case {
    const char* name;
    uint16_t bytesPerSector;
    uint8_t spcByte;
    uint64_t storedSectors;
    uint64_t mftOffset;  // from the volume start, in 512-byte sectors; 0: no sensible geometry
    uint64_t volumeSectors;
  };
  const Case cases[] = {
      {"512-byte sectors, 8 per cluster", 512, 8, 204799, 32, 204799},
      {"1 KiB sectors, 4 per cluster", 1024, 4, 131071, 32, 262142},
      {"2 KiB sectors, 2 per cluster", 2048, 2, 65535, 32, 262140},
      {"4 KiB sectors, 1 per cluster", 4096, 1, 14335, 32, 114680},
      {"4 KiB sectors, 128 per cluster", 4096, 0x80, 1000, 4 * 128 * 8, 8000},
      {"512-byte sectors, 0xF8 (256 per cluster)", 512, 0xF8, 204799, 4 * 256, 204799},
      {"4 KiB sectors, 0xFC (16 per cluster)", 4096, 0xFC, 1000, 4 * 16 * 8, 8000},
      {"4 KiB sectors, 0xF4 (clusters above 2 MiB)", 4096, 0xF4, 1000, 0, 8000},
      {"3 sectors per cluster", 512, 3, 204799, 0, 204799},
      {"0 sectors per cluster", 512, 0, 204799, 0, 204799},
      {"8 KiB sectors", 8192, 1, 1000, 0, 0},
      {"513-byte sectors", 513, 8, 1000, 0, 0},
      {"a size that overflows 64 bits in 512-byte sectors", 4096, 1, UINT64_MAX / 4, 32, 0},
  };
  constexpr uint64_t kStart = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> boot = NtfsBootSector();
    PutLe16(boot, 0x0B, c.bytesPerSector);
    boot[0x0D] = c.spcByte;
    PutLe64(boot, 0x28, c.storedSectors);
    EXPECT_EQ(DecodeNtfsBoot(boot.data()).totalSectors, c.volumeSectors);

    SparseImage image(20000);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    VolumeRecord volume;
    EXPECT_EQ(NtfsRecordFromBoot(volume, boot.data(), handle.Get(), kStart), 1u);
    EXPECT_EQ(volume.sectorCount, c.volumeSectors);
    // Records where the stored numbers would put them unscaled are not the MFT, and no place is
    // when the geometry makes no sense.
    const uint64_t unscaled = kTestNtfsMftCluster * c.spcByte;
    if (unscaled != c.mftOffset || c.mftOffset == 0) {
      SparseImage wrong(20000);
      WriteSelfNumbered(wrong, kStart + unscaled, 40);
      OwnedDiskHandle wrongHandle;
      ASSERT_TRUE(OpenImageFile(wrong.Path(), wrongHandle.Get()));
      EXPECT_FALSE(NtfsMftCheckAt(wrongHandle.Get(), boot.data(), kStart));
    }
    if (c.mftOffset != 0) {
      WriteSelfNumbered(image, kStart + c.mftOffset, 40);
      EXPECT_TRUE(NtfsMftCheckAt(handle.Get(), boot.data(), kStart));
    }
  }
}

// Boot sectors written by Windows, with the values their publisher lists for them: the MFT and
// the volume end land where the volume's own sector size puts them.
TEST(NtfsBootSector, WindowsBootSectorsOfFiveHundredTwelveAndFourKibSectors) {
  struct Case {
    const char* file;
    bool ntfsBySystemRule;  // 1 or 4 KiB records, clusters up to 2 MiB
    uint64_t mftLba;        // MFT cluster x cluster bytes / 512
    uint64_t volumeSectors; // total sectors x bytes per sector / 512
    bool checkBackup;       // the image is small enough to hold the backup boot sector
  };
  const Case cases[] = {
      {"512.boot", true, 697002, 2091007, true},           // 512 B clusters: records as 0x02 clusters
      {"4k.boot", true, 786432 * 8, 124700671, false},     // 512 B sectors, 8 per cluster
      {"64k.boot", true, 49152 * 128, 67102719, false},    // 512 B sectors, 128 per cluster
      {"128k.boot", true, 24576 * 256, 67102719, false},   // sectors-per-cluster byte 0xF8
      {"4kn.boot", true, 4778 * 8, 14335 * 8, true},       // 4 KiB sectors and records, 1 head x 1 sector
  };
  constexpr uint64_t kStart = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = BootTestData(std::string("dfir_ntfs/test_data/") + c.file);
    if (path.empty()) GTEST_SKIP() << "dfir_ntfs test data absent";
    std::vector<uint8_t> boot(512);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    EXPECT_EQ(IsNtfsBootSector(boot.data()), c.ntfsBySystemRule);
    EXPECT_EQ(DecodeNtfsBoot(boot.data()).totalSectors, c.volumeSectors);

    SparseImage image(kStart + std::max(c.mftLba + 200, c.checkBackup ? c.volumeSectors + 1 : 0));
    WriteSelfNumbered(image, kStart + c.mftLba, 40, NtfsMftRecordBytes(boot.data()));
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    EXPECT_TRUE(NtfsMftCheckAt(handle.Get(), boot.data(), kStart));
    VolumeRecord volume;
    NtfsRecordFromBoot(volume, boot.data(), handle.Get(), kStart);
    EXPECT_EQ(volume.sectorCount, c.volumeSectors);
    if (c.checkBackup) {
      // A hit of the backup boot sector, the volume's last sector, finds the volume's start.
      VolumeRecord found;
      ASSERT_TRUE(MakePartitionFromBootSector(handle.Get(), boot.data(), kStart + c.volumeSectors, found));
      EXPECT_EQ(found.startSector, kStart);
      EXPECT_EQ(found.sectorCount, c.volumeSectors);
    }
  }
}

// mkntfs volumes of 512-, 1024- and 4096-byte sectors laid into a disk at 2048: size, backup boot
// sector, label and free space as ntfsinfo reads them. mkntfs makes FILE records of at least one
// sector: 4 KiB records on the volume of 4096-byte sectors.
TEST(NtfsBootSector, MkntfsVolumesOfEachSectorSizeMatchNtfsinfo) {
  if (!NtfsFixtures::HaveTool("mkntfs") || !NtfsFixtures::HaveTool("ntfsinfo") || !NtfsFixtures::HaveTool("ntfscp"))
    GTEST_SKIP() << "ntfs-3g tools absent";
  AddLanguageLine(u"LocalDisk:Local Disk");
  SetLanguageLoaded(true);
  constexpr uint64_t kStart = 2048;
  constexpr uint64_t kVolumeBytes = 64ull << 20;
  SparseImage work(1);  // a private folder for the volume files
  const std::string dir = std::filesystem::path(work.PathUtf8()).parent_path().string();
  std::string out;
  ASSERT_TRUE(NtfsFixtures::Run("head -c 1000000 /dev/urandom > '" + dir + "/data.bin'", out));
  for (uint32_t bytesPerSector : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(bytesPerSector);
    const std::string label = "Sect" + std::to_string(bytesPerSector);
    const std::string volumeFile = dir + "/" + label + ".img";
    ASSERT_TRUE(NtfsFixtures::Run("truncate -s " + std::to_string(kVolumeBytes) + " '" + volumeFile +
                                      "' && mkntfs -F -f -q -s " + std::to_string(bytesPerSector) +
                                      " -c 4096 -H 255 -S 63 -L " + label + " '" + volumeFile +
                                      "' > /dev/null 2>&1 && ntfscp '" + volumeFile + "' '" + dir +
                                      "/data.bin' /data.bin > /dev/null 2>&1",
                                  out));
    std::string info;
    ASSERT_TRUE(NtfsFixtures::Run("ntfsinfo -m '" + volumeFile + "' 2>/dev/null", info));
    ASSERT_EQ(InfoNumber(info, "Sector Size"), bytesPerSector);
    const uint64_t spc = InfoNumber(info, "Cluster Size") / 512;
    const uint64_t clusters = InfoNumber(info, "Volume Size in Clusters");
    const uint64_t freeClusters = InfoNumber(info, "Free Clusters");
    ASSERT_NE(clusters, 0u);

    SparseImage disk(kStart + kVolumeBytes / 512 + 64);
    disk.WriteFileAt(kStart, volumeFile);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(disk.Path(), handle.Get()));
    const std::vector<uint8_t> boot = ReadDiskSector(handle.Get(), kStart);
    EXPECT_TRUE(IsNtfsBootSector(boot.data()));
    // mkntfs keeps the last sector of the volume for the backup boot sector, just past the count.
    const uint64_t volumeSectors = kVolumeBytes / 512 - bytesPerSector / 512;
    EXPECT_EQ(DecodeNtfsBoot(boot.data()).totalSectors, volumeSectors);
    EXPECT_EQ(ReadDiskSector(handle.Get(), kStart + volumeSectors), boot);

    EXPECT_TRUE(NtfsMftCheckAt(handle.Get(), boot.data(), kStart));
    VolumeRecord diskRecord;
    diskRecord.freeSectors = 99;
    VolumeRecord part;
    EXPECT_EQ(NtfsPartitionInfo(part, boot.data(), diskRecord, handle.Get(), kStart, UINT64_MAX), 1u);
    EXPECT_EQ(part.sectorCount, volumeSectors);
    EXPECT_EQ(Utf16ToUtf8(part.label), InfoText(info, "Volume Name"));
    EXPECT_EQ(part.freeSectors, freeClusters * spc);

    // A table entry that cuts the volume short keeps the used sectors and loses free ones.
    const uint64_t cut = volumeSectors / 2;
    EXPECT_EQ(NtfsPartitionInfo(part, boot.data(), diskRecord, handle.Get(), kStart, cut), 1u);
    EXPECT_EQ(part.sectorCount, cut);
    EXPECT_EQ(part.freeSectors, cut - (clusters - freeClusters) * spc);

    // The deep scan's hit on the backup boot sector rebuilds the same volume.
    VolumeRecord found;
    ASSERT_TRUE(MakePartitionFromBootSector(handle.Get(), boot.data(), kStart + volumeSectors, found));
    EXPECT_EQ(found.startSector, kStart);
    EXPECT_EQ(found.sectorCount, volumeSectors);
    EXPECT_EQ(Utf16ToUtf8(found.label), label);
  }
  ClearLanguageTable();
}

TEST(NtfsBootSector, PartitionRecordIsCappedByItsTableEntry) {
  AddLanguageLine(u"LocalDisk:Local Disk");
  SetLanguageLoaded(true);
  SparseImage image(3000000);
  WriteMft(image, 2048, 40);
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  VolumeRecord disk;
  disk.name = u"Disk model";
  disk.diskNumber = 2;
  disk.deviceKind = kDeviceKindDisk;
  disk.freeSectors = 777;
  VolumeRecord out;
  const std::vector<uint8_t> boot = NtfsBootSector(63, 255, 2000000);
  EXPECT_EQ(NtfsPartitionInfo(out, boot.data(), disk, handle.Get(), 2048, 1000000), 1u);
  EXPECT_EQ(out.startSector, 2048u);
  EXPECT_EQ(out.sectorCount, 1000000u);
  EXPECT_EQ(out.fsKind, kFsKindNtfs);
  EXPECT_EQ(out.fsName, u"NTFS");
  EXPECT_EQ(out.deviceKind, kDeviceKindPartition);
  EXPECT_EQ(out.devicePath, image.Path());
  EXPECT_EQ(out.diskNumber, 2u);
  EXPECT_EQ(out.label, u"Local Disk");  // no $Volume record
  EXPECT_EQ(out.name, FormatPartitionCaption(out));
  EXPECT_EQ(out.freeSectors, 0u);  // no $Bitmap record: no free space, not the disk's figure
  EXPECT_EQ(std::memcmp(out.bootSector, boot.data(), 512), 0);

  VolumeRecord fromBoot;
  EXPECT_EQ(NtfsRecordFromBoot(fromBoot, boot.data(), handle.Get(), 2048), 1u);
  EXPECT_EQ(fromBoot.sectorCount, 2000000u);
  EXPECT_EQ(fromBoot.deviceKind, 0u);
  EXPECT_TRUE(fromBoot.label.empty());
  ClearLanguageTable();
}

TEST(NtfsBootSector, VolumeLabelFromVolumeRecord) {
  struct Case {
    std::u16string name;
    std::u16string label;
  };
  const std::u16string longName(300, u'L');
  const Case cases[] = {{u"Backup", u"Backup"},
                        {longName, std::u16string(259, u'L')},
                        {std::u16string(u"Ab\0cd", 5), u"Ab"}};
  for (const Case& c : cases) {
    SparseImage image(300000);
    WriteMft(image, 2048, 40, c.name);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    VolumeRecord volume;
    EXPECT_EQ(NtfsRecordFromBoot(volume, NtfsBootSector().data(), handle.Get(), 2048), 1u);
    EXPECT_EQ(volume.label, c.label);
  }

  // Damaged records give no label and leave the one the record had. A record torn after its first
  // sector (the second sector's last word is not the update sequence number) gives a label that
  // lies in the first sector, and none that reaches into the second.
  const uint64_t volumeRecord = (2048 + kTestNtfsMftCluster * kTestNtfsSpc + 6) * 512;
  const uint64_t attr = volumeRecord + 0x38;
  struct Damage {
    const char* name;
    uint64_t at;
    std::vector<uint8_t> bytes;
    std::u16string label = u"Backup";
    std::u16string read = u"Before";
  };
  const Damage damages[] = {
      {"no FILE magic", volumeRecord, {'B', 'A', 'A', 'D'}},
      {"value longer than its attribute", attr + 0x10, {0x00, 0x02, 0x00, 0x00}},
      {"value offset past its attribute", attr + 0x14, {0xF0, 0x00}},
      {"non-resident $VOLUME_NAME", attr + 8, {1}},
      {"attribute length 0", attr + 4, {0, 0, 0, 0}},
      {"attribute longer than the record", attr + 4, {0x00, 0x08, 0x00, 0x00}},
      {"another attribute type", attr, {0x70}},
      {"torn after the label's sector", volumeRecord + 1022, {0x99, 0x99}, u"Short", u"Short"},
      {"torn inside the label", volumeRecord + 1022, {0x99, 0x99}, std::u16string(250, u'T')},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    SparseImage image(300000);
    WriteMft(image, 2048, 40, d.label);
    image.WriteBytes(d.at, d.bytes.data(), d.bytes.size());
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
    VolumeRecord volume;
    volume.startSector = 2048;
    volume.label = u"Before";
    const std::vector<uint8_t> boot = NtfsBootSector();
    std::memcpy(volume.bootSector, boot.data(), 512);
    EXPECT_EQ(ReadNtfsVolumeLabel(handle.Get(), volume), d.read != u"Before");
    EXPECT_EQ(volume.label, d.read);
  }
}
