// QuickTime atoms: the file-length walk, the moov sample table and its damaged forms, the payload
// file forms (golden bytes) and short fuzz loops of every parser.
#include <gtest/gtest.h>


#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Video/VideoPayload.h"
#include "DiskAccess/LeBytes.h"
#include "VideoTestSupport.h"

using namespace video_test;

namespace {

// Runs GetMp4FileSize on a file laid from sector 100 of a buffer that starts at sector 100.
uint32_t FileSize(const Bytes& file, CarveItem& item) {
  Bytes data = file;
  data.resize((data.size() / 512 + 2) * 512, 0xEE);  // what follows the file: no atom
  item = CarveItem{};
  item.type = 72;
  item.start = 100;
  return GetMp4FileSize(item, data.data(), static_cast<uint32_t>(data.size()), 100);
}

Bytes Mdat(uint32_t payload) { return Atom("mdat", Bytes(payload, 0x11)); }

}  // namespace

TEST(Mp4FileSize, TopLevelWalk) {
  const Bytes moov = Moov(kCreation2023, {SimpleVideoTrack(8, 100, 40)});
  struct Case {
    const char* name;
    Bytes file;
    uint32_t result;
    uint64_t size;
  };
  Bytes two = Ftyp();
  Put(two, moov);
  Put(two, Mdat(800));
  const uint64_t first = two.size();
  Put(two, Ftyp());
  Put(two, moov);
  Bytes noMoov = Ftyp();
  Put(noMoov, Mdat(100));
  Bytes faststart = Ftyp();
  Put(faststart, moov);
  Put(faststart, Atom("free", {}));
  Put(faststart, Mdat(900));
  Bytes small = Ftyp();
  Put(small, moov);
  Put(small, Mdat(10));
  Bytes tiny = small;
  Put(tiny, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'});  // smaller than its own header
  Bytes unknown = small;
  Put(unknown, Atom("abcd", Bytes(20, 0)));  // four letters: accepted and skipped
  const Case cases[] = {
      // The second file's ftyp counts; its moov ends the walk.
      {"two files back to back", two, 5, first + Ftyp().size()},
      {"no moov before an unknown atom", noMoov, 6, 0},
      {"free between moov and mdat", faststart, 5, faststart.size()},
      {"an atom smaller than its header ends the walk", tiny, 5, small.size()},
      {"alphanumeric unknown type", unknown, 5, unknown.size()},
  };
  for (const Case& c : cases) {
    CarveItem item;
    EXPECT_EQ(FileSize(c.file, item), c.result) << c.name;
    if (c.result == 5) {
      EXPECT_EQ(item.size, c.size) << c.name;
      EXPECT_EQ(item.type, 72u) << c.name;  // the type its brand gave it
    }
  }
}

TEST(Mp4FileSize, TypeByBrand) {
  // ftyp atoms: major brand, version, compatible brands.
  auto ftyp = [](const char* major, std::initializer_list<const char*> compatible) {
    Bytes p(major, major + 4);
    Be32(p, 0);
    for (const char* brand : compatible) p.insert(p.end(), brand, brand + 4);
    return Atom("ftyp", p);
  };
  struct Case {
    Bytes atom;
    uint32_t type;
  };
  const Case cases[] = {
      {ftyp("qt  ", {"qt  "}), 67},        {ftyp("isom", {"isom", "avc1"}), 72}, {ftyp("mp42", {"isom"}), 72},
      {ftyp("avc1", {}), 72},              {ftyp("3gp6", {"isom"}), 68},         {ftyp("3g2a", {}), 68},
      {ftyp("M4A ", {"mp42"}), 69},        {ftyp("M4V ", {"mp42"}), 71},         {ftyp("XAVC", {}), 72},
      {ftyp("abcd", {"qt  "}), 67},        {ftyp("abcd", {"wxyz", "mp41"}), 72}, {ftyp("abcd", {"wxyz"}), 67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.atom.begin() + 8, c.atom.begin() + 12));
    EXPECT_EQ(IsoMediaTypeOfFtyp(c.atom.data(), c.atom.size()), c.type);
    // Compatible brands past what can be read do not count.
    if (c.atom.size() > 16) {
      EXPECT_EQ(IsoMediaTypeOfFtyp(c.atom.data(), 16), c.atom[8] == 'a' ? 67u : c.type);
    }
  }
}

TEST(Mp4FileSize, SixtyFourBitSizes) {
  // An mdat with a largesize above 4 GiB adds the whole size: the walk then waits for data there.
  Bytes file = Ftyp();
  Put(file, Moov(0, {SimpleVideoTrack(8, 100, 40)}));
  const uint64_t mdatAt = file.size();
  Bytes mdat;
  Be32(mdat, 1);
  mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
  Be64(mdat, 0x100000010ull);
  Put(file, mdat);
  CarveItem item;
  EXPECT_EQ(FileSize(file, item), 3u);
  EXPECT_EQ(item.offset, mdatAt + 0x100000010ull);

  // A largesize near 2^64 would wrap the offset and walk the same atom for ever: it ends the walk.
  // Below 16 (its own header) a largesize ends it too.
  for (uint64_t large : {~uint64_t{0} - 15, uint64_t{15}}) {
    Bytes bad = Ftyp();
    Put(bad, Moov(0, {SimpleVideoTrack(8, 100, 40)}));
    Put(bad, Mdat(16));
    const uint64_t end = bad.size();
    Bytes free;
    Be32(free, 1);
    free.insert(free.end(), {'f', 'r', 'e', 'e'});
    Be64(free, large);
    Put(bad, free);
    EXPECT_EQ(FileSize(bad, item), 5u) << large;
    EXPECT_EQ(item.size, end) << large;
  }
}

TEST(MoovAtom, VideoTableOfItsOwnTrack) {
  // A sound track before the video track: its tables never mix into the video's positions.
  const Bytes sound = Track("soun", Stsc({{1, 4}}), Stsz({}, 2, 400), ChunkOffsets({5000, 9000, 13000}));
  // Video: chunks of 2 then 1 sample; 5 samples of 1000 bytes.
  const Bytes video = Track("vide", Stsc({{1, 2}, {3, 1}}), Stsz({1000, 1000, 1000, 1000, 1000}),
                            ChunkOffsets({100000, 200000, 300000, 400000}));
  const Bytes moov = Moov(kCreation2023, {sound, video});
  MoovSampleTable table;
  ASSERT_TRUE(ParseMoovAtom(moov.data(), moov.size(), table));
  EXPECT_EQ(table.positions, (std::vector<uint64_t>{100000, 101000, 200000, 201000, 300000}));
  EXPECT_EQ(table.creation, kCreation2023);
  EXPECT_EQ(table.duration, 10u);  // the last version-0 mdhd read: 10000 / 1000

  // co64 keeps offsets beyond 4 GiB.
  const Bytes wide = Moov(0, {Track("vide", Stsc({{1, 1}}), Stsz({}, 50, 6),
                                    ChunkOffsets({0x100000000ull, 0x100000100ull, 0x100000200ull, 0x100000300ull,
                                                  0x100000400ull, 0x100000500ull},
                                                 true))});
  ASSERT_TRUE(ParseMoovAtom(wide.data(), wide.size(), table));
  ASSERT_EQ(table.positions.size(), 6u);
  EXPECT_EQ(table.positions[5], 0x100000500ull);
}

TEST(MoovAtom, DamagedTables) {
  struct Case {
    const char* name;
    Bytes moov;
    bool ok;
    size_t samples;
  };
  const std::vector<uint64_t> four = {1000, 2000, 3000, 4000};
  const Case cases[] = {
      // A first chunk of 0 would underflow to 2^32 - 1: the table ends before it.
      {"stsc first chunk 0", Moov(0, {Track("vide", Stsc({{0, 1}}), Stsz({}, 10, 4), ChunkOffsets(four))}), false, 0},
      // A falling first chunk would make a huge chunk count: the table ends there.
      {"stsc falling", Moov(0, {Track("vide", Stsc({{1, 1}, {3, 2}, {2, 1}}), Stsz({}, 10, 5), ChunkOffsets(four))}),
       true, 5},
      // A common size with count 2^32 - 1 is held to what the chunks hold.
      {"common size beyond the chunks", Moov(0, {Track("vide", Stsc({{1, 2}}), Stsz({}, 10, 0xFFFFFFFF), ChunkOffsets(four))}),
       true, 8},
      // An entry count whose 12 x count wraps in 32 bits is refused.
      {"stsc count wraps", [&four] {
         Bytes p(4, 0);
         Be32(p, 0x15555556);  // 12 x this wraps to 8 in 32 bits
         Be32(p, 1);
         Be32(p, 1);
         Be32(p, 1);
         return Moov(0, {Track("vide", Atom("stsc", p), Stsz({}, 10, 4), ChunkOffsets(four))});
       }(),
       false, 0},
      // A sample-size table cut short stops at its last whole entry: positions then match sizes.
      {"stsz cut short", [] {
         Bytes p(4, 0);
         Be32(p, 0);
         Be32(p, 1000);
         for (int i = 0; i < 6; ++i) Be32(p, 10);
         return Moov(0, {Track("vide", Stsc({{1, 2}}), Atom("stsz", p), ChunkOffsets({100, 200, 300}))});
       }(),
       true, 6},
      {"no video track", Moov(0, {Track("soun", Stsc({{1, 1}}), Stsz({}, 10, 4), ChunkOffsets(four))}), false, 0},
  };
  for (const Case& c : cases) {
    MoovSampleTable table;
    EXPECT_EQ(ParseMoovAtom(c.moov.data(), c.moov.size(), table), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(table.positions.size(), c.samples) << c.name;
    }
  }
}

TEST(MoovAtom, WalkBounds) {
  // Atoms smaller than their header, sizes beyond the buffer and deep nesting end walks, never
  // the process; version-1 time atoms leave the times unknown.
  Bytes nested = SimpleVideoTrack(6, 10, 64);
  for (int i = 0; i < 5000; ++i) nested = Atom("udta", nested);
  Bytes moov = Moov(0, {nested, SimpleVideoTrack(6, 10, 64)});
  MoovSampleTable table;
  ASSERT_TRUE(ParseMoovAtom(moov.data(), moov.size(), table));
  EXPECT_EQ(table.positions.size(), 6u);

  Bytes v1 = Atom("moov", [] {
    Bytes p = TimeAtom("mvhd", kCreation2023, 600, 6000, 1);
    Put(p, SimpleVideoTrack(6, 10, 64, 1));
    return p;
  }());
  ASSERT_TRUE(ParseMoovAtom(v1.data(), v1.size(), table));
  EXPECT_EQ(table.creation, 0u);

  Bytes shortAtom = Moov(0, {SimpleVideoTrack(6, 10, 64)});
  shortAtom[3] = 7;  // the moov's own size below its header
  EXPECT_FALSE(ParseMoovAtom(shortAtom.data(), shortAtom.size(), table));
}

TEST(MoovCandidate, RecordAndFailures) {
  Bytes data(8192, 0);
  const Bytes moov = Moov(kCreation2023, {SimpleVideoTrack(12, 1000, 4096)});
  std::copy(moov.begin(), moov.end(), data.begin() + 700);  // sector 1, byte 188
  CarveItem item;
  item.type = 201;
  item.start = 51;
  item.offset = 188;
  ASSERT_EQ(ParseMoovCandidate(item, data.data(), 4096, 50), 5u);
  auto* record = static_cast<MoovRecord*>(item.extra);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->position, 51u * 512 + 188);
  EXPECT_EQ(record->atomSize, moov.size());
  // Named in the camera's own clock, whatever the machine's time zone.
  EXPECT_EQ(record->creation, (43u << 26) | (5u << 22) | (6u << 17) | (7u << 12) | (8u << 6) | 9u);
  ASSERT_TRUE(record->samples);
  EXPECT_EQ(record->samples->arrays[0]->values.size(), 12u);
  FreeVideoPayload(201, record);

  // Four samples are too few; a moov reaching past the data waits and is then read whole.
  const Bytes four = Moov(0, {SimpleVideoTrack(4, 1000, 4096)});
  std::copy(four.begin(), four.end(), data.begin() + 4096);
  item = CarveItem{};
  item.type = 201;
  item.start = 58;
  EXPECT_EQ(ParseMoovCandidate(item, data.data(), 8192, 50), 6u);
  item = CarveItem{};
  item.type = 201;
  item.start = 51;
  item.offset = 188;
  EXPECT_EQ(ParseMoovCandidate(item, data.data(), 1024, 50), 3u);
  EXPECT_EQ(ParseMoovCandidate(item, data.data(), 4096, 50), 5u);
  FreeVideoPayload(201, item.extra);
}

TEST(QuickTimeTime, WallClockOrUnknown) {
  EXPECT_EQ(QuickTimeToTimestamp(0), 0u);
  EXPECT_EQ(QuickTimeToTimestamp(2082844800), 0u);  // 1970-01-01 00:00:00
  EXPECT_EQ(QuickTimeToTimestamp(kCreation2023) >> 12 & 31, 7u);
  EXPECT_TRUE(IsKnownAtomType(FourCc("stsz")));
  EXPECT_TRUE(IsKnownAtomType(FourCc("ab1d")));
  EXPECT_FALSE(IsKnownAtomType(FourCc("ab d")));
}

// ---- Payload file forms ----

TEST(VideoPayload, GoldenBytes) {
  MoovRecord moov;
  moov.position = 0x0102030405060708ull;
  moov.atomSize = 0x11223344;
  moov.creation = 0xAABBCCDD;
  moov.reserved[0] = 0x77;
  moov.duration = 0x55;
  std::vector<uint8_t> bytes;
  AppendMoovRecordBytes(moov, bytes);
  ASSERT_EQ(bytes.size(), kMoovRecordFileSize);
  const std::vector<uint8_t> moovGolden = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11,
                                           0xDD, 0xCC, 0xBB, 0xAA, 0x77};
  EXPECT_TRUE(std::equal(moovGolden.begin(), moovGolden.end(), bytes.begin()));
  EXPECT_EQ(bytes[48], 0x55);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 52, bytes.end()), std::vector<uint8_t>(4, 0));
  MoovRecord back;
  ASSERT_TRUE(ReadMoovRecordBytes(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.position, moov.position);
  EXPECT_EQ(back.creation, moov.creation);
  EXPECT_EQ(back.reserved[0], 0x77);
  EXPECT_FALSE(ReadMoovRecordBytes(bytes.data(), 55, back));

  bytes.clear();
  AppendMdatRecordBytes(MdatRecord{0x200, 0x100000064ull}, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 1, 0, 0, 0}));

  std::unique_ptr<SampleArrayList> list;
  AppendSampleArray(list, MakeCountedArray({0x101, 0x202, 0x303, 0x404, 0x505, 0x606}, 5));
  bytes.clear();
  AppendSampleArraysBytes(list.get(), bytes);
  const std::vector<uint8_t> listGolden = {1, 0, 0, 0, 6, 0, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 0, 0,
                                           4, 4, 0, 0, 5, 5, 0, 0, 6, 6, 0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(bytes, listGolden);
  EXPECT_EQ(SampleArraysFileSize(list.get()), listGolden.size());
  bytes.clear();
  AppendSampleArraysBytes(nullptr, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(VideoPayload, ArraysThatCannotStandInTheFileAreLeftOut) {
  // 2,000,000 values stand in the file; 3,000,000 (a block of 8 MiB or more) and values of 2^32
  // or more are neither written nor counted. (The scan-save reader's side: ScanSaveFileTest.)
  std::unique_ptr<SampleArrayList> list;
  AppendSampleArray(list, MakeCountedArray(std::vector<uint64_t>(2000000, 7), 1));
  AppendSampleArray(list, MakeCountedArray(std::vector<uint64_t>(3000000, 1), 1));
  AppendSampleArray(list, MakeCountedArray({1, 0x100000000ull}, 1));
  AppendSampleArray(list, MakeCountedArray({9}, 1));
  std::vector<uint8_t> bytes;
  AppendSampleArraysBytes(list.get(), bytes);
  ASSERT_EQ(bytes.size(), 4 + (4 + 4 * 2000000 + 5) + (4 + 4 + 5));
  EXPECT_EQ(SampleArraysFileSize(list.get()), bytes.size());
  EXPECT_EQ(LoadLe32(bytes.data()), 2u);
  EXPECT_EQ(LoadLe32(bytes.data() + 4), 2000000u);
  EXPECT_EQ(LoadLe32(bytes.data() + bytes.size() - 13), 1u);
  EXPECT_EQ(LoadLe32(bytes.data() + bytes.size() - 9), 9u);
  // The wide form holds the values of 2^32 or more; 1,048,576 values or more make a block of 8 MiB.
  EXPECT_TRUE(SampleArraysNeedWideForm(list.get()));
  bytes.clear();
  AppendSampleArraysBytes(list.get(), bytes, true);
  ASSERT_EQ(bytes.size(), 4 + (4 + 8 * 2 + 5) + (4 + 8 + 5));
  EXPECT_EQ(SampleArraysFileSize(list.get(), true), bytes.size());
  EXPECT_EQ(LoadLe32(bytes.data()), 2u);
  EXPECT_EQ(LoadLe64(bytes.data() + 8 + 8), 0x100000000ull);
  std::unique_ptr<SampleArrayList> narrow;
  AppendSampleArray(narrow, MakeCountedArray({1, 0xFFFFFFFFull}, 1));
  EXPECT_FALSE(SampleArraysNeedWideForm(narrow.get()));
}

// ---- Fuzz loops (brief here; UNEARTH_FUZZ_SECONDS=600 makes the long runs) ----

namespace {
Bytes FuzzMoov() {
  return Moov(kCreation2023, {Track("soun", Stsc({{1, 4}}), Stsz({}, 2, 40), ChunkOffsets({5000, 9000})),
                              SimpleVideoTrack(20, 1000, 4096)});
}
}  // namespace

TEST(VideoFuzz, MoovCandidate) {
  const Bytes moov = FuzzMoov();
  FuzzFor(std::chrono::milliseconds(400), moov, [](const Bytes& in) {
    MoovSampleTable table;
    ParseMoovAtom(in.data(), in.size(), table);
    CarveItem item;
    item.type = 201;
    item.start = 0;
    Bytes padded = in;
    padded.resize((in.size() / 512 + 1) * 512, 0);
    if (ParseMoovCandidate(item, padded.data(), static_cast<uint32_t>(padded.size()), 0) == 5)
      FreeVideoPayload(201, item.extra);
  });
}

TEST(VideoFuzz, Mp4FileSize) {
  Bytes file = Ftyp();
  Put(file, FuzzMoov());
  Put(file, Mdat(600));
  FuzzFor(std::chrono::milliseconds(300), file, [](const Bytes& in) {
    CarveItem item;
    FileSize(in, item);
  });
}

TEST(VideoFuzz, PayloadDecoders) {
  std::unique_ptr<SampleArrayList> list;
  AppendSampleArray(list, MakeCountedArray({1, 2, 3, 4, 5, 6}, 5));
  AppendSampleArray(list, MakeCountedArray({7}, 1));
  Bytes encoded;
  AppendSampleArraysBytes(list.get(), encoded);
  FuzzFor(std::chrono::milliseconds(200), encoded, [](const Bytes& in) {
    MoovRecord moovRecord;
    ReadMoovRecordBytes(in.data(), in.size(), moovRecord);
  });
}
