#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Carve/Scan/BytePairSearch.h"
#include "Carve/Formats/ZipArchive.h"

namespace {

uint64_t ReferencePair(const std::vector<uint8_t>& d, uint64_t from, uint64_t end, uint8_t a, uint8_t b) {
  for (uint64_t i = from; i + 1 < end; ++i)
    if (d[i] == a && d[i + 1] == b) return i;
  return end;
}

// Every start and end around the 32- and 64-byte rounds, over bytes dense with the first byte
// alone, the second alone and pairs, agree with a plain search; a pair cut by `end` is not found.
TEST(BytePairSearch, AgreesWithAPlainSearchAtEveryStartAndEnd) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> d(200);
    for (uint8_t& byte : d) {
      const uint32_t r = rng() % 64;
      byte = r == 0 ? 'P' : r == 1 ? 'K' : static_cast<uint8_t>('a' + r % 20);
    }
    for (uint64_t from = 0; from < 70; from += 3) {
      for (uint64_t end = 0; end <= d.size(); ++end) {
        ASSERT_EQ(FindBytePair(d.data(), from, end, 'P', 'K'), ReferencePair(d, from, end, 'P', 'K'))
            << "round " << round << " from " << from << " end " << end;
      }
    }
  }
  // Spans long enough for every width, with the pair near their ends.
  std::vector<uint8_t> wide(300000, 'P');
  for (uint64_t end : {70000ul, 65537ul, 131072ul, 299999ul}) {
    for (uint64_t at : {end - 2, end - 3, end - 66, end - 129, end - 200}) {
      wide[at + 1] = 'K';
      EXPECT_EQ(FindBytePair(wide.data(), 0, end, 'P', 'K'), at) << end << " " << at;
      EXPECT_EQ(FindBytePair(wide.data(), 0, at + 1, 'P', 'K'), at + 1) << end << " " << at;
      wide[at + 1] = 'P';
    }
  }
  std::vector<uint8_t> cut(130, 0);
  for (uint64_t end = 2; end < cut.size(); ++end) {
    std::fill(cut.begin(), cut.end(), 0);
    cut[end - 1] = 0xFF;
    cut[end] = 0xD9;
    EXPECT_EQ(FindBytePair(cut.data(), 0, end, 0xFF, 0xD9), end);
    EXPECT_EQ(FindBytePair(cut.data(), 0, end + 1, 0xFF, 0xD9), end - 1);
  }
}

// Only "PK" with a record's two bytes after it counts, and only when all four lie inside the data.
TEST(BytePairSearch, ZipRecordSignaturesWhollyInside) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {{'P', 'K', 3, 4}, 0},
      {{'x', 'P', 'K', 1, 2, 'y'}, 1},
      {{'P', 'K', 9, 9, 'P', 'K', 5, 6}, 4},
      {{'P', 'P', 'K', 7, 8}, 1},
      {{'x', 'x', 'P', 'K', 3}, 5},  // cut after three bytes
      {{'P', 'K', 3}, 3},
      {{'K', 'P', 6, 6, 'P', 'K', 6, 6}, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(FindZipRecordSignature(c.bytes.data(), c.bytes.size()), c.expected);
  // One far inside a window of compressed-looking bytes full of P and PK.
  std::vector<uint8_t> window(4096);
  std::mt19937 rng(5);
  for (uint8_t& byte : window) byte = static_cast<uint8_t>(rng());
  for (size_t i = 0; i + 3 < window.size(); ++i)
    if (window[i] == 'P' && window[i + 1] == 'K') window[i + 2] = 0x55;
  for (size_t at : {0ul, 31ul, 63ul, 64ul, 1000ul, 4092ul}) {
    std::vector<uint8_t> w = window;
    w[at] = 'P', w[at + 1] = 'K', w[at + 2] = 1, w[at + 3] = 2;
    EXPECT_EQ(FindZipRecordSignature(w.data(), w.size()), at);
  }
  EXPECT_EQ(FindZipRecordSignature(window.data(), window.size()), window.size());
}

}  // namespace
