// GIF pictures: the header and logical screen descriptor (with its global colour table), then
// blocks: extensions (21, a label, data sub-blocks) and images (2C, a descriptor, a local colour
// table, the LZW code size, data sub-blocks), to the trailer byte 3B that ends the file.
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// State words.
constexpr int kGifPhase = 0;   // 0 header, 1 at a block, 2 in data sub-blocks, 3 at an image's code size
constexpr int kGifImages = 1;  // images walked

constexpr uint32_t kGifHeader = 13;      // signature, version, logical screen descriptor
constexpr uint32_t kGifImageHeader = 10;  // 2C and the image descriptor
constexpr uint8_t kGifExtension = 0x21;
constexpr uint8_t kGifImage = 0x2C;
constexpr uint8_t kGifTrailer = 0x3B;
constexpr uint8_t kGifHasColourTable = 0x80;
constexpr uint8_t kGifMaxCodeSize = 12;

uint64_t ColourTableBytes(uint8_t flags) {
  return (flags & kGifHasColourTable) ? uint64_t{3} << ((flags & 7) + 1) : 0;
}

}  // namespace

uint32_t GetGifFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& phase = item.state[kGifPhase];
  uint32_t& images = item.state[kGifImages];
  const uint8_t* w = nullptr;
  if (phase == 0) {
    const uint32_t read = ViewItemWindow(w, item, kGifHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (LoadLe16(w + 6) == 0 || LoadLe16(w + 8) == 0) return kCarveFailed;  // no screen
    item.offset = kGifHeader + ColourTableBytes(w[10]);
    phase = 1;
  }
  for (;;) {
    if (item.offset > kMaxWalkReach) return EndBrokenWalk(item, images, 0);
    const uint32_t read = ViewItemWindow(w, item, 1, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (phase == 2) {
      // A data sub-block: its size byte, then that many bytes; size 0 ends the sub-blocks.
      item.offset += 1 + uint64_t{w[0]};
      if (w[0] == 0) phase = 1;
      continue;
    }
    if (phase == 3) {
      if (w[0] == 0 || w[0] > kGifMaxCodeSize) return EndBrokenWalk(item, images, 0);
      item.offset += 1;
      phase = 2;
      continue;
    }
    if (w[0] == kGifTrailer) {
      item.size = item.offset + 1;
      return kCarveSizeKnown;
    }
    if (w[0] == kGifExtension) {
      item.offset += 2;  // introducer and label
      phase = 2;
      continue;
    }
    if (w[0] != kGifImage) return EndBrokenWalk(item, images, 0);
    const uint32_t header = ViewItemWindow(w, item, kGifImageHeader, data, length, firstSector);
    if (header != kCarveCopied) return header;
    item.offset += kGifImageHeader + ColourTableBytes(w[9]);
    if (images < UINT32_MAX) ++images;
    phase = 3;
  }
}

// ---- Registration ----

namespace {

SignatureRowResult GifRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('G', 'I', 'F', '8') && (s[4] == 0x37 || s[4] == 0x39) && s[5] == 0x61
             ? SignatureFound(type, kTypeGif)
             : kRowNo;
}

}  // namespace

void RegisterGifFormat() {
  AddSignatureRow(14, {0x47}, GifRow);
  SetCarveChecker(kTypeGif, GetGifFileSize);
}
