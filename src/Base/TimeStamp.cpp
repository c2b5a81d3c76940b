#include "Base/TimeStamp.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include "Base/TextConvert.h"

namespace {

constexpr uint32_t kFirstYear = 1980;
constexpr uint32_t kLastYear = 2043;  // the 6-bit year field ends here

struct TimestampFields {
  uint32_t year, month, day, hour, minute, second;
};

TimestampFields UnpackTimestamp(PackedTimestamp t) {
  return {(t >> 26) + kFirstYear, (t >> 22) & 15, (t >> 17) & 31, (t >> 12) & 31, (t >> 6) & 63, t & 63};
}

std::u16string FormatFields(const char* format, int year, int month, int day, int hour, int minute, int second) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, format, year, month, day, hour, minute, second);
  if (n < 0) return {};
  return U16(std::string_view(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1));
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// One "%d" of scanf: optional white space and sign, then at least one digit. Values too large for
// any date field saturate, so they fail the range checks later instead of overflowing.
bool ScanInt(std::u16string_view text, size_t& pos, int& value) {
  while (pos < text.size() && (text[pos] == u' ' || (text[pos] >= u'\t' && text[pos] <= u'\r'))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) negative = text[pos++] == u'-';
  size_t first = pos;
  int64_t magnitude = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    if (magnitude < INT_MAX) magnitude = magnitude * 10 + (text[pos] - u'0');
    ++pos;
  }
  if (pos == first) return false;
  if (magnitude > INT_MAX) magnitude = INT_MAX;
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

PackedTimestamp PackTimestamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                              uint32_t second) {
  if (year < 100)
    year += kFirstYear;
  else if (year < kFirstYear)
    year = kFirstYear;
  // Wrapping the year modulo 64 would put 2044 before 1981 and break every date sort; the last
  // second the field can hold keeps late times last.
  if (year > kLastYear) {
    year = kLastYear;
    month = 12;
    day = 31;
    hour = 23;
    minute = 59;
    second = 59;
  }
  if (month < 1 || month > 12) month = 1;
  if (day < 1 || day > 31) day = 1;
  if (hour > 23) hour = 23;
  if (minute > 59) minute = 59;
  if (second > 59) second = 59;
  return (year - kFirstYear) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}

bool TimestampToFileTime(PackedTimestamp t, FileTime& fileTime) {
  if (t == 0) return false;
  TimestampFields f = UnpackTimestamp(t);
  std::tm tm{};
  tm.tm_year = static_cast<int>(f.year) - 1900;
  tm.tm_mon = static_cast<int>(f.month) - 1;
  tm.tm_mday = static_cast<int>(f.day);
  tm.tm_hour = static_cast<int>(f.hour);
  tm.tm_min = static_cast<int>(f.minute);
  tm.tm_sec = static_cast<int>(f.second);
  // The fields as if they were UTC (timegm also carries 31 April into 1 May), then the offset in
  // force on the stamp's own date: today's offset would be an hour wrong for every stamp on the
  // other side of a daylight-saving change. mktime would do both but reads the zone file again on
  // every call, which costs two system calls per recovered file.
  const std::time_t asUtc = timegm(&tm);
  // Every packable date lies after 1979-11-30, so -1 can only mean failure.
  if (asUtc <= 0) return false;
  std::tm local{};
  if (!localtime_r(&asUtc, &local)) return false;
  std::time_t seconds = asUtc - local.tm_gmtoff;
  // The offset at the result decides when a clock change lies between the two instants.
  if (!localtime_r(&seconds, &local)) return false;
  seconds = asUtc - local.tm_gmtoff;
  if (seconds <= 0) return false;
  fileTime = static_cast<FileTime>(seconds) * kFileTimeTicksPerSecond + kUnixEpochFileTime;
  return true;
}

std::u16string FormatTimestamp(PackedTimestamp t) {
  if (t == 0) return u"1900-01-01  00:00";
  TimestampFields f = UnpackTimestamp(t);
  return FormatFields("%d-%02d-%02d  %02d:%02d:%02d", static_cast<int>(f.year), static_cast<int>(f.month),
                      static_cast<int>(f.day), static_cast<int>(f.hour), static_cast<int>(f.minute),
                      static_cast<int>(f.second));
}

std::u16string FormatShownTimestamp(PackedTimestamp t) { return t == 0 ? std::u16string() : FormatTimestamp(t); }

PackedTimestamp TimeToTimestamp(int64_t t) {
  std::time_t value = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&value, &tm)) return PackTimestamp(0, 0, 0, UINT32_MAX, UINT32_MAX, UINT32_MAX);
  int year = tm.tm_year + 1900;
  // A year before the common era would pass as a huge unsigned year; it belongs at the start.
  uint32_t packedYear = year < 0 ? kFirstYear : static_cast<uint32_t>(year);
  return PackTimestamp(packedYear, static_cast<uint32_t>(tm.tm_mon + 1), static_cast<uint32_t>(tm.tm_mday),
                       static_cast<uint32_t>(tm.tm_hour), static_cast<uint32_t>(tm.tm_min),
                       static_cast<uint32_t>(tm.tm_sec));
}

std::u16string FormatNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return FormatFields("%04u-%02u-%02u %02u:%02u:%02u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

std::u16string IsoUtcToLocalText(std::u16string_view text) {
  // scanf("%d-%d-%dT%d:%d:%dZ"): reading stops at the first mismatch, later fields stay 0.
  int fields[6] = {0, 0, 0, 0, 0, 0};
  static const char16_t kSeparators[6] = {u'-', u'-', u'T', u':', u':', u'Z'};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (!ScanInt(text, pos, fields[i])) break;
    if (i == 5 || pos >= text.size() || text[pos] != kSeparators[i]) break;
    ++pos;
  }
  auto [year, month, day, hour, minute, second] = fields;
  // The range of a file time; a text that names no real instant has no local time either.
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return {};
  std::time_t utc = static_cast<std::time_t>(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
  std::tm tm{};
  if (!localtime_r(&utc, &tm)) return {};
  return FormatFields("%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
}
