// Flash video: a header whose size field says where the tags begin, then tags, each preceded by
// the size of the tag before it (11 + its data size).
#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kFlvPhase = 0;        // 0 before the header, 1 in the tags
constexpr int kPreviousSize = 1;  // 11 + data size of the last tag walked
constexpr int kFlvWalked = 2;       // tags walked

// Header: "FLV", version, flags, u32 big-endian header size (9 in every version so far).
constexpr uint32_t kFlvHeader = 9;
// Before each tag: u32 previous-tag size; tag header: type, u24 data size, timestamps, stream id.
constexpr uint32_t kTagStart = 4 + 4;  // previous-tag size, type and data size
constexpr uint32_t kFlvTagHeader = 11;

bool IsTagType(uint8_t type) { return type == 8 || type == 9 || type == 18; }  // audio, video, script

}  // namespace

uint32_t GetFlvFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  if (item.state[kFlvPhase] == 0) {
    const uint32_t read = ViewItemWindow(w, item, kFlvHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    // The header size is unsigned and covers at least the header itself.
    const uint32_t headerSize = LoadBe32(w + 5);
    if (std::memcmp(w, "FLV", 3) != 0 || headerSize < kFlvHeader) return kCarveFailed;
    item.offset += headerSize;
    item.state[kFlvPhase] = 1;
  }
  for (;;) {
    // The previous-tag size and the type first: the last size field of a file may be followed by
    // nothing at all.
    uint32_t read = ViewItemWindow(w, item, 5, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (item.state[kFlvWalked] >= 2 && LoadBe32(w) != item.state[kPreviousSize]) {
      // The last tag is not confirmed by the size after it: the file ends before it.
      item.size = item.offset - item.state[kPreviousSize];
      return kCarveSizeKnown;
    }
    if (!IsTagType(w[4])) break;
    read = ViewItemWindow(w, item, kTagStart, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t dataSize = LoadBe24(w + 5);
    item.offset += uint64_t{dataSize} + 4 + kFlvTagHeader;
    item.state[kPreviousSize] = dataSize + kFlvTagHeader;
    if (item.state[kFlvWalked] < UINT32_MAX) ++item.state[kFlvWalked];
  }
  if (item.state[kFlvWalked] <= 1) return kCarveFailed;
  item.size = item.offset + 4;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult FlvRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('F', 'L', 'V', 1) ? SignatureFound(type, kTypeFlv) : kRowNo;
}

}  // namespace

void RegisterFlvFormat() {
  AddSignatureRow(37, {0x46}, FlvRow);
  SetCarveChecker(kTypeFlv, GetFlvFileSize);
}
