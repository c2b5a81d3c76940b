// The deep-scan handler of the MP4/MOV editions. It does all the normal handler does (carved files,
// file-system structures, the file systems rebuilt from them) and gathers, block by block, what
// fragmented camera videos are put together from: the ftyp, moov and mdat atoms (hits 200 to 202)
// and the positions where video samples may begin (203 to 206). When the range has been read it
// offers to save the scan, organises the results as the normal handler does, rebuilds the videos
// into the volume of carved files (VideoReassembly.h) and hands the volumes to the found-file store.
//
// Threads: everything here runs on the scan's handler thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/VolumeRecord.h"

// What the edition switches turn on, read once per scan.
struct VideoScanSwitches {
  bool frameChains = false;   // "VideoSampleSize": one frame-chain item (203) per block
  bool startCodes = false;    // "VideoSample01": 00 00 01 (206)
  bool lengthTwo = false;     // "VideoSample02": u32 2 (205)
  bool lengthTwenty = false;  // "VideoSample20": 4-aligned u32 32, 36 or 40 (204)
  bool paddedChains = false;  // "Key" % 100 is 4 or 18: units padded to 8-byte multiples chain too
};
VideoScanSwitches ReadVideoScanSwitches();

uint32_t VideoFragmentScanHandThread(ScanState* state);

// What the pass over a block's bytes notes, as offsets in the block.
struct VideoBlockCandidates {
  std::vector<uint64_t> startCodes, lengthTwo, lengthTwenty, accessUnits;
  std::vector<uint32_t> units;  // starts of units of frame chains (with that switch)
  std::vector<uint32_t> ftypSectors, atomOffsets;
};

// The hits of one block (data: 8 MiB from firstSector). Atom headers that run over the block's end
// are tested with the next block's first bytes (or, at the end of the range, with what is there):
// the scanner keeps the last bytes of the block it saw before.
class VideoBlockScanner {
 public:
  explicit VideoBlockScanner(const VideoScanSwitches& switches) : switches_(switches) {}
  // The hits of a block, in two steps. The pass over the block's bytes reads the block and writes
  // `out`, and nothing else: it may run on another thread. The hits are then taken from what it
  // noted, on the scan's handler thread, block after block in order: `hits` gets the block's,
  // `straddling` those of atoms that began in the previous block (their start sectors lie in the
  // previous chunk). Pending items are added as they arise.
  void FindCandidates(const uint8_t* data, VideoBlockCandidates& out) const;
  void TakeCandidates(const uint8_t* data, uint64_t firstSector, VideoBlockCandidates& candidates, ScanHitList& hits,
                      ScanHitList& straddling);
  // The end of the range: the last block's tail is tested with nothing after it.
  void FinishRange(ScanHitList& straddling);
  void Reset() { tailValid_ = false; }
  // The first sector of the block whose last bytes wait for the next block's (atom headers cut by
  // its end); UINT64_MAX when none waits.
  uint64_t WaitingBlock() const { return tailValid_ ? tailBlockFirst_ : UINT64_MAX; }

 private:
  void TestAtom(const uint8_t* p, uint64_t blockFirst, uint64_t o, ScanHitList& hits);
  void TestTail(const uint8_t* next, ScanHitList& straddling);

  VideoScanSwitches switches_;
  static constexpr uint32_t kTail = 15;  // atom headers need up to 16 bytes
  bool tailValid_ = false;
  uint64_t tailBlockFirst_ = 0;
  uint8_t tail_[kTail] = {};
  // The data that moov candidates are first tried on (the block being scanned).
  const uint8_t* dispatchData_ = nullptr;
  uint32_t dispatchLength_ = 0;
  uint64_t dispatchFirst_ = 0;
};

// File-end checker of a frame-chain item (203): from the item's 32 MiB - 512 bytes (fewer at the
// end of the range) every chain of at least 5 length-prefixed units that starts in the first
// 16 MiB. 5 with a SampleArrayList of offsets from the item's start sector, else 6.
uint32_t ParseFrameChainCandidate(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// The chains over a buffer held in memory (offsets from its start), for the checker and tests.
void FindFrameChains(const uint8_t* buffer, uint32_t size, bool padded, std::vector<std::vector<uint64_t>>& chains);

// The starts of length-prefixed units of the blocks scanned lately (offsets in the block, by the
// block's first sector), which the frame-chain items read instead of testing every offset again.
std::map<uint64_t, std::vector<uint32_t>>& UnitStartCache();

// Frame-chain items of the last blocks of a range read to its end cannot get their 32 MiB: they
// are cut to what the range holds, so the pending list serves them with what is there.
void CutFrameChainItemsAtRangeEnd(uint64_t rangeEnd);

// "mp4" when the edition value "LocalName" holds "MP4" after its first character, else "mov".
std::u16string GetVideoExtension();
// "%04d-%02d-%02d_%02d%02d_%X.%s" from the packed creation time and the low 16 bits of the start;
// without a creation time (0), "%llx.%s" from the whole start sector, as carved files are named.
std::u16string MakeVideoName(uint64_t startSector, uint32_t creation);

// Test hook: whether the block pass looks for candidates 32 bytes at a time (on processors with
// AVX2, the default there) or 16. False when 32 is asked for and the processor cannot.
bool UseWideCandidateScanForTest(bool wide);
