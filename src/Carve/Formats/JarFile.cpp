// JAR archives (the archiver's own format, not zip): 5F 27 A8 89.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult JarRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0x5F, 0x27, 0xA8, 0x89) ? SignatureFound(type, kTypeJar) : kRowNo;
}

}  // namespace

void RegisterJarFormat() { AddSignatureRow(36, {0x5F}, JarRow); }
