// Inside the imaging kit: the row sink every decoder writes into, the size checks, and the
// decoders of each format. Not for callers outside the kit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Recover/Imaging/Image.h"

namespace imaging {

// The checks every decoder makes as soon as it knows a picture's size, before any pixel buffer.
ImageResult CheckPictureSize(uint64_t width, uint64_t height, const ImageLimits& limits);
inline bool StopRequested(const ImageLimits& limits) {
  return limits.stop && limits.stop->load(std::memory_order_relaxed);
}

// Takes the rows of a source picture, in any order, and gives the picture at the output size:
// the same pixels when the sizes agree, else each output pixel the mean of the source pixels that
// fall into it (area average). Rows never delivered stay black.
class RowSink {
 public:
  // False when the accumulators would pass maxMemory or the output is larger than the source.
  bool Begin(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t outWidth, uint32_t outHeight,
             uint64_t maxMemory);
  // The output size for a source picture of (pictureWidth, pictureHeight) under the limits' box,
  // when it is decoded at (decodedWidth, decodedHeight); then Begin.
  bool BeginFit(uint32_t pictureWidth, uint32_t pictureHeight, uint32_t decodedWidth, uint32_t decodedHeight,
                const ImageLimits& limits);
  uint32_t SourceWidth() const { return sourceWidth_; }
  uint32_t SourceHeight() const { return sourceHeight_; }
  // One source row of SourceWidth() RGBA pixels.
  void PutRow(uint32_t y, const uint8_t* rgba) { PutSpan(y, 0, sourceWidth_, rgba); }
  // Pixels x0 .. x0 + count - 1 of source row y (cut to the row).
  void PutSpan(uint32_t y, uint32_t x0, uint32_t count, const uint8_t* rgba);
  // One channel (0..3) of a source row: SourceWidth() values, `step` bytes apart.
  void PutChannelRow(uint32_t y, uint32_t channel, const uint8_t* values, uint32_t step);
  void Finish(DecodedImage& out, bool grey);

 private:
  uint32_t sourceWidth_ = 0, sourceHeight_ = 0, outWidth_ = 0, outHeight_ = 0;
  bool direct_ = false;
  std::vector<uint8_t> pixels_;      // direct mode
  std::vector<uint64_t> sums_;       // outWidth x outHeight x 4
  std::vector<uint32_t> columnOut_;  // source column -> output column
  std::vector<uint32_t> rowOut_;     // source row -> output row
  std::vector<uint32_t> columnCount_, rowCount_;
};

// Big-endian and little-endian readers over a checked span.
inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint32_t Le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// RGB from inverted CMYK (as Adobe writes it: 0 means full ink) or plain CMYK.
inline void CmykToRgb(uint32_t c, uint32_t m, uint32_t y, uint32_t k, bool inverted, uint8_t* rgb) {
  if (!inverted) {
    c = 255 - c;
    m = 255 - m;
    y = 255 - y;
    k = 255 - k;
  }
  rgb[0] = static_cast<uint8_t>(c * k / 255);
  rgb[1] = static_cast<uint8_t>(m * k / 255);
  rgb[2] = static_cast<uint8_t>(y * k / 255);
}

ImageResult DecodeJpeg(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodePng(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeGif(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeBmp(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeIco(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeTiff(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeJp2(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeJbig(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeMng(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodeRaw(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
ImageResult DecodePsd(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);
// WMF and EMF, drawn in a child process (MetafileDrawer.h) fitted into the box, or at their own
// size (their frame at 96 dpi) within kMetafileMaxSide.
ImageResult DecodeMetafile(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out);

}  // namespace imaging
