/*
 * Decodes TIFF directory entries and reads their values within a caller-given size:
 * DecodeTiffEntry turns 12 bytes into a TiffEntry whose width and valueAt say where the value
 * lies, and ReadTiffElement and ReadTiffText then read from there, each checking against that
 * size.
 */
#include "Carve/Formats/TiffFields.h"

#include <algorithm>

#include "Base/AnsiText.h"

uint32_t TiffTypeWidth(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:
      return 1;
    case 3: case 8:
      return 2;
    case 4: case 9: case 11: case 13:
      return 4;
    case 5: case 10: case 12:
      return 8;
    default:
      return 0;
  }
}

TiffEntry DecodeTiffEntry(const uint8_t* tiff, uint64_t entryAt, bool bigEndian) {
  const uint8_t* p = tiff + entryAt;
  TiffEntry e;
  e.tag = LoadTiff16(p, bigEndian);
  e.type = LoadTiff16(p + 2, bigEndian);
  e.count = LoadTiff32(p + 4, bigEndian);
  e.field = LoadTiff32(p + 8, bigEndian);
  e.width = TiffTypeWidth(e.type);
  // Widened before the multiply, so a count of 0xFFFFFFFF of 8-byte elements stays exact; an
  // unknown type gives 0 bytes and so counts as held in the entry.
  e.bytes = uint64_t{e.count} * e.width;
  e.inEntry = e.bytes <= 4;
  // Example: type 3 (SHORT), count 2, is 4 bytes and lies at entryAt + 8.
  e.valueAt = e.inEntry ? entryAt + 8 : e.field;
  return e;
}

bool ReadTiffElement(const uint8_t* tiff, uint64_t size, const TiffEntry& entry, uint64_t index, bool bigEndian,
                     uint32_t& value) {
  if (entry.width == 0 || index >= entry.count) return false;
  const uint64_t at = entry.valueAt + index * entry.width;
  const uint32_t read = std::min<uint32_t>(entry.width, 4);
  // Testing at against size first keeps size - at from wrapping.
  if (at > size || size - at < read) return false;
  const uint8_t* p = tiff + at;
  value = read == 1 ? p[0] : read == 2 ? LoadTiff16(p, bigEndian) : LoadTiff32(p, bigEndian);
  return true;
}

std::u16string ReadTiffText(const uint8_t* tiff, uint64_t size, const TiffEntry& entry) {
  if (entry.width == 0 || entry.valueAt >= size) return {};
  // Example: a 100-byte text with 80 bytes left before size is cut to 64.
  const uint64_t length = std::min<uint64_t>({entry.bytes, kMaxTiffTextBytes, size - entry.valueAt});
  std::u16string text = DecodeAnsiText(tiff + entry.valueAt, static_cast<size_t>(length));
  // Cameras pad their texts with blanks to a fixed length.
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}
