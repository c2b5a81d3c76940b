// WMA audio as the deep scan names it: a sector that starts FF FA 90 40 or FF E3 20 C0.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult WmaRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord(0xFF, 0xFA, 0x90, 0x40) || w0 == SignatureWord(0xFF, 0xE3, 0x20, 0xC0)
             ? SignatureFound(type, kTypeWma)
             : kRowNo;
}

}  // namespace

void RegisterWmaFormat() { AddSignatureRow(30, {0xFF}, WmaRow); }
