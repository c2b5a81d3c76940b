/*
 * Compares inclusive ranges, counts bitmap bits and tests single-bit bytes, all on plain integers
 * and byte buffers.
 */
#include "Base/SortRange.h"

#include <bit>

uint32_t RangeRelation(uint64_t x1, uint64_t x2, uint64_t y1, uint64_t y2) {
  if (x2 < x1 || y2 < y1) return kRangeInvalid;
  // Example: X = [10, 20] and Y = [5, 15] give kRangeOverlapsStart.
  if (y1 <= x1) {
    if (y2 < x1) return kRangeBefore;
    return y2 < x2 ? kRangeOverlapsStart : kRangeCovers;
  }
  if (y1 > x2) return kRangeAfter;
  return y2 < x2 ? kRangeInside : kRangeOverlapsEnd;
}

uint64_t CountSetBits(const void* bytes, size_t length) {
  if (bytes == nullptr) return 0;
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint64_t count = 0;
  size_t i = 0;
  // Written as length - i so the test cannot overflow; memcpy reads unaligned 8-byte words.
  for (; length - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    count += static_cast<uint64_t>(std::popcount(word));
  }
  for (; i < length; ++i) count += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
  return count;
}

bool IsSingleBitByte(uint32_t value) { return std::has_single_bit(static_cast<uint8_t>(value & 0xFF)); }
