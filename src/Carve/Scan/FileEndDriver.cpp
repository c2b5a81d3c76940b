#include "Carve/Scan/FileEndDriver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "Base/SortRange.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/SectorIo.h"

PendingList PendingItems;
TailBuffer ScanTailBuffer;

namespace {
constexpr size_t kTailBytes = size_t{kTailSlots} * kChunkBytes;

// A structure checker keeps its work in the item's extra data until it ends with the size known
// (then the data passes to the hit); an item dropped before that releases it.
void ReleaseUnfinishedItem(CarveItem& item) {
  if (IsStructureHitType(item.type) && item.result != kCarveSizeKnown && item.extra) {
    FreeMem(item.extra);
    item.extra = nullptr;
  }
}

void ReleasePendingItems() {
  for (CarveItem& item : PendingItems) {
    item.result = kCarveNoChecker;
    ReleaseUnfinishedItem(item);
  }
  PendingItems.clear();
}
}  // namespace

TailBuffer::~TailBuffer() { Release(); }

namespace {
std::atomic<bool> g_memoryFileAllowed{true};
}  // namespace

void TailBuffer::AllowMemoryFileForTest(bool allow) { g_memoryFileAllowed.store(allow); }

bool TailBuffer::Allocate() {
  if (base_) return true;
  count_ = 0;
  head_ = 0;
  // A memory file mapped twice in a row: logical slots that wrap around the ring's end stay one
  // contiguous span.
  const int fd = g_memoryFileAllowed.load() ? memfd_create("unearth-tail", MFD_CLOEXEC) : -1;
  if (fd >= 0) {
    void* area = ftruncate(fd, kTailBytes) == 0
                     ? mmap(nullptr, 2 * kTailBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : MAP_FAILED;
    if (area != MAP_FAILED) {
      auto* a = static_cast<uint8_t*>(area);
      if (mmap(a, kTailBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
          mmap(a + kTailBytes, kTailBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
        close(fd);
        base_ = a;
        mirrored_ = true;
        return true;
      }
      munmap(area, 2 * kTailBytes);
    }
    close(fd);
  }
  // Without memory files: one plain buffer whose slots move down when it advances.
  void* plain = mmap(nullptr, kTailBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (plain == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(plain);
  mirrored_ = false;
  return true;
}

void TailBuffer::Release() {
  LetGoOfRing();
  if (base_) munmap(base_, mirrored_ ? 2 * kTailBytes : kTailBytes);
  base_ = nullptr;
  count_ = 0;
  head_ = 0;
  firstSector_ = 0;
}

const uint8_t* TailBuffer::Data() const {
  if (view_) return view_;
  return base_ ? base_ + size_t{head_} * kChunkBytes : nullptr;
}

uint8_t* TailBuffer::Slot(uint32_t logical) { return base_ + size_t{(head_ + logical) % kTailSlots} * kChunkBytes; }

void TailBuffer::CopyIn(uint32_t logical, const uint8_t* chunk) {
  std::memcpy(Slot(logical), chunk, kChunkBytes);
  copiedBytes_ += kChunkBytes;
}

void TailBuffer::LetGoOfRing() {
  if (!view_) return;
  view_ = nullptr;
  KeepRingSlots(0, 0);
}

void TailBuffer::CopyViewIn() {
  head_ = 0;
  for (uint32_t i = 0; i < count_; ++i) CopyIn(i, view_ + size_t{i} * kChunkBytes);
  LetGoOfRing();
}

void TailBuffer::BlockDone(const uint8_t* block, uint64_t chunkStart) {
  if (!view_ || count_ == 0) return;
  uint32_t slot = 0;
  if (RingViewSlot(block, slot) && slot == (viewSlot_ + count_ - 1) % kRingSlots) return;
  if (chunkStart == firstSector_ + uint64_t{count_} * kChunkSectors) {
    // The next chunk went by untaken: every item still waiting needs later sectors, and the
    // next chunk that joins starts the buffer again.
    Empty();
    return;
  }
  CopyViewIn();
}

void TailBuffer::Empty() {
  LetGoOfRing();
  count_ = 0;
}

void TailBuffer::Append(const uint8_t* block, uint64_t chunkStart) {
  if (!base_) return;
  const uint64_t d = chunkStart - firstSector_;
  const bool restart = count_ == 0 || chunkStart < firstSector_ || d % kChunkSectors != 0 ||
                       d / kChunkSectors > kTailSlots ||
                       (d / kChunkSectors != count_ && d / kChunkSectors != kTailSlots) ||
                       (d / kChunkSectors == kTailSlots && count_ != kTailSlots);
  const bool slides = !restart && d / kChunkSectors == kTailSlots;
  // A chunk in a mirrored read ring is viewed where it lies when the chunks held so far are the
  // ring slots right before it (or there are none to keep).
  uint32_t slot = 0;
  if (RingViewSlot(block, slot) &&
      (restart || (view_ && slot == (viewSlot_ + count_) % kRingSlots))) {
    if (restart) {
      viewSlot_ = slot;
      firstSector_ = chunkStart;
      count_ = 1;
    } else if (slides) {
      viewSlot_ = (viewSlot_ + 1) % kRingSlots;
      firstSector_ += kChunkSectors;
    } else {
      ++count_;
    }
    view_ = RingViewData(viewSlot_);
    KeepRingSlots(viewSlot_, count_);
    return;
  }
  if (view_) {
    // The chunks viewed so far move into the buffer's own slots when the new one joins them.
    if (restart) LetGoOfRing();
    else CopyViewIn();
  }
  if (restart) {
    head_ = 0;
    CopyIn(0, block);
    firstSector_ = chunkStart;
    count_ = 1;
    return;
  }
  if (slides) {
    // The chunk right after a full buffer: the oldest chunk leaves.
    if (mirrored_) {
      head_ = (head_ + 1) % kTailSlots;
    } else {
      std::memmove(base_, base_ + kChunkBytes, kTailBytes - kChunkBytes);
    }
    CopyIn(kTailSlots - 1, block);
    firstSector_ += kChunkSectors;
    count_ = kTailSlots;
    return;
  }
  CopyIn(count_, block);
  ++count_;
}

void AppendTailBuffer(const uint8_t* block, uint64_t chunkStart) { ScanTailBuffer.Append(block, chunkStart); }

void TailBufferBlockDone(const uint8_t* block, uint64_t chunkStart) { ScanTailBuffer.BlockDone(block, chunkStart); }

void AllocTailBuffer() {
  ReleasePendingItems();
  ScanTailBuffer.Empty();
  ScanTailBuffer.Allocate();
}

void FreeTailBuffer() {
  ScanTailBuffer.Release();
  ReleasePendingItems();
}

bool AddPendingItem(const CarveItem& item) {
  if (item.neededLast < item.neededFirst || item.neededLast - item.neededFirst > kMaxCarveWaitSectors) return false;
  auto at = PendingItems.begin();
  while (at != PendingItems.end() && at->neededFirst <= item.neededFirst) ++at;
  PendingItems.insert(at, item);
  return true;
}

uint64_t EarliestPendingStart() {
  uint64_t first = UINT64_MAX;
  for (const CarveItem& item : PendingItems) first = std::min(first, item.start);
  return first;
}

bool PendingNeedsChunk(uint64_t chunkStart) {
  const uint64_t chunkEnd = chunkStart + (kChunkSectors - 1);
  bool needed = false;
  for (auto it = PendingItems.begin(); it != PendingItems.end();) {
    switch (RangeRelation(it->neededFirst, it->neededLast, chunkStart, chunkEnd)) {
      case kRangeAfter:
      case kRangeInvalid:
        // The reader has passed the sectors this item waits for: it can no longer be served.
        it->result = kCarveNoChecker;
        ReleaseUnfinishedItem(*it);
        it = PendingItems.erase(it);
        continue;
      case kRangeBefore:
        break;
      default:
        needed = true;
        break;
    }
    ++it;
  }
  return needed;
}

namespace {

// A finished item is shown, updates its hit and leaves the list. Finishing one item changes no
// other, so a walk goes on after it (as if it started again at the head).
PendingList::iterator Complete(PendingList::iterator it) {
  ReleaseUnfinishedItem(*it);
  ShowCompletedItem(*it);
  UpdateOrInsertHit(*it);
  return PendingItems.erase(it);
}

}  // namespace

void ProcessPendingItems(const uint8_t* block, uint64_t chunkStart) {
  AppendTailBuffer(block, chunkStart);
  if (ScanTailBuffer.Count() == 0) return;
  const uint64_t first = ScanTailBuffer.FirstSector();
  const uint64_t last = ScanTailBuffer.LastSector();
  const uint32_t length = ScanTailBuffer.Count() * kChunkBytes;
  for (auto it = PendingItems.begin(); it != PendingItems.end();) {
    if (it->neededFirst < first || it->neededLast > last || it->neededLast < it->neededFirst) {
      ++it;
      continue;
    }
    const uint32_t result = ParseFileByType(ScanTailBuffer.Data(), length, *it, first);
    if (result == kCarveNeedsData) {
      ++it;
      continue;
    }
    it = Complete(it);
  }
}

void FinishPendingItems(uint64_t rangeEnd) {
  const uint32_t count = ScanTailBuffer.Count();
  const uint64_t first = ScanTailBuffer.FirstSector();
  uint64_t usable = 0;
  if (count && rangeEnd > first) usable = std::min<uint64_t>(uint64_t{count} * kChunkSectors, rangeEnd - first);
  while (!PendingItems.empty()) {
    auto it = PendingItems.begin();
    if (usable && it->neededFirst >= first && it->neededLast >= it->neededFirst &&
        it->neededLast < first + usable) {
      ParseFileByType(ScanTailBuffer.Data(), static_cast<uint32_t>(usable * 512), *it, first);
    }
    if (it->result == kCarveNeedsData) {
      // The data it waits for lies beyond the range. A file whose checker found an end and reads
      // on only to see whether more of the file follows (a document's update) ends there; for
      // any other the end is not known.
      if (it->size != 0 && IsFileHitType(it->type)) {
        it->result = kCarveSizeKnown;
      } else {
        it->result = kCarveNoChecker;
        it->size = 0;
      }
    }
    Complete(it);
  }
}

bool CarveSignatureAt(const uint8_t* data, uint32_t index, uint64_t blockFirst, ScanHitList& hits,
                      DeepScanProgress& progress) {
  uint8_t type = 0;
  const uint64_t s = blockFirst + index;
  if (!MatchSectorSignature(data + size_t{index} * 512, type, s)) return false;
  CarveItem item;
  item.type = type;
  item.start = s;
  ParseFileByType(data, kChunkBytes, item, blockFirst);
  if (item.result != kCarveNeedsData || !AddPendingItem(item)) ReleaseUnfinishedItem(item);
  if (item.result == kCarveSizeKnown || IsFileHitType(item.type)) {
    ScanHit hit;
    hit.type = static_cast<uint8_t>(item.type);
    hit.subCode = static_cast<uint8_t>(item.result);
    hit.start = s;
    hit.size = item.size;
    hit.cut = item.result == kCarveSizeKnown && item.cut;
    hit.extra = item.extra;
    hits.push_back(hit);
    if (IsFileHitType(item.type)) ++progress.filesFound;
  }
  return true;
}

void ProcessPendingForBlock(const uint8_t* data, uint64_t blockFirst) {
  if (PendingNeedsChunk(blockFirst)) ProcessPendingItems(data, blockFirst);
}

void ResetSignatureMatcher() {
  LastExfatDirSector = 0;
  LastExfatDirSectorEnded = false;
}

void FinishCarvingAtRangeEnd(const VolumeRecord& volume, bool showWhileScanning) {
  const uint64_t end = volume.startSector > UINT64_MAX - volume.sectorCount ? UINT64_MAX
                                                                             : volume.startSector + volume.sectorCount;
  FinishPendingItems(end);
  if (showWhileScanning) ShowRemainingHits(volume);
}
