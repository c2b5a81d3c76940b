// Our own reader of the merged picture that a Photoshop file (PSD, and the large form PSB) keeps
// after its layers: planar channels, raw or PackBits, 8 or 16 bits. Grey, duotone, indexed, RGB
// and CMYK pictures; alpha and extra channels are not drawn.
#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"

namespace imaging {
namespace {

enum PsdMode : uint32_t { kModeGrey = 1, kModeIndexed = 2, kModeRgb = 3, kModeCmyk = 4, kModeDuotone = 8 };

// PackBits into exactly `want` bytes; false when the source runs out first.
bool UnpackBits(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t want) {
  size_t in = 0, out = 0;
  while (out < want) {
    if (in >= srcLength) return false;
    const int8_t n = static_cast<int8_t>(src[in++]);
    if (n >= 0) {
      const size_t count = static_cast<size_t>(n) + 1;
      if (count > srcLength - in || count > want - out) return false;
      std::memcpy(dst + out, src + in, count);
      in += count, out += count;
    } else if (n != -128) {
      const size_t count = static_cast<size_t>(1 - n);
      if (in >= srcLength || count > want - out) return false;
      std::memset(dst + out, src[in++], count);
      out += count;
    }
  }
  return true;
}

// Skips one length-prefixed section (32-bit length, or 64-bit where `wide`).
bool SkipSection(const uint8_t* bytes, size_t length, size_t& at, bool wide) {
  const size_t field = wide ? 8 : 4;
  if (length - at < field) return false;
  const uint64_t size = wide ? (uint64_t{Be32(bytes + at)} << 32 | Be32(bytes + at + 4)) : Be32(bytes + at);
  at += field;
  if (size > length - at) return false;
  at += static_cast<size_t>(size);
  return true;
}

}  // namespace

ImageResult DecodePsd(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  if (length < 26 || std::memcmp(bytes, "8BPS", 4) != 0) return ImageResult::Fail("not a PSD");
  const uint32_t version = Be16(bytes + 4);
  if (version != 1 && version != 2) return ImageResult::Fail("damaged");
  const bool wide = version == 2;
  const uint32_t channels = Be16(bytes + 12);
  const uint32_t height = Be32(bytes + 14), width = Be32(bytes + 18);
  const uint32_t depth = Be16(bytes + 22), mode = Be16(bytes + 24);
  const ImageResult sized = CheckPictureSize(width, height, limits);
  if (!sized.ok()) return sized;
  if (depth != 8 && depth != 16) return ImageResult::Fail("unsupported depth");
  uint32_t colourChannels = 0;
  switch (mode) {
    case kModeGrey: case kModeDuotone: case kModeIndexed: colourChannels = 1; break;
    case kModeRgb: colourChannels = 3; break;
    case kModeCmyk: colourChannels = 4; break;
    default: return ImageResult::Fail("unsupported colour mode");
  }
  if (channels < colourChannels || channels > 56) return ImageResult::Fail("damaged");

  size_t at = 26;
  // Colour mode data: the palette of an indexed picture (768 bytes: all reds, greens, blues).
  if (length - at < 4) return ImageResult::Fail("damaged");
  const uint32_t modeDataSize = Be32(bytes + at);
  const uint8_t* palette = mode == kModeIndexed && modeDataSize >= 768 && length - at - 4 >= 768 ? bytes + at + 4 : nullptr;
  if (mode == kModeIndexed && !palette) return ImageResult::Fail("damaged");
  if (!SkipSection(bytes, length, at, false) || !SkipSection(bytes, length, at, false) ||
      !SkipSection(bytes, length, at, wide)) {
    return ImageResult::Fail("damaged");
  }
  if (length - at < 2) return ImageResult::Fail("damaged");
  const uint32_t compression = Be16(bytes + at);
  at += 2;
  if (compression > 1) return ImageResult::Fail("unsupported compression");

  const size_t sampleBytes = depth / 8;
  const size_t rowBytes = size_t{width} * sampleBytes;
  const uint64_t rowCount = uint64_t{channels} * height;
  const size_t countBytes = wide ? 4 : 2;
  const uint8_t* counts = nullptr;
  if (compression == 1) {
    if (rowCount * countBytes > length - at) return ImageResult::Fail("damaged");
    counts = bytes + at;
    at += static_cast<size_t>(rowCount * countBytes);
  }

  RowSink sink;
  if (!sink.BeginFit(width, height, width, height, limits)) return ImageResult::Fail("too large");
  std::vector<uint8_t> packed(rowBytes), row(width), rgb(size_t{width} * 3);
  const uint8_t opaque[1] = {255};
  if (mode != kModeCmyk) {
    for (uint32_t y = 0; y < height; ++y) sink.PutChannelRow(y, 3, opaque, 0);
  }
  size_t position = at;
  for (uint32_t c = 0; c < colourChannels; ++c) {
    for (uint32_t y = 0; y < height; ++y) {
      if (StopRequested(limits)) return {kImageStopped, "stopped"};
      const uint64_t index = uint64_t{c} * height + y;
      bool good;
      if (compression == 1) {
        const uint32_t size = wide ? Be32(counts + index * 4) : Be16(counts + index * 2);
        good = size <= length - position && UnpackBits(bytes + position, size, packed.data(), rowBytes);
        position += std::min<size_t>(size, length - position);
      } else {
        good = rowBytes <= length - position;
        if (good) std::memcpy(packed.data(), bytes + position, rowBytes);
        position += std::min<size_t>(rowBytes, length - position);
      }
      // A damaged or cut-short channel ends the picture with what was read.
      if (!good) {
        if (c == 0 && y == 0) return ImageResult::Fail("damaged");
        c = colourChannels;
        break;
      }
      for (uint32_t x = 0; x < width; ++x) row[x] = packed[x * sampleBytes];  // high byte of 16 bits
      if (mode == kModeIndexed) {
        for (uint32_t x = 0; x < width; ++x) {
          rgb[x * 3] = palette[row[x]], rgb[x * 3 + 1] = palette[256 + row[x]], rgb[x * 3 + 2] = palette[512 + row[x]];
        }
        for (uint32_t k = 0; k < 3; ++k) sink.PutChannelRow(y, k, rgb.data() + k, 3);
      } else if (colourChannels == 1) {
        for (uint32_t k = 0; k < 3; ++k) sink.PutChannelRow(y, k, row.data(), 1);
      } else {
        sink.PutChannelRow(y, c, row.data(), 1);  // CMYK's K goes to the alpha slot for now
      }
    }
  }
  sink.Finish(out, colourChannels == 1 && mode != kModeIndexed);
  if (mode == kModeCmyk) {
    // Photoshop keeps CMYK inverted (255 means no ink).
    for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
      uint8_t* p = out.rgba.data() + i;
      CmykToRgb(p[0], p[1], p[2], p[3], true, p);
      p[3] = 255;
    }
  }
  return ImageResult::Ok();
}

}  // namespace imaging
