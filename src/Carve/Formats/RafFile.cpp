// Fujifilm RAW photos: the "FUJIFILMCCD-RAW " header names the places and lengths of the file's
// parts, all big-endian 32-bit: the embedded JPEG (bytes 84 and 88), the CFA header (92, 96) and
// the CFA data (100, 104). The file ends where the last of them ends. A header whose parts do not
// lie after it keeps the gap rule.
#include <algorithm>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

constexpr uint32_t kRafHeader = 108;
constexpr uint32_t kRafParts[] = {84, 92, 100};  // offset fields; each length follows its offset

}  // namespace

uint32_t GetRafFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  const uint32_t read = ViewItemWindow(w, item, kRafHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (!SectorBytesAre(w, 0, "FUJIFILMCCD-RAW ", 16)) return kCarveNoChecker;
  uint64_t end = 0;
  for (uint32_t at : kRafParts) {
    const uint32_t offset = LoadBe32(w + at);
    const uint32_t size = LoadBe32(w + at + 4);
    if (offset == 0 && size == 0) continue;
    if (offset < kRafHeader) return kCarveNoChecker;
    end = std::max(end, uint64_t{offset} + size);
  }
  if (end == 0 || end > kMaxWalkReach) return kCarveNoChecker;
  item.size = end;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult RafRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "FUJIFILM", 8) ? SignatureFound(type, kTypeRaf) : kRowNo;
}

}  // namespace

void RegisterRafFormat() {
  AddSignatureRow(26, {0x46}, RafRow);
  SetCarveChecker(kTypeRaf, GetRafFileSize);
}
