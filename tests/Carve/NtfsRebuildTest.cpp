// The rebuild of lost NTFS volumes from FILE-record hits, on synthetic hits: runs, the cluster-size
// and partition-start votes, index blocks, the chunk list of the running scan and the partition
// start of a "$MFT" run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/CarveSeams.h"
#include "Rebuild/NtfsRebuild.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

MftHitInfo Hit(uint64_t lba, uint32_t record, uint8_t flags = kHitFlagInUse) {
  MftHitInfo h;
  h.lba = lba;
  h.record = record;
  h.flags = flags;
  h.summary = true;
  return h;
}

// `count` consecutive records from record r at lba.
MftHitInfos Consecutive(uint64_t lba, uint32_t record, size_t count) {
  MftHitInfos out;
  for (size_t i = 0; i < count; ++i) out.push_back(Hit(lba + 2 * i, record + static_cast<uint32_t>(i)));
  return out;
}

std::vector<std::pair<size_t, size_t>> AllRuns(const MftHitInfos& hits) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t position = 0, first = 0, end = 0;
  while (position < hits.size()) {
    if (NextMftRun(hits, position, first, end)) runs.emplace_back(first, end);
  }
  return runs;
}

TEST(NtfsRebuildRuns, RunsNeedFiftyOneHitsKeepingTheRecordDistance) {
  // 50 hits make no run; 51 do; a gap in records with the matching gap in sectors stays one run.
  EXPECT_TRUE(AllRuns(Consecutive(1000, 0, 50)).empty());
  EXPECT_EQ(AllRuns(Consecutive(1000, 0, 51)), (std::vector<std::pair<size_t, size_t>>{{0, 51}}));
  MftHitInfos gapped = Consecutive(1000, 0, 30);
  for (const MftHitInfo& h : Consecutive(1000 + 2 * 40, 40, 30)) gapped.push_back(h);
  EXPECT_EQ(AllRuns(gapped), (std::vector<std::pair<size_t, size_t>>{{0, 60}}));

  // Two MFTs back to back: a short run is passed over, the next one found.
  MftHitInfos two = Consecutive(1000, 0, 20);
  for (const MftHitInfo& h : Consecutive(900000, 0, 60)) two.push_back(h);
  EXPECT_EQ(AllRuns(two), (std::vector<std::pair<size_t, size_t>>{{20, 80}}));
}

TEST(NtfsRebuildRuns, HitsTerabytesApartNeverJoinOneRun) {
  // Record distance 1 and sector distance 2 + 2^32: equal on the low 32 bits only.
  MftHitInfos hits = Consecutive(1000, 0, 30);
  for (const MftHitInfo& h : Consecutive(1000 + 60 + (uint64_t{1} << 32), 30, 30)) hits.push_back(h);
  EXPECT_TRUE(AllRuns(hits).empty());
}

TEST(NtfsRebuildRuns, AHitWithoutSummaryEndsTheRunAndStartsNone) {
  MftHitInfos hits = Consecutive(1000, 0, 120);
  hits[40].summary = false;
  // [0, 40) is too short; [41, 120) is a run.
  EXPECT_EQ(AllRuns(hits), (std::vector<std::pair<size_t, size_t>>{{41, 120}}));
}

TEST(NtfsRebuildRuns, RandomHitsEndEveryWalk) {
  // Each repetition of the test (--gtest_repeat) walks other hits.
  static uint32_t seed = 2024;
  for (int round = 0; round < 300; ++round) {
    MftHitInfos hits;
    uint64_t lba = 0;
    const size_t n = 1 + (seed >> 8) % 400;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1664525 + 1013904223;
      // Mostly consecutive records, with jumps, repeats, huge distances and missing summaries.
      lba += (seed >> 29) == 0 ? (uint64_t{seed} << 20) : 2 * ((seed >> 27) & 1);
      MftHitInfo h = Hit(lba, static_cast<uint32_t>(lba / 2 + ((seed >> 24) % 7 == 0 ? seed : 0)));
      h.summary = (seed & 0xFF) != 0;
      hits.push_back(h);
    }
    size_t position = 0, first = 0, end = 0, steps = 0;
    while (position < hits.size()) {
      const size_t before = position;
      if (NextMftRun(hits, position, first, end)) {
        ASSERT_LT(first, end);
        ASSERT_LE(end, hits.size());
        ASSERT_GE(end - first, 51u);
      }
      ASSERT_GT(position, before) << "the walk did not move on";
      ASSERT_LT(++steps, hits.size() + 2);
    }
    ClusterSizeVote(hits.data(), hits.size());
  }
}

// A file sample: in use, with a run list, allocated and data sizes.
MftHitInfo Sample(uint64_t allocated, uint64_t size) {
  MftHitInfo h = Hit(0, 0);
  h.allocatedSize = allocated;
  h.dataSize = size;
  h.runListLength = 4;
  return h;
}

TEST(NtfsRebuildVotes, ClusterSizeFromSlack) {
  struct Case {
    const char* what;
    uint32_t eights;   // samples whose slack rounds to 8 sectors (8 KiB allocations)
    uint32_t sixteens; // samples whose slack rounds to 16 sectors
    uint32_t expected;
  };
  const Case cases[] = {
      {"200 x 8 and 5 x 16: 16 has under 5 %", 200, 5, 8},
      {"200 x 8 and 11 x 16: 16 has 5 %", 200, 11, 16},
      {"few samples: the largest size", 20, 1, 16},
  };
  for (const Case& c : cases) {
    std::vector<MftHitInfo> run;
    for (uint32_t i = 0; i < c.eights; ++i) run.push_back(Sample(16384, 16384 - 3584));  // slack 7 sectors -> 8
    for (uint32_t i = 0; i < c.sixteens; ++i) run.push_back(Sample(16384, 16384 - 7680));  // 15 -> 16
    EXPECT_EQ(ClusterSizeVote(run.data(), run.size()), c.expected) << c.what;
  }
  // Directories, deleted files and files without a run list are no samples.
  std::vector<MftHitInfo> none{Sample(16384, 100)};
  none[0].flags = kHitFlagInUse | kHitFlagDirectory;
  none.push_back(Sample(16384, 100));
  none[1].flags = 0;
  none.push_back(Sample(16384, 100));
  none[2].runListLength = 0;
  EXPECT_EQ(ClusterSizeVote(none.data(), none.size()), 0u);
}

TEST(NtfsRebuildVotes, ACompressedFileDoesNotSetTheClusterSize) {
  // 4 KiB clusters; one compressed file allocated in 64 KiB units with 60 KiB of slack.
  std::vector<MftHitInfo> run;
  for (uint32_t i = 0; i < 40; ++i) run.push_back(Sample(4096 * (1 + i % 5), 4096 * (1 + i % 5) - 3000));
  run.push_back(Sample(65536, 4000));
  EXPECT_EQ(ClusterSizeVote(run.data(), run.size()), 8u);
  // With many samples the same holds for a handful of compressed files.
  for (uint32_t i = 0; i < 200; ++i) run.push_back(Sample(8192, 5000));
  for (uint32_t i = 0; i < 30; ++i) run.push_back(Sample(131072, 1000));
  EXPECT_EQ(ClusterSizeVote(run.data(), run.size()), 8u);
}

// An earlier volume in a live one's place keeps the live cluster size unless its files say
// otherwise.
TEST(NtfsRebuildVotes, ClusterSizeOfAVolumeFormattedOver) {
  struct Case {
    const char* what;
    std::vector<MftHitInfo> run;
    uint32_t liveSpc;
    uint32_t expected;
  };
  const std::vector<MftHitInfo> fourKiB{Sample(8192, 5000), Sample(4096, 4000), Sample(12288, 9000)};
  const std::vector<MftHitInfo> nearlyFull{Sample(8192, 8000), Sample(4096, 4000), Sample(12288, 12000)};
  const std::vector<MftHitInfo> twoKiB{Sample(6144, 5000), Sample(2048, 1500)};
  const std::vector<MftHitInfo> sixteenKiB{Sample(16384, 100), Sample(32768, 17000)};
  const Case cases[] = {
      {"no slack to vote with", {Sample(8192, 8192)}, 8, 8},
      {"the slack votes the live size", fourKiB, 8, 8},
      // The slack alone says 512 bytes, but every allocation fits the live 4 KiB clusters.
      {"files that nearly fill their clusters", nearlyFull, 8, 8},
      {"allocations that do not fit the live clusters", twoKiB, 8, 4},
      {"slack larger than the live clusters", sixteenKiB, 8, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(FormattedOverClusterSize(c.run.data(), c.run.size(), c.liveSpc), c.expected) << c.what;
}

// A record lies at a live MFT's place when it stands where the live $MFT keeps that record number,
// or, past the live extents, that far from the MFT's first sector.
TEST(NtfsRebuildFormattedOver, RecordsAtTheLiveMftPlace) {
  LiveNtfsVolume live;
  live.start = 2048;
  live.sectors = 200000;
  live.spc = 8;
  FileExtent first, second;
  first.startSector = 2080;  // records 0-31
  first.sectorCount = 64;
  second.startSector = 50000;  // records 32-63
  second.sectorCount = 64;
  live.mft = {first, second};
  struct Case {
    uint64_t lba;
    uint32_t record;
    bool atPlace;
  };
  const Case cases[] = {
      {2080 + 2 * 27, 27, true},      // in the first extent
      {50000 + 2 * 8, 40, true},      // in the second extent, where record 40 is kept
      {2080 + 2 * 40, 40, false},     // record 40 lies in the second extent, not here
      {2080 + 2 * 100, 100, true},    // past the extents: an earlier MFT run on from the first sector
      {2080 + 2 * 100 + 2, 100, false},
      {2080 + 2 * 27, 28, false},
      {2048 + 200000 + 10, 100, false},  // outside the live volume
  };
  for (const Case& c : cases) EXPECT_EQ(LiesAtLiveMftPlace(Hit(c.lba, c.record), live), c.atPlace) << c.lba;
  MftHitInfo noSummary = Hit(2080 + 2 * 27, 27);
  noSummary.summary = false;
  EXPECT_FALSE(LiesAtLiveMftPlace(noSummary, live));
}

TEST(NtfsRebuildVotes, StartVoteSequences) {
  struct Case {
    const char* what;
    std::vector<uint64_t> votes;
    int decidedAt;  // 1-based vote that decides, 0: none
    uint64_t start;
  };
  const Case cases[] = {
      {"three that agree decide at once", {2048, 2048, 2048}, 3, 2048},
      {"2-2-1 after five decide nothing", {10, 20, 10, 20, 30}, 0, 0},
      {"a third vote for one start after five decides", {10, 20, 10, 20, 30, 10}, 6, 10},
      {"the tenth vote decides, the higher start on a tie", {1, 2, 3, 4, 5, 6, 7, 8, 1, 2}, 10, 2},
  };
  for (const Case& c : cases) {
    StartVote vote;
    int decidedAt = 0;
    uint64_t start = 0;
    for (size_t i = 0; i < c.votes.size() && decidedAt == 0; ++i) {
      if (vote.Add(c.votes[i], start)) decidedAt = static_cast<int>(i + 1);
    }
    EXPECT_EQ(decidedAt, c.decidedAt) << c.what;
    if (c.decidedAt) {
      EXPECT_EQ(start, c.start) << c.what;
    }
  }
}

// An index block of `size` bytes listing the records, with a valid update sequence.
std::vector<uint8_t> IndxBlock(uint32_t size, const std::vector<uint32_t>& records, uint16_t entryLength = 0x68) {
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), "INDX", 4);
  const uint16_t sectors = static_cast<uint16_t>(size / 512);
  StoreLe16(b.data() + 4, 0x28);
  StoreLe16(b.data() + 6, sectors + 1);
  StoreLe32(b.data() + 0x18, 0x40);  // entries from 0x58
  uint32_t pos = 0x58;
  for (uint32_t r : records) {
    StoreLe64(b.data() + pos, r | (uint64_t{1} << 48));
    StoreLe16(b.data() + pos + 8, entryLength);
    b[pos + 0x50] = 4;
    b[pos + 0x51] = 1;
    pos += entryLength < 0x10 ? 0x68 : entryLength;
  }
  StoreLe16(b.data() + pos + 8, 0x10);
  StoreLe16(b.data() + pos + 12, 2);  // the last entry
  // Update sequence: number 7; each sector's last word saved in the array.
  StoreLe16(b.data() + 0x28, 7);
  for (uint16_t i = 1; i <= sectors; ++i) {
    std::memcpy(b.data() + 0x28 + 2 * i, b.data() + i * 512 - 2, 2);
    StoreLe16(b.data() + i * 512 - 2, 7);
  }
  return b;
}

TEST(NtfsRebuildIndx, EntriesOfTheWholeBlockAfterFixups) {
  // 30 entries of 0x68 bytes reach past the first 2 KiB: a cluster-sized read of 512 B - 2 KiB
  // would miss the last ones, and an entry across a sector end needs its fix-up.
  std::vector<uint32_t> records;
  for (uint32_t i = 0; i < 30; ++i) records.push_back(100 + i);
  std::vector<uint8_t> block = IndxBlock(4096, records);
  EXPECT_EQ(IndxBlockRecords(block.data(), 4096), records);

  std::vector<uint8_t> notIndx(4096, 0);
  EXPECT_TRUE(IndxBlockRecords(notIndx.data(), 4096).empty());
  // An update sequence that does not fit the block.
  block = IndxBlock(4096, records);
  StoreLe16(block.data() + 6, 200);
  EXPECT_TRUE(IndxBlockRecords(block.data(), 4096).empty());
}

TEST(NtfsRebuildIndx, ShortEntryLengthsEndTheWalk) {
  for (uint16_t length : {0, 8}) {
    std::vector<uint8_t> block = IndxBlock(4096, {64, 65, 66}, length);
    const std::vector<uint32_t> listed = IndxBlockRecords(block.data(), 4096);
    EXPECT_EQ(listed, std::vector<uint32_t>{64}) << length;
  }
}

TEST(NtfsRebuildIndx, RandomBlocksEndTheWalk) {
  static uint32_t seed = 12345;  // each repetition of the test reads other blocks
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block(4096);
    for (uint8_t& b : block) {
      seed = seed * 1103515245 + 12345;
      // Half the bytes zero, so flags of 0 and short lengths (0 among them) are common.
      b = (seed >> 30) & 1 ? static_cast<uint8_t>(seed >> 16) : 0;
    }
    std::memcpy(block.data(), "INDX", 4);
    StoreLe16(block.data() + 4, 0x28);
    StoreLe16(block.data() + 6, 9);
    StoreLe32(block.data() + 0x18, (seed >> 8) % 4096);
    EXPECT_LE(IndxBlockRecords(block.data(), 4096).size(), 4096u / 0x10);
  }
}

// ---- The chunk list ----

class NtfsRebuildChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearMftChunkList();
    ClearMftGroups();
    VolumeRecord disk;
    disk.sectorCount = disk.diskSectors = 16 * kChunkSectors;
    AllocChunkStateMap(disk.sectorCount);
    SetScanRange(disk);
  }
  void TearDown() override {
    ClearMftChunkList();
    FreeChunkStateMap();
  }
  // A block's hit list with `count` FILE hits (no summaries needed by the list).
  static ScanHitList FileHits(uint64_t chunk, uint32_t count) {
    ScanHitList hits;
    for (uint32_t i = 0; i < count; ++i) {
      ScanHit h;
      h.type = kStructureFileRecord;
      h.start = chunk + 2 * i;
      hits.push_back(h);
    }
    ScanHit other;
    other.type = kStructureIndx;
    other.start = chunk + 5000;
    hits.push_back(other);
    return hits;
  }
  static uint64_t C(uint64_t k) { return k * kChunkSectors; }
};

TEST_F(NtfsRebuildChunks, ARunIsTakenOnlyOnceTheChunkBeforeItIsRead) {
  AddMftChunk(C(3), FileHits(C(3), 10));
  AddMftChunk(C(4), FileHits(C(4), 5));
  SetChunkState(3, kChunkDone);
  SetChunkState(4, kChunkDone);
  MftHitInfos group;
  // Chunk 2, before the run, is not read yet: the run waits in the list.
  EXPECT_FALSE(RegroupBackward(C(5), group));
  SetChunkState(2, kChunkDone);
  ASSERT_TRUE(RegroupBackward(C(5), group));
  EXPECT_EQ(group.size(), 15u);  // the FILE hits only
  // Taken: the run leaves the list.
  MftHitInfos again;
  EXPECT_FALSE(RegroupBackward(C(5), again));
}

TEST_F(NtfsRebuildChunks, ForwardRunsAndTheScanRangeEdges) {
  // A run at the very start of the disk: nothing lies before chunk 0.
  AddMftChunk(C(0), FileHits(C(0), 4));
  MftHitInfos group;
  ASSERT_TRUE(RegroupBackward(C(1), group));
  EXPECT_EQ(group.size(), 4u);
  // A run after the block, read out of order: complete once the chunk after it is read.
  AddMftChunk(C(8), FileHits(C(8), 3));
  AddMftChunk(C(9), FileHits(C(9), 3));
  EXPECT_FALSE(RegroupForward(C(7), group));
  SetChunkState(10, kChunkDone);
  ASSERT_TRUE(RegroupForward(C(7), group));
  EXPECT_EQ(group.size(), 6u);
  // The run at the end of the range closes by the range's end.
  AddMftChunk(C(15), FileHits(C(15), 2));
  EXPECT_TRUE(RegroupForward(C(14), group));
}

TEST_F(NtfsRebuildChunks, HitsInsideAParsedVolumesMftAreDropped) {
  AddMftChunk(C(3), FileHits(C(3), 10));
  SetChunkState(2, kChunkDone);
  FileExtentList live(1);
  live[0].startSector = C(3) + 4;
  live[0].sectorCount = 6;  // hits 2, 3 and 4
  AddLiveMftExtents(live);
  MftHitInfos group;
  ASSERT_TRUE(RegroupBackward(C(4), group));
  EXPECT_EQ(group.size(), 7u);
  for (const MftHitInfo& h : group) EXPECT_TRUE(h.lba < live[0].startSector || h.lba >= C(3) + 10);
  ClearMftGroups();
}

// ---- Partition start of a "$MFT" run ----

// A FILE hit with a summary: record number, data size, and a run list of (count, cluster).
struct SummaryHit {
  ScanHit hit;
  explicit SummaryHit(uint64_t lba, uint32_t record, uint64_t dataSize, uint8_t count, uint32_t cluster,
                      const char16_t* name) {
    auto* s = new (AllocMem(sizeof(MftHitSummary), kTagHitMftSummary)) MftHitSummary{};
    s->recordNumber = record;
    s->dataSize = dataSize;
    s->runList = static_cast<uint8_t*>(AllocMem(8, 80));
    const uint8_t runs[8] = {0x31, count, static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8),
                             static_cast<uint8_t>(cluster >> 16), 0, 0, 0};
    std::memcpy(s->runList, runs, 8);
    s->runListLength = 8;
    const size_t n = std::char_traits<char16_t>::length(name);
    s->name = static_cast<char16_t*>(AllocMem(2 * (n + 1), 419));
    std::memcpy(s->name, name, 2 * (n + 1));
    s->nameLength = static_cast<uint16_t>(n);
    hit.type = kStructureFileRecord;
    hit.start = lba;
    hit.extra = s;
  }
  ~SummaryHit() { FreeScanHitExtra(hit); }
};

TEST(NtfsRebuildPartitionStart, AFourRecordMftRunWithFourKiBClustersIsTheMirror) {
  // $MFTMirr (record 1) holds 4096 bytes in one cluster at cluster 0x3000 of a volume at 2048;
  // its copy of the first four records lies there.
  const uint64_t mirrorLba = 2048 + 8 * 0x3000;
  SummaryHit mft(mirrorLba, 0, 256 * 1024, 64, 4, u"$MFT");
  SummaryHit mirror(mirrorLba + 2, 1, 4096, 1, 0x3000, u"$MFTMirr");
  SummaryHit logFile(mirrorLba + 4, 2, 4096, 1, 0x100, u"$LogFile");
  SummaryHit volume(mirrorLba + 6, 3, 0, 1, 0x100, u"$Volume");
  const ScanHit run[] = {mft.hit, mirror.hit, logFile.hit, volume.hit};
  uint64_t start = 0;
  ASSERT_TRUE(MftRunPartitionStart(run, 4, start));
  EXPECT_EQ(start, 2048u);
  // The real $MFT (a longer run) is placed by $MFT's own first cluster.
  const uint64_t mftLba = 2048 + 8 * 4;
  SummaryHit mft2(mftLba, 0, 256 * 1024, 64, 4, u"$MFT");
  SummaryHit mirror2(mftLba + 2, 1, 4096, 1, 0x3000, u"$MFTMirr");
  const ScanHit longRun[] = {mft2.hit, mirror2.hit, logFile.hit, volume.hit, volume.hit};
  ASSERT_TRUE(MftRunPartitionStart(longRun, 5, start));
  EXPECT_EQ(start, 2048u);
  // A mirror run list of 0 clusters gives no cluster size; a start before sector 0 none either.
  SummaryHit empty(mirrorLba + 2, 1, 4096, 0, 0x3000, u"$MFTMirr");
  const ScanHit bad[] = {mft.hit, empty.hit, logFile.hit, volume.hit};
  EXPECT_FALSE(MftRunPartitionStart(bad, 4, start));
  SummaryHit farMirror(10, 1, 4096, 1, 0x3000, u"$MFTMirr");
  SummaryHit nearMft(8, 0, 4096, 1, 4, u"$MFT");
  const ScanHit before[] = {nearMft.hit, farMirror.hit, logFile.hit, volume.hit};
  EXPECT_FALSE(MftRunPartitionStart(before, 4, start));
}

TEST(NtfsRebuildPartitionStart, BlocksQueueTheChunkWhereTheirMftOrPartitionStarts) {
  VolumeRecord disk;
  disk.sectorCount = disk.diskSectors = 64 * kChunkSectors;
  SetScanRange(disk);
  ClearChunkQueue();
  PriorityMode.store(1);
  // Records 100 to 104 at 20 x 16384 + 300: record 0 of their MFT lies at 20 x 16384 + 100.
  std::vector<std::unique_ptr<SummaryHit>> kept;
  ScanHitList block;
  for (uint32_t i = 0; i < 5; ++i) {
    kept.push_back(std::make_unique<SummaryHit>(20 * kChunkSectors + 300 + 2 * i, 100 + i, 500, 1, 9, u"file"));
    block.push_back(kept.back()->hit);
  }
  // A "$MFT" run of 5 records with 4 KiB clusters, $MFT at cluster 4 of a volume at 40 x 16384.
  const uint64_t mft = 40 * kChunkSectors + 32;
  kept.push_back(std::make_unique<SummaryHit>(mft, 0, 256 * 1024, 64, 4, u"$MFT"));
  kept.push_back(std::make_unique<SummaryHit>(mft + 2, 1, 4096, 1, 0x3000, u"$MFTMirr"));
  for (uint32_t i = 2; i < 5; ++i) kept.push_back(std::make_unique<SummaryHit>(mft + 2 * i, i, 0, 1, 9, u"x"));
  for (size_t i = 5; i < kept.size(); ++i) block.push_back(kept[i]->hit);
  AddNtfsPartitionsFromMftHits(block);
  const std::vector<uint64_t> queued = ChunkQueueSnapshot();
  const std::set<uint64_t> expected{20 * kChunkSectors, 40 * kChunkSectors};
  EXPECT_EQ(std::set<uint64_t>(queued.begin(), queued.end()), expected);
  // Three records are no run.
  ClearChunkQueue();
  block.resize(3);
  AddNtfsPartitionsFromMftHits(block);
  EXPECT_TRUE(ChunkQueueSnapshot().empty());
  PriorityMode.store(0);
}

}  // namespace
