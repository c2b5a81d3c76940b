// The MTS run scan over synthetic packet streams: where runs begin and end, which begin a
// recording, and that the way the data arrives (block sizes, gaps, the range end) changes nothing
// but what it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
    AddPacket(image, 0x0011, 0, true, 1, 0x0E111111);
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
  // A recording whose tables come again 20 packets before its end, their counters come round to 0
  // (the association table's goes on from 15), another file's bytes after its end: the packets from
  // the tables on go on from the run as far as there are packets, and the run goes on to its end.
  Bytes clip = RandomBytes(4 * 512, 5);
  StreamMaker maker;
  maker.Add(clip, 256, true);
  ASSERT_EQ(maker.counters[0], 0);
  AddPacket(clip, 0x0011, 0, true, 1, maker.arrival);
  AddPacket(clip, 0x0000, 0, true, 1, maker.arrival + 900);
  maker.arrival += 1800;
  maker.counters[0] = 1;
  maker.index = 257;
  maker.Add(clip, 20);
  const Bytes photo = RandomBytes(20 * 512, 6);
  clip.insert(clip.end(), photo.begin(), photo.end());
  const auto whole = ScanImage(clip);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].state, 1u);
  EXPECT_EQ(whole[0].length, 278u * 192);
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
  // A counter that jumps ends the run at that packet, packet 1001 (1000 is a null packet); the rest
  // becomes a run of its own. With the stream from byte 512, the null begins on a sector boundary
  // and nothing from there on was checked against the run's counters: the run ends at the null.
  // From byte 832 the boundary lies before packet 999's header and the run ends at the break.
  for (const uint64_t from : {512u, 832u}) {
    SCOPED_TRACE(from);
    Bytes stream;
    StreamMaker maker;
    maker.Add(stream, 1000);
    maker.counters[1] = static_cast<uint8_t>((maker.counters[1] + 5) & 15);
    maker.Add(stream, 1000);
    ASSERT_EQ(stream[1000 * 192 + 6], 0xFF);
    ASSERT_EQ(stream[1001 * 192 + 6], 0x11);
    Bytes image = RandomBytes(512 * 1000, 4);
    std::copy(stream.begin(), stream.end(), image.begin() + static_cast<ptrdiff_t>(from));
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 2u);
    const uint64_t end = runs[0].startSector * 512 + runs[0].length;
    EXPECT_EQ(end, from + (from == 512 ? 1000u : 1001u) * 192);
    // The next run begins where the first ended, never before.
    EXPECT_EQ(runs[1].startSector * 512 + runs[1].packetOffset, end);
    EXPECT_EQ(runs[1].startSector * 512 + runs[1].length, from + stream.size());
    EXPECT_EQ(runs[1].state, 2u);
  }
}

namespace {

// The last packets of a stream, each of one PID: stuffed short of the packet's end (in an
// adaptation field that holds nothing else, a clock, a single stuffing byte, private data that
// fills the field or private data and stuffing), in the middle of a PES packet, beginning one, or
// a null packet.
enum TailKind { kStuffed, kClock, kOneStuffingByte, kPrivateFull, kPrivateStuffed, kMiddle, kPesStart, kNull };
struct Tail {
  TailKind kind;
  uint16_t pid;
  uint32_t declared = 0;  // kPesStart: the length its header declares
};
const Tail kAudioEnds{kStuffed, 0x1100}, kGraphicsEnds{kStuffed, 0x1200}, kVideoEnds{kStuffed, 0x1011},
    kNullPacket{kNull, 0x1FFF};

// The packets of the tail after what the maker wrote, their counters going on from it; the end of
// the last one of a followed stream that carries a PES payload.
uint64_t AddTail(Bytes& stream, StreamMaker& maker, const std::vector<Tail>& tail) {
  uint64_t lastFollowed = 0;
  for (const Tail& t : tail) {
    const int slot = MtsPidIndex(t.pid);
    const uint8_t counter = slot < 0 ? 0 : maker.counters[static_cast<size_t>(slot)];
    if (slot >= 0) maker.counters[static_cast<size_t>(slot)] = (counter + 1) & 15;
    const bool field = t.kind != kMiddle && t.kind != kPesStart && t.kind != kNull;
    AddPacket(stream, t.pid, counter, t.kind == kPesStart, field ? 3 : 1, maker.arrival & 0x3FFFFFFF);
    maker.arrival += 900;
    uint8_t* p = &stream[stream.size() - kMtsPacketBytes];
    if (field) {
      const uint8_t length[] = {20, 7, 0, 10, 14};
      const uint8_t flags[] = {0x00, 0x10, 0x00, 0x02, 0x02};
      p[8] = length[t.kind];
      if (p[8] != 0) p[9] = flags[t.kind];
      if (t.kind == kPrivateFull || t.kind == kPrivateStuffed) p[10] = 8;  // its private data's length
      for (uint32_t k = 10 + (p[9] == 0x02 ? 9u : 0u); k < 9u + p[8]; ++k) p[k] = 0xFF;
    }
    if (t.kind == kPesStart) {
      const uint8_t header[] = {0, 0, 1, 0xBD, static_cast<uint8_t>(t.declared >> 8), static_cast<uint8_t>(t.declared)};
      std::copy(std::begin(header), std::end(header), p + 8);
    }
    if (t.kind != kNull && slot > 0) lastFollowed = stream.size();
  }
  return lastFollowed;
}

}  // namespace

TEST(MtsScan, WhetherARunEndsWhereItsStreamsEndTheirPesPackets) {
  // A stream of 300 packets whose last packets of each PID are in the middle of a PES packet, then
  // the packets of a row, then another file's bytes. The run's item says whether its last packet of
  // each followed stream (0x1011, 0x1100 and 0x1200 where the stream carries it) ended a PES
  // packet: stuffed short of its end, or the last bytes of the length its header declared.
  struct Case {
    const char* name;
    std::vector<Tail> tail;
    bool ends;
    bool sparse = true;  // the stream carries 0x1200
  };
  const Tail audio = kAudioEnds, graphics = kGraphicsEnds, video = kVideoEnds;
  const Case cases[] = {
      {"nothing ended", {}, false},
      {"each stream stuffed, in any order", {audio, graphics, video}, true},
      {"... then null packets and the association table", {audio, video, graphics, kNullPacket, {kMiddle, 0}},
       true},
      {"the video's last packet carries a clock and no stuffing", {audio, graphics, {kClock, 0x1011}}, false},
      {"... a field of length 0, one stuffing byte", {audio, graphics, {kOneStuffingByte, 0x1011}}, true},
      {"... private data that fills its field", {audio, graphics, {kPrivateFull, 0x1011}}, false},
      {"... private data and stuffing", {audio, graphics, {kPrivateStuffed, 0x1011}}, true},
      {"the sound's last packet in the middle of a PES packet", {video, graphics, {kMiddle, 0x1100}}, false},
      {"a declared length met at the packet's end", {video, graphics, {kPesStart, 0x1100, 178}}, true},
      {"... not yet met", {video, graphics, {kPesStart, 0x1100, 500}}, false},
      {"... met over two packets", {video, graphics, {kPesStart, 0x1100, 362}, {kMiddle, 0x1100}}, true},
      {"... and a packet past it", {video, graphics, {kPesStart, 0x1100, 178}, {kMiddle, 0x1100}}, false},
      {"a video PES packet begins, its length open", {audio, graphics, {kPesStart, 0x1011, 0}}, false},
      {"a stream without 0x1200", {audio, video}, true, false},
      {"... where 0x1200 is carried and was left open", {audio, video}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    StreamMaker maker;
    maker.sparse = c.sparse;
    maker.Add(stream, 300);
    const uint64_t lastFollowed = AddTail(stream, maker, c.tail);
    Bytes image = RandomBytes(512 * 300, 11);
    std::copy(stream.begin(), stream.end(), image.begin() + 10 * 512);
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].startSector * 512 + runs[0].length, 10 * 512 + lastFollowed);
    EXPECT_EQ((runs[0].flags & kMtsRunStreamsEnd) != 0, c.ends);
  }
}

TEST(MtsScan, WhetherARunEndsInTheNullPacketsThatPadARecording) {
  // The packets of a row after others, 304 in all (whole sectors, as a recording's units are), then
  // another file's bytes. The run ends as a recording ends (kMtsRunPaddedEnd) where null packets
  // alone follow the end of each stream's PES packet, and no null packet came before another of its
  // packets; it holds no null packet at all (kMtsRunNoNulls) where none came.
  struct Case {
    const char* name;
    std::vector<Tail> tail;
    bool padded, noNulls;
    bool nullsAmid = false;  // the stream writes null packets between its others
  };
  const std::vector<Tail> ended = {kAudioEnds, kGraphicsEnds, kVideoEnds};
  const auto then = [&](std::vector<Tail> tail, std::initializer_list<Tail> more) {
    tail.insert(tail.end(), more);
    return tail;
  };
  const Case cases[] = {
      {"the streams end, then null packets", then(ended, {kNullPacket, kNullPacket, kNullPacket}), true, false},
      {"the streams end, no null packet follows", ended, false, true},
      {"the video's last packet in the middle of a PES packet, then null packets",
       {kAudioEnds, kGraphicsEnds, {kMiddle, 0x1011}, kNullPacket, kNullPacket}, false, false},
      {"null packets, then the association table", then(ended, {kNullPacket, {kMiddle, 0}}), false, false},
      {"a stream with null packets amid, its streams ended, then null packets",
       then(ended, {kNullPacket, kNullPacket}), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    StreamMaker maker;
    maker.nulls = c.nullsAmid;
    maker.Add(stream, static_cast<uint32_t>(304 - c.tail.size()));
    AddTail(stream, maker, c.tail);
    Bytes image = RandomBytes(512 * 300, 12);
    std::copy(stream.begin(), stream.end(), image.begin() + 10 * 512);
    const auto runs = ScanImage(image);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].startSector * 512 + runs[0].length, 10 * 512 + stream.size());
    EXPECT_EQ((runs[0].flags & kMtsRunPaddedEnd) != 0, c.padded);
    EXPECT_EQ((runs[0].flags & kMtsRunNoNulls) != 0, c.noNulls);
  }
}

TEST(MtsScan, AnotherFilesPacketsFromASectorBoundary) {
  // A file of packets from sector 10 cut at sector 50, where another stream's bytes begin: the
  // file's packet 106 has 128 bytes before the boundary, so its packet 107 would begin 64 bytes
  // past it. The first run ends at the boundary; the other stream's run begins in sector 50.
  constexpr uint64_t kCut = 50 * 512;
  const auto scan = [&](const Bytes& other) {
    Bytes image = RandomBytes(200 * 512, 5);
    Bytes first;
    StreamMaker maker;
    maker.Add(first, 200);
    std::copy(first.begin(), first.begin() + (kCut - 10 * 512), image.begin() + 10 * 512);
    std::copy(other.begin(), other.end(), image.begin() + kCut);
    return ScanImage(image);
  };
  {
    // Its packets from the sector's start: their sync bytes are not where the first file's would be.
    Bytes other;
    StreamMaker maker;
    maker.counters = {5, 9, 3, 7};
    maker.Add(other, 300);
    const auto runs = scan(other);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].startSector, 10u);
    EXPECT_EQ(runs[0].length, kCut - 10 * 512 + 64);
    EXPECT_EQ(runs[0].endSector, 50u);
    EXPECT_EQ(runs[1].startSector, 50u);
    EXPECT_EQ(runs[1].packetOffset, 0u);
  }
  {
    // Its packets where the first file's would be, the tail of a packet before them: a null
    // packet, one of a PID the first run has not seen, then a video packet whose counter does not
    // go on. Nothing since the boundary was checked, so the run ends at the boundary, not at the
    // video packet two sectors' worth of packets on.
    StreamMaker first;
    Bytes unused;
    first.Add(unused, 107);
    Bytes other(64, 0x5A);
    AddPacket(other, 0x1FFF, 0);
    AddPacket(other, 0x0101, 3);
    const uint8_t video = static_cast<uint8_t>((first.counters[1] + 5) & 15);
    AddPacket(other, 0x1011, video);
    StreamMaker maker;
    maker.counters = {5, static_cast<uint8_t>((video + 1) & 15), 3, 7};
    maker.index = 1;  // no association table first
    maker.Add(other, 300);
    const auto runs = scan(other);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].length, kCut - 10 * 512 + 64);
    EXPECT_EQ(runs[0].endSector, 50u);
    EXPECT_EQ(runs[1].startSector, 50u);
    EXPECT_EQ(runs[1].packetOffset, 64u);
  }
  {
    // A PID beyond the followed ones whose counter does not go on ends the run there.
    Bytes stream;
    StreamMaker maker;
    uint8_t pmt = 0;
    for (int k = 0; k < 40; ++k) {
      maker.Add(stream, 9);
      AddPacket(stream, 0x0100, pmt++ & 15);
    }
    AddPacket(stream, 0x0100, static_cast<uint8_t>((pmt + 4) & 15));
    maker.Add(stream, 100);
    Bytes image = RandomBytes(400 * 512, 6);
    std::copy(stream.begin(), stream.end(), image.begin() + 512);
    const auto runs = ScanImage(image);
    ASSERT_GE(runs.size(), 1u);
    EXPECT_EQ(runs[0].length, 400u * 192);
  }
}

namespace {

// The packet at `at` of `stream` made to carry a program clock reference (an adaptation field of
// 7 bytes) or to open a PES packet with a decoding time, both in the units of their clocks.
void SetClock(Bytes& stream, size_t at, uint64_t base) {
  uint8_t* p = stream.data() + at;
  p[7] = static_cast<uint8_t>(0x30 | (p[7] & 0x0F));
  p[8] = 7;
  p[9] = 0x10;
  p[10] = static_cast<uint8_t>(base >> 25);
  p[11] = static_cast<uint8_t>(base >> 17);
  p[12] = static_cast<uint8_t>(base >> 9);
  p[13] = static_cast<uint8_t>(base >> 1);
  p[14] = static_cast<uint8_t>((base & 1) << 7);
  p[15] = 0;
}

void SetDecodeTime(Bytes& stream, size_t at, uint64_t t) {
  uint8_t* p = stream.data() + at;
  p[5] |= 0x40;
  const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 10};
  std::copy(std::begin(pes), std::end(pes), p + 8);
  for (uint8_t* field : {p + 17, p + 22}) {
    field[0] = static_cast<uint8_t>(0x21 | ((t >> 29) & 0x0E));
    field[1] = static_cast<uint8_t>(t >> 22);
    field[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    field[3] = static_cast<uint8_t>(t >> 7);
    field[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
  }
}

size_t VideoPacketFrom(const Bytes& stream, size_t k) {
  while (stream[k * 192 + 6] != 0x11 || stream[k * 192 + 5] != 0x10) ++k;
  return k;
}

}  // namespace

TEST(MtsScan, ClocksThatGoBackEndTheRun) {
  // A stream from sector 1 whose program clock or video decoding time goes back, or whose video
  // decoding time leaps 2 s, at a video packet `bad`: the run ends there. When the clock was last
  // read good before an earlier sector boundary, the run's place is not settled: marked unsure.
  struct Case {
    const char* name;
    bool decodeTime;
    uint64_t good, bad;  // clock values
    bool sameSector;     // the good one in the bad one's sector, else 100 packets from the start
  };
  const Case cases[] = {
      {"clock back, read good long before", false, 900000, 800000, false},
      {"clock back, read good in the same sector", false, 900000, 800000, true},
      {"decoding time back", true, 90000, 80000, false},
      {"decoding time leaps", true, 90000, 90000 + 180000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    StreamMaker maker;
    maker.Add(stream, 1000);
    const auto sector = [](size_t k) { return (512 + k * 192) / 512; };
    size_t bad = VideoPacketFrom(stream, 500), good = 100;
    if (c.sameSector) {
      // Two video packets in a row in one sector, the first one's header inside it.
      while (!(stream[(bad - 1) * 192 + 6] == 0x11 && sector(bad - 1) == sector(bad) &&
               (512 + (bad - 1) * 192) % 512 + 8 <= 512))
        bad = VideoPacketFrom(stream, bad + 1);
      good = bad - 1;
    }
    good = VideoPacketFrom(stream, good);
    for (const size_t k : {good, bad}) {
      const uint64_t value = k == good ? c.good : c.bad;
      if (c.decodeTime) {
        SetDecodeTime(stream, k * 192, value);
      } else {
        SetClock(stream, k * 192, value);
      }
    }
    Bytes image = RandomBytes(800 * 512, 8);
    std::copy(stream.begin(), stream.end(), image.begin() + 512);
    const auto runs = ScanImage(image);
    ASSERT_GE(runs.size(), 2u);
    const uint64_t end = runs[0].startSector * 512 + runs[0].length;
    EXPECT_LE(end, 512 + bad * 192);
    EXPECT_GT(end + 512, 512 + bad * 192);
    EXPECT_EQ(Unsure(runs[0]), !c.sameSector);
  }
}

TEST(MtsScan, PlacesThatGoOnFromACutFile) {
  // A file from sector 30 cut inside a packet at sector 61: its packet 82 has 128 bytes before the
  // cut, so its packet 83 would begin 64 bytes into a sector, with counters and an arrival time
  // that go on from packet 82's. Its next piece may lie before it (from sector 5, 19 sectors of it)
  // or after it (from sector 75, the rest), and from sector 150 another stream may hold a video
  // packet 64 bytes into a sector whose counter goes on from the cut as well, its arrival time the
  // one packet 83 has (clips a camera records at once) or another. One place that goes on from the
  // cut is taken for the file's next piece; from a second on, the cut and every place are
  // unsettled, and a place inside a run leaves that run unsure.
  // The file ends 192 bytes into a sector: no cut of its last piece asks for a place.
  Bytes first;
  StreamMaker a;
  a.Add(first, 201);
  StreamMaker cut;
  Bytes unused;
  cut.Add(unused, 83);  // the counters and the arrival time after the cut file's packet 82
  // A video packet of the other stream 64 bytes into its sector: 192 x k = 64 modulo 512.
  const auto other = [&](bool twin) {
    Bytes second;
    StreamMaker b;
    b.counters = {3, 0, 5, 9};
    b.Add(second, 400);
    size_t k = 163;
    while (second[k * 192 + 6] != 0x11) k += 8;
    EXPECT_EQ((k * 192) % 512, 64u);
    const int shift = (cut.counters[1] - (second[k * 192 + 7] & 0x0F) + 16) % 16;
    second.clear();
    b = StreamMaker{};
    b.counters = {3, 0, 5, 9};
    b.arrival = twin ? cut.arrival - static_cast<uint32_t>(k) * 900 : 50000000;
    b.Add(second, 400);
    for (size_t i = 0; i < 400; ++i) {
      uint8_t& flags = second[i * 192 + 7];
      if (second[i * 192 + 6] == 0x11 && second[i * 192 + 5] == 0x10)
        flags = static_cast<uint8_t>((flags & 0xF0) | (((flags & 0x0F) + shift) & 0x0F));
    }
    return second;
  };
  constexpr uint32_t kCut = kMtsRunCutContested, kStart = kMtsRunStartContested, kUnsure = kMtsRunUnsure;
  struct Row {
    const char* name;
    bool before, after, inside, twin;
    uint32_t file, earlier, later, stream;  // the flags of the runs from sectors 30, 5, 75 and 150
  };
  const Row rows[] = {
      {"its next piece after it", false, true, false, false, 0, 0, 0, 0},
      {"its next piece before it", true, false, false, false, 0, 0, 0, 0},
      {"another stream at another moment", false, true, true, false, 0, 0, 0, 0},
      {"no next piece, a twin inside a run", false, false, true, true, kCut, 0, 0, kUnsure},
      {"its next piece and a twin inside a run", false, true, true, true, kCut, 0, kStart, kUnsure},
      // The twin before it is the piece after it over again: its own cut goes on inside that one.
      {"a twin before it and its next piece", true, true, false, false, kCut, kStart | kCut, kStart | kUnsure, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes image = RandomBytes(400 * 512, 9);
    std::copy(first.begin(), first.begin() + 31 * 512, image.begin() + 30 * 512);
    if (row.before) std::copy(first.begin() + 31 * 512, first.begin() + 50 * 512, image.begin() + 5 * 512);
    if (row.after) std::copy(first.begin() + 31 * 512, first.end(), image.begin() + 75 * 512);
    if (row.inside) {
      const Bytes second = other(row.twin);
      std::copy(second.begin(), second.end(), image.begin() + 150 * 512);
    }
    const auto runs = ScanImage(image);
    std::map<uint64_t, uint32_t> flags;
    for (const MtsFragmentItem& r : runs) flags[r.startSector] = r.flags;
    ASSERT_EQ(flags.count(30), 1u);
    EXPECT_EQ(flags[30], row.file);
    const MtsFragmentItem& file = *std::find_if(runs.begin(), runs.end(), [](const auto& r) { return r.startSector == 30; });
    EXPECT_EQ(file.endSector, 61u);
    EXPECT_EQ((file.startSector * 512 + file.length) % 512, 64u);
    EXPECT_EQ(row.before ? flags.at(5) : 0u, row.earlier);
    EXPECT_EQ(row.after ? flags.at(75) : 0u, row.later);
    EXPECT_EQ(row.inside ? flags.at(150) : 0u, row.stream);
    EXPECT_EQ(runs.size(), 1u + row.before + row.after + row.inside);
    // Saved after any 16 sectors and resumed, the scan finds the same.
    for (uint64_t saved = 16 * 512; saved < image.size(); saved += 16 * 512)
      EXPECT_EQ(ItemBytes(ScanResumed(image, 16 * 512, saved)), ItemBytes(runs)) << saved;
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

TEST(MtsScan, AResumedScanFindsWhatTheWholeScanFinds) {
  // Three streams written at once in rounds of 16 sectors, alike but for their counters (and the
  // third's clock), as clips a camera records together: their cuts and the places that go on from
  // them reach across every block. The scan is saved after each block of 64 KiB, as the deep scan saves it: the runs that
  // began before the block of what the state had not decided are kept with their items, the rest
  // is read again from that block on a state rebuilt from those items. Every resumed scan must
  // find the runs of the whole scan, flags and all.
  constexpr uint64_t kRound = 16 * 512, kBlock = 128 * 512;
  std::array<Bytes, 3> streams;
  for (size_t i = 0; i < streams.size(); ++i) {
    StreamMaker maker;
    maker.counters = {0, static_cast<uint8_t>(i == 2 ? 4 : 0), static_cast<uint8_t>(3 * i), 0};
    maker.arrival = i == 2 ? 77777777 : 0;
    maker.Add(streams[i], 900, i == 0);
  }
  Bytes image = RandomBytes(20 * 512, 12);
  for (uint64_t at = 0; at < streams[0].size(); at += kRound) {
    for (const Bytes& stream : streams) {
      const uint64_t n = std::min<uint64_t>(kRound, stream.size() - at);
      image.insert(image.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                   stream.begin() + static_cast<ptrdiff_t>(at + n));
      image.resize((image.size() + 511) / 512 * 512, 0);
    }
  }
  image.resize((image.size() / kBlock + 2) * kBlock, 0);
  const auto whole = ScanImage(image, kBlock);
  ASSERT_GT(whole.size(), 20u);
  size_t flagged = 0;
  for (const MtsFragmentItem& r : whole) flagged += r.flags != 0 ? 1 : 0;
  EXPECT_GT(flagged, 0u);
  size_t reread = 0;
  for (uint64_t saved = kBlock; saved < image.size(); saved += kBlock) {
    SCOPED_TRACE(saved);
    bool again = false;
    EXPECT_EQ(ItemBytes(ScanResumed(image, kBlock, saved, &again)), ItemBytes(whole));
    reread += again ? 1 : 0;
  }
  EXPECT_GT(reread, 0u);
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
// run it reports is one the stream can hold (brief here; UNEARTH_FUZZ_SECONDS=N runs longer).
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
