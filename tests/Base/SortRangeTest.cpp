/*
 * Tests the sort and range helpers. SortUniquePairs, SortRecords16 and SortRecords24 sort vectors
 * of fixed-size records in place, and SortUniquePairs can also drop duplicates. RangeRelation
 * places one closed range against another. CountSetBits, IsSingleBitByte and ListContainsKey
 * answer questions about bits and keys. The structs here give the 8-, 16- and 24-byte record
 * shapes the helpers are tried with.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <vector>

#include "Base/SortRange.h"

namespace {

// Two 32-bit fields make an 8-byte record, which SortUniquePairs orders as one u64.
struct IdPair {
  uint32_t id;
  uint32_t extra;
  bool operator==(const IdPair&) const = default;
};
struct Range16 {
  uint64_t start;
  uint64_t length;
  bool operator==(const Range16&) const = default;
};
struct Record24 {
  uint64_t a, b, c;
  bool operator==(const Record24&) const = default;
};

TEST(SortUniquePairs, SortsAndOptionallyDropsDuplicates) {
  std::vector<IdPair> ids{{5, 0}, {3, 0}, {5, 0}, {3, 0}, {1, 0}};
  std::vector<IdPair> all = ids;
  // With true, equal records are reduced to one; with false, all five stay.
  SortUniquePairs(ids, true);
  EXPECT_EQ(ids, (std::vector<IdPair>{{1, 0}, {3, 0}, {5, 0}}));
  SortUniquePairs(all, false);
  EXPECT_EQ(all, (std::vector<IdPair>{{1, 0}, {3, 0}, {3, 0}, {5, 0}, {5, 0}}));

  // The whole record is one u64: the second field is its high half.
  std::vector<IdPair> mixed{{1, 1}, {2, 0}, {1, 0}, {1, 1}};
  SortUniquePairs(mixed, true);
  // {1, 1} sorts after {2, 0}: extra is the high half, so it decides before id.
  EXPECT_EQ(mixed, (std::vector<IdPair>{{1, 0}, {2, 0}, {1, 1}}));

  std::vector<uint64_t> empty;
  SortUniquePairs(empty, true);
  EXPECT_TRUE(empty.empty());
}

TEST(SortRecords16, SortsByStartUnsignedAndKeepsEveryRecord) {
  // 1 << 63 has to end up last, so the start compare is unsigned; a signed compare would put it
  // first.
  std::vector<Range16> ranges{{30, 1}, {1ull << 63, 7}, {10, 2}, {20, 3}, {10, 9}};
  SortRecords16(ranges);
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0].start, 10u);
  EXPECT_EQ(ranges[1].start, 10u);
  EXPECT_EQ(ranges[0].length + ranges[1].length, 11u);  // equal starts may come in either order
  EXPECT_EQ(ranges[2], (Range16{20, 3}));
  EXPECT_EQ(ranges[3], (Range16{30, 1}));
  EXPECT_EQ(ranges[4], (Range16{1ull << 63, 7}));
}

TEST(SortRecords24, SortsByAllThreeFields) {
  std::vector<Record24> records{{2, 0, 0}, {UINT64_MAX, 0, 0}, {1, 9, 9}, {1, 2, 4}, {1, 2, 3}, {1, 2, UINT64_MAX}};
  // Records compare field by field, with the later fields breaking ties, and each field unsigned.
  SortRecords24(records);
  EXPECT_EQ(records, (std::vector<Record24>{
                         {1, 2, 3}, {1, 2, 4}, {1, 2, UINT64_MAX}, {1, 9, 9}, {2, 0, 0}, {UINT64_MAX, 0, 0}}));
}

TEST(RangeRelation, BoundaryTable) {
  struct Case {
    uint64_t x1, x2, y1, y2;
    uint32_t expected;
  };
  // Each case places Y = [y1, y2] against X = [x1, x2], both ends included. [20, 30] shares only
  // X's end 20, yet still counts as overlapping that end. A range whose start is above its end
  // makes the result kRangeInvalid.
  const Case cases[] = {
      {10, 20, 20, 30, kRangeOverlapsEnd},  // touching ends overlap
      {10, 20, 21, 30, kRangeAfter},
      {10, 20, 5, 9, kRangeBefore},
      {10, 20, 5, 10, kRangeOverlapsStart},  // touching starts overlap
      {10, 20, 10, 20, kRangeCovers},
      {10, 20, 5, 25, kRangeCovers},
      {10, 20, 10, 19, kRangeOverlapsStart},
      {10, 20, 11, 19, kRangeInside},
      {10, 20, 11, 20, kRangeOverlapsEnd},
      {10, 20, 20, 20, kRangeOverlapsEnd},
      {10, 20, 10, 10, kRangeOverlapsStart},
      {10, 10, 10, 10, kRangeCovers},
      {0, UINT64_MAX, 0, UINT64_MAX, kRangeCovers},
      {0, UINT64_MAX, 1, UINT64_MAX - 1, kRangeInside},
      {20, 10, 12, 15, kRangeInvalid},
      {10, 20, 15, 12, kRangeInvalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RangeRelation(c.x1, c.x2, c.y1, c.y2), c.expected)
        << "X=[" << c.x1 << "," << c.x2 << "] Y=[" << c.y1 << "," << c.y2 << "]";
}

TEST(CountSetBits, CountsEveryByte) {
  const uint8_t small[] = {0xFF, 0x01, 0x80};
  // 0xFF has 8 bits, 0x01 and 0x80 one each, 10 in all; a null pointer or a zero length gives 0.
  EXPECT_EQ(CountSetBits(small, sizeof small), 10u);
  EXPECT_EQ(CountSetBits(nullptr, 100), 0u);
  EXPECT_EQ(CountSetBits(small, 0), 0u);

  // Word-sized steps and the tail bytes must agree with a byte-by-byte count at any alignment.
  std::vector<uint8_t> bitmap(1003);
  // i * 37 + 11, cut to a byte, gives a varied bit pattern. Offsets 0, 1, 3 and 7 start the count
  // at different alignments, so the word loop and the tail bytes both run.
  for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t offset : {0, 1, 3, 7}) {
    uint64_t expected = 0;
    for (size_t i = offset; i < bitmap.size(); ++i) expected += std::popcount(bitmap[i]);
    EXPECT_EQ(CountSetBits(bitmap.data() + offset, bitmap.size() - offset), expected) << offset;
  }
}

TEST(BitHelpers, SingleBitByte) {
  for (uint32_t v = 0; v < 256; ++v)
    EXPECT_EQ(IsSingleBitByte(v), v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32 || v == 64 || v == 128)
        << v;
  // Only the low byte is looked at: 0x140 gives 0x40, a single bit, and 0x100 gives 0.
  EXPECT_TRUE(IsSingleBitByte(0x140));  // only the low byte counts
  EXPECT_FALSE(IsSingleBitByte(0x100));
  EXPECT_FALSE(IsSingleBitByte(3));
}

TEST(ListContainsKey, MatchesTheLeadingKeyOnly) {
  std::vector<IdPair> list{{4, 100}, {7, 200}};
  EXPECT_TRUE(ListContainsKey(list, 7));
  // 100 is only the second field of the first pair; the key is the first field alone.
  EXPECT_FALSE(ListContainsKey(list, 100));
  EXPECT_FALSE(ListContainsKey(std::vector<IdPair>{}, 4));
}

}  // namespace
