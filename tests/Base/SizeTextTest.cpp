/*
 * Tests that FormatByteSize and FormatSectorsSize print a size with two decimals and a unit in
 * parentheses, going up one unit for every factor of 1024.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Base/SizeText.h"
#include "Base/TextConvert.h"

namespace {

// Below 1024 bytes the count prints whole with (B). TB is the top unit, so UINT64_MAX prints 2^64
// / 2^40 = 16777216.00(TB).
TEST(SizeText, FormatByteSize) {
  struct Case {
    uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0(B)"},
      {1023, "1023(B)"},
      {1024, "1.00(KB)"},
      {1536, "1.50(KB)"},
      {0xFFFFF, "1024.00(KB)"},            // 1023.999 rounds up in the last step below 1 MiB
      {0x100000, "1.00(MB)"},
      {1536 * 1024, "1.50(MB)"},
      {0x100000 + 1023, "1.00(MB)"},       // the bytes below 1 KiB are shifted away
      {0x3FFFFFFF, "1024.00(MB)"},
      {0x40000000, "1.00(GB)"},
      {uint64_t{500107862016}, "465.76(GB)"},  // a "500 GB" disk
      {(uint64_t{1} << 40) - 1, "1024.00(GB)"},
      {uint64_t{1} << 40, "1.00(TB)"},
      {uint64_t{3} << 39, "1.50(TB)"},
      {UINT64_MAX, "16777216.00(TB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(FormatByteSize(c.bytes)), c.expected) << c.bytes;
  }
}

// A sector counts as 512 bytes, so 2048 sectors make 1 MB. Only whole megabytes count, so 3071
// sectors, which is 1.5 MB, still print 1.00(MB). 976773168 sectors are the same 500107862016
// bytes as in the byte test.
TEST(SizeText, FormatSectorsSize) {
  struct Case {
    uint64_t sectors;
    const char* expected;
  } cases[] = {
      {0, "0.00(MB)"},
      {2047, "0.00(MB)"},                  // whole megabytes only
      {2048, "1.00(MB)"},
      {3071, "1.00(MB)"},
      {0x1FFFFF, "1023.00(MB)"},
      {0x200000, "1.00(GB)"},
      {0x300000, "1.50(GB)"},
      {uint64_t{976773168}, "465.76(GB)"},  // the same "500 GB" disk in sectors
      {(uint64_t{0x100000} << 11) - 1, "1024.00(GB)"},
      {uint64_t{0x100000} << 11, "1.00(TB)"},
      {UINT64_MAX, "8589934592.00(TB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(FormatSectorsSize(c.sectors)), c.expected) << c.sectors;
  }
}

}  // namespace
