// The NTFS change journal ($Extend/$UsnJrnl, stream $J) as evidence of deleted files: its
// file-delete records are read, sorted by USN and woven into the sequence of log records.
//
// The journal is read from the allocated runs of $J only (its long sparse prefix costs no reads),
// in pieces of at most 64 MiB, with 64-bit offsets. A record is used only when it lies wholly
// inside the bytes read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"

constexpr uint32_t kUsnReasonFileDelete = 0x200;
constexpr uint32_t kUsnChunkBytes = 64u << 20;

// One file-delete record of the journal.
struct UsnDeleteItem {
  uint32_t recordNumber = 0;
  uint32_t parent = 0;
  uint64_t usn = 0;
  uint32_t directory = 0;
  char16_t* name = nullptr;  // owned, checked heap
};
using UsnItemList = std::vector<UsnDeleteItem>;
void FreeUsnItems(UsnItemList& items);

// One journal record as it stands in the data (the name is not copied).
struct UsnRecordView {
  uint64_t offset = 0;  // in the stream
  uint16_t majorVersion = 0;
  uint64_t fileReference = 0;    // low 64 bits
  uint64_t parentReference = 0;  // low 64 bits
  uint64_t usn = 0;
  uint32_t reason = 0;
  const uint8_t* name = nullptr;  // UTF-16LE; null for records without a name
  uint32_t nameUnits = 0;
};

// Walks the records of `length` bytes of journal data that start at stream offset `baseOffset`.
// Version 2 records are checked field by field; a damaged one skips to the next 4096-byte page.
// Version 3 and 4 records (128-bit references, range records) are stepped over by their length
// when it fits their page, so they do not hide the version 2 records that follow them.
void WalkUsnJournalChunk(const uint8_t* data, uint64_t length, uint64_t baseOffset,
                         const std::function<void(const UsnRecordView&)>& visit);
// The version 2 records of the data with the file-delete reason, appended to items. True when
// one was appended.
bool ParseUsnJournalChunk(const uint8_t* data, uint64_t length, UsnItemList& items, uint64_t baseOffset = 0);

// Reads the delete records of the volume's journal. True when at least one item was kept.
bool ReadUsnJournal(const VolumeRecord& volume, UsnItemList& items);
// The same walk over every record of the journal (the probe's dump). False without a journal.
bool ReadUsnJournalRecords(const VolumeRecord& volume, const std::function<void(const UsnRecordView&)>& visit);

// Sorted by USN, keeping only items above the previous kept one.
void SortUsnItems(UsnItemList& items);
// Marks the items that are folders: numbers seen as a parent of earlier items, or names without '.'.
void FlagUsnDirectories(UsnItemList& items);
// Places a kind-14 entry for each delete item before the log's own change-journal record (kind 9)
// that follows it, with an LSN just below that record's.
void MergeUsnItemsIntoLog(UsnItemList& items, LogDerivedList& list);
