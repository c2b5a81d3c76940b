// The media file-end checkers: real sample files carved from a zero-padded image through the
// matcher and the dispatcher, files that cross a chunk boundary, and byte fixtures of the damaged
// and edge forms of every format.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Formats/MediaCheckers.h"
#include "Carve/Scan/SignatureMatch.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "support/FuzzLength.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Be32(Bytes& b, uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Le64(Bytes& b, uint64_t v) {
  Le32(b, static_cast<uint32_t>(v));
  Le32(b, static_cast<uint32_t>(v >> 32));
}
void Text(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

void SetLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes ReadFile(const std::string& path) {
  return SlurpFile<Bytes>(path);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct Carved {
  uint32_t result = 0;
  uint32_t type = 0;
  uint64_t size = 0;
  CarveItem item;
};

// The file at sector 0 of an image padded with `pad` bytes: the matcher's type (or the given one)
// through the dispatcher, on the whole image as one span.
Carved CarveAtStart(const Bytes& file, uint32_t type = 0, uint8_t pad = 0, size_t tail = 4096) {
  Bytes image = file;
  image.resize((image.size() + tail + 511) / 512 * 512, pad);
  Carved out;
  if (type == 0) {
    uint8_t matched = 0;
    if (!MatchSectorSignature(image.data(), matched, 1)) return out;
    type = matched;
  }
  out.item.type = type;
  out.result = ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), out.item, 0);
  out.type = out.item.type;
  out.size = out.item.size;
  return out;
}

void FreeExtra(CarveItem& item) {
  if (item.extra) FreeMem(item.extra);
  item.extra = nullptr;
}

class MediaCheckers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitTypeNames();
    RegisterFileCheckers();
  }
};

const std::string kForensics = "/usr/share/forensics-samples/original-files/";
const std::string kMimetype = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";

}  // namespace

// Sample files from Debian packages (scripts/install-deps); each missing one is skipped.
TEST_F(MediaCheckers, SampleFilesAreSizedExactly) {
  struct Case {
    std::string path;
    uint32_t type;      // after the checker
    uint32_t result;
    int64_t size;       // -1: the file's own size
  };
  const Case cases[] = {
      {kForensics + "audio1/debian.mp3", 54, 5, -1},
      {kForensics + "audio2/deleted.mp3", 54, 5, -1},
      {kForensics + "audio1/debian.wav", 53, 5, -1},
      {kForensics + "audio2/deleted.wav", 53, 5, -1},
      {kForensics + "movie2/movie-hello.avi", 73, 5, -1},
      {kForensics + "movie2/movie-hello.mpeg", 82, 5, -1},
      {kMimetype + "flv.flv", 64, 5, -1},
      {kMimetype + "mkv.mkv", 86, 5, -1},
      {kMimetype + "webm.webm", 86, 5, -1},
      {kMimetype + "asf.asf", 108, 5, -1},
      {kMimetype + "rmvb.rmvb", 66, 6, 0},  // ends with its DATA chunk: nothing confirms the end
      {"/usr/share/clamav-testfiles/clam.chm", 39, 5, -1},
      {"/usr/share/z88/b16step1.dwg", 75, 5, -1},
      {"/usr/share/z88/b16step5.dwg", 75, 5, -1},
      {"/usr/share/z88/b16_n.dwg", 75, 5, 0},  // AC1018: left to the gap rule
      {"/usr/share/doc/afl++-doc/afl/testcases/images/bmp/not_kitty.bmp", 48, 5, -1},
  };
  int present = 0;
  for (const Case& c : cases) {
    if (!Exists(c.path)) continue;
    ++present;
    const Bytes file = ReadFile(c.path);
    for (uint8_t pad : {uint8_t{0}, uint8_t{0xA5}}) {
      Carved carved = CarveAtStart(file, 0, pad);
      EXPECT_EQ(carved.result, c.result) << c.path;
      EXPECT_EQ(carved.type, c.type) << c.path;
      EXPECT_EQ(carved.size, c.size < 0 ? file.size() : static_cast<uint64_t>(c.size)) << c.path << " pad " << int(pad);
      FreeExtra(carved.item);
    }
  }
  if (present == 0) GTEST_SKIP() << "no sample packages installed";
}

TEST_F(MediaCheckers, Mp3SampleNamesItsArtist) {
  const std::string path = kForensics + "audio1/debian.mp3";
  if (!Exists(path)) GTEST_SKIP() << path;
  Carved carved = CarveAtStart(ReadFile(path));
  ASSERT_EQ(carved.result, 5u);
  ASSERT_NE(carved.item.extra, nullptr);
  std::u16string name;
  ASSERT_TRUE(BuildCarvedName(54, name, 0x1234, static_cast<CarvedFileInfo*>(carved.item.extra)));
  EXPECT_EQ(Utf16ToUtf8(name), "Eriberto Mota__1234.mp3");
  FreeExtra(carved.item);
}

// Files written by ffmpeg, ImageMagick, ghostscript and epstool in the forms the samples lack:
// MPEG-2 packs with stuffing, ID3v2.3 with APE and ID3v1 tags, the BMP header sizes 12, 40 and
// 124, and DOS EPS files with a TIFF or WMF preview after or before the PostScript. RealMedia
// as ffmpeg writes it ends with its DATA chunk: nothing confirms that end, so it is not sized.
TEST_F(MediaCheckers, ToolMadeFilesAreSizedExactly) {
  if (RunShellLine("for t in ffmpeg gs epstool; do command -v $t; done | wc -l") != "3" || access("/usr/bin/convert", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg, ghostscript, epstool or ImageMagick missing";
  }
  char pattern[] = "/tmp/unearth-media-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string av = "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x128:rate=25 -f lavfi -i sine -t 1 ";
  const std::string audio = "ffmpeg -v error -y -f lavfi -i sine -t 2 -c:a libmp3lame -metadata artist=Ann -metadata title=Tune ";
  int code = -1;
  RunShellCommand("set -e; cd " + dir + "; " + av + "-c:v mpeg2video -c:a mp2 -f vob a.vob; " + av +
                      "-c:v rv10 -c:a ac3 -f rm a.rm; " + av +
                      "-f flv a.flv; " + audio + "a.mp3; " + audio +
                      "-id3v2_version 3 -write_id3v1 1 -write_apetag 1 b.mp3; "
                      "/usr/bin/convert -size 40x30 plasma:fractal BMP2:b2.bmp; "
                      "/usr/bin/convert -size 40x30 plasma:fractal BMP3:b3.bmp; "
                      "/usr/bin/convert -size 40x30 plasma:fractal b5.bmp; "
                      "gs -q -dNOPAUSE -dBATCH -sDEVICE=eps2write -o p.eps -c '72 700 moveto 200 0 rlineto stroke showpage'; "
                      "epstool --add-tiff4-preview p.eps tiff.eps; epstool --add-metafile-preview p.eps wmf.eps; "
                      "epstool --add-tiff4-preview --doseps-reverse p.eps tiffr.eps; "
                      "epstool --add-metafile-preview --doseps-reverse p.eps wmfr.eps >/dev/null",
                  &code);
  ASSERT_EQ(code, 0);
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t result;
  } cases[] = {{"a.vob", 82, 5}, {"a.rm", 66, 6}, {"a.flv", 64, 5},  {"a.mp3", 54, 5}, {"b.mp3", 54, 5},
               {"b2.bmp", 48, 5}, {"b3.bmp", 48, 5}, {"b5.bmp", 48, 5}, {"tiff.eps", 146, 5},
               {"wmf.eps", 146, 5}, {"tiffr.eps", 146, 5}, {"wmfr.eps", 146, 5}};
  for (const Case& c : cases) {
    const Bytes file = ReadFile(dir + "/" + c.name);
    ASSERT_FALSE(file.empty()) << c.name;
    Carved carved = CarveAtStart(file);
    EXPECT_EQ(carved.type, c.type) << c.name;
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.result == 5 ? file.size() : 0u) << c.name;
    if (c.type == 54) {
      std::u16string name;
      ASSERT_TRUE(BuildCarvedName(54, name, 0x10, static_cast<CarvedFileInfo*>(carved.item.extra))) << c.name;
      EXPECT_EQ(Utf16ToUtf8(name), "Ann__Tune__10.mp3") << c.name;
    }
    FreeExtra(carved.item);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A sample laid across the end of the first 8 MiB chunk waits for the next chunk and is then sized
// from the two chunks as one span, as the tail buffer serves it.
TEST_F(MediaCheckers, WalkersResumeAcrossAChunkBoundary) {
  const std::string paths[] = {kForensics + "audio1/debian.mp3", kForensics + "movie2/movie-hello.mpeg",
                               kMimetype + "flv.flv", kMimetype + "asf.asf"};
  int present = 0;
  for (const std::string& path : paths) {
    if (!Exists(path)) continue;
    ++present;
    const Bytes file = ReadFile(path);
    Bytes image(2 * size_t{kChunkBytes}, 0);
    const uint64_t start = kChunkBytes / 512 - 20;  // 10 KiB before the boundary
    std::copy(file.begin(), file.end(), image.begin() + start * 512);
    uint8_t type = 0;
    ASSERT_TRUE(MatchSectorSignature(image.data() + start * 512, type, start)) << path;
    CarveItem item;
    item.type = type;
    item.start = start;
    ASSERT_EQ(ParseFileByType(image.data(), kChunkBytes, item, 0), 3u) << path;
    EXPECT_GE(item.neededLast, kChunkBytes / 512) << path;
    EXPECT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), item, 0), 5u) << path;
    EXPECT_EQ(item.size, file.size()) << path;
    FreeExtra(item);
  }
  if (present == 0) GTEST_SKIP() << "no sample packages installed";
}

// ---- byte fixtures -------------------------------------------------------------------------------

namespace {

Bytes FlvHeader(uint32_t headerSize = 9) {
  Bytes b;
  Text(b, "FLV");
  b.push_back(1);
  b.push_back(5);
  Be32(b, headerSize);
  b.resize(headerSize < 64 ? std::max<uint32_t>(headerSize, 9) : 9, 0);
  return b;
}
// A tag with its preceding previous-tag size.
Bytes FlvTag(uint32_t previous, uint8_t type, uint32_t dataSize) {
  Bytes b;
  Be32(b, previous);
  b.push_back(type);
  b.push_back(static_cast<uint8_t>(dataSize >> 16));
  Be16(b, dataSize & 0xFFFF);
  b.resize(b.size() + 7 + dataSize, 0x33);
  return b;
}

}  // namespace

TEST_F(MediaCheckers, FlvTagWalk) {
  Bytes one = FlvHeader();
  Put(one, FlvTag(0, 18, 20));
  Bytes garbage = one;
  Put(garbage, Bytes(16, 0x77));
  Bytes two = one;
  Put(two, FlvTag(31, 9, 100));
  const uint64_t twoEnd = two.size() + 4;
  Put(two, FlvTag(111, 0, 0));  // the last size field, then no tag
  Bytes badSize = one;
  Put(badSize, FlvTag(31, 9, 100));
  const uint64_t secondStart = badSize.size() - 111;
  Put(badSize, FlvTag(5, 8, 10));  // wrong size after the second tag
  Bytes small = FlvHeader(5);
  Put(small, FlvTag(0, 18, 20));
  Put(small, FlvTag(31, 9, 20));
  struct Case {
    const char* name;
    const Bytes& file;
    uint32_t result;
    uint64_t size;
  } cases[] = {
      {"one tag then garbage fails", garbage, 6, 0},
      {"two tags end after the trailing size field", two, 5, twoEnd},
      {"a wrong size after the second tag cuts at its start", badSize, 5, secondStart},
      {"a header size below 9 fails", small, 6, 0},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.file, 64, 0x77);
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
  // The header size is unsigned: -5 is a jump of almost 4 GiB forward, never a step back.
  Bytes negative = FlvHeader();
  negative[5] = negative[6] = negative[7] = 0xFF;
  negative[8] = 0xFB;
  Put(negative, FlvTag(0, 18, 20));
  const Carved far = CarveAtStart(negative, 64);
  EXPECT_EQ(far.result, 3u);
  EXPECT_EQ(far.item.neededFirst, 0xFFFFFFFBu / 512);
}

TEST_F(MediaCheckers, EbmlNumbers) {
  struct Case {
    Bytes bytes;
    bool raw, ok;
    uint32_t length;
    uint64_t value;
    bool unknown;
  } cases[] = {
      {{0x81}, false, true, 1, 1, false},
      {{0xFF}, false, true, 1, 0x7F, true},
      {{0x40, 0x02}, false, true, 2, 2, false},
      {{0x18, 0x53, 0x80, 0x67}, true, true, 4, 0x18538067, false},
      {{0x10, 0x00, 0x00, 0x05}, false, true, 4, 5, false},
      {{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}, false, true, 8, 0x100000010ull, false},
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, true, 8, 0xFFFFFFFFFFFFFFull, true},
      {{0x20, 0x00, 0x10}, false, false, 0, 0, false},                    // length 3
      {{0x08, 0, 0, 0, 1}, false, false, 0, 0, false},                    // length 5
      {{0x00, 0x80}, false, false, 0, 0, false},                          // first byte 0
      {{0x01, 0x00}, false, false, 0, 0, false},                          // cut short
  };
  for (const Case& c : cases) {
    uint32_t length = 0;
    uint64_t value = 0;
    bool unknown = false;
    ASSERT_EQ(ReadEbmlNumber(c.bytes.data(), c.bytes.size(), length, value, c.raw, &unknown), c.ok)
        << int(c.bytes[0]);
    if (!c.ok) continue;
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST_F(MediaCheckers, MatroskaSegmentSizes) {
  auto file = [](const Bytes& headerSize, const Bytes& segmentSize) {
    Bytes b = {0x1A, 0x45, 0xDF, 0xA3};
    Put(b, headerSize);
    b.resize(b.size() + 5, 0x42);  // header body: 5 bytes
    Put(b, {0x18, 0x53, 0x80, 0x67});
    Put(b, segmentSize);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    uint32_t result;
    uint64_t size;
  } cases[] = {
      {"one-byte sizes", file({0x85}, {0x90}), 5, 4 + 1 + 5 + 4 + 1 + 0x10},
      {"an 8-byte segment size above 4 GiB keeps its high bits",
       file({0x85}, {0x01, 0, 0, 0x01, 0, 0, 0, 0}), 5, 4 + 1 + 5 + 4 + 8 + 0x100000000ull},
      {"an unknown segment size leaves the size to the gap rule",
       file({0x85}, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 5, 0},
      {"a header size written with 3 bytes fails", file({0x20, 0, 5}, {0x90}), 6, 0},
      {"no segment after the header fails", file({0x86}, {0x90}), 6, 0},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.file, 86);
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
}

namespace {

Bytes Mpeg1Pack() { return {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01}; }
Bytes Mpeg2Pack(uint8_t stuffing) {
  Bytes b = {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, static_cast<uint8_t>(0xF8 | stuffing)};
  b.resize(b.size() + stuffing, 0xFF);
  return b;
}
Bytes Packet(uint8_t id, uint32_t payload) {
  Bytes b = {0, 0, 1, id};
  Be16(b, payload);
  b.resize(b.size() + payload, 0x11);
  return b;
}
Bytes ProgramStream(const Bytes& pack, int packets, bool endCode) {
  Bytes b = pack;
  Put(b, Packet(0xBB, 12));
  for (int i = 1; i < packets; ++i) Put(b, i % 4 == 0 ? pack : Packet(i % 2 ? 0xE0 : 0xC0, 100 + i));
  if (endCode) Put(b, {0, 0, 1, 0xB9});
  return b;
}

}  // namespace

TEST_F(MediaCheckers, ProgramStreamWalk) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t result;
  } cases[] = {
      {"MPEG-1 packs with an end code", ProgramStream(Mpeg1Pack(), 11, true), 5},
      {"MPEG-2 packs with stuffing and an end code", ProgramStream(Mpeg2Pack(3), 11, true), 5},
      {"eleven units after the first pack, no end code", ProgramStream(Mpeg2Pack(0), 11, false), 5},
      {"ten units after the first pack fail", ProgramStream(Mpeg1Pack(), 10, false), 6},
  };
  for (const Case& c : cases) {
    for (uint8_t pad : {uint8_t{0}, uint8_t{0xEE}}) {
      Carved carved = CarveAtStart(c.file, 0, pad);
      ASSERT_EQ(carved.type, 82u) << c.name;
      EXPECT_EQ(carved.result, c.result) << c.name;
      if (c.result == 5) {
        EXPECT_EQ(carved.size, c.file.size()) << c.name << " pad " << int(pad);
      }
    }
  }
  // Bytes after the end code are not part of the stream, even when they start another unit.
  Bytes followed = ProgramStream(Mpeg1Pack(), 11, true);
  const uint64_t end = followed.size();
  Put(followed, Packet(0xE0, 50));
  EXPECT_EQ(CarveAtStart(followed).size, end);
}

TEST_F(MediaCheckers, RiffSizeAndForm) {
  struct Case {
    const char* form;
    uint32_t type;
  } cases[] = {{"WAVEfmt ", 53}, {"AVI LIST", 73}, {"ACONanih", 85}, {"CDR9vrsn", 118}, {"RMIDdata", 147}};
  for (const Case& c : cases) {
    Bytes file;
    Text(file, "RIFF");
    Le32(file, 1000);
    Text(file, c.form);
    file.resize(1008, 0x12);
    Carved carved = CarveAtStart(file, 0, 0x12);
    EXPECT_EQ(carved.result, 5u) << c.form;
    EXPECT_EQ(carved.type, c.type) << c.form;
    EXPECT_EQ(carved.size, 1008u) << c.form;  // the field plus the 8 header bytes, not rounded
  }
}

TEST_F(MediaCheckers, RealMediaChunks) {
  auto chunk = [](const char* id, uint32_t size) {
    Bytes b;
    Text(b, id);
    Be32(b, size);
    b.resize(size, 0x21);
    return b;
  };
  Bytes head = chunk(".RMF", 18);
  Put(head, chunk("PROP", 50));
  Put(head, chunk("MDPR", 100));
  Put(head, chunk("DATA", 4000));
  Bytes indexed = head;
  Put(indexed, chunk("INDX", 60));
  EXPECT_EQ(CarveAtStart(head).result, 6u);  // nothing confirms the end of the data
  const Carved carved = CarveAtStart(indexed);
  EXPECT_EQ(carved.result, 5u);
  EXPECT_EQ(carved.size, indexed.size());
}

namespace {

Bytes AsfObject(const uint8_t* guid, uint64_t size, size_t bodyBytes) {
  Bytes b(guid, guid + 16);
  Le64(b, size);
  b.resize(24 + bodyBytes, 0x44);
  return b;
}
constexpr uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

TEST_F(MediaCheckers, AsfObjectsWithSixtyFourBitSizes) {
  Bytes file = AsfObject(kAsfHeaderGuid, 100, 76);
  Put(file, AsfObject(kAsfDataGuid, 500, 476));
  Carved carved = CarveAtStart(file);
  EXPECT_EQ(carved.result, 5u);
  EXPECT_EQ(carved.size, 600u);
  EXPECT_EQ(CarveAtStart(AsfObject(kAsfHeaderGuid, 100, 76)).result, 6u);  // one object alone
  // A data object of 4 GiB + 512 bytes: the walk waits for the bytes after it, not 512 bytes in.
  Bytes big = AsfObject(kAsfHeaderGuid, 100, 76);
  Put(big, AsfObject(kAsfDataGuid, 0x100000200ull, 100));
  carved = CarveAtStart(big);
  EXPECT_EQ(carved.result, 3u);
  EXPECT_EQ(carved.item.neededFirst, (100 + 0x100000200ull) / 512);
}

TEST_F(MediaCheckers, OneReadHeaders) {
  // CHM: the two header GUIDs, then the size in header section 0.
  Bytes chm(112, 0);
  std::memcpy(chm.data(), "ITSF\x03\0\0\0\x60", 9);
  const uint8_t guid[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  std::memcpy(chm.data() + 24, guid, 16);
  std::memcpy(chm.data() + 40, guid, 16);
  chm[40] = 0x11;
  SetLe32(chm, 104, 5000);
  Bytes badChm = chm;
  badChm[30] ^= 1;
  // WinHelp: file size at 12 must reach 512 and the directory start at 4.
  auto hlp = [](uint32_t directory, uint32_t size) {
    Bytes b = {0x3F, 0x5F, 0x03, 0x00};
    Le32(b, directory);
    Le32(b, 0xFFFFFFFF);
    Le32(b, size);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    uint32_t type, result;
    uint64_t size;
  } cases[] = {
      {"chm", chm, 39, 5, 5000},
      {"chm with a wrong GUID", badChm, 39, 6, 0},
      {"hlp", hlp(600, 9000), 41, 5, 9000},
      {"hlp smaller than 512 bytes", hlp(100, 511), 41, 6, 0},
      {"hlp ending before its directory", hlp(10000, 9000), 41, 6, 0},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.file);
    EXPECT_EQ(carved.type, c.type) << c.name;
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
}

TEST_F(MediaCheckers, BmpInfoHeaderSizes) {
  for (uint32_t headerSize : {12u, 40u, 52u, 56u, 64u, 108u, 124u, 16u, 200u}) {
    Bytes file = {'B', 'M'};
    Le32(file, 70000);
    Le32(file, 0);
    Le32(file, 14 + headerSize);
    Le32(file, headerSize);
    const bool known = headerSize != 16 && headerSize != 200;
    Carved carved = CarveAtStart(file, 48);
    EXPECT_EQ(carved.result, known ? 5u : 6u) << headerSize;
    EXPECT_EQ(carved.size, known ? 70000u : 0u) << headerSize;
  }
  Bytes reserved = {'B', 'M', 0x10, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 40, 0, 0, 0};
  EXPECT_EQ(CarveAtStart(reserved, 48).result, 6u);
}

namespace {

// An AC1015 header with the given section locators and the preview sentinel at `preview`.
Bytes DwgHeader(const char* version, const std::vector<std::pair<uint32_t, uint32_t>>& locators,
                uint32_t preview = 0x200, bool sentinel = true) {
  Bytes b;
  Text(b, version);
  b.resize(13, 0);
  Le32(b, preview);
  b.resize(21, 0);
  Le32(b, static_cast<uint32_t>(locators.size()));
  uint8_t number = 0;
  for (auto [position, size] : locators) {
    b.push_back(number++);
    Le32(b, position);
    Le32(b, size);
  }
  b.resize(preview + 16, 0);
  const uint8_t mark[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                            0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
  if (sentinel) std::memcpy(b.data() + preview, mark, 16);
  return b;
}

}  // namespace

TEST_F(MediaCheckers, DwgSections) {
  const std::vector<std::pair<uint32_t, uint32_t>> locators = {{0x300, 0x1000}, {0x5000, 0x80}, {0x1300, 0x2000}};
  struct Case {
    const char* name;
    Bytes file;
    uint64_t size;
  } cases[] = {
      {"the locator that starts last ends the file", DwgHeader("AC1015", locators), 0x5080},
      {"AC1012 is measured the same way", DwgHeader("AC1012", locators), 0x5080},
      {"equal starts: the first of them", DwgHeader("AC1014", {{0x5000, 0x10}, {0x5000, 0x900}}), 0x5010},
      {"no preview sentinel", DwgHeader("AC1015", locators, 0x200, false), 0},
      {"no locators", DwgHeader("AC1015", {}), 0},
      {"a preview beyond the first 64 KiB", DwgHeader("AC1015", locators, 0x10000), 0},
      {"AC1018 is left to the gap rule", DwgHeader("AC1018", locators), 0},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.file, 75);
    EXPECT_EQ(carved.result, 5u) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
  const Bytes header = DwgHeader("AC1015", locators);
  EXPECT_EQ(MeasureDwgSections(header.data(), 0x200), 0u);  // the sentinel lies beyond what was given
  EXPECT_EQ(MeasureDwgSections(header.data(), header.size()), 0x5080u);
}

namespace {

Bytes EpsHeader(uint32_t psPos, uint32_t psLen, uint32_t wmfPos, uint32_t wmfLen, uint32_t tiffPos, uint32_t tiffLen) {
  Bytes b = {0xC5, 0xD0, 0xD3, 0xC6};
  for (uint32_t v : {psPos, psLen, wmfPos, wmfLen, tiffPos, tiffLen}) Le32(b, v);
  Be16(b, 0x1234);  // a checksum nobody verifies
  return b;
}

}  // namespace

TEST_F(MediaCheckers, EpsSections) {
  struct Case {
    const char* name;
    Bytes header;
    uint32_t result;
    uint64_t size;
  } cases[] = {
      {"PostScript alone", EpsHeader(32, 5000, 0, 0, 0, 0), 5, 5032},
      {"TIFF preview after the PostScript", EpsHeader(32, 5000, 0, 0, 5032, 800), 5, 5832},
      {"WMF preview before the PostScript", EpsHeader(632, 5000, 32, 600, 0, 0), 5, 5632},
      {"both previews", EpsHeader(32, 5000, 5032, 100, 5132, 900), 5, 6032},
      {"no PostScript", EpsHeader(0, 0, 32, 600, 0, 0), 6, 0},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.header, 146);
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
}

TEST_F(MediaCheckers, MpegAudioFrameLengths) {
  struct Case {
    uint8_t b1, b2;
    bool ok;
    uint32_t length;
  } cases[] = {
      {0xFB, 0x90, true, 417},   // MPEG-1 layer III, 128 kbit/s, 44100 Hz
      {0xFB, 0x92, true, 418},   // the same with padding
      {0xFB, 0x94, true, 384},   // 48000 Hz
      {0xFD, 0xA4, true, 576},   // MPEG-1 layer II, 192 kbit/s, 48000 Hz
      {0xFF, 0x18, true, 48},    // MPEG-1 layer I, 32 kbit/s, 32000 Hz
      {0xFF, 0x1A, true, 52},    // layer I padding adds a 4-byte slot
      {0xF3, 0x80, true, 208},   // MPEG-2 layer III, 64 kbit/s, 22050 Hz
      {0xF5, 0xE4, true, 960},   // MPEG-2 layer II, 160 kbit/s, 24000 Hz
      {0xF7, 0x18, true, 96},    // MPEG-2 layer I, 32 kbit/s, 16000 Hz
      {0xE3, 0x18, true, 72},    // MPEG-2.5 layer III, 8 kbit/s, 8000 Hz
      {0xE3, 0xE4, true, 960},   // MPEG-2.5 layer III, 160 kbit/s, 12000 Hz
      {0xEB, 0x90, false, 0},    // reserved version
      {0xF9, 0x90, false, 0},    // reserved layer
      {0xFB, 0x00, false, 0},    // free format
      {0xFB, 0xF0, false, 0},    // bitrate index 15
      {0xFB, 0x9C, false, 0},    // sample-rate index 3
      {0x7B, 0x90, false, 0},    // no sync
  };
  for (const Case& c : cases) {
    const uint8_t header[4] = {0xFF, c.b1, c.b2, 0x44};
    uint32_t length = 0;
    EXPECT_EQ(ParseMpegAudioHeader(header, length), c.ok) << std::hex << int(c.b1) << " " << int(c.b2);
    EXPECT_EQ(length, c.length) << std::hex << int(c.b1) << " " << int(c.b2);
  }
  const uint8_t noSync[4] = {0xFE, 0xFB, 0x90, 0};
  uint32_t length = 1;
  EXPECT_FALSE(ParseMpegAudioHeader(noSync, length));
}

namespace {

void Synchsafe(Bytes& b, uint32_t v) {
  for (int shift : {21, 14, 7, 0}) b.push_back(static_cast<uint8_t>((v >> shift) & 0x7F));
}

// An ID3v2 frame of the tag's version: 3-letter ids and 24-bit sizes in v2.2, plain 32-bit sizes
// in v2.3, synchsafe in v2.4.
Bytes Id3Frame(uint8_t version, const char* id, const Bytes& body) {
  Bytes b;
  Text(b, id);
  const uint32_t size = static_cast<uint32_t>(body.size());
  if (version == 2) {
    b.push_back(static_cast<uint8_t>(size >> 16));
    Be16(b, size & 0xFFFF);
  } else {
    if (version == 4) Synchsafe(b, size); else Be32(b, size);
    Be16(b, 0);
  }
  Put(b, body);
  return b;
}
Bytes Latin1(const char* s) {
  Bytes b = {0};
  Text(b, s);
  return b;
}
Bytes Id3Tag(uint8_t version, uint8_t flags, const Bytes& frames, uint32_t padding = 20) {
  Bytes b;
  Text(b, "ID3");
  b.push_back(version);
  b.push_back(0);
  b.push_back(flags);
  Synchsafe(b, static_cast<uint32_t>(frames.size() + padding));
  Put(b, frames);
  b.resize(b.size() + padding, 0);
  return b;
}
Bytes Mp3Frames(int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) {
    Put(b, {0xFF, 0xFB, 0x90, 0x44});
    b.resize(b.size() + 413, static_cast<uint8_t>(i));
  }
  return b;
}
Bytes ApeTag() {
  auto block = [](uint32_t flags) {
    Bytes b;
    Text(b, "APETAGEX");
    Le32(b, 2000);
    Le32(b, 32 + 40);  // items and footer, header not counted
    Le32(b, 1);
    Le32(b, flags);
    b.resize(b.size() + 8, 0);
    return b;
  };
  Bytes b = block(0xA0000000);
  b.resize(b.size() + 40, 'x');
  Put(b, block(0x80000000));
  return b;
}
Bytes Id3v1() {
  Bytes b;
  Text(b, "TAG");
  b.resize(128, ' ');
  return b;
}

}  // namespace

TEST_F(MediaCheckers, Mp3WalkOfFramesAndTags) {
  const Bytes tag = Id3Tag(3, 0, Id3Frame(3, "TIT2", Latin1("Song")));
  Bytes full = tag;
  Put(full, Mp3Frames(11));
  Put(full, ApeTag());
  Put(full, Id3v1());
  Bytes ten = tag;
  Put(ten, Mp3Frames(10));
  Bytes footer = Id3Tag(4, 0x10, {});
  Text(footer, "3DI");
  footer.resize(footer.size() + 7, 0);
  Put(footer, Mp3Frames(12));
  Bytes oversized = {'I', 'D', '3', 3, 0, 0};
  Synchsafe(oversized, 10485761);
  Put(oversized, Mp3Frames(12));
  struct Case {
    const char* name;
    const Bytes& file;
    uint32_t result;
  } cases[] = {
      {"tag, 11 frames, APE tag with header and footer, ID3v1", full, 5},
      {"10 frames and no tags fail", ten, 6},
      {"a v2.4 footer is part of the tag", footer, 5},
      {"a tag above 10 MiB fails", oversized, 6},
  };
  for (const Case& c : cases) {
    Carved carved = CarveAtStart(c.file, 54, 0xEE);
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.result == 5 ? c.file.size() : 0u) << c.name;
    FreeExtra(carved.item);
  }
}

TEST_F(MediaCheckers, Id3TagTexts) {
  auto utf16 = [](const char16_t* s, bool bigEndian) {
    Bytes b = {1};
    if (bigEndian) Put(b, {0xFE, 0xFF}); else Put(b, {0xFF, 0xFE});
    for (; *s; ++s) {
      if (bigEndian) Be16(b, *s); else { b.push_back(static_cast<uint8_t>(*s)); b.push_back(static_cast<uint8_t>(*s >> 8)); }
    }
    return b;
  };
  Bytes extended3 = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};  // v2.3: size without its own 4 bytes
  Put(extended3, Id3Frame(3, "TPE1", Latin1("Eriberto Mota")));
  Bytes extended4;
  Synchsafe(extended4, 12);  // v2.4: size with its own 4 bytes
  Put(extended4, {1, 0x20, 0, 0, 0, 0, 0, 0});
  Put(extended4, Id3Frame(4, "TPE1", Latin1("Eriberto Mota")));
  Bytes utf8 = {3};
  Text(utf8, "Caf\xC3\xA9");
  Bytes nulInside = Latin1("Title");
  Put(nulInside, {0});
  Text(nulInside, "Second value");
  Bytes large = Id3Frame(4, "APIC", Bytes(300, 0x55));  // synchsafe 300 = 00 00 02 2C
  Put(large, Id3Frame(4, "TPE1", Latin1("After")));
  Bytes huge = Id3Frame(3, "PRIV", {});
  huge[4] = 0xFF; huge[5] = 0xFF; huge[6] = 0xFF; huge[7] = 0xF6;  // 0xFFFFFFF6
  Put(huge, Bytes(30, 0));
  struct Case {
    const char* name;
    uint8_t version, flags;
    Bytes frames;
    std::u16string artist, title;
  } cases[] = {
      {"v2.3 latin-1", 3, 0, [] { Bytes b = Id3Frame(3, "TPE1", Latin1("Ann")); Put(b, Id3Frame(3, "TIT2", Latin1("Tune"))); return b; }(), u"Ann", u"Tune"},
      {"v2.3 extended header", 3, 0x40, extended3, u"Eriberto Mota", u""},
      {"v2.4 extended header", 4, 0x40, extended4, u"Eriberto Mota", u""},
      {"v2.2 three-letter ids", 2, 0, [] { Bytes b = Id3Frame(2, "TP1", Latin1("Old")); Put(b, Id3Frame(2, "TT2", Latin1("Style"))); return b; }(), u"Old", u"Style"},
      {"v2.4 synchsafe size past 127", 4, 0, large, u"After", u""},
      {"UTF-16 little-endian", 3, 0, Id3Frame(3, "TIT2", utf16(u"H\u00e9llo", false)), u"", u"H\u00e9llo"},
      {"UTF-16 big-endian gives no text", 3, 0, Id3Frame(3, "TIT2", utf16(u"Hello", true)), u"", u""},
      {"UTF-8", 4, 0, Id3Frame(4, "TIT2", utf8), u"", u"Caf\u00e9"},
      {"a text ends at its first NUL", 4, 0, Id3Frame(4, "TIT2", nulInside), u"", u"Title"},
      {"a frame size near 2^32 ends the walk", 3, 0, huge, u"", u""},
  };
  for (const Case& c : cases) {
    const Bytes tag = Id3Tag(c.version, c.flags, c.frames);
    std::u16string artist, title;
    const bool found = ReadId3Tags(artist, title, tag.data(), tag.size(), tag.size() - 10);
    EXPECT_EQ(found, !c.artist.empty() || !c.title.empty()) << c.name;
    EXPECT_EQ(Utf16ToUtf8(artist), Utf16ToUtf8(c.artist)) << c.name;
    EXPECT_EQ(Utf16ToUtf8(title), Utf16ToUtf8(c.title)) << c.name;
  }
  // Text frames outside 2..259 bytes are not read.
  std::u16string text;
  const Bytes body = Latin1("x");
  EXPECT_TRUE(ReadId3TextFrame(2, body.data(), text));
  EXPECT_FALSE(ReadId3TextFrame(1, body.data(), text));
  const Bytes long260(260, 'a');
  EXPECT_FALSE(ReadId3TextFrame(260, long260.data(), text));
}

namespace {

// A PDF revision of one sector: a catalog, "startxref" naming offset 9, `beforeEnd` between that
// number and "%%EOF", then `padding` and NUL bytes to the sector's end, and `moreSectors` sectors
// of NUL bytes. `revisionEnd` := the end of its "%%EOF" line.
Bytes PdfPaddedRevision(const std::string& beforeEnd, const std::string& padding, size_t moreSectors, size_t& revisionEnd) {
  Bytes b;
  Text(b, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\nstartxref\n9\n");
  Text(b, beforeEnd.c_str());
  Text(b, "%%EOF\n");
  revisionEnd = b.size();
  Text(b, padding.c_str());
  b.resize(512 * (1 + moreSectors), 0);
  return b;
}

// An update with its own header line and a cross-reference stream whose /Prev is `prev`; with
// `runs` runs of objects in its /Index, /Prev stands first.
Bytes PdfStreamUpdate(uint32_t prev, uint32_t runs) {
  std::string dictionary = "<< ";
  const std::string prevEntry = "/Prev " + std::to_string(prev) + " ";
  if (runs) {
    dictionary += prevEntry + "/Index [";
    for (uint32_t r = 0; r < runs; ++r) dictionary += std::to_string(2 + 2 * r) + " 1 ";
    dictionary += "] /Type /XRef ";
  } else {
    dictionary += "/Type /XRef " + prevEntry;
  }
  Bytes b;
  Text(b, ("%PDF-1.5\n2 0 obj\n" + dictionary + "/Length 4 >>\nstream\nabcd\nendstream\nendobj\nstartxref\n512\n%%EOF\n").c_str());
  return b;
}

}  // namespace

// An update that begins with a header line of its own on the first sector start after the end
// before it, after padding (NUL bytes, blanks, comment lines), belongs to that document when its
// cross-reference section's /Prev names the section the revision's "startxref" named: the
// document's hit ends after the update and the update's own hit fails. Where that does not hold
// (another byte in the padding, a sector of padding more, a /Prev naming another section, and the
// bounds of the comments before "%%EOF" and of a section's dictionary) they are two files.
TEST_F(MediaCheckers, PdfUpdateAfterPaddingBelongsToTheDocumentItsPrevNames) {
  const struct {
    const char* name;
    std::string beforeEnd;
    std::string padding;
    size_t moreSectors;
    uint32_t prev;
    uint32_t runs;
    bool oneDocument;
  } cases[] = {
      {"NUL bytes", "", "", 0, 9, 0, true},
      {"blank lines", "", "\n\n \r\n\t\n", 0, 9, 0, true},
      {"a comment line", "", "% padded to the sector by hand\n", 0, 9, 0, true},
      {"a comment before the end", "% saved by hand\n", "", 0, 9, 0, true},
      {"a dictionary of some 40 KiB, /Prev first", "", "", 0, 9, 5000, true},
      {"another byte in the padding", "", "\nx", 0, 9, 0, false},
      {"a sector of padding more", "", "", 1, 9, 0, false},
      {"a /Prev of another section", "", "", 0, 10, 0, false},
      {"comments of 300 bytes before the end", "%" + std::string(300, 'c') + "\n", "", 0, 9, 0, false},
      {"a dictionary over 64 KiB", "", "", 0, 9, 9000, false},
  };
  for (const auto& c : cases) {
    size_t revisionEnd = 0;
    Bytes image = PdfPaddedRevision(c.beforeEnd, c.padding, c.moreSectors, revisionEnd);
    const uint64_t updateSector = image.size() / 512;
    const Bytes update = PdfStreamUpdate(c.prev, c.runs);
    Put(image, update);
    image.resize((image.size() + 4096) / 512 * 512, 0);
    CarveItem document;
    document.type = kTypePdf;
    EXPECT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), document, 0), kCarveSizeKnown) << c.name;
    EXPECT_EQ(document.size, c.oneDocument ? updateSector * 512 + update.size() : revisionEnd) << c.name;
    CarveItem header;
    header.type = kTypePdf;
    header.start = updateSector;
    const uint32_t result = ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), header, 0);
    EXPECT_EQ(result, c.oneDocument ? kCarveFailed : kCarveSizeKnown) << c.name;
    EXPECT_EQ(header.size, c.oneDocument ? 0 : update.size()) << c.name;
  }
}

// While the search reads on through a header that may begin an update, the first sector start
// where another file begins (a JPEG's here) ends it at the document's end, without waiting for the
// data after it: after a document of its own cut off before its end, and inside an update, which
// then cannot make the document whole; the update's own hit still fails, as it is no document of
// its own.
TEST_F(MediaCheckers, PdfSearchThroughAHeaderStopsWhereAnotherFileBegins) {
  for (const bool update : {false, true}) {
    size_t revisionEnd = 0;
    Bytes image = PdfPaddedRevision("", "", 0, revisionEnd);
    const uint64_t headerSector = image.size() / 512;
    Text(image, "%PDF-1.5\n2 0 obj\n<< /Length 1500 >>\nstream\n");
    image.resize((headerSector + 1) * 512, 'x');
    Put(image, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00});
    image.resize(image.size() + 1000, 'y');
    if (update) {
      Text(image, "\nendstream\nendobj\nxref\n2 1\n0000000521 00000 n\r\ntrailer\n<< /Size 3 /Prev 9 >>\n"
                  "startxref\n2071\n%%EOF\n");
      image.resize((image.size() + 4096) / 512 * 512, 0);
    } else {
      image.resize((image.size() + 64 * 1024) / 512 * 512, 'z');
    }
    CarveItem document;
    document.type = kTypePdf;
    EXPECT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), document, 0), kCarveSizeKnown) << update;
    EXPECT_EQ(document.size, revisionEnd) << update;
    if (update) {
      CarveItem header;
      header.type = kTypePdf;
      header.start = headerSector;
      EXPECT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), header, 0), kCarveFailed);
    }
  }
}

namespace {

// Each checker on mutated forms of its seed, cut at random lengths: `rounds` rounds each, and on
// for UNEARTH_FUZZ_SECONDS seconds each when that is set. No read outside the data (ASan), no hang, and
// a size only with result 5 (or, from a checker that keeps the end found so far while it reads on,
// 3); result 0 (the gap rule) only from checkers that may answer it.
struct FuzzTarget {
  uint32_t type;
  Bytes seed;
  bool mayAnswerNoEnd = false;
  bool sizeWhilePending = false;
};

void FuzzCheckers(const std::vector<FuzzTarget>& targets, uint64_t rounds) {
  for (const FuzzTarget& target : targets) {
    std::mt19937_64 rng(target.type);
    const FuzzLength length(rounds, rounds);
    for (uint64_t round = 0; length.More(round); ++round) {
      Bytes data = target.seed;
      data.resize(data.size() + rng() % 2048, static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0));
      const int changes = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < changes; ++i) {
        const size_t at = rng() % data.size();
        if (rng() % 3 == 0 && data.size() - at >= 4) {
          static const uint32_t words[] = {0, 1, 8, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFF6, 0x800000, 512, 513};
          const uint32_t w = words[rng() % std::size(words)];
          for (int k = 0; k < 4; ++k) data[at + k] = static_cast<uint8_t>(w >> (8 * k));
        } else {
          data[at] = static_cast<uint8_t>(rng());
        }
      }
      data.resize(std::max<size_t>(512, data.size() / 512 * 512), 0);
      CarveItem item;
      item.type = target.type;
      item.start = rng() % 2;  // also a start inside the data's second sector
      const uint32_t result = ParseFileByType(data.data(), static_cast<uint32_t>(data.size()), item, 0);
      ASSERT_TRUE(result == 3 || result == 5 || result == 6 || (result == 0 && target.mayAnswerNoEnd)) << target.type;
      if (result != 5 && !(result == 3 && target.sizeWhilePending)) {
        ASSERT_EQ(item.size, 0u) << target.type;
      }
      FreeExtra(item);
    }
  }
}

}  // namespace

// Every checker on mutated forms of its own files (FuzzCheckers).
TEST_F(MediaCheckers, FuzzEveryChecker) {
  Bytes mp3 = Id3Tag(4, 0x40, [] { Bytes e; Synchsafe(e, 6); Put(e, {1, 0}); Put(e, Id3Frame(4, "TPE1", Latin1("A"))); return e; }());
  Put(mp3, Mp3Frames(3));
  Put(mp3, ApeTag());
  Bytes flv = FlvHeader();
  Put(flv, FlvTag(0, 9, 30));
  Put(flv, FlvTag(41, 8, 30));
  Bytes rm;
  for (const char* id : {".RMF", "PROP", "DATA", "INDX"}) {
    Text(rm, id);
    Be32(rm, 24);
    rm.resize(rm.size() + 16, 0);
  }
  Bytes asf = AsfObject(kAsfHeaderGuid, 100, 76);
  Put(asf, AsfObject(kAsfDataGuid, 60, 36));
  Bytes mkv = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x86, 0x81, 0x01, 0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0x40};
  Bytes riff;
  Text(riff, "RIFF");
  Le32(riff, 100);
  Text(riff, "WAVEfmt ");
  Bytes bmp = {'B', 'M', 0x10, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0};
  Bytes chm(112, 0);
  Bytes hlp = {0x3F, 0x5F, 0x03, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0};
  // A PDF revision of one sector, then an update with its own header line on the next sector, its
  // cross-reference stream and a trailer, whose dictionaries the end search reads.
  Bytes pdf;
  Text(pdf, "%PDF-1.5\n1 0 obj\n<< /Type /Catalog >>\nendobj\n");
  pdf.resize(512 - 25, ' ');
  Text(pdf, "\nstartxref\n9\n%%EOF\n");
  pdf.resize(512, '\n');
  Text(pdf, "%PDF-1.5\n2 0 obj\n<< /Type /XRef /Index [1 2] /Prev 9 /ID [<0A0B> (a\\)>> (b))] /Length 4 >>\n"
            "stream\nabcd\nendstream\nendobj\ntrailer\n<< /Prev 9 /Info << /Prev 3 >> >>\nstartxref\n529\n%%EOF\n");
  // A revision with a comment before its end, padded with NUL bytes, then an update with its own
  // header line, a cross-reference stream dictionary over 1,024 bytes with /Prev first and a
  // comment line of padding after its end, then one more such update with a trailer.
  size_t revisionEnd = 0;
  Bytes paddedPdf = PdfPaddedRevision("% saved by hand\n", "", 0, revisionEnd);
  Put(paddedPdf, PdfStreamUpdate(9, 150));
  Text(paddedPdf, "%");
  paddedPdf.resize((paddedPdf.size() + 511) / 512 * 512 - 1, '-');
  Text(paddedPdf, "\n%PDF-1.5\n3 0 obj\n<< /Title (x) >>\nendobj\ntrailer\n<< /Prev 512 >>\nstartxref\n9\n%%EOF\n");
  const std::vector<FuzzTarget> targets = {{54, mp3}, {64, flv}, {66, rm}, {108, asf}, {86, mkv}, {147, riff}, {48, bmp}, {39, chm}, {41, hlp},
                 {82, ProgramStream(Mpeg2Pack(7), 12, true)}, {75, DwgHeader("AC1015", {{0x300, 0x10}, {0x500, 0x20}})},
                 {146, EpsHeader(32, 100, 0, 0, 132, 50)}, {40, pdf, true, true}, {40, paddedPdf, true, true}};
  FuzzCheckers(targets, 400);
}

// ---- formats whose file says where it ends ---------------------------------------------------
//
// Files made by ImageMagick, ffmpeg, lame, 7-Zip and gcab, and byte-built ones, each carved at its
// exact length alone and with another file's first sector right after it; the forms that say
// nothing of their end keep the gap rule; walks that break off end after their last whole unit.

namespace {

void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What follows the file: its last sector's slack (zeros, or random bytes), then the next sector.
enum class After { kZeros, kRandomThenJpeg, kZerosThenJpeg };

// The first sector of a JPEG photo, as the next file on the disk.
Bytes JpegSector() {
  Bytes s = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  s.resize(512, 0x5A);
  return s;
}

// The file at sector 0 of an image followed as told, the matcher's type through the dispatcher.
Carved CarveFollowedBy(const Bytes& file, After after, uint32_t seed = 1) {
  Bytes image = file;
  std::mt19937 random(seed);
  const size_t slack = (512 - image.size() % 512) % 512;
  for (size_t i = 0; i < slack; ++i) image.push_back(after == After::kRandomThenJpeg ? static_cast<uint8_t>(random()) : 0);
  if (after != After::kZeros) {
    const Bytes next = JpegSector();
    image.insert(image.end(), next.begin(), next.end());
  }
  image.resize(image.size() + 8192, 0);
  Carved out;
  uint8_t type = 0;
  if (!MatchSectorSignature(image.data(), type, 0)) return out;
  out.item.type = type;
  out.result = ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), out.item, 0);
  out.type = out.item.type;
  out.size = out.item.size;
  FreeExtra(out.item);
  return out;
}


// ---- byte-built files ----

Bytes MidiFile(int tracks, bool alienChunk) {
  Bytes b;
  Text(b, "MThd");
  Be32(b, 6);
  Be16(b, 1);
  Be16(b, static_cast<uint32_t>(tracks));
  Be16(b, 96);
  for (int i = 0; i < tracks; ++i) {
    if (alienChunk && i == 1) {
      Text(b, "XFIH");
      Be32(b, 3);
      b.insert(b.end(), {1, 2, 3});
    }
    Text(b, "MTrk");
    Be32(b, 8);
    b.insert(b.end(), {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
  }
  return b;
}

// A Monkey's Audio file of version `version`: descriptor, header, seek table, WAV header, 1000
// bytes of frames; then an APE tag with its header and an ID3v1 tag.
Bytes ApeFile(uint32_t version) {
  Bytes b;
  Text(b, "MAC ");
  Le16(b, version);
  Le16(b, 0);
  for (uint32_t v : {52u, 24u, 4u, 44u, 1000u, 0u, 0u}) Le32(b, v);
  b.resize(52, 0x11);  // MD5
  b.resize(52 + 24 + 4 + 44 + 1000, 0x22);
  const auto apeTagPart = [&b](uint32_t flags) {
    Text(b, "APETAGEX");
    Le32(b, 2000);
    Le32(b, 20 + 32);  // items and footer
    Le32(b, 1);
    Le32(b, flags);
    b.resize(b.size() + 8, 0);
  };
  apeTagPart(0xA0000000);  // has a header, is the header
  b.resize(b.size() + 20, 0x33);
  apeTagPart(0x80000000);
  Text(b, "TAG");
  b.resize(b.size() + 125, 0x20);
  return b;
}

Bytes RafFile() {
  Bytes b;
  Text(b, "FUJIFILMCCD-RAW 0201FF383501");
  b.resize(84, 0);
  for (uint32_t v : {108u, 292u, 400u, 100u, 600u, 2000u}) Be32(b, v);
  b.resize(2600, 0x44);
  return b;
}

// A class with a long constant (two pool slots), a field with an attribute, and a class attribute.
Bytes ClassFile() {
  Bytes b = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52};
  Be16(b, 7);
  b.push_back(7), Be16(b, 2);
  b.push_back(1), Be16(b, 1), b.push_back('A');
  b.push_back(7), Be16(b, 4);
  b.push_back(1), Be16(b, 16), Text(b, "java/lang/Object");
  b.push_back(5), Be32(b, 0), Be32(b, 42);
  Be16(b, 0x21), Be16(b, 1), Be16(b, 3), Be16(b, 0);
  Be16(b, 1);                                                      // fields
  Be16(b, 2), Be16(b, 2), Be16(b, 2), Be16(b, 1), Be16(b, 2), Be32(b, 2), Be16(b, 5);
  Be16(b, 0);                                                      // methods
  Be16(b, 1), Be16(b, 2), Be32(b, 3), b.insert(b.end(), {1, 2, 3});  // class attributes
  return b;
}

const char kRtf[] =
    "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello \\{ braces \\} {\\*\\bin4 }}}}} world\\par}\r\n";
const char kHtml[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>t</title></head>\n<body><p>a<br>b</body>\n</html>\n";
const char kXml[] =
    "<?xml version=\"1.0\"?>\n<!-- the root --><root a=\"1\"><root/><rootx>y</rootx><root><i/></root></root>\n";
const char kMht[] =
    "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"----=_NextPart_000\"\r\n\r\n"
    "------=_NextPart_000\r\nContent-Type: text/html\r\n\r\n<html></html>\r\n------=_NextPart_000--\r\n";
const char kSln[] =
    "Microsoft Visual Studio Solution File, Format Version 12.00\r\nProject(\"{A}\") = \"p\"\r\nEndProject\r\n"
    "Global\r\n\tGlobalSection(x) = preSolution\r\n\tEndGlobalSection\r\nEndGlobal\r\n";
const char kDsw[] =
    "Microsoft Developer Studio Workspace File, Format Version 6.00\r\n# WARNING: DO NOT EDIT OR DELETE THIS "
    "WORKSPACE FILE!\r\n\r\nGlobal:\r\n\r\n";

// A PNG chunk; `damaged` spoils its CRC.
void PngChunk(Bytes& b, const char* type, const Bytes& data, bool damaged = false) {
  Be32(b, static_cast<uint32_t>(data.size()));
  const size_t from = b.size();
  Text(b, type);
  b.insert(b.end(), data.begin(), data.end());
  Be32(b, static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(b.size() - from))) ^ (damaged ? 1u : 0u));
}

Bytes PngSignature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }
Bytes PngHeader() { return {0, 0, 0, 2, 0, 0, 0, 1, 8, 2, 0, 0, 0}; }

// An Ogg page of `flags` holding `bytes` bytes in one segment.
Bytes OggPage(uint8_t flags, uint8_t bytes, uint32_t serial = 7) {
  Bytes b;
  Text(b, "OggS");
  b.push_back(0);
  b.push_back(flags);
  b.resize(b.size() + 8, 0);  // granule position
  Le32(b, serial);
  Le32(b, 0);  // sequence
  Le32(b, 0);  // CRC
  b.push_back(1);
  b.push_back(bytes);
  b.resize(b.size() + bytes, 0x55);
  return b;
}

Bytes GifWithoutTrailer() {
  Bytes b;
  Text(b, "GIF89a");
  Le16(b, 2), Le16(b, 2), b.insert(b.end(), {0x80, 0, 0});
  b.insert(b.end(), {0, 0, 0, 255, 255, 255});                      // global colours
  b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});                // graphic control extension
  b.push_back(0x2C), Le16(b, 0), Le16(b, 0), Le16(b, 2), Le16(b, 2), b.push_back(0);
  b.insert(b.end(), {2, 2, 0x44, 0x01, 0});                         // LZW code size, one sub-block
  return b;
}

}  // namespace

// Every format of the table carved at its exact length: after zeros, and with random slack or
// zeros before the next file's first sector. A text without a trailer (DSW) ends where its text
// ends: random slack after it is not told apart from text.
TEST_F(MediaCheckers, EachFormatEndsAtItsExactLength) {
  struct Case {
    std::string name;
    Bytes file;
    uint32_t type;
    bool textEnd = false;  // ends where its text ends: exact only before zeros
  };
  std::vector<Case> cases = {
      {"midi", MidiFile(3, true), kTypeMidi},
      {"ape", ApeFile(3990), kTypeApe},
      {"raf", RafFile(), kTypeRaf},
      {"class", ClassFile(), kTypeClass},
      {"rtf", FromText(kRtf), kTypeRtf},
      {"html", FromText(kHtml), kTypeHtml},
      {"xml", FromText(kXml), kTypeHtml},
      {"mht", FromText(kMht), kTypeMht},
      {"sln", FromText(kSln), kTypeSln},
      {"dsw", FromText(kDsw), kTypeDsw, true},
  };
  // Files the tools write.
  const bool tools = RunShellLine("for t in ffmpeg lame 7zz gcab; do command -v $t; done | wc -l") == "4" &&
                     access("/usr/bin/convert", X_OK) == 0;
  char pattern[] = "/tmp/unearth-ends-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  if (tools) {
    int code = -1;
    RunShellCommand(
        "set -e; cd " + dir + "; C=/usr/bin/convert; $C -size 200x100 xc:red red.png; "
        "$C -size 64x48 plasma:fractal -seed 3 p.png; $C -size 64x48 gradient:red-blue g.gif; "
        "$C -size 8x8 xc:blue -size 8x8 xc:red -loop 0 -delay 10 anim.gif; "
        "$C -size 64x48 gradient:red-blue rle.psd; $C -size 64x48 gradient:red-blue -compress none raw.psd; "
        "F='ffmpeg -v error -y'; $F -f lavfi -i sine -t 1 -c:a libvorbis a.ogg; "
        "$F -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine -t 1 -c:v libtheora -c:a libvorbis av.ogv; "
        "$F -f lavfi -i anoisesrc=d=1:c=pink:r=44100 -f lavfi -i sine=f=300:d=1 -filter_complex amerge=inputs=2 "
        "-ar 44100 n.wav; lame --quiet -o -p -b 128 -m j -t n.wav crc.mp3; "
        "$F -f lavfi -i sine -t 1 -ac 1 -ar 11025 m.wav; lame --quiet -o -b 16 -m m -t m.wav low.mp3; "
        "7zz a -bd -bso0 a.7z red.png g.gif >/dev/null; gcab -c a.cab red.png g.gif",
        &code);
    ASSERT_EQ(code, 0);
    for (const auto& [name, type] : std::vector<std::pair<std::string, uint32_t>>{
             {"red.png", kTypePng}, {"p.png", kTypePng}, {"g.gif", kTypeGif}, {"anim.gif", kTypeGif},
             {"rle.psd", kTypePsd}, {"raw.psd", kTypePsd}, {"a.ogg", kTypeOgg}, {"av.ogv", kTypeOgg},
             {"crc.mp3", kTypeWma}, {"low.mp3", kTypeWma}, {"a.7z", kType7z}, {"a.cab", kTypeCab}}) {
      cases.push_back({name, SlurpFile<Bytes>(dir + "/" + name), type});
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    for (After after : {After::kZeros, After::kZerosThenJpeg, After::kRandomThenJpeg}) {
      if (c.textEnd && after == After::kRandomThenJpeg) continue;
      const Carved carved = CarveFollowedBy(c.file, after);
      EXPECT_EQ(carved.type, c.type) << c.name;
      EXPECT_EQ(carved.result, kCarveSizeKnown) << c.name << " after " << static_cast<int>(after);
      EXPECT_EQ(carved.size, c.file.size()) << c.name << " after " << static_cast<int>(after);
    }
  }
  // A text whose length fills its last sector ends where the next file's first sector begins.
  Bytes full = FromText(kDsw);
  full.resize(1024, ' ');
  Bytes image = full;
  Text(image, "%PDF-1.4\n");
  image.resize(4096, 0);
  CarveItem item;
  item.type = kTypeDsw;
  ASSERT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), item, 0), kCarveSizeKnown);
  EXPECT_EQ(item.size, 1024u);
  if (!tools) GTEST_SKIP() << "ffmpeg, lame, 7zz, gcab or ImageMagick missing: the byte-built files passed";
}

// Forms of these formats that say nothing of where they end keep the gap rule: the checker
// answers 0 and sets no size.
TEST_F(MediaCheckers, FormsWithoutAnEndKeepTheGapRule) {
  Bytes psdZip;
  Text(psdZip, "8BPS");
  psdZip.insert(psdZip.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 3});
  Be32(psdZip, 48), Be32(psdZip, 64), Be16(psdZip, 8), Be16(psdZip, 3);
  for (int i = 0; i < 3; ++i) Be32(psdZip, 0);
  Be16(psdZip, 2);  // ZIP without prediction
  psdZip.resize(2000, 0x66);
  Bytes installShield;
  Text(installShield, "ISc(");
  installShield.resize(1000, 0x10);
  Bytes universal = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2};
  universal.resize(1000, 0x01);
  Bytes rafWithoutParts;
  Text(rafWithoutParts, "FUJIFILMCCD-RAW 0201FF383501");
  rafWithoutParts.resize(1000, 0);
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {{"APE before 3.98", ApeFile(3950)}, {"PSD with ZIP data", psdZip}, {"InstallShield cabinet", installShield},
               {"Mach-O universal binary", universal}, {"RAF without parts", rafWithoutParts}};
  for (const auto& c : cases) {
    const Carved carved = CarveFollowedBy(c.file, After::kZerosThenJpeg);
    EXPECT_NE(carved.type, 0u) << c.name;
    EXPECT_EQ(carved.result, kCarveNoChecker) << c.name;
    EXPECT_EQ(carved.size, 0u) << c.name;
  }
}

// Units that break off (a damaged chunk, a missing trailer or closing unit, the file's tail
// overwritten by zeros): the file ends after its last whole unit, or fails when not even its first
// units are whole. No carved file holds bytes after the last unit that is its own.
TEST_F(MediaCheckers, BrokenWalksEndAfterTheirLastWholeUnit) {
  const Bytes text(30, 0x20);
  Bytes png = PngSignature();
  PngChunk(png, "IHDR", PngHeader());
  PngChunk(png, "tEXt", text);
  const size_t pngWhole = png.size();
  PngChunk(png, "IDAT", Bytes(40, 0x78), true);
  PngChunk(png, "IEND", {});
  Bytes pngBadHeader = PngSignature();
  PngChunk(pngBadHeader, "IHDR", PngHeader(), true);
  PngChunk(pngBadHeader, "IEND", {});

  Bytes ogg = OggPage(0x02, 30);
  for (int i = 0; i < 2; ++i) {
    const Bytes page = OggPage(0, 200);
    ogg.insert(ogg.end(), page.begin(), page.end());
  }
  // A second group of streams after this one's data pages: another file.
  Bytes oggThenOgg = ogg;
  const Bytes next = OggPage(0x02, 30, 9);
  oggThenOgg.insert(oggThenOgg.end(), next.begin(), next.end());

  const Bytes gif = GifWithoutTrailer();
  const Bytes midi = MidiFile(2, false);
  Bytes midiShort = midi;
  midiShort[11] = 3;  // three tracks said, two there
  Bytes rtfCut = FromText(kRtf);
  rtfCut.resize(40);
  Bytes xmlOpen = FromText(kXml);
  xmlOpen.resize(xmlOpen.size() - 9);  // without "</root>\n"

  const struct {
    const char* name;
    Bytes file;
    uint32_t result;
    uint64_t size;
  } cases[] = {
      {"PNG with a damaged IDAT", png, kCarveSizeKnown, pngWhole},
      {"PNG with a damaged IHDR", pngBadHeader, kCarveFailed, 0},
      {"Ogg without its end-of-stream page", ogg, kCarveSizeKnown, ogg.size()},
      {"Ogg followed by another stream group", oggThenOgg, kCarveSizeKnown, ogg.size()},
      {"Ogg of one page", OggPage(0x02, 30), kCarveFailed, 0},
      {"GIF without its trailer", gif, kCarveSizeKnown, gif.size()},
      {"MIDI short of a track", midiShort, kCarveSizeKnown, midi.size()},
      {"RTF cut inside its group", rtfCut, kCarveSizeKnown, rtfCut.size()},
      {"XML whose root is not closed", xmlOpen, kCarveSizeKnown, xmlOpen.size()},
  };
  for (const auto& c : cases) {
    const Carved carved = CarveFollowedBy(c.file, After::kZeros);
    EXPECT_EQ(carved.result, c.result) << c.name;
    EXPECT_EQ(carved.size, c.size) << c.name;
  }
}

// PNG chunk lengths come from the disk. Image data larger than one look (32 MiB) is checked against
// its CRC in parts as the data comes; a length that no image of its header can need, or any other
// chunk that large, ends the PNG's own bytes before it at once, without waiting for the bytes it
// names. A PNG cut so is marked.
TEST_F(MediaCheckers, PngChunksLargerThanOneLook) {
  Bytes head = PngSignature();
  PngChunk(head, "IHDR", {0, 0, 0x10, 0, 0, 0, 0x10, 0, 8, 2, 0, 0, 0});  // 4096 x 4096 RGB: 48 MiB of rows
  PngChunk(head, "tEXt", Bytes(20, 'a'));
  const size_t headSize = head.size();
  Bytes big = head;
  PngChunk(big, "IDAT", Bytes(size_t{40} << 20, 0x5A));
  PngChunk(big, "IEND", {});
  Bytes spoiled = big;
  spoiled[headSize + 8 + (size_t{20} << 20)] ^= 1;
  // Chunks whose length names more than one look, with only 1 MiB of bytes after their heads: the
  // checker must end the PNG before them without asking for the rest.
  const auto named = [](Bytes png, const char* type, uint32_t length) {
    Be32(png, length);
    Text(png, type);
    png.resize(png.size() + (size_t{1} << 20), 0x33);
    return png;
  };
  const Bytes text = named(head, "zTXt", 40u << 20);
  Bytes small = PngSignature();
  PngChunk(small, "IHDR", PngHeader());  // 2 x 1 pixels
  PngChunk(small, "tEXt", Bytes(20, 'a'));
  const size_t smallHead = small.size();
  const Bytes tooMuch = named(small, "IDAT", 40u << 20);
  const Bytes hostile = named(small, "IDAT", 0x7FFFFFFF);
  const struct {
    const char* name;
    const Bytes& file;
    uint64_t size;
    bool cut;
  } cases[] = {
      {"40 MiB of image data", big, big.size(), false},
      {"40 MiB of image data, one byte spoiled", spoiled, headSize, true},
      {"40 MiB of text", text, headSize, true},
      {"40 MiB of image data for 2 x 1 pixels", tooMuch, smallHead, true},
      {"a length of 2^31 - 1", hostile, smallHead, true},
  };
  for (const auto& c : cases) {
    Bytes image = c.file;
    image.resize((image.size() + 4096 + 511) / 512 * 512, 0);
    CarveItem item;
    item.type = kTypePng;
    // First the first 8 MiB alone, as the deep scan's first look; then all of it, as the tail
    // buffer serves a waiting item.
    uint32_t result = ParseFileByType(image.data(), 16384 * 512, item, 0);
    if (result == kCarveNeedsData) {
      EXPECT_LE(item.neededLast, image.size() / 512) << c.name;
      result = ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), item, 0);
    }
    EXPECT_EQ(result, kCarveSizeKnown) << c.name;
    EXPECT_EQ(item.size, c.size) << c.name;
    EXPECT_EQ(item.cut, c.cut) << c.name;
  }
}

// A walking checker and a text checker laid across the end of the first 8 MiB chunk wait for the
// next chunk and end exactly once the two chunks are served as one span, as the tail buffer
// serves them.
TEST_F(MediaCheckers, EndWalksResumeAcrossAChunkBoundary) {
  Bytes png = PngSignature();
  PngChunk(png, "IHDR", PngHeader());
  for (int i = 0; i < 4; ++i) PngChunk(png, "IDAT", Bytes(4000, static_cast<uint8_t>(i)));
  PngChunk(png, "IEND", {});
  Bytes xml = FromText("<?xml version=\"1.0\"?>\n<doc>");
  for (int i = 0; i < 600; ++i) Text(xml, "<line>some text of the document</line>\n");
  Text(xml, "</doc>\n");
  constexpr uint32_t kChunk = 16384 * 512;
  for (const Bytes& file : {png, xml}) {
    Bytes image(2 * size_t{kChunk}, 0);
    const uint64_t start = kChunk / 512 - 20;  // 10 KiB before the edge
    std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(start * 512));
    uint8_t type = 0;
    ASSERT_TRUE(MatchSectorSignature(image.data() + start * 512, type, start));
    CarveItem item;
    item.type = type;
    item.start = start;
    ASSERT_EQ(ParseFileByType(image.data(), kChunk, item, 0), kCarveNeedsData) << int(type);
    EXPECT_GE(item.neededLast, kChunk / 512) << int(type);
    EXPECT_EQ(ParseFileByType(image.data(), static_cast<uint32_t>(image.size()), item, 0), kCarveSizeKnown);
    EXPECT_EQ(item.size, file.size()) << int(type);
  }
}

// Every checker of a format whose file says where it ends, on mutated forms of its own files
// (FuzzCheckers).
TEST_F(MediaCheckers, FuzzEveryEndChecker) {
  Bytes png = PngSignature();
  PngChunk(png, "IHDR", PngHeader());
  PngChunk(png, "IDAT", Bytes(60, 0x78));
  PngChunk(png, "IEND", {});
  Bytes gif = GifWithoutTrailer();
  gif.push_back(0x3B);
  Bytes psd;
  Text(psd, "8BPS");
  psd.insert(psd.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  Be32(psd, 4), Be32(psd, 4), Be16(psd, 8), Be16(psd, 1);
  for (int i = 0; i < 3; ++i) Be32(psd, 2), Be16(psd, 0);
  Be16(psd, 1);
  for (int i = 0; i < 4; ++i) Be16(psd, 3);
  psd.resize(psd.size() + 12, 0x81);
  Bytes ogg = OggPage(0x02, 30);
  const Bytes last = OggPage(0x04, 90);
  ogg.insert(ogg.end(), last.begin(), last.end());
  Bytes sevenZip = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) sevenZip.push_back(static_cast<uint8_t>(i == 0 ? 40 : i == 8 ? 10 : 0));
  const uint32_t crc = static_cast<uint32_t>(crc32(0, sevenZip.data() + 12, 20));
  for (int i = 0; i < 4; ++i) sevenZip[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  Bytes cab;
  Text(cab, "MSCF");
  Le32(cab, 0), Le32(cab, 200), Le32(cab, 0), Le32(cab, 44), Le32(cab, 0);
  cab.insert(cab.end(), {3, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  Bytes mp3;
  for (int i = 0; i < 12; ++i) {
    const size_t from = mp3.size();
    mp3.insert(mp3.end(), {0xFF, 0xE3, 0x20, 0xC0});
    mp3.resize(from + 104, 0);
  }
  const std::vector<FuzzTarget> targets = {
      {kTypePng, png},           {kTypeGif, gif},           {kTypePsd, psd, true},
      {kTypeMidi, MidiFile(2, true)}, {kTypeOgg, ogg},      {kTypeApe, ApeFile(3990), true},
      {kType7z, sevenZip},       {kTypeCab, cab, true},     {kTypeRaf, RafFile(), true},
      {kTypeClass, ClassFile(), true}, {kTypeWma, mp3},     {kTypeRtf, FromText(kRtf), true},
      {kTypeHtml, FromText(kHtml), true}, {kTypeXml, FromText(kXml), true}, {kTypeMht, FromText(kMht), true},
      {kTypeSln, FromText(kSln), true}, {kTypeDsw, FromText(kDsw), true}};
  FuzzCheckers(targets, 300);
}
