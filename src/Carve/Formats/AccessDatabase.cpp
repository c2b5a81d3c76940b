// Access databases: Jet (MDB) and ACE (ACCDB) files, named by the text of their first page.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

// "Standard Jet DB" after the page's first four bytes, whatever they are.
SignatureRowResult MdbRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 4, "Standard J", 10) ? SignatureFound(type, kTypeMdb) : kRowNo;
}

SignatureRowResult AccdbRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0, 1, 0, 0) && SectorBytesAre(s, 4, "Standard ACE DB", 15)
             ? SignatureFound(type, kTypeAccdb)
             : kRowNo;
}

}  // namespace

void RegisterAccessFormats() {
  AddSignatureRowAt(4, 4, {'S'}, MdbRow);
  AddSignatureRow(5, {0x00}, AccdbRow);
}
