// Windows bitmaps: the length is the file header's size field once the header looks like one.
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// BITMAPFILEHEADER (14 bytes: "BM", u32 size, two reserved u16, u32 data offset) and the first
// field of the info header that follows it, its own size.
constexpr uint32_t kBmpHeader = 18;

// The info header sizes in use: OS/2 1.x core (12), BITMAPINFOHEADER (40), its v2/v3 extensions
// (52, 56), OS/2 2.x (64), V4 (108) and V5 (124).
bool IsInfoHeaderSize(uint32_t size) {
  switch (size) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t GetBmpFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* h = nullptr;
  const uint32_t read = ViewItemWindow(h, item, kBmpHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (LoadLe16(h + 6) != 0 || LoadLe16(h + 8) != 0 || !IsInfoHeaderSize(LoadLe32(h + 14))) return kCarveFailed;
  item.size = LoadLe32(h + 2);
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// "BM", the high bytes of both reserved words zero, and an info header size of 12, 40, 108 or 124
// (bytes 14 and 15).
SignatureRowResult BmpRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return s[0] == 'B' && s[1] == 'M' && s[7] == 0 && s[9] == 0 && s[15] == 0 &&
                 (s[14] == 0x0C || s[14] == 0x28 || s[14] == 0x6C || s[14] == 0x7C)
             ? SignatureFound(type, kTypeBmp)
             : kRowNo;
}

}  // namespace

void RegisterBmpFormat() {
  AddSignatureRow(24, {0x42}, BmpRow);
  SetCarveChecker(kTypeBmp, GetBmpFileSize);
}
