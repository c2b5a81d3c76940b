// Helpers on plain arrays of fixed-size records shared by the store, the device lists and the
// file-system parsers: sorting by leading u64 keys, the relation of two sector ranges, counting
// the set bits of an allocation bitmap, and small membership tests.
//
// The record helpers take any trivially copyable record of the named size; the keys are its
// leading bytes read as native u64 values (a start sector, a start and a length...). The sorts are
// not stable: records with equal keys may change their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sort_range_detail {
template <class Record>
uint64_t KeyAt(const Record& record, size_t index) {
  uint64_t key;
  std::memcpy(&key, reinterpret_cast<const unsigned char*>(&record) + index * sizeof key, sizeof key);
  return key;
}
}  // namespace sort_range_detail

// 8-byte records, ordered by the whole record read as one u64 (so {u32 id, u32 0} pairs sort by
// id). With dropDuplicates, a record equal to the one kept before it is dropped.
template <class Record>
void SortUniquePairs(std::vector<Record>& records, bool dropDuplicates) {
  static_assert(sizeof(Record) == 8 && std::is_trivially_copyable_v<Record>);
  using sort_range_detail::KeyAt;
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return KeyAt(a, 0) < KeyAt(b, 0); });
  if (dropDuplicates) {
    auto end = std::unique(records.begin(), records.end(),
                           [](const Record& a, const Record& b) { return KeyAt(a, 0) == KeyAt(b, 0); });
    records.erase(end, records.end());
  }
}

// 16-byte records, ordered by their first u64; the second travels with it. Nothing is merged.
template <class Record>
void SortRecords16(std::vector<Record>& records) {
  static_assert(sizeof(Record) == 16 && std::is_trivially_copyable_v<Record>);
  using sort_range_detail::KeyAt;
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return KeyAt(a, 0) < KeyAt(b, 0); });
}

// 24-byte records, ordered by their three u64 fields: first, then second, then third.
template <class Record>
void SortRecords24(std::vector<Record>& records) {
  static_assert(sizeof(Record) == 24 && std::is_trivially_copyable_v<Record>);
  using sort_range_detail::KeyAt;
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    for (size_t i = 0; i < 3; ++i) {
      uint64_t ka = KeyAt(a, i), kb = KeyAt(b, i);
      if (ka != kb) return ka < kb;
    }
    return false;
  });
}

// Records whose leading field is a u32 key: whether any record's key equals the key.
template <class Record>
bool ListContainsKey(const std::vector<Record>& records, uint32_t key) {
  static_assert(sizeof(Record) >= 4 && std::is_trivially_copyable_v<Record>);
  return std::any_of(records.begin(), records.end(), [key](const Record& record) {
    uint32_t recordKey;
    std::memcpy(&recordKey, &record, sizeof recordKey);
    return recordKey == key;
  });
}

// Where the inclusive range Y = [y1, y2] lies against the inclusive range X = [x1, x2]:
enum : uint32_t {
  kRangeAfter = 0,          // Y starts after X ends
  kRangeCovers = 1,         // Y starts at or before X and ends at or after X's end
  kRangeBefore = 2,         // Y ends before X starts
  kRangeInside = 3,         // Y starts after X's start and ends before X's end
  kRangeOverlapsEnd = 4,    // Y starts inside X (after its start) and ends at or after its end
  kRangeOverlapsStart = 5,  // Y starts at or before X and ends inside it (before its end)
  kRangeInvalid = 6,        // either range is reversed
};
uint32_t RangeRelation(uint64_t x1, uint64_t x2, uint64_t y1, uint64_t y2);

// Set bits of a bitmap; 0 for a null buffer or length 0. 64-bit, because the bitmap of a large
// (or forged) volume can hold more than 2^32 bits.
uint64_t CountSetBits(const void* bytes, size_t length);

// Whether the low byte of the value is a single set bit (1, 2, 4 ... 128), as a sectors-per-cluster
// byte must be.
bool IsSingleBitByte(uint32_t value);
