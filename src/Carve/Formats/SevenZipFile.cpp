// 7z archives: the 32-byte signature header holds the offset and size of the header at the
// archive's end (counted from the end of the signature header) and a CRC-32 of those fields. The
// archive ends with that header.
#include <zlib.h>

#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

constexpr uint32_t kSevenZipSignatureHeader = 32;
// Archives larger than this are not sized (the most a checker waits for: 64 GiB).
constexpr uint64_t kSevenZipMaxSize = kMaxCarveWaitSectors * 512;

}  // namespace

uint32_t GetSevenZipFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  const uint32_t read = ViewItemWindow(w, item, kSevenZipSignatureHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  // Signature 37 7A BC AF 27 1C, major version 0, then the start header and its CRC.
  if (w[5] != 0x1C || w[6] != 0 || crc32(0, w + 12, 20) != LoadLe32(w + 8)) return kCarveFailed;
  const uint64_t nextOffset = LoadLe64(w + 12);
  const uint64_t nextSize = LoadLe64(w + 20);
  const uint64_t room = kSevenZipMaxSize - kSevenZipSignatureHeader;
  if (nextOffset > room || nextSize > room - nextOffset) return kCarveFailed;
  item.size = kSevenZipSignatureHeader + nextOffset + nextSize;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult SevenZipRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(0x37, 0x7A, 0xBC, 0xAF) && s[4] == 0x27 ? SignatureFound(type, kType7z)
                                                                                    : kRowNo;
}

}  // namespace

void RegisterSevenZipFormat() {
  AddSignatureRow(33, {0x37}, SevenZipRow);
  SetCarveChecker(kType7z, GetSevenZipFileSize);
}
