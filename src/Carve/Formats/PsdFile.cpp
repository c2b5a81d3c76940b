// Photoshop documents (version 1): a 26-byte header, three sections that each begin with their
// big-endian 32-bit length (colour mode data, image resources, layer and mask information), then
// the merged image, the last section. Its length follows from the header: raw rows, or RLE rows
// whose byte counts stand in a table before them. ZIP-compressed image data says nothing of its
// length: such a document keeps the gap rule.
#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kPsdPhase = 0;     // 0 header, 1-3 the length-prefixed sections, 4 the compression, 5 the RLE table
constexpr int kPsdChannels = 1;  // from the header
constexpr int kPsdRows = 2;
constexpr int kPsdRowBytes = 3;  // bytes of one raw row of one channel

constexpr uint32_t kPsdHeader = 26;
constexpr uint32_t kPsdMaxChannels = 56;
constexpr uint32_t kPsdMaxSide = 30000;
constexpr uint16_t kPsdRaw = 0;
constexpr uint16_t kPsdRle = 1;

}  // namespace

uint32_t GetPsdFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& phase = item.state[kPsdPhase];
  const uint8_t* w = nullptr;
  if (phase == 0) {
    const uint32_t read = ViewItemWindow(w, item, kPsdHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t channels = LoadBe16(w + 12);
    const uint32_t rows = LoadBe32(w + 14);
    const uint32_t columns = LoadBe32(w + 18);
    const uint32_t depth = LoadBe16(w + 22);
    if (channels == 0 || channels > kPsdMaxChannels || rows == 0 || rows > kPsdMaxSide || columns == 0 ||
        columns > kPsdMaxSide || (depth != 1 && depth != 8 && depth != 16 && depth != 32)) {
      return kCarveFailed;
    }
    item.state[kPsdChannels] = channels;
    item.state[kPsdRows] = rows;
    item.state[kPsdRowBytes] = (columns * depth + 7) / 8;
    item.offset = kPsdHeader;
    phase = 1;
  }
  const uint64_t channelRows = uint64_t{item.state[kPsdChannels]} * item.state[kPsdRows];
  while (phase <= 3) {
    const uint32_t read = ViewItemWindow(w, item, 4, data, length, firstSector);
    if (read != kCarveCopied) return read;
    item.offset += 4 + uint64_t{LoadBe32(w)};
    if (item.offset > kMaxWalkReach) return kCarveFailed;
    ++phase;
  }
  if (phase == 4) {
    const uint32_t read = ViewItemWindow(w, item, 2, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint16_t compression = static_cast<uint16_t>(LoadBe16(w));
    if (compression == kPsdRaw) {
      item.size = item.offset + 2 + channelRows * item.state[kPsdRowBytes];
      return item.size <= kMaxWalkReach ? kCarveSizeKnown : kCarveFailed;
    }
    if (compression != kPsdRle) {
      item.size = 0;
      return kCarveNoChecker;
    }
    item.offset += 2;
    phase = 5;
  }
  // One 16-bit byte count per row of every channel (at most 56 x 30000 x 2 bytes).
  const uint32_t read = ViewItemWindow(w, item, static_cast<uint32_t>(channelRows * 2), data, length, firstSector);
  if (read != kCarveCopied) return read;
  uint64_t packed = 0;
  for (uint64_t i = 0; i < channelRows; ++i) packed += LoadBe16(w + 2 * i);
  item.size = item.offset + channelRows * 2 + packed;
  return item.size <= kMaxWalkReach ? kCarveSizeKnown : kCarveFailed;
}

// ---- Registration ----

namespace {

SignatureRowResult PsdRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "8BPS\x00\x01\x00\x00", 8) ? SignatureFound(type, kTypePsd) : kRowNo;
}

}  // namespace

void RegisterPsdFormat() {
  AddSignatureRow(23, {0x38}, PsdRow);
  SetCarveChecker(kTypePsd, GetPsdFileSize);
}
