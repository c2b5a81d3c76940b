// Programs: the "MZ" header, whose last-page and relocation counts are small. A program is never
// carved itself, but one written inside another file's bytes is a file that begins there; two
// bytes that only happen to read "MZ" inside other data (a photo's compressed data, a document's
// stream) are none, which the head check tells.
#include "Carve/Formats/FormatRegistrations.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/SectorIo.h"

namespace {

SignatureRowResult ExeRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2 ? SignatureFound(type, kTypeExe) : kRowNo;
}

// Whether the "MZ" at `start` heads a program: the header its own field (at 0x3C) points to, within
// the first 4 KiB, reads "PE\0\0" (or "NE", "LE", "LX" of the older forms). What cannot be read
// counts as a program: a file may begin there.
bool HeadsProgram(const DiskHandle& device, uint64_t start) {
  uint8_t head[8 * kSectorSize];
  if (!ReadSectors(device, head, start, 8)) return true;
  const uint32_t at = LoadLe32(head + 0x3C);
  if (at < 0x40 || at > sizeof(head) - 4) return false;
  const uint8_t* sig = head + at;
  if (sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0) return true;
  return (sig[0] == 'N' && sig[1] == 'E') || (sig[0] == 'L' && (sig[1] == 'E' || sig[1] == 'X'));
}

}  // namespace

void RegisterExeFormat() {
  AddSignatureRow(43, {0x4D}, ExeRow);
  SetCarvedHeadCheck(kTypeExe, HeadsProgram);
}
