// What a deep scan finds: one ScanHit per carved-file start, file-system structure sector or video
// item, its extra data, and the fixed file form of a hit (the 18-byte record that the scan-save
// file writes before a hit's payload).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Carve/Scan/ScanTypes.h"

// Hit types beyond those of ScanTypes.h.
constexpr uint32_t kLastVideoHitType = 209;
constexpr uint32_t kFirstStructureHitType = 221;
constexpr uint32_t kLastStructureHitType = 232;
inline bool IsFileHitType(uint32_t type) { return type < kFileTypeLimit; }
inline bool IsStructureHitType(uint32_t type) {
  return type >= kFirstStructureHitType && type <= kLastStructureHitType;
}
// The video items of the video editions (200..209), which share the table with the file and
// structure hits of the same sectors.
inline bool IsVideoItemType(uint32_t type) { return type >= kFirstVideoItem && type <= kLastVideoHitType; }

// Results of the file-end checkers, also the sub-codes of file and video hits.
constexpr uint32_t kCarveNoChecker = 0;
constexpr uint32_t kCarveCopied = 1;  // only from ReadCarveItemBytes
constexpr uint32_t kCarveNeedsData = 3;
constexpr uint32_t kCarveSizeKnown = 5;
constexpr uint32_t kCarveFailed = 6;

// Checked-heap tags of hit extra data.
constexpr uint16_t kTagHitSectorCopy = 223;
constexpr uint16_t kTagHitMftSummary = 225;

// Releases the extra data the hit owns by its type (FreeScanHitExtra), then zeroes the hit.
void FreeHitExtra(ScanHit& hit);

// The fixed file form, little-endian: type, sub-code, u64 start, u64 size.
constexpr size_t kScanHitShortFileSize = 18;
using ScanHitShortBytes = std::array<uint8_t, kScanHitShortFileSize>;
ScanHitShortBytes WriteScanHitShortBytes(const ScanHit& hit);
// False when fewer bytes than the form's size are given. The hit read has no extra data.
bool ReadScanHitShortBytes(const uint8_t* bytes, size_t size, ScanHit& hit);
