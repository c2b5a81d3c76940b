// PNG pictures: the eight-byte signature.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult PngRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\x89PNG\r\n\x1A\n", 8) ? SignatureFound(type, kTypePng) : kRowNo;
}

}  // namespace

void RegisterPngFormat() { AddSignatureRow(13, {0x89}, PngRow); }
