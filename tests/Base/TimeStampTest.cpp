/*
 * Tests the packed 32-bit timestamps: their bit layout, how out-of-range fields and years are
 * replaced, their text forms, and conversions between stamps, FILETIME ticks and Unix seconds.
 * Tests that depend on the local zone run under the CentralEuropeanTime fixture, which pins TZ so
 * the offsets are the same on every machine. UtcFileTime and FileTimeToUnix build the expected
 * values without the code under test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"

namespace {

// Central European time with its daylight-saving rule, set for the test and restored afterwards,
// so the expected offsets do not depend on the machine.
class CentralEuropeanTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    // POSIX rule: CET is one hour ahead of UTC, and CEST runs from the last Sunday of March to the
    // last Sunday of October at 03:00; tzset makes the C library read it.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    // Restores the earlier TZ, or removes it if there was none, so later tests see the machine's
    // own zone.
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

FileTime UtcFileTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; the seconds become FILETIME ticks, shifted by the FILETIME
  // value of the Unix epoch.
  return static_cast<FileTime>(timegm(&tm)) * kFileTimeTicksPerSecond + kUnixEpochFileTime;
}

int64_t FileTimeToUnix(FileTime ft) {
  // Integer division drops any sub-second ticks.
  return static_cast<int64_t>((ft - kUnixEpochFileTime) / kFileTimeTicksPerSecond);
}

// Year minus 1980 sits in the top six bits, then month, day, hour, minute and second; 2024-05-06
// 07:08:09 puts 44, 5, 6, 7, 8 and 9 into those fields.
TEST(PackTimestamp, FieldLayoutIsFixed) {
  // The date views derive folder ids from these bit positions.
  EXPECT_EQ(PackTimestamp(2024, 5, 6, 7, 8, 9), (44u << 26) | (5u << 22) | (6u << 17) | (7u << 12) | (8u << 6) | 9u);
  // The last stamp the layout holds: 2043 is 1980 plus 63, the largest six-bit year field.
  EXPECT_EQ(PackTimestamp(2043, 12, 31, 23, 59, 59), 0xFF3F7EFBu);
}

TEST(PackTimestamp, ReplacesOutOfRangeFields) {
  struct Case {
    uint32_t year, month, day, hour, minute, second;
    const char* expected;
  };
  // Months and days out of range become 1, hours 23, minutes and seconds 59. Years below 100 count
  // from 1980, and years from 100 to 1979 become 1980 with the other fields kept. Any year past
  // 2043 turns the whole stamp into 2043-12-31 23:59:59.
  const Case cases[] = {
      {2024, 13, 0, 24, 60, 60, "2024-01-01  23:59:59"},
      {2024, 0, 32, UINT32_MAX, UINT32_MAX, UINT32_MAX, "2024-01-01  23:59:59"},  // "negative" fields
      {24, 2, 29, 10, 11, 12, "2004-02-29  10:11:12"},      // two-digit years count from 1980
      {0, 1, 1, 0, 0, 0, "1980-01-01  00:00:00"},
      {99, 6, 1, 0, 0, 0, "2043-12-31  23:59:59"},         // 1980 + 99 is past the last year
      {1979, 7, 4, 1, 2, 3, "1980-07-04  01:02:03"},
      {100, 7, 4, 1, 2, 3, "1980-07-04  01:02:03"},
      {2043, 12, 31, 23, 59, 59, "2043-12-31  23:59:59"},
      {2044, 1, 1, 0, 0, 0, "2043-12-31  23:59:59"},
      {2050, 6, 15, 12, 0, 0, "2043-12-31  23:59:59"},
      {UINT32_MAX, 1, 1, 0, 0, 0, "2043-12-31  23:59:59"},
  };
  for (const Case& c : cases) {
    PackedTimestamp t = PackTimestamp(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(Utf16ToUtf8(FormatTimestamp(t)), c.expected) << "year " << c.year;
  }
}

TEST(PackTimestamp, LateYearsStillSortLast) {
  // With the year in the top bits, stamps compare as plain integers in date order, and clamped
  // late years land on the maximum.
  PackedTimestamp last = PackTimestamp(2043, 12, 31, 23, 59, 58);
  EXPECT_GT(PackTimestamp(2044, 1, 1, 0, 0, 0), last);
  EXPECT_GT(PackTimestamp(2050, 1, 1, 0, 0, 0), PackTimestamp(1981, 1, 1, 0, 0, 0));
  EXPECT_LT(PackTimestamp(2024, 5, 1, 0, 0, 0), PackTimestamp(2024, 5, 1, 0, 0, 1));
}

// A zero stamp stands for no time and prints without seconds.
TEST(FormatTimestamp, MissingTimeHasItsOwnText) { EXPECT_EQ(FormatTimestamp(0), u"1900-01-01  00:00"); }

TEST_F(CentralEuropeanTime, TimestampToFileTimeUsesTheOffsetOfTheStampsDate) {
  struct Case {
    PackedTimestamp stamp;
    FileTime utc;
  };
  // Winter stamps go one hour back and summer stamps two, with the offset taken from the stamp's
  // own date; 31 April rolls over to 1 May.
  const Case cases[] = {
      {PackTimestamp(2024, 1, 15, 12, 0, 0), UtcFileTime(2024, 1, 15, 11, 0, 0)},    // winter, +1
      {PackTimestamp(2024, 7, 15, 12, 0, 0), UtcFileTime(2024, 7, 15, 10, 0, 0)},    // summer, +2
      {PackTimestamp(2024, 3, 30, 12, 0, 0), UtcFileTime(2024, 3, 30, 11, 0, 0)},    // day before the change
      {PackTimestamp(2024, 3, 31, 12, 0, 0), UtcFileTime(2024, 3, 31, 10, 0, 0)},    // day of the change
      {PackTimestamp(2024, 10, 27, 12, 0, 0), UtcFileTime(2024, 10, 27, 11, 0, 0)},  // back to winter
      {PackTimestamp(2024, 4, 31, 12, 0, 0), UtcFileTime(2024, 5, 1, 10, 0, 0)},     // 31 April is 1 May
      {PackTimestamp(1980, 1, 1, 0, 0, 0), UtcFileTime(1979, 12, 31, 23, 0, 0)},
      {PackTimestamp(2043, 12, 31, 23, 59, 59), UtcFileTime(2043, 12, 31, 22, 59, 59)},
  };
  for (const Case& c : cases) {
    FileTime ft = 0;
    ASSERT_TRUE(TimestampToFileTime(c.stamp, ft)) << Utf16ToUtf8(FormatTimestamp(c.stamp));
    EXPECT_EQ(ft, c.utc) << Utf16ToUtf8(FormatTimestamp(c.stamp));
  }
}

TEST_F(CentralEuropeanTime, MissingTimeLeavesTheFileTimeAlone) {
  FileTime ft = 12345;
  // A zero stamp returns false and leaves ft as it was.
  EXPECT_FALSE(TimestampToFileTime(0, ft));
  EXPECT_EQ(ft, 12345u);
}

TEST_F(CentralEuropeanTime, StampsRoundTripThroughFileTimes) {
  // Summer and winter stamps of every month, at a time of day no clock change touches.
  for (uint32_t year = 1980; year <= 2043; year += 7) {
    for (uint32_t month = 1; month <= 12; ++month) {
      // Years step by 7 from 1980 and reach 2043 exactly. Day 28 exists in every month, and
      // 12:34:56 is far from the clock changes at 02:00 and 03:00.
      PackedTimestamp stamp = PackTimestamp(year, month, 28, 12, 34, 56);
      FileTime ft = 0;
      ASSERT_TRUE(TimestampToFileTime(stamp, ft));
      EXPECT_EQ(TimeToTimestamp(FileTimeToUnix(ft)), stamp) << Utf16ToUtf8(FormatTimestamp(stamp));
    }
  }
}

TEST_F(CentralEuropeanTime, TimeToTimestampGivesLocalFields) {
  struct Case {
    int64_t unixTime;
    const char* expected;
  };
  const Case cases[] = {
      {FileTimeToUnix(UtcFileTime(2024, 7, 15, 10, 0, 0)), "2024-07-15  12:00:00"},
      {FileTimeToUnix(UtcFileTime(2024, 12, 31, 23, 30, 0)), "2025-01-01  00:30:00"},
      {FileTimeToUnix(UtcFileTime(2050, 6, 1, 0, 0, 0)), "2043-12-31  23:59:59"},
      {INT64_MAX, "1980-01-01  23:59:59"},  // beyond what the C library converts
  };
  // Results are local fields: 10:00 UTC in July is 12:00, 23:30 UTC on 31 December is already the
  // next year, and 2050 clamps to the last stamp.
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(FormatTimestamp(TimeToTimestamp(c.unixTime))), c.expected);
}

TEST_F(CentralEuropeanTime, IsoUtcToLocalText) {
  struct Case {
    const char16_t* iso;
    const char16_t* expected;
  };
  // Results have one space between date and time. Single-digit fields are padded, missing seconds
  // count as 0, and a bare date is read as midnight UTC. Impossible, unparsable or overflowing
  // input gives an empty string.
  const Case cases[] = {
      {u"2024-07-15T10:00:00Z", u"2024-07-15 12:00:00"},
      {u"2024-01-15T10:00:00Z", u"2024-01-15 11:00:00"},
      {u"2023-12-31T23:30:05Z", u"2024-01-01 00:30:05"},
      {u"2024-3-5T8:09Z", u"2024-03-05 09:09:00"},  // missing seconds count as 0
      {u"2024-03-05", u"2024-03-05 01:00:00"},
      {u"2024-02-30T00:00:00Z", u""},  // no such day
      {u"2024-13-01T00:00:00Z", u""},
      {u"not a date", u""},
      {u"", u""},
      {u"99999999999999999999-01-01T00:00:00Z", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoUtcToLocalText(c.iso), c.expected) << Utf16ToUtf8(c.iso);
}

TEST(FormatNow, IsTheCurrentLocalTime) {
  // The clock is read before and after, so a second that ticks during FormatNow still matches one
  // of the two expected texts.
  std::time_t before = std::time(nullptr);
  std::u16string now = FormatNow();
  std::time_t after = std::time(nullptr);
  auto text = [](std::time_t t) {
    std::tm tm{};
    // localtime_r builds the expected local text without FormatNow.
    localtime_r(&t, &tm);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buffer);
  };
  // The run journal relies on exactly 19 characters.
  ASSERT_EQ(now.size(), 19u);
  std::string got = Utf16ToUtf8(now);
  EXPECT_TRUE(got == text(before) || got == text(after)) << got;
}

}  // namespace
