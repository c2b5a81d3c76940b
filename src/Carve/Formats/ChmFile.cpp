// Compiled HTML help: the ITSF header's two GUIDs, then the file size from header section 0.
#include <algorithm>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// ITSF header: GUIDs at 24 and 40; header section 0 at 96 holds the file size at its byte 8.
constexpr uint32_t kChmWindow = 112;
constexpr uint8_t kItsfGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                    0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr uint8_t kItsfGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                    0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

}  // namespace

uint32_t GetChmFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* h = nullptr;
  const uint32_t read = ViewItemWindow(h, item, kChmWindow, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (!std::equal(kItsfGuid1, kItsfGuid1 + 16, h + 24) || !std::equal(kItsfGuid2, kItsfGuid2 + 16, h + 40)) {
    return kCarveFailed;
  }
  item.size = LoadLe32(h + 104);
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult ChmRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('I', 'T', 'S', 'F') && s[8] == 0x60 ? SignatureFound(type, kTypeChm)
                                                                                : kRowNo;
}

}  // namespace

void RegisterChmFormat() {
  AddSignatureRow(6, {0x49}, ChmRow);
  SetCarveChecker(kTypeChm, GetChmFileSize);
}
