// Programs: the "MZ" header, whose last-page and relocation counts are small.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult ExeRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2 ? SignatureFound(type, kTypeExe) : kRowNo;
}

}  // namespace

void RegisterExeFormat() { AddSignatureRow(43, {0x4D}, ExeRow); }
