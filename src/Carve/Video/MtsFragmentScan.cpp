#include "Carve/Video/MtsFragmentScan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "Base/Threads.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsReassembly.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "Carve/Video/VideoFragmentScan.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"

namespace {

constexpr uint16_t kTagMtsRunState = 229;
constexpr uint8_t kSync = 0x47;
static_assert(std::is_trivially_destructible_v<MtsRunState>);

using Counters = std::array<int32_t, 4>;

// Whether the packet at p goes on from the counters `last` (updated when it does): its sync byte,
// and for a followed PID a counter one above the last one seen, or the same one for a packet
// without payload (adaptation field control 0 or 2). A PID seen for the first time takes its
// counter; with `first` it is noted there too, and with requireZero it must be 0.
bool PacketContinues(const uint8_t* p, Counters& last, Counters* first, bool requireZero) {
  if (p[4] != kSync) return false;
  const int index = MtsPidIndex(static_cast<uint16_t>(((p[5] << 8) | p[6]) & 0x1FFF));
  if (index < 0) return true;
  const int32_t counter = p[7] & 0x0F;
  int32_t& previous = last[static_cast<size_t>(index)];
  if (previous < 0) {
    if (requireZero && counter != 0) return false;
    previous = counter;
    if (first && (*first)[static_cast<size_t>(index)] < 0) (*first)[static_cast<size_t>(index)] = counter;
    return true;
  }
  const uint32_t control = (p[7] >> 4) & 3;
  const bool payload = control == 1 || control == 3;
  const int32_t expected = payload ? (previous + 1) & 0x0F : previous;
  if (counter != expected) return false;
  previous = counter;
  return true;
}

// The first packet of a table of a PID (payload start, no adaptation field) with counter 0.
bool IsTableOpening(const uint8_t* p, uint16_t pid) {
  return p[4] == kSync && p[5] == (0x40 | (pid >> 8)) && p[6] == (pid & 0xFF) && p[7] == 0x10;
}

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;

// Where a recording begins (384 bytes are read): its program association table, counter 0, with an
// arrival time that starts near 0, as cameras write it; or the service description table, counter
// 0, then the association table, counter 0, as ffmpeg writes its streams, whatever their arrival
// times (which follow the stream's clock, not 0).
bool IsRecordingStart(const uint8_t* p) {
  return (p[0] <= 1 && IsTableOpening(p, kPatPid)) ||
         (IsTableOpening(p, kSdtPid) && IsTableOpening(p + kMtsPacketBytes, kPatPid));
}

// A unit of kMtsMinRunPackets good packets from p; the counters it leaves.
bool UnitPasses(const uint8_t* p, bool recordingStart, Counters& first, Counters& last) {
  first.fill(-1);
  last.fill(-1);
  for (uint32_t k = 0; k < kMtsMinRunPackets; ++k) {
    if (!PacketContinues(p + size_t{k} * kMtsPacketBytes, last, &first, recordingStart)) return false;
  }
  return true;
}

// The sync byte at three packets in a row from the packet offset a of the sector.
bool SyncPattern(const uint8_t* sector, uint32_t a) {
  return sector[a + 4] == kSync && sector[a + 196] == kSync && sector[a + 388] == kSync;
}

void EmitRun(MtsRunState& state, uint64_t endByte, MtsFragmentSink sink, void* context) {
  MtsFragmentItem& run = state.run;
  const uint64_t runBytes = endByte - (run.startSector * 512 + run.packetOffset);
  run.length = run.packetOffset + runBytes;
  run.endSector = run.startSector + run.length / 512 + (run.length % 512 >= 320 ? 1 : 0);
  run.lastReadBytes = static_cast<uint32_t>(runBytes % kMtsPieceBytes);
  sink(context, run);
  run = MtsFragmentItem{};
}

// Decides what the span [spanFirst, spanFirst + spanBytes) allows from state.position on, while the
// position lies below stopAt. Without `final`, a decision that needs bytes beyond the span is left
// for later; with it, the span is all there is. False when the position stopped for want of data.
bool AdvanceMts(MtsRunState& state, const uint8_t* span, uint64_t spanFirst, uint64_t spanBytes, uint64_t stopAt,
                bool final, MtsFragmentSink sink, void* context) {
  const uint64_t end = spanFirst + spanBytes;
  MtsFragmentItem& run = state.run;
  while (state.position < stopAt) {
    const uint64_t pos = state.position;
    if (run.state != 0) {
      if (end - pos < kMtsPacketBytes) {
        if (!final) return false;
        EmitRun(state, pos, sink, context);
        state.position = end;
        return true;
      }
      const uint8_t* packet = span + (pos - spanFirst);
      if (IsTableOpening(packet, kSdtPid)) {
        // The tables that open a recording (the service description, then the association table):
        // when the packets from them on do not go on from this run, they open the next recording,
        // and the run ends before them rather than where its counters first break.
        const uint64_t ahead = std::min<uint64_t>(end - pos, uint64_t{kMtsMinRunPackets} * kMtsPacketBytes);
        if (ahead < uint64_t{kMtsMinRunPackets} * kMtsPacketBytes && !final) return false;
        if (ahead >= 2 * kMtsPacketBytes && IsTableOpening(packet + kMtsPacketBytes, kPatPid)) {
          Counters counters = run.lastCounters;
          bool goesOn = true;
          for (uint64_t at = 0; goesOn && ahead - at >= kMtsPacketBytes; at += kMtsPacketBytes)
            goesOn = PacketContinues(packet + at, counters, nullptr, false);
          if (!goesOn) {
            EmitRun(state, pos, sink, context);
            state.searchFrom = pos;
            state.position = pos / 512 * 512;
            continue;
          }
        }
      }
      if (PacketContinues(packet, run.lastCounters, &run.firstCounters, false)) {
        state.position = pos + kMtsPacketBytes;
      } else {
        EmitRun(state, pos, sink, context);
        // Searching again from the sector of the failing packet; the packets before it belong to
        // the run just ended and start no other.
        state.searchFrom = pos;
        state.position = pos / 512 * 512;
      }
      continue;
    }
    // Searching: the first sector with three packets in a row at one of the three packet offsets a
    // sector of a recording can have, whose first unit passes.
    uint64_t base = pos;
    bool found = false;
    for (; base < stopAt; base += 512) {
      // After a run ends the search goes back to the start of the failing packet's sector, which
      // can lie before the bytes at hand (the seam of two reads): that sector is not looked at.
      if (base < spanFirst) continue;
      if (end - base < 128 + 388 + 1) {
        if (!final) {
          state.position = base;
          return false;
        }
        base = end;
        break;
      }
      const uint8_t* sector = span + (base - spanFirst);
      if (sector[4] != kSync && sector[68] != kSync && sector[132] != kSync) continue;
      bool undecided = false;
      for (const uint32_t a : {0u, 64u, 128u}) {
        if (base + a < state.searchFrom || !SyncPattern(sector, a)) continue;
        if (end - base < a + kMtsMinRunPackets * kMtsPacketBytes) {
          undecided = true;
          break;
        }
        Counters first, last;
        bool start = a == 0 && IsRecordingStart(sector) && UnitPasses(sector, true, first, last);
        if (!start && !UnitPasses(sector + a, false, first, last)) continue;
        run = MtsFragmentItem{};
        run.state = start ? 1 : 2;
        run.startSector = base / 512;
        run.packetOffset = a;
        run.firstCounters = start ? Counters{0, 0, 0, 0} : first;
        run.lastCounters = last;
        state.position = base + a + kMtsMinRunPackets * kMtsPacketBytes;
        found = true;
        break;
      }
      if (undecided) {
        if (!final) {
          state.position = base;
          return false;
        }
        continue;  // too few packets left for a run
      }
      if (found) break;
    }
    if (!found) state.position = std::max(base, pos);
  }
  return true;
}

// The undecided bytes from the position to the end of the span are kept for the next data.
void KeepCarry(MtsRunState& state, const uint8_t* span, uint64_t spanFirst, uint64_t spanBytes) {
  const uint64_t end = spanFirst + spanBytes;
  if (state.position >= end) {
    state.carryBytes = 0;
    return;
  }
  const uint64_t n = end - state.position;
  // A decision left for later never needs more than kMtsLookahead bytes.
  state.carryBytes = static_cast<uint32_t>(std::min<uint64_t>(n, kMtsCarryBytes));
  std::memmove(state.carry, span + (state.position - spanFirst), state.carryBytes);
}

}  // namespace

int MtsPidIndex(uint16_t pid) {
  for (size_t i = 0; i < kMtsPidTable.size(); ++i) {
    if (kMtsPidTable[i] == pid) return static_cast<int>(i);
  }
  return -1;
}

MtsRunState* NewMtsRunState() { return new (AllocMem(sizeof(MtsRunState), kTagMtsRunState)) MtsRunState{}; }

void FinishMtsData(MtsRunState& state, MtsFragmentSink sink, void* context) {
  if (state.haveData) {
    const uint64_t first = state.dataEnd - state.carryBytes;
    if (state.position < first) state.position = first;
    AdvanceMts(state, state.carry, first, state.carryBytes, state.dataEnd, true, sink, context);
    if (state.run.state != 0) EmitRun(state, state.position, sink, context);
  }
  state.run = MtsFragmentItem{};
  state.carryBytes = 0;
  state.haveData = false;
}

void FeedMtsData(MtsRunState& state, const uint8_t* data, uint64_t firstByte, uint64_t bytes, MtsFragmentSink sink,
                 void* context) {
  if (!data || bytes == 0 || firstByte > UINT64_MAX - bytes) return;
  if (state.haveData && state.dataEnd != firstByte) FinishMtsData(state, sink, context);
  if (!state.haveData) {
    // A new stretch of the stream begins on a sector.
    state.run = MtsFragmentItem{};
    state.position = (firstByte + 511) / 512 * 512;
    state.searchFrom = 0;
    state.carryBytes = 0;
    state.haveData = true;
    state.dataEnd = firstByte;
  }
  const uint64_t end = firstByte + bytes;
  if (state.carryBytes != 0) {
    // The kept bytes with the head of the new data, for the decisions that reach over the seam.
    // Decisions from positions before the new data need less than the head holds, unless the new
    // data is all in the head; then the stitch is all there is to read.
    uint8_t stitch[2 * kMtsCarryBytes];
    const uint64_t carryFirst = state.dataEnd - state.carryBytes;
    const uint64_t head = std::min<uint64_t>(bytes, kMtsCarryBytes);
    std::memcpy(stitch, state.carry, state.carryBytes);
    std::memcpy(stitch + state.carryBytes, data, static_cast<size_t>(head));
    const uint64_t stitchBytes = state.carryBytes + head;
    state.dataEnd = end;
    const uint64_t stopAt = head == bytes ? end : firstByte;
    AdvanceMts(state, stitch, carryFirst, stitchBytes, stopAt, false, sink, context);
    if (head == bytes) {
      KeepCarry(state, stitch, carryFirst, stitchBytes);
      return;
    }
  }
  state.dataEnd = end;
  if (state.position < firstByte) state.position = firstByte;  // never read before the data
  AdvanceMts(state, data, firstByte, bytes, end, false, sink, context);
  KeepCarry(state, data, firstByte, bytes);
}

// ---- The scan's hits ----

MtsScanHits& CurrentMtsScanHits() {
  static MtsScanHits hits;
  return hits;
}

void FlushMtsScanHits() {
  MtsScanHits& h = CurrentMtsScanHits();
  if (h.chunkHits.empty()) return;
  std::stable_sort(h.chunkHits.begin(), h.chunkHits.end(),
                   [](const ScanHit& x, const ScanHit& y) { return x.start < y.start; });
  if (InsertBlockHits(h.currentChunk, h.chunkHits)) {
    h.chunkHits.clear();
  } else {
    FreeScanHits(h.chunkHits);
  }
}

namespace {

void CollectMtsHit(void*, const MtsFragmentItem& fragment) {
  MtsScanHits& h = CurrentMtsScanHits();
  const uint64_t chunk = ChunkStartOf(fragment.startSector);
  if (chunk != h.currentChunk) {
    FlushMtsScanHits();
    h.currentChunk = chunk;
  }
  MtsFragmentItem* extra = NewMtsFragmentItem();
  *extra = fragment;
  ScanHit hit;
  hit.type = static_cast<uint8_t>(fragment.state == 1 ? kHitMtsStart : kHitMtsFragment);
  hit.subCode = kCarveFailed;
  hit.start = fragment.startSector;
  hit.size = 0;
  hit.extra = extra;
  h.chunkHits.push_back(hit);
  ++h.fragmentCount;
}

}  // namespace

uint32_t ParseMtsRun(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  auto* state = static_cast<MtsRunState*>(item.extra);
  if (!state) return kCarveFailed;
  FeedMtsData(*state, data, firstSector * 512, length, CollectMtsHit, nullptr);
  item.start = state->position / 512;
  item.offset = state->position % 512;
  item.neededFirst = firstSector + length / 512;
  item.neededLast = item.neededFirst + kChunkSectors - 1;
  return kCarveNeedsData;
}

// ---- Handler ----

namespace {

// The part of a block inside the scanned range [rangeFirst, rangeEnd) (sectors); false when none.
bool ClipToRange(uint64_t blockFirst, uint64_t rangeFirst, uint64_t rangeEnd, uint64_t& first, uint64_t& count) {
  const uint64_t blockEnd = blockFirst + kChunkSectors;
  first = std::max(blockFirst, rangeFirst);
  const uint64_t last = std::min(blockEnd, rangeEnd);
  if (first >= last) return false;
  count = last - first;
  return true;
}

}  // namespace

namespace {

// The MTS edition's work on each block beside the normal handler's (ScanThreads.h): the blocks of
// the range, in order, are one stream whose runs the scanning item follows.
class MtsBlockAddOn : public BlockAddOn {
 public:
  MtsBlockAddOn() {
    const VolumeRecord volume = ScannedDevice();
    rangeFirst_ = volume.startSector;
    rangeEnd_ =
        volume.startSector > UINT64_MAX - volume.sectorCount ? UINT64_MAX : volume.startSector + volume.sectorCount;
    MtsScanHits& hits = CurrentMtsScanHits();
    FreeScanHits(hits.chunkHits);
    hits.fragmentCount = 0;
    item_.type = kHitMtsFragment;
    item_.wanted = kMtsPieceBytes;
    item_.extra = NewMtsRunState();
  }
  ~MtsBlockAddOn() override {
    // A stopped scan keeps no open run; the runs found so far are in the table.
    FlushMtsScanHits();
    FreeMem(item_.extra);
  }
  MtsBlockAddOn(const MtsBlockAddOn&) = delete;
  MtsBlockAddOn& operator=(const MtsBlockAddOn&) = delete;

  void BeginBlock(const ScanBlock&) override {}

  void HandBlock(const ScanBlock& block) override {
    if (!started_) {
      item_.start = block.firstSector;
      item_.neededFirst = block.firstSector;
      item_.neededLast = block.firstSector + 768;
      CurrentMtsScanHits().currentChunk = ChunkStartOf(block.firstSector);
      started_ = true;
    }
    uint64_t first = 0, count = 0;
    if (ClipToRange(block.firstSector, rangeFirst_, rangeEnd_, first, count)) {
      ParseFileByType(block.data + (first - block.firstSector) * 512, static_cast<uint32_t>(count * 512), item_,
                      first);
    }
    // The runs found go into the table with the block's hits, so a save of the scan keeps them.
    FlushMtsScanHits();
  }

  void ShowBlock(bool) override {}

  // A block that failed to read (its chunk stays taken, so a resumed scan reads it again) or in
  // which the scan stopped: what it holds ends the open run.
  void SkipBlock() override { FinishMtsData(*static_cast<MtsRunState*>(item_.extra), CollectMtsHit, nullptr); }

  // A range read to its end: the run still open ends there.
  void FinishRange(uint64_t) override {
    FinishMtsData(*static_cast<MtsRunState*>(item_.extra), CollectMtsHit, nullptr);
    FlushMtsScanHits();
  }

 private:
  uint64_t rangeFirst_ = 0, rangeEnd_ = 0;
  CarveItem item_;
  bool started_ = false;
};

}  // namespace

uint32_t MtsFragmentScanHandThread(ScanState* state) {
  ThreadBegin(u"VideoFragmentScanHandThread");
  {
    MtsBlockAddOn addOn;
    HandBlocksAndOrganize(state, &addOn, ReassemMts);
  }
  ThreadEnd(u"VideoFragmentScanHandThread");
  return 0;
}
