// Pictures of every format the imaging kit reads, made once per test program by ImageMagick, the
// codec tools and libtiff (fixture.dng: a 256 x 192 sensor) into a private temporary folder
// (removed at exit). A missing tool sets
// Error(), and the tests that need the pictures fail.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include "Recover/PreviewMakers.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

// A small JPEG of one grey, made by the imaging kit (empty when the kit fails).
inline std::vector<uint8_t> SmallJpeg(uint32_t width, uint32_t height, uint8_t grey) {
  // Every byte of the RGBA buffer, alpha included, is set to grey, so an 8 x 4 picture is 128
  // bytes of one value.
  DecodedImage picture;
  picture.width = width;
  picture.height = height;
  picture.rgba.assign(static_cast<size_t>(width) * height * 4, grey);
  std::vector<uint8_t> jpeg;
  if (!EncodeThumbnailJpeg(picture, jpeg)) jpeg.clear();
  return jpeg;
}

// A DNG of our own: a 16-bit colour-filter-array TIFF with the DNG tags LibRaw needs.
inline std::vector<uint8_t> MakeDng(const std::string& path, uint32_t width, uint32_t height) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // An empty result means the file could not be made; callers test it with empty().
  if (!t) return {};
  static const uint16_t kPatternDim[2] = {2, 2};
  // In the TIFF/EP colour coding 0, 1, 1, 2 is red, green, green, blue over the 2 x 2 repeat, an
  // RGGB sensor.
  static const uint8_t kPattern[4] = {0, 1, 1, 2};
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  static const float kMatrix[9] = {1.2f, -0.3f, -0.1f, -0.2f, 1.1f, 0.1f, 0.0f, 0.2f, 0.8f};
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip holds all rows, so the scanlines must be written in order from y = 0 to height - 1.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(t, TIFFTAG_MAKE, "Unearth");
  TIFFSetField(t, TIFFTAG_MODEL, "Fixture");
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Unearth Fixture");
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, kPatternDim);
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, kPattern);
  TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kMatrix);
  std::vector<uint16_t> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    // The mask makes the values wrap: at x = 3, y = 2 the sample is 768 + 128 = 896, and at x =
    // 256, y = 0 it is 65536 & 0xFFFF = 0.
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint16_t>((x * 256 + y * 64) & 0xFFFF);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
  // The bytes are the finished file read back from disk, so they match what a reader of the file
  // sees.
  return SlurpFile<std::vector<uint8_t>>(path);
}

class PictureFixtures {
 public:
  // The function-local static builds the fixtures on the first call only; its destructor at
  // program exit removes the folder.
  static const PictureFixtures& Get() {
    static PictureFixtures fixtures;
    return fixtures;
  }
  const std::string& Error() const { return error_; }
  // Only joins the path, without checking that the file exists; Bytes of a missing file is empty.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    return SlurpFile<std::vector<uint8_t>>(File(name));
  }
  ~PictureFixtures() {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

 private:
  PictureFixtures() {
    char pattern[] = "/tmp/unearth-pictures-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "cannot make a temporary folder";
      return;
    }
    // An empty dir_ also tells the destructor that there is nothing to remove.
    dir_ = pattern;
    // base.* share one 400 x 300 picture.
    const std::string script =
        "set -e; cd '" + dir_ + "'; C=/usr/bin/convert; "
        "for t in $C pbmtojbg opj_compress; do command -v $t >/dev/null || { echo missing $t; exit 1; }; done; "
        "$C -seed 7 -size 400x300 plasma:fractal -depth 8 base.png; "
        "for f in gif bmp psd tif jp2 mng; do $C base.png base.$f; done; "
        "$C base.png -quality 92 base.jpg; "
        "$C base.png -depth 16 deep.png; "
        "$C base.png -interlace PNG interlaced.png; "
        "$C base.png -resize 64x48 base.ico; "
        "$C base.png -compress lzw lzw.tif; "
        "$C base.png -compress jpeg jpeg.tif; "
        "$C base.png -define tiff:tile-geometry=256x256 tiled.tif; "
        "$C base.png -quality 92 -interlace Plane prog.jpg; "
        "$C base.png -quality 92 -colorspace CMYK cmyk.jpg; "
        "$C base.png -quality 92 -colorspace Gray grey.jpg; "
        "$C base.png -monochrome base.pbm; pbmtojbg base.pbm base.jbg; "
        "$C base.png base.ppm; opj_compress -i base.ppm -o base.j2k >/dev/null; "
        "$C -size 4000x3000 gradient:red-blue wide.jpg; "
        "$C -size 3000x4000 gradient:red-blue tall.jpg; "
        "$C -size 100x50 gradient: small.jpg; "
        "$C -size 1x10000 gradient: thin.png; "
        "$C base.png -thumbnail '118x88!' ref-base.png 2>&1";
    int code = -1;
    // The subshell gathers the script's messages and standard error into out, and code receives
    // its exit status.
    const std::string out = RunShellCommand("( " + script + " ) 2>&1", &code);
    // The DNG is made only after the script succeeds, so an empty error_ means every picture
    // exists.
    if (code != 0) error_ = "picture fixtures failed: " + out;
    else if (MakeDng(File("fixture.dng"), 256, 192).empty()) error_ = "the DNG could not be made";
  }

  std::string dir_;
  std::string error_;
};

// The do/while(0) wrapper lets the macro be used as one statement. ASSERT_TRUE returns from the
// calling function, so the macro belongs directly in a test body.
#define REQUIRE_PICTURES() \
  do {                                                                       \
    ASSERT_TRUE(PictureFixtures::Get().Error().empty()) << PictureFixtures::Get().Error(); \
  } while (0)
