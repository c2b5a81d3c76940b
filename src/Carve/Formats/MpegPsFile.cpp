// MPEG program streams (MPEG-1 system streams, MPEG-2 PS/VOB): a pack header, then units by start
// code (00 00 01 id) to the end code or to the first bytes that start no unit.
//
// Unit lengths: an MPEG-1 pack header is 12 bytes; an MPEG-2 pack header 14 plus the stuffing
// count in the low 3 bits of byte 13; the end code (B9) 4 bytes; every other unit (system header
// BB, PES packets BC-FF) 6 plus its big-endian 16-bit length at bytes 4-5.
#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kMpegPsPhase = 0;   // 0 before the first pack header, 1 after it
constexpr int kMpegPsWalked = 1;  // units walked after the first pack header

constexpr uint8_t kEndCode = 0xB9;
constexpr uint8_t kPackStart = 0xBA;
// Fewer units than this after the first pack are not taken for a program stream.
constexpr uint32_t kMpegPsMinUnits = 10;

}  // namespace

uint32_t GetMpegPsFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  for (;;) {
    uint32_t read = ViewItemWindow(w, item, 4, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (w[0] != 0 || w[1] != 0 || w[2] != 1 || w[3] < kEndCode) break;
    const uint8_t id = w[3];
    if (item.state[kMpegPsPhase] == 0 && id != kPackStart) return kCarveFailed;
    uint64_t step = 0;
    if (id == kEndCode) {
      step = 4;
    } else if (id == kPackStart) {
      read = ViewItemWindow(w, item, 5, data, length, firstSector);
      if (read != kCarveCopied) return read;
      if ((w[4] & 0xC0) == 0x40) {
        read = ViewItemWindow(w, item, 14, data, length, firstSector);
        if (read != kCarveCopied) return read;
        step = 14 + (w[13] & 7);
      } else if ((w[4] & 0xF0) == 0x20) {
        step = 12;
      } else {
        break;  // neither an MPEG-1 nor an MPEG-2 pack header
      }
    } else {
      read = ViewItemWindow(w, item, 6, data, length, firstSector);
      if (read != kCarveCopied) return read;
      step = 6 + LoadBe16(w + 4);
    }
    if (item.state[kMpegPsPhase] == 0) {
      item.state[kMpegPsPhase] = 1;
    } else if (item.state[kMpegPsWalked] < UINT32_MAX) {
      ++item.state[kMpegPsWalked];
    }
    item.offset += step;
    if (id == kEndCode) break;
  }
  if (item.state[kMpegPsPhase] == 0 || item.state[kMpegPsWalked] <= kMpegPsMinUnits) return kCarveFailed;
  item.size = item.offset;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// A pack start code, then the first bytes of an MPEG-1 (21 00 01 00) or MPEG-2 (44 00 04 00) pack
// header.
SignatureRowResult MpegPsRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w1 = SectorWord(s, 4);
  return SectorWord(s, 0) == SignatureWord(0, 0, 1, 0xBA) &&
                 (w1 == SignatureWord(0x21, 0, 1, 0) || w1 == SignatureWord(0x44, 0, 4, 0))
             ? SignatureFound(type, kTypeMpg)
             : kRowNo;
}

}  // namespace

void RegisterMpegPsFormat() {
  AddSignatureRow(42, {0x00}, MpegPsRow);
  SetCarveChecker(kTypeMpg, GetMpegPsFileSize);
}
