// The JPEG and TIFF/RAW file-end checkers on hand-built byte fixtures: segment chains, EXIF blocks
// and directory walks with one thing changed per case.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Base/TextConvert.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "Carve/Formats/TiffFields.h"
#include "VideoTestSupport.h"
#include "Base/CheckedHeap.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// TIFF-structured bytes in either byte order: a header, then directories whose long values follow
// each directory.
class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes value;  // count x width bytes in the builder's order; held in the entry when <= 4
  };

  explicit TiffBuilder(bool bigEndian, uint32_t ifd0 = 8) : be_(bigEndian) {
    bytes_ = {static_cast<uint8_t>(be_ ? 'M' : 'I'), static_cast<uint8_t>(be_ ? 'M' : 'I')};
    Append(bytes_, U16(42));
    Append(bytes_, U32(ifd0));
  }
  Bytes U16(uint32_t v) const {
    return be_ ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
  }
  Bytes U32(uint32_t v) const {
    return be_ ? Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}
               : Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  Entry Ascii(uint16_t tag, const std::string& text) const {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    return {tag, 2, static_cast<uint32_t>(v.size()), v};
  }
  Entry Short(uint16_t tag, uint32_t v) const { return {tag, 3, 1, U16(v)}; }
  Entry Long(uint16_t tag, uint32_t v, uint16_t type = 4) const { return {tag, type, 1, U32(v)}; }
  Entry Longs(uint16_t tag, const std::vector<uint32_t>& vs, uint16_t type = 4) const {
    Bytes v;
    for (uint32_t x : vs) Append(v, U32(x));
    return {tag, type, static_cast<uint32_t>(vs.size()), v};
  }

  // Writes a directory at the end (its long values after it); returns its offset.
  uint32_t AddIfd(const std::vector<Entry>& entries, uint32_t next = 0) {
    const uint32_t at = static_cast<uint32_t>(bytes_.size());
    Append(bytes_, U16(static_cast<uint32_t>(entries.size())));
    uint32_t valuesAt = at + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    Bytes values;
    for (const Entry& e : entries) {
      Append(bytes_, U16(e.tag));
      Append(bytes_, U16(e.type));
      Append(bytes_, U32(e.count));
      if (e.value.size() <= 4) {
        Bytes field = e.value;
        field.resize(4, 0);
        Append(bytes_, field);
      } else {
        Append(bytes_, U32(valuesAt + static_cast<uint32_t>(values.size())));
        Append(values, e.value);
      }
    }
    Append(bytes_, U32(next));
    Append(bytes_, values);
    return at;
  }
  void Patch32(size_t at, uint32_t v) {
    const Bytes b = U32(v);
    std::memcpy(bytes_.data() + at, b.data(), 4);
  }
  // The value field of entry i of the directory at ifd.
  static size_t FieldOf(uint32_t ifd, uint32_t i) { return ifd + 2 + 12 * i + 8; }
  Bytes& bytes() { return bytes_; }

 private:
  bool be_;
  Bytes bytes_;
};

// ---- JPEG ----

Bytes Segment(uint8_t code, const Bytes& body) {
  Bytes s = {0xFF, code, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
  Append(s, body);
  return s;
}

Bytes ExifApp1(const Bytes& tiff) {
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  Append(body, tiff);
  return Segment(0xE1, body);
}

// FF D8, the given segments, a start of scan with some entropy-coded bytes (stuffed FF 00 and a
// restart code among them), FF D9.
Bytes Jpeg(const std::vector<Bytes>& segments) {
  Bytes j = {0xFF, 0xD8};
  for (const Bytes& s : segments) Append(j, s);
  Append(j, Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}));
  for (int i = 0; i < 300; ++i) Append(j, {uint8_t(i), 0xFF, 0x00, 0x12});
  Append(j, {0xFF, 0xD3, 0x55, 0xFF, 0xD9});
  return j;
}

struct CarveRun {
  uint32_t result = 0;
  uint64_t size = 0;
  std::string make, model, date;
};

// The checker's first call, as the deep scan makes it: the file at sector 0 of an 8 MiB block.
CarveRun RunChecker(uint32_t (*checker)(CarveItem&, const uint8_t*, uint32_t, uint64_t), const Bytes& file,
                    size_t blockBytes = 16384 * 512) {
  Bytes block(blockBytes, 0);
  std::memcpy(block.data(), file.data(), std::min(file.size(), block.size()));
  CarveItem item;
  CarveRun run;
  run.result = checker(item, block.data(), static_cast<uint32_t>(block.size()), 0);
  run.size = item.size;
  if (const auto* info = static_cast<const CarvedFileInfo*>(item.extra)) {
    run.make = Utf16ToUtf8(info->t1);
    run.model = Utf16ToUtf8(info->t2);
    run.date = Utf16ToUtf8(info->t4);
    FreeMem(item.extra);
  }
  return run;
}

TEST(JpegChecker, SegmentWalkExifTextsAndEnd) {
  TiffBuilder camera(false);
  const uint32_t ifd0 = camera.AddIfd({camera.Ascii(271, "Canon"), camera.Ascii(272, "Canon PowerShot SX530 HS   "),
                                       camera.Ascii(305, "GIMP 2.10.18"), camera.Ascii(306, "2021:01:01 10:00:00"),
                                       camera.Long(34665, 0)});
  const uint32_t exifIfd = camera.AddIfd({camera.Ascii(36867, "2020:09:12 11:49:38"),
                                          camera.Ascii(36868, "2019:01:01 00:00:00")});
  camera.Patch32(TiffBuilder::FieldOf(ifd0, 4), exifIfd);

  TiffBuilder edited(true);  // no Model: the Software text names it
  edited.AddIfd({edited.Ascii(271, "Xiaomi"), edited.Ascii(305, "laurel_sprout-user 10"),
                 edited.Ascii(36868, "2019:12:24 23:48:46")});

  TiffBuilder looping(false);  // the Exif pointer leads back to IFD0
  looping.AddIfd({looping.Ascii(271, "Loop"), looping.Long(34665, 8)});

  // The make's text lies after the APP1 segment's end, in the COM segment that follows it.
  TiffBuilder overlong(false);
  const uint32_t overlongIfd = overlong.AddIfd({overlong.Ascii(271, "Beyond the segment"), overlong.Ascii(272, "M")});
  const size_t directoryEnd = overlongIfd + 2 + 2 * 12 + 4;
  overlong.Patch32(TiffBuilder::FieldOf(overlongIfd, 0), static_cast<uint32_t>(directoryEnd + 4));
  Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), overlong.bytes().begin(), overlong.bytes().begin() + static_cast<long>(directoryEnd));
  const Bytes cutJpeg = Jpeg({Segment(0xE1, app1),
                              Segment(0xFE, Bytes(overlong.bytes().begin() + static_cast<long>(directoryEnd),
                                                  overlong.bytes().end()))});

  // One entry without the next-IFD field: a segment of 30 bytes; two bytes more make it 32.
  TiffBuilder tiny(false);
  tiny.AddIfd({tiny.Ascii(271, "Ab")});
  Bytes small = tiny.bytes();
  small.resize(24);
  tiny.bytes().resize(22);

  static const char kXmp[] = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><dc:creator>Ann</dc:creator></x:xmpmeta>";
  const Bytes xmp = Segment(0xE1, Bytes(kXmp, kXmp + sizeof(kXmp) - 1));
  Bytes thumbnail = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 1, 2, 0xFF, 0xD9};
  TiffBuilder withThumb(false);
  withThumb.AddIfd({withThumb.Ascii(271, "Thumb"), withThumb.Longs(513, {0}), withThumb.Long(514, 10)});
  Append(withThumb.bytes(), thumbnail);

  struct Case {
    const char* name;
    Bytes file;
    uint32_t result;
    std::string make, model, date;
  };
  const Case cases[] = {
      {"camera: DateTimeOriginal over DateTime, Digitized ignored, Model over Software",
       Jpeg({Segment(0xE0, {'J', 'F', 'I', 'F', 0}), ExifApp1(camera.bytes())}), 5, "Canon",
       "Canon PowerShot SX530 HS", "2020:09:12"},
      {"big-endian, no Model: Software; Digitized as the only date", Jpeg({ExifApp1(edited.bytes())}), 5, "Xiaomi",
       "laurel_sprout-user 10", "2019:12:24"},
      {"an XMP APP1 after the EXIF keeps its texts", Jpeg({ExifApp1(camera.bytes()), xmp}), 5, "Canon",
       "Canon PowerShot SX530 HS", "2020:09:12"},
      {"an Exif pointer back to IFD0 ends", Jpeg({ExifApp1(looping.bytes())}), 5, "Loop", "", ""},
      {"an EXIF APP1 shorter than 32 bytes is not read", Jpeg({ExifApp1(tiny.bytes())}), 5, "", "", ""},
      {"one of 32 bytes is", Jpeg({ExifApp1(small)}), 5, "Ab", "", ""},
      {"a value beyond the segment ends the directory, though the data holds it", cutJpeg, 5, "", "", ""},
      {"the thumbnail's FF D9 inside APP1 is not the end", Jpeg({ExifApp1(withThumb.bytes())}), 5, "Thumb", "", ""},
      {"a segment length of 0 breaks the chain", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xDA, 0xFF, 0xD9}, 6,
       "", "", ""},
      {"a byte other than FF between segments breaks it", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2, 0x00, 0xFF,
                                                                0xDA, 0xFF, 0xD9}, 6, "", "", ""},
  };
  for (const Case& c : cases) {
    const CarveRun run = RunChecker(GetJpegFileSize, c.file);
    EXPECT_EQ(run.result, c.result) << c.name;
    if (c.result == 5) {
      EXPECT_EQ(run.size, c.file.size()) << c.name;
    }
    EXPECT_EQ(run.make, c.make) << c.name;
    EXPECT_EQ(run.model, c.model) << c.name;
    EXPECT_EQ(run.date, c.date) << c.name;
  }
}

TEST(JpegChecker, WaitsForLaterChunksAndLooksAtThemInPlace) {
  // A JPEG starting 1 KiB before the chunk's end, its end 3 KiB into the next chunk.
  const Bytes head = Jpeg({});
  Bytes file(head.begin(), head.end() - 2);
  file.resize(4096 - 2, 0x11);
  Append(file, {0xFF, 0xD9});
  const uint64_t start = 16384 - 2;
  Bytes first(16384 * 512, 0);
  std::memcpy(first.data() + (16384 - 2) * 512, file.data(), 1024);
  CarveItem item;
  item.start = start;
  ASSERT_EQ(GetJpegFileSize(item, first.data(), static_cast<uint32_t>(first.size()), 0), kCarveNeedsData);
  EXPECT_EQ(item.neededFirst, start);
  EXPECT_EQ(item.neededLast, 16384u * 2 - 1);  // the next chunk's end: 8 MiB more
  EXPECT_EQ(item.extra, nullptr);
  // The tail buffer then holds both chunks.
  Bytes both(2 * 16384 * 512, 0);
  std::memcpy(both.data() + start * 512, file.data(), file.size());
  ASSERT_EQ(GetJpegFileSize(item, both.data(), static_cast<uint32_t>(both.size()), 0), kCarveSizeKnown);
  EXPECT_EQ(item.size, file.size());
  // One whose end is not found within the largest read fails.
  CarveItem endless;
  Bytes noise(72u << 20, 0x37);
  std::memcpy(noise.data(), head.data(), head.size() - 2);
  EXPECT_EQ(GetJpegFileSize(endless, noise.data(), static_cast<uint32_t>(noise.size()), 0), kCarveFailed);
}

TEST(JpegChecker, FindJpegEndAtEveryPositionOfAVectorStep) {
  for (uint64_t at = 0; at < 180; ++at) {
    Bytes data(200, 0);
    for (size_t i = 0; i < data.size(); i += 2) data[i] = 0xFF;  // FF 00 stuffing everywhere
    data[at] = 0xFF;
    data[at + 1] = 0xD9;
    bool found = false;
    EXPECT_EQ(FindJpegEnd(data.data(), data.size(), 0, found), at);
    EXPECT_TRUE(found);
    EXPECT_EQ(FindJpegEnd(data.data(), data.size(), at + 1, found), data.size() - 1) << at;
    EXPECT_FALSE(found);
  }
  // An FF in the last byte is where the next search starts, so FF | D9 across rounds is found.
  Bytes tail(64, 0x00);
  tail.back() = 0xFF;
  bool found = true;
  EXPECT_EQ(FindJpegEnd(tail.data(), tail.size(), 0, found), 63u);
  EXPECT_FALSE(found);
}

// Scans as a progressive or damaged photo holds them, from the first start of scan's FF. Each is
// also walked in two rounds, the first cut at every byte (an FF, a segment's length or a whole
// marker straddling the rounds' edge), and must stop at the same place.
TEST(JpegChecker, ScansEndAtFfD9OrBreakAtAMarkerThatCannotStandThere) {
  const Bytes sos = Segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  const Bytes data = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0x00, 0xFF, 0xD7, 0x78};
  const auto scans = [&](const std::vector<Bytes>& parts) {
    Bytes b;
    for (const Bytes& part : parts) Append(b, part);
    return b;
  };
  const Bytes end = {0xFF, 0xD9};
  const Bytes image = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2};
  Bytes comWithEnd = Segment(0xFE, {'a', 0xFF, 0xD9, 'b'});
  struct Case {
    const char* name;
    Bytes bytes;
    JpegScanStop stop;
    uint64_t at;  // kEnd: the size; kBreak: the break
  };
  const std::vector<Case> cases = {
      {"one scan, stuffed FF and restarts", scans({sos, data, end}), JpegScanStop::kEnd, 0},
      {"progressive: tables, a comment, an APPn and a restart interval between scans",
       scans({sos, data, Segment(0xC4, {0, 1, 2}), Segment(0xFE, {'c'}), Segment(0xE2, {9}), Segment(0xDD, {0, 8}),
              sos, data, end}),
       JpegScanStop::kEnd, 0},
      {"fill FFs before the end", scans({sos, data, {0xFF, 0xFF, 0xFF}, end}), JpegScanStop::kEnd, 0},
      {"fill FFs before a table", scans({sos, data, {0xFF, 0xFF}, Segment(0xC4, {0}), sos, end}), JpegScanStop::kEnd,
       0},
      {"FF D9 inside a comment between scans is passed", scans({sos, data, comWithEnd, sos, data, end}),
       JpegScanStop::kEnd, 0},
      {"another image's start in the data", scans({sos, data, image, data, end}), JpegScanStop::kBreak,
       sos.size() + data.size()},
      {"fill FFs before another image's start: the last FF", scans({sos, data, {0xFF, 0xFF}, image, end}),
       JpegScanStop::kBreak, sos.size() + data.size() + 2},
      {"a frame header between scans", scans({sos, data, Segment(0xC0, {8, 0, 1}), sos, end}), JpegScanStop::kBreak,
       sos.size() + data.size()},
      {"a reserved code in the data", scans({sos, data, {0xFF, 0x02}, end}), JpegScanStop::kBreak,
       sos.size() + data.size()},
      {"no marker where the table's length leads", scans({sos, data, Segment(0xC4, {0}), {0x55}, sos, end}),
       JpegScanStop::kBreak, sos.size() + data.size() + 5},
      {"a segment length below 2", scans({sos, data, {0xFF, 0xC4, 0x00, 0x01}, end}), JpegScanStop::kBreak,
       sos.size() + data.size()},
  };
  for (const Case& c : cases) {
    const uint64_t expected = c.stop == JpegScanStop::kEnd ? c.bytes.size() : c.at;
    JpegScanWalk whole;
    ASSERT_EQ(FollowJpegScans(c.bytes.data(), c.bytes.size(), whole), c.stop) << c.name;
    EXPECT_EQ(whole.at, expected) << c.name;
    EXPECT_EQ(whole.dataAt, sos.size()) << c.name;
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      JpegScanWalk walk;
      JpegScanStop stop = FollowJpegScans(c.bytes.data(), cut, walk);
      if (stop == JpegScanStop::kNeedsData) stop = FollowJpegScans(c.bytes.data(), c.bytes.size(), walk);
      ASSERT_EQ(stop, c.stop) << c.name << " cut at " << cut;
      EXPECT_EQ(walk.at, expected) << c.name << " cut at " << cut;
    }
  }
}

// The checker on whole files: a break after some of the first scan's data cuts the photo there and
// says so; one before it fails the item. A JPEG-LS frame, whose data stuffs FF with a byte below 80,
// is still sized by its FF D9.
TEST(JpegChecker, BreakCutsThePhotoOrFailsItBeforeScanData) {
  const Bytes header = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2};
  const Bytes sos = Segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  const Bytes other = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
  Bytes withData = header;
  Append(withData, sos);
  const size_t dataAt = withData.size();
  Append(withData, Bytes(700, 0x21));
  const size_t breakAt = withData.size();
  Append(withData, other);
  Append(withData, Bytes(300, 0x22));
  Append(withData, {0xFF, 0xD9});
  Bytes noData = header;
  Append(noData, sos);
  Append(noData, other);
  Append(noData, {0xFF, 0xD9});
  Bytes ls = header;
  Append(ls, Segment(0xF7, {8, 0, 1, 0, 1, 1, 1, 0x11, 0}));
  Append(ls, sos);
  Append(ls, {0x01, 0xFF, 0x12, 0x34, 0xFF, 0x7F, 0x00, 0xFF, 0xD9});
  ASSERT_LT(dataAt, breakAt);

  CarveItem cut;
  Bytes block(16384 * 512, 0);
  std::memcpy(block.data(), withData.data(), withData.size());
  ASSERT_EQ(GetJpegFileSize(cut, block.data(), static_cast<uint32_t>(block.size()), 0), kCarveSizeKnown);
  EXPECT_EQ(cut.size, breakAt);
  EXPECT_TRUE(cut.cut);
  if (cut.extra) FreeMem(cut.extra);
  EXPECT_EQ(RunChecker(GetJpegFileSize, noData).result, kCarveFailed);
  const CarveRun lsRun = RunChecker(GetJpegFileSize, ls);
  EXPECT_EQ(lsRun.result, kCarveSizeKnown);
  EXPECT_EQ(lsRun.size, ls.size());
  // Another image's start, or an end, in the segments before the scan: not a photo of its own.
  Bytes early = header;
  Append(early, other);
  Append(early, sos);
  Append(early, {0x11, 0xFF, 0xD9});
  Bytes endEarly = header;
  Append(endEarly, {0xFF, 0xD9});
  Append(endEarly, sos);
  Append(endEarly, {0x11, 0xFF, 0xD9});
  EXPECT_EQ(RunChecker(GetJpegFileSize, early).result, kCarveFailed);
  EXPECT_EQ(RunChecker(GetJpegFileSize, endEarly).result, kCarveFailed);
}

// ---- TIFF and RAW ----

uint64_t FarEnd(TiffBuilder& t, bool bigEndian, PhotoTexts* texts = nullptr) {
  TiffWalk walk;
  Bytes& b = t.bytes();
  WalkTiffIfds(b.data(), b.size(), LoadTiff32(b.data() + 4, bigEndian), bigEndian, walk);
  if (texts) *texts = walk.texts;
  return walk.farEnd;
}

TEST(TiffChecker, DirectoryWalks) {
  constexpr uint32_t kStrip = 0x1000;
  struct Case {
    const char* name;
    bool bigEndian;
    std::function<void(TiffBuilder&)> build;
    uint64_t farEnd;
  };
  const std::vector<Case> cases = {
      {"little-endian, last strip's end", false,
       [](TiffBuilder& t) { t.AddIfd({t.Longs(273, {100, kStrip}), t.Longs(279, {10, 0x20})}); }, kStrip + 0x20},
      {"big-endian single SHORT count in the first two bytes of the field", true,
       [](TiffBuilder& t) { t.AddIfd({t.Long(273, kStrip), t.Short(279, 0x300)}); }, kStrip + 0x300},
      {"tiles and the embedded JPEG reach farthest", false,
       [](TiffBuilder& t) {
         t.AddIfd({t.Long(273, 100), t.Long(279, 10), t.Longs(324, {200, 5000}), t.Longs(325, {1, 7}),
                   t.Long(513, 9000), t.Long(514, 50)});
       },
       9050},
      {"count 0", false, [](TiffBuilder& t) { t.AddIfd({}); }, 0},
      {"count above 512", false,
       [](TiffBuilder& t) {
         t.AddIfd({t.Long(273, kStrip), t.Long(279, 1)});
         t.bytes()[8] = 0x01;
         t.bytes()[9] = 0x02;  // 513
         t.bytes().resize(8 + 2 + 12 * 513 + 4, 0);
       },
       0},
      {"a next IFD pointing back ends the chain", false,
       [](TiffBuilder& t) { t.AddIfd({t.Long(273, kStrip), t.Long(279, 1)}, 8); }, kStrip + 1},
      {"SubIFDs of type 13 are walked", false,
       [](TiffBuilder& t) {
         const uint32_t ifd0 = t.AddIfd({t.Long(330, 0, 13)});
         const uint32_t sub = t.AddIfd({t.Long(273, kStrip), t.Long(279, 5)});
         t.Patch32(TiffBuilder::FieldOf(ifd0, 0), sub);
       },
       kStrip + 5},
      {"a sub-IFD pointing back to IFD0 ends", false,
       [](TiffBuilder& t) { t.AddIfd({t.Long(273, 300), t.Long(279, 1), t.Long(330, 8)}); }, 301},
      {"count x width beyond 32 bits is not wrapped: the directory ends there", false,
       [](TiffBuilder& t) {
         t.AddIfd({{700, 4, 0x40000001, t.U32(0)}, t.Long(273, kStrip), t.Long(279, 1)});
       },
       8 + 2 + 3 * 12 + 4},
  };
  for (const Case& c : cases) {
    TiffBuilder t(c.bigEndian);
    c.build(t);
    EXPECT_EQ(FarEnd(t, c.bigEndian), c.farEnd) << c.name;
  }
}

TEST(TiffChecker, SubIfdsNestAtMostEightDeep) {
  // IFD0 -> sub 1 -> ... -> sub 10, each sub-IFD with a strip one step farther.
  TiffBuilder t(false);
  std::vector<uint32_t> ifds;
  for (uint32_t level = 0; level <= 10; ++level) {
    ifds.push_back(t.AddIfd({t.Long(273, 0x10000 * (level + 1)), t.Long(279, 1), t.Long(330, 0)}));
  }
  for (size_t i = 0; i + 1 < ifds.size(); ++i) t.Patch32(TiffBuilder::FieldOf(ifds[i], 2), ifds[i + 1]);
  EXPECT_EQ(FarEnd(t, false), 0x10000u * 9 + 1);  // IFD0 and eight levels below it
}

TEST(TiffChecker, RawTypeSizeAndTextsFromTheMake) {
  struct Case {
    const char* make;
    uint32_t type;
  };
  const Case makes[] = {{"Canon", 49},        {"NIKON CORPORATION", 92}, {"PENTAX Corporation", 98},
                        {"SONY", 101},        {"OLYMPUS IMAGING CORP.", 104}, {"Panasonic", 50},
                        {"Hasselblad", 50},   {"SAMSUNG", 52},           {"Mamiya", 102},
                        {"Leica Camera AG", 50}, {"", 50},               {"nikon", 50}};
  for (const Case& m : makes) EXPECT_EQ(MakerToRawType(Utf8ToUtf16(m.make)), m.type) << m.make;

  TiffBuilder nikon(true);
  nikon.AddIfd({nikon.Ascii(271, "NIKON CORPORATION"), nikon.Ascii(272, "NIKON D70"),
                nikon.Ascii(306, "2005:06:07 08:09:10"), nikon.Long(273, 0x300000), nikon.Long(279, 0x1234)});
  const CarveRun raw = RunChecker(GetTiffRawFileSize, nikon.bytes(), 0x3800000);
  EXPECT_EQ(raw.result, kCarveSizeKnown);
  EXPECT_EQ(raw.size, 0x300000u + 0x1234);
  EXPECT_EQ(raw.make, "NIKON CORPORATION");
  EXPECT_EQ(raw.model, "NIKON D70");
  EXPECT_EQ(raw.date, "2005:06:07");

  TiffBuilder small(false);
  small.AddIfd({small.Ascii(271, "Canon"), small.Long(273, 0x1000), small.Long(279, 0x1000)});
  EXPECT_EQ(RunChecker(GetTiffRawFileSize, small.bytes(), 0x3800000).result, kCarveFailed);  // under 2 MiB

  // In an 8 MiB block the 56 MiB it looks at are not read yet.
  Bytes block(16384 * 512, 0);
  std::memcpy(block.data(), nikon.bytes().data(), nikon.bytes().size());
  CarveItem item;
  item.start = 100;
  EXPECT_EQ(GetTiffRawFileSize(item, block.data(), static_cast<uint32_t>(block.size()), 100), kCarveNeedsData);
  EXPECT_EQ(item.neededFirst, 100u);
  EXPECT_EQ(item.neededLast, 100u + 0x3800000 / 512 - 1);
}

// ---- Fuzz loops (brief here; UNEARTH_FUZZ_SECONDS=300 makes the long runs) ----

TEST(PhotoFuzz, JpegSegmentsExifAndEnd) {
  TiffBuilder camera(false);
  const uint32_t ifd0 = camera.AddIfd({camera.Ascii(271, "Canon"), camera.Ascii(272, "EOS"),
                                       camera.Ascii(305, "GIMP"), camera.Long(34665, 0)});
  const uint32_t exif = camera.AddIfd({camera.Ascii(36867, "2020:09:12 11:49:38")});
  camera.Patch32(TiffBuilder::FieldOf(ifd0, 3), exif);
  const Bytes seed = Jpeg({ExifApp1(camera.bytes())});
  video_test::FuzzFor(std::chrono::milliseconds(400), seed, [](const Bytes& in) {
    // The walks over exactly the bytes given: a read past them is a sanitizer error.
    uint64_t scanAt = 0;
    PhotoTexts texts;
    WalkJpegSegments(in.data(), in.size(), scanAt, texts);
    bool found = false;
    FindJpegEnd(in.data(), in.size(), in.size() > 3 ? in[3] : 0, found);
    bool bigEndian = false;
    if (in.size() > 24 && IsExifHeader(in.data() + 6, in.size() - 6, bigEndian)) {
      ReadExifIfd(in.data() + 12, in.size() - 12, 8, bigEndian, texts);
    }
    // The checker, with the item's chunk ending where the data ends.
    Bytes data = in;
    data.resize((in.size() / 512 + 1) * 512, 0);
    CarveItem item;
    item.start = 16384 - data.size() / 512;
    if (GetJpegFileSize(item, data.data(), static_cast<uint32_t>(data.size()), item.start) == kCarveSizeKnown) {
      EXPECT_LE(item.size, data.size());
    }
    if (item.extra) FreeMem(item.extra);
  });
}

TEST(PhotoFuzz, TiffDirectories) {
  TiffBuilder t(true);
  const uint32_t ifd0 = t.AddIfd({t.Ascii(271, "NIKON CORPORATION"), t.Longs(273, {300, 400}), t.Longs(279, {50, 60}),
                                  t.Longs(330, {0, 0}, 13), t.Long(34665, 0)}, 0);
  const uint32_t sub = t.AddIfd({t.Long(324, 500), t.Short(325, 9), t.Long(513, 600), t.Long(514, 7)});
  // SubIFDs: the second directory, and IFD0 again (a loop).
  const uint32_t subIfds = LoadTiff32(t.bytes().data() + TiffBuilder::FieldOf(ifd0, 3), true);
  t.Patch32(subIfds, sub);
  t.Patch32(subIfds + 4, ifd0);
  t.Patch32(TiffBuilder::FieldOf(ifd0, 4), sub);
  const Bytes seed = t.bytes();
  video_test::FuzzFor(std::chrono::milliseconds(400), seed, [](const Bytes& in) {
    if (in.size() < 8) return;
    for (bool bigEndian : {false, true}) {
      TiffWalk walk;
      WalkTiffIfds(in.data(), in.size(), LoadTiff32(in.data() + 4, bigEndian), bigEndian, walk);
    }
  });
}

}  // namespace
