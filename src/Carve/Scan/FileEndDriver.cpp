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

// Set by the handler thread as its scan begins (and lifted before one starts); read by it.
std::atomic<uint64_t> g_dataEnd{UINT64_MAX};

// The bytes of `bytes` from sector `first` on that lie before the data end.
uint32_t DataBefore(uint64_t end, uint64_t first, uint32_t bytes) {
  if (end <= first) return 0;
  return end - first >= bytes / 512 ? bytes : static_cast<uint32_t>((end - first) * 512);
}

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

void SetCarveDataEnd(uint64_t end) { g_dataEnd.store(end, std::memory_order_relaxed); }

void AllocTailBuffer() {
  SetCarveDataEnd(UINT64_MAX);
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
  const uint32_t length = DataBefore(g_dataEnd.load(std::memory_order_relaxed), first, ScanTailBuffer.Count() * kChunkBytes);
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

namespace {

// The data the items still waiting at the range end are served from once they ask past what the
// tail buffer holds of the range: up to 8 consecutive chunks from a chunk start, each taken from the
// tail buffer below the range end and read from the device past it. Chunks are read only as an item
// asks for them; those still needed when the window moves on are kept. What can be had ends at the
// device's end or at the first sector a read fails on; without a device, at the range's end, and
// only what the tail buffer holds of the range can be had.
class ReadOnWindow {
 public:
  enum class Reach { kHeld, kPastEnd, kUnserved, kStopped };

  ReadOnWindow(uint64_t rangeEnd, const ReadOnDevice& beyond)
      : rangeEnd_(rangeEnd), beyond_(beyond), end_(beyond.device ? beyond.deviceEnd : rangeEnd) {}
  ~ReadOnWindow() {
    if (base_) munmap(base_, kTailBytes);
  }
  ReadOnWindow(const ReadOnWindow&) = delete;
  ReadOnWindow& operator=(const ReadOnWindow&) = delete;

  // Makes sectors [a, b] part of the window. With `padded` the sectors past the end of what can be
  // had are held too, as zeros.
  Reach Hold(uint64_t a, uint64_t b, bool padded) {
    if (b < a || (b >= rangeEnd_ && b - rangeEnd_ > kMaxCarveWaitSectors)) return Reach::kUnserved;
    if (!padded && b >= end_) return Reach::kPastEnd;
    const uint64_t first = a - a % kChunkSectors;
    const uint64_t chunks = (b - first) / kChunkSectors + 1;
    if (chunks > kTailSlots) return Reach::kUnserved;
    if (!beyond_.device && b >= first && !TailHolds(first, std::min(b + 1, end_))) return Reach::kUnserved;
    if (Holds(a, b, padded)) return Reach::kHeld;
    if (!base_) {
      void* area = mmap(nullptr, kTailBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (area == MAP_FAILED) return Reach::kUnserved;
      base_ = static_cast<uint8_t*>(area);
    }
    // The chunks still held from the new first one on move down; the rest are read.
    if (count_ && first >= first_ && (first - first_) / kChunkSectors < count_) {
      const uint32_t drop = static_cast<uint32_t>((first - first_) / kChunkSectors);
      std::memmove(base_, base_ + size_t{drop} * kChunkBytes, size_t{count_ - drop} * kChunkBytes);
      count_ -= drop;
    } else {
      count_ = 0;
    }
    first_ = first;
    while (count_ < chunks) {
      if (beyond_.state && beyond_.state->load() == kScanStopRequested) return Reach::kStopped;
      Fill(count_);
      ++count_;
      if (!padded && b >= end_) return Reach::kPastEnd;
    }
    return Reach::kHeld;
  }
  bool Holds(uint64_t a, uint64_t b, bool padded) const {
    const uint64_t last = first_ + uint64_t{count_} * kChunkSectors;
    return count_ && a >= first_ && b < (padded ? last : std::min(last, end_));
  }
  const uint8_t* Data() const { return base_; }
  uint64_t First() const { return first_; }
  // The bytes held from First() on: those that can be had, or with `padded` all.
  uint32_t Length(bool padded) const {
    const uint64_t held = first_ + uint64_t{count_} * kChunkSectors;
    const uint64_t last = padded ? held : std::min(held, end_);
    return last > first_ ? static_cast<uint32_t>((last - first_) * 512) : 0;
  }
  // The first sector that cannot be had.
  uint64_t End() const { return end_; }
  // What the window holds past End() reads as `value`.
  void Pad(uint8_t value) {
    const uint64_t held = first_ + uint64_t{count_} * kChunkSectors;
    if (!base_ || held <= end_) return;
    const uint64_t from = std::max(first_, end_);
    std::memset(base_ + (from - first_) * 512, value, (held - from) * 512);
  }

 private:
  // Where the tail buffer holds what the scan read of the range: sectors [TailFirst, TailEnd).
  uint64_t TailFirst() const { return ScanTailBuffer.FirstSector(); }
  uint64_t TailEnd() const {
    const uint32_t count = ScanTailBuffer.Count();
    return count ? std::min({TailFirst() + uint64_t{count} * kChunkSectors, rangeEnd_, end_}) : 0;
  }
  bool TailHolds(uint64_t from, uint64_t to) const { return from >= to || (from >= TailFirst() && to <= TailEnd()); }

  void Fill(uint32_t slot) {
    uint8_t* out = base_ + size_t{slot} * kChunkBytes;
    const uint64_t chunk = first_ + uint64_t{slot} * kChunkSectors;
    const uint64_t chunkEnd = chunk + kChunkSectors;
    uint64_t at = chunk;
    const uint64_t tailFirst = TailFirst();
    const uint64_t tailEnd = TailEnd();
    if (at >= tailFirst && at < tailEnd) {
      const uint64_t n = std::min(chunkEnd, tailEnd) - at;
      std::memcpy(out, ScanTailBuffer.Data() + (at - tailFirst) * 512, n * 512);
      at += n;
    }
    if (beyond_.device && at < chunkEnd && at < end_) {
      const uint32_t n = static_cast<uint32_t>(std::min(chunkEnd, end_) - at);
      if (ReadSectors(*beyond_.device, out + (at - chunk) * 512, at, n)) {
        at += n;
      } else {
        end_ = at;  // what cannot be read ends what can be had
      }
    }
    if (at < chunkEnd) std::memset(out + (at - chunk) * 512, 0, (chunkEnd - at) * 512);
  }

  const uint64_t rangeEnd_;
  const ReadOnDevice beyond_;
  uint64_t end_;
  uint8_t* base_ = nullptr;
  uint64_t first_ = 0;
  uint32_t count_ = 0;
};

// Whether a file or structure hit begins after `start` and before the range end: the gap rule then
// sizes a file there that ran out of data.
bool HitFollowsInRange(uint64_t start, uint64_t rangeEnd) {
  bool follows = false;
  if (start + 1 < rangeEnd) {
    VisitHitsStartingIn(start + 1, rangeEnd - 1, [&](const ScanHit& h) {
      if (IsFileHitType(h.type) || h.type >= kFirstStructureHitType) follows = true;
    });
  }
  return follows;
}

// Extra data a checker made during a look that is not kept.
void ReleaseLookExtra(CarveItem& look, const CarveItem& kept) {
  if (!look.extra || look.extra == kept.extra) return;
  ScanHit made;
  made.type = static_cast<uint8_t>(look.type);
  made.extra = look.extra;
  FreeHitExtra(made);
  look.extra = nullptr;
}

// An item whose checker still waits when no more data can be had for it (`pastEnd`: the data ended
// before what it asks for, at `end`).
void EndWaitingItem(CarveItem& item, bool pastEnd, uint64_t end, uint64_t rangeEnd) {
  // A file whose checker found an end and reads on only to see whether more of the file follows (a
  // document's update) ends there.
  if (item.size != 0 && IsFileHitType(item.type)) {
    item.result = kCarveSizeKnown;
    return;
  }
  // A file read on past the range until the device ended (or a read failed): its bytes up to there
  // are all there is of it.
  if (pastEnd && IsFileHitType(item.type) && end > rangeEnd && end > item.start &&
      !HitFollowsInRange(item.start, rangeEnd)) {
    item.result = kCarveSizeKnown;
    item.size = (end - item.start) * 512;
    item.cut = true;
    return;
  }
  item.result = kCarveNoChecker;
  item.size = 0;
}

}  // namespace

void FinishPendingItems(uint64_t rangeEnd, const ReadOnDevice& beyond) {
  using Reach = ReadOnWindow::Reach;
  const uint32_t count = ScanTailBuffer.Count();
  const uint64_t first = ScanTailBuffer.FirstSector();
  uint64_t usable = 0;
  if (count && rangeEnd > first) usable = std::min<uint64_t>(uint64_t{count} * kChunkSectors, rangeEnd - first);
  ReadOnWindow window(rangeEnd, beyond);
  while (!PendingItems.empty()) {
    auto it = PendingItems.begin();
    // What the tail buffer holds of the range serves in place.
    if (usable && it->neededFirst >= first && it->neededLast >= it->neededFirst &&
        it->neededLast < first + usable) {
      ParseFileByType(ScanTailBuffer.Data(), static_cast<uint32_t>(usable * 512), *it, first);
    }
    Reach reach = Reach::kHeld;
    bool given = false;  // the item was given what the window holds now
    while (it->result == kCarveNeedsData) {
      // A checker that asks again for bytes it was given cannot go on.
      if (given && window.Holds(it->neededFirst, it->neededLast, false)) {
        reach = Reach::kUnserved;
        break;
      }
      reach = window.Hold(it->neededFirst, it->neededLast, false);
      if (reach != Reach::kHeld) break;
      ParseFileByType(window.Data(), window.Length(false), *it, window.First());
      given = true;
    }
    if (reach == Reach::kStopped) {
      ReleasePendingItems();
      return;
    }
    if (it->result == kCarveNeedsData && reach == Reach::kPastEnd && IsFileHitType(it->type) && it->size == 0 &&
        window.Hold(it->neededFirst, it->neededLast, true) == Reach::kHeld) {
      // Checkers read in windows that may reach past a file's last byte: a last look with what
      // cannot be had filled in, twice with other bytes. The end found counts only where it lies
      // inside the bytes asked for, before those filled in, and does not depend on them (an end
      // put where the walk broke off, at the read that could not be had, is no end found).
      CarveItem zeros = *it;
      CarveItem ones = *it;
      window.Pad(0x00);
      ParseFileByType(window.Data(), window.Length(true), zeros, window.First());
      window.Pad(0xFF);
      ParseFileByType(window.Data(), window.Length(true), ones, window.First());
      const uint64_t own = window.End() > it->start ? (window.End() - it->start) * 512 : 0;
      const bool found = zeros.result == kCarveSizeKnown && ones.result == kCarveSizeKnown &&
                         zeros.size > it->offset && zeros.size == ones.size && zeros.size <= own;
      ReleaseLookExtra(ones, *it);
      if (found) {
        *it = zeros;
      } else {
        ReleaseLookExtra(zeros, *it);
      }
    }
    if (it->result == kCarveNeedsData) EndWaitingItem(*it, reach == Reach::kPastEnd, window.End(), rangeEnd);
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
  ParseFileByType(data, DataBefore(g_dataEnd.load(std::memory_order_relaxed), blockFirst, kChunkBytes), item,
                  blockFirst);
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

void FinishCarvingAtRangeEnd(const VolumeRecord& volume, bool showWhileScanning, const ScanState* state) {
  const uint64_t end = volume.startSector > UINT64_MAX - volume.sectorCount ? UINT64_MAX
                                                                             : volume.startSector + volume.sectorCount;
  // Files that begin in the range may end past it: the device is read on as far as it goes (a
  // handle of its own, limited at the disk's end, read only on this thread).
  ReadOnDevice beyond;
  beyond.state = state;
  OwnedDiskHandle device;
  if (!PendingItems.empty() && volume.diskSectors > end) {
    VolumeRecord disk = volume;
    disk.sectorCount = volume.diskSectors - volume.startSector;
    if (OpenVolumeDevice(disk, device.Get()) && device.Get().lastLba >= end) {
      beyond.device = &device.Get();
      beyond.deviceEnd = device.Get().lastLba + 1;
    }
  }
  FinishPendingItems(end, beyond);
  if (showWhileScanning) ShowRemainingHits(volume);
}
