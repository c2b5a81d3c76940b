// The quick parse of one volume by its file system, and the recycle-bin scan location, which
// quick-parses the mounted volumes of the first plain disk instead of running a deep scan.
#pragma once

#include <atomic>
#include <cstdint>

#include "FoundFiles/VolumeRecord.h"

// ---- Quick parse ----

// 0 unless the edition value "ParseFileSys" is "1"; otherwise the parser of the record's fsKind
// (NTFS, FAT16/FAT32, exFAT) reads the volume into its record table; 0 for other kinds. The
// parsers read the record they are given, never the scanned device. state is a ScanState or
// JobState word (2 asks the parser to stop). A parsed volume's files whose bytes may not be their
// own are marked (MarkUnsureFiles).
uint32_t QuickParseFileSys(VolumeRecord& record, std::atomic<uint32_t>* state);
uint32_t QuickParseFileSysOk(VolumeRecord& record, std::atomic<uint32_t>* state);

// Test hook: a parser that replaces the dispatch for every kind (null restores it).
using QuickParser = uint32_t (*)(VolumeRecord& record, std::atomic<uint32_t>* state);
void SetQuickParserForTest(QuickParser parser);

// ---- The recycle-bin scan location ----

// Index in disks of the first disk that is neither removable nor has TRIM enabled; 0 when the
// list is empty or none qualifies.
uint32_t FindFirstPlainDiskIndex(const VolumeList& disks);

struct FoundFileStore;
// The found-file store that the recycle-bin location fills (not owned; null: the parsed volumes
// are released, nothing is added). Set before the worker starts.
void SetRecycleScanStore(FoundFileStore* store);

// Quick-parses the mounted, fixed volumes of the first plain disk of disks, picks their deleted
// files and adds them to the store (emptied to its fixed volumes before the first one; listeners
// are told to reload after the first one when the store then holds more than four volumes).
// parsing receives a copy of each volume before it is parsed (the scanned device stays the
// recycle-bin location). Nothing happens when there are no disks.
void ParseVolumesOfDiskIn(const VolumeList& disks, const VolumeList& partitions,
                          VolumeRecord& parsing, std::atomic<uint32_t>* state);
// The same over copies of the process-wide device lists.
void ParseVolumesOfDisk(std::atomic<uint32_t>* state);
// Worker thread body of the recycle-bin location: counted among the live worker threads, parses,
// sets *state to 3 (finished) and then sends WM_SCAN_FINISHED (0, 0) to the main window (the
// recycle-scan store's main window). Returns 0.
uint32_t ScanDevThread(std::atomic<uint32_t>* state);
