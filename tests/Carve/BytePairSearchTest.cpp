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

uint64_t ReferenceMarker(const std::vector<uint8_t>& d, uint64_t from, uint64_t end) {
  for (uint64_t i = from; i + 1 < end; ++i) {
    const uint8_t next = d[i + 1];
    if (d[i] == 0xFF && next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) return i;
  }
  return end;
}

// The JPEG marker search at every start and end around its 16- and 64-byte rounds, over bytes dense
// with FF, stuffing, restart codes and fill, agrees with a plain search; an FF whose code lies at
// `end` is not found.
TEST(BytePairSearch, JpegMarkerAgreesWithAPlainSearch) {
  std::mt19937 rng(13);
  static const uint8_t kBytes[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xD0, 0xD7, 0xD8, 0xD9, 0xC4, 0xCF, 0xDA, 0x11, 0x80};
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> d(200);
    for (uint8_t& byte : d) {
      // Mostly data bytes with a marker now and then, so matches lie at every position.
      const uint32_t r = rng() % 100;
      byte = r < 60 ? kBytes[rng() % 7] : r < 63 ? kBytes[7 + rng() % 7] : static_cast<uint8_t>(0x20 + r);
    }
    for (uint64_t from = 0; from < 70; from += 3) {
      for (uint64_t end = 0; end <= d.size(); ++end) {
        ASSERT_EQ(FindJpegMarker(d.data(), from, end), ReferenceMarker(d, from, end))
            << "round " << round << " from " << from << " end " << end;
      }
    }
  }
  // Long spans of stuffing and restarts with one marker near their end.
  std::vector<uint8_t> wide(300000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = i % 2 == 0 ? 0xFF : i % 6 == 1 ? 0xD3 : 0x00;
  for (uint64_t end : {70000ul, 65537ul, 131072ul, 299999ul}) {
    for (uint64_t at : {end - 2, end - 3, end - 66, end - 129, end - 200}) {
      const std::vector<uint8_t> saved(wide.begin() + static_cast<long>(at), wide.begin() + static_cast<long>(at) + 2);
      wide[at] = 0xFF;
      wide[at + 1] = 0xD8;
      EXPECT_EQ(FindJpegMarker(wide.data(), 0, end), at) << end << " " << at;
      EXPECT_EQ(FindJpegMarker(wide.data(), 0, at + 1), at + 1) << end << " " << at;
      wide[at] = saved[0];
      wide[at + 1] = saved[1];
    }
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
