// MCB files: the "MCVL" header.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

// Matches only when the sector's first four bytes spell "MCVL"; any other start answers kRowNo.
SignatureRowResult McbRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'C', 'V', 'L') ? SignatureFound(type, kTypeMcb) : kRowNo;
}

}  // namespace

// Row 18, keyed on first byte 0x4D; this registration sets no carve checker.
void RegisterMcbFormat() { AddSignatureRow(18, {0x4D}, McbRow); }
