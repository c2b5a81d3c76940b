// The per-sector tests of the deep scan that depend on nothing but the sector's bytes and number:
// its fill value, whether any signature row can hold for it, and the file-system structure it
// matches. They are worked out for a whole block on several threads at once, before the handler
// walks the block in sector order: the walk then runs the signature rows (whose state carries from
// sector to sector) only where a row can hold, and takes the rest from the marks, so that what it
// finds is what the walk alone finds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Carve/Scan/ScanTypes.h"

struct BlockSectorMarks {
  std::array<uint8_t, kChunkSectors> fill{};       // SectorFillValue, when fillCovered
  std::array<uint8_t, kChunkSectors> structure{};  // StructureCode of MatchFsStructureSector
  std::array<uint8_t, kChunkSectors> signature{};  // 1: a signature row may hold for the sector
  bool fillCovered = false;                        // the fill map holds some sector of the block
};

// Threads that mark the sectors of one block at a time, the calling thread among them. Made by the
// handler for one scan; the helpers are joined when it is destroyed.
class BlockSectorMarker {
 public:
  // `threads` in all, the caller's included (at least 1: then the caller marks alone).
  explicit BlockSectorMarker(uint32_t threads);
  ~BlockSectorMarker();
  BlockSectorMarker(const BlockSectorMarker&) = delete;
  BlockSectorMarker& operator=(const BlockSectorMarker&) = delete;

  // Marks the kChunkSectors sectors at `data` (the block of firstSector); returns when every
  // sector is marked. The marks stay valid until the next call.
  const BlockSectorMarks& Mark(const uint8_t* data, uint64_t firstSector);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// How many threads classify a block's sectors: the setting, or with 0 (the default) as many as the
// machine has processors beside the scan's reading, at most 8. 1 is the one-thread walk, without
// marks.
void SetScanClassifyThreads(uint32_t threads);
uint32_t ScanClassifyThreads();
