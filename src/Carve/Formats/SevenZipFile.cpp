// 7z archives: the six-byte signature 37 7A BC AF 27 1C (its first five are tested).
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult SevenZipRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0x37, 0x7A, 0xBC, 0xAF) && s[4] == 0x27 ? SignatureFound(type, kType7z)
                                                                                    : kRowNo;
}

}  // namespace

void RegisterSevenZipFormat() { AddSignatureRow(33, {0x37}, SevenZipRow); }
