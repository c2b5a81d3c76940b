/*
 * Finds the first position of a given byte pair, or of an FF that starts a JPEG marker, in a byte
 * range. Each search runs in up to three stages that hand the position on: an AVX2 pass of 64
 * positions a round when the processor has it, an SSE2 pass of 32 (pair) or 16 (marker) positions,
 * then a byte loop for the tail. A stage only runs rounds whose loads stay before `end`, so the
 * next stage goes on from the first position it left untested and no position is skipped or tested
 * twice.
 */
#include "Carve/Scan/BytePairSearch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i LoadWide(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 64 positions a round while the round's loads (up to 64 bytes past i) stay before `end`;
// returns where the search stands (found: the pair's position).
__attribute__((target("avx2"))) uint64_t FindPairAvx2(const uint8_t* data, uint64_t i, uint64_t end, uint8_t first,
                                                      uint8_t second, bool& found) {
  // Every lane holds `first` or `second`: comparing p against a and p + 1 against b marks, in lane
  // k, whether position i + k starts the pair.
  const __m256i a = _mm256_set1_epi8(static_cast<char>(first));
  const __m256i b = _mm256_set1_epi8(static_cast<char>(second));
  // A round's last load, LoadWide(p + 33), reads up to data[i + 64], so at least 65 bytes must
  // remain; with end - i = 65 the last byte read is end - 1.
  while (end - i >= 65) {
    const uint8_t* p = data + i;
    const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(LoadWide(p), a), _mm256_cmpeq_epi8(LoadWide(p + 1), b));
    const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(LoadWide(p + 32), a), _mm256_cmpeq_epi8(LoadWide(p + 33), b));
    // The two 32-lane masks join into one with bit k for position i + k; the lowest set bit is the
    // first match, so a mask of 0b1000 answers i + 3.
    const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
    if (mask) {
      found = true;
      return i + static_cast<uint64_t>(__builtin_ctzll(mask));
    }
    i += 64;
  }
  return i;
}
// The positions of p[0..32) that hold FF followed by a byte other than 00, FF and D0-D7 (reads p[0..33)).
__attribute__((target("avx2"))) inline uint32_t MarkerMaskAvx2(const uint8_t* p) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i next = LoadWide(p + 1);
  // Marks the lanes whose next byte keeps the entropy-coded data going (00, FF, or D0-D7, which
  // the and with F8 maps to D0); the andnot keeps the FF lanes not so followed.
  const __m256i data = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_setzero_si256()), _mm256_cmpeq_epi8(next, ff)),
      _mm256_cmpeq_epi8(_mm256_and_si256(next, _mm256_set1_epi8(static_cast<char>(0xF8))),
                        _mm256_set1_epi8(static_cast<char>(0xD0))));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(data, _mm256_cmpeq_epi8(LoadWide(p), ff))));
}

__attribute__((target("avx2"))) uint64_t FindMarkerAvx2(const uint8_t* data, uint64_t i, uint64_t end, bool& found) {
  // Without a branch on the FFs themselves: entropy-coded data holds one in about every 256 bytes,
  // at random, so a test for them would be mispredicted in a fifth of the rounds.
  while (end - i >= 65) {
    const uint8_t* p = data + i;
    // The second call reads p[32..65), so a round needs 65 bytes left, as in the pair search.
    const uint64_t mask = MarkerMaskAvx2(p) | uint64_t{MarkerMaskAvx2(p + 32)} << 32;
    if (mask) {
      found = true;
      return i + static_cast<uint64_t>(__builtin_ctzll(mask));
    }
    i += 64;
  }
  return i;
}
// Tested once at start-up; without AVX2 both searches start with the SSE2 pass at `from`.
const bool g_hasAvx2 = __builtin_cpu_supports("avx2");
#endif

inline bool IsJpegDataAfterFf(uint8_t next) { return next == 0x00 || next == 0xFF || (next & 0xF8) == 0xD0; }

}  // namespace

uint64_t FindBytePair(const uint8_t* data, uint64_t from, uint64_t end, uint8_t first, uint8_t second) {
  // Fewer than two bytes, or `from` at end - 1 or later, leaves no room for a pair; end - 1 is
  // only taken once end >= 2, so it cannot wrap.
  if (end < 2 || from >= end - 1) return end;
  uint64_t i = from;
#if defined(__x86_64__)
  if (g_hasAvx2) {
    bool found = false;
    // When AVX2 finds nothing, i is the first position its rounds did not cover, and the SSE2 pass
    // and byte loop go on from there.
    i = FindPairAvx2(data, i, end, first, second, found);
    if (found) return i;
  }
#endif
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(static_cast<char>(first));
  const __m128i b = _mm_set1_epi8(static_cast<char>(second));
  // The load at q + 1 reads up to data[i + 32], so 33 bytes must remain.
  while (end - i >= 33) {
    const auto* p = reinterpret_cast<const __m128i*>(data + i);
    const auto* q = reinterpret_cast<const __m128i*>(data + i + 1);
    const __m128i low = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p), a), _mm_cmpeq_epi8(_mm_loadu_si128(q), b));
    const __m128i high =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), a), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), b));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                          static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
    if (mask) return i + static_cast<uint64_t>(__builtin_ctz(mask));
    i += 32;
  }
#endif
  // i + 1 < end keeps data[i + 1] before `end`; with no match the result is `end`.
  for (; i + 1 < end; ++i) {
    if (data[i] == first && data[i + 1] == second) return i;
  }
  return end;
}

uint64_t FindJpegMarker(const uint8_t* data, uint64_t from, uint64_t end) {
  if (end < 2 || from >= end - 1) return end;
  uint64_t i = from;
#if defined(__x86_64__)
  if (g_hasAvx2) {
    bool found = false;
    i = FindMarkerAvx2(data, i, end, found);
    if (found) return i;
  }
#endif
#if defined(__SSE2__)
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i f8 = _mm_set1_epi8(static_cast<char>(0xF8));
  const __m128i d0 = _mm_set1_epi8(static_cast<char>(0xD0));
  // The next-byte load reads data[i + 1] up to data[i + 16], so 17 bytes must remain.
  while (end - i >= 17) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i isFf = _mm_cmpeq_epi8(cur, ff);
    // The following bytes are loaded and tested only in rounds that hold an FF at all.
    if (_mm_movemask_epi8(isFf)) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
      const __m128i isData = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, _mm_setzero_si128()), _mm_cmpeq_epi8(next, ff)),
                                          _mm_cmpeq_epi8(_mm_and_si128(next, f8), d0));
      const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(isData, isFf)));
      if (mask) return i + static_cast<uint64_t>(__builtin_ctz(mask));
    }
    i += 16;
  }
#endif
  for (; i + 1 < end; ++i) {
    if (data[i] == 0xFF && !IsJpegDataAfterFf(data[i + 1])) return i;
  }
  return end;
}
