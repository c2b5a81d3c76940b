// The search filter of the results page (a name pattern, a size range and date ranges) and the sort
// of the file lists.
//
// One process-wide FileFilter, written by the found-files page and read by the store's filter pass.
// It is guarded by a lock of its own, so any thread may read or set it.
//
// A range left at its default does not constrain: the default size limit (128 GiB) and the default
// date limits (1980-01-01 to the start-up day) are taken as open ends, so files over 128 GiB or
// dated after the start-up day are not hidden by a filter the user never touched. A time of 0 means
// "unknown" and passes its range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base/TimeStamp.h"
#include "FoundFiles/VolumeRecord.h"

struct FoundFileStore;

constexpr uint32_t kDefaultSizeMinKiB = 0;
constexpr uint32_t kDefaultSizeMaxKiB = 0x8000000;        // 128 GiB
constexpr PackedTimestamp kDefaultTimeFrom = 0x00420000;  // 1980-01-01 00:00:00
constexpr PackedTimestamp kEndOfDayTime = 0x17EFB;       // 23:59:59 in the time bits
constexpr uint16_t kTagSortPairs = 98;

struct FileFilter {
  std::u16string pattern;  // as the user typed it
  uint32_t sizeMinKiB = kDefaultSizeMinKiB;
  uint32_t sizeMaxKiB = kDefaultSizeMaxKiB;
  PackedTimestamp createdFrom = kDefaultTimeFrom;
  PackedTimestamp createdTo = 0;
  PackedTimestamp modifiedFrom = kDefaultTimeFrom;
  PackedTimestamp modifiedTo = 0;
  // A third range that is kept and handed back with the filter but tests nothing.
  PackedTimestamp spareFrom = kDefaultTimeFrom;
  PackedTimestamp spareTo = 0;
  std::vector<std::u16string> nameTokens;  // compiled from pattern
};

// Sets the defaults: sizes 0 to 128 GiB, each range from 1980-01-01 00:00:00 to today 23:59:59
// (local time, from the clock now). The filter starts with them before the first call.
void InitFileFilterDefaults();
// The upper date limit of the defaults (today 23:59:59 as of the last InitFileFilterDefaults).
PackedTimestamp DefaultFilterTimeTo();

// Copies the pattern, the eight range words and the tokens out.
void GetFileFilter(FileFilter& out);
// Stores the pattern and the eight range words, then compiles the pattern.
void SetFileFilter(const FileFilter& in);
// Rebuilds the name tokens: '*', ';' and '?' become blanks, leading blanks and tabs go, and the
// rest splits at blanks.
void CompileFileFilter();
// The tokens of a text separated by blanks, empty tokens dropped, in order. Always true.
bool SplitAtSpaces(std::u16string_view text, std::vector<std::u16string>& out);

// True when the filter has no tokens or every token occurs in the name (ASCII letters without case).
bool MatchFilterName(const FileFilter& filter, std::u16string_view name);
// A record with a name loses its filter-match flag; a file gets it back when its size in KiB
// (saturated at 2^32 - 1), its name and its times pass: times pass when `created` is 0, else when
// `created` and `modified` lie in their ranges (inclusive; an unknown modification time passes).
void ApplyFilterToRecord(const FileFilter& filter, FileRecord& record);

// Sort modes.
constexpr uint32_t kSortByName = 0;
constexpr uint32_t kSortBySize = 1;
constexpr uint32_t kSortByCreated = 2;
constexpr uint32_t kSortByModified = 3;
constexpr uint32_t kSortNone = 4;

// [read: the caller holds the StoreLock] Sorts ids of address a by name (folders first, ASCII
// letters without case), size, creation or modification time; equal keys keep id order and ids that
// do not resolve to a visible record go last, in their order. Descending reverses the sorted ids.
// Mode 4 does not sort (descending reverses the list). False, with the list unchanged, for an empty
// list or a mode above 4.
bool SortFileList(std::vector<uint32_t>& ids, const FoundFileStore& store, uint32_t a, uint32_t mode,
                  bool ascending);
// The same sort for a worker thread: it takes the StoreLock shared only while it reads the keys of
// the records, so writers (a check, the scan adding files) never wait for the sort itself.
bool SortFileListShared(std::vector<uint32_t>& ids, const FoundFileStore& store, uint32_t a, uint32_t mode,
                        bool ascending);
