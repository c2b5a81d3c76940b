// The plan of a deep scan: which chunks are read, in which order, and what the progress texts say.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "support/Shell.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 2097152;  // sectors

VolumeRecord WholeDisk(uint64_t sectors, bool usb = false) {
  VolumeRecord v;
  v.startSector = 0;
  v.sectorCount = sectors;
  v.diskSectors = sectors;
  v.removable = usb ? 1 : 0;
  return v;
}

// Plans v as PrepareScanPlan does for a fresh scan and returns every chunk NextChunk gives.
std::vector<uint64_t> Plan(const VolumeRecord& v, const ScanSettings& settings = {}) {
  AllocChunkStateMap(v.diskSectors);
  SetScanRange(v);
  BuildChunkQueue(settings, v);
  std::vector<uint64_t> order;
  uint64_t c = 0;
  while (NextChunk(c)) order.push_back(c);
  return order;
}

class ScanPlanTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PriorityMode.store(0);
    ClearChunkQueue();
    FreeChunkStateMap();
    FreeAllocationPlanMap();
    ResetScanSettingsForTest();
    SetScanClock(SteadyClockSeconds);
  }
};

TEST_F(ScanPlanTest, PriorityModeStartsAtSeventyFiveGibibytes) {
  struct Case {
    uint64_t sectors;
    bool usb;
    uint32_t mode;
  } cases[] = {
      {157286400, false, 0},  // exactly 75 GiB
      {157286401, false, 1},
      {838860800, true, 0},   // exactly 400 GiB on USB
      {838860801, true, 1},
      {157286401, true, 0},
  };
  for (const Case& c : cases) {
    SetPriorityMode(WholeDisk(c.sectors, c.usb));
    EXPECT_EQ(PriorityMode.load(), c.mode) << c.sectors << " usb " << c.usb;
  }
  // A partition, however large, is not a whole-disk scan.
  VolumeRecord part = WholeDisk(200 * kGiB);
  part.startSector = 2048;
  part.sectorCount -= 2048;
  SetPriorityMode(part);
  EXPECT_EQ(PriorityMode.load(), 0u);
}

TEST_F(ScanPlanTest, HundredGibibyteDiskReadsTheGibibyteMarksFirst) {
  const VolumeRecord disk = WholeDisk(100 * kGiB);
  SetPriorityMode(disk);
  ASSERT_EQ(PriorityMode.load(), 1u);
  const std::vector<uint64_t> order = Plan(disk);
  // 0, 1 GiB, ..., 99 GiB first, then every other chunk once, in ascending order.
  ASSERT_EQ(order.size(), 100 * kGiB / kChunkSectors);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(order[i], i * kGiB) << i;
  EXPECT_EQ(order[100], kChunkSectors);
  EXPECT_TRUE(std::is_sorted(order.begin() + 100, order.end()));
  for (size_t i = 100; i < order.size(); ++i) ASSERT_NE(order[i] % kGiB, 0u) << "read twice: " << order[i];

  // Exactly 75 GiB: no priority order at all.
  const VolumeRecord plain = WholeDisk(157286400);
  SetPriorityMode(plain);
  const std::vector<uint64_t> sequential = Plan(plain);
  ASSERT_EQ(sequential.size(), 157286400 / kChunkSectors);
  EXPECT_TRUE(std::is_sorted(sequential.begin(), sequential.end()));
}

TEST_F(ScanPlanTest, RangeEndsAtTheChunkOfTheLastSector) {
  struct Case {
    uint64_t start, count;
    std::vector<uint64_t> chunks;
  } cases[] = {
      {16384, 3 * 16384, {16384, 32768, 49152}},  // ends on a chunk boundary: nothing past it
      {16384, 3 * 16384 + 1, {16384, 32768, 49152, 65536}},
      {100, 10, {0}},
      {16383, 2, {0, 16384}},
  };
  for (const Case& c : cases) {
    VolumeRecord v = WholeDisk(1 << 20);
    v.startSector = c.start;
    v.sectorCount = c.count;
    EXPECT_EQ(Plan(v), c.chunks) << c.start << "+" << c.count;
  }
}

TEST_F(ScanPlanTest, PriorityRangeComesFirstAndIncludesItsPartialChunk) {
  const VolumeRecord disk = WholeDisk(10 * kChunkSectors);
  ScanSettings settings;
  settings.PriorityStart = 5 * kChunkSectors + 100;
  settings.PrioritySize = kChunkSectors;  // ends inside chunk 6
  const std::vector<uint64_t> order = Plan(disk, settings);
  const std::vector<uint64_t> expected = {5 * kChunkSectors, 6 * kChunkSectors, 0, 16384, 32768, 49152,
                                          4 * kChunkSectors, 7 * kChunkSectors, 8 * kChunkSectors, 9 * kChunkSectors};
  EXPECT_EQ(order, expected);
}

TEST_F(ScanPlanTest, RestoredMapSkipsHandledChunksAndRereadsTakenOnes) {
  const std::vector<uint8_t> saved = {kChunkDone, kChunkTaken, kChunkNotRead, kChunkDone, kChunkNotRead};
  RestoreChunkStateMap(saved.data(), static_cast<uint32_t>(saved.size()), 0, 0, 4 * kChunkSectors);
  BuildChunkQueue({}, WholeDisk(5 * kChunkSectors));
  std::vector<uint64_t> order;
  uint64_t c = 0;
  while (NextChunk(c)) order.push_back(c / kChunkSectors);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 4}));

  // The progress of the resumed scan starts with the handled chunks counted as done.
  ProgressBlock p;
  InitScanProgress(p, WholeDisk(5 * kChunkSectors));
  EXPECT_EQ(p.kind, kProgressDeepScan);
  EXPECT_EQ(p.deepScan.scannedSectors, 2u * kChunkSectors);
  EXPECT_EQ(InitialDoneSectors.load(), 2u * kChunkSectors);

  // A save turns the taken chunks back into unread ones.
  ResetTakenChunks();
  std::vector<uint8_t> copy;
  ASSERT_TRUE(CopyChunkStateMap(copy));
  EXPECT_EQ(copy, (std::vector<uint8_t>{kChunkDone, kChunkNotRead, kChunkNotRead, kChunkDone, kChunkNotRead}));
}

// A save leaves out the carving still under way: from the chunk where the earliest waiting file
// starts, the handled chunks up to the first one not handled are saved as not read, with their hits.
TEST_F(ScanPlanTest, ASaveRewindsToTheEarliestFileStillBeingCarved) {
  const std::vector<uint8_t> map = {kChunkDone, kChunkDone, kChunkDone, kChunkDone, kChunkNotRead, kChunkDone};
  const struct {
    uint64_t waiting;
    std::vector<uint8_t> saved;
    uint64_t dropFirst, dropEnd;
  } cases[] = {
      {UINT64_MAX, map, 0, 0},
      {kChunkSectors + 77, {kChunkDone, kChunkNotRead, kChunkNotRead, kChunkNotRead, kChunkNotRead, kChunkDone},
       kChunkSectors, 4 * kChunkSectors},
      {3 * kChunkSectors, {kChunkDone, kChunkDone, kChunkDone, kChunkNotRead, kChunkNotRead, kChunkDone},
       3 * kChunkSectors, 4 * kChunkSectors},
      {4 * kChunkSectors + 5, map, 0, 0},  // in a chunk not handled: nothing to read again
  };
  for (const auto& c : cases) {
    RestoreChunkStateMap(map.data(), static_cast<uint32_t>(map.size()), 0, 0, 5 * kChunkSectors);
    FirstUnfinishedCarve.store(c.waiting);
    std::vector<uint8_t> saved;
    uint64_t dropFirst = 1, dropEnd = 1;
    ASSERT_TRUE(CopyChunkStateMapToSave(saved, dropFirst, dropEnd));
    EXPECT_EQ(saved, c.saved) << c.waiting;
    EXPECT_EQ(dropFirst, c.dropFirst) << c.waiting;
    EXPECT_EQ(dropEnd, c.dropEnd) << c.waiting;
    std::vector<uint8_t> live;
    CopyChunkStateMap(live);
    EXPECT_EQ(live, map);  // the running scan's own map stays as it is
  }
  FirstUnfinishedCarve.store(UINT64_MAX);
}

// An NTFS volume of 64 chunks with 8-sector clusters, its bitmap given bit by bit.
VolumeRecord NtfsVolume(std::vector<uint8_t>& bitmap, bool full, uint64_t freeChunksFrom) {
  VolumeRecord v = WholeDisk(64 * kChunkSectors);
  v.fsKind = kFsKindNtfs;
  v.bootSector[11] = 0x00;
  v.bootSector[12] = 0x02;
  v.bootSector[13] = 8;
  const uint64_t clusters = v.sectorCount / 8;
  bitmap.assign(clusters / 8, 0xFF);
  if (!full) {
    // Clusters of the chunks from freeChunksFrom on are free.
    for (uint64_t c = freeChunksFrom * kChunkSectors / 8; c < clusters; ++c) bitmap[c / 8] &= ~(1u << (c % 8));
  }
  return v;
}

TEST_F(ScanPlanTest, AllocationPlanReadsOnlyChunksWithFreeClusters) {
  std::vector<uint8_t> bitmap;
  const VolumeRecord full = NtfsVolume(bitmap, true, 0);
  SetAllocationGeometryForTest({8, 0, full.sectorCount}, bitmap);
  AllocChunkStateMap(full.diskSectors);
  SetScanRange(full);
  BuildAllocationQueue(full);
  uint64_t c = 0;
  EXPECT_FALSE(NextChunk(c));  // the reader ends at once

  const VolumeRecord half = NtfsVolume(bitmap, false, 32);
  SetAllocationGeometryForTest({8, 0, half.sectorCount}, bitmap);
  AllocChunkStateMap(half.diskSectors);
  SetScanRange(half);
  BuildAllocationQueue(half);
  std::vector<uint64_t> order;
  while (NextChunk(c)) order.push_back(c / kChunkSectors);
  ASSERT_EQ(order.size(), 32u);
  EXPECT_EQ(order.front(), 32u);
  EXPECT_EQ(order.back(), 63u);
  ProgressBlock p;
  InitScanProgress(p, half);
  EXPECT_EQ(p.deepScan.totalSectors, 32u * kChunkSectors);
}

// The same on volumes made by mkntfs and filled by ntfscp: the bitmap comes from the volume's own
// $Bitmap, and the chunks planned are those in which sleuthkit's copy of it shows a free cluster.
TEST_F(ScanPlanTest, AllocationPlanOnRealNtfsVolumes) {
  const fs::path dir = fs::temp_directory_path() / ("unearth-allocplan-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* size;
    bool full;
  } cases[] = {{"full", "24M", true}, {"half", "32M", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = (dir / (std::string(c.name) + ".img")).string();
    const std::string q = "'" + image + "'";
    const std::string data = "'" + (dir / "data.bin").string() + "'";
    int code = -1;
    RunShellCommand("truncate -s " + std::string(c.size) + " " + q + " && mkntfs -F -f -q " + q + " >/dev/null 2>&1", &code);
    ASSERT_EQ(code, 0) << "mkntfs";
    auto freeClusters = [&] {
      return std::stoull("0" + RunShellLine("ntfsinfo -m " + q + " 2>/dev/null | sed -n 's/.*Free Clusters: \\([0-9]*\\).*/\\1/p'"));
    };
    // Half the free clusters, or for the full volume all of them: a large file leaves a few
    // clusters for its own record's growth, which a second file then takes.
    const uint64_t first = c.full ? freeClusters() - 16 : freeClusters() / 2;
    RunShellCommand("head -c " + std::to_string(first * 4096) + " /dev/urandom > " + data + " && ntfscp " + q + " " +
                        data + " /a.bin >/dev/null 2>&1",
                    &code);
    ASSERT_EQ(code, 0) << "ntfscp";
    if (c.full) {
      RunShellCommand("head -c " + std::to_string(freeClusters() * 4096) + " /dev/urandom > " + data + " && ntfscp " +
                          q + " " + data + " /b.bin >/dev/null 2>&1",
                      &code);
      ASSERT_EQ(code, 0) << "ntfscp";
      ASSERT_EQ(freeClusters(), 0u);
    }
    const std::string bitmap = RunShellCommand("icat " + q + " 6");
    ASSERT_FALSE(bitmap.empty());

    VolumeRecord v = WholeDisk(fs::file_size(image) / 512);
    v.devicePath = v.name = Utf8ToUtf16(image);
    v.deviceKind = kDeviceKindImageFile;
    v.fsKind = kFsKindNtfs;
    v.recoveryMode = 2;
    {
      std::ifstream in(image, std::ios::binary);
      in.read(reinterpret_cast<char*>(v.bootSector), 512);
    }
    const uint64_t spc = v.bootSector[13];
    ASSERT_EQ(spc, 8u);
    std::vector<uint64_t> expected;
    for (uint64_t chunk = 0; chunk < v.sectorCount; chunk += kChunkSectors) {
      bool free = false;
      for (uint64_t cl = chunk / spc; cl <= (chunk + kChunkSectors - 1) / spc && cl / 8 < bitmap.size(); ++cl) {
        free |= ((static_cast<uint8_t>(bitmap[cl / 8]) >> (cl % 8)) & 1) == 0;
      }
      if (free) expected.push_back(chunk);
    }
    if (!c.full) {
      // Meaningful only when some chunks are full and some are not.
      ASSERT_FALSE(expected.empty());
      ASSERT_LT(expected.size(), v.sectorCount / kChunkSectors);
    }

    SetCurrentVolume(v);
    std::atomic<uint32_t> state{0};
    ASSERT_TRUE(LoadAllocationMap(v, &state));
    AllocChunkStateMap(v.diskSectors);
    SetScanRange(v);
    BuildAllocationQueue(v);
    std::vector<uint64_t> order;
    uint64_t chunk = 0;
    while (NextChunk(chunk)) order.push_back(chunk);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, expected);
    if (c.full) {
      EXPECT_TRUE(order.empty());
    }
    FreeAllocationPlanMap();
  }
  SetCurrentVolume(VolumeRecord{});
  fs::remove_all(dir);
}

TEST_F(ScanPlanTest, ClampToFreeRunStaysInsideTheBitmap) {
  std::vector<uint8_t> bitmap;
  const VolumeRecord v = NtfsVolume(bitmap, false, 16);  // free from cluster 32768
  bitmap.resize(bitmap.size() / 2);                       // the bitmap ends at cluster 65536
  SetAllocationGeometryForTest({8, 0, v.sectorCount}, bitmap);
  AllocChunkStateMap(v.diskSectors);
  SetScanRange(v);
  uint64_t out = 0;
  EXPECT_FALSE(ClampToFreeRun(v, 32768 * 8, 10 * 4096, out));      // all free: nothing to cut
  EXPECT_FALSE(ClampToFreeRun(v, 32767 * 8, 4096, out));           // starts on a used cluster
  EXPECT_FALSE(ClampToFreeRun(v, 65536 * 8, 4096, out));           // past the bitmap
  ASSERT_TRUE(ClampToFreeRun(v, 65533 * 8, 10 * 4096, out));       // the run ends with the bitmap
  EXPECT_EQ(out, 3u * 4096);
  ASSERT_TRUE(ClampToFreeRun(v, 65533 * 8 + 1, 10 * 4096, out));   // off a cluster boundary
  EXPECT_EQ(out, 3u * 4096);
  EXPECT_FALSE(ClampToFreeRun(v, 70 * kChunkSectors, 4096, out));  // outside the range

  SetAllocationGeometryForTest({8, 1000, v.sectorCount - 1000}, bitmap);
  EXPECT_FALSE(ClampToFreeRun(v, 999, 4096, out));  // before the data area
  EXPECT_TRUE(IsClusterAligned(v, 1008, true));
  EXPECT_FALSE(IsClusterAligned(v, 1009, true));
  EXPECT_TRUE(IsClusterAligned(v, 1009, false));
}

ScanHit BootHit(uint8_t type, uint64_t start, std::vector<uint8_t>& sector, uint64_t total) {
  sector.assign(512, 0);
  if (type == kStructureNtfsBoot) {
    for (int i = 0; i < 8; ++i) sector[40 + i] = static_cast<uint8_t>(total >> (8 * i));
  } else {
    for (int i = 0; i < 4; ++i) sector[32 + i] = static_cast<uint8_t>(total >> (8 * i));
  }
  ScanHit hit;
  hit.type = type;
  hit.start = start;
  hit.extra = sector.data();
  return hit;
}

TEST_F(ScanPlanTest, BootSectorHitsQueueTheirNeighbours) {
  PriorityMode.store(1);
  const VolumeRecord disk = WholeDisk(1000 * kChunkSectors);
  AllocChunkStateMap(disk.diskSectors);
  SetScanRange(disk);
  ClearChunkQueue();
  std::vector<uint8_t> a, b, c;
  // A boot sector in the first chunk queues no chunk before it.
  QueueChunksNearBootSectors({BootHit(kStructureFat32Boot, 63, a, 20 * kChunkSectors)});
  EXPECT_EQ(ChunkQueueSnapshot(), (std::vector<uint64_t>{21 * kChunkSectors, 20 * kChunkSectors}));
  ClearChunkQueue();
  // An NTFS backup boot sector at the end of its partition queues the partition's start too.
  const uint64_t start = 100 * kChunkSectors + 2048;
  const uint64_t total = 50 * kChunkSectors;
  QueueChunksNearBootSectors({BootHit(kStructureNtfsBoot, start + total, b, total)});
  const std::vector<uint64_t> q = ChunkQueueSnapshot();
  EXPECT_EQ(q.front(), 99 * kChunkSectors);  // the chunk before the partition's start
  EXPECT_NE(std::find(q.begin(), q.end(), 100 * kChunkSectors), q.end());
  EXPECT_NE(std::find(q.begin(), q.end(), 149 * kChunkSectors), q.end());  // before the hit
  ClearChunkQueue();
  // Totals that run past the disk or wrap queue nothing out of range.
  QueueChunksNearBootSectors({BootHit(kStructureNtfsBoot, 5 * kChunkSectors, c, ~uint64_t{0} - 10)});
  for (uint64_t chunk : ChunkQueueSnapshot()) EXPECT_LE(chunk, ScanRangeEnd());
}

// A GPT header found while scanning queues the starts of the first 16 entries of its table.
TEST_F(ScanPlanTest, GptHeaderQueuesTheStartsOfItsFirstSixteenPartitions) {
  const std::string image = (fs::temp_directory_path() / ("unearth-gpt-" + std::to_string(getpid()) + ".img")).string();
  {
    std::ofstream(image).close();
    fs::resize_file(image, 4ull << 30);  // sparse
  }
  int code = -1;
  RunShellCommand("sgdisk -n 1:2048:+100M -n 2:2097152:+100M -n 17:6291456:+100M '" + image + "' 2>&1", &code);
  ASSERT_EQ(code, 0) << "sgdisk";
  VolumeRecord disk = WholeDisk(fs::file_size(image) / 512);
  disk.devicePath = Utf8ToUtf16(image);
  AllocChunkStateMap(disk.diskSectors);
  SetScanRange(disk);
  ClearChunkQueue();
  // Without priority mode nothing is queued.
  QueueGptPartitionStarts(disk);
  EXPECT_TRUE(ChunkQueueSnapshot().empty());
  PriorityMode.store(1);
  QueueGptPartitionStarts(disk);
  // Each start goes to the queue's front; entry 17 lies beyond the 16 entries read.
  EXPECT_EQ(ChunkQueueSnapshot(), (std::vector<uint64_t>{2097152, 0}));
  fs::remove(image);
}

TEST_F(ScanPlanTest, DefaultsAndRebasedSettings) {
  VolumeRecord v = WholeDisk(1000000);
  v.startSector = 2048;
  ScanSettings s;
  DefaultScanSettings(2, s, v);  // deleted files: allocation-map mode
  EXPECT_EQ(s.ScanStart, 2048u);
  EXPECT_EQ(s.ClusterAlignedStarts, 1);
  EXPECT_EQ(s.ShowAllFiles, 2);
  EXPECT_EQ(s.ShowWhileScanning, 1);
  EXPECT_TRUE(IsSettingsChosen());
  // The choice is kept and re-based; a priority range partly outside the new volume is reset.
  s.PriorityStart = 900000;
  s.PrioritySize = 200000;
  s.RemoveDuplicates = 1;
  SetScanSettings(s);
  VolumeRecord other = WholeDisk(1000000);
  ScanSettings r;
  DefaultScanSettings(1, r, other);
  EXPECT_EQ(r.RemoveDuplicates, 1);
  EXPECT_EQ(r.PriorityStart, 0u);
  EXPECT_EQ(r.PrioritySize, 0u);
  s.PrioritySize = 1000;
  SetScanSettings(s);
  DefaultScanSettings(1, r, other);
  EXPECT_EQ(r.PriorityStart, 900000u);
  EXPECT_EQ(r.PrioritySize, 1000u);
}

uint64_t g_now = 0;
uint64_t TestClock() { return g_now; }

TEST_F(ScanPlanTest, ProgressTexts) {
  ClearLanguageTable();
  for (const char16_t* line : {u"ElapsedTime:E", u"RemainTime:R", u"Rate:V", u"Sec:s", u"Min:m", u"ReadSuccessRate:OK"}) {
    AddLanguageLine(line);
  }
  SetLanguageLoaded(true);
  SetScanClock(TestClock);
  g_now = 1000;
  ScanStartTime.store(1000);
  PausedSeconds.store(0);
  InitialDoneSectors.store(0);
  BlockReadCount.store(0);
  std::u16string text = u"old";
  EXPECT_EQ(FormatScanProgress(text, 0, 100), 0u);
  EXPECT_EQ(text, u"old");

  // The first minute: elapsed time and read-success rate only.
  g_now = 1030;
  BlockReadCount.store(10);
  BlockReadFailures.store(1);
  ASSERT_EQ(FormatScanProgress(text, 5000, 100000), 1u);
  EXPECT_EQ(text, u"E: 30       OK: 90%");

  // Then the remaining time, which keeps its last value through small rises.
  BlockReadCount.store(0);
  g_now = 1100;  // 100 s at 100 sectors/s
  ASSERT_EQ(FormatScanProgress(text, 10000, 20000), 1u);
  EXPECT_EQ(text, u"E: 01:40     R: 01:40     V: 0(MB)/s");
  FormatScanProgress(text, 10000, 20500);  // 105 s: keeps 100
  EXPECT_NE(text.find(u"R: 01:40"), std::u16string::npos) << std::string(text.begin(), text.end());
  FormatScanProgress(text, 10000, 21000);  // 110 s: shown
  EXPECT_NE(text.find(u"R: 01:50"), std::u16string::npos);
  // A pause longer than the run never makes the elapsed time wrap.
  PausedSeconds.store(5000);
  EXPECT_EQ(ElapsedScanSeconds(), 0u);
  EXPECT_EQ(FormatScanProgress(text, 1, 2), 0u);
  ClearLanguageTable();
}

TEST_F(ScanPlanTest, ClassifyGate) {
  struct Case {
    int64_t mb;
    uint64_t gib;
    uint32_t gate;
  } cases[] = {{-1, 5000, 1}, {500, 519, 1}, {500, 520, 0}, {501, 520, 1}, {1000, 1200, 0}, {8000, 2299, 1}, {8000, 2300, 0}};
  for (const Case& c : cases) EXPECT_EQ(ClassifyGateFor(c.mb, c.gib << 21), c.gate) << c.mb << " " << c.gib;
}

}  // namespace

namespace {

// FAT directory sectors already read, live $MFT records and exFAT directories already walked.
TEST(DropHitsOnLiveStructuresTest, RetypesOnlyStructureHitsOnLiveSectors) {
  ClearVisitedLbaList();
  ClearMftGroups();
  ClearExfatDirLbaList();
  for (uint64_t lba : {12, 25, 30, 40}) InsertVisitedFatLba(lba);
  AddLiveMftRanges({{8, 4}});  // records at 8 and 10
  AddExfatDirLba(31);
  ScanHitList hits;
  for (auto [type, start] : std::vector<std::pair<uint8_t, uint64_t>>{
           {kStructureFileRecord, 10}, {kStructureNtfsBoot, 12}, {kStructureIndx, 20}, {kStructureFatDir, 30},
           {kStructureExfatDir, 31}, {46, 40}}) {
    ScanHit hit;
    hit.type = type;
    hit.start = start;
    hits.push_back(hit);
  }
  DropHitsOnLiveStructures(hits);
  std::vector<uint8_t> types;
  for (const ScanHit& hit : hits) types.push_back(hit.type);
  EXPECT_EQ(types, (std::vector<uint8_t>{kHitTypeNone, kStructureNtfsBoot, kStructureIndx, kHitTypeNone,
                                         kHitTypeNone, 46}));
  ClearVisitedLbaList();
  ClearMftGroups();
  ClearExfatDirLbaList();
}

}  // namespace

TEST_F(ScanPlanTest, MovEditionReadsInAscendingOrder) {
  // Frame chains run across consecutive blocks: the MP4/MOV edition neither jumps to priority
  // chunks nor reads a priority range first.
  ResetConfigStore();
  SetConfigLoaded(true);
  ASSERT_TRUE(MatchCfgLine(u"Default-MovFragRecovery:1", u"Standard", u"MovFragRecovery:"));
  SetPriorityMode(WholeDisk(200 * kGiB));
  EXPECT_EQ(PriorityMode.load(), 0u);
  const VolumeRecord disk = WholeDisk(10 * kChunkSectors);
  ScanSettings settings;
  settings.PriorityStart = 5 * kChunkSectors;
  settings.PrioritySize = kChunkSectors;
  SetScanSettings(settings);
  const VolumeRecord saved = CurrentVolume;
  SetCurrentVolume(disk);
  ScanState state{kScanRunning};
  PrepareScanPlan(&state);
  QueuePriorityChunk(7 * kChunkSectors);
  std::vector<uint64_t> order;
  uint64_t c = 0;
  while (NextChunk(c)) order.push_back(c);
  std::vector<uint64_t> expected;
  for (uint64_t k = 0; k < 10; ++k) expected.push_back(k * kChunkSectors);
  EXPECT_EQ(order, expected);
  SetCurrentVolume(saved);
  ResetConfigStore();
}
