// Partition tables and structure sectors laid out sector by sector in sparse images: the table
// entry rule, the floor and gap rules, MBR order, EBR placement and the bounds of the chain walk,
// GPT order, unallocated regions, and partitions from table hits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/FileSystemOpener.h"
#include "DiskAccess/PartitionTable.h"
#include "support/BootSectors.h"
#include "support/SparseImage.h"

namespace {

struct Entry {
  uint8_t status = 0;
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t count = 0;
};

std::vector<uint8_t> Blank() { return std::vector<uint8_t>(512, 0); }

// A table sector with boot code (so its first word is not 0) and the given entries.
std::vector<uint8_t> TableSector(std::vector<Entry> entries, bool bootCode = true) {
  std::vector<uint8_t> s = Blank();
  if (bootCode) s[0] = 0xFA;
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    const size_t at = 446 + 16 * i;
    s[at] = entries[i].status;
    s[at + 4] = entries[i].type;
    PutLe32(s, at + 8, entries[i].start);
    PutLe32(s, at + 12, entries[i].count);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// A sector with only the boot signature and a non-zero first word: a partition area that has a
// boot sector of no known file system.
std::vector<uint8_t> SignedSector() {
  std::vector<uint8_t> s = Blank();
  s[0] = 0xEB;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

VolumeRecord DiskOf(const SparseImage& image, uint64_t sectors) {
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = image.Path();
  disk.sectorCount = sectors;
  disk.diskSectors = sectors;
  return disk;
}

VolumeList RangeOf(const VolumeRecord& disk, uint64_t start, uint64_t count) {
  VolumeRecord range = disk;
  range.deviceKind = kDeviceKindRegion;
  range.startSector = start;
  range.sectorCount = count;
  VolumeList list;
  list.push_back(std::move(range));
  return list;
}

struct Row {
  uint64_t start;
  uint64_t count;
  uint32_t deviceKind;
};

std::vector<Row> RowsOf(const VolumeList& list) {
  std::vector<Row> rows;
  for (const VolumeRecord& r : list) rows.push_back({r.startSector, r.sectorCount, r.deviceKind});
  return rows;
}

std::string Describe(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& r : rows) {
    text += "\n  " + std::to_string(r.start) + " +" + std::to_string(r.count) + " kind " +
            std::to_string(r.deviceKind);
  }
  return text;
}

::testing::AssertionResult SameRows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    same = actual[i].start == expected[i].start && actual[i].count == expected[i].count &&
           actual[i].deviceKind == expected[i].deviceKind;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "records:" << Describe(actual) << "\nexpected:" << Describe(expected);
}

// Reads the table of the image's disk with the whole disk as the known range.
std::vector<Row> ReadTable(const SparseImage& image, uint64_t sectors, bool* ok = nullptr) {
  const VolumeRecord disk = DiskOf(image, sectors);
  VolumeList known = RangeOf(disk, 0, sectors);
  VolumeList partitions;
  const bool read = GetDiskPartitions(disk, partitions, known);
  if (ok) *ok = read;
  return RowsOf(partitions);
}

constexpr uint32_t kPart = kDeviceKindPartition;
constexpr uint32_t kRegion = kDeviceKindRegion;

// What run traces.
std::string TraceOf(const std::function<void()>& run) {
  const std::string trace =
      (std::filesystem::temp_directory_path() / ("opener-claims-" + std::to_string(::getpid()) + ".txt")).string();
  std::filesystem::remove(trace);
  ::setenv("UNEARTH_TRACE", trace.c_str(), 1);
  run();
  ::unsetenv("UNEARTH_TRACE");
  std::ifstream in(trace);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(trace);
  return text;
}

}  // namespace

TEST(StructureSector, ClassifiesByTheBytesAlone) {
  std::vector<uint8_t> zeroWord = TableSector({{0, 0x07, 2048, 204800}}, false);
  std::vector<uint8_t> ntfsWithTable = NtfsBootSector();
  std::memcpy(&ntfsWithTable[446], &TableSector({{0x80, 0x07, 2048, 204800}})[446], 64);
  std::vector<uint8_t> fileRecord = Blank();
  std::memcpy(fileRecord.data(), "FILE", 4);
  PutLe16(fileRecord, 0x14, 0x38);
  PutLe32(fileRecord, 0x18, 0x1A8);
  PutLe32(fileRecord, 0x1C, 0x400);
  PutLe32(fileRecord, 0x38, 0x10);
  std::vector<uint8_t> oldFileRecord = fileRecord;
  PutLe16(oldFileRecord, 0x14, 0x30);
  std::vector<uint8_t> indx = Blank();
  std::memcpy(indx.data(), "INDX", 4);
  std::vector<uint8_t> gpt = Blank();
  std::memcpy(gpt.data(), "EFI PART", 8);

  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    uint64_t lba;
    StructureCode kind;
  };
  const std::vector<Case> cases = {
      {"zero sector with signature", [] { auto s = Blank(); s[510] = 0x55; s[511] = 0xAA; return s; }(), 7,
       kStructureNone},
      {"table whose boot code starts with zeros", zeroWord, 0, kStructureNone},
      {"table at LBA 0", TableSector({{0, 0x0C, 2048, 102400}}), 0, kStructureMbr},
      {"table elsewhere", TableSector({{0, 0x0C, 2048, 102400}}), 5000, kStructureEbr},
      {"table whose only entry is under the floor", TableSector({{0, 0x0C, 2048, 102399}}), 5000,
       kStructureNone},
      {"NTFS boot sector", NtfsBootSector(), 63, kStructureNtfsBoot},
      {"NTFS boot sector with a table entry", ntfsWithTable, 63, kStructureEbr},
      {"NTFS boot sector with a table entry at 0", ntfsWithTable, 0, kStructureMbr},
      {"FAT16 boot sector", Fat16BootSector(), 63, kStructureFat16Boot},
      {"FAT32 boot sector", Fat32BootSector(), 63, kStructureFat32Boot},
      {"exFAT boot sector", ExfatBootSector(), 63, kStructureExfatBoot},
      {"signature only", SignedSector(), 63, kStructureNone},
      {"FILE record", fileRecord, 900, kStructureFileRecord},
      {"FILE record of the pre-XP layout", oldFileRecord, 900, kStructureNone},
      {"INDX block", indx, 900, kStructureIndx},
      {"GPT header at LBA 1", gpt, 1, kStructureGptHeader},
      {"GPT header text elsewhere", gpt, 2, kStructureNone},
  };
  for (const Case& c : cases) {
    StructureCode kind = kStructureFatDir;
    EXPECT_EQ(MatchFsStructureSector(c.sector.data(), c.lba, kind), c.kind != kStructureNone) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
}

// A damaged boot sector can pass two file systems' tests: the table's order decides, as it always
// has, and the claim not taken is traced.
TEST(FileSystemOpeners, OfTwoClaimsOnABootSectorTheFirstRowWinsAndTheOtherIsTraced) {
  std::vector<uint8_t> both = Fat16BootSector();
  std::memcpy(&both[3], "NTFS    ", 8);
  both[0x40] = 0xF6;  // 1024-byte FILE records
  uint32_t kind = kFsKindNone;
  const FileSystemOpener* named = nullptr;
  StructureCode found = kStructureNone;
  StructureCode fatAlone = kStructureNone;
  const std::string text = TraceOf([&] {
    named = OpenerOfNamedBoot(both.data(), kind);
    found = BootSectorHitType(both.data());
    fatAlone = BootSectorHitType(Fat16BootSector().data());
  });

  ASSERT_NE(named, nullptr);
  EXPECT_EQ(kind, kFsKindNtfs);
  EXPECT_EQ(found, kStructureNtfsBoot);
  EXPECT_EQ(fatAlone, kStructureFat16Boot);
  // One line for each test that saw both claims; a sector of one file system is traced nothing.
  EXPECT_EQ(text,
            "Boot sector claimed by NTFS and by FAT (named volume): NTFS taken\n"
            "Boot sector claimed by NTFS and by FAT (found sector): NTFS taken\n");
}

// A FAT32 boot sector that also passes the NTFS test: a 1000-sector NTFS volume whose MFT lies at
// its sector 128, and a FAT volume whose first FAT lies at its sector 32. Each file system's own
// structures are laid where a case wants that file system to confirm the sector, as the volume's
// first sector or as its backup copy (NTFS: just past the volume; FAT: 6 sectors in).
TEST(FileSystemOpeners, OfTwoConfirmedVolumesTheFirstSectorBeatsTheBackupCopyAndTheOtherIsTraced) {
  constexpr uint64_t kNtfsSectors = 1000;
  constexpr uint64_t kHit = 5000;
  std::vector<uint8_t> both = Fat32BootSector();
  std::memcpy(&both[3], "NTFS    ", 8);
  PutLe64(both, 0x28, kNtfsSectors);
  PutLe64(both, 0x30, 16);  // MFT cluster: 8 sectors per cluster
  both[0x40] = 0xF6;        // 1024-byte FILE records
  uint32_t claims = 0;
  for (const FileSystemOpener& row : ListFileSystemOpeners()) claims += ClaimsBootSector(row, both.data()) ? 1 : 0;
  ASSERT_EQ(claims, 2u);

  const auto layMft = [](SparseImage& image, uint64_t start) {
    for (uint32_t i = 0; i < 32; ++i) {
      std::vector<uint8_t> record = Blank();
      PutLe32(record, 0x2C, i);
      image.WriteSector(start + 128 + 2 * i, record);
    }
  };
  const auto layFat = [](SparseImage& image, uint64_t start) {
    std::vector<uint8_t> fat = Blank();
    PutLe32(fat, 0, 0x0FFFFFF8);
    image.WriteSector(start + 32, fat);
  };
  struct Case {
    const char* name;
    std::optional<int64_t> ntfsStart;  // relative to the hit
    std::optional<int64_t> fatStart;
    uint32_t kind;
    int64_t start;
    const char* trace;
  };
  const int64_t ntfsBackup = -static_cast<int64_t>(kNtfsSectors);
  const Case cases[] = {
      {"both at the sector", 0, 0, kFsKindNtfs, 0,
       "Volume confirmed by NTFS and by FAT (first sector, first sector): NTFS taken\n"},
      {"FAT at the sector, NTFS through its backup", ntfsBackup, 0, kFsKindFat32, 0,
       "Volume confirmed by FAT and by NTFS (first sector, backup copy): FAT taken\n"},
      {"both through their backups", ntfsBackup, -6, kFsKindNtfs, ntfsBackup,
       "Volume confirmed by NTFS and by FAT (backup copy, backup copy): NTFS taken\n"},
      {"FAT alone", std::nullopt, -6, kFsKindFat32, -6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseImage image(8000);
    if (c.ntfsStart) layMft(image, kHit + *c.ntfsStart);
    if (c.fatStart) layFat(image, kHit + *c.fatStart);
    OwnedDiskHandle handle;
    ASSERT_TRUE(OpenVolumeDevice(DiskOf(image, 8000), handle.Get()));
    VolumeRecord record;
    bool made = false;
    const std::string text = TraceOf([&] { made = MakePartitionFromBootSector(handle.Get(), both.data(), kHit, record); });
    ASSERT_TRUE(made);
    EXPECT_EQ(record.fsKind, c.kind);
    EXPECT_EQ(record.startSector, kHit + c.start);
    EXPECT_EQ(text, c.trace);
  }
}

TEST(TableEntryRule, AcceptsOnlyPlausibleEntries) {
  struct Case {
    TableEntry entry;
    bool accepted;
  };
  const Case cases[] = {
      {{0x00, 0x07, 2048, 102400}, true},
      {{0x80, 0x0C, 2048, 102400}, true},
      {{0x00, 0xEE, 1, 1000000}, true},
      {{0x00, 0x0F, 2048, 102400}, true},   // extended entries pass too
      {{0x00, 0x07, 2048, 102399}, false},  // under the floor
      {{0x00, 0x00, 2048, 102400}, false},
      {{0x00, 0x07, 0, 102400}, false},
      {{0x00, 0x1D, 2048, 102400}, false},
      {{0x00, 0x83, 2048, 102400}, false},
      {{0x01, 0x07, 2048, 102400}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAcceptedTableEntry(c.entry), c.accepted)
        << "status " << int(c.entry.status) << " type " << int(c.entry.type) << " count " << c.entry.count;
  }
}

TEST(DiskPartitions, RefusesDisksWithoutAUsableTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> mbr;
  };
  std::vector<uint8_t> unsigned_ = TableSector({{0, 0x07, 2048, 204800}});
  unsigned_[511] = 0;
  const Case cases[] = {
      {"dynamic disk", TableSector({{0, 0x42, 63, 204800}})},
      {"empty first entry", TableSector({{}, {0, 0x07, 2048, 204800}})},
      {"first entry at 0", TableSector({{0, 0x07, 0, 204800}})},
      {"no signature", unsigned_},
  };
  for (const Case& c : cases) {
    SparseImage image(400000);
    image.WriteSector(0, c.mbr);
    bool ok = true;
    EXPECT_TRUE(ReadTable(image, 400000, &ok).empty()) << c.name;
    EXPECT_FALSE(ok) << c.name;
  }
}

TEST(DiskPartitions, FloorOfTheOnlyEntry) {
  {
    SparseImage image(400000);
    image.WriteSector(0, TableSector({{0, 0x07, 2048, 102399}}));
    image.WriteSector(2048, SignedSector());
    EXPECT_TRUE(SameRows(ReadTable(image, 400000), std::vector<Row>{{0, 400000, kRegion}}));
  }
  // Under the floor, a partition whose file system is recognised is listed all the same (the
  // test boot sectors describe volumes larger than the entry: the entry caps them).
  for (const std::vector<uint8_t>& boot : {Fat16BootSector(), Fat32BootSector(), ExfatBootSector(), NtfsBootSector()}) {
    SparseImage image(400000);
    image.WriteSector(0, TableSector({{0, 0x0E, 2048, 61440}}));
    image.WriteSector(2048, boot);
    EXPECT_TRUE(SameRows(ReadTable(image, 400000), std::vector<Row>{{2048, 61440, kPart}, {63488, 336512, kRegion}}));
  }
  {
    SparseImage image(400000);
    image.WriteSector(0, TableSector({{0, 0x07, 2048, 102400}}));
    image.WriteSector(2048, SignedSector());
    EXPECT_TRUE(SameRows(ReadTable(image, 400000), std::vector<Row>{{2048, 102400, kPart}, {104448, 295552, kRegion}}));
  }
}

TEST(DiskPartitions, GapsLongerThanTheFloorAreProbed) {
  for (uint32_t gap : {102400u, 102401u}) {
    SparseImage image(600000);
    const uint32_t second = 2048 + 102400 + gap;
    image.WriteSector(0, TableSector({{0, 0x07, 2048, 102400}, {0, 0x07, second, 102400}}));
    image.WriteSector(2048, SignedSector());
    image.WriteSector(104448, SignedSector());  // where a lost partition would start
    image.WriteSector(second, SignedSector());
    const uint64_t tailStart = second + 102400;
    std::vector<Row> expected = {{2048, 102400, kPart}};
    if (gap > 102400) expected.push_back({104448, gap, kPart});
    expected.push_back({second, 102400, kPart});
    expected.push_back({tailStart, 600000 - tailStart, kRegion});
    EXPECT_TRUE(SameRows(ReadTable(image, 600000), expected)) << "gap " << gap;
  }
}

TEST(DiskPartitions, MbrOutputIsSortedAndOverlapsInventNoGap) {
  // The third entry lies before the second. It must not pull the running end back to 206,848, or
  // the 193,152 sectors up to the fourth entry would be probed as a lost partition lying over the
  // second one.
  SparseImage image(600000);
  image.WriteSector(0, TableSector({{0, 0x07, 2048, 102400},
                                    {0, 0x07, 206848, 102400},
                                    {0, 0x07, 104448, 102400},
                                    {0, 0x07, 400000, 102400}}));
  for (uint64_t lba : {2048u, 104448u, 206848u, 400000u}) image.WriteSector(lba, SignedSector());
  EXPECT_TRUE(SameRows(ReadTable(image, 600000), std::vector<Row>{{2048, 102400, kPart},
                                                                  {104448, 102400, kPart},
                                                                  {206848, 102400, kPart},
                                                                  {400000, 102400, kPart}}));
}

TEST(DiskPartitions, PartitionsOutsideTheKnownRangesAreDropped) {
  SparseImage image(2000000);
  image.WriteSector(0, TableSector({{0, 0x07, 2048, 200000}, {0, 0x07, 1200000, 200000}}));
  const VolumeRecord disk = DiskOf(image, 2000000);
  VolumeList known = RangeOf(disk, 0, 1000000);
  VolumeList partitions;
  ASSERT_TRUE(GetDiskPartitions(disk, partitions, known));
  EXPECT_TRUE(SameRows(RowsOf(partitions), std::vector<Row>{{2048, 200000, kRegion}, {202048, 797952, kRegion}}));
  EXPECT_EQ(partitions[0].devicePath, image.Path());
}

// An image cut inside its last partition: the partition is listed when its file system is
// recognised, with what lies past the end counted; without one it stays out, as before.
TEST(DiskPartitions, APartitionRunningPastTheDeviceEndIsListedCutShort) {
  for (bool fileSystem : {true, false}) {
    SparseImage image(150000);
    image.WriteSector(0, TableSector({{0, 0x06, 2048, 204800}}));
    image.WriteSector(2048, fileSystem ? Fat16BootSector() : SignedSector());
    const VolumeRecord disk = DiskOf(image, 150000);
    VolumeList known = RangeOf(disk, 0, 150000);
    VolumeList partitions;
    ASSERT_TRUE(GetDiskPartitions(disk, partitions, known));
    if (!fileSystem) {
      EXPECT_TRUE(SameRows(RowsOf(partitions), std::vector<Row>{{0, 150000, kRegion}}));
      continue;
    }
    ASSERT_TRUE(SameRows(RowsOf(partitions), std::vector<Row>{{2048, 204800, kPart}}));
    EXPECT_EQ(partitions[0].cutShortSectors, 2048u + 204800u - 150000u);
    EXPECT_EQ(MostCutShortSectors(partitions), 56848u);
    EXPECT_EQ(CutShortMiB(56848), 28u);  // 27.76 MiB, rounded up
  }
}

TEST(DiskPartitions, GptKeepsTableOrderThenRegions) {
  const uint64_t sectors = 1000000;
  SparseImage image(sectors);
  image.WriteSector(0, TableSector({{0, 0xEE, 1, 999999}}));
  std::vector<uint8_t> entries(32 * 512, 0);
  auto put = [&](uint32_t index, uint64_t first, uint64_t last) {
    PutLe64(entries, index * 128 + 32, first);
    PutLe64(entries, index * 128 + 40, last);
  };
  put(0, 600000, 749999);       // listed first although it starts later
  put(1, 2048, 152047);
  put(2, 900000, 1000000);      // ends beyond the device
  put(3, 300000, 300000 + 102399);  // 102,400 sectors: last - first under the floor
  put(5, 400000, 400000 + 102400);  // 102,401 sectors
  image.WriteBytes(2 * 512, entries.data(), entries.size());
  EXPECT_TRUE(SameRows(ReadTable(image, sectors), std::vector<Row>{{600000, 150000, kRegion},
                                                                  {2048, 150000, kRegion},
                                                                  {400000, 102401, kRegion},
                                                                  {750000, 250000, kRegion},
                                                                  {152048, 247952, kRegion}}));
}

TEST(EbrChain, LogicalsRelativeToTheirTableLinksRelativeToTheExtendedStart) {
  const uint32_t ext = 100000;
  SparseImage image(1000000);
  image.WriteSector(0, TableSector({{0, 0x0F, ext, 900000}}));
  image.WriteSector(ext, TableSector({{0, 0x07, 2048, 150000}, {0, 0x05, 200000, 200000}}, false));
  image.WriteSector(300000, TableSector({{0, 0x07, 2048, 150000}, {0, 0x05, 400000, 200000}}, false));
  image.WriteSector(500000, TableSector({{0, 0x06, 63, 150000}}, false));
  // Where the third table would be if links were taken relative to the table that holds them.
  image.WriteSector(700000, TableSector({{0, 0x07, 2048, 150000}}, false));
  for (uint64_t lba : {102048u, 302048u, 500063u}) image.WriteSector(lba, SignedSector());
  EXPECT_TRUE(SameRows(ReadTable(image, 1000000), std::vector<Row>{{102048, 150000, kPart},
                                                                  {302048, 150000, kPart},
                                                                  {500063, 150000, kPart},
                                                                  {650063, 349937, kRegion}}));
}

TEST(EbrChain, LoopsAndLinksLeavingTheExtendedPartitionEnd) {
  const uint32_t ext = 100000;
  SparseImage image(2000000);
  image.WriteSector(0, TableSector({{0, 0x0F, ext, 900000}}));
  // Table 1 links to table 2, which links back to itself and to a table past the extended end.
  image.WriteSector(ext, TableSector({{0, 0x07, 2048, 150000}, {0, 0x05, 200000, 200000}}, false));
  image.WriteSector(300000, TableSector({{0, 0x07, 2048, 150000},
                                         {0, 0x05, 200000, 200000},
                                         {0, 0x05, 0, 10},
                                         {0, 0x05, 950000, 200000}}, false));
  image.WriteSector(1050000, TableSector({{0, 0x07, 2048, 150000}}, false));
  VolumeRecord disk = DiskOf(image, 2000000);
  VolumeList found;
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(disk, handle.Get()));
  ParseEbrChain(disk, handle.Get(), ext, 900000, found);
  EXPECT_TRUE(SameRows(RowsOf(found), std::vector<Row>{{102048, 150000, kRegion}, {302048, 150000, kRegion}}));
}

TEST(EbrChain, WalkStopsAfter128Tables) {
  // 200 tables, each with a logical partition above the floor and a link to the next table.
  const uint64_t step = 110000;
  const uint32_t tables = 200;
  const uint64_t ext = 2048;
  const uint64_t sectors = ext + step * tables + 1000;
  SparseImage image(sectors);
  image.WriteSector(0, TableSector({{0, 0x0F, static_cast<uint32_t>(ext), static_cast<uint32_t>(step * tables)}}));
  for (uint32_t i = 0; i < tables; ++i) {
    std::vector<Entry> entries = {{0, 0x07, 63, 102400}};
    if (i + 1 < tables) entries.push_back({0, 0x05, static_cast<uint32_t>(step * (i + 1)), static_cast<uint32_t>(step)});
    image.WriteSector(ext + step * i, TableSector(entries, false));
  }
  VolumeRecord disk = DiskOf(image, sectors);
  VolumeList found;
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(disk, handle.Get()));
  ParseEbrChain(disk, handle.Get(), ext, step * tables, found);
  ASSERT_EQ(found.size(), kMaxEbrTables);
  EXPECT_EQ(found[127].startSector, ext + step * 127 + 63);
}

TEST(UnallocatedRegions, BelievedPartitionsAreCutOutOfTheKnownRanges) {
  VolumeRecord disk;
  disk.devicePath = u"/dev/sdz";
  disk.name = u"Disk";
  VolumeList known = RangeOf(disk, 0, 1000000);
  VolumeList second = RangeOf(disk, 2000000, 1000000);
  known.push_back(second[0]);
  VolumeList believed;
  struct Part {
    uint64_t start, count, tableCount;
  };
  for (const Part& part : {Part{100, 500000, 0},            // leaves 100 in front: too short
                           Part{2000000, 1000000, 0},       // a known volume exactly
                           Part{5000000, 1000, 0},          // inside no range
                           Part{600000, 122856, 122880}}) {  // a file system 24 sectors short of its entry
    VolumeRecord p;
    p.startSector = part.start;
    p.sectorCount = part.count;
    p.tableSectors = part.tableCount;
    believed.push_back(std::move(p));
  }
  AddUnallocatedRegions(believed, known, disk);
  // The free space after the short file system starts where its table entry ends.
  ASSERT_TRUE(SameRows(RowsOf(known), std::vector<Row>{{722880, 277120, kRegion}}));
  EXPECT_EQ(known[0].devicePath, u"/dev/sdz");
  EXPECT_EQ(known[0].name, u"Disk");
}

TEST(PartitionsFromHits, EbrHitEntriesWithValidBootSectors) {
  AddLanguageLine(u"LocalDisk:Local Disk");
  SetLanguageLoaded(true);
  SparseImage image(400000);
  std::vector<uint8_t> table = TableSector({{0x80, 0x0C, 2048, 204800},
                                            {0x00, 0x05, 100000, 200000},   // a link: not a partition
                                            {0x00, 0x07, 150000, 204800},   // boot sector of nothing
                                            {0x00, 0x0C, 250000, 102400}}); // listed already
  image.WriteSector(3048, Fat32BootSector());
  image.WriteSector(151000, SignedSector());
  image.WriteSector(251000, Fat32BootSector());
  VolumeList partitions;
  VolumeRecord listed;
  listed.startSector = 251000;
  partitions.push_back(std::move(listed));
  OwnedDiskHandle handle;
  ASSERT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  auto hit = [](uint8_t type, uint64_t start, void* sector) {
    ScanHit h;
    h.type = type;
    h.start = start;
    h.extra = sector;  // borrowed from the test
    return h;
  };
  const ScanHitList hits = {hit(kStructureMbr, 0, table.data()),  // the table at 0 is not used
                            hit(kStructureEbr, 1000, table.data()), hit(kStructureFat32Boot, 3048, nullptr)};
  EXPECT_EQ(FindPartitionsFromMbrHits(partitions, hits, handle.Get()), 1u);
  ASSERT_EQ(partitions.size(), 2u);
  const VolumeRecord& p = partitions[1];
  EXPECT_EQ(p.startSector, 3048u);
  EXPECT_EQ(p.sectorCount, 204800u);
  EXPECT_EQ(p.fsKind, kFsKindFat32);
  EXPECT_EQ(p.bootable, 1u);
  EXPECT_EQ(p.tableEntryKind, 3u);
  EXPECT_EQ(p.serial, 0xCAFEF00Du);
  EXPECT_EQ(p.label, u"Local Disk");
  ClearLanguageTable();
}

TEST(VolumeFacts, SerialAndBootInfoByKind) {
  VolumeRecord r;
  for (size_t i = 0; i < 512; ++i) r.bootSector[i] = static_cast<uint8_t>(i);
  struct Case {
    uint32_t kind;
    uint32_t serialOffset;  // 0: no serial
    bool bootInfo;
  };
  const Case cases[] = {{kFsKindExfat, 0x64, true}, {kFsKindFat16, 0x27, true},
                        {kFsKindFat32, 0x43, true}, {kFsKindNtfs, 0x48, true},
                        {kFsKindNone, 0, false},    {kFsKindRebuiltFat, 0, false}};
  for (const Case& c : cases) {
    r.fsKind = c.kind;
    r.serial = 1;
    SetVolumeSerialByKind(r);
    uint32_t expected = 0;
    if (c.serialOffset) std::memcpy(&expected, r.bootSector + c.serialOffset, 4);
    EXPECT_EQ(r.serial, expected) << c.kind;
    EXPECT_EQ(HasBootInfo(r), c.bootInfo) << c.kind;
  }
  r.fsKind = kFsKindNtfs;
  r.bootSector[0x0D] = 0;
  EXPECT_FALSE(HasBootInfo(r));
  r.fsKind = kFsKindExfat;
  r.bootSector[0x6D] = 0;
  EXPECT_FALSE(HasBootInfo(r));
}
