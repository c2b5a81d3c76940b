#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Base/TextConvert.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "support/ScratchFolder.h"
#include "support/Waits.h"

namespace {

constexpr uint64_t kChunk = 16384;

// A block whose every sector starts with its own absolute sector number.
std::vector<uint8_t> Block(uint64_t firstSector) {
  std::vector<uint8_t> block(kChunkBytes, 0x5A);
  for (uint64_t i = 0; i < kChunk; ++i) {
    const uint64_t s = firstSector + i;
    std::memcpy(block.data() + i * 512, &s, 8);
  }
  return block;
}

TEST(ReadCarveItemBytes, ServesWaitsOrFails) {
  std::vector<uint8_t> data = Block(1000);  // sectors 1000..17383
  std::vector<uint8_t> buffer(4096);
  uint8_t* out = buffer.data();
  struct Case {
    const char* name;
    uint64_t start, offset;
    uint32_t wanted;
    uint32_t result;
    uint64_t neededFirst, neededLast;
  };
  const Case cases[] = {
      {"inside", 1000, 512 * 3, 8, 1, 0, 0},
      {"nothing wanted", 1000, 0, 0, 6, 0, 0},
      {"wholly before the data", 10, 0, 16, 6, 0, 0},
      {"starts before the data", 999, 500, 16, 3, 999, 1000},
      {"ends exactly on the next chunk boundary", 17000, (17383 - 17000) * 512, 512, 1, 0, 0},
      {"reaches into the next chunk", 17383, 500, 24, 3, 17383, 17384},
      {"a read ending on a sector boundary waits for no extra sector", 17383, 512, 1024, 3, 17384, 17385},
      {"64 GiB beyond is still served later", 17383 + 0x8000000, 0, 8, 3, 17383 + 0x8000000, 17383 + 0x8000000},
      {"more than 64 GiB beyond fails", 17384 + 0x8000000, 0, 8, 6, 0, 0},
  };
  for (const Case& c : cases) {
    CarveItem item;
    item.start = c.start;
    item.offset = c.offset;
    item.wanted = c.wanted;
    EXPECT_EQ(ReadCarveItemBytes(out, item, data.data(), kChunkBytes, 1000), c.result) << c.name;
    if (c.result == 3) {
      EXPECT_EQ(item.neededFirst, c.neededFirst) << c.name;
      EXPECT_EQ(item.neededLast, c.neededLast) << c.name;
    }
  }
  CarveItem item;
  item.start = 1000;
  item.offset = 512 * 3;
  item.wanted = 8;
  ASSERT_EQ(ReadCarveItemBytes(out, item, data.data(), kChunkBytes, 1000), 1u);
  uint64_t sector = 0;
  std::memcpy(&sector, out, 8);
  EXPECT_EQ(sector, 1003u);
  item.wanted = kMaxCarveRead + 1;
  EXPECT_EQ(ReadCarveItemBytes(out, item, data.data(), kChunkBytes, 1000), 6u);
  EXPECT_EQ(ReadCarveItemBytes(nullptr, item, data.data(), kChunkBytes, 1000), 6u);
}

// A checker that reads state[2] bytes at byte offset state[3] and checks that every sector of
// them carries its own number; state[4] counts the calls. While it waits it holds state[5] as the
// end found so far (0: none).
bool g_spanIntact = true;
uint32_t SpanChecker(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t first) {
  ++item.state[4];
  item.offset = item.state[3];
  item.wanted = item.state[2];
  static std::vector<uint8_t> bytes(kMaxCarveRead);  // one buffer for every call
  const uint32_t r = ReadCarveItemBytes(bytes.data(), item, data, length, first);
  if (r != kCarveCopied) {
    item.size = item.state[5];
    return r;
  }
  for (uint64_t i = 0; i * 512 < item.wanted; ++i) {
    uint64_t s = 0;
    std::memcpy(&s, bytes.data() + i * 512, 8);
    if (s != item.start + item.offset / 512 + i) g_spanIntact = false;
  }
  item.size = item.offset + item.wanted;
  return kCarveSizeKnown;
}
constexpr uint32_t kStubType = 150;

class FileEndDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentVolume;
    CurrentVolume = VolumeRecord{};
    CurrentVolume.diskSectors = 40 * kChunk;
    CurrentVolume.sectorCount = CurrentVolume.diskSectors;
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    AllocTailBuffer();
    ASSERT_TRUE(ScanTailBuffer.IsAllocated());
    SetCarveChecker(kStubType, SpanChecker);
    g_spanIntact = true;
  }
  void TearDown() override {
    SetCarveChecker(kStubType, nullptr);
    FreeTailBuffer();
    ClearHitTable();
    CurrentVolume = saved_;
  }

  // What the handler does with one block: start an item where asked, then serve the pending list.
  // With viaRing_ the block is read into the read ring first and handled in its slot.
  void HandBlock(uint64_t chunk, const std::vector<CarveItem>& starts = {}) {
    const uint64_t b = chunk * kChunk;
    const std::vector<uint8_t> bytes = Block(b);
    const uint8_t* block = viaRing_ ? PutInRing(bytes, b) : bytes.data();
    ASSERT_NE(block, nullptr);
    HandData(block, b, starts);
    if (viaRing_) {
      TailBufferBlockDone(block, b);
      ReleaseRingReadSlot();
    }
  }

  // Null when the producer waited for a slot until the hang bound: one stayed held.
  static const uint8_t* PutInRing(const std::vector<uint8_t>& bytes, uint64_t b) {
    std::atomic<uint32_t> state{0};
    std::thread watchdog([&state] {
      WaitUntil([&state] { return state.load() != 0; });
      uint32_t running = 0;
      if (state.compare_exchange_strong(running, 2)) WakeReadRing();
    });
    std::byte* slot = AcquireRingWriteSlot(state);
    uint32_t running = 0;
    state.compare_exchange_strong(running, 1);
    watchdog.join();
    if (!slot) return nullptr;
    std::memcpy(slot, bytes.data(), kChunkBytes);
    SetRingWriteTrailer(b, true);
    CommitRingWriteSlot();
    return reinterpret_cast<const uint8_t*>(AcquireRingReadSlot());
  }

  void HandData(const uint8_t* block, uint64_t b, const std::vector<CarveItem>& starts) {
    std::vector<ScanHit> hits;
    for (CarveItem item : starts) {
      ParseFileByType(block, kChunkBytes, item, b);
      if (item.result == kCarveNeedsData) AddPendingItem(item);
      ScanHit hit;
      hit.type = static_cast<uint8_t>(item.type);
      hit.subCode = static_cast<uint8_t>(item.result);
      hit.start = item.start;
      hit.size = item.size;
      hits.push_back(hit);
    }
    if (PendingNeedsChunk(b)) ProcessPendingItems(block, b);
    InsertBlockHits(b, hits);
  }

  static CarveItem Item(uint64_t start, uint64_t offset, uint32_t wanted) {
    CarveItem item;
    item.type = kStubType;
    item.start = start;
    item.state[2] = wanted;
    item.state[3] = static_cast<uint32_t>(offset);
    return item;
  }

  ScanHit HitAt(uint64_t start) {
    ScanHit hit;
    EXPECT_TRUE(FindHitByStart(hit, start));
    return hit;
  }

  VolumeRecord saved_;
  bool viaRing_ = false;
};

TEST_F(FileEndDriverTest, AnItemSpanningThreeBlocksResumesWhenTheyComeInOrder) {
  // 20 MiB from sector 100: blocks 0, 1 and 2 together.
  HandBlock(0, {Item(100, 0, 20 << 20)});
  EXPECT_EQ(PendingItems.size(), 1u);
  HandBlock(1);
  EXPECT_EQ(PendingItems.size(), 1u);
  EXPECT_EQ(ScanTailBuffer.Count(), 2u);
  HandBlock(2);
  EXPECT_TRUE(PendingItems.empty());
  EXPECT_TRUE(g_spanIntact);
  const ScanHit hit = HitAt(100);
  EXPECT_EQ(hit.subCode, kCarveSizeKnown);
  EXPECT_EQ(hit.size, 20u << 20);
}

TEST_F(FileEndDriverTest, AJumpPastTheNeededRangeDropsTheItem) {
  HandBlock(0, {Item(100, 0, 20 << 20)});
  HandBlock(5);  // priority scanning went elsewhere: the reader passed the item's sectors
  EXPECT_TRUE(PendingItems.empty());
  HandBlock(1);
  HandBlock(2);
  EXPECT_EQ(HitAt(100).subCode, kCarveNeedsData);
}

TEST_F(FileEndDriverTest, AnItemWaitingForALaterChunkIsServedFromThatChunkAlone) {
  HandBlock(0, {Item(100, 2 * kChunkBytes, 4096)});
  HandBlock(1);
  EXPECT_EQ(ScanTailBuffer.Count(), 0u);  // nobody needed chunk 1
  HandBlock(2);
  EXPECT_EQ(HitAt(100).subCode, kCarveSizeKnown);
  EXPECT_EQ(ScanTailBuffer.FirstSector(), 2 * kChunk);
  EXPECT_EQ(ScanTailBuffer.Count(), 1u);
}

// Where the window's chunks live: copied into its own slots (a memory file mapped twice, or,
// where memory files cannot be made, one plain buffer whose slots move down), or viewed in the
// read ring they were read into (mirrored; a ring without a mirror is copied from). All serve the
// same spans.
struct TailKind {
  const char* name;
  bool ownMirrored;
  bool viaRing;
  bool ringMirrored;
};

class TailBufferKinds : public FileEndDriverTest, public ::testing::WithParamInterface<TailKind> {
 protected:
  void SetUp() override {
    TailBuffer::AllowMemoryFileForTest(GetParam().ownMirrored);
    FreeTailBuffer();
    FileEndDriverTest::SetUp();
    EXPECT_EQ(ScanTailBuffer.IsMirrored(), GetParam().ownMirrored);
    viaRing_ = GetParam().viaRing;
    if (viaRing_) {
      AllowRingMirrorForTest(GetParam().ringMirrored);
      AllocReadRing();
      if (GetParam().ringMirrored && !IsReadRingMirrored()) GTEST_SKIP() << "memory files refused here";
      // Blocks pass first until four slots are left before the ring's end, so the window's chunks wrap
      // around it.
      const std::vector<uint8_t> filler(kChunkBytes, 0);
      for (uint32_t i = 0; i < kRingSlots - 4; ++i) {
        ASSERT_NE(PutInRing(filler, 0), nullptr);
        ReleaseRingReadSlot();
      }
    }
  }
  void TearDown() override {
    FileEndDriverTest::TearDown();
    TailBuffer::AllowMemoryFileForTest(true);
    if (viaRing_) {
      SetReaderFinished();
      FreeReadRing();
      AllowRingMirrorForTest(true);
    }
  }
};

TEST_P(TailBufferKinds, TheTailBufferKeepsTheLastEightChunksAsOneSpan) {
  // Every chunk starts a file read as one 60 MiB span: each is served when the eighth chunk of its
  // span arrives, from a window that has slid (and wrapped around its slots) by then.
  const uint64_t copiedBefore = ScanTailBuffer.CopiedBytes();
  for (uint64_t chunk = 0; chunk <= 10; ++chunk) HandBlock(chunk, {Item(chunk * kChunk + 1, 0, 60 << 20)});
  EXPECT_EQ(ScanTailBuffer.Count(), 8u);
  EXPECT_EQ(ScanTailBuffer.FirstSector(), 3 * kChunk);
  EXPECT_EQ(ScanTailBuffer.LastSector(), 11 * kChunk - 1);
  EXPECT_TRUE(g_spanIntact);
  for (uint64_t chunk = 0; chunk <= 3; ++chunk) EXPECT_EQ(HitAt(chunk * kChunk + 1).subCode, kCarveSizeKnown);
  EXPECT_EQ(HitAt(4 * kChunk + 1).subCode, kCarveNeedsData);
  EXPECT_EQ(PendingItems.size(), 7u);
  const bool views = GetParam().viaRing && GetParam().ringMirrored;
  EXPECT_EQ(ScanTailBuffer.IsViewingRing(), views);
  EXPECT_EQ(ScanTailBuffer.CopiedBytes() - copiedBefore, views ? 0 : 11 * uint64_t{kChunkBytes});

  // A jump back to an earlier chunk that an item needs restarts the window with that chunk alone.
  HandBlock(2, {Item(2 * kChunk + 9, 0, 20 << 20)});
  EXPECT_EQ(ScanTailBuffer.Count(), 1u);
  EXPECT_EQ(ScanTailBuffer.FirstSector(), 2 * kChunk);
}

TEST_P(TailBufferKinds, AWindowViewedInTheRingMovesIntoItsOwnSlotsWhenAChunkComesFromElsewhere) {
  // Three chunks from the ring (when it is the source), then the fourth from other memory, as a
  // block a test or the probe hands in: the window goes on with all four.
  const uint64_t copiedBefore = ScanTailBuffer.CopiedBytes();
  HandBlock(0, {Item(1, 0, 30 << 20)});
  HandBlock(1);
  HandBlock(2);
  const std::vector<uint8_t> fourth = Block(3 * kChunk);
  HandData(fourth.data(), 3 * kChunk, {});
  EXPECT_FALSE(ScanTailBuffer.IsViewingRing());
  EXPECT_EQ(ScanTailBuffer.Count(), 4u);
  EXPECT_TRUE(PendingItems.empty());
  EXPECT_TRUE(g_spanIntact);
  EXPECT_EQ(HitAt(1).subCode, kCarveSizeKnown);
  EXPECT_EQ(ScanTailBuffer.CopiedBytes() - copiedBefore, 4 * uint64_t{kChunkBytes});
}

TEST_P(TailBufferKinds, ChunksPassedOverLeaveTheRingFreeAndAReaderGoingBackStillContinuesTheWindow) {
  // An item at chunk 30 needs chunks 30 to 33. The reader reads 30 and 31, goes back for chunks
  // 0 to 19 (more than the ring holds), then comes to 32 and 33: the window goes on from 30 and
  // the item is served whole, and the producer never waited for slots the window held.
  HandBlock(30, {Item(30 * kChunk + 5, 0, 3 * kChunkBytes + 4096)});
  HandBlock(31);
  EXPECT_EQ(ScanTailBuffer.IsViewingRing(), GetParam().viaRing && GetParam().ringMirrored);
  for (uint64_t chunk = 0; chunk < 20; ++chunk) HandBlock(chunk);
  EXPECT_FALSE(ScanTailBuffer.IsViewingRing());
  EXPECT_EQ(PendingItems.size(), 1u);
  HandBlock(32);
  HandBlock(33);
  EXPECT_TRUE(PendingItems.empty());
  EXPECT_TRUE(g_spanIntact);
  EXPECT_EQ(HitAt(30 * kChunk + 5).subCode, kCarveSizeKnown);
  EXPECT_EQ(ScanTailBuffer.Count(), 4u);
}

TEST_P(TailBufferKinds, TheNextChunkGoingByUntakenEndsTheWindowWithoutACopy) {
  // An item needs chunks 0 and 1 and is served with chunk 1; chunk 2 goes by with nobody waiting
  // for it, and chunk 3 then starts a window of its own.
  HandBlock(0, {Item(5, 0, kChunkBytes + 4096)});
  HandBlock(1);
  EXPECT_EQ(HitAt(5).subCode, kCarveSizeKnown);
  const uint64_t copiedBefore = ScanTailBuffer.CopiedBytes();
  HandBlock(2, {Item(2 * kChunk + 7, kChunkBytes, 4096)});
  EXPECT_FALSE(ScanTailBuffer.IsViewingRing());
  HandBlock(3);
  EXPECT_EQ(HitAt(2 * kChunk + 7).subCode, kCarveSizeKnown);
  EXPECT_TRUE(g_spanIntact);
  EXPECT_EQ(ScanTailBuffer.FirstSector(), 3 * kChunk);
  EXPECT_EQ(ScanTailBuffer.Count(), 1u);
  const bool views = GetParam().viaRing && GetParam().ringMirrored;
  EXPECT_EQ(ScanTailBuffer.CopiedBytes() - copiedBefore, views ? 0 : uint64_t{kChunkBytes});
}

INSTANTIATE_TEST_SUITE_P(WhereTheChunksLive, TailBufferKinds,
                         ::testing::Values(TailKind{"OwnMirrored", true, false, false},
                                           TailKind{"OwnPlain", false, false, false},
                                           TailKind{"RingMirrored", true, true, true},
                                           TailKind{"RingWithoutMirror", true, true, false}),
                         [](const ::testing::TestParamInfo<TailKind>& info) { return info.param.name; });


TEST_F(FileEndDriverTest, ItemsStillWaitingAtTheRangeEndKeepTheirFileWithAnUnknownEnd) {
  // The disk ends after chunk 2; the items in its last 8 MiB ask for bytes past the end. One has
  // found no end yet; the other has found one and reads on to see whether more of the file
  // follows: it ends there.
  HandBlock(0);
  HandBlock(1);
  CarveItem readingOn = Item(2 * kChunk + 200, kChunkBytes, 4096);
  readingOn.state[5] = 3000;
  HandBlock(2, {Item(2 * kChunk + 100, kChunkBytes, 4096), readingOn});
  ASSERT_EQ(PendingItems.size(), 2u);
  FinishPendingItems(3 * kChunk);
  EXPECT_TRUE(PendingItems.empty());
  const ScanHit hit = HitAt(2 * kChunk + 100);
  EXPECT_EQ(hit.subCode, kCarveNoChecker);
  VolumeRecord volume;
  volume.sectorCount = 3 * kChunk;
  std::vector<ScanHit> hits = {hit};
  EXPECT_EQ(GapToNextHit(hits, 0, volume), (kChunk - 100) * 512);
  const ScanHit ended = HitAt(2 * kChunk + 200);
  EXPECT_EQ(ended.subCode, kCarveSizeKnown);
  EXPECT_EQ(ended.size, 3000u);
}

// SpanChecker that fails where a sector does not carry its own number (bytes that are not the
// device's were served).
uint32_t StrictSpanChecker(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t first) {
  const bool intact = g_spanIntact;
  g_spanIntact = true;
  const uint32_t result = SpanChecker(item, data, length, first);
  const bool broken = !g_spanIntact;
  g_spanIntact = intact;
  return broken ? kCarveFailed : result;
}

// A scan range that ends inside chunk 2 of a 5-chunk device whose every sector carries its number;
// the reader gave zeros past the range end. Three items wait there: one whose 20 MiB lie on the
// device, one whose 12 MiB lie inside those (served from what was read for the first), then one whose
// 30 MiB run past the device's end. Where the device goes on, the first two are served from it
// (every sector their own) and the last keeps what the device holds of it, cut at its end; a read
// that fails past the range ends what can be had there. A file that ran out with another after it
// in the range, or without a device, is left to the gap rule; a Stop drops the items.
TEST_F(FileEndDriverTest, ItemsWaitingAtTheRangeEndAreServedFromTheDevicePastIt) {
  constexpr uint32_t kStrictType = 152;
  SetCarveChecker(kStrictType, StrictSpanChecker);
  constexpr uint64_t kRangeEnd = 2 * kChunk + 1000;
  constexpr uint64_t kDeviceEnd = 5 * kChunk;
  ScratchFolder dir;
  const std::string image = (dir.Path() / "numbered.img").string();
  {
    std::ofstream out(image, std::ios::binary);
    for (uint64_t c = 0; c < kDeviceEnd / kChunk; ++c) {
      const std::vector<uint8_t> block = Block(c * kChunk);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  OwnedDiskHandle device;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image), device.Get()));
  ASSERT_EQ(device.Get().lastLba, kDeviceEnd - 1);
  constexpr uint64_t kWhole = 2 * kChunk + 900;  // 20 MiB: ends in chunk 4
  constexpr uint64_t kInner = 2 * kChunk + 920;  // 12 MiB: ends in chunk 3
  constexpr uint64_t kCut = 2 * kChunk + 950;    // 30 MiB: runs past the device's end
  struct Case {
    const char* name;
    bool withDevice;
    uint64_t readableEnd;  // reads from here on fail
    bool follower;         // a file begins after both, inside the range
    bool stop;
    uint32_t wholeResult;
    uint64_t wholeSize;
    uint32_t innerResult;
    uint64_t innerSize;
    uint32_t cutResult;
    uint64_t cutSize;
  };
  const Case cases[] = {
      {"the device goes on", true, kDeviceEnd, false, false, kCarveSizeKnown, 20u << 20, kCarveSizeKnown, 12u << 20,
       kCarveSizeKnown, (kDeviceEnd - kCut) * 512},
      {"a read fails in chunk 4", true, 4 * kChunk, false, false, kCarveNoChecker, 0, kCarveSizeKnown, 12u << 20,
       kCarveSizeKnown, (4 * kChunk - kCut) * 512},
      {"another file follows in the range", true, kDeviceEnd, true, false, kCarveSizeKnown, 20u << 20,
       kCarveSizeKnown, 12u << 20, kCarveNoChecker, 0},
      {"no device", false, kDeviceEnd, false, false, kCarveNoChecker, 0, kCarveNoChecker, 0, kCarveNoChecker, 0},
      {"a stop", true, kDeviceEnd, false, true, kCarveNeedsData, 0, kCarveNeedsData, 0, kCarveNeedsData, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
    AllocTailBuffer();
    SetCarveDataEnd(kRangeEnd);
    g_spanIntact = true;
    HandBlock(0);
    HandBlock(1);
    std::vector<uint8_t> last = Block(2 * kChunk);
    std::fill(last.begin() + (kRangeEnd - 2 * kChunk) * 512, last.end(), 0);
    std::vector<CarveItem> starts = {Item(kWhole, 0, 20 << 20), Item(kInner, 0, 12 << 20), Item(kCut, 0, 30 << 20)};
    if (c.follower) starts.push_back(Item(kRangeEnd - 10, 0, 512));
    for (CarveItem& item : starts) item.type = kStrictType;
    HandData(last.data(), 2 * kChunk, starts);
    ASSERT_EQ(PendingItems.size(), 3u) << c.name;
    DiskHandle limited = device.Get();
    limited.lastLba = c.readableEnd - 1;
    ScanState state{c.stop ? kScanStopRequested : kScanFinished};
    ReadOnDevice beyond;
    if (c.withDevice) {
      beyond.device = &limited;
      beyond.deviceEnd = kDeviceEnd;
    }
    beyond.state = &state;
    FinishPendingItems(kRangeEnd, beyond);
    EXPECT_TRUE(PendingItems.empty()) << c.name;
    const ScanHit whole = HitAt(kWhole);
    EXPECT_EQ(whole.subCode, c.wholeResult) << c.name;
    EXPECT_EQ(whole.size, c.wholeSize) << c.name;
    const ScanHit inner = HitAt(kInner);
    EXPECT_EQ(inner.subCode, c.innerResult) << c.name;
    EXPECT_EQ(inner.size, c.innerSize) << c.name;
    const ScanHit cut = HitAt(kCut);
    EXPECT_EQ(cut.subCode, c.cutResult) << c.name;
    EXPECT_EQ(cut.size, c.cutSize) << c.name;
  }
  SetCarveChecker(kStrictType, nullptr);
}

TEST_F(FileEndDriverTest, AnItemThatCanBeFinishedWithinTheRangeIsFinishedAtTheEnd) {
  HandBlock(0);
  // Needs sectors of chunk 0 and 1; chunk 1 is the last and is read, but its needed range was set
  // past the block by a checker that reads in large windows.
  HandBlock(1, {Item(kChunk + 10, 0, 512)});
  EXPECT_EQ(HitAt(kChunk + 10).subCode, kCarveSizeKnown);
}

TEST(PendingList, OrderAndRefusals) {
  PendingItems.clear();
  auto item = [](uint64_t first, uint64_t last, uint32_t tag) {
    CarveItem c;
    c.neededFirst = first;
    c.neededLast = last;
    c.state[0] = tag;
    return c;
  };
  AddPendingItem(item(50, 60, 1));
  AddPendingItem(item(10, 20, 2));
  AddPendingItem(item(50, 55, 3));  // after the item with the same first sector
  AddPendingItem(item(30, 20, 4));  // inverted: refused
  AddPendingItem(item(0, 0x8000001, 5));  // too long: refused
  std::vector<uint32_t> tags;
  for (const CarveItem& c : PendingItems) tags.push_back(c.state[0]);
  EXPECT_EQ(tags, (std::vector<uint32_t>{2, 1, 3}));
  EXPECT_TRUE(PendingNeedsChunk(0));       // overlaps [10, 20]
  EXPECT_FALSE(PendingNeedsChunk(16384));  // passes all three: dropped
  EXPECT_TRUE(PendingItems.empty());
}

// Random and mutated blocks through the matcher and a checker that reads wherever the data says.
uint32_t WildChecker(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t first) {
  uint8_t header[16];
  item.offset = item.state[1];
  item.wanted = 16;
  uint32_t r = ReadCarveItemBytes(header, item, data, length, first);
  if (r != kCarveCopied) return r;
  uint64_t next = 0;
  std::memcpy(&next, header + 4, 8);
  if (++item.state[1] > 4 || next == 0) {
    item.size = item.offset + 16;
    return kCarveSizeKnown;
  }
  item.state[1] = static_cast<uint32_t>(next);
  item.offset = next;
  item.wanted = static_cast<uint32_t>(header[12] | (header[13] << 8) | (header[14] << 16)) + 1;
  static std::vector<uint8_t> more(kMaxCarveRead);
  r = ReadCarveItemBytes(more.data(), item, data, length, first);
  return r == kCarveCopied ? kCarveSizeKnown : r;
}

TEST_F(FileEndDriverTest, FuzzMatcherAndCheckerOnRandomAndMutatedBlocks) {
  for (uint32_t t = 36; t < 240; ++t) SetCarveChecker(t, WildChecker);
  std::mt19937_64 random(7);
  std::vector<uint8_t> block(kChunkBytes);
  const char* seeds[] = {"%PDF-1.", "PK\x03\x04", "\xFF\xD8\xFF\xE0", "RIFF", "<html", "ID3\x03"};
  for (uint64_t chunk = 0; chunk < 6; ++chunk) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(block.data() + i, &word, 8);
    }
    for (int n = 0; n < 2000; ++n) {
      const size_t at = (random() % kChunk) * 512;
      const char* seed = seeds[random() % 6];
      std::memcpy(block.data() + at, seed, std::strlen(seed));
    }
    const uint64_t b = chunk * kChunk;
    for (uint64_t i = 0; i < kChunk; ++i) {
      uint8_t type = 0;
      if (!MatchSectorSignature(block.data() + i * 512, type, b + i)) continue;
      CarveItem item;
      item.type = type;
      item.start = b + i;
      if (ParseFileByType(block.data(), kChunkBytes, item, b) == kCarveNeedsData) AddPendingItem(item);
    }
    if (PendingNeedsChunk(b)) ProcessPendingItems(block.data(), b);
  }
  FinishPendingItems(6 * kChunk);
  for (uint32_t t = 36; t < 240; ++t) SetCarveChecker(t, nullptr);
  EXPECT_TRUE(PendingItems.empty());
}

}  // namespace
