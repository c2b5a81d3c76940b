// Ogg streams: pages ("OggS", version 0, header flags, granule position, serial and sequence
// numbers, CRC, a segment table) whose size is the header, the table and the segments it lists.
// Each logical stream opens with a page flagged "beginning of stream" (all of them before any data
// page) and closes with one flagged "end of stream": the file ends with the page that closes the
// last open stream. A beginning-of-stream page after data pages starts another file.
#include <cstring>

#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kOggPagesWalked = 0;
constexpr int kOggOpenStreams = 1;
constexpr int kOggDataSeen = 2;  // 1 once a page that begins no stream was walked

constexpr uint32_t kOggPageHeader = 27;
constexpr uint8_t kOggBeginsStream = 0x02;
constexpr uint8_t kOggEndsStream = 0x04;
constexpr uint8_t kOggFlagBits = 0x07;

}  // namespace

uint32_t GetOggFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& pages = item.state[kOggPagesWalked];
  uint32_t& open = item.state[kOggOpenStreams];
  for (;;) {
    if (item.offset > kMaxWalkReach) return EndBrokenWalk(item, pages, 1);
    const uint8_t* w = nullptr;
    uint32_t read = ViewItemWindow(w, item, kOggPageHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint8_t flags = w[5];
    if (std::memcmp(w, "OggS", 4) != 0 || w[4] != 0 || (flags & ~kOggFlagBits) != 0) {
      return EndBrokenWalk(item, pages, 1);
    }
    const uint32_t segments = w[26];
    if (flags & kOggBeginsStream) {
      if (item.state[kOggDataSeen]) {
        // Another stream group starts here: this file ended with the page before.
        item.size = item.offset;
        return kCarveSizeKnown;
      }
    } else if (pages == 0) {
      return kCarveFailed;  // a file starts with the page that begins its first stream
    }
    read = ViewItemWindow(w, item, kOggPageHeader + segments, data, length, firstSector);
    if (read != kCarveCopied) return read;
    uint64_t pageSize = kOggPageHeader + segments;
    for (uint32_t i = 0; i < segments; ++i) pageSize += w[kOggPageHeader + i];
    item.offset += pageSize;
    if (pages < UINT32_MAX) ++pages;
    if (flags & kOggBeginsStream) {
      if (open < UINT32_MAX) ++open;
    } else {
      item.state[kOggDataSeen] = 1;
    }
    if ((flags & kOggEndsStream) && open > 0 && --open == 0) {
      item.size = item.offset;
      return kCarveSizeKnown;
    }
  }
}

// ---- Registration ----

namespace {

SignatureRowResult OggRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('O', 'g', 'g', 'S') ? SignatureFound(type, kTypeOgg) : kRowNo;
}

}  // namespace

void RegisterOggFormat() {
  AddSignatureRow(31, {0x4F}, OggRow);
  SetCarveChecker(kTypeOgg, GetOggFileSize);
}
