// Audio the deep scan names WMA: a sector that starts FF FA 90 40 or FF E3 20 C0, the header of an
// MPEG audio frame (layer III; MPEG-1 at 128 kbit/s and 44.1 kHz with a CRC, or MPEG-2.5 at
// 16 kbit/s and 11 kHz) with no ID3v2 tag before it. The frames say where the audio ends: walked
// as an MP3 file's frames are, with the APE and ID3v1 tags after them.
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

SignatureRowResult WmaRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord(0xFF, 0xFA, 0x90, 0x40) || w0 == SignatureWord(0xFF, 0xE3, 0x20, 0xC0)
             ? SignatureFound(type, kTypeWma)
             : kRowNo;
}

}  // namespace

void RegisterWmaFormat() {
  AddSignatureRow(30, {0xFF}, WmaRow);
  SetCarveChecker(kTypeWma, WalkMpegAudioUnits);
}
