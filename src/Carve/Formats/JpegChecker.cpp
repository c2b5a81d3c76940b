// The JPEG file-end checker. Segments (FF, a code byte, then for every code but D8 a big-endian
// length that counts itself) lead from FF D8 to the start of scan (DA). In the entropy-coded data
// after it every FF is followed by 00 (a stuffed FF), a restart code (D0-D7) or more FF (fill before
// a marker); the marker that ends the data is FF D9 (the end of image) or one of the segments the
// standard lets stand between scans (tables, comments, application segments, the next scan of a
// progressive or multi-scan image). Any other marker, another image's FF D8 above all, cannot belong
// to the photo: its own bytes end there, and the checker says so (the item is cut there, or fails
// when no scan data came before). This is what tells a photo from another file written over its
// middle or a whole photo lying in a fragmented one's gap, where a plain search for FF D9 ran on into
// the other file. An EXIF thumbnail's own FF D8 and FF D9 lie in APP1, before the start of scan, and
// are stepped over with the segment.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/CarvedFileBytes.h"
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
constexpr uint32_t kMaxHeaderSegments = 4096;        // segments the inner-start check walks
constexpr uint64_t kMaxHeaderBytes = 0x1000000;      // 16 MiB of segments before the first scan

// State words.
constexpr int kEndSearchAt = 0;  // where the walk after the segments resumes (0: segments not walked yet)
constexpr int kInEntropy = 1;    // 1 inside entropy-coded data, 0 where a marker is due
constexpr int kScanDataAt = 2;   // where the first scan's entropy-coded data begins (0: not reached yet)
constexpr int kPlainEnd = 3;     // 1: a JPEG-LS frame, whose data stuffs FF otherwise; FF D9 is searched

constexpr uint8_t kJpegLsFrame = 0xF7;

// Markers that may stand in the chain of segments before the first scan: frame headers, tables,
// restart interval, hierarchical headers, application segments, extensions and comments.
bool CanStandBeforeScan(uint8_t code) { return code >= 0xC0 && code != 0xD9 && (code < 0xD0 || code > 0xD8); }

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

namespace {

// The segments the JPEG standard lets stand between the scans of a frame (tables, restart
// interval, comments, application segments, the line count after a first scan, the next scan) and
// between the frames of a hierarchical image (expansion, differential frame headers).
bool MayStandBetweenScans(uint8_t code) {
  switch (code) {
    case 0xC4:  // DHT
    case 0xCC:  // DAC
    case 0xDA:  // SOS
    case 0xDB:  // DQT
    case 0xDC:  // DNL
    case 0xDD:  // DRI
    case 0xDF:  // EXP
    case 0xFE:  // COM
    case 0xC5: case 0xC6: case 0xC7: case 0xCD: case 0xCE: case 0xCF:  // differential frames
      return true;
    default:
      return code >= 0xE0 && code <= 0xEF;  // APPn
  }
}

}  // namespace

uint32_t WalkJpegSegments(const uint8_t* jpeg, uint64_t size, uint64_t& scanAt, PhotoTexts& texts,
                          uint8_t* frame) {
  uint64_t pos = 0;
  bool segmentSeen = false;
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
    if (code == 0xD8 && !segmentSeen) {
      ++pos;
      continue;
    }
    // Another image's start, an end before any scan, a restart or reserved code: not this photo.
    if (!CanStandBeforeScan(code)) return kCarveFailed;
    segmentSeen = true;
    if (frame && ((code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) ||
                  code == kJpegLsFrame)) {
      *frame = code;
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

JpegScanStop FollowJpegScans(const uint8_t* jpeg, uint64_t size, JpegScanWalk& walk) {
  for (;;) {
    if (walk.inEntropy) {
      const uint64_t at = FindJpegMarker(jpeg, walk.at, size);
      if (at >= size) {
        // An FF in the last byte waits for its code in the next round.
        if (size > walk.at && jpeg[size - 1] == 0xFF) walk.at = size - 1;
        else walk.at = std::max(walk.at, size);
        return JpegScanStop::kNeedsData;
      }
      walk.at = at;
      const uint8_t code = jpeg[at + 1];
      if (code == 0xD9) {
        walk.at = at + 2;
        return JpegScanStop::kEnd;
      }
      if (!MayStandBetweenScans(code)) return JpegScanStop::kBreak;
      walk.inEntropy = false;
    }
    // A marker is due: fill FFs, its code and, for every code but the end, its length.
    if (walk.at >= size) return JpegScanStop::kNeedsData;
    if (jpeg[walk.at] != 0xFF) return JpegScanStop::kBreak;  // the chain of segments is broken
    uint64_t p = walk.at;
    while (p < size && jpeg[p] == 0xFF) ++p;
    walk.at = p - 1;  // the last FF: the fill before it is passed
    if (p >= size) return JpegScanStop::kNeedsData;
    const uint8_t code = jpeg[p];
    if (code == 0xD9) {
      walk.at = p + 1;
      return JpegScanStop::kEnd;
    }
    if (!MayStandBetweenScans(code)) return JpegScanStop::kBreak;
    if (size - p < 3) return JpegScanStop::kNeedsData;  // the length is not read yet
    const uint16_t segment = LoadBe16(jpeg + p + 1);
    if (segment < 2) return JpegScanStop::kBreak;
    walk.at = p + 1 + segment;
    if (code == 0xDA) {
      walk.inEntropy = true;
      if (walk.dataAt == 0) walk.dataAt = walk.at;
    }
  }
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
      uint8_t frame = 0;
      result = WalkJpegSegments(jpeg, size, scanAt, ignored, &frame);
      if (result == kCarveSizeKnown) {
        // The walk goes on from the start of scan's FF (scanAt points at its code), or, for JPEG-LS,
        // searches FF D9 from there.
        item.state[kEndSearchAt] = static_cast<uint32_t>(frame == kJpegLsFrame ? scanAt : scanAt - 1);
        item.state[kPlainEnd] = frame == kJpegLsFrame ? 1 : 0;
      }
    }
    if (item.state[kEndSearchAt] != 0) {
      bool ended = false;
      if (item.state[kPlainEnd] != 0) {
        const uint64_t at = FindJpegEnd(jpeg, size, item.state[kEndSearchAt], ended);
        item.state[kEndSearchAt] = static_cast<uint32_t>(ended ? at + 2 : at);
      } else {
        JpegScanWalk walk{item.state[kEndSearchAt], item.state[kInEntropy] != 0, item.state[kScanDataAt]};
        const JpegScanStop stop = FollowJpegScans(jpeg, size, walk);
        if (stop == JpegScanStop::kBreak && (walk.dataAt == 0 || walk.at <= walk.dataAt)) {
          return kCarveFailed;  // broken before any of the first scan's data
        }
        ended = stop != JpegScanStop::kNeedsData;
        item.cut = stop == JpegScanStop::kBreak;
        item.state[kEndSearchAt] = static_cast<uint32_t>(walk.at);
        item.state[kInEntropy] = walk.inEntropy ? 1 : 0;
        item.state[kScanDataAt] = static_cast<uint32_t>(walk.dataAt);
      }
      if (ended) {
        item.size = item.state[kEndSearchAt];
        // The texts are read at the end only, from the same bytes: a waiting item then owns no
        // extra data that the pending list could drop.
        uint64_t scanAt = 0;
        PhotoTexts texts;
        WalkJpegSegments(jpeg, size, scanAt, texts);
        item.extra = MakeCarvedFileInfo(texts.make, texts.model, u"", texts.date);
        return kCarveSizeKnown;
      }
      result = kCarveNeedsData;
    }
    if (result != kCarveNeedsData) return result;
    item.wanted = static_cast<uint32_t>(std::min<uint64_t>(size + kJpegRoundBytes, kMaxJpegBytes + 1));
  }
}

// ---- Starts inside a photo ----

InnerStart JpegInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner) {
  if (inner.start <= start || inner.start - start > size / 512) return InnerStart::kOwn;
  const uint64_t offset = (inner.start - start) * 512;
  if (offset >= size) return InnerStart::kOwn;  // not inside
  CarvedFileBytes bytes(device, start, size);
  uint64_t pos = 0;
  bool segmentSeen = false;
  for (uint32_t segments = 0; segments < kMaxHeaderSegments && pos <= kMaxHeaderBytes; ++segments) {
    // The segment before covers the start: a thumbnail in APP1, a profile or preview in APPn.
    if (pos > offset) return InnerStart::kOwn;
    const uint8_t* b = bytes.At(pos, 1);
    if (!b) return InnerStart::kForeign;
    if (*b != 0xFF) return InnerStart::kForeignCut;  // the photo's chain breaks before the start
    uint64_t p = pos;
    while ((b = bytes.At(p, 1)) != nullptr && *b == 0xFF) {
      if (p - pos > CarvedFileBytes::kWindowBytes) return InnerStart::kForeignCut;
      ++p;
    }
    if (!b) return InnerStart::kForeign;
    const uint8_t code = *b;
    if (code == 0xD8 && !segmentSeen) {
      pos = p + 1;
      continue;
    }
    // From the start of scan on, the photo's bytes are entropy-coded data and the segments between
    // scans: they hold no other file.
    if (code == 0xDA || !CanStandBeforeScan(code)) return InnerStart::kForeignCut;
    segmentSeen = true;
    const uint8_t* length = bytes.At(p + 1, 2);
    if (!length) return InnerStart::kForeign;
    const uint16_t segment = LoadBe16(length);
    if (segment < 2) return InnerStart::kForeignCut;
    pos = p + 1 + segment;
  }
  return InnerStart::kForeign;  // a chain of segments longer than any photo's: not told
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
  SetCarvedInnerStartCheck(kTypeJpeg, JpegInnerStart);
}
