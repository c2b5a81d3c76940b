// MIDI files: the "MThd" header chunk.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult MidiRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'T', 'h', 'd') ? SignatureFound(type, kTypeMidi) : kRowNo;
}

}  // namespace

void RegisterMidiFormat() { AddSignatureRow(28, {0x4D}, MidiRow); }
