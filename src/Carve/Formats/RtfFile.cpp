// Rich text: "{\rtf1" at the start or after a three-byte UTF-8 byte-order mark.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult RtfRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 3, "{\\rtf1", 6) || SectorBytesAre(s, 0, "{\\rtf1", 6) ? SignatureFound(type, kTypeRtf)
                                                                                    : kRowNo;
}

}  // namespace

void RegisterRtfFormat() {
  AddSignatureRow(19, {'{'}, RtfRow);
  AddSignatureRowAt(19, 3, {'{'}, RtfRow);
}
