// File times as the system keeps them.
//
// A PackedTimestamp is a local calendar time in one u32, fields from the top:
//   bits 26-31 year - 1980 (1980 to 2043), 22-25 month, 17-21 day, 12-16 hour, 6-11 minute,
//   0-5 second (whole seconds).
// 0 means "no time". Values sort chronologically as plain numbers, and the date views take their
// folders straight from the year, month and day fields, so the layout is fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using PackedTimestamp = uint32_t;

// A file time as NTFS and the recovery targets' times use it: 100-ns ticks since 1601-01-01 UTC.
using FileTime = uint64_t;
constexpr FileTime kFileTimeTicksPerSecond = 10000000;
constexpr FileTime kUnixEpochFileTime = 116444736000000000ULL;  // 1970-01-01 00:00:00 UTC

// Never fails. A year below 100 counts from 1980 (FAT stores it so), 100 to 1979 become 1980; a
// month or day out of range becomes 1, hour/minute/second above their limit become 23/59/59.
// Times after 2043, which the 6-bit year cannot hold, become 2043-12-31 23:59:59 so they still
// sort after every earlier time.
PackedTimestamp PackTimestamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                              uint32_t second);

// The UTC file time of the packed local time, with the daylight-saving rule in force on that date.
// Out-of-range fields roll over (31 April is 1 May). False, and fileTime untouched, for 0.
bool TimestampToFileTime(PackedTimestamp t, FileTime& fileTime);

// "2024-05-01  13:45:07" (two blanks); 0 gives "1900-01-01  00:00".
std::u16string FormatTimestamp(PackedTimestamp t);
// The time as the windows show it: FormatTimestamp, and nothing where the time is unknown (0,
// as carved files and the folders made for them have it).
std::u16string FormatShownTimestamp(PackedTimestamp t);

// The local calendar time of a time_t value, packed. A value the C library cannot convert gives
// 1980-01-01 23:59:59.
PackedTimestamp TimeToTimestamp(int64_t t);

// The current local time as "2024-05-01 13:45:07" (one blank).
std::u16string FormatNow();

// "2024-05-01T11:45:07Z" (UTC, as documents store it) as local time "2024-05-01 13:45:07". Fields
// missing at the end count as 0; a text whose fields do not form a valid date and time gives the
// empty text.
std::u16string IsoUtcToLocalText(std::u16string_view text);
