// Cabinet archives: Microsoft "MSCF" (reserved word zero) and InstallShield "ISc(".
#include "Carve/Formats/FormatRegistrations.h"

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
}
