// The NTFS transaction log ($LogFile) as evidence of files the MFT no longer shows: the log is
// read whole, its pages repaired, cut into records (records that cross a page are stitched), and
// the records of twelve redo operations are turned into LogDerivedRecords: initialised and freed
// file records, index entries added and removed, sizes, run lists, times, change-journal records
// written through the log, and cluster ranges set or cleared in $Bitmap.
//
// Log pages are 4096 bytes; every offset and length read from the log is checked against the
// bytes it lies in, and every walk over a page advances.
#pragma once

#include <cstdint>
#include <vector>

#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"

constexpr uint32_t kLogPageBytes = 4096;
constexpr uint32_t kLogPageHeaderBytes = 64;
// The fixed part of a log record (48-byte header + the 40 bytes of client data up to the first LCN).
constexpr uint32_t kLogRecordHeaderBytes = 48;
constexpr uint32_t kLogRecordMinBytes = 88;
// Smallest and largest $LogFile read.
constexpr uint64_t kLogFileMinBytes = 0x4000;
constexpr uint64_t kLogFileMaxBytes = 0x8000000;

// The USN_RECORD_V2 fields that both the change journal and the log's copies of it are read by
// (published layout, offsets from the record's start).
constexpr uint32_t kUsnFileRef = 8;
constexpr uint32_t kUsnParentRef = 16;
constexpr uint32_t kUsnUsn = 24;
constexpr uint32_t kUsnNameLength = 56;
constexpr uint32_t kUsnName = 60;
constexpr uint32_t kUsnMaxNameBytes = 520;

// Redo operations kept (the published NTFS log operation codes).
constexpr uint16_t kLogOpInitializeFileRecordSegment = 2;
constexpr uint16_t kLogOpDeallocateFileRecordSegment = 3;
constexpr uint16_t kLogOpUpdateResidentValue = 7;
constexpr uint16_t kLogOpUpdateNonresidentValue = 8;
constexpr uint16_t kLogOpUpdateMappingPairs = 9;
constexpr uint16_t kLogOpSetNewAttributeSizes = 11;
constexpr uint16_t kLogOpAddIndexEntryRoot = 12;
constexpr uint16_t kLogOpDeleteIndexEntryRoot = 13;
constexpr uint16_t kLogOpAddIndexEntryAllocation = 14;
constexpr uint16_t kLogOpDeleteIndexEntryAllocation = 15;
constexpr uint16_t kLogOpSetBitsInNonresidentBitMap = 21;
constexpr uint16_t kLogOpClearBitsInNonresidentBitMap = 22;

// Kinds of LogDerivedRecord.
constexpr uint32_t kLogKindInitRecord = 2;
constexpr uint32_t kLogKindFreeRecord = 3;
constexpr uint32_t kLogKindIndexAdd = 4;
constexpr uint32_t kLogKindIndexDelete = 5;
constexpr uint32_t kLogKindTimes = 6;
constexpr uint32_t kLogKindSizes = 7;
constexpr uint32_t kLogKindMappingPairs = 8;
constexpr uint32_t kLogKindUsnRecord = 9;
constexpr uint32_t kLogKindClustersSet = 10;
constexpr uint32_t kLogKindClustersCleared = 11;
constexpr uint32_t kLogKindMftBitSet = 12;
constexpr uint32_t kLogKindMftBitCleared = 13;
constexpr uint32_t kLogKindJournalDelete = 14;

// One record cut from the log: where it starts in $LogFile, its LSN, and a copy of its bytes up
// to the end of its (stitched) page.
struct LogItem {
  uint32_t offset = 0;  // page number x 4096 + offset in the page
  uint64_t lsn = 0;
  uint32_t length = 0;
  uint8_t* bytes = nullptr;  // owned, checked heap (tag 266)
};
using LogItemList = std::vector<LogItem>;
void FreeLogItems(LogItemList& items);

struct LogParseContext {
  uint32_t clusterBytes = 0;
  // $Bitmap's extents, start sectors relative to the volume.
  FileExtentList bitmapExtents;
};
void InitLogParseContext(LogParseContext& context, uint32_t clusterBytes, const FileExtentList& bitmapExtents);
void FreeLogParseContext(LogParseContext& context);

// What one log record (or one change-journal delete record) says about one MFT record.
struct LogDerivedRecord {
  uint32_t logOffset = 0;
  uint32_t kind = 0;
  uint32_t recordNumber = 0;
  uint32_t parent = 0;
  uint32_t altParent = 0;
  uint32_t createdId = 0;
  uint64_t lsn = 0;
  uint64_t previousLsn = 0;
  uint16_t attributeOffset = 0;
  uint32_t bitCount = 0;
  uint8_t nameSpace = 0;
  uint64_t usn = 0;
  uint32_t journalCopy = 0;
  // What the log says of the file; its name and extra are owned by this record.
  FileRecord file{};
};
using LogDerivedList = std::vector<LogDerivedRecord>;
// Frees every record's name and run data and empties the list.
void FreeLogDerivedRecords(LogDerivedList& list);

// ---- Pages and records ----

// Applies the update sequence of every whole page whose magic is RSTR, RCRD, CHKD or BAAD (array
// offset below 512, 9 entries) when all 8 sector tails match it; other pages stay as they are.
void ApplyLogPageFixups(uint8_t* buffer, uint64_t byteSize);
bool IsPlausibleLogRecordHeader(const uint8_t* record);
// Whether the record that follows the candidate at `at` (of a page of `length` bytes) is a
// plausible record of the same chain.
bool CheckLogRecordChain(const uint8_t* page, uint32_t length, uint32_t at);
// The next plausible record from pos whose follower passes CheckLogRecordChain; false when none.
bool ResyncLogRecord(const uint8_t* page, uint32_t length, uint32_t pos, uint32_t& found);
// Cuts the records of one (possibly stitched) RCRD page into items. carry: the bytes of the
// previous page stitched in front of this page's data.
void ScanRcrdPage(uint32_t pageNumber, const uint8_t* page, uint32_t length, uint32_t carry, LogItemList& items);
// The state that ScanRcrdPageWithCarry keeps between pages.
struct LogCarry {
  uint8_t bytes[kLogPageBytes] = {};
  uint32_t length = 0;
};
void ScanRcrdPageWithCarry(uint32_t pageNumber, const uint8_t* page, LogCarry& carry, LogItemList& items);
void ExtractLogRecords(const uint8_t* buffer, uint64_t byteSize, LogItemList& items);
// Sorts by LSN and keeps the first item of each LSN (items of LSN 0 are dropped).
void SortLogItemsByLsn(LogItemList& items);
// Checks a record copy of `length` bytes and mends it in place: implausible LSNs become 0, redo
// or undo parts that do not lie inside the record or the copy are cut to nothing. False when the
// record cannot be used.
bool SanitiseLogRecord(uint32_t length, uint8_t* record);
// Drops items that fail SanitiseLogRecord and merges consecutive bitmap ranges of one operation
// that continue each other across a VCN.
void FilterAndMergeLogItems(LogItemList& items, const LogParseContext& context);
// One record into zero or one LogDerivedRecord appended to out.
void ParseLogRecord(uint32_t length, uint8_t* record, const LogParseContext& context, uint32_t offset,
                    LogDerivedList& out);
void ParseLogItems(LogItemList& items, const LogParseContext& context, LogDerivedList& out);
// Gives freed or allocated cluster ranges the MFT record number of the records around them.
void AssignBitmapRecordNumbers(LogDerivedList& list);
// The whole pipeline over a log held in memory (the buffer's pages are fixed up in place).
void ParseLogFileBuffer(uint64_t byteSize, uint8_t* buffer, uint32_t clusterBytes,
                        const FileExtentList& bitmapExtents, LogDerivedList& out);

// Posts "DepthAnalysis  N%" every 367 items.
void ReportDepthAnalysisProgress(uint32_t index, uint32_t count);

// ---- The volume ----

// The bytes of the volume's $LogFile (record 2) in a checked-heap block of size + 4096 bytes
// (tag 82). False without a record of acceptable size or on a failed read.
bool ReadLogFileData(const VolumeRecord& volume, uint64_t& byteSize, uint8_t*& buffer);
// $Bitmap's extents (record 6), start sectors made relative to the volume.
bool GetVolumeBitmapExtents(const VolumeRecord& volume, FileExtentList& out);
bool ReadLogFileRecords(const VolumeRecord& volume, LogDerivedList& out);
// The depth analysis of a parsed NTFS volume: nothing when the installation setting NoParseLsn
// is "1"; else the log's records and the change journal complete the volume's records.
void LogFileDepthAnalysis(VolumeRecord& volume);
