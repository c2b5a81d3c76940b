// Chaining MTS runs into videos, the records they become, and the 68-byte item of the saved scan.
#include <gtest/gtest.h>

#include <map>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsFragmentScan.h"
#include "Carve/Video/MtsReassembly.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"

namespace {

using C = std::array<int32_t, 4>;

MtsFragmentItem Frag(uint64_t start, uint64_t sectors, C first, C last, uint32_t state = 2, uint32_t offset = 0) {
  MtsFragmentItem f;
  f.state = state;
  f.startSector = start;
  f.packetOffset = offset;
  f.length = sectors * 512;
  f.endSector = start + sectors;
  f.firstCounters = first;
  f.lastCounters = last;
  f.flags = kMtsRunNoNulls;  // a stream without null packets, as recorders write it
  return f;
}

// A run whose packets end `bytes` bytes from the start of its first sector.
MtsFragmentItem Ending(MtsFragmentItem f, uint64_t bytes) {
  f.length = bytes;
  f.endSector = f.startSector + bytes / 512 + (bytes % 512 >= 320 ? 1 : 0);
  return f;
}

// A run whose arrival times rise by 900 a packet from `first` to `last`, with null packets before
// its first and after its last.
MtsFragmentItem Timed(MtsFragmentItem f, uint32_t first, uint32_t last, uint32_t trailingNulls = 0,
                      uint32_t leadingNulls = 0) {
  f.firstArrival = first;
  f.lastArrival = last;
  f.arrivalStepLow = f.arrivalStepHigh = 900;
  f.trailingNulls = trailingNulls;
  f.leadingNulls = leadingNulls;
  if (trailingNulls + leadingNulls != 0) f.flags &= ~kMtsRunNoNulls;
  return f;
}

// A run that ends as a recording ends: null packets pad its last unit after each of its streams
// ended a PES packet.
MtsFragmentItem Whole(MtsFragmentItem f) {
  f.flags = (f.flags & ~kMtsRunNoNulls) | kMtsRunStreamsEnd | kMtsRunPaddedEnd;
  return f;
}

std::vector<std::vector<size_t>> Chains(const std::vector<MtsFragmentItem>& list) { return ChainMtsFragments(list); }

}  // namespace

TEST(MtsJoin, ChainsByCounters) {
  struct Case {
    const char* name;
    std::vector<MtsFragmentItem> list;
    std::vector<std::vector<size_t>> chains;
  };
  const C zero{0, 0, 0, 0};
  const Case cases[] = {
      {"a single run is a chain of its own", {Frag(100, 4000, zero, {3, 7, 9, 2}, 1)}, {{0}}},
      {"three pieces of one recording, the second listed first",
       {Frag(100, 4000, {4, 8, 10, 3}, {9, 1, 2, 5}), Frag(5000, 4000, zero, {3, 7, 9, 2}, 1),
        Frag(9000, 150, {10, 2, 3, 6}, {11, 5, 4, 6})},
       {{1, 0, 2}}},
      {"two pieces in reverse order, neither opening a recording: the earlier one goes in front",
       {Frag(100, 4000, {4, 8, 10, 3}, {9, 1, 2, 5}), Frag(5000, 4000, {1, 2, 3, 4}, {3, 7, 9, 2})},
       {{1, 0}}},
      {"a stream without PID 0x1200 still joins",
       {Frag(100, 4000, zero, {3, 7, 9, -1}, 1), Frag(5000, 4000, {4, 8, 10, -1}, {5, 9, 11, -1})},
       {{0, 1}}},
      {"a PID a middle piece lacks is carried past it",
       {Frag(100, 4000, zero, {3, 7, 9, 5}, 1), Frag(5000, 100, {4, 8, 10, -1}, {5, 9, 11, -1}),
        Frag(6000, 4000, {6, 10, 12, 6}, {7, 11, 13, 6})},
       {{0, 1, 2}}},
      {"... and must go on where it reappears",
       {Frag(100, 4000, zero, {3, 7, 9, 5}, 1), Frag(5000, 100, {4, 8, 10, -1}, {5, 9, 11, -1}),
        Frag(6000, 4000, {6, 10, 12, 7}, {7, 11, 13, 7})},
       {{0, 1}, {2}}},
      {"the video PID alone does not join", {Frag(100, 4000, zero, {-1, 7, -1, -1}, 1), Frag(5000, 4000, {-1, 8, -1, -1}, {1, 1, 1, 1})},
       {{0}, {1}}},
      {"without the video PID nothing joins", {Frag(100, 4000, zero, {3, -1, 9, 2}, 1), Frag(5000, 4000, {4, -1, 10, 3}, {1, 1, 1, 1})},
       {{0}, {1}}},
      {"a recording's start is never put after another run",
       {Frag(100, 4000, zero, {15, 15, 15, 15}, 1), Frag(5000, 4000, zero, {3, 7, 9, 2}, 1)},
       {{0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Chains(c.list), c.chains);
  }
}

TEST(MtsJoin, RecordsAndTheSizeFloor) {
  // Sizes: sectors x 512 minus the first run's packet offset; 1 MiB is dropped, more is kept, and
  // so is a shorter chain that begins a recording.
  struct Case {
    uint64_t sectors;
    uint32_t offset;
    bool kept;
    uint32_t state = 2;
  };
  const Case cases[] = {{2048, 0, false}, {2049, 128, true}, {2049, 0, true}, {1000, 64, false}, {1000, 0, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " +" << c.offset << " state " << c.state);
    VolumeRecord volume;
    volume.fsKind = kFsKindCarved;
    volume.nextId = 233;
    AddRootAndLostFolders(volume);
    const std::vector<MtsFragmentItem> list = {
        Frag(0x1A2B, c.sectors, c.state == 1 ? C{0, 0, 0, 0} : C{1, 2, 3, 4}, {5, 6, 7, 8}, c.state, c.offset)};
    EXPECT_EQ(JoinMtsFragments(list, volume), c.kept ? 1u : 0u);
    if (c.kept) {
      const FileRecord* r = nullptr;
      for (uint32_t id = 1; id < volume.nextId && !r; ++id) {
        const FileRecord* x = FindFileRecord(volume, id);
        if (x && !IsFolderRecord(*x)) r = x;
      }
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::u16string(RecordName(*r)), u"0x1A2B.mts");
      EXPECT_EQ(r->typeId, kMtsVideoTypeId);
      EXPECT_EQ(r->parent, kMtsVideoTypeId);
      EXPECT_TRUE(r->flags & kFlagFragmentedVideo);
      EXPECT_EQ(r->size, c.sectors * 512 - c.offset);
      EXPECT_EQ(r->filesBelow, c.offset);
      FileExtentList extents;
      ASSERT_TRUE(GetVideoFragmentExtents(*r, extents));
      ASSERT_EQ(extents.size(), 1u);
      EXPECT_EQ(extents[0].startSector, 0x1A2Bu);
      EXPECT_EQ(extents[0].sectorCount, c.sectors);
    }
    FreeVolumeRecords(volume);
  }
  // Runs that make no file (a damaged saved scan) are refused.
  FileRecord record;
  EXPECT_FALSE(MakeMtsRecord({}, record));
  const MtsFragmentItem inverted = Frag(500, 0, {}, {});
  EXPECT_FALSE(MakeMtsRecord({&inverted}, record));
  MtsFragmentItem offset = Frag(500, 4000, {}, {});
  offset.packetOffset = 512;
  EXPECT_FALSE(MakeMtsRecord({&offset}, record));
}

TEST(MtsJoin, UnsettledCutsAndRecordingsCutShortAreMarked) {
  // A run ends at the packet that broke it. A sector boundary less than a packet (after its header)
  // before that end is where a file may have been cut: the next run of the chain must begin as far
  // into its first sector as the cut packet's tail needs. The video ends with its last packet, and
  // is the whole recording only from the tables that open it, in whole aligned units of 32 packets
  // (H and N sectors are whole units), to the null packets that pad its last unit after its streams
  // ended their PES packets, in a stream without null packets before them.
  const C zero{0, 0, 0, 0};
  constexpr uint64_t H = 3072, N = 1536;
  struct Case {
    const char* name;
    std::vector<MtsFragmentItem> chain;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    bool marked;
  };
  const MtsFragmentItem head = Frag(1000, 0, zero, {1, 2, 3, 4}, 1);
  const MtsFragmentItem next = Frag(5000, 0, {2, 3, 4, 5}, {6, 7, 8, 9});
  const auto at = [](MtsFragmentItem f, uint32_t offset) {
    f.packetOffset = offset;
    return f;
  };
  const Case cases[] = {
      {"ends on a sector boundary where its streams end", {Whole(Ending(head, H * 512))}, H * 512, {{1000, H}}, false},
      {"... where they do not: cut short", {Ending(head, H * 512)}, H * 512, {{1000, H}}, true},
      {"... where they end but no null packets follow: cut short",
       {[&] {
         MtsFragmentItem f = Ending(head, H * 512);
         f.flags |= kMtsRunStreamsEnd;
         return f;
       }()},
       H * 512, {{1000, H}}, true},
      {"... without the tables that open a recording: its start is missing",
       {Whole(Ending(Frag(1000, 0, {1, 2, 3, 4}, {5, 6, 7, 8}), H * 512))}, H * 512, {{1000, H}}, true},
      {"... short of a whole unit", {Whole(Ending(head, (H - 6) * 512))}, (H - 6) * 512, {{1000, H - 6}}, true},
      {"ends inside a sector, no boundary in its last packet: the bytes to its end, short of a whole unit",
       {Whole(Ending(head, H * 512 + 256))}, H * 512 + 256, {{1000, H + 1}}, true},
      {"ends 64 bytes past a boundary, nothing follows", {Whole(Ending(head, H * 512 + 64))}, H * 512 + 64,
       {{1000, H + 1}}, true},
      {"cut 64 bytes into a packet, the next run goes on 64 bytes into its sector",
       {Ending(head, H * 512 + 64), Whole(Ending(at(next, 64), N * 512))}, (H + N) * 512, {{1000, H}, {5000, N}},
       false},
      {"... 128 bytes into its sector: marked",
       {Ending(head, H * 512 + 64), Whole(Ending(at(next, 128), N * 512))}, (H + N) * 512, {{1000, H}, {5000, N}},
       true},
      {"cut on a packet boundary, the next run from its sector start",
       {Ending(head, H * 512), Whole(Ending(next, N * 512))}, (H + N) * 512, {{1000, H}, {5000, N}}, false},
      {"... the first run holds null packets: the padding tells nothing",
       {[&] {
         MtsFragmentItem f = Ending(head, H * 512);
         f.flags &= ~kMtsRunNoNulls;
         return f;
       }(),
        Whole(Ending(next, N * 512))},
       (H + N) * 512, {{1000, H}, {5000, N}}, true},
      {"broken off far from a sector boundary: the counters go on, the place does not",
       {Ending(head, H * 512 + 256), Whole(Ending(next, N * 512))}, (H + N) * 512, {{1000, H}, {5000, N}}, true},
      // Arrival times that rise by 900 a packet: the next run's first packet must come 900 after
      // the cut packet, past the null packets on either side; another clip's, though its grid and
      // counters fit, comes elsewhere.
      {"the next run's arrival time follows the cut packet's",
       {Timed(Ending(head, H * 512 + 64), 0, 90000), Whole(Timed(Ending(at(next, 64), N * 512), 90900, 180000))},
       (H + N) * 512, {{1000, H}, {5000, N}}, false},
      {"... past null packets on both sides, which leave its end untold",
       {Timed(Ending(head, H * 512 + 64), 0, 90000, 2), Whole(Timed(Ending(at(next, 64), N * 512), 93600, 180000, 0, 1))},
       (H + N) * 512, {{1000, H}, {5000, N}}, true},
      {"another clip's arrival times: marked",
       {Timed(Ending(head, H * 512 + 64), 0, 90000), Whole(Timed(Ending(at(next, 64), N * 512), 876900, 960000))},
       (H + N) * 512, {{1000, H}, {5000, N}}, true},
      {"... on a packet boundary too",
       {Timed(Ending(head, H * 512), 0, 90000), Whole(Timed(Ending(next, N * 512), 876900, 960000))}, (H + N) * 512,
       {{1000, H}, {5000, N}}, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A settled chain of two whose second run the scan could not settle (or came from an older
  // saved scan, which kept nothing that settles it): marked whatever the flag.
  for (const uint32_t flag : {kMtsRunUnsure, kMtsRunCutContested, kMtsRunStartContested, kMtsRunNoEvidence}) {
    MtsFragmentItem second = Whole(Ending(at(next, 64), N * 512));
    second.flags |= flag;
    all.push_back(
        {"a run not settled", {Ending(head, H * 512 + 64), second}, (H + N) * 512, {{1000, H}, {5000, N}}, true});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::vector<const MtsFragmentItem*> chain;
    for (const MtsFragmentItem& f : c.chain) chain.push_back(&f);
    FileRecord record;
    ASSERT_TRUE(MakeMtsRecord(chain, record));
    EXPECT_EQ(record.size, c.size);
    FileExtentList extents;
    ASSERT_TRUE(GetVideoFragmentExtents(record, extents));
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (const FileExtent& e : extents) pieces.emplace_back(e.startSector, e.sectorCount);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ((record.flags & kFlagPlaceGuessed) != 0, c.marked);
    FreeMem(record.name);
    FreeMem(record.extra);
  }
  // Past null packets on both sides of a cut the arrival times go on by a step per packet.
  const MtsFragmentItem cut = Timed(head, 0, 90000, 2);
  EXPECT_TRUE(MtsArrivalsGoOn(cut, Timed(next, 93600, 180000, 0, 1)));
  EXPECT_FALSE(MtsArrivalsGoOn(cut, Timed(next, 92700, 180000, 0, 1)));
  // A saved scan whose length does not fit its sectors is not trusted.
  MtsFragmentItem damaged = Whole(Ending(head, H * 512));
  damaged.endSector += 7;
  FileRecord record;
  ASSERT_TRUE(MakeMtsRecord({&damaged}, record));
  EXPECT_TRUE(record.flags & kFlagPlaceGuessed);
  EXPECT_EQ(record.size, (H + 7) * 512);
  FreeMem(record.name);
  FreeMem(record.extra);
}

TEST(MtsJoin, TheRestOfAClipCutShortIsAVideoOfItsOwn) {
  // A recording cut short after 384 sectors (its packets end at device byte 1384 * 512), arrival
  // times rising by 900 a packet. 2563 packets later on the device (a photo written over them) a run
  // begins 64 bytes into sector 2345 whose first arrival time follows by as many packets: the clip's
  // rest, in place. It is a video of its own whatever its size, marked.
  const C zero{0, 0, 0, 0};
  constexpr uint32_t kCutArrival = 1000000;
  constexpr uint64_t kLost = 2563;
  const MtsFragmentItem head = Timed(Ending(Frag(1000, 0, zero, {1, 2, 3, 4}, 1), 384 * 512), 0, kCutArrival);
  const auto restAt = [&](uint64_t sector, uint32_t offset, uint64_t lost) {
    return Timed(Ending(Frag(sector, 0, {5, 6, 7, 8}, {9, 10, 11, 12}, 2, offset), 256 * 512),
                 static_cast<uint32_t>((kCutArrival + (lost + 1) * 900) & 0x3FFFFFFF), 0);
  };
  const MtsFragmentItem rest = restAt(2345, 64, kLost);
  MtsFragmentItem late = rest;
  late.firstArrival += 3 * 900;
  MtsFragmentItem wholeHead = Whole(head);
  MtsFragmentItem oldHead = head, oldRest = rest;
  oldHead.flags = oldRest.flags = kMtsRunNoEvidence;
  // The rest ends at device byte (2345 + 256) * 512 = 2601 * 512; 11 packets on, 64 bytes into
  // sector 2605, a rest of the rest.
  MtsFragmentItem restOfRest = restAt(2605, 64, 11);
  MtsFragmentItem restWithEnd = rest;
  restWithEnd.lastArrival = (rest.firstArrival + 600 * 900) & 0x3FFFFFFF;
  restOfRest.firstArrival = (restWithEnd.lastArrival + 12 * 900) & 0x3FFFFFFF;
  // 349,531 packets on: past kMtsRestReach.
  const MtsFragmentItem farRest = restAt(132458, 64, 349531);
  struct Case {
    const char* name;
    std::vector<MtsFragmentItem> list;
    std::map<uint64_t, bool> videos;  // first sector, marked
  };
  const Case cases[] = {
      {"in place after the cut", {head, rest}, {{1000, true}, {2345, true}}},
      {"its arrival time three packets off", {head, late}, {{1000, true}}},
      {"off the grid of the clip's packets", {head, restAt(2345, 128, kLost)}, {{1000, true}}},
      {"before the cut", {head, restAt(500, 64, kLost)}, {{1000, true}}},
      {"after a recording that was not cut short", {wholeHead, rest}, {{1000, false}}},
      {"runs of an older saved scan, which kept no arrival times", {oldHead, oldRest}, {{1000, true}}},
      {"a rest of the rest after a second photo", {head, restWithEnd, restOfRest},
       {{1000, true}, {2345, true}, {2605, true}}},
      {"too far on", {head, farRest}, {{1000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeRecord volume;
    volume.fsKind = kFsKindCarved;
    volume.nextId = 233;
    AddRootAndLostFolders(volume);
    EXPECT_EQ(JoinMtsFragments(c.list, volume), c.videos.size());
    std::map<uint64_t, bool> videos;
    for (uint32_t id = 1; id < volume.nextId; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      FileExtentList extents;
      if (!r || IsFolderRecord(*r) || !GetVideoFragmentExtents(*r, extents) || extents.empty()) continue;
      videos[extents[0].startSector] = (r->flags & kFlagPlaceGuessed) != 0;
    }
    EXPECT_EQ(videos, c.videos);
    FreeVolumeRecords(volume);
  }
}

TEST(MtsJoin, SettledCutsAreTakenBeforeEarlierRuns) {
  // Two runs go on from the first by their counters; the one listed first would begin at the
  // wrong place in its sector, so the later one, which fits, is chained.
  const C zero{0, 0, 0, 0};
  MtsFragmentItem misfit = Ending(Frag(5000, 0, {2, 3, 4, 5}, {6, 7, 8, 9}), 2000 * 512);
  misfit.packetOffset = 128;
  MtsFragmentItem fits = Ending(Frag(9000, 0, {2, 3, 4, 5}, {10, 11, 12, 13}), 2000 * 512);
  fits.packetOffset = 64;
  const std::vector<MtsFragmentItem> list = {Ending(Frag(1000, 0, zero, {1, 2, 3, 4}, 1), 3000 * 512 + 64), misfit,
                                             fits};
  EXPECT_EQ(Chains(list), (std::vector<std::vector<size_t>>{{0, 2}, {1}}));
  // With no run that fits, the counters alone join as before.
  EXPECT_EQ(Chains({list[0], list[1]}), (std::vector<std::vector<size_t>>{{0, 1}}));
  // Both fit the cut's place in the sector; the one listed first is another clip's by its arrival
  // times, so the later one, whose arrival times go on, is chained.
  const MtsFragmentItem cut = Timed(list[0], 0, 90000);
  const MtsFragmentItem other = Timed(Ending(Frag(5000, 0, {2, 3, 4, 5}, {6, 7, 8, 9}, 2, 64), 2000 * 512), 500000, 600000);
  const MtsFragmentItem own = Timed(fits, 90900, 200000);
  EXPECT_EQ(Chains({cut, other, own}), (std::vector<std::vector<size_t>>{{0, 2}, {1}}));
}

TEST(MtsJoin, ManyScrambledRuns) {
  // 100,000 runs of 1,000 recordings listed in scrambled order.
  std::vector<MtsFragmentItem> list;
  uint32_t seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (uint32_t rec = 0; rec < 1000; ++rec) {
    C c{static_cast<int32_t>(next() % 16), static_cast<int32_t>(next() % 16), static_cast<int32_t>(next() % 16),
        static_cast<int32_t>(next() % 16)};
    for (uint32_t k = 0; k < 100; ++k) {
      C last;
      for (size_t i = 0; i < 4; ++i) last[i] = static_cast<int32_t>((c[i] + 1 + next() % 14) & 15);
      list.push_back(Frag(uint64_t{rec} * 1000000 + k * 5000, 2000, k == 0 ? C{0, 0, 0, 0} : c, last, k == 0 ? 1 : 2));
      for (size_t i = 0; i < 4; ++i) c[i] = (last[i] + 1) & 15;
    }
  }
  for (size_t i = list.size() - 1; i > 0; --i) std::swap(list[i], list[next() % (i + 1)]);
  const auto chains = Chains(list);
  size_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  EXPECT_EQ(total, list.size());
  // Counters of 16 values make chance joins of unrelated pieces: most recordings still come out
  // whole, and every chain goes on by its counters.
  for (const auto& chain : chains) {
    for (size_t k = 1; k < chain.size(); ++k) {
      const MtsFragmentItem& a = list[chain[k - 1]];
      const MtsFragmentItem& b = list[chain[k]];
      EXPECT_EQ(b.firstCounters[1], (a.lastCounters[1] + 1) & 15);
    }
  }
}

TEST(MtsItem, GoldenBytes) {
  MtsFragmentItem f;
  f.state = 1;
  f.startSector = 0x0102030405060708ull;
  f.packetOffset = 128;
  f.length = 0x1122334455ull;
  f.firstCounters = {0, 0, 0, -1};
  f.endSector = 0x0A0B0C0D0E0F1011ull;
  f.lastReadBytes = 0x5FFC0;
  f.lastCounters = {15, 7, 3, -1};
  f.flags = kMtsRunUnsure | kMtsRunStartContested;
  f.firstArrival = 0x3F000001;
  f.lastArrival = 0x00ABCDEF;
  f.arrivalStepLow = 900;
  f.arrivalStepHigh = 0x10000;
  f.leadingNulls = 2;
  f.trailingNulls = 0x0102;
  const MtsFragmentItemBytes bytes = WriteMtsFragmentItemBytes(f);
  const MtsFragmentItemBytes golden = {
      1,    0,    0,    0,                                      // state
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,          // start sector
      128,  0,    0,    0,                                      // packet offset
      0x55, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,             // length
      0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // first counters
      0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,          // end sector
      0xC0, 0xFF, 0x05, 0x00,                                   // last read bytes
      15,   0,    0,    0,    7,    0,    0,    0,    3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // last counters
      5,    0,    0,    0,                                      // flags
      0x01, 0x00, 0x00, 0x3F, 0xEF, 0xCD, 0xAB, 0x00,          // first and last arrival
      0x84, 0x03, 0,    0,    0,    0,    1,    0,             // steps
      2,    0,    0,    0,    0x02, 0x01, 0,    0};            // null packets before and after
  EXPECT_EQ(bytes, golden);
  MtsFragmentItem back;
  ASSERT_TRUE(ReadMtsFragmentItemBytes(bytes.data(), bytes.size(), back));
  EXPECT_EQ(WriteMtsFragmentItemBytes(back), bytes);
  EXPECT_TRUE(!MtsRunSettled(back));
  // The first form is the second's first 68 bytes; read from it, nothing settles the run.
  ASSERT_TRUE(ReadMtsFragmentItemBytes(bytes.data(), kMtsFragmentItemFileSize, back));
  EXPECT_EQ(back.lastCounters, f.lastCounters);
  EXPECT_EQ(back.flags, kMtsRunNoEvidence);
  EXPECT_EQ(back.lastArrival, 0u);
  EXPECT_FALSE(MtsRunSettled(back));
  EXPECT_FALSE(ReadMtsFragmentItemBytes(bytes.data(), 67, back));
  EXPECT_FALSE(ReadMtsFragmentItemBytes(bytes.data(), 88, back));
}

TEST(MtsJoin, RebuildTakesOnlyRunsThatCarryAnItem) {
  ASSERT_TRUE(AllocHitTable(4 * 16384));
  ScanHitList hits;
  auto add = [&](uint8_t type, uint64_t start, void* extra) {
    ScanHit hit;
    hit.type = type;
    hit.subCode = kCarveFailed;
    hit.start = start;
    hit.extra = extra;
    hits.push_back(hit);
  };
  MtsFragmentItem* whole = NewMtsFragmentItem();
  *whole = Frag(100, 4000, {0, 0, 0, 0}, {3, 7, 9, 2}, 1);
  MtsFragmentItem* tail = NewMtsFragmentItem();
  *tail = Frag(9000, 3000, {4, 8, 10, 3}, {5, 9, 11, 3});
  add(kHitMtsStart, 100, whole);
  add(223, 5000, AllocMem(512, kTagHitSectorCopy));  // a boot-sector copy: 512 bytes that are no run
  add(kHitMtsFragment, 8000, nullptr);    // a run without its item
  add(kHitMtsFragment, 9000, tail);
  ASSERT_TRUE(InsertBlockHits(0, hits));
  VolumeList volumes;
  // No device to organise: the videos alone.
  SetCurrentVolume(VolumeRecord{});
  ScanState state{kScanRunning};
  ASSERT_EQ(ReassemMts(&state, volumes), 1u);
  ASSERT_EQ(volumes.size(), 1u);
  uint32_t videos = 0;
  for (uint32_t id = 1; id < volumes[0].nextId; ++id) {
    const FileRecord* r = FindFileRecord(volumes[0], id);
    if (!r || IsFolderRecord(*r)) continue;
    ++videos;
    EXPECT_EQ(r->size, 7000u * 512);
  }
  EXPECT_EQ(videos, 1u);
  for (VolumeRecord& v : volumes) FreeVolumeRecords(v);
  ClearHitTable();
}
