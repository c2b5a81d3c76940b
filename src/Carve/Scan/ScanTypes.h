// Types and constants shared by every part of the deep scan: the chunk unit, the scan-state word,
// the type numbers of hits and the hit record itself (DiskAccess/DeepScanHit.h, which the partition
// tables read too).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Base/ScanState.h"
#include "DiskAccess/DeepScanHit.h"

// The unit in which the deep scan reads, plans, records progress and buckets its hits: 16384
// sectors (8 MiB). Chunk k starts at sector k x 16384; sectors are absolute on the scanned device.
constexpr uint32_t kChunkSectors = 16384;
constexpr uint32_t kChunkShift = 14;
static_assert(uint32_t{1} << kChunkShift == kChunkSectors);
inline uint64_t ChunkStartOf(uint64_t sector) { return sector & ~uint64_t{kChunkSectors - 1}; }
inline uint64_t ChunkIndexOf(uint64_t sector) { return sector >> kChunkShift; }


// Type numbers of hits and carved files.
constexpr uint32_t kFirstFileType = 36;    // 36 to 176: file types of the catalogue
constexpr uint32_t kLastFileType = 176;
constexpr uint32_t kFileTypeLimit = 177;   // hits below this are files
constexpr uint32_t kFirstVideoItem = 200;  // 200 to 208: video items
constexpr uint32_t kLastVideoItem = 208;
// 221 to 232: file-system structure codes (StructureCode in DiskAccess/PartitionTable.h); 234 no
// type (kHitTypeNone, with the hit record in DiskAccess/DeepScanHit.h).

// Sub-codes of a hit (the file-end checker's result).
constexpr uint8_t kHitNeedsData = 3;  // skipped: gives no file
constexpr uint8_t kHitSizeKnown = 5;  // size known, extra data valid
constexpr uint8_t kHitFailed = 6;     // failed or duplicate: gives no file

// Releases the extra data of a hit by its type and clears the pointer: the video payloads by their
// type, the MFT-record summary with its buffers, and every other extra (file types included) as
// the one checked-heap block it is.
void FreeScanHitExtra(ScanHit& hit);
// Releases the extra data of every hit and empties the list.
void FreeScanHits(ScanHitList& hits);
