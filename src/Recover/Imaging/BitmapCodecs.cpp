// Our own readers of Windows bitmaps (BMP), icons and cursors (ICO, CUR) and animated cursors
// (ANI: the first icon). Every field is checked against the bytes there are before it is used.
#include <cstring>
#include <vector>

#include "Recover/Imaging/ImageCodecs.h"

namespace imaging {
namespace {

// Compression codes of the info header: uncompressed, colour masks, and colour masks with alpha;
// ReadDibHeader refuses every other code as a compressed bitmap.
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3, kBiAlphaBitfields = 6;

// What ReadDibHeader reads and RowToRgba needs: the picture's size, its row order, the colour
// masks used at 16 and 32 bits, and the palette.
struct DibLayout {
  uint32_t width = 0, height = 0, bitCount = 0;
  bool topDown = false;
  uint32_t masks[4] = {};  // R, G, B, A for 16 and 32 bits
  bool useMasks = false;
  // Palette colours are kept as R, G, B, 255, turned from the file's B, G, R order; paletteCount
  // can be below 2^bitCount when the bytes run out.
  uint8_t palette[256][4] = {};
  uint32_t paletteCount = 0;
};

// Counts the zero bits below the mask's lowest set bit, so 0x03E0 gives 5; a zero mask gives 0.
uint32_t MaskShift(uint32_t mask) {
  uint32_t s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}
// Scales the masked field to 0..255 by its own maximum: for mask 0x03E0 the maximum is 31, so a
// field of 31 gives 255 and 16 gives 131; a zero mask returns 0 before any division.
uint8_t MaskValue(uint32_t pixel, uint32_t mask) {
  if (!mask) return 0;
  const uint32_t shift = MaskShift(mask);
  const uint32_t max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255u / max);
}

// The info header at dib[0..]: sizes, depth, masks and palette. The header of an icon's image
// counts the AND mask's rows in its height.
ImageResult ReadDibHeader(const uint8_t* dib, size_t length, bool icon, DibLayout& d, size_t& headerBytes) {
  // Twelve bytes is the shortest header there is, the one with 16-bit sizes.
  if (length < 12) return ImageResult::Fail("damaged");
  const uint32_t size = Le32(dib);
  uint32_t compression = kBiRgb, colorsUsed = 0, paletteEntry = 4;
  int64_t width = 0, height = 0;
  // The 12-byte header has unsigned 16-bit sizes, no compression or colour-count fields, and
  // 3-byte palette entries.
  if (size == 12) {
    width = Le16(dib + 4);
    height = Le16(dib + 6);
    d.bitCount = Le16(dib + 10);
    paletteEntry = 3;
  } else if (size >= 40 && size <= length) {
    width = static_cast<int32_t>(Le32(dib + 4));
    height = static_cast<int32_t>(Le32(dib + 8));
    d.bitCount = Le16(dib + 14);
    compression = Le32(dib + 16);
    colorsUsed = Le32(dib + 32);
  } else {
    return ImageResult::Fail("damaged");
  }
  // A negative height marks rows stored top-down; a zero height or a width that is not positive is
  // refused.
  if (width <= 0 || height == 0) return ImageResult::Fail("damaged");
  d.topDown = height < 0;
  if (height < 0) height = -height;
  // An icon's height counts the colour rows and the AND mask's rows together, so a header height
  // of 64 gives 32 picture rows.
  if (icon) height /= 2;
  d.width = static_cast<uint32_t>(width);
  d.height = static_cast<uint32_t>(height);
  headerBytes = size;
  if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
    if (d.bitCount != 16 && d.bitCount != 32) return ImageResult::Fail("damaged");
    const uint32_t maskCount = compression == kBiAlphaBitfields ? 4 : 3;
    // Masks follow a 40-byte header, or sit inside a longer one.
    const size_t maskAt = 40;
    // The masks are read at offset 40 in both cases: just after a 40-byte header, or in the mask
    // fields of a longer one.
    if (length < maskAt + 4 * maskCount) return ImageResult::Fail("damaged");
    for (uint32_t i = 0; i < maskCount; ++i) d.masks[i] = Le32(dib + maskAt + 4 * i);
    // A header of 56 bytes or more carries an alpha mask at offset 52, which is read even when the
    // compression code names only three masks.
    if (size >= 56) d.masks[3] = Le32(dib + 52);
    // Only after a 40-byte header do the masks lie outside the header, so only then are they
    // counted in the bytes before the palette or pixels.
    if (size == 40) headerBytes += 4 * maskCount;
    d.useMasks = true;
  } else if (compression != kBiRgb) {
    return ImageResult::Fail("compressed bitmap");
  }
  switch (d.bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return ImageResult::Fail("damaged");
  }
  // A 16-bit picture without masks is read as 5-5-5: bits 14..10 red, 9..5 green and 4..0 blue.
  if (d.bitCount == 16 && !d.useMasks) {
    d.masks[0] = 0x7C00, d.masks[1] = 0x03E0, d.masks[2] = 0x001F;
    d.useMasks = true;
  }
  if (headerBytes > length) return ImageResult::Fail("damaged");
  if (d.bitCount <= 8) {
    const uint32_t most = 1u << d.bitCount;
    // A colour count of 0, or one at or above 2^bitCount, means the full palette: an 8-bit header
    // that says 300 colours gets 256.
    d.paletteCount = colorsUsed && colorsUsed < most ? colorsUsed : most;
    // The palette is cut to the whole entries that fit: with 100 bytes left and 4-byte entries, 25
    // colours are read.
    if (length - headerBytes < uint64_t{d.paletteCount} * paletteEntry) {
      d.paletteCount = static_cast<uint32_t>((length - headerBytes) / paletteEntry);
    }
    for (uint32_t i = 0; i < d.paletteCount; ++i) {
      const uint8_t* p = dib + headerBytes + size_t{i} * paletteEntry;
      d.palette[i][0] = p[2], d.palette[i][1] = p[1], d.palette[i][2] = p[0], d.palette[i][3] = 255;
    }
    // headerBytes then points past the palette, where the pixels start when the DIB carries them
    // itself.
    headerBytes += size_t{d.paletteCount} * paletteEntry;
  }
  return ImageResult::Ok();
}

// Converts one stored row to RGBA; grey stays true only while every pixel so far has equal red,
// green and blue.
void RowToRgba(const DibLayout& d, const uint8_t* row, uint8_t* rgba, bool& grey) {
  for (uint32_t x = 0; x < d.width; ++x) {
    uint8_t* q = rgba + size_t{x} * 4;
    q[3] = 255;
    if (d.bitCount <= 8) {
      // Packed pixels fill each byte from its high bits: at 4 bits, x = 3 gives perByte 2 and
      // shift 0, which is the low nibble of byte 1.
      const uint32_t perByte = 8 / d.bitCount;
      const uint32_t shift = (perByte - 1 - x % perByte) * d.bitCount;
      const uint32_t index = (row[x / perByte] >> shift) & ((1u << d.bitCount) - 1);
      // An index past the palette's read entries is drawn black.
      if (index < d.paletteCount) std::memcpy(q, d.palette[index], 3);
      else q[0] = q[1] = q[2] = 0;
    } else if (d.bitCount == 24) {
      // 24-bit pixels are stored B, G, R.
      q[0] = row[x * 3 + 2], q[1] = row[x * 3 + 1], q[2] = row[x * 3];
    } else {
      const uint32_t pixel = d.bitCount == 16 ? Le16(row + x * 2) : Le32(row + x * 4);
      if (d.useMasks) {
        q[0] = MaskValue(pixel, d.masks[0]), q[1] = MaskValue(pixel, d.masks[1]), q[2] = MaskValue(pixel, d.masks[2]);
        // Alpha comes from the pixel only when an alpha mask was given; otherwise it stays 255.
        if (d.masks[3]) q[3] = MaskValue(pixel, d.masks[3]);
      } else {
        // Without masks, a 32-bit pixel's low three bytes are read as B, G, R, and its top byte is
        // ignored.
        q[0] = static_cast<uint8_t>(pixel >> 16), q[1] = static_cast<uint8_t>(pixel >> 8), q[2] = static_cast<uint8_t>(pixel);
      }
    }
    grey = grey && q[0] == q[1] && q[1] == q[2];
  }
}

// The pixel rows of a DIB (and, for an icon, the AND mask after them) from `pixels`.
ImageResult DecodeDib(const uint8_t* dib, size_t dibLength, const uint8_t* pixels, size_t pixelLength, bool icon,
                      const ImageLimits& limits, DecodedImage& out) {
  DibLayout d;
  size_t headerBytes = 0;
  ImageResult r = ReadDibHeader(dib, dibLength, icon, d, headerBytes);
  if (!r.ok()) return r;
  r = CheckPictureSize(d.width, d.height, limits);
  if (!r.ok()) return r;
  // An icon's DIB is passed without a separate pixel pointer, so its pixels are taken from just
  // after its header and palette.
  if (!pixels) {
    if (headerBytes > dibLength) return ImageResult::Fail("damaged");
    pixels = dib + headerBytes;
    pixelLength = dibLength - headerBytes;
  }
  // Each row is padded to a multiple of 4 bytes: width 10 at 24 bits is 240 bits, (240 + 31) / 32
  // = 8 words, so 32 bytes.
  const uint64_t stride = (uint64_t{d.width} * d.bitCount + 31) / 32 * 4;
  // The AND mask holds 1 bit per pixel and is padded the same way: width 10 needs 4 bytes per row.
  const uint64_t maskStride = (uint64_t{d.width} + 31) / 32 * 4;
  // Only whole rows that are present are drawn, so a truncated picture keeps the rows it has.
  const uint64_t rowsThere = pixelLength / stride;
  if (rowsThere == 0) return ImageResult::Fail("damaged");
  // An icon's 32-bit image carries its own alpha; otherwise its AND mask says what is transparent.
  const bool useAndMask = icon && d.bitCount < 32 && pixelLength - stride * std::min<uint64_t>(rowsThere, d.height) >=
                                                         maskStride * d.height;
  RowSink sink;
  if (!sink.BeginFit(d.width, d.height, d.width, d.height, limits)) return ImageResult::Fail("too large");
  std::vector<uint8_t> rgba(size_t{d.width} * 4);
  bool grey = true;
  const uint64_t rows = std::min<uint64_t>(rowsThere, d.height);
  for (uint64_t i = 0; i < rows; ++i) {
    if (StopRequested(limits)) return {kImageStopped, "stopped"};
    RowToRgba(d, pixels + i * stride, rgba.data(), grey);
    if (useAndMask) {
      const uint8_t* mask = pixels + stride * d.height + i * maskStride;
      for (uint32_t x = 0; x < d.width; ++x) {
        // A set mask bit, read from the highest bit of each byte first, makes its pixel fully
        // transparent.
        if (mask[x / 8] & (0x80 >> (x % 8))) rgba[size_t{x} * 4 + 3] = 0;
      }
    }
    // In a bottom-up DIB, stored row i is picture row height - 1 - i.
    const uint32_t y = static_cast<uint32_t>(d.topDown ? i : d.height - 1 - i);
    sink.PutRow(y, rgba.data());
  }
  sink.Finish(out, grey);
  return ImageResult::Ok();
}

ImageResult DecodeIcon(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // The icon header is a reserved 0, then type 1 (icon) or 2 (cursor), then the count of directory
  // entries.
  if (length < 6 || Le16(bytes) != 0 || (Le16(bytes + 2) != 1 && Le16(bytes + 2) != 2)) {
    return ImageResult::Fail("not an icon");
  }
  const uint32_t count = Le16(bytes + 4);
  if (count == 0) return ImageResult::Fail("damaged");
  // The largest image, the deepest among equals.
  uint64_t bestArea = 0;
  uint32_t bestBits = 0, bestOffset = 0, bestSize = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 6 + size_t{i} * 16;
    // A directory cut short still offers the entries that fit in full.
    if (length < at + 16) break;
    const uint8_t* e = bytes + at;
    // A width or height byte of 0 stands for 256.
    const uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    const uint32_t bits = Le16(e + 6), size = Le32(e + 8), offset = Le32(e + 12);
    // Entries whose offset lies past the end, or whose size is 0, are skipped.
    if (offset >= length || size == 0) continue;
    if (w * h > bestArea || (w * h == bestArea && bits > bestBits)) {
      bestArea = w * h, bestBits = bits, bestOffset = offset, bestSize = size;
    }
  }
  if (!bestArea) return ImageResult::Fail("damaged");
  // The chosen image is cut to the bytes that are actually present.
  const size_t size = std::min<size_t>(bestSize, length - bestOffset);
  const uint8_t* image = bytes + bestOffset;
  // An entry that starts with the PNG signature is handed to the PNG decoder.
  if (size >= 8 && std::memcmp(image, "\x89PNG", 4) == 0) return DecodePng(image, size, limits, out);
  return DecodeDib(image, size, nullptr, 0, true, limits, out);
}

// ANI: RIFF "ACON" with an "anih" header and the frames in a LIST "fram" of "icon" chunks.
ImageResult DecodeAnimatedCursor(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // Chunks start after the 12-byte RIFF header; guard is shared by both loops and stops the walk
  // after 100000 chunks in all.
  size_t at = 12;
  int guard = 0;
  // at never passes length, because each step is taken only when the whole padded chunk fits, so
  // length - at cannot wrap.
  while (length - at >= 8 && ++guard < 100'000) {
    const uint8_t* chunk = bytes + at;
    const uint64_t size = Le32(chunk + 4);
    const size_t body = at + 8;
    // A chunk's body is clipped to the bytes that remain.
    const size_t bodySize = static_cast<size_t>(std::min<uint64_t>(size, length - body));
    if (std::memcmp(chunk, "LIST", 4) == 0 && bodySize >= 4 && std::memcmp(bytes + body, "fram", 4) == 0) {
      size_t inner = body + 4;
      const size_t end = body + bodySize;
      while (end - inner >= 8 && ++guard < 100'000) {
        const uint64_t innerSize = Le32(bytes + inner + 4);
        const size_t innerBody = inner + 8;
        const size_t innerBodySize = static_cast<size_t>(std::min<uint64_t>(innerSize, end - innerBody));
        if (std::memcmp(bytes + inner, "icon", 4) == 0) {
          return DecodeIcon(bytes + innerBody, innerBodySize, limits, out);
        }
        // RIFF chunks are padded to an even length; a chunk that claims more than remains ends the
        // walk.
        if (innerSize + (innerSize & 1) > end - innerBody) break;
        inner = innerBody + static_cast<size_t>(innerSize + (innerSize & 1));
      }
      // A "fram" list without an "icon" chunk fails at once, without looking at any later chunks.
      return ImageResult::Fail("damaged");
    }
    if (size + (size & 1) > length - body) break;
    at = body + static_cast<size_t>(size + (size & 1));
  }
  return ImageResult::Fail("damaged");
}

}  // namespace

ImageResult DecodeBmp(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // A 14-byte file header comes before the DIB; 26 bytes is that header plus the shortest info
  // header.
  if (length < 26 || bytes[0] != 'B' || bytes[1] != 'M') return ImageResult::Fail("not a bitmap");
  const uint32_t pixelOffset = Le32(bytes + 10);
  // The pixel offset must lie past the shortest headers and inside the file.
  if (pixelOffset < 26 || pixelOffset >= length) return ImageResult::Fail("damaged");
  // The DIB and the pixels are given apart, because the file header's offset, not the palette's
  // end, says where the pixels start.
  return DecodeDib(bytes + 14, length - 14, bytes + pixelOffset, length - pixelOffset, false, limits, out);
}

ImageResult DecodeIco(const uint8_t* bytes, size_t length, const ImageLimits& limits, DecodedImage& out) {
  // RIFF with the ACON form marks an animated cursor; anything else is read as a plain icon or
  // cursor.
  if (length >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "ACON", 4) == 0) {
    return DecodeAnimatedCursor(bytes, length, limits, out);
  }
  return DecodeIcon(bytes, length, limits, out);
}

}  // namespace imaging
