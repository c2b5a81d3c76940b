// PNG pictures: the eight-byte signature, then chunks (a big-endian 32-bit data length, a type of
// four letters, the data, and a CRC-32 of type and data) from IHDR to IEND. The file ends with
// IEND's CRC. Every chunk up to 32 MiB is checked against its CRC, so a chunk that runs into
// another file's clusters ends the walk before it.
#include <zlib.h>

#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

constexpr int kPngChunksWalked = 0;  // state word

constexpr uint32_t kPngSignature = 8;
constexpr uint32_t kPngChunkFrame = 12;       // length, type and CRC around the data
constexpr uint32_t kPngMaxChunk = 0x7FFFFFFF;  // the format's limit of a chunk's data
constexpr uint32_t kPngHeaderData = 13;       // IHDR's data

bool IsChunkTypeLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

uint32_t GetPngFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& walked = item.state[kPngChunksWalked];
  if (item.offset == 0) item.offset = kPngSignature;
  for (;;) {
    if (item.offset > kMaxWalkReach) return EndBrokenWalk(item, walked, 1);
    const uint8_t* w = nullptr;
    uint32_t read = ViewItemWindow(w, item, 8, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t dataSize = LoadBe32(w);
    bool whole = dataSize <= kPngMaxChunk && IsChunkTypeLetter(w[4]) && IsChunkTypeLetter(w[5]) &&
                 IsChunkTypeLetter(w[6]) && IsChunkTypeLetter(w[7]);
    if (walked == 0 && (std::memcmp(w + 4, "IHDR", 4) != 0 || dataSize != kPngHeaderData)) return kCarveFailed;
    const bool end = std::memcmp(w + 4, "IEND", 4) == 0;
    if (whole && dataSize <= kMaxViewedUnit - kPngChunkFrame) {
      read = ViewItemWindow(w, item, dataSize + kPngChunkFrame, data, length, firstSector);
      if (read == kCarveNeedsData) return read;
      whole = read == kCarveCopied &&
              crc32(0, w + 4, dataSize + 4) == LoadBe32(w + 8 + dataSize);
    }
    if (!whole) return EndBrokenWalk(item, walked, 1);
    item.offset += uint64_t{dataSize} + kPngChunkFrame;
    if (walked < UINT32_MAX) ++walked;
    if (end) {
      item.size = item.offset;
      return kCarveSizeKnown;
    }
  }
}

// ---- Registration ----

namespace {

SignatureRowResult PngRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\x89PNG\r\n\x1A\n", 8) ? SignatureFound(type, kTypePng) : kRowNo;
}

}  // namespace

void RegisterPngFormat() {
  AddSignatureRow(13, {0x89}, PngRow);
  SetCarveChecker(kTypePng, GetPngFileSize);
}
