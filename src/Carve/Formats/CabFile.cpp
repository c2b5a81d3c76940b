// Cabinet archives: Microsoft "MSCF" (reserved word zero) and InstallShield "ISc(". A Microsoft
// cabinet's header gives its whole length. An InstallShield cabinet's length is written only in
// the header file that goes with it: it keeps the gap rule.
#include <cstring>

#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// CFHEADER: signature, reserved, cbCabinet, reserved, coffFiles, reserved, minor and major
// version, folder and file counts, flags, set id and number.
constexpr uint32_t kCabHeader = 36;
constexpr uint8_t kCabMajorVersion = 1;

}  // namespace

uint32_t GetCabFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  const uint32_t read = ViewItemWindow(w, item, kCabHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (std::memcmp(w, "MSCF", 4) != 0) return kCarveNoChecker;
  const uint32_t cabinet = LoadLe32(w + 8);
  const uint32_t firstFile = LoadLe32(w + 16);
  if (LoadLe32(w + 12) != 0 || w[25] != kCabMajorVersion || cabinet < kCabHeader || firstFile < kCabHeader ||
      firstFile >= cabinet) {
    return kCarveFailed;
  }
  item.size = cabinet;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult MsCabRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'S', 'C', 'F') && SectorWord(s, 4) == 0 ? SignatureFound(type, kTypeCab)
                                                                                       : kRowNo;
}

SignatureRowResult InstallShieldCabRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('I', 'S', 'c', '(') ? SignatureFound(type, kTypeCab) : kRowNo;
}

}  // namespace

void RegisterCabFormat() {
  AddSignatureRow(16, {0x4D}, MsCabRow);
  AddSignatureRow(17, {0x49}, InstallShieldCabRow);
  SetCarveChecker(kTypeCab, GetCabFileSize);
}
