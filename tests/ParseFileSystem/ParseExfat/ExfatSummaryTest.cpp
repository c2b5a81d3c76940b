// exFAT directory summaries: the file form (golden bytes), the rules of what a summary keeps, the
// carve handler that reads a run in 4096-byte steps (across chunk edges, up to the directory
// maximum), its hits in the hit table, and stage 1 of the rebuild (runs walked into the known
// volume they fit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/Devices.h"
#include "ExfatTestSupport.h"
#include "ExfatEntryBytes.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Rebuild/ExfatSummary.h"

namespace {

using exfat_test::EntryRun;

ExfatDirSummary SummaryOfHandler(const std::vector<uint8_t>& data, uint64_t start, uint32_t* result = nullptr) {
  CarveItem item;
  item.type = 231;
  item.start = start;
  const uint32_t r = CarveExfatDirCluster(item, data.data(), static_cast<uint32_t>(data.size()), 0);
  if (result) *result = r;
  ExfatDirSummary s;
  if (r == kCarveSizeKnown) {
    EXPECT_TRUE(ReadExfatDirSummary(static_cast<const uint8_t*>(item.extra), kExfatDirSummaryFileSize, s));
    FreeMem(item.extra);
  }
  return s;
}

// Keeps the data around the runs at a whole number of 8 MiB chunks.
std::vector<uint8_t> Chunk(const std::vector<uint8_t>& run, size_t at = 0) {
  std::vector<uint8_t> data(kChunkBytes, 0);
  std::memcpy(data.data() + at, run.data(), std::min(run.size(), data.size() - at));
  return data;
}

TEST(ExfatSummaryFile, GoldenBytesAndRoundTrip) {
  ExfatDirSummary s;
  s.kind = kExfatRunEntrySet;
  s.firstSector = 0x0102030405060708ULL;
  s.sectorsUsed = 3;
  s.minTime = 0x11223344;
  s.lowestCluster = 5;
  s.highestCluster = 0x99;
  s.dirSize = 4096;
  s.dirCount = 2;
  s.entries[0] = {0xE7, 0x0A0B0C0D, 4096, 0x55667788};
  s.entries[1] = {46, 7, 1000000, 0};
  s.entryCount = 2;
  const ExfatDirSummaryBytes bytes = WriteExfatDirSummary(s);
  ASSERT_EQ(bytes.size(), 352u);
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 62);
  const std::vector<uint8_t> golden = {
      2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0, 0x99, 0, 0, 0,
      0, 0x10, 0, 0, 2, 0, 0, 0,
      // entry 0 at 36: kind, first cluster, size, time
      0xE7, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0x10, 0, 0, 0x88, 0x77, 0x66, 0x55,
      // entry 1 at 49
      46, 7, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};
  EXPECT_EQ(head, golden);
  for (size_t i = 62; i < 348; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[348], 2);
  ExfatDirSummary back;
  ASSERT_TRUE(ReadExfatDirSummary(bytes.data(), bytes.size(), back));
  EXPECT_EQ(WriteExfatDirSummary(back), bytes);
  EXPECT_EQ(back.entries[0].firstCluster, 0x0A0B0C0Du);
  EXPECT_FALSE(ReadExfatDirSummary(bytes.data(), 351, back));
  // A saved scan's damaged entry count does not reach past the 24 entries.
  ExfatDirSummaryBytes damaged = bytes;
  damaged[348] = 200;
  ASSERT_TRUE(ReadExfatDirSummary(damaged.data(), damaged.size(), back));
  EXPECT_EQ(back.entryCount, 24u);
}

TEST(ExfatSummaryEntries, FolderSizesAndEntryLimits) {
  InitTypeNames();
  ExfatDirSummary s;
  AddExfatSummaryEntry(s, 900, true, false, 40, 12288, u"not a cluster");
  AddExfatSummaryEntry(s, 800, true, false, 30, 4096, u"A");
  AddExfatSummaryEntry(s, 0, false, false, 0, 10, u"empty.txt");
  EXPECT_EQ(s.dirSize, 4096u);
  EXPECT_EQ(s.dirCount, 1u);
  EXPECT_EQ(s.entryCount, 1u);  // the 12288-byte folder and the text file add no entry
  EXPECT_EQ(s.minTime, 800u);
  EXPECT_EQ(s.highestCluster, 40u);
  // The empty file's cluster 0 counts as unset: the next set's cluster replaces it.
  EXPECT_EQ(s.lowestCluster, 0u);
  AddExfatSummaryEntry(s, 700, true, false, 50, 2048, u"B");
  EXPECT_EQ(s.lowestCluster, 50u);
  EXPECT_EQ(s.dirSize, 2048u);
  EXPECT_EQ(s.dirCount, 1u);

  struct Case {
    bool deleted;
    uint32_t folders;
    uint32_t expectedEntries;
  } cases[] = {{false, 0, 18}, {true, 0, 8}, {false, 10, 24}, {true, 10, 18}};
  for (const Case& c : cases) {
    ExfatDirSummary t;
    for (uint32_t i = 0; i < 30; ++i) AddExfatSummaryEntry(t, 1, false, c.deleted, 10 + i, 5000, u"p.jpg");
    for (uint32_t i = 0; i < c.folders; ++i) AddExfatSummaryEntry(t, 1, true, false, 100 + i, 4096, u"f");
    EXPECT_EQ(t.entryCount, c.expectedEntries) << c.deleted << " " << c.folders;
    EXPECT_EQ(t.entries[0].kind, 46);
  }
}

TEST(ExfatSummaryRun, ThreeSectorsReadInOneStep) {
  for (uint32_t entries : {48u, 40u}) {
    EntryRun run;
    run.FillFiles(entries, 4096);
    uint32_t result = 0;
    const ExfatDirSummary s = SummaryOfHandler(Chunk(run.bytes), 0, &result);
    EXPECT_EQ(result, kCarveSizeKnown);
    EXPECT_EQ(s.sectorsUsed, 3u) << entries;
    EXPECT_EQ(s.kind, kExfatRunEntrySet);
  }
}

TEST(ExfatSummaryRun, LongRunReadOnInSteps) {
  // 12 sectors of entry sets (the 8th sector's last entry is not the end mark), then the end.
  EntryRun run;
  run.FillFiles(12 * 16, 4096);
  uint32_t result = 0;
  const ExfatDirSummary whole = SummaryOfHandler(Chunk(run.bytes, 512 * 100), 100, &result);
  EXPECT_EQ(result, kCarveSizeKnown);
  EXPECT_EQ(whole.sectorsUsed, 12u);
  EXPECT_EQ(whole.firstSector, 100u);

  // The same run across a chunk edge: the handler waits, keeps what it read, and ends with the
  // same summary as from one piece of data.
  std::vector<uint8_t> two(2 * kChunkBytes, 0);
  const size_t at = kChunkBytes - 9 * 512;
  std::memcpy(two.data() + at, run.bytes.data(), run.bytes.size());
  CarveItem item;
  item.type = 231;
  item.start = at / 512;
  ASSERT_EQ(CarveExfatDirCluster(item, two.data(), kChunkBytes, 0), kCarveNeedsData);
  EXPECT_EQ(item.neededFirst, item.start + 8);
  ASSERT_NE(item.extra, nullptr);
  // The scan's tail buffer then holds both chunks.
  ASSERT_EQ(CarveExfatDirCluster(item, two.data(), 2 * kChunkBytes, 0), kCarveSizeKnown);
  ExfatDirSummary split;
  ASSERT_TRUE(ReadExfatDirSummary(static_cast<const uint8_t*>(item.extra), kExfatDirSummaryFileSize, split));
  FreeMem(item.extra);
  split.firstSector = whole.firstSector;
  EXPECT_EQ(WriteExfatDirSummary(split), WriteExfatDirSummary(whole));
}

TEST(ExfatSummaryRun, RunLongerThanTheTailBufferEndsAtTheDirectoryMaximum) {
  // 40 chunks of entry sets: the handler is fed chunk after chunk as the scan does and stops at
  // 256 MiB with what it read.
  EntryRun run;
  run.FillFiles(kChunkBytes / 32, 4096);
  ASSERT_EQ(run.bytes.size(), kChunkBytes);
  CarveItem item;
  item.type = 231;
  item.start = 0;
  uint32_t result = kCarveNeedsData;
  uint32_t calls = 0;
  for (uint64_t chunk = 0; chunk < 40 && result == kCarveNeedsData; ++chunk, ++calls) {
    result = CarveExfatDirCluster(item, run.bytes.data(), kChunkBytes, chunk * kChunkSectors);
  }
  ASSERT_EQ(result, kCarveSizeKnown);
  EXPECT_EQ(calls, 32u);
  ExfatDirSummary s;
  ASSERT_TRUE(ReadExfatDirSummary(static_cast<const uint8_t*>(item.extra), kExfatDirSummaryFileSize, s));
  FreeMem(item.extra);
  EXPECT_EQ(s.sectorsUsed, (256u << 20) / 512);
}

TEST(ExfatSummaryRun, KindsAndTheEntryThatEndsTheRun) {
  EntryRun root;
  root.Root();
  root.FillFiles(20, 4096);
  EXPECT_EQ(SummaryOfHandler(Chunk(root.bytes), 0).kind, kExfatRunRoot);
  // A vendor entry ends what the summary reads: 2 sets of 4 entries before it.
  EntryRun vendor;
  vendor.FillFiles(8, 4096);
  vendor.Raw(0xE0);
  vendor.FillFiles(40, 4096);
  const ExfatDirSummary s = SummaryOfHandler(Chunk(vendor.bytes), 0);
  EXPECT_EQ(s.sectorsUsed, 1u);
  // A run that begins with the name entries of a cut set is of no kind.
  EntryRun cut;
  cut.Raw(0xC1);
  cut.Raw(0xC1);
  cut.FillFiles(20, 4096);
  EXPECT_EQ(SummaryOfHandler(Chunk(cut.bytes), 0).kind, kExfatRunOther);
}

// The deep scan's path: a run that crosses a block edge becomes a hit with its summary once the
// next block is read; an item dropped unfinished leaves nothing behind (the sanitizer build checks
// the release).
class ExfatRunHits : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentVolume;
    CurrentVolume = VolumeRecord{};
    CurrentVolume.diskSectors = 4 * kChunkSectors;
    CurrentVolume.sectorCount = CurrentVolume.diskSectors;
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    AllocTailBuffer();
    ResetSignatureMatcher();
    RegisterExfatDirChecker();
  }
  void TearDown() override {
    SetCarveChecker(231, nullptr);
    FreeTailBuffer();
    ClearHitTable();
    CurrentVolume = saved_;
  }
  VolumeRecord saved_;
};

TEST_F(ExfatRunHits, RunAcrossABlockEdgeBecomesOneHitWithItsSummary) {
  EntryRun run;
  run.FillFiles(20 * 16, 4096);
  std::vector<uint8_t> blocks(2 * kChunkBytes, 0);
  const size_t at = kChunkBytes - 4 * 512;
  std::memcpy(blocks.data() + at, run.bytes.data(), run.bytes.size());
  DeepScanProgress progress{};
  for (uint64_t b = 0; b < 2; ++b) {
    const uint8_t* data = blocks.data() + b * kChunkBytes;
    ScanHitList hits;
    for (uint32_t i = 0; i < kChunkSectors; ++i) CarveSignatureAt(data, i, b * kChunkSectors, hits, progress);
    ProcessPendingForBlock(data, b * kChunkSectors);
    InsertBlockHits(b * kChunkSectors, hits);
  }
  ScanHitList all;
  HitsToList(all, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, 231);
  EXPECT_EQ(all[0].subCode, kCarveSizeKnown);
  ExfatSummaryPool pool;
  ClearExfatDirLbaList();
  ASSERT_TRUE(CollectExfatSummaries(all, pool));
  EXPECT_EQ(pool[0].firstSector, at / 512);
  EXPECT_EQ(pool[0].sectorsUsed, 20u);
}

TEST_F(ExfatRunHits, ItemsLeftWaitingAreReleased) {
  EntryRun run;
  run.FillFiles(20 * 16, 4096);
  std::vector<uint8_t> block(kChunkBytes, 0);
  std::memcpy(block.data() + kChunkBytes - 1024, run.bytes.data(), 1024);
  DeepScanProgress progress{};
  ScanHitList hits;
  for (uint32_t i = kChunkSectors - 4; i < kChunkSectors; ++i) CarveSignatureAt(block.data(), i, 0, hits, progress);
  EXPECT_TRUE(hits.empty());
  ASSERT_EQ(PendingItems.size(), 1u);
  EXPECT_NE(PendingItems.front().extra, nullptr);
  // The scan range ends before the run does.
  FinishPendingItems(kChunkSectors);
  EXPECT_TRUE(PendingItems.empty());
  ScanHitList all;
  HitsToList(all, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].subCode, kCarveSizeKnown);
  EXPECT_EQ(all[0].extra, nullptr);
}

}  // namespace
