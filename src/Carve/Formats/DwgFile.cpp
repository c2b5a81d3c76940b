// AutoCAD drawings: for the versions AC1012 to AC1015 the header's section locators say where
// each section lies; the one that starts last ends the file. Later versions keep their section map
// elsewhere: they are sized by the gap to the next hit.
#include <algorithm>
#include <cstring>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// Header: version text (6 bytes) and two zero bytes, ..., u32 preview position at 13, u32 count of
// section locators at 21, the locators (u8 number, u32 position, u32 size) from 25.
constexpr uint32_t kDwgWindow = 65536;
constexpr uint32_t kLocatorStart = 25;
constexpr uint32_t kLocatorSize = 9;
constexpr uint32_t kMaxLocators = 100;
constexpr uint8_t kPreviewSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                          0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

bool HasMeasuredVersion(const uint8_t* h) {
  if (h[6] != 0 || h[7] != 0) return false;
  for (const char* version : {"AC1015", "AC1014", "AC1013", "AC1012"}) {
    if (std::memcmp(h, version, 6) == 0) return true;
  }
  return false;
}

// What MeasureDwgSections reads of a header: the locators and the preview sentinel.
uint64_t MeasuredHeaderBytes(const uint8_t* h) {
  const uint64_t preview = LoadLe32(h + 13);
  const uint64_t count = std::min(LoadLe32(h + 21), kMaxLocators);
  return std::max(kLocatorStart + count * kLocatorSize, preview + sizeof(kPreviewSentinel));
}

}  // namespace

uint32_t MeasureDwgSections(const uint8_t* d, size_t length) {
  if (!d || length < kLocatorStart) return 0;
  const uint32_t preview = LoadLe32(d + 13);
  const uint32_t count = LoadLe32(d + 21);
  if (preview == 0 || length < sizeof(kPreviewSentinel) || preview > length - sizeof(kPreviewSentinel)) return 0;
  if (count < 1 || count > kMaxLocators || (length - kLocatorStart) / kLocatorSize < count) return 0;
  if (!std::equal(kPreviewSentinel, kPreviewSentinel + 16, d + preview)) return 0;
  uint32_t lastPosition = 0;
  uint32_t lastSize = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* locator = d + kLocatorStart + i * kLocatorSize;
    const uint32_t position = LoadLe32(locator + 1);
    if (i == 0 || position > lastPosition) {
      lastPosition = position;
      lastSize = LoadLe32(locator + 5);
    }
  }
  return lastPosition + lastSize;
}

uint32_t GetDwgFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  item.offset = 0;
  const uint8_t* h = nullptr;
  uint32_t read = ViewItemWindow(h, item, kLocatorStart, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (!HasMeasuredVersion(h)) return kCarveSizeKnown;  // size 0: the gap rule sizes it
  // Only the bytes the measure reads, and never beyond the first 64 KiB, are waited for.
  const uint64_t wanted = MeasuredHeaderBytes(h);
  if (wanted > kDwgWindow) return kCarveSizeKnown;
  read = ViewItemWindow(h, item, static_cast<uint32_t>(wanted), data, length, firstSector);
  if (read != kCarveCopied) return read;
  item.size = MeasureDwgSections(h, wanted);
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// The eight bytes are "AC1018", "AC1015", "AC1014", "AC1013", "AC1009", "AC1012", "AC1021",
// "AC1024" or "AC1027" followed by two zero bytes.
bool IsDwgVersion(const uint8_t* bytes) {
  static const char* const kVersions[] = {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009",
                                          "AC1012", "AC1021", "AC1024", "AC1027"};
  if (bytes[6] != 0 || bytes[7] != 0) return false;
  for (const char* v : kVersions) {
    if (std::memcmp(bytes, v, 6) == 0) return true;
  }
  return false;
}

SignatureRowResult DwgRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('A', 'C', '1', '0') && IsDwgVersion(s) ? SignatureFound(type, kTypeDwg)
                                                                                   : kRowNo;
}

}  // namespace

void RegisterDwgFormat() {
  AddSignatureRow(44, {0x41}, DwgRow);
  SetCarveChecker(kTypeDwg, GetDwgFileSize);
}
