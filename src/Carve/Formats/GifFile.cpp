// GIF pictures: "GIF87a" or "GIF89a".
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult GifRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('G', 'I', 'F', '8') && (s[4] == 0x37 || s[4] == 0x39) && s[5] == 0x61
             ? SignatureFound(type, kTypeGif)
             : kRowNo;
}

}  // namespace

void RegisterGifFormat() { AddSignatureRow(14, {0x47}, GifRow); }
