// Visual Studio workspaces (DSW) and solutions (SLN): "Microsoft ..." text headers.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

// "Micr", then "orks" of "Workspace" or "Solu" of "Solution" where the header puts them.
SignatureRowResult VisualStudioRow(const uint8_t* s, uint8_t& type, uint64_t) {
  if (SectorWord(s, 0) != SignatureWord('M', 'i', 'c', 'r')) return kRowNo;
  if (SectorWord(s, 28) == SignatureWord('o', 'r', 'k', 's')) return SignatureFound(type, kTypeDsw);
  if (SectorWord(s, 24) == SignatureWord('S', 'o', 'l', 'u')) return SignatureFound(type, kTypeSln);
  return kRowNo;
}

// A solution after a UTF-8 byte-order mark and a line break.
SignatureRowResult SolutionAfterBomRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0xEF, 0xBB, 0xBF, 0x0D) &&
                 SectorWord(s, 28) == SignatureWord(' ', 'S', 'o', 'l')
             ? SignatureFound(type, kTypeSln)
             : kRowNo;
}

}  // namespace

void RegisterVisualStudioFormats() {
  AddSignatureRow(46, {0x4D}, VisualStudioRow);
  AddSignatureRow(47, {0xEF}, SolutionAfterBomRow);
}
