// Hits for the carving tests.
#pragma once

#include <cstdint>
#include <vector>

#include "Carve/Scan/HitTable.h"

inline ScanHit Hit(uint8_t type, uint64_t start, uint64_t size = 0, uint8_t sub = 0) {
  ScanHit h;
  h.type = type;
  h.start = start;
  h.size = size;
  h.subCode = sub;
  return h;
}

// InsertBlockHits of a list written in place.
inline bool Insert(uint64_t chunkStart, ScanHitList hits) { return InsertBlockHits(chunkStart, hits); }

inline std::vector<uint64_t> Starts(const std::vector<ScanHit>& hits) {
  std::vector<uint64_t> out;
  for (const ScanHit& h : hits) out.push_back(h.start);
  return out;
}
