// Visual Studio workspaces (DSW) and solutions (SLN): "Microsoft ..." text headers. Both are texts
// (FormatWalk.h): a solution ends with its "EndGlobal" line; a workspace has no last line of its
// own and ends where its text ends.
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"

#include <cstring>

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

uint64_t FindSolutionEnd(const uint8_t* text, uint64_t end) {
  static constexpr char kLast[] = "\nEndGlobal";
  const void* at = memmem(text, end, kLast, sizeof(kLast) - 1);
  if (!at) return 0;
  return AfterLineEnd(text, end, static_cast<uint64_t>(static_cast<const uint8_t*>(at) - text) + sizeof(kLast) - 1);
}

uint32_t GetSolutionFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  return GetTextFileSize(item, data, length, firstSector, FindSolutionEnd);
}

uint32_t GetWorkspaceFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  return GetTextFileSize(item, data, length, firstSector, nullptr);
}

}  // namespace

void RegisterVisualStudioFormats() {
  AddSignatureRow(46, {0x4D}, VisualStudioRow);
  AddSignatureRow(47, {0xEF}, SolutionAfterBomRow);
  SetCarveChecker(kTypeSln, GetSolutionFileSize);
  SetCarveChecker(kTypeDsw, GetWorkspaceFileSize);
}
