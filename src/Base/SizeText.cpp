#include "Base/SizeText.h"

#include <cstdio>

#include "Base/TextConvert.h"

namespace {
std::u16string Decimal(double value, const char* unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f(%s)", value, unit);
  return Utf8ToUtf16(buffer);
}
}  // namespace

std::u16string FormatByteSize(uint64_t v) {
  if (v < 1024) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u(B)", static_cast<unsigned>(v));
    return Utf8ToUtf16(buffer);
  }
  if (v < 0x100000) return Decimal(static_cast<double>(v) / 1024, "KB");
  if (v < 0x40000000) return Decimal(static_cast<double>(v >> 10) / 1024, "MB");
  if (v < (uint64_t{1} << 40)) return Decimal(static_cast<double>(v >> 20) / 1024, "GB");
  return Decimal(static_cast<double>(v >> 30) / 1024, "TB");
}

std::u16string FormatSectorsSize(uint64_t s) {
  const uint64_t megabytes = s >> 11;
  if (s < 0x200000) return Decimal(static_cast<double>(megabytes), "MB");
  if (megabytes < 0x100000) return Decimal(static_cast<double>(megabytes) / 1024, "GB");
  return Decimal(static_cast<double>(s >> 21) / 1024, "TB");
}
