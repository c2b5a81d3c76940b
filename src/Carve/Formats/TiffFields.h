// The directory entries of TIFF-structured data (TIFF files, camera RAW, the EXIF block of a JPEG)
// as the photo checkers read them.
//
// TIFF header: byte order "II" (little-endian) or "MM" (big-endian) at 0, 42 at 2, the offset of
// IFD0 at 4. An IFD: u16 entry count, 12-byte entries (tag u16, type u16, count u32, value or offset
// u32), then the u32 offset of the next IFD. A value of count x width bytes that fits in 4 bytes is
// held left-justified in the entry; a longer one lies at the offset (from the TIFF header).
//
// Every offset comes from the disk: callers pass the size of the data they may read and nothing
// here reads outside it.
#pragma once

#include <cstdint>
#include <string>

inline uint16_t LoadTiff16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t LoadTiff32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                         static_cast<uint32_t>(p[2]) << 8 | p[3]
                   : static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

constexpr uint32_t kTiffEntryBytes = 12;
// Longer texts are cut: names keep at most 31 characters of them anyway.
constexpr uint32_t kMaxTiffTextBytes = 64;

// Tags the photo checkers read.
enum TiffTag : uint16_t {
  kTagStripOffsets = 273,
  kTagStripByteCounts = 279,
  kTagMake = 271,
  kTagModel = 272,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagJpegInterchange = 513,
  kTagJpegInterchangeLength = 514,
  kTagExifIfd = 34665,
  kTagDateTimeOriginal = 36867,
  kTagDateTimeDigitized = 36868,
};

// Bytes per element of a field type; 0 for a type TIFF does not define. Type 13 (IFD, an offset
// to a directory) is a LONG: writers use it for SubIFDs.
uint32_t TiffTypeWidth(uint16_t type);

// One decoded 12-byte entry.
struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t width = 0;      // 0: invalid type
  uint64_t bytes = 0;      // count x width, without overflow
  uint32_t field = 0;      // the value-or-offset field read as a u32
  uint64_t valueAt = 0;    // where the value lies: inside the entry, or at the field as an offset
  bool inEntry = false;    // the value is held in the entry itself
};
// Decodes the entry at `entryAt` of `tiff`; the caller has checked that its 12 bytes lie inside.
TiffEntry DecodeTiffEntry(const uint8_t* tiff, uint64_t entryAt, bool bigEndian);
// Element `index` of the entry's value, read with its type's width (the low 4 bytes of 8-byte
// types); false when the element lies outside [0, size).
bool ReadTiffElement(const uint8_t* tiff, uint64_t size, const TiffEntry& entry, uint64_t index, bool bigEndian,
                     uint32_t& value);
// The entry's value as a text (at most kMaxTiffTextBytes, to its first NUL, cut at `size`),
// decoded as an ANSI text without trailing blanks; empty when it does not start inside [0, size).
std::u16string ReadTiffText(const uint8_t* tiff, uint64_t size, const TiffEntry& entry);
