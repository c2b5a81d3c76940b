// The second half of the NTFS depth analysis: the log's derived records and the change journal's
// delete records are folded into merged entries per MFT record, which then give deleted files
// their lost sizes and run lists, give deleted files and folders their parents (folders that only
// the log still knows are created), and add files that only the log remembers.
//
// Every walk up a chain of parents is bounded; a chain that closes on itself ends at the
// lost-files folder.
#pragma once

#include <cstdint>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"

// Record numbers below this are indexed directly.
constexpr uint32_t kRecordIndexLimit = 0x100000;

// Where each MFT record's merged entries begin in the merged list.
struct RecordIndex {
  std::vector<uint32_t> first;  // kRecordIndexLimit entries
  std::vector<uint8_t> present;
};
void InitRecordIndex(RecordIndex& index);
void FreeRecordIndex(RecordIndex& index);
bool RecordIndexKnows(const RecordIndex& index, uint32_t number);

// Folds one group (the entries of one record number in LSN order) into merged entries.
void MergeLogRecordGroup(const VolumeRecord& volume, const LogDerivedRecord* group, size_t count,
                         LogDerivedList& merged);
// Sorts the list by record number and LSN and merges each record's group into `merged`.
void GroupLogRecordsByFile(const LogDerivedList& list, const VolumeRecord& volume, LogDerivedList& merged,
                           RecordIndex& index);
void RestoreSizesFromLog(const RecordIndex& index, VolumeRecord& volume, const LogDerivedList& merged);
void RestoreParentsFromLog(VolumeRecord& volume, LogDerivedList& merged, const RecordIndex& index);
void AddLogOnlyFiles(LogDerivedList& merged, VolumeRecord& volume, const RecordIndex& index);
// A log-only file without run data: a resident one is left without extents (its bytes were in
// the MFT record); a non-resident one gets a one-run list at a location guessed from its
// neighbours' data.
void FixLogFileLocation(const VolumeRecord& volume, FileRecord& file);
// The sector a log-only file's data may start at, from the records just before or after it.
// False for record numbers below 20.
bool GuessLocationFromNeighbours(const VolumeRecord& volume, FileRecord& file);

// The whole second half over the log's list (which becomes the list with the journal's entries
// woven in).
void ApplyLogFileAnalysis(LogDerivedList& list, VolumeRecord& volume);
