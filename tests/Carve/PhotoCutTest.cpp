// Photos and PNG pictures whose own bytes break off where another file begins: real files made by
// ImageMagick (a baseline JPEG with an EXIF thumbnail put in by exiftool, a progressive one, PNGs)
// laid into byte images as a card whose folders are gone holds them (a file's first clusters and then
// another whole file, a file with another written over its middle). The checkers must size each
// whole file exactly, cut a broken one at its last own byte and say so, and the formats' inner-start
// checks must tell a file's own parts (a thumbnail, a chunk whose CRC holds) from a file written
// into it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCluster = 4096;
constexpr size_t kBlockBytes = 16384 * 512;  // the deep scan's first look: one 8 MiB chunk

struct Pictures {
  Bytes exifJpeg;  // baseline, 640x480, with a 160x120 EXIF thumbnail
  Bytes progressive;
  Bytes smallJpeg;
  Bytes png;       // 32 KiB IDAT chunks
  Bytes smallPng;
};

// Made once per run, in a scratch folder; empty when the tools are missing.
const Pictures& MadePictures() {
  static const Pictures pictures = [] {
    Pictures p;
    if (access("/usr/bin/convert", X_OK) != 0 || access("/usr/bin/exiftool", X_OK) != 0) return p;
    ScratchFolder dir;
    int code = -1;
    RunShellCommand("set -e; cd '" + dir.Path().string() +
                        "'; C=/usr/bin/convert; "
                        "$C -size 640x480 plasma:fractal -seed 5 -quality 90 exif.jpg; "
                        "$C -size 160x120 plasma:fractal -seed 6 -quality 80 thumb.jpg; "
                        "exiftool -q -overwrite_original -Make=TestCam -Model=T1 '-ThumbnailImage<=thumb.jpg' exif.jpg; "
                        "$C -size 300x200 plasma:fractal -seed 7 -interlace Plane -quality 85 prog.jpg; "
                        "$C -size 200x150 gradient:red-blue -quality 80 small.jpg; "
                        "$C -size 200x150 plasma:fractal -seed 9 pic.png; "
                        "$C -size 40x30 plasma:fractal -seed 10 small.png",
                    &code);
    if (code != 0) return p;
    const auto read = [&](const char* name) { return SlurpFile<Bytes>(dir.Path() / name); };
    p = {read("exif.jpg"), read("prog.jpg"), read("small.jpg"), read("pic.png"), read("small.png")};
    return p;
  }();
  return pictures;
}

// Writes `file` over `image` at byte `at`, growing it as needed.
void Lay(Bytes& image, size_t at, const Bytes& file, size_t from = 0, size_t count = SIZE_MAX) {
  count = std::min(count, file.size() - from);
  if (image.size() < at + count) image.resize(at + count, 0);
  std::memcpy(image.data() + at, file.data() + from, count);
}

size_t RoundUp(size_t n) { return (n + kCluster - 1) / kCluster * kCluster; }

struct Checked {
  uint32_t result = 0;
  uint64_t size = 0;
  bool cut = false;
};

// The checker of `type` on the file at byte `at` of the image, as the deep scan's first look calls it.
Checked Check(const Bytes& image, size_t at, uint32_t type) {
  Bytes block(std::max(kBlockBytes, RoundUp(image.size())), 0);
  std::memcpy(block.data(), image.data(), image.size());
  CarveItem item;
  item.type = type;
  item.start = at / 512;
  Checked out;
  out.result = ParseFileByType(block.data(), static_cast<uint32_t>(block.size()), item, 0);
  out.size = item.size;
  out.cut = item.cut;
  if (item.extra) FreeMem(item.extra);
  return out;
}

// Where a JPEG's first scan's entropy-coded data begins, and where its APP1 segment ends.
struct JpegLayout {
  size_t dataAt = 0;
  size_t app1End = 0;
};
JpegLayout LayoutOf(const Bytes& jpeg) {
  JpegLayout layout;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t code = jpeg[at + 1];
    const size_t next = at + 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    if (code == 0xE1) layout.app1End = next;
    if (code == 0xDA) {
      layout.dataAt = next;
      break;
    }
    at = next;
  }
  return layout;
}

// The chunk boundaries of a PNG: the offset after each chunk.
std::vector<size_t> ChunkEnds(const Bytes& png) {
  std::vector<size_t> ends;
  for (size_t at = 8; at + 12 <= png.size();) {
    at += 12 + (size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3]);
    ends.push_back(at);
  }
  return ends;
}
// The end of the last chunk that ends at or before `at`.
size_t LastChunkEndBefore(const Bytes& png, size_t at) {
  size_t last = 0;
  for (size_t end : ChunkEnds(png)) {
    if (end <= at) last = end;
  }
  return last;
}

class PhotoCut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitTypeNames();
    RegisterFileCheckers();
  }
  void SetUp() override {
    if (MadePictures().png.empty()) GTEST_SKIP() << "ImageMagick (/usr/bin/convert) or exiftool missing";
  }
};

// The normal start-up registration installs the inner-start checks with the checkers.
TEST_F(PhotoCut, StartUpInstallsTheInnerStartChecks) {
  EXPECT_EQ(CarvedInnerStartCheckOf(kTypeJpeg), &JpegInnerStart);
  EXPECT_EQ(CarvedInnerStartCheckOf(kTypePng), &PngInnerStart);
}

TEST_F(PhotoCut, EachFileWholeOrCutAtItsLastOwnByte) {
  const Pictures& p = MadePictures();
  const JpegLayout exif = LayoutOf(p.exifJpeg);
  ASSERT_GT(exif.dataAt, 0u);
  ASSERT_GT(exif.app1End, 1024u);  // the thumbnail makes APP1 span sectors
  ASSERT_GT(p.exifJpeg.size(), 4 * kCluster);

  // A JPEG's first 40 % (whole clusters), another whole JPEG, then the first one's rest.
  const size_t head = p.exifJpeg.size() * 2 / 5 / kCluster * kCluster;
  Bytes aroundJpeg;
  Lay(aroundJpeg, 0, p.exifJpeg, 0, head);
  Lay(aroundJpeg, head, p.progressive);
  const size_t rest = RoundUp(head + p.progressive.size());
  Lay(aroundJpeg, rest, p.exifJpeg, head);
  // A progressive JPEG's first cluster, then a baseline one.
  Bytes progressiveHead;
  Lay(progressiveHead, 0, p.progressive, 0, kCluster);
  Lay(progressiveHead, kCluster, p.smallJpeg);
  // A PNG written over a JPEG's middle.
  const size_t middle = RoundUp(exif.dataAt) + kCluster;
  Bytes pngOverJpeg = p.exifJpeg;
  Lay(pngOverJpeg, middle, p.smallPng);
  ASSERT_LT(middle + p.smallPng.size(), p.exifJpeg.size());
  // A JPEG whose first scan's header is followed at once by another photo: nothing to show.
  Bytes noScanData;
  Lay(noScanData, 0, p.exifJpeg, 0, exif.dataAt);
  Lay(noScanData, exif.dataAt, p.smallJpeg);
  // A PNG with one cluster in its second IDAT chunk overwritten by a JPEG's bytes.
  const size_t spoiled = 10 * kCluster;
  Bytes spoiledPng = p.png;
  Lay(spoiledPng, spoiled, p.exifJpeg, exif.dataAt, kCluster);
  const size_t lastGood = LastChunkEndBefore(p.png, spoiled);
  ASSERT_GT(lastGood, 33u);
  // A PNG's first cluster, then a JPEG.
  Bytes pngHead;
  Lay(pngHead, 0, p.png, 0, kCluster);
  Lay(pngHead, kCluster, p.smallJpeg);
  const size_t pngHeadGood = LastChunkEndBefore(p.png, kCluster);
  // A PNG of which only the signature and IHDR are left.
  Bytes ihdrOnly(p.png.begin(), p.png.begin() + 33);
  ihdrOnly.resize(kCluster, 0);
  Bytes noIhdr = ihdrOnly;
  noIhdr[20] ^= 1;

  struct Row {
    const char* name;
    const Bytes& image;
    size_t at;
    uint32_t type;
    uint32_t result;
    uint64_t sizeFrom, sizeTo;  // the size lies in [sizeFrom, sizeTo]
    bool cut;
  };
  const Row rows[] = {
      {"JPEG with an EXIF thumbnail, whole", p.exifJpeg, 0, kTypeJpeg, kCarveSizeKnown, p.exifJpeg.size(),
       p.exifJpeg.size(), false},
      {"progressive JPEG, whole", p.progressive, 0, kTypeJpeg, kCarveSizeKnown, p.progressive.size(),
       p.progressive.size(), false},
      {"JPEG head before another JPEG: cut at the other's start", aroundJpeg, 0, kTypeJpeg, kCarveSizeKnown, head, head,
       true},
      {"the JPEG inside: whole", aroundJpeg, head, kTypeJpeg, kCarveSizeKnown, p.progressive.size(),
       p.progressive.size(), false},
      {"progressive JPEG head before another JPEG", progressiveHead, 0, kTypeJpeg, kCarveSizeKnown, kCluster, kCluster,
       true},
      {"the baseline JPEG after it: whole", progressiveHead, kCluster, kTypeJpeg, kCarveSizeKnown, p.smallJpeg.size(),
       p.smallJpeg.size(), false},
      {"JPEG with a PNG over its middle: cut inside the PNG", pngOverJpeg, 0, kTypeJpeg, kCarveSizeKnown, middle,
       middle + p.smallPng.size() - 1, true},
      {"the PNG over it: whole", pngOverJpeg, middle, kTypePng, kCarveSizeKnown, p.smallPng.size(), p.smallPng.size(),
       false},
      {"JPEG broken before its first scan's data: not carved", noScanData, 0, kTypeJpeg, kCarveFailed, 0, 0, false},
      {"PNG, whole", p.png, 0, kTypePng, kCarveSizeKnown, p.png.size(), p.png.size(), false},
      {"PNG with a cluster overwritten: cut at its last good chunk", spoiledPng, 0, kTypePng, kCarveSizeKnown, lastGood,
       lastGood, true},
      {"PNG head before a JPEG: cut at its last whole chunk", pngHead, 0, kTypePng, kCarveSizeKnown, pngHeadGood,
       pngHeadGood, true},
      {"the JPEG after it: whole", pngHead, kCluster, kTypeJpeg, kCarveSizeKnown, p.smallJpeg.size(),
       p.smallJpeg.size(), false},
      {"PNG of which only IHDR is left: cut after it", ihdrOnly, 0, kTypePng, kCarveSizeKnown, 33, 33, true},
      {"PNG whose IHDR is spoiled: not carved", noIhdr, 0, kTypePng, kCarveFailed, 0, 0, false},
  };
  for (const Row& row : rows) {
    const Checked c = Check(row.image, row.at, row.type);
    EXPECT_EQ(c.result, row.result) << row.name;
    if (row.result != kCarveSizeKnown) continue;
    EXPECT_GE(c.size, row.sizeFrom) << row.name;
    EXPECT_LE(c.size, row.sizeTo) << row.name;
    EXPECT_EQ(c.cut, row.cut) << row.name;
  }
}

// The inner-start checks read the outer file back from a device (an image file here): a start in a
// JPEG's segments before its scan is its own, one in its entropy-coded data is not and cuts it; a
// start in a PNG chunk whose CRC holds is the PNG's own, one in a spoiled chunk cuts it.
TEST_F(PhotoCut, InnerStartsReadFromTheDevice) {
  const Pictures& p = MadePictures();
  const JpegLayout exif = LayoutOf(p.exifJpeg);
  // The image: a whole JPEG, a whole PNG, a PNG with a JPEG cluster over its second IDAT chunk, a
  // JPEG with a PNG over its middle, each on a cluster.
  Bytes image;
  const size_t jpegAt = 0;
  Lay(image, jpegAt, p.exifJpeg);
  const size_t pngAt = RoundUp(image.size());
  Lay(image, pngAt, p.png);
  const size_t spoiledAt = RoundUp(image.size());
  Lay(image, spoiledAt, p.png);
  Lay(image, spoiledAt + 10 * kCluster, p.exifJpeg, exif.dataAt, kCluster);
  const size_t coveredAt = RoundUp(image.size());
  const size_t middle = RoundUp(exif.dataAt) + kCluster;
  Lay(image, coveredAt, p.exifJpeg);
  Lay(image, coveredAt + middle, p.smallPng);
  image.resize(RoundUp(image.size()), 0);
  ScratchFolder dir;
  const std::string path = (dir.Path() / "card.img").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  OwnedDiskHandle device;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path), device.Get()));

  const auto hitAt = [](size_t byte, uint32_t type) {
    ScanHit hit;
    hit.type = static_cast<uint8_t>(type);
    hit.start = byte / 512;
    return hit;
  };
  const uint64_t jpegSize = p.exifJpeg.size();
  const uint64_t pngSize = p.png.size();
  struct Row {
    const char* name;
    CarvedInnerStartCheck check;
    size_t outerAt;
    uint64_t outerSize;
    size_t innerAt;  // from the outer's start
    uint32_t innerType;
    InnerStart expected;
  };
  const Row rows[] = {
      {"JPEG: a start in APP1 (the thumbnail's segment)", JpegInnerStart, jpegAt, jpegSize, 512, kTypeJpeg,
       InnerStart::kOwn},
      {"JPEG: a start in the entropy-coded data", JpegInnerStart, jpegAt, jpegSize, RoundUp(exif.dataAt), kTypeJpeg,
       InnerStart::kForeignCut},
      {"JPEG: the PNG over its middle", JpegInnerStart, coveredAt, jpegSize, middle, kTypePng, InnerStart::kForeignCut},
      {"PNG: a start in a whole IDAT chunk", PngInnerStart, pngAt, pngSize, 10 * kCluster, kTypeJpeg, InnerStart::kOwn},
      {"PNG: a start in its first chunks", PngInnerStart, spoiledAt, pngSize, kCluster, kTypeJpeg, InnerStart::kOwn},
      {"PNG: the JPEG cluster over its IDAT", PngInnerStart, spoiledAt, pngSize, 10 * kCluster, kTypeJpeg,
       InnerStart::kForeignCut},
      {"PNG: a start past its IEND", PngInnerStart, pngAt, RoundUp(pngSize) + kCluster, RoundUp(pngSize), kTypeJpeg,
       InnerStart::kForeignCut},
  };
  for (const Row& row : rows) {
    const ScanHit inner = hitAt(row.outerAt + row.innerAt, row.innerType);
    EXPECT_EQ(row.check(device.Get(), row.outerAt / 512, row.outerSize, inner), row.expected) << row.name;
  }
  // A device that cannot give the outer file's bytes answers foreign, not own.
  EXPECT_EQ(JpegInnerStart(device.Get(), image.size() / 512 + 100, jpegSize, hitAt(image.size() + 100 * 512 + 4096, kTypePng)),
            InnerStart::kForeign);
}

}  // namespace
