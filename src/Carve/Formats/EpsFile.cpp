// DOS EPS binary files: a 30-byte header locating the PostScript section and the optional WMF and
// TIFF previews. The file ends where the section that ends last ends.
#include <algorithm>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// Header: magic C5 D0 D3 C6, then u32 position and length of the PostScript, the WMF and the TIFF
// sections, then a u16 checksum (FFFF when none). A section of length 0 is absent.
constexpr uint32_t kEpsHeader = 30;

}  // namespace

uint32_t GetEpsFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* h = nullptr;
  const uint32_t read = ViewItemWindow(h, item, kEpsHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  // Without PostScript it is no EPS file; the checksum is not verified (most writers leave FFFF).
  const uint32_t psPosition = LoadLe32(h + 4);
  const uint32_t psLength = LoadLe32(h + 8);
  if (psLength == 0 || psPosition < kEpsHeader) return kCarveFailed;
  uint64_t end = 0;
  for (uint32_t field = 4; field <= 20; field += 8) {
    const uint32_t sectionLength = LoadLe32(h + field + 4);
    if (sectionLength != 0) end = std::max(end, uint64_t{LoadLe32(h + field)} + sectionLength);
  }
  item.size = end;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// DOS EPS: the PostScript starts after the 30-byte header (at 30 as most writers put it, or
// after a preview placed first).
SignatureRowResult EpsRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0xC5, 0xD0, 0xD3, 0xC6) && LoadLe32(s + 4) >= 30
             ? SignatureFound(type, kTypeEps)
             : kRowNo;
}

}  // namespace

void RegisterEpsFormat() {
  AddSignatureRow(45, {0xC5}, EpsRow);
  SetCarveChecker(kTypeEps, GetEpsFileSize);
}
