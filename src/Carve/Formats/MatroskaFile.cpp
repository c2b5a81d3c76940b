// Matroska and WebM: the EBML header element, then the Segment element whose size covers the rest
// of the file.
#include <algorithm>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

constexpr uint8_t kEbmlId[4] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr uint8_t kSegmentId[4] = {0x18, 0x53, 0x80, 0x67};
// The Segment element must start within the first 2048 bytes, with room for its id and size.
constexpr uint64_t kMaxSegmentStart = 2048 - 32;
constexpr uint32_t kIdAndSize = 4 + 8;

}  // namespace

bool ReadEbmlNumber(const uint8_t* bytes, size_t available, uint32_t& numberLength, uint64_t& value, bool raw,
                    bool* unknown) {
  if (unknown) *unknown = false;
  if (available == 0 || bytes[0] == 0) return false;
  uint32_t n = 1;
  while (!(bytes[0] & (0x80 >> (n - 1)))) ++n;
  if (n != 1 && n != 2 && n != 4 && n != 8) return false;
  if (n > available) return false;
  const uint8_t marker = static_cast<uint8_t>(0x80 >> (n - 1));
  uint64_t v = raw ? bytes[0] : bytes[0] & static_cast<uint8_t>(marker - 1);
  for (uint32_t i = 1; i < n; ++i) v = v << 8 | bytes[i];
  numberLength = n;
  value = v;
  if (unknown && !raw) *unknown = v == (uint64_t{1} << (7 * n)) - 1;
  return true;
}

uint32_t GetMkvFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  item.offset = 0;
  const uint8_t* w = nullptr;
  uint32_t read = ViewItemWindow(w, item, kIdAndSize, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (!std::equal(kEbmlId, kEbmlId + 4, w)) return kCarveFailed;
  uint32_t n = 0;
  uint64_t headerSize = 0;
  if (!ReadEbmlNumber(w + 4, 8, n, headerSize, false)) return kCarveFailed;
  if (headerSize > kMaxSegmentStart) return kCarveFailed;
  const uint64_t segment = 4 + n + headerSize;
  if (segment > kMaxSegmentStart) return kCarveFailed;
  read = ViewItemWindow(w, item, static_cast<uint32_t>(segment) + kIdAndSize, data, length, firstSector);
  if (read != kCarveCopied) return read;
  const uint8_t* s = w + segment;
  if (!std::equal(kSegmentId, kSegmentId + 4, s)) return kCarveFailed;
  uint32_t k = 0;
  uint64_t segmentSize = 0;
  bool unknown = false;
  if (!ReadEbmlNumber(s + 4, 8, k, segmentSize, false, &unknown)) return kCarveFailed;
  // A Segment of unknown size (live recordings) gives no end: the gap to the next hit sizes it.
  item.size = unknown ? 0 : segment + 4 + k + segmentSize;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult MatroskaRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0x1A, 0x45, 0xDF, 0xA3) ? SignatureFound(type, kTypeMkv) : kRowNo;
}

}  // namespace

void RegisterMatroskaFormat() {
  AddSignatureRow(15, {0x1A}, MatroskaRow);
  SetCarveChecker(kTypeMkv, GetMkvFileSize);
}
