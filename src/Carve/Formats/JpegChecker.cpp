// The JPEG file-end checker. Segments (FF, a code byte, then for every code but D8 a big-endian
// length that counts itself) lead from FF D8 to the start of scan (DA); the entropy-coded data
// after it never holds FF D9 except as the end of image, since every FF in it is followed by 00 or
// a restart code. An EXIF thumbnail's own FF D9 lies in APP1, before the start of scan, and is
// therefore never taken for the end.
#include <cstring>
#include <vector>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/BytePairSearch.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "Carve/Scan/ScanTypes.h"
#include "Carve/Formats/TiffFields.h"

namespace {

constexpr uint64_t kJpegRoundBytes = 0x800000;       // 8 MiB more per round
constexpr uint64_t kMaxJpegBytes = 0x20000000;       // 512 MiB
constexpr uint64_t kJpegChainSlack = 0x100000;       // 1 MiB
constexpr uint32_t kMaxExifDepth = 8;
constexpr int kEndSearchAt = 0;                      // state word

void ReadExifIfdAt(const uint8_t* tiff, uint64_t readable, uint64_t ifd, bool bigEndian, PhotoTexts& texts,
                   std::u16string& software, uint32_t depth, std::vector<uint64_t>& visited) {
  if (depth > kMaxExifDepth || ifd > readable || readable - ifd < 2) return;
  for (uint64_t seen : visited) {
    if (seen == ifd) return;  // an Exif pointer back to a directory already read
  }
  visited.push_back(ifd);
  const uint32_t count = LoadTiff16(tiff + ifd, bigEndian);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = ifd + 2 + uint64_t{i} * kTiffEntryBytes;
    if (at > readable || readable - at < kTiffEntryBytes) return;
    const TiffEntry e = DecodeTiffEntry(tiff, at, bigEndian);
    if (e.width == 0) return;
    if (!e.inEntry && e.valueAt >= readable) return;
    switch (e.tag) {
      case kTagMake:
        texts.make = ReadTiffText(tiff, readable, e);
        break;
      case kTagModel:
        texts.model = ReadTiffText(tiff, readable, e);
        break;
      case kTagSoftware:
        software = ReadTiffText(tiff, readable, e);
        break;
      case kTagDateTime:
      case kTagDateTimeOriginal:
        texts.date = ReadTiffText(tiff, readable, e);
        break;
      case kTagDateTimeDigitized:
        if (texts.date.empty()) texts.date = ReadTiffText(tiff, readable, e);
        break;
      case kTagExifIfd: {
        uint32_t sub = 0;
        if (ReadTiffElement(tiff, readable, e, 0, bigEndian, sub)) {
          ReadExifIfdAt(tiff, readable, sub, bigEndian, texts, software, depth + 1, visited);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

bool IsExifHeader(const uint8_t* p, uint64_t available, bool& bigEndian) {
  static constexpr uint8_t kLittle[14] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  static constexpr uint8_t kBig[14] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8};
  if (available < sizeof(kLittle)) return false;
  if (std::memcmp(p, kLittle, sizeof(kLittle)) == 0) {
    bigEndian = false;
    return true;
  }
  if (std::memcmp(p, kBig, sizeof(kBig)) == 0) {
    bigEndian = true;
    return true;
  }
  return false;
}

void ReadExifIfd(const uint8_t* tiff, uint64_t readable, uint64_t ifd, bool bigEndian, PhotoTexts& texts) {
  std::u16string software;
  std::vector<uint64_t> visited;
  ReadExifIfdAt(tiff, readable, ifd, bigEndian, texts, software, 0, visited);
  // Editors write their own name as Software; it names the camera only when nothing else does.
  if (texts.model.empty()) texts.model = software;
}

uint32_t WalkJpegSegments(const uint8_t* jpeg, uint64_t size, uint64_t& scanAt, PhotoTexts& texts) {
  uint64_t pos = 0;
  for (;;) {
    if (pos >= size) return pos - size < kJpegChainSlack ? kCarveNeedsData : kCarveFailed;
    if (jpeg[pos] != 0xFF) return kCarveFailed;  // the chain is broken
    while (pos < size && jpeg[pos] == 0xFF) ++pos;
    if (pos >= size) return kCarveNeedsData;
    const uint8_t code = jpeg[pos];
    if (code == 0xDA) {
      scanAt = pos;
      return kCarveSizeKnown;
    }
    if (code == 0xD8) {
      ++pos;
      continue;
    }
    if (size - pos < 3) return kCarveNeedsData;  // the length field is not read yet
    const uint16_t segment = LoadBe16(jpeg + pos + 1);
    if (segment == 0) return kCarveFailed;
    if (code == 0xE1 && segment >= 32) {
      // The block's TIFF header follows "Exif" 00 00; its offsets count from there, and nothing
      // outside the segment or the data is read.
      const uint64_t body = pos + 3;
      bool bigEndian = false;
      if (IsExifHeader(jpeg + body, size - body, bigEndian) && size - body >= 16) {
        const uint64_t tiff = body + 6;
        const uint64_t readable = std::min<uint64_t>(segment - 8u, size - tiff);
        PhotoTexts exif;
        ReadExifIfd(jpeg + tiff, readable, 8, bigEndian, exif);
        texts = exif;
      }
    }
    pos += 1 + uint64_t{segment};
  }
}

uint64_t FindJpegEnd(const uint8_t* jpeg, uint64_t size, uint64_t from, bool& found) {
  found = false;
  if (size < 2) return 0;
  const uint64_t last = size - 1;  // an FF here waits for the next byte
  const uint64_t at = FindBytePair(jpeg, from, size, 0xFF, 0xD9);
  if (at < last) {
    found = true;
    return at;
  }
  return last > from ? last : from;
}

uint32_t GetJpegFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  if (item.wanted == 0) {
    // First look: from the start sector to the end of its chunk.
    item.wanted = static_cast<uint32_t>((kChunkSectors - item.start % kChunkSectors) * 512);
  }
  for (;;) {
    if (item.wanted > kMaxJpegBytes) return kCarveFailed;
    // Every round looks at the file from its start, in place.
    const uint8_t* jpeg = nullptr;
    item.offset = 0;
    const uint32_t read = ViewCarveItemBytes(jpeg, item, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint64_t size = item.wanted;
    uint32_t result = kCarveNeedsData;
    if (item.state[kEndSearchAt] == 0) {
      uint64_t scanAt = 0;
      PhotoTexts ignored;
      result = WalkJpegSegments(jpeg, size, scanAt, ignored);
      if (result == kCarveSizeKnown) item.state[kEndSearchAt] = static_cast<uint32_t>(scanAt);
    }
    if (item.state[kEndSearchAt] != 0) {
      bool found = false;
      const uint64_t at = FindJpegEnd(jpeg, size, item.state[kEndSearchAt], found);
      if (found) {
        item.size = at + 2;
        // The texts are read at the end only, from the same bytes: a waiting item then owns no
        // extra data that the pending list could drop.
        uint64_t scanAt = 0;
        PhotoTexts texts;
        WalkJpegSegments(jpeg, size, scanAt, texts);
        item.extra = MakeCarvedFileInfo(texts.make, texts.model, u"", texts.date);
        return kCarveSizeKnown;
      }
      item.state[kEndSearchAt] = static_cast<uint32_t>(at);
      result = kCarveNeedsData;
    }
    if (result != kCarveNeedsData) return result;
    item.wanted = static_cast<uint32_t>(std::min<uint64_t>(size + kJpegRoundBytes, kMaxJpegBytes + 1));
  }
}

// ---- Registration ----

namespace {

// SOI, then one of the markers a JPEG file starts its segments with.
SignatureRowResult JpegRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF &&
                 (s[3] == 0xDB || s[3] == 0xE0 || s[3] == 0xE1 || s[3] == 0xEB || s[3] == 0xEE || s[3] == 0xFE ||
                  s[3] == 0xC4 || s[3] == 0xE9)
             ? SignatureFound(type, kTypeJpeg)
             : kRowNo;
}

}  // namespace

void RegisterJpegFormat() {
  AddSignatureRow(20, {0xFF}, JpegRow);
  SetCarveChecker(kTypeJpeg, GetJpegFileSize);
}
