/*
 * Turns byte counts and 512-byte sector counts into display text, choosing the unit by powers of
 * 1024 and printing two decimals.
 */
#include "Base/SizeText.h"

#include "Base/Format.h"

std::u16string FormatByteSize(uint64_t v) {
  if (v < 1024) return FormatText(u"%u(B)", {v});
  if (v < 0x100000) return FormatText(u"%.2f(KB)", {static_cast<double>(v) / 1024});
  // Low 10 bits are dropped first: 1572864 gives 1536, then 1536 / 1024 prints 1.50(MB).
  if (v < 0x40000000) return FormatText(u"%.2f(MB)", {static_cast<double>(v >> 10) / 1024});
  if (v < (uint64_t{1} << 40)) {
    return FormatText(u"%.2f(GB)", {static_cast<double>(v >> 20) / 1024});
  }
  return FormatText(u"%.2f(TB)", {static_cast<double>(v >> 30) / 1024});
}

std::u16string FormatSectorsSize(uint64_t s) {
  // Whole megabytes first, so the megabyte form always ends in ".00".
  const uint64_t megabytes = s >> 11;
  // 2048 sectors make a megabyte, so below 0x200000 sectors (1 GB) whole megabytes print.
  if (s < 0x200000) return FormatText(u"%0.2f(MB)", {static_cast<double>(megabytes)});
  if (megabytes < 0x100000) {
    return FormatText(u"%0.2f(GB)", {static_cast<double>(megabytes) / 1024});
  }
  return FormatText(u"%0.2f(TB)", {static_cast<double>(s >> 21) / 1024});
}
