// The FAT rebuild's pieces on small hand-made input: grouping of directory hits, geometry votes,
// the FAT32 table end finder, and the start-cluster restoration's choices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "Rebuild/FatRebuild.h"
#include "Rebuild/FatRebuiltVolumes.h"
#include "ParseFileSystem/ParseFat/FatStartCluster.h"
#include "support/FuzzLength.h"

namespace {

// ---- Grouping ----

// A directory hit whose summary the test owns (the list below keeps them alive).
struct DirHits {
  std::vector<FatDirSummary> summaries;
  ScanHitList hits;
  void Add(uint64_t sector, uint32_t kind, uint8_t entries, uint8_t longNames) {
    summaries.reserve(64);
    FatDirSummary s;
    s.kind = kind;
    s.entryCount = entries;
    s.longNameCount = longNames;
    s.ownCluster = kind == kFatDirKindDotEntries ? 100 : 0;
    summaries.push_back(s);
    ScanHit h;
    h.type = kStructureFatDir;
    h.start = sector;
    h.extra = &summaries.back();
    hits.push_back(h);
  }
};

TEST(FatRebuildGroups, RunsOfDirectorySectors) {
  ClearVisitedLbaList();
  {
    // A subdirectory start with "." and ".." plus 12 entries and 2 long-name entries (full), then
    // two full continuations: one group of three sectors.
    DirHits d;
    d.Add(5000, kFatDirKindDotEntries, 12, 2);
    d.Add(5001, kFatDirKindPlain, 10, 6);
    d.Add(5002, kFatDirKindPlain, 16, 0);
    FatDirGroupList groups;
    GroupFatDirHits(d.hits, groups);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].firstSector, 5000u);
    EXPECT_EQ(groups[0].sectorCount, 3u);
  }
  {
    // After a sector that is not full, a continuation opens a group only when the next directory
    // hit follows it; another hit in between does not count.
    DirHits d;
    d.Add(6000, kFatDirKindDotEntries, 3, 0);
    d.Add(6010, kFatDirKindPlain, 5, 0);  // dropped: nothing follows at 6011
    d.Add(6020, kFatDirKindPlain, 5, 0);  // opens: 6021 follows
    ScanHit other;
    other.type = 61;
    other.start = 6020;
    d.hits.push_back(other);
    d.Add(6021, kFatDirKindPlain, 4, 0);
    FatDirGroupList groups;
    GroupFatDirHits(d.hits, groups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].firstSector, 6020u);
    EXPECT_EQ(groups[1].sectorCount, 1u);  // 6020 was not full: 6021 is a new directory's piece
  }
  {
    // A root group without entries opens nothing; a group already walked is dropped.
    DirHits d;
    d.Add(7000, kFatDirKindLabelFirst, 0, 0);
    d.Add(7100, kFatDirKindDotEntries, 4, 0);
    InsertVisitedFatLba(7100);
    FatDirGroupList groups;
    GroupFatDirHits(d.hits, groups);
    EXPECT_TRUE(groups.empty());
    ClearVisitedLbaList();
  }
}

// ---- Votes ----

// Subdirectory groups of lost volumes: `folders` groups whose own clusters 3, 9, 15, ... lie where
// data start and spc put them.
void AddVolumeGroups(FatDirGroupList& groups, uint64_t dataStart, uint32_t spc, uint32_t folders) {
  for (uint32_t k = 0; k < folders; ++k) {
    FatDirGroup g;
    g.summary.kind = kFatDirKindDotEntries;
    g.summary.ownCluster = 3 + 6 * k;
    g.firstSector = dataStart + uint64_t{g.summary.ownCluster - 2} * spc;
    g.sectorCount = 1;
    g.summary.entryCount = 3;
    groups.push_back(g);
  }
}

TEST(FatRebuildVotes, EveryVolumeWinsItsOwnGeometry) {
  struct Volume {
    uint64_t dataStart;
    uint32_t spc;
    uint32_t folders;
  };
  struct Case {
    const char* name;
    std::vector<Volume> volumes;
    std::vector<FatGeometryVote> chosen;  // count, data start, spc
  };
  const Case cases[] = {
      // A FAT32 volume with many folders next to a FAT16 one with five: both, the larger first.
      {"neighbours", {{4098, 1, 10}, {133396, 4, 5}}, {{10, 4098, 1}, {5, 133396, 4}}},
      // Two of one cluster size, equal counts: the later data start first.
      {"equal counts", {{4098, 1, 4}, {134424, 2, 4}}, {{4, 134424, 2}, {4, 4098, 1}}},
      // Three folders are too few for a geometry, alone or beside another volume.
      {"three folders", {{4098, 1, 10}, {200000, 8, 3}}, {{10, 4098, 1}}},
      {"alone", {{4098, 1, 3}}, {}},
      {"four alone", {{4098, 1, 4}}, {{4, 4098, 1}}},
  };
  for (const Case& c : cases) {
    FatDirGroupList groups;
    for (const Volume& v : c.volumes) AddVolumeGroups(groups, v.dataStart, v.spc, v.folders);
    std::vector<FatGeometryVote> votes;
    VoteFatGeometry(votes, groups);
    ASSERT_EQ(votes.size(), c.chosen.size()) << c.name;
    for (size_t i = 0; i < votes.size(); ++i) {
      EXPECT_EQ(votes[i].count, c.chosen[i].count) << c.name << " " << i;
      EXPECT_EQ(votes[i].dataStart, c.chosen[i].dataStart) << c.name << " " << i;
      EXPECT_EQ(votes[i].sectorsPerCluster, c.chosen[i].sectorsPerCluster) << c.name << " " << i;
    }
  }
}

TEST(FatRebuildVotes, SubdirectoriesAgreeOnDataStartAndClusterSize) {
  for (const uint32_t groupsMade : {4u, 3u}) {
    FatDirGroupList groups;
    for (uint32_t c : {100u, 250u, 400u, 550u}) {
      if (groups.size() == groupsMade) break;
      FatDirGroup g;
      g.firstSector = 10000 + uint64_t{c - 2} * 8;
      g.sectorCount = 1;
      g.summary.kind = kFatDirKindDotEntries;
      g.summary.ownCluster = c;
      g.summary.entryCount = 3;
      groups.push_back(g);
    }
    std::vector<FatGeometryVote> votes;
    VoteFatGeometry(votes, groups);
    if (groupsMade == 4) {
      ASSERT_EQ(votes.size(), 1u);
      EXPECT_EQ(votes[0].count, 4u);
      EXPECT_EQ(votes[0].dataStart, 10000u);
      EXPECT_EQ(votes[0].sectorsPerCluster, 8u);
    } else {
      EXPECT_TRUE(votes.empty());
    }
  }
}

// ---- Leftover groups ----

TEST(FatRebuildLeftovers, AGroupGoesOnlyWhereItsGeometryFits) {
  // A rebuilt volume of 8 sectors per cluster at 10,000 whose area the next volume ends at 50,000.
  VolumeRecord v;
  v.fsKind = kFsKindRebuiltFat;
  v.startSector = 10000;
  v.bootSector[kFatSectorsPerClusterOffset] = 8;
  StoreLe32(v.bootSector + kFatRootClusterOffset, 2);
  v.sectorCount = 8u * 0x0FFFFFEF;
  StoreLe32(v.bootSector + kFatTotalSectors32Offset, static_cast<uint32_t>(v.sectorCount));
  struct Case {
    const char* name;
    uint64_t sector;
    uint32_t kind;
    uint32_t ownCluster;
    uint32_t highestCluster;
    bool fits;
  };
  const Case cases[] = {
      {"its own subdirectory", 10000 + 98 * 8, kFatDirKindDotEntries, 100, 0, true},
      {"a subdirectory naming another cluster", 10000 + 98 * 8, kFatDirKindDotEntries, 101, 0, false},
      {"between clusters", 10000 + 98 * 8 + 4, kFatDirKindPlain, 0, 0, false},
      {"a root", 10000 + 98 * 8, kFatDirKindLabelFirst, 0, 50, false},
      {"before the data area", 9992, kFatDirKindPlain, 0, 0, false},
      {"past the area's end", 50000, kFatDirKindDotEntries, 5002, 0, false},
      {"a piece naming clusters inside", 10000 + 98 * 8, kFatDirKindPlain, 0, 4000, true},
      {"a piece naming clusters past the area", 10000 + 98 * 8, kFatDirKindPlain, 0, 6000, false},
  };
  for (const Case& c : cases) {
    FatDirGroup g;
    g.firstSector = c.sector;
    g.sectorCount = 1;
    g.summary.kind = c.kind;
    g.summary.ownCluster = c.ownCluster;
    g.summary.highestCluster = c.highestCluster;
    g.summary.entryCount = 3;
    EXPECT_EQ(FatGroupFitsVolume(g, v, 50000), c.fits) << c.name;
  }
  // A FAT12/16 volume rebuilt from its root region takes 16-bit clusters only.
  StoreLe16(v.bootSector + kFatRootEntriesOffset, 512);
  v.startSector = 10000 - 32;
  FatDirGroup wide;
  wide.firstSector = 10000 + 98 * 8;
  wide.summary.kind = kFatDirKindPlain;
  wide.summary.highestCluster = 0x10005;
  EXPECT_FALSE(FatGroupFitsVolume(wide, v, UINT64_MAX));
}

// ---- FAT32 tables ----

// A FAT32 table of `entries` entries (chains of three clusters), optionally followed by its copy.
std::vector<uint8_t> MakeFat32Table(uint32_t entries, bool withCopy) {
  std::vector<uint8_t> t(size_t{entries} * 4);
  StoreLe32(t.data(), 0x0FFFFFF8);
  StoreLe32(t.data() + 4, 0x0FFFFFFF);
  for (uint32_t i = 2; i < entries; ++i) StoreLe32(t.data() + i * 4, i % 3 == 1 ? 0x0FFFFFFF : i + 1);
  if (withCopy) {
    std::vector<uint8_t> copy = t;
    t.insert(t.end(), copy.begin(), copy.end());
  }
  return t;
}

TEST(FatRebuildTables, TheSecondCopyEndsTheTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t result;
    uint64_t size;
  };
  std::vector<uint8_t> crossLinked = MakeFat32Table(0x4000, true);
  StoreLe32(crossLinked.data() + 1000 * 4, 500);
  StoreLe32(crossLinked.data() + 2000 * 4, 500);
  std::vector<uint8_t> valueOne = MakeFat32Table(0x4000, true);
  StoreLe32(valueOne.data() + 600 * 4, 1);
  std::vector<uint8_t> headOfCopy = MakeFat32Table(0x4000, true);
  headOfCopy.resize(0x10000 + 0x1000);
  const Case cases[] = {
      {"copy at entry 0x4000", MakeFat32Table(0x4000, true), kCarveSizeKnown, 0x10000},
      {"two entries to cluster 500", crossLinked, kCarveFailed, 0},
      {"the value 1", valueOne, kCarveFailed, 0},
      {"fewer than 0x2000 bytes", std::vector<uint8_t>(MakeFat32Table(0x400, false)), kCarveNeedsData, 0},
      {"the copy's head not all read", headOfCopy, kCarveNeedsData, 0},
      {"one FAT, no copy yet", MakeFat32Table(0x8000, false), kCarveNeedsData, 0},
      {"not a FAT", std::vector<uint8_t>(0x4000, 0x41), kCarveFailed, 0},
  };
  for (const Case& c : cases) {
    CarveItem item;
    item.type = kStructureFat32Table;
    EXPECT_EQ(CheckFat32Table(c.bytes.data(), c.bytes.size(), item), c.result) << c.name;
    EXPECT_EQ(item.size, c.size) << c.name;
  }
}

TEST(FatRebuildTables, CarvingAsksForMoreUntilTheCopyThenStopsAtTheReadLimit) {
  // The table starts at sector 100 of an 8 MiB chunk: its copy lies in the data.
  std::vector<uint8_t> chunk(kChunkSectors * size_t{512});
  const std::vector<uint8_t> table = MakeFat32Table(0x4000, true);
  std::memcpy(chunk.data() + 100 * 512, table.data(), table.size());
  CarveItem item;
  item.type = kStructureFat32Table;
  item.start = 100;
  EXPECT_EQ(CarveFat32Table(item, chunk.data(), chunk.size(), 0), kCarveSizeKnown);
  EXPECT_EQ(item.size, 0x10000u);

  // One FAT and nothing after it: more is asked for (the item waits for the next chunk), and a
  // table that would need more than a carved item may read fails instead of growing for ever.
  std::vector<uint8_t> lone(kChunkSectors * size_t{512});
  const std::vector<uint8_t> oneFat = MakeFat32Table(0x40000, false);
  std::memcpy(lone.data(), oneFat.data(), oneFat.size());
  CarveItem single;
  single.type = kStructureFat32Table;
  single.start = 0;
  EXPECT_EQ(CarveFat32Table(single, lone.data(), lone.size(), 0), kCarveNeedsData);
  EXPECT_GT(single.neededLast, uint64_t{kChunkSectors});
  single.wanted = kMaxCarveRead;
  EXPECT_EQ(CarveFat32Table(single, lone.data(), lone.size(), 0), kCarveNeedsData);  // data ends before
  std::vector<uint8_t> far(kChunkSectors * size_t{512});
  EXPECT_EQ(CarveFat32Table(single, far.data(), far.size(), 0x30000), kCarveFailed);
}

// Random summaries and hit orders through the grouping, and mutated tables through the table
// check: groups stay inside the hits they came from, every table answer is one of the three.
// UNEARTH_FUZZ_SECONDS runs longer by hand (the sanitizer builds catch reads out of bounds).
TEST(FatRebuildFuzz, GroupingAndTableCheckTakeAnyInput) {
  const FuzzLength length(1, 1);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  ClearVisitedLbaList();
  const std::vector<uint8_t> base = MakeFat32Table(0x1000, true);
  for (uint64_t pass = 0; length.More(pass); ++pass) {
    for (int round = 0; round < 200; ++round) {
      DirHits d;
      uint64_t sector = next() % 1000;
      const uint32_t count = static_cast<uint32_t>(next() % 40);
      for (uint32_t i = 0; i < count; ++i) {
        sector += next() % 3;
        d.Add(sector, static_cast<uint32_t>(next() % 5), static_cast<uint8_t>(next() % 20),
              static_cast<uint8_t>(next() % 20));
        if (next() % 7 == 0) d.hits.back().extra = nullptr;
      }
      FatDirGroupList groups;
      GroupFatDirHits(d.hits, groups);
      uint64_t sectorsInGroups = 0;
      for (const FatDirGroup& g : groups) sectorsInGroups += g.sectorCount;
      ASSERT_LE(sectorsInGroups, d.hits.size());

      std::vector<uint8_t> table = base;
      table.resize(next() % table.size());
      for (int k = next() % 8; k-- > 0 && !table.empty();) table[next() % table.size()] = static_cast<uint8_t>(next());
      CarveItem item;
      const uint32_t r = CheckFat32Table(table.data(), table.size(), item);
      ASSERT_TRUE(r == kCarveSizeKnown || r == kCarveFailed || r == kCarveNeedsData);
      if (r == kCarveSizeKnown) {
        ASSERT_LT(item.size, table.size());
      }
    }
  }
}

// ---- Start clusters ----

// A FAT32 volume record held in memory: 4096 clusters of one sector from data start 1000, every
// FAT entry free but those listed as used.
struct MemoryFat32 {
  VolumeRecord volume;
  MemoryFat32(const std::u16string& path, std::initializer_list<uint32_t> used) {
    volume.fsKind = kFsKindFat32;
    volume.startSector = 0;
    volume.sectorCount = 0x30000;
    volume.devicePath = path;
    uint8_t* b = volume.bootSector;
    StoreLe16(b + kFatBytesPerSectorOffset, 512);
    b[kFatSectorsPerClusterOffset] = 1;
    StoreLe16(b + kFatReservedSectorsOffset, 488);
    b[kFatNumFatsOffset] = 2;
    StoreLe32(b + kFatSize32Offset, 256);
    StoreLe32(b + kFatTotalSectors32Offset, 0x30000);
    StoreLe32(b + kFatRootClusterOffset, 2);
    volume.fatCopyBytes = 0x30000 * 4;
    volume.fatCopy = static_cast<uint8_t*>(AllocMem(volume.fatCopyBytes, 117));
    for (uint32_t c : used) StoreLe32(volume.fatCopy + c * 4, 0x0FFFFFFF);
    AddRootAndLostFolders(volume);
  }
  ~MemoryFat32() { FreeVolumeRecords(volume); }
  uint32_t Add(uint32_t kind, uint32_t cluster, uint32_t created, const char16_t* name) {
    FileRecord r;
    r.parent = kRootFolderId;
    r.extraBytes = cluster;
    r.created = created;
    r.size = 1000;
    r.name = CopyNameToHeap(name, 758);
    SetRecordKind(r, kind);
    if (kind == kKindDeletedFolder || kind == kKindExistingFolder) r.typeId = 229;
    return AddRecord(volume, r, false);
  }
};

TEST(FatStartClusters, NeighboursAreMetNearestFirst) {
  MemoryFat32 fat(u"", {0x10005, 0x20005});
  NeighbourList list;
  // Equal time distances: the pair met first stays first, a nearer time goes ahead, a candidate
  // already listed keeps its smaller distance, a used cluster is never listed.
  AddNeighbourCandidate(fat.volume, list, 0x10010, 0);
  AddNeighbourCandidate(fat.volume, list, 0x20010, 0);
  AddNeighbourCandidate(fat.volume, list, 0x00010, 5);
  AddNeighbourCandidate(fat.volume, list, 0x00010, 9);
  AddNeighbourCandidate(fat.volume, list, 0x10005, 0);
  const NeighbourList expected{{0, 0x10010}, {0, 0x20010}, {5, 0x00010}};
  EXPECT_EQ(list, expected);
}

// The image file behind the restoration tests: cluster 0x2345's sector holds a "." entry naming
// cluster 0x2345.
class StartClusterImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-fatsc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/v.img";
    std::vector<uint8_t> sector(512);
    std::memcpy(sector.data(), ".          ", 11);
    sector[11] = 0x10;
    StoreLe16(sector.data() + 26, 0x2345);
    std::ofstream out(path_, std::ios::binary);
    out.seekp((1000 + 0x2345 - 2) * 512);
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
    out.seekp(0x30000 * 512 - 1);
    out.put(0);
    out.close();
    ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path_), handle_.Get()));
    VolumeRecord scanned;
    scanned.devicePath = Utf8ToUtf16(path_);
    scanned.sectorCount = 0x30000;
    RememberDeepScanDevice(scanned);
    DeepScanEnded.store(1);
  }
  void TearDown() override {
    DeepScanEnded.store(0);
    ForgetDeepScanDevice();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string path_;
  OwnedDiskHandle handle_;
};

TEST_F(StartClusterImage, DeletedFolderWithoutCandidateKeepsALowWordThatNamesItself) {
  MemoryFat32 fat(Utf8ToUtf16(path_), {});
  const uint32_t named = fat.Add(kKindDeletedFolder, 0x2345, 0, u"KEPT");
  const uint32_t other = fat.Add(kKindDeletedFolder, 0x2346, 0, u"LOST");
  const uint32_t high = fat.Add(kKindDeletedFile, 0x12345, 0, u"HIGH.BIN");
  ClusterTypeMap empty;
  EXPECT_EQ(RestoreFat32StartClusters(fat.volume, kRootFolderId, empty, nullptr, fat.volume.nextId, true,
                                      handle_.Get()),
            1u);
  EXPECT_EQ(FindFileRecord(fat.volume, named)->extraBytes, 0x2345u);
  EXPECT_EQ(FindFileRecord(fat.volume, other)->extraBytes, 0u);
  EXPECT_EQ(FindFileRecord(fat.volume, high)->extraBytes, 0x12345u);  // a high word is left alone
}

TEST_F(StartClusterImage, DeletedFileTakesTheFreeClusterItsNeighboursPointToOnlyAfterAScanOfItsDevice) {
  MemoryFat32 fat(Utf8ToUtf16(path_), {0x10100});
  fat.Add(kKindExistingFile, 0x10100, 7, u"BEFORE.BIN");
  const uint32_t deleted = fat.Add(kKindDeletedFile, 0x0120, 7, u"GONE.ZIP");
  FindFileRecord(fat.volume, deleted)->typeId = 61;  // a catalogue type: its location follows the cluster
  ClusterTypeMap empty;

  // Before a scan ends, and after a scan of another file, nothing is restored.
  DeepScanEnded.store(0);
  EXPECT_EQ(RestoreFat32StartClusters(fat.volume, kRootFolderId, empty, nullptr, fat.volume.nextId, true,
                                      handle_.Get()),
            0u);
  DeepScanEnded.store(1);
  VolumeRecord other;
  other.devicePath = Utf8ToUtf16(dir_);  // another file of the same file system
  other.sectorCount = 0x30000;
  RememberDeepScanDevice(other);
  EXPECT_EQ(RestoreFat32StartClusters(fat.volume, kRootFolderId, empty, nullptr, fat.volume.nextId, true,
                                      handle_.Get()),
            0u);
  EXPECT_EQ(FindFileRecord(fat.volume, deleted)->extraBytes, 0x0120u);

  VolumeRecord same;
  same.devicePath = Utf8ToUtf16(path_);
  same.sectorCount = 0x30000;
  RememberDeepScanDevice(same);
  EXPECT_EQ(RestoreFat32StartClusters(fat.volume, kRootFolderId, empty, nullptr, fat.volume.nextId, true,
                                      handle_.Get()),
            1u);
  const FileRecord* r = FindFileRecord(fat.volume, deleted);
  EXPECT_EQ(r->extraBytes, 0x10120u);
  EXPECT_EQ(r->location, 1000u + 0x10120 - 2);
  // Only the neighbours said so: the file's place is a guess, and it says so.
  EXPECT_TRUE(r->flags & kFlagPlaceGuessed);
}

TEST_F(StartClusterImage, AHitOfTheFilesKindConfirmsTheStart) {
  // An MP4 whose first bytes the scan read as a QuickTime movie (a "mp42" brand), and a PDF with no
  // hit: the first is placed for certain; the second only by its neighbour (the movie), or by its
  // low word, which names clusters 0x0130, 0x10130 and 0x20130 alike: a guess either way.
  MemoryFat32 fat(Utf8ToUtf16(path_), {});
  const uint32_t movie = fat.Add(kKindDeletedFile, 0x0120, 0, u"VID.MP4");
  FindFileRecord(fat.volume, movie)->typeId = 72;
  const uint32_t text = fat.Add(kKindDeletedFile, 0x0130, 0, u"INVOICE.PDF");
  FindFileRecord(fat.volume, text)->typeId = 40;
  ClusterTypeMap map;
  map.count = 0x20200;
  map.entries = static_cast<uint16_t*>(AllocMem(map.count * 2, kTagClusterTypeMap));
  map.entries[0x10120] = 67;
  EXPECT_EQ(RestoreFat32StartClusters(fat.volume, kRootFolderId, map, nullptr, fat.volume.nextId, true, handle_.Get()),
            1u);
  FreeClusterTypeMap(map);
  EXPECT_EQ(FindFileRecord(fat.volume, movie)->extraBytes, 0x10120u);
  EXPECT_FALSE(FindFileRecord(fat.volume, movie)->flags & kFlagPlaceGuessed);
  EXPECT_EQ(FindFileRecord(fat.volume, text)->extraBytes & 0xFFFF, 0x0130u);
  EXPECT_TRUE(FindFileRecord(fat.volume, text)->flags & kFlagPlaceGuessed);
}

}  // namespace
