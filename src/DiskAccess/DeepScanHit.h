// The hit record of a deep scan. The partition tables rebuild lost partitions from the hits of
// structure sectors, so the record lies here, below the carving code that makes and keeps the hits
// (Carve/Scan/ScanTypes.h holds the rest of the scan's types).
#pragma once

#include <cstdint>
#include <vector>

// The type of a hit that names nothing (file types lie below 177, structure codes from 221).
constexpr uint32_t kHitTypeNone = 234;

// One hit of a deep scan. Its extra data is a checked-heap block whose form depends on the type:
// a 512-byte sector copy (221, 222, 223, 226, 227, 230), an MftHitSummary (224), a FatDirSummary
// (229), the exFAT directory summary (231), or the carver's information on a file (file types).
// For 225 the size field holds the record number of the directory owning the index block.
// Copies of a hit share its extra data; exactly one holder owns it (the block's hit vector until
// the hit table takes it) and releases it with FreeScanHitExtra.
struct ScanHit {
  uint8_t type = kHitTypeNone;
  uint8_t subCode = 0;
  // In memory only: the hit's carved record was already shown while the scan ran, so a later
  // block that meets it as a neighbour does not list it again. Beside the two bytes above (as
  // `unsure` is), so a hit takes 32 bytes, not 40: a scan may hold millions.
  bool shown = false;
  // In memory only, on the copies that size hits into carved records: the file's end is not its
  // own word (cut where a later hit begins, or found past a file that begins inside it), so its
  // record carries the mark of uncertain bytes. Sizing sets it afresh from the hits each time.
  bool unsure = false;
  // The file's checker found its structure broken off at `size` (CarveItem::cut): its bytes up to
  // there are its own, but not all of it. Kept with the hit (the scan-save file keeps it in the
  // sub-code's file form), so sizing never clears it; its record carries the mark of uncertain
  // bytes.
  bool cut = false;
  uint64_t start = 0;
  uint64_t size = 0;
  void* extra = nullptr;
};
static_assert(sizeof(ScanHit) == 24 + sizeof(void*));
using ScanHitList = std::vector<ScanHit>;
