#include "Carve/Scan/SectorClassify.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"

namespace {

// A block is marked in parts that the threads take one after the other, so that a thread held up
// by the machine's other work leaves the rest to the others.
constexpr uint32_t kPartSectors = 512;
constexpr uint32_t kParts = kChunkSectors / kPartSectors;
static_assert(kParts * kPartSectors == kChunkSectors);

constexpr uint32_t kMaxClassifyThreads = 8;
// The reader's two threads keep their processors.
constexpr uint32_t kReaderThreads = 2;

std::atomic<uint32_t> g_classifyThreads{0};

}  // namespace

void SetScanClassifyThreads(uint32_t threads) { g_classifyThreads.store(std::min(threads, kMaxClassifyThreads)); }

uint32_t ScanClassifyThreads() {
  if (const uint32_t set = g_classifyThreads.load()) return set;
  const uint32_t processors = std::thread::hardware_concurrency();
  if (processors <= kReaderThreads) return 1;
  return std::min(processors - kReaderThreads, kMaxClassifyThreads);
}

struct BlockSectorMarker::Shared {
  std::mutex lock;
  std::condition_variable work;      // helpers wait here for a block
  std::condition_variable finished;  // the caller waits here for the block's last part
  bool quit = false;                 // guarded by lock
  // The block being marked: written under lock before the round's number changes.
  uint32_t round = 0;
  const uint8_t* data = nullptr;
  uint64_t firstSector = 0;
  bool fillCovered = false;
  uint32_t partsDone = 0;  // guarded by lock
  // The round in the high half, the next part to take in the low half: a helper that comes late
  // takes no part of a later round with an earlier round's block.
  std::atomic<uint64_t> nextPart{0};
  BlockSectorMarks marks;
  std::vector<std::thread> helpers;

  // Takes the round's parts until none is left; returns how many this thread marked.
  uint32_t MarkParts(uint32_t ofRound, const uint8_t* block, uint64_t first, bool fill) {
    uint32_t marked = 0;
    uint64_t taken = nextPart.load();
    for (;;) {
      if (taken >> 32 != ofRound || static_cast<uint32_t>(taken) >= kParts) return marked;
      if (!nextPart.compare_exchange_weak(taken, taken + 1)) continue;
      MarkPart(static_cast<uint32_t>(taken), block, first, fill);
      ++marked;
      taken = nextPart.load();
    }
  }

  void MarkPart(uint32_t part, const uint8_t* block, uint64_t first, bool fill) {
    const uint32_t end = (part + 1) * kPartSectors;
    for (uint32_t i = part * kPartSectors; i < end; ++i) {
      const uint8_t* sector = block + size_t{i} * kSectorSize;
      if (fill) marks.fill[i] = SectorFillValue(sector);
      marks.signature[i] = SignatureRowMayHold(sector) ? 1 : 0;
      StructureCode code = kStructureNone;
      marks.structure[i] = MatchFsStructureSector(sector, first + i, code) ? code : kStructureNone;
    }
  }

  void Helper() {
    uint32_t seen = 0;
    std::unique_lock held(lock);
    for (;;) {
      work.wait(held, [&] { return quit || round != seen; });
      if (quit) return;
      seen = round;
      const uint8_t* block = data;
      const uint64_t first = firstSector;
      const bool fill = fillCovered;
      held.unlock();
      const uint32_t marked = MarkParts(seen, block, first, fill);
      held.lock();
      partsDone += marked;
      if (marked && partsDone == kParts) finished.notify_one();
    }
  }
};

BlockSectorMarker::BlockSectorMarker(uint32_t threads) : shared_(std::make_shared<Shared>()) {
  for (uint32_t t = 1; t < threads; ++t) shared_->helpers.emplace_back([s = shared_.get()] { s->Helper(); });
}

BlockSectorMarker::~BlockSectorMarker() {
  {
    std::lock_guard held(shared_->lock);
    shared_->quit = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->helpers) t.join();
}

const BlockSectorMarks& BlockSectorMarker::Mark(const uint8_t* data, uint64_t firstSector) {
  Shared& s = *shared_;
  // The fill map is one run of sectors longer than a block: a block that meets it holds one of
  // its ends.
  const bool fill = SectorFillMapHolds(firstSector) || SectorFillMapHolds(firstSector + kChunkSectors - 1);
  uint32_t round = 0;
  {
    std::lock_guard held(s.lock);
    round = ++s.round;
    s.data = data;
    s.firstSector = firstSector;
    s.fillCovered = fill;
    s.partsDone = 0;
    s.marks.fillCovered = fill;
    s.nextPart.store(uint64_t{round} << 32);
  }
  s.work.notify_all();
  const uint32_t marked = s.MarkParts(round, data, firstSector, fill);
  std::unique_lock held(s.lock);
  s.partsDone += marked;
  s.finished.wait(held, [&] { return s.partsDone == kParts; });
  return s.marks;
}
