// The MTS run scan over synthetic packet streams: where runs begin and end, which begin a
// recording, and that the way the data arrives (block sizes, gaps, the range end) changes nothing
// but what it must.
#include <gtest/gtest.h>

#include "Base/CheckedHeap.h"
#include "Carve/Video/MtsFragmentScan.h"
#include "Carve/Video/MtsReassembly.h"
#include "MtsTestSupport.h"
#include "VideoTestSupport.h"

using namespace mts_test;

namespace {

// Random sectors, then a stream of `packets` packets from byte `offset` of sector `sector`,
// then random bytes to `total` sectors.
Bytes StreamIn(uint64_t sector, uint32_t offset, uint32_t packets, uint64_t total, bool start = false,
               uint32_t seed = 7) {
  Bytes image = RandomBytes(total * 512, seed);
  Bytes stream;
  StreamMaker maker;
  maker.Add(stream, packets, start);
  std::copy(stream.begin(), stream.end(), image.begin() + static_cast<ptrdiff_t>(sector * 512 + offset));
  return image;
}

}  // namespace

TEST(MtsScan, FindsRunsAtEachPacketOffsetAndRoundsTheirEnds) {
  struct Case {
    uint32_t offset;
    uint32_t packets;
    uint64_t endSector;  // from sector 10
  };
  // Runs ending 256 bytes into a sector (36 packets from offset 0) are rounded down, those ending
  // 320 bytes in (39 from 0, 36 from 64) up.
  const Case cases[] = {{0, 36, 10 + 13}, {0, 39, 10 + 15}, {64, 35, 10 + 13}, {64, 36, 10 + 14}, {128, 39, 10 + 15},
                        {64, 2000, 10 + (64 + 2000 * 192) / 512}, {0, 4096, 10 + 4096 * 192 / 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " packets " << c.packets);
    const Bytes image = StreamIn(10, c.offset, c.packets, 2000);
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 1u);
    const MtsFragmentItem& r = runs[0];
    EXPECT_EQ(r.state, 2u);
    EXPECT_EQ(r.startSector, 10u);
    EXPECT_EQ(r.packetOffset, c.offset);
    EXPECT_EQ(r.length, c.offset + uint64_t{c.packets} * 192);
    EXPECT_EQ(r.endSector, c.endSector);
    EXPECT_EQ(r.lastReadBytes, (uint64_t{c.packets} * 192) % kMtsPieceBytes);
    EXPECT_EQ(r.firstCounters[0], 0);
    EXPECT_EQ(r.firstCounters[1], 0);
  }
}

TEST(MtsScan, RecordingStartsAndShortRuns) {
  // A PAT of counter 0 at a sector start with the arrival header's first byte 0 or 1 opens a
  // recording; with 2 it is any other run.
  for (const uint8_t first : {0, 1, 2}) {
    Bytes image = StreamIn(4, 0, 300, 400, true);
    image[4 * 512] = first;
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].state, first <= 1 ? 1u : 2u) << int(first);
    if (first <= 1) {
      EXPECT_EQ(runs[0].firstCounters, (std::array<int32_t, 4>{0, 0, 0, 0}));
    }
  }
  // 32 good packets make a run (the last piece of a file is often small); 31 do not.
  EXPECT_EQ(ScanImage(StreamIn(3, 0, 32, 100)).size(), 1u);
  EXPECT_TRUE(ScanImage(StreamIn(3, 0, 31, 100)).empty());
}

TEST(MtsScan, RecordingsAsFfmpegOpensThem) {
  // ffmpeg opens a stream with its service description (PID 0x11), then the association table,
  // both of counter 0, and arrival times of its clock. Two such recordings back to back: the first
  // ends where the second's tables begin, though its association table's counter (15) goes on to
  // the second's 0.
  Bytes image = RandomBytes(4 * 512, 3);
  for (int recording = 0; recording < 2; ++recording) {
    AddPacket(image, 0x0011, 0, true, 1, 0x0E);
    StreamMaker maker;
    maker.Add(image, 255, true);
    ASSERT_EQ(maker.counters[0], 0) << "the last association table's counter is 15";
  }
  const Bytes tail = RandomBytes(20 * 512, 4);
  image.insert(image.end(), tail.begin(), tail.end());
  const auto runs = ScanImage(image);
  ASSERT_EQ(runs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].state, 1u);
    EXPECT_EQ(runs[i].startSector, 4u + 96 * i);
    EXPECT_EQ(runs[i].packetOffset, 0u);
    EXPECT_EQ(runs[i].length, 256u * 192);
    EXPECT_EQ(runs[i].firstCounters, (std::array<int32_t, 4>{0, 0, 0, 0}));
  }
}

TEST(MtsScan, CounterRules) {
  // An adaptation-only packet of 0x1011 repeats its counter: the run goes on.
  {
    Bytes stream;
    StreamMaker maker;
    maker.Add(stream, 100);
    AddPacket(stream, 0x1011, static_cast<uint8_t>((maker.counters[1] + 15) & 15), false, 2);
    maker.Add(stream, 100);
    Bytes image = RandomBytes(512 * 100, 3);
    std::copy(stream.begin(), stream.end(), image.begin() + 512);
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].length, 201u * 192);
  }
  // A counter that jumps ends the run at that packet; the rest becomes a run of its own.
  {
    Bytes stream;
    StreamMaker maker;
    maker.Add(stream, 1000);
    maker.counters[1] = static_cast<uint8_t>((maker.counters[1] + 5) & 15);
    maker.Add(stream, 1000);
    Bytes image = RandomBytes(512 * 1000, 4);
    std::copy(stream.begin(), stream.end(), image.begin() + 512);
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 2u);
    // The break lies at the first 0x1011 packet after packet 1000.
    uint32_t k = 1000;
    while (stream[size_t{k} * 192 + 6] != 0x11) ++k;
    EXPECT_EQ(runs[0].length, uint64_t{k} * 192);
    // The search goes on from the sector of the failing packet, never before that packet.
    const uint64_t breakAt = 512 + uint64_t{k} * 192;
    const uint64_t second = runs[1].startSector * 512 + runs[1].packetOffset;
    EXPECT_GE(second, breakAt);
    EXPECT_LT(second, breakAt + 512);
    EXPECT_EQ(runs[1].startSector * 512 + runs[1].length, 512 + stream.size());
    EXPECT_EQ(runs[1].state, 2u);
  }
}

TEST(MtsScan, BlockSeamsGapsAndTheRangeEnd) {
  // Two streams in one image: the second ends at the image's end.
  Bytes image = StreamIn(7, 64, 20000, 24000);
  {
    Bytes tail;
    StreamMaker maker;
    maker.Add(tail, 20000, true);  // from sector 16500
    const uint64_t at = 24000ull * 512 - tail.size();
    std::copy(tail.begin(), tail.end(), image.begin() + static_cast<ptrdiff_t>(at));
  }
  const auto whole = ScanImage(image, image.size());
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1].state, 1u);
  EXPECT_EQ(whole[1].startSector * 512 + whole[1].length, image.size());
  // Blocks of any size give the same runs.
  for (const uint64_t piece : {512ull, 4096ull, 6656ull, 8192ull, 100000ull, 1ull << 20}) {
    SCOPED_TRACE(piece);
    const auto runs = ScanImage(image, piece);
    ASSERT_EQ(runs.size(), whole.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(WriteMtsFragmentItemBytes(runs[i]), WriteMtsFragmentItemBytes(whole[i]));
    }
  }
  // A block that does not follow the data before it (a skipped chunk) ends the open run at its
  // last good packet, and the scan goes on in the new block.
  {
    auto* state = new MtsRunState;
    Collected c;
    const uint64_t cut = 5000 * 512;
    FeedMtsData(*state, image.data(), 0, cut, Collected::Sink, &c);
    FeedMtsData(*state, image.data() + cut + 1024 * 512, cut + 1024 * 512, 2000 * 512, Collected::Sink, &c);
    FinishMtsData(*state, Collected::Sink, &c);
    delete state;
    ASSERT_EQ(c.runs.size(), 2u);
    const uint64_t firstPacket = 7 * 512 + 64;
    EXPECT_EQ(c.runs[0].length, 64 + (cut - firstPacket) / 192 * 192);
    EXPECT_EQ(c.runs[1].startSector, 5000u + 1024u);
    EXPECT_EQ(c.runs[1].state, 2u);
    EXPECT_EQ(c.runs[1].startSector * 512 + c.runs[1].length, firstPacket + 20000 * 192);
  }
}

TEST(MtsScan, ParseMtsRunDrivesTheScanningItem) {
  const Bytes image = StreamIn(100, 128, 6000, 16384);
  MtsScanHits& hits = CurrentMtsScanHits();
  FreeScanHits(hits.chunkHits);
  hits.fragmentCount = 0;
  hits.currentChunk = 0;
  CarveItem item;
  item.type = kHitMtsFragment;
  item.extra = NewMtsRunState();
  EXPECT_EQ(ParseMtsRun(item, image.data(), 8192 * 512, 0), kCarveNeedsData);
  EXPECT_EQ(item.neededFirst, 8192u);
  EXPECT_EQ(ParseMtsRun(item, image.data() + 8192 * 512, 8192 * 512, 8192), kCarveNeedsData);
  CarveItem none;
  EXPECT_EQ(ParseMtsRun(none, image.data(), 512, 0), kCarveFailed);
  FreeMem(item.extra);
  // The run went to the scan's hits of the chunk, with a copy of its item.
  ASSERT_EQ(hits.fragmentCount, 1u);
  ASSERT_EQ(hits.chunkHits.size(), 1u);
  EXPECT_EQ(hits.chunkHits[0].type, kHitMtsFragment);
  EXPECT_EQ(hits.chunkHits[0].subCode, kCarveFailed);
  EXPECT_EQ(hits.chunkHits[0].start, 100u);
  ASSERT_NE(hits.chunkHits[0].extra, nullptr);
  EXPECT_EQ(static_cast<const MtsFragmentItem*>(hits.chunkHits[0].extra)->packetOffset, 128u);
  FreeScanHits(hits.chunkHits);
  hits.fragmentCount = 0;
}

// Mutated packet streams, fed in blocks of random sizes: the scan stays inside its data, and every
// run it reports is one the stream can hold (brief here; UNEARTH_VIDEO_FUZZ_SECONDS=N runs longer).
TEST(MtsScan, FuzzMutatedStreams) {
  Bytes seed = RandomBytes(512 * 3, 11);
  {
    StreamMaker maker;
    maker.Add(seed, 300, true);
    Bytes later;
    maker.Add(later, 200);
    seed.insert(seed.end(), 704, 0);
    seed.insert(seed.end(), later.begin(), later.end());
  }
  std::mt19937 pieces(5);
  const uint64_t rounds = video_test::FuzzFor(std::chrono::milliseconds(1500), seed, [&](const Bytes& input) {
    if (input.empty()) return;
    const std::vector<MtsFragmentItem> runs = ScanImage(input, 1 + pieces() % 20000);
    uint64_t previousEnd = 0;
    for (const MtsFragmentItem& r : runs) {
      const uint64_t first = r.startSector * 512 + r.packetOffset;
      ASSERT_TRUE(r.packetOffset == 0 || r.packetOffset == 64 || r.packetOffset == 128);
      ASSERT_TRUE(r.state == 1 || r.state == 2);
      ASSERT_GE(r.length, r.packetOffset + kMtsMinRunPackets * kMtsPacketBytes);
      ASSERT_LE(r.startSector * 512 + r.length, input.size());
      ASSERT_GE(first, previousEnd);
      ASSERT_GT(r.endSector, r.startSector);
      previousEnd = r.startSector * 512 + r.length;
    }
    const auto chains = ChainMtsFragments(runs);
    size_t total = 0;
    for (const auto& chain : chains) total += chain.size();
    ASSERT_EQ(total, runs.size());
  });
  EXPECT_GT(rounds, 0u);
}
