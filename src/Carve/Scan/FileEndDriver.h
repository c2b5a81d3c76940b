// The file-end driver of the deep scan: carve items whose checker needs data beyond the block read
// so far wait on the pending list until the reader delivers the sectors they need; those sectors
// are served from the tail buffer, a window of up to 8 consecutive chunks (64 MiB) that checkers
// read as one contiguous span.
//
// Threads: everything here belongs to the scan's handler thread.
#pragma once

#include <cstdint>
#include <list>

#include "Base/ScanState.h"
#include "Carve/Scan/CarveItem.h"
#include "FoundFiles/VolumeRecord.h"

struct DiskHandle;

constexpr uint32_t kTailSlots = 8;
constexpr uint32_t kChunkBytes = 16384 * 512;

// Up to 8 chunks in slot order, readable as one span. Chunks that come from a mirrored read ring
// are viewed where they were read: the buffer keeps their ring slots from being filled again and
// copies nothing. Other chunks are copied into slots of its own, which form a ring over a memory
// file mapped twice back to back, so advancing by one chunk moves no data.
class TailBuffer {
 public:
  TailBuffer() = default;
  ~TailBuffer();
  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;

  bool Allocate();
  void Release();
  bool IsAllocated() const { return base_ != nullptr; }
  // The chunks held, from the first sector on, as one span of count x 8 MiB bytes.
  const uint8_t* Data() const;
  uint32_t Count() const { return count_; }
  uint64_t FirstSector() const { return firstSector_; }
  uint64_t LastSector() const { return count_ ? firstSector_ + uint64_t{count_} * 16384 - 1 : 0; }
  // The chunk of 8 MiB starting at chunkStart joins the buffer (AppendTailBuffer's rule).
  void Append(const uint8_t* block, uint64_t chunkStart);
  // The handler is done with `block`, the chunk from chunkStart in a read ring slot it is about to
  // release (read or failed). When the buffer views the ring but did not take this block, the
  // producer may fill the viewed slots again: if the block is the chunk that would have continued
  // the buffer, the buffer can no longer be continued (a scan reads each chunk once) and lets them
  // go; after a jump the reader may still come back to that chunk, so the viewed chunks move into
  // the buffer's own slots and it goes on as if it had copied them.
  void BlockDone(const uint8_t* block, uint64_t chunkStart);
  void Empty();
  // Whether the slots are mirrored (a memory file mapped twice) or one plain buffer.
  bool IsMirrored() const { return mirrored_; }
  // Whether the chunks held are viewed in the read ring rather than copied.
  bool IsViewingRing() const { return view_ != nullptr; }
  // Bytes copied into the buffer's own slots so far.
  uint64_t CopiedBytes() const { return copiedBytes_; }
  // Test hook: with false, Allocate makes the plain buffer, as on a system without memory files.
  static void AllowMemoryFileForTest(bool allow);

 private:
  uint8_t* Slot(uint32_t logical);
  void CopyIn(uint32_t logical, const uint8_t* chunk);
  void CopyViewIn();
  void LetGoOfRing();
  uint8_t* base_ = nullptr;   // 2 x 64 MiB of address space, or 64 MiB when not mirrored
  bool mirrored_ = false;
  uint32_t head_ = 0;         // the physical slot of logical slot 0
  uint32_t count_ = 0;
  uint64_t firstSector_ = 0;
  const uint8_t* view_ = nullptr;  // the first chunk held, when the chunks are viewed in the ring
  uint32_t viewSlot_ = 0;          // its ring slot
  uint64_t copiedBytes_ = 0;
};

using PendingList = std::list<CarveItem>;
extern PendingList PendingItems;
extern TailBuffer ScanTailBuffer;

// A copy of the item joins the list after the items that wait for the same or an earlier sector;
// an item whose needed range is inverted or longer than 0x8000000 sectors is not added (false).
bool AddPendingItem(const CarveItem& item);
// Whether any item waits for a sector of the chunk [chunkStart, chunkStart + 16383]; items the
// reader has passed (or whose range is invalid) are dropped.
bool PendingNeedsChunk(uint64_t chunkStart);
// Adds the block to the tail buffer and resumes every item whose needed range the buffer covers;
// finished items are shown, update their hits and leave the list.
void ProcessPendingItems(const uint8_t* block, uint64_t chunkStart);
// The first sector of the earliest item still waiting for data; UINT64_MAX when none waits.
uint64_t EarliestPendingStart();
// Where the items still waiting at the end of the scan range are served from past it: the scanned
// device, opened read-only, which ends before sector deviceEnd; and the scan's state word, whose
// stop ends the reading on. Without a device the data ends at the range's end.
struct ReadOnDevice {
  const DiskHandle* device = nullptr;
  uint64_t deviceEnd = 0;
  const ScanState* state = nullptr;
};
// At the end of the scan range (rangeEnd exclusive): the range bounds where files start, not where
// they end, so the items still waiting are served on, first from what the tail buffer holds of the
// range, then, where `beyond` has a device, from the sectors past the range end, read chunk by chunk
// as the checkers ask (at most 8 chunks held at once, no further than 64 GiB past the range end),
// until each checker answers. An item whose checker still waits when the data ends (the device's
// end, a read that fails, or nothing past the range) ends at the end it has found so far (its size:
// a document reading on for an update); without one, the file's bytes up to where the data ended are
// all there is of it: cut there and marked (ScanHit::cut), where the device went on past the range
// and no other file begins after it in the range; else its end is unknown (result 0) and the gap rule
// sizes and marks it. A Stop while reading on drops the items left (their hits keep sub-code 3). The
// list is emptied.
void FinishPendingItems(uint64_t rangeEnd, const ReadOnDevice& beyond = {});

// The end of a scan whose range was read to its end (rangeEnd exclusive): pending items are
// finished (FinishPendingItems, reading on past the range through the volume's device up to the
// disk's end; `state` the scan's state word, or null) and, with show-while-scanning, the file hits
// that are still waiting for a neighbour (the last one of the range above all) are shown, sized by
// the gap rule.
void FinishCarvingAtRangeEnd(const VolumeRecord& volume, bool showWhileScanning, const ScanState* state = nullptr);

// The first sector past the scanned range. What a block holds from there on is not the device's
// (the reader stops at the range's end and gives zeros), so the checkers are given no data past it:
// a file the range cuts waits for the sectors past it instead of being judged on zeros, and is served
// at the range's end (FinishPendingItems). No limit (UINT64_MAX) until a scan sets it; AllocTailBuffer
// lifts it.
void SetCarveDataEnd(uint64_t end);

void AppendTailBuffer(const uint8_t* block, uint64_t chunkStart);
// ScanTailBuffer.BlockDone: called by a handler with every read ring block (read or failed) right
// before it releases the slot.
void TailBufferBlockDone(const uint8_t* block, uint64_t chunkStart);

// The deep scan's calls for one block: the matcher and the carve item of sector `index`
// (true when the sector matched a signature, so the structure test skips it; a kept file hit counts
// into progress.filesFound), and the pending items once the sector pass is over.
struct DeepScanProgress;
bool CarveSignatureAt(const uint8_t* data, uint32_t index, uint64_t blockFirst, ScanHitList& hits,
                      DeepScanProgress& progress);
void ProcessPendingForBlock(const uint8_t* data, uint64_t blockFirst);
// Forgets the last exFAT directory sector between scans.
void ResetSignatureMatcher();
// Makes the buffer when there is none and empties the list. Without memory for the buffer, items
// that wait for later chunks are not served (they keep sub-code 3).
void AllocTailBuffer();
// Releases the buffer and empties the list.
void FreeTailBuffer();
