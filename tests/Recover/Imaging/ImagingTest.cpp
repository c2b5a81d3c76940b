// The imaging kit against pictures made by ImageMagick and the codec tools: every format decodes
// to its size, thumbnails match ImageMagick's, pictures that claim huge sizes are refused before
// anything is allocated, and damaged bytes never crash a decoder.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Recover/Imaging/Image.h"
#include "Recover/Imaging/MemStream.h"
#include "support/FuzzLength.h"
#include "support/PictureFixtures.h"
#include "support/WholeFile.h"

namespace {

ImageResult Decode(const std::vector<uint8_t>& bytes, uint32_t code, DecodedImage& out, uint32_t box = 0) {
  ImageLimits limits;
  limits.fitBox = box;
  return DecodeImage(bytes.data(), bytes.size(), code, limits, out);
}

struct FormatCase {
  const char* file;
  uint32_t code;  // 0: only detected
  uint32_t width, height;
  uint32_t thumbWidth, thumbHeight;
};

const FormatCase kFormats[] = {
    {"base.jpg", kImageJpeg, 400, 300, 118, 88},   {"prog.jpg", kImageJpeg, 400, 300, 118, 88},
    {"cmyk.jpg", kImageJpeg, 400, 300, 118, 88},   {"grey.jpg", kImageJpeg, 400, 300, 118, 88},
    {"base.png", kImagePng, 400, 300, 118, 88},    {"deep.png", kImagePng, 400, 300, 118, 88},
    {"interlaced.png", kImagePng, 400, 300, 118, 88}, {"base.gif", kImageGif, 400, 300, 118, 88},
    {"base.bmp", kImageBmp, 400, 300, 118, 88},    {"base.ico", kImageIco, 64, 48, 64, 48},
    {"base.psd", kImagePsd, 400, 300, 118, 88},    {"base.tif", kImageTiff, 400, 300, 118, 88},
    {"lzw.tif", kImageTiff, 400, 300, 118, 88},    {"jpeg.tif", kImageTiff, 400, 300, 118, 88},
    {"tiled.tif", kImageTiff, 400, 300, 118, 88},  {"base.jp2", 0, 400, 300, 118, 88},
    {"base.j2k", 0, 400, 300, 118, 88},            {"base.mng", 0, 400, 300, 118, 88},
    {"base.jbg", kImageJbig, 400, 300, 118, 88},   {"wide.jpg", kImageJpeg, 4000, 3000, 118, 88},
    {"tall.jpg", kImageJpeg, 3000, 4000, 88, 118}, {"small.jpg", kImageJpeg, 100, 50, 100, 50},
    {"thin.png", kImagePng, 1, 10000, 1, 118},
};

TEST(ImagingKit, EveryFormatDecodesToItsSizeAndShrinksToTheBox) {
  REQUIRE_PICTURES();
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = PictureFixtures::Get().Bytes(c.file);
    ASSERT_FALSE(bytes.empty());
    for (uint32_t code : {uint32_t{0}, c.code}) {
      // JBIG has no signature: only its code finds it.
      if (code == 0 && c.code == kImageJbig) continue;
      DecodedImage image;
      const ImageResult r = Decode(bytes, code, image);
      ASSERT_TRUE(r.ok()) << "code " << code << ": " << r.why;
      EXPECT_EQ(image.width, c.width);
      EXPECT_EQ(image.height, c.height);
      EXPECT_EQ(image.rgba.size(), size_t{image.width} * image.height * 4);
    }
    DecodedImage thumb;
    ASSERT_TRUE(Decode(bytes, c.code, thumb, 118).ok());
    EXPECT_EQ(thumb.width, c.thumbWidth);
    EXPECT_EQ(thumb.height, c.thumbHeight);
  }
}

// Mean absolute difference of two pictures of one size, 0..1.
double MeanAbsoluteError(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
    ++n;
  }
  return sum / n / 255.0;
}

TEST(ImagingKit, ThumbnailsAgreeWithImageMagick) {
  REQUIRE_PICTURES();
  DecodedImage reference;
  ASSERT_TRUE(Decode(PictureFixtures::Get().Bytes("ref-base.png"), kImagePng, reference).ok());
  ASSERT_EQ(reference.width, 118u);
  for (const char* file : {"base.jpg", "prog.jpg", "cmyk.jpg", "base.png", "base.bmp", "base.psd", "tiled.tif",
                           "jpeg.tif", "base.jp2", "base.mng", "base.gif"}) {
    SCOPED_TRACE(file);
    DecodedImage thumb;
    ASSERT_TRUE(Decode(PictureFixtures::Get().Bytes(file), 0, thumb, 118).ok());
    ASSERT_EQ(thumb.width, reference.width);
    ASSERT_EQ(thumb.height, reference.height);
    EXPECT_LE(MeanAbsoluteError(thumb, reference), 0.03);
  }
}

TEST(ImagingKit, FitKeepsTheAspectAndAtLeastOnePixel) {
  struct Case {
    uint32_t w, h, ow, oh;
  } cases[] = {{4000, 3000, 118, 88}, {3000, 4000, 88, 118}, {100, 50, 100, 50}, {118, 118, 118, 118},
               {1, 10000, 1, 118},    {10000, 1, 118, 1},    {20000, 100, 118, 1}, {119, 1, 118, 1}};
  for (const Case& c : cases) {
    uint32_t w = 0, h = 0;
    FitThumbnailSize(c.w, c.h, 118, w, h);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
  }
}

// A JPEG whose frame header claims 65500 x 65500.
std::vector<uint8_t> JpegBomb(std::vector<uint8_t> jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = 0xFF, jpeg[i + 6] = 0xDC, jpeg[i + 7] = 0xFF, jpeg[i + 8] = 0xDC;
      return jpeg;
    }
  }
  return {};
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

// A PNG of width x height whose data holds 64 zero rows (small on disk, huge in memory).
std::vector<uint8_t> PngBomb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  for (uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<uint8_t>(v >> s));
  }
  header.insert(header.end(), {8, 2, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  std::vector<uint8_t> rows((size_t{width} * 3 + 1) * 64, 0);
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::vector<uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 9);
  packed.resize(packedSize);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});
  return png;
}

TEST(ImagingKit, PicturesClaimingHugeSizesAreRefused) {
  REQUIRE_PICTURES();
  std::vector<uint8_t> bmp = PictureFixtures::Get().Bytes("base.bmp");
  bmp[18] = 0xFF, bmp[19] = 0xFF, bmp[20] = 0, bmp[21] = 0;  // width 65535
  bmp[22] = 0xFF, bmp[23] = 0xFF, bmp[24] = 0, bmp[25] = 0;  // height 65535
  std::vector<uint8_t> psd = PictureFixtures::Get().Bytes("base.psd");
  psd[14] = 0, psd[15] = 0, psd[16] = 0xFF, psd[17] = 0xFF;  // height 65535
  psd[18] = 0, psd[19] = 0, psd[20] = 0xFF, psd[21] = 0xFF;  // width 65535
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } bombs[] = {
      {"jpeg 65500 square", JpegBomb(PictureFixtures::Get().Bytes("small.jpg"))},
      {"png 100000 square", PngBomb(100000, 100000)},
      {"png 20000 square", PngBomb(20000, 20000)},
      {"bmp 65535 square", bmp},
      {"psd 65535 square", psd},
  };
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    ASSERT_FALSE(bomb.bytes.empty());
    for (uint32_t box : {0u, 118u}) {
      DecodedImage image;
      const ImageResult r = Decode(bomb.bytes, 0, image, box);
      EXPECT_EQ(r.status, kImageFailed);
      EXPECT_TRUE(image.rgba.empty());
    }
  }
}

TEST(ImagingKit, AMetafileCutInItsHeaderAndUnknownBytesGiveNoPicture) {
  const std::vector<uint8_t> wmf = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0};
  DecodedImage image;
  EXPECT_EQ(Decode(wmf, kImageMetafile, image).status, kImageFailed);
  EXPECT_EQ(Decode(std::vector<uint8_t>(100, 0x41), 0, image).status, kImageFailed);
  EXPECT_EQ(Decode({}, 0, image).status, kImageFailed);
}

TEST(ImagingKit, AStopRequestEndsTheDecode) {
  REQUIRE_PICTURES();
  std::atomic<bool> stop{true};
  ImageLimits limits;
  limits.stop = &stop;
  for (const char* file : {"wide.jpg", "base.png", "base.gif", "base.bmp", "base.psd", "base.tif"}) {
    const std::vector<uint8_t> bytes = PictureFixtures::Get().Bytes(file);
    DecodedImage image;
    EXPECT_EQ(DecodeImage(bytes.data(), bytes.size(), 0, limits, image).status, kImageStopped) << file;
  }
}

TEST(ImagingKit, JpegEncodingKeepsGreyPicturesGrey) {
  DecodedImage grey{4, 2, false, std::vector<uint8_t>(4 * 2 * 4, 0)};
  for (size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i] = grey.rgba[i + 1] = grey.rgba[i + 2] = 90, grey.rgba[i + 3] = 255;
  DecodedImage colour = grey;
  colour.rgba[0] = 200;
  for (const auto& [image, components] : {std::pair{grey, 1}, std::pair{colour, 3}}) {
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(EncodeJpeg(image, 75, jpeg));
    DecodedImage back;
    ASSERT_TRUE(Decode(jpeg, kImageJpeg, back).ok());
    EXPECT_EQ(back.width, 4u);
    EXPECT_EQ(back.grey, components == 1);
  }
}

// A JPEG whose data ends early, or whose scan meets a marker before its blocks end, decodes with
// libjpeg's grey in place of what could not be read, and says that it is damaged, at its size and
// as a thumbnail. Bytes between two markers before the scan, which libjpeg also warns of, take
// nothing from the picture: it is whole.
TEST(ImagingKit, AJpegDrawnInPartSaysItIsDamaged) {
  REQUIRE_PICTURES();
  for (const char* file : {"base.jpg", "prog.jpg"}) {
    const std::vector<uint8_t> whole = PictureFixtures::Get().Bytes(file);
    const uint8_t sosMarker[] = {0xFF, 0xDA};
    const auto sos = std::search(whole.begin(), whole.end(), std::begin(sosMarker), std::end(sosMarker));
    ASSERT_NE(sos, whole.end()) << file;
    const size_t scan = static_cast<size_t>(sos - whole.begin());
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 6 / 10));
    std::vector<uint8_t> ended = whole;  // an end marker in the middle of the first scan's data
    const size_t middle = scan + (whole.size() - scan) / 4;
    ended[middle] = 0xFF;
    ended[middle + 1] = 0xD9;
    std::vector<uint8_t> extraneous = whole;
    extraneous.insert(extraneous.begin() + static_cast<std::ptrdiff_t>(scan), {0x00, 0x11, 0x22});
    const struct {
      const char* what;
      const std::vector<uint8_t>& bytes;
      bool damaged;
    } cases[] = {{"whole", whole, false}, {"cut short", cut, true}, {"ended in its scan", ended, true},
                 {"bytes before its scan", extraneous, false}};
    for (const auto& c : cases) {
      for (const uint32_t box : {0u, 118u}) {
        SCOPED_TRACE(std::string(file) + ", " + c.what + (box != 0 ? ", thumbnail" : ""));
        DecodedImage image;
        ASSERT_TRUE(Decode(c.bytes, kImageJpeg, image, box).ok());
        EXPECT_EQ(image.width, box != 0 ? 118u : 400u);
        EXPECT_EQ(image.damaged, c.damaged);
      }
    }
  }
}

// Damaged pictures: cut short and with bytes changed. Each must decode or fail, never crash (the
// sanitizer builds catch reads out of bounds). Each round damages every picture once, whole or cut
// short, decoded at its size or to a thumbnail's box: the two brief rounds of the test suite give
// both of each, six by hand (UNEARTH_FUZZ_SECONDS).
TEST(ImagingKit, DamagedPicturesNeverCrash) {
  REQUIRE_PICTURES();
  const FuzzLength length(2, 6);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  uint64_t runs = 0;
  for (uint64_t round = 0; length.More(round); ++round) {
    const bool cut = round % 2 == 1;
    const uint32_t box = round % 4 == 0 || round % 4 == 3 ? 118 : 0;
    for (const FormatCase& c : kFormats) {
      std::vector<uint8_t> bytes = PictureFixtures::Get().Bytes(c.file);
      if (bytes.size() > 1000000) continue;
      std::vector<uint8_t> damaged = bytes;
      if (cut) damaged.resize(next() % damaged.size());
      const int flips = 1 + static_cast<int>(next() % 16);
      for (int i = 0; i < flips && !damaged.empty(); ++i) {
        // Mostly the header, where sizes and offsets live.
        const size_t span = i % 2 ? damaged.size() : std::min<size_t>(damaged.size(), 256);
        damaged[next() % span] = static_cast<uint8_t>(next());
      }
      for (uint32_t code : {uint32_t{0}, c.code}) {
        DecodedImage image;
        const ImageResult r = Decode(damaged, code, image, box);
        if (r.ok()) {
          EXPECT_EQ(image.rgba.size(), size_t{image.width} * image.height * 4);
        }
        ++runs;
      }
    }
  }
  RecordProperty("decodes", std::to_string(runs));
}

TEST(ImagingKit, CameraRawFromItsSensorData) {
  REQUIRE_PICTURES();
  const std::string path = PictureFixtures::Get().File("fixture.dng");
  const std::vector<uint8_t> dng = PictureFixtures::Get().Bytes("fixture.dng");
  ASSERT_FALSE(dng.empty());
  // LibRaw's own tool sees the same camera and size.
  const std::string identify = RunShellCommand("raw-identify -v '" + path + "' 2>&1");
  EXPECT_NE(identify.find("Unearth"), std::string::npos) << identify;
  EXPECT_NE(identify.find("Image size:   256 x 192"), std::string::npos) << identify;
  // By code, and detected (a TIFF that libtiff cannot draw): developed at half size.
  for (uint32_t code : {uint32_t{kImageRaw}, uint32_t{0}}) {
    DecodedImage image;
    const ImageResult r = Decode(dng, code, image);
    ASSERT_TRUE(r.ok()) << r.why;
    EXPECT_EQ(image.width, 128u);
    EXPECT_EQ(image.height, 96u);
    DecodedImage thumb;
    ASSERT_TRUE(Decode(dng, code, thumb, 118).ok());
    EXPECT_EQ(thumb.width, 118u);
    EXPECT_EQ(thumb.height, 88u);
  }
}

TEST(MemStream, ReadsSeeksAndCopiesWithinTheBlock) {
  uint8_t block[100];
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);
  MemStream stream(block, sizeof block);
  uint8_t out[32] = {};
  uint64_t n = 0, position = 0;
  ASSERT_EQ(stream.Seek(-10, SeekOrigin::kEnd, &position), StreamResult::kOk);
  EXPECT_EQ(position, 90u);
  ASSERT_EQ(stream.Read(out, 20, &n), StreamResult::kOk);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(out[0], 90);
  EXPECT_EQ(stream.Read(out, 20, &n), StreamResult::kOk);
  EXPECT_EQ(n, 0u);
  // Past the end reads nothing (not size - position wrapped around).
  ASSERT_EQ(stream.Seek(50, SeekOrigin::kEnd, &position), StreamResult::kOk);
  EXPECT_EQ(stream.Read(out, 20, &n), StreamResult::kOk);
  EXPECT_EQ(n, 0u);
  // Below 0 is refused and the position kept.
  stream.Seek(5, SeekOrigin::kSet, nullptr);
  EXPECT_EQ(stream.Seek(-1, SeekOrigin::kSet, &position), StreamResult::kInvalidSeek);
  EXPECT_EQ(stream.Seek(-6, SeekOrigin::kCurrent, &position), StreamResult::kInvalidSeek);
  EXPECT_EQ(stream.Position(), 5u);
  ASSERT_EQ(stream.Read(out, 10, &n), StreamResult::kOk);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(stream.Position(), 15u);
  EXPECT_EQ(stream.Read(nullptr, 1, &n), StreamResult::kInvalidPointer);
}

}  // namespace
