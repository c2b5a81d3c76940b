// Photoshop documents: "8BPS" and version 1.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult PsdRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "8BPS\x00\x01\x00\x00", 8) ? SignatureFound(type, kTypePsd) : kRowNo;
}

}  // namespace

void RegisterPsdFormat() { AddSignatureRow(23, {0x38}, PsdRow); }
