// The FAT structure tests of the deep scan: first FAT32 sectors, directory-sector plausibility and
// classification swept over real images, directory summaries and their file form, free-cluster
// windows, and carved FAT32 tables checked against directory hits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "FatTestSupport.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "support/SparseImage.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"

namespace {

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

TEST(FatDetect, Fat32FirstSector) {
  struct Case {
    const char* name;
    void (*patch)(uint8_t* s);
    bool accepted;
  };
  const Case cases[] = {
      {"fresh table", [](uint8_t*) {}, true},
      {"chains and free entries", [](uint8_t* s) { Put32(s + 12, 4); Put32(s + 16, 0x0FFFFFFF); Put32(s + 20, 0); }, true},
      {"bad-cluster and reserved values", [](uint8_t* s) { Put32(s + 12, 0x0FFFFFF7); Put32(s + 16, 0x0FFFFFF0); }, true},
      {"media F0 in entry 0", [](uint8_t* s) { Put32(s, 0x0FFFFFF0); }, false},
      {"entry 1 not all ones", [](uint8_t* s) { Put32(s + 4, 0x0FFFFFF8); }, false},
      {"value 1", [](uint8_t* s) { Put32(s + 40, 1); }, false},
      {"two entries to one cluster", [](uint8_t* s) { Put32(s + 12, 40); Put32(s + 100, 40); }, false},
      {"value above 28 bits", [](uint8_t* s) { Put32(s + 12, 0x10000000); }, false},
  };
  for (const Case& c : cases) {
    uint8_t s[512] = {};
    Put32(s, 0x0FFFFFF8);
    Put32(s + 4, 0x0FFFFFFF);
    Put32(s + 8, 0x0FFFFFFF);  // the root directory's one cluster
    c.patch(s);
    EXPECT_EQ(IsFat32FirstSector(s), c.accepted) << c.name;
  }
}

TEST(FatDetect, DirectoryScanFlagFollowsTheCurrentVolume) {
  struct Case {
    uint32_t fsKind;
    const char16_t* volumePath;
    uint64_t sectorCount;
    uint64_t diskSectors;
    uint32_t enabled;
  };
  const Case cases[] = {
      {kFsKindFat32, u"", 0x10000000, 0x20000000, 1},     // a FAT32 volume of any size
      {kFsKindNtfs, u"/dev/sdb1", 0x4FFFFFF, 0x20000000, 1},  // a mounted volume under 40 GiB
      {kFsKindNtfs, u"/dev/sdb1", 0x5000000, 0x20000000, 0},
      {kFsKindNtfs, u"", 0x1000, 0x20000000, 0},          // a partition of a large disk
      {kFsKindNtfs, u"", 0x10000000, 0x18FFFFFF, 1},      // a disk under 200 GiB
      {kFsKindNone, u"", 0, 0, 1},                        // an unknown disk size counts as small
  };
  const VolumeRecord saved = CurrentVolume;
  for (const Case& c : cases) {
    VolumeRecord v;
    v.fsKind = c.fsKind;
    v.volumePath = c.volumePath;
    v.sectorCount = c.sectorCount;
    v.diskSectors = c.diskSectors;
    SetCurrentVolume(v);
    UpdateFatDirScanFlag(v);
    EXPECT_EQ(FatDirScanEnabled.load(), c.enabled) << c.fsKind << " " << c.sectorCount;
  }
  SetCurrentVolume(saved);
  FatDirScanEnabled.store(1);
}

TEST(FatDetect, PlausibleTimes) {
  EXPECT_TRUE(IsPlausibleFatTime(0));
  EXPECT_TRUE(IsPlausibleFatTime(0x8000));  // 16:00:00
  EXPECT_FALSE(IsPlausibleFatTime(0xC000));
  EXPECT_FALSE(IsPlausibleFatTime(60 << 5));  // minute 60
  EXPECT_FALSE(IsPlausibleFatTime(30));       // 60 seconds
  EXPECT_TRUE(IsPlausibleFatTime((23 << 11) | (59 << 5) | 29));
}

// Every sector of every directory read by the walk, and every sector of every file.
struct SweptSectors {
  std::set<uint64_t> directory;
  std::set<uint64_t> data;
};

SweptSectors SweepVolume(OpenedFatVolume& v) {
  SweptSectors out;
  FatGeometry g;
  GetFatGeometry(v.volume, g);
  ClearVisitedFatLbaRange(v.volume.startSector, v.volume.sectorCount);
  LoadVolumeFat(nullptr, v.volume, v.device.Get());
  AddRootAndLostFolders(v.volume);
  std::vector<uint64_t> dirLbas;
  WalkFatDirectory(nullptr, v.device.Get(), v.volume, 0, kRootFolderId, false, dirLbas);
  for (uint64_t lba : dirLbas) {
    const uint32_t sectors = lba == g.rootRegion && v.volume.fsKind == kFsKindFat16 ? g.rootDirSectors
                                                                                      : g.sectorsPerCluster;
    for (uint32_t i = 0; i < sectors; ++i) out.directory.insert(lba + i);
  }
  for (uint32_t id = 6; id < v.volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v.volume, id);
    if (!r || IsFolderRecord(*r)) continue;
    std::vector<FileExtent> extents;
    GetFatFileExtents(v.volume, extents, *r);
    for (const FileExtent& e : extents) {
      for (uint64_t s = e.startSector; s < e.startSector + e.sectorCount; ++s) out.data.insert(s);
    }
  }
  return out;
}

TEST(FatDetect, SweepFlagsEveryDirectorySectorAndNoFileData) {
  REQUIRE_FAT_FIXTURES();
  FatDirScanEnabled.store(1);
  for (const char* image : {"fat16.img", "fat32.img"}) {
    SCOPED_TRACE(image);
    OpenedFatVolume v;
    ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File(image), v));
    const SweptSectors swept = SweepVolume(v);
    ASSERT_GE(swept.directory.size(), 4u);
    ASSERT_GT(swept.data.size(), 100u);
    uint32_t flagged = 0;
    uint8_t sector[512];
    for (uint64_t lba : swept.directory) {
      ASSERT_TRUE(ReadSectors(v.device.Get(), sector, lba, 1));
      uint8_t code = 0;
      const bool match = MatchFatDirStructure(sector, code);
      // A sector that starts with the end mark holds no entries and is not a directory sector.
      if (sector[0] == 0) {
        EXPECT_FALSE(match) << lba;
        continue;
      }
      EXPECT_TRUE(match) << "directory sector " << lba;
      EXPECT_EQ(code, kStructureFatDir);
      ++flagged;
    }
    EXPECT_GE(flagged, 4u);
    std::vector<uint8_t> chunk(2048 * 512);
    for (auto it = swept.data.begin(); it != swept.data.end();) {
      // Runs of consecutive sectors are read in one request.
      const uint64_t first = *it;
      uint32_t count = 0;
      while (it != swept.data.end() && *it == first + count && count < 2048) ++it, ++count;
      ASSERT_TRUE(ReadSectors(v.device.Get(), chunk.data(), first, count));
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t code = 0;
        EXPECT_FALSE(MatchFatDirStructure(chunk.data() + 512 * i, code)) << "data sector " << first + i;
      }
    }
  }
  // With the scan flag off nothing is flagged and the code is left alone.
  FatDirScanEnabled.store(0);
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat32.img"), v));
  FatGeometry g;
  GetFatGeometry(v.volume, g);
  uint8_t sector[512];
  ASSERT_TRUE(ReadSectors(v.device.Get(), sector, FatClusterSector(g, g.rootCluster), 1));
  uint8_t code = 7;
  EXPECT_FALSE(MatchFatDirStructure(sector, code));
  EXPECT_EQ(code, 7);
  FatDirScanEnabled.store(1);
}

TEST(FatDetect, QuickShapeTestKeepsEverySectorTheWeighingTakes) {
  // Real directory sectors with entries overwritten by noise, zeros, an end mark or a copy of
  // another entry, in many mixes: whatever the weighing takes, the quick test must let through,
  // and the mixes must reach both verdicts of the weighing near its border.
  std::vector<std::array<uint8_t, 512>> sectors;
  for (const char* image : {"fat16.img", "fat32.img"}) {
    OpenedFatVolume v;
    ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File(image), v));
    for (uint64_t lba : SweepVolume(v).directory) {
      std::array<uint8_t, 512> sector{};
      ASSERT_TRUE(ReadSectors(v.device.Get(), sector.data(), lba, 1));
      if (sector[0] != 0) sectors.push_back(sector);
    }
  }
  ASSERT_GE(sectors.size(), 4u);
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  uint32_t taken = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::array<uint8_t, 512> s = sectors[next() % sectors.size()];
    const uint32_t changes = 1 + next() % 8;
    for (uint32_t c = 0; c < changes; ++c) {
      uint8_t* e = s.data() + 32 * (next() % 16);
      switch (next() % 5) {
        case 0: for (int i = 0; i < 32; ++i) e[i] = static_cast<uint8_t>(next()); break;
        case 1: std::memset(e, 0, 32); break;
        case 2: e[0] = 0; break;
        case 3: e[11] = static_cast<uint8_t>(next()); break;
        default: std::memcpy(e, s.data() + 32 * (next() % 16), 32); break;
      }
    }
    if (s[0] == 0) continue;
    const bool weighed = IsPlausibleDirSector(s.data(), 512);
    ++(weighed ? taken : refused);
    ASSERT_TRUE(!weighed || MayBeFatDirSector(s.data())) << "round " << round;
  }
  EXPECT_GT(taken, 1000u);
  EXPECT_GT(refused, 1000u);
  // Noise is ruled out by the quick test alone.
  uint32_t passed = 0;
  for (int round = 0; round < 2000; ++round) {
    uint8_t noise[512];
    for (uint8_t& b : noise) b = static_cast<uint8_t>(next());
    passed += MayBeFatDirSector(noise) ? 1 : 0;
  }
  EXPECT_LT(passed, 20u);
}

TEST(FatDetect, DirectorySummariesOfRealSectors) {
  REQUIRE_FAT_FIXTURES();
  OpenedFatVolume v;
  ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File("fat32.img"), v));
  ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
  FatGeometry g;
  GetFatGeometry(v.volume, g);
  uint8_t sector[512];

  // The root: the label first.
  ASSERT_TRUE(ReadSectors(v.device.Get(), sector, FatClusterSector(g, g.rootCluster), 1));
  FatDirSummary root;
  ASSERT_TRUE(IsFatDirectoryCluster(sector, root));
  EXPECT_EQ(root.kind, kFatDirKindLabelFirst);
  EXPECT_GE(root.entryCount, 4u);
  EXPECT_GE(root.dirCount, 1u);
  EXPECT_GE(root.longNameCount, 1u);
  EXPECT_NE(root.time, 0u);
  EXPECT_GE(root.highestCluster, root.lowestCluster);
  EXPECT_GE(root.lowestCluster, 2u);

  // A folder: "." and "..".
  const FileRecord* sub = FindByPath(v.volume, u"DIR1/Sub Dir Long");
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(ReadSectors(v.device.Get(), sector, sub->location, 1));
  FatDirSummary folder;
  ASSERT_TRUE(IsFatDirectoryCluster(sector, folder));
  EXPECT_EQ(folder.kind, kFatDirKindDotEntries);
  EXPECT_EQ(folder.ownCluster, sub->extraBytes);
  EXPECT_EQ(folder.parentCluster, FindByPath(v.volume, u"DIR1")->extraBytes);
  EXPECT_EQ(folder.entryCount, 1u);
  EXPECT_EQ(folder.highestCluster, FindByPath(v.volume, u"DIR1/Sub Dir Long/inner file.txt")->extraBytes);

  // Two files with data that claim one cluster.
  uint8_t twice[512];
  std::memcpy(twice, sector, 512);
  std::memcpy(twice + 4 * 32, twice + 3 * 32, 32);  // the short entry of inner file.txt again
  twice[4 * 32] = 'X';
  FatDirSummary none;
  EXPECT_FALSE(IsFatDirectoryCluster(twice, none));

  // Only a label and long-name entries: no regular entry.
  uint8_t names[512] = {};
  std::memcpy(names, "LABEL      ", 11);
  names[11] = 0x08;
  for (int i = 1; i < 4; ++i) names[i * 32 + 11] = 0x0F;
  names[32] = 0x41;
  names[64] = 0x42;
  names[96] = 0x43;
  EXPECT_FALSE(IsFatDirectoryCluster(names, none));
  // A second label fails.
  uint8_t labels[512] = {};
  std::memcpy(labels, "LABEL      ", 11);
  labels[11] = 0x08;
  std::memcpy(labels + 32, labels, 32);
  std::memcpy(labels + 64, "FILE    TXT", 11);
  EXPECT_FALSE(IsFatDirectoryCluster(labels, none));
}

TEST(FatDetect, SummaryFileFormIsPinned) {
  FatDirSummary s;
  s.kind = kFatDirKindDotEntries;
  s.time = 0x11223344;
  s.ownCluster = 0x0A0B0C0D;
  s.parentCluster = 2;
  s.lowestCluster = 0x100;
  s.highestCluster = 0x0FFFFFEF;
  s.entryCount = 14;
  s.longNameCount = 2;
  s.dirCount = 3;
  const FatDirSummaryBytes bytes = WriteFatDirSummary(s);
  const FatDirSummaryBytes golden = {0x02, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x0D, 0x0C,
                                     0x0B, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                     0xEF, 0xFF, 0xFF, 0x0F, 0x0E, 0x02, 0x03, 0x00};
  EXPECT_EQ(bytes, golden);
  FatDirSummary back;
  ASSERT_TRUE(ReadFatDirSummary(bytes.data(), bytes.size(), back));
  EXPECT_EQ(WriteFatDirSummary(back), golden);
  EXPECT_FALSE(ReadFatDirSummary(bytes.data(), 27, back));
}

TEST(FatDetect, FreeClusterWindows) {
  REQUIRE_FAT_FIXTURES();
  for (const char* image : {"fat12.img", "fat32.img"}) {
    SCOPED_TRACE(image);
    OpenedFatVolume v;
    ASSERT_TRUE(OpenFatImage(FatFixtures::Get().File(image), v));
    ASSERT_EQ(WalkFatVolume(v.volume, nullptr, v.device.Get()), 1u);
    FatGeometry g;
    GetFatGeometry(v.volume, g);
    const uint8_t* fat = v.volume.fatCopy;
    const uint32_t length = v.volume.fatCopyBytes;
    const uint64_t last = v.volume.sectorCount - 1;
    // The clusters of a live file are used; the end of the volume is free.
    const FileRecord* big = FindByPath(v.volume, u"big.bin");
    std::vector<FileExtent> extents;
    ASSERT_TRUE(GetFatFileExtents(v.volume, extents, *big));
    const FileExtent& run = extents.back();
    const uint64_t w0 = run.startSector, w1 = run.startSector + run.sectorCount - 1;
    EXPECT_FALSE(FatWindowHasFreeCluster(v.volume, fat, length, w0, w1));
    EXPECT_TRUE(FatWindowHasFreeCluster(v.volume, fat, length, last - 2 * g.sectorsPerCluster, last - 1));
    // The edges.
    EXPECT_TRUE(FatWindowHasFreeCluster(v.volume, fat, length, g.dataStart, w1));
    EXPECT_TRUE(FatWindowHasFreeCluster(v.volume, fat, length, w0, last));
    EXPECT_FALSE(FatWindowHasFreeCluster(v.volume, fat, length, last + 1, last + 100));
    // Without a table nothing is known to be used.
    EXPECT_TRUE(FatWindowHasFreeCluster(v.volume, nullptr, 0, w0, w1));
    if (v.volume.fsKind == kFsKindFat32) {
      // A rebuilt FAT volume answers from its own table copy.
      VolumeRecord rebuilt = v.volume;  // a view: shares the copy, frees nothing
      rebuilt.fsKind = kFsKindRebuiltFat;
      EXPECT_FALSE(FatWindowHasFreeCluster(rebuilt, nullptr, 0, w0, w1));
      rebuilt.fatCopy = nullptr;
      rebuilt.fatCopyBytes = 0;
      EXPECT_TRUE(FatWindowHasFreeCluster(rebuilt, nullptr, 0, w0, w1));
    }
  }
}

// A synthetic disk: a FAT32 table at `tableLba`, one directory cluster (4 sectors) with 40 small
// files whose clusters 3..42 end their chains, standing for cluster 2 at `dirLba`.
struct TableDisk {
  static constexpr uint32_t kSpc = 4;
  static constexpr uint64_t kDirLba = 0x30000;
  SparseImage image{0x31000};
  std::vector<uint8_t> table = std::vector<uint8_t>(512 * 8, 0);
  OwnedDiskHandle handle;
  TableDisk() {
    Put32(table.data(), 0x0FFFFFF8);
    Put32(table.data() + 4, 0x0FFFFFFF);
    Put32(table.data() + 8, 0x0FFFFFFF);
    std::vector<uint8_t> dir(kSpc * 512, 0);
    for (uint32_t i = 0; i < 40; ++i) {
      uint8_t* e = dir.data() + 32 * i;
      char name[12];
      std::snprintf(name, sizeof name, "FILE%04uTXT", i);
      std::memcpy(e, name, 11);
      e[11] = 0x20;
      const uint32_t cluster = 3 + i;
      e[26] = static_cast<uint8_t>(cluster);
      Put32(e + 28, 100);
      Put32(table.data() + 4 * cluster, 0x0FFFFFFF);
    }
    image.WriteBytes(kDirLba * 512, dir.data(), dir.size());
    EXPECT_TRUE(OpenImageFile(image.Path(), handle.Get()));
  }
};

TEST(FatDetect, MatchFatTableAgainstDirectoryHits) {
  TableDisk disk;
  const std::vector<uint64_t> hits = {TableDisk::kDirLba};
  auto candidateAt = [&](uint64_t lba) { return FatTableCandidate{lba, 8, disk.table.data()}; };
  uint32_t index = 0;
  // 0x23000 sectors before the first hit is too far; one sector later is checked and matches.
  std::vector<FatTableCandidate> candidates = {candidateAt(TableDisk::kDirLba - 0x23000),
                                               candidateAt(TableDisk::kDirLba - 0x22FFF)};
  EXPECT_TRUE(MatchFatTable(disk.handle.Get(), hits, TableDisk::kSpc, candidates, index));
  EXPECT_EQ(index, 1u);
  // Searching from a later index finds nothing before it.
  index = 2;
  EXPECT_FALSE(MatchFatTable(disk.handle.Get(), hits, TableDisk::kSpc, candidates, index));

  // A table in which a file's cluster continues another chain contradicts the directory: the
  // search ends there.
  std::vector<uint8_t> bad = disk.table;
  Put32(bad.data() + 4 * 9, 10);
  candidates = {FatTableCandidate{TableDisk::kDirLba - 100, 8, bad.data()}, candidateAt(TableDisk::kDirLba - 50)};
  index = 0;
  EXPECT_FALSE(MatchFatTable(disk.handle.Get(), hits, TableDisk::kSpc, candidates, index));
  // A one-cluster file whose chain goes on contradicts it too.
  bad = disk.table;
  Put32(bad.data() + 4 * 20, 21);
  candidates = {FatTableCandidate{TableDisk::kDirLba - 100, 8, bad.data()}};
  EXPECT_FALSE(MatchFatTable(disk.handle.Get(), hits, TableDisk::kSpc, candidates, index));
  // No hits or no candidates.
  EXPECT_FALSE(MatchFatTable(disk.handle.Get(), {}, TableDisk::kSpc, candidates, index));
  EXPECT_FALSE(MatchFatTable(disk.handle.Get(), hits, TableDisk::kSpc, {}, index));
}

}  // namespace
