// WinHelp: the file header names the file's size and where its internal directory starts.
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// Header: magic, u32 directory start, u32 first free block, u32 file size.
constexpr uint32_t kHlpHeader = 16;
constexpr uint32_t kMinHlpSize = 512;

}  // namespace

uint32_t GetHlpFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* h = nullptr;
  const uint32_t read = ViewItemWindow(h, item, kHlpHeader, data, length, firstSector);
  if (read != kCarveCopied) return read;
  const uint32_t fileSize = LoadLe32(h + 12);
  if (fileSize < kMinHlpSize || fileSize < LoadLe32(h + 4)) return kCarveFailed;
  item.size = fileSize;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult HlpRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord(0x3F, 0x5F, 3, 0) || w0 == SignatureWord(0x4C, 0x4E, 2, 0) ? SignatureFound(type, kTypeHlp)
                                                                                         : kRowNo;
}

}  // namespace

void RegisterHlpFormat() {
  AddSignatureRow(8, {0x3F, 0x4C}, HlpRow);
  SetCarveChecker(kTypeHlp, GetHlpFileSize);
}
