// Monkey's Audio: the "MAC " header.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult ApeRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'A', 'C', ' ') ? SignatureFound(type, kTypeApe) : kRowNo;
}

}  // namespace

void RegisterApeFormat() { AddSignatureRow(32, {0x4D}, ApeRow); }
