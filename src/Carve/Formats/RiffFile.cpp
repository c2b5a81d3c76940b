// RIFF containers (WAV, AVI, animated cursors, CorelDraw): the length is the RIFF chunk's size
// field plus the 8 bytes of the chunk header; the form type names the file type.
#include <cstring>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

// Header layout: "RIFF", u32 little-endian size of what follows the size field, form type.
constexpr uint32_t kRiffHeader = 16;

uint32_t RiffFormType(const uint8_t* h) {
  if (std::memcmp(h + 8, "WAVEfmt ", 8) == 0) return kTypeWav;
  if (std::memcmp(h + 8, "AVI LIST", 8) == 0) return kTypeAvi;
  if (std::memcmp(h + 8, "ACON", 4) == 0) return kTypeAni;
  if (std::memcmp(h + 8, "CDR", 3) == 0) return kTypeCdr;
  return kTypeRiff;
}

}  // namespace

uint32_t GetRiffFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* h = nullptr;
  const uint32_t read = ViewItemWindow(h, item, kRiffHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  // The size field counts everything after itself: the file ends 8 bytes later, wherever that
  // falls in its last sector.
  item.size = uint64_t{LoadLe32(h + 4)} + 8;
  item.type = RiffFormType(h);
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult RiffRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('R', 'I', 'F', 'F') ? SignatureFound(type, kTypeRiff) : kRowNo;
}

}  // namespace

void RegisterRiffFormat() {
  AddSignatureRow(40, {0x52}, RiffRow);
  SetCarveChecker(kTypeRiff, GetRiffFileSize);
}
