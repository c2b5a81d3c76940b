// Fujifilm RAW photos: the "FUJIFILM" header.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult RafRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "FUJIFILM", 8) ? SignatureFound(type, kTypeRaf) : kRowNo;
}

}  // namespace

void RegisterRafFormat() { AddSignatureRow(26, {0x46}, RafRow); }
