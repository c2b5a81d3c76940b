// Ogg streams: the "OggS" page header.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult OggRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('O', 'g', 'g', 'S') ? SignatureFound(type, kTypeOgg) : kRowNo;
}

}  // namespace

void RegisterOggFormat() { AddSignatureRow(31, {0x4F}, OggRow); }
