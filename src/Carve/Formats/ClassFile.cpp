// Java class files: CA FE BA BE.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult ClassRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0xCA, 0xFE, 0xBA, 0xBE) ? SignatureFound(type, kTypeClass) : kRowNo;
}

}  // namespace

void RegisterClassFormat() { AddSignatureRow(52, {0xCA}, ClassRow); }
