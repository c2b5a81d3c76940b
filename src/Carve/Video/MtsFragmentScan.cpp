#include "Carve/Video/MtsFragmentScan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "Base/Threads.h"
#include "Carve/Formats/BeBytes.h"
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

// Whether the packet at p, of a PID that is not followed, goes on from what the run saw of its PID
// (noted in `seen`: counter + 1 per PID). Null packets carry no count; a packet that flags a
// discontinuity in its adaptation field may start anew.
bool OtherPidContinues(const uint8_t* p, uint8_t* seen) {
  const uint16_t pid = static_cast<uint16_t>(((p[5] << 8) | p[6]) & 0x1FFF);
  if (pid == 0x1FFF || MtsPidIndex(pid) >= 0) return true;
  const uint32_t control = (p[7] >> 4) & 3;
  const int32_t counter = p[7] & 0x0F;
  const bool discontinuity = (control == 2 || control == 3) && p[8] > 0 && (p[9] & 0x80) != 0;
  if (seen[pid] != 0 && !discontinuity) {
    const int32_t previous = seen[pid] - 1;
    const bool payload = control == 1 || control == 3;
    if (counter != (payload ? (previous + 1) & 0x0F : previous)) return false;
  }
  seen[pid] = static_cast<uint8_t>(counter + 1);
  return true;
}

// Whether the packet at p is checked against a counter the run saw before: nulls and PIDs new to
// the run are not.
bool IsChecked(const uint8_t* p, const Counters& last, const uint8_t* seen) {
  if (p[4] != kSync) return false;
  const uint16_t pid = static_cast<uint16_t>(((p[5] << 8) | p[6]) & 0x1FFF);
  if (pid == 0x1FFF) return false;
  const int index = MtsPidIndex(pid);
  return index >= 0 ? last[static_cast<size_t>(index)] >= 0 : seen[pid] != 0;
}

// The program clock reference the packet at p carries in its adaptation field (27 MHz units).
bool PacketClock(const uint8_t* p, uint64_t& clock, bool& discontinuity) {
  const uint32_t control = (p[7] >> 4) & 3;
  if ((control != 2 && control != 3) || p[8] < 7) return false;
  discontinuity = (p[9] & 0x80) != 0;
  if ((p[9] & 0x10) == 0) return false;
  const uint64_t base = (uint64_t{p[10]} << 25) | (uint64_t{p[11]} << 17) | (uint64_t{p[12]} << 9) |
                        (uint64_t{p[13]} << 1) | (p[14] >> 7);
  clock = base * 300 + (((p[14] & 1u) << 8) | p[15]);
  return true;
}

// The decoding time (the presentation time when none is given) of the PES packet that begins in the
// transport packet at p, in 90 kHz units; -1 when none begins there or it carries no time.
int64_t PacketDecodeTime(const uint8_t* p) {
  if ((p[5] & 0x40) == 0) return -1;
  const uint32_t control = (p[7] >> 4) & 3;
  size_t at = 8;
  if (control == 2) return -1;
  if (control == 3) at += 1 + size_t{p[8]};
  if (control == 0 || at + 19 > kMtsPacketBytes) return -1;
  const uint8_t* pes = p + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[6] & 0xC0) != 0x80) return -1;
  const uint32_t flags = pes[7] >> 6;
  if (flags < 2) return -1;
  const uint8_t* t = pes + (flags == 3 ? 14 : 9);
  return (int64_t{(t[0] >> 1) & 7} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
         (int64_t{t[3]} << 7) | (t[4] >> 1);
}

constexpr int64_t kTimeWrap = int64_t{1} << 33;
constexpr int64_t kMaxVideoTimeStep = 90000;

// Program clock references come at most 100 ms apart; a step back, or one past this, is another
// stream's clock (the clock's wrap after 26 hours aside).
constexpr uint64_t kMaxClockStep = 27000000 * 15 / 100;
constexpr uint64_t kClockWrap = (uint64_t{1} << 33) * 300;

// The first packet of a table of a PID (payload start, no adaptation field) with counter 0.
bool IsTableOpening(const uint8_t* p, uint16_t pid) {
  return p[4] == kSync && p[5] == (0x40 | (pid >> 8)) && p[6] == (pid & 0xFF) && p[7] == 0x10;
}

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;
constexpr int kVideoPidIndex = 1;  // 0x1011 in kMtsPidTable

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

// Whether the first counters `after` go on from the last counters `before`: every followed PID
// seen on both sides one up, the video PID among them.
bool CountersGoOn(const Counters& before, const Counters& after) {
  bool video = false;
  for (size_t i = 0; i < 4; ++i) {
    if (before[i] < 0 || after[i] < 0) continue;
    if (after[i] != ((before[i] + 1) & 0x0F)) return false;
    video = video || i == kVideoPidIndex;
  }
  return video;
}

// ---- Arrival times ----

constexpr uint32_t kArrivalMask = 0x3FFFFFFF;  // the header's low 30 bits; the top two are copy bits
// What a step may differ from those a run took besides their own spread: an eighth of the least,
// at most 1 ms of the 27 MHz clock.
constexpr uint32_t kArrivalSlack = 27000;

uint32_t ArrivalOf(const uint8_t* packet) { return LoadBe32(packet) & kArrivalMask; }

// Whether `arrival` follows `cut` by `packets` steps like those between the packets of the cut's
// run (low above high: it took none, and nothing can be told). The times are a clock of the
// recorder, or a counter of ffmpeg's, rising by about as much at every packet: a packet of another
// stream or of another moment of this one falls far from it.
bool ArrivalFollows(uint32_t cut, uint32_t stepLow, uint32_t stepHigh, uint64_t packets, uint32_t arrival) {
  if (stepLow > stepHigh) return true;
  const uint64_t spread = uint64_t{stepHigh} - stepLow;
  const uint32_t expected = static_cast<uint32_t>((packets * (uint64_t{stepLow} + spread / 2)) & kArrivalMask);
  const uint64_t width = packets * (spread - spread / 2) + std::min(stepLow / 8, kArrivalSlack);
  const uint32_t off = (arrival - cut - expected) & kArrivalMask;
  return std::min<uint64_t>(off, uint64_t{kArrivalMask} + 1 - off) <= width;
}

// Whether a run's first packet but null packets (`arrival`, after `leadingNulls` nulls) follows the
// last one of a cut run (`cut`, `trailingNulls` nulls before the cut) as the packet after the cut
// packet would.
bool ArrivalGoesOn(uint32_t cut, uint32_t stepLow, uint32_t stepHigh, uint32_t trailingNulls, uint32_t arrival,
                   uint32_t leadingNulls) {
  return ArrivalFollows(cut, stepLow, stepHigh, uint64_t{trailingNulls} + 1 + leadingNulls, arrival);
}

bool IsNullPacket(const uint8_t* packet) { return (packet[5] & 0x1F) == 0x1F && packet[6] == 0xFF; }

// ---- Where the streams' PES packets end ----

// Whether the adaptation field of the packet at p (control 3) holds stuffing after its fields: the
// packet's payload was cut short, which a writer does only where a PES packet ends. A field of
// length 0 is a stuffing byte by itself.
bool AdaptationFieldStuffed(const uint8_t* p) {
  const uint32_t length = p[8];
  if (length == 0) return true;
  const uint8_t* field = p + 9;  // flags, then the optional fields, then the stuffing
  const uint32_t flags = field[0];
  uint32_t used = 1;
  if (flags & 0x10) used += 6;  // program clock reference
  if (flags & 0x08) used += 6;  // original program clock reference
  if (flags & 0x04) used += 1;  // splice countdown
  for (const uint32_t sized : {0x02u, 0x01u}) {  // private data, then the extension: each with its length
    if ((flags & sized) == 0) continue;
    if (used >= length) return false;
    used += 1 + field[used];
  }
  return used < length;
}

// The open run's packet at p went on: whether it ends a PES packet of its followed stream.
void NotePesEnd(MtsRunState& state, const uint8_t* p) {
  const int index = MtsPidIndex(static_cast<uint16_t>(((p[5] << 8) | p[6]) & 0x1FFF));
  if (index <= 0) return;  // the association table carries sections, not PES packets
  const uint32_t control = (p[7] >> 4) & 3;
  if (control == 0 || control == 2) return;  // no payload
  const size_t slot = static_cast<size_t>(index);
  uint32_t payloadAt = 8;
  bool stuffed = false;
  if (control == 3) {
    if (p[8] > kMtsPacketBytes - 9) {  // a field that leaves no payload: damaged, says nothing
      state.pesDue[slot] = -1;
      state.pesEnded[slot] = 0;
      return;
    }
    payloadAt += 1 + p[8];
    stuffed = AdaptationFieldStuffed(p);
  }
  const uint32_t payload = kMtsPacketBytes - payloadAt;
  int64_t& due = state.pesDue[slot];
  if ((p[5] & 0x40) != 0) {
    // A PES packet begins: its header's length counts the bytes after its first 6; 0 leaves it open
    // (video streams), to end where the next one begins.
    const uint8_t* pes = p + payloadAt;
    const uint32_t declared = payload >= 6 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 ? (pes[4] << 8) | pes[5] : 0;
    due = declared == 0 ? -1 : int64_t{6} + declared;
  } else if (due == 0) {
    due = -1;  // bytes past the length a header declared: that length says nothing of them
  }
  if (due > 0) due = due > payload ? due - payload : 0;
  state.pesEnded[slot] = stuffed || due == 0 ? 1 : 0;
}

// Whether the open run's followed streams all ended a PES packet with their last packet, the video
// stream among them.
bool StreamsEnd(const MtsRunState& state) {
  if (state.pesEnded[kVideoPidIndex] != 1) return false;
  return std::none_of(state.pesEnded.begin(), state.pesEnded.end(), [](int8_t ended) { return ended == 0; });
}

// The open run's packet at `at` went on: its arrival time counts among the run's steps (a null
// packet's does not: padding may carry any), and it may end a PES packet.
void NoteArrival(MtsRunState& state, uint64_t at, const uint8_t* packet) {
  MtsFragmentItem& run = state.run;
  NotePesEnd(state, packet);
  if (IsNullPacket(packet)) {
    ++state.nullsSince;
  } else {
    if (state.nullsSince != 0 && state.nullsAmidAt == UINT64_MAX) state.nullsAmidAt = at;
    const uint32_t time = ArrivalOf(packet);
    if (!state.haveArrival) {
      run.firstArrival = time;
      run.leadingNulls = state.nullsSince;
    } else if (state.nullsSince == 0) {
      const uint32_t step = (time - state.previousArrival) & kArrivalMask;
      run.arrivalStepLow = std::min(run.arrivalStepLow, step);
      run.arrivalStepHigh = std::max(run.arrivalStepHigh, step);
    }
    state.haveArrival = true;
    state.previousArrival = time;
    state.nullsSince = 0;
  }
  state.recent[state.nextRecent] = {at, state.previousArrival, state.nullsSince, StreamsEnd(state)};
  state.nextRecent = (state.nextRecent + 1) % 4;
}

// A run begins: nothing is known of its arrival times and streams yet.
void BeginArrivals(MtsRunState& state) {
  state.haveArrival = false;
  state.previousArrival = 0;
  state.nullsSince = 0;
  state.nullsAmidAt = UINT64_MAX;
  state.run.arrivalStepLow = UINT32_MAX;
  state.run.arrivalStepHigh = 0;
  for (MtsRunState::Arrival& a : state.recent) a = {};
  state.pesDue.fill(-1);
  state.pesEnded.fill(-1);
}

// The run's last arrival time when it ends at endByte, and whether its streams ended there, as the
// packet before endByte left them (the run's end may lie behind packets that went on, back at a
// sector boundary); and whether it ends in the padding of a recording's last unit.
void ArrivalsBefore(MtsRunState& state, uint64_t endByte) {
  MtsFragmentItem& run = state.run;
  run.lastArrival = state.previousArrival;
  run.trailingNulls = state.nullsSince;
  bool streamsEnd = StreamsEnd(state);
  uint64_t best = 0;
  for (const MtsRunState::Arrival& a : state.recent) {
    if (a.at == UINT64_MAX || a.at >= endByte || (best != 0 && a.at <= best)) continue;
    best = a.at;
    run.lastArrival = a.time;
    run.trailingNulls = a.nullsSince;
    streamsEnd = a.streamsEnd;
  }
  if (streamsEnd) run.flags |= kMtsRunStreamsEnd;
  // Null packets between two of its others: the stream writes them anywhere, and those at its end
  // tell nothing.
  if (state.nullsAmidAt < endByte) return;
  if (run.trailingNulls == 0) run.flags |= kMtsRunNoNulls;
  if (streamsEnd && run.trailingNulls != 0) run.flags |= kMtsRunPaddedEnd;
}

// ---- Cuts and the places that go on from them ----

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Whether a run that begins at `start` may hold the next packets of the cut file `end`.
bool StartGoesOn(const MtsOpenEnd& end, const MtsRunStart& start) {
  if (start.recording || start.packetOffset != end.rest) return false;
  if (Distance(start.startSector * 512, end.endByte) > kMtsOpenEndReach) return false;
  if (!CountersGoOn(end.last, start.first)) return false;
  return !end.evidence || !start.evidence ||
         ArrivalGoesOn(end.arrival, end.stepLow, end.stepHigh, end.trailingNulls, start.arrival, start.leadingNulls);
}

// Flags for a run found before, by its start: the open run's own, else noted for its item.
void ContestRun(MtsRunState& state, uint64_t startSector, uint32_t flags) {
  if (state.run.state != 0 && state.run.startSector == startSector) {
    state.run.flags |= flags;
    return;
  }
  CurrentMtsScanHits().contests.push_back({startSector, flags});
}

// A place that goes on from the cut `end` was found; `start` names the run that begins there, if
// one does (else UINT64_MAX). The first place is taken for where the file went on; a second one
// leaves the cut unsettled, and every place found.
void NoteGoingOn(MtsRunState& state, MtsOpenEnd& end, uint64_t start) {
  ++end.places;
  if (end.places == 1) {
    end.firstPlace = start;
    return;
  }
  if (!end.contested) {
    end.contested = true;
    ContestRun(state, end.startSector, kMtsRunCutContested);
    if (end.firstPlace != UINT64_MAX) ContestRun(state, end.firstPlace, kMtsRunStartContested);
  }
  if (start != UINT64_MAX) ContestRun(state, start, kMtsRunStartContested);
}

void DropOpenEnd(MtsRunState& state, uint32_t index) {
  for (uint32_t i = index; i + 1 < state.openEndCount; ++i) state.openEnds[i] = state.openEnds[i + 1];
  --state.openEndCount;
}

void AddOpenEnd(MtsRunState& state, const MtsOpenEnd& end) {
  if (state.openEndCount == kMtsOpenEnds) DropOpenEnd(state, 0);
  state.openEnds[state.openEndCount++] = end;
}

void AddRunStart(MtsRunState& state, const MtsRunStart& start) {
  if (state.runStartCount == kMtsOpenEnds) {
    for (uint32_t i = 0; i + 1 < kMtsOpenEnds; ++i) state.runStarts[i] = state.runStarts[i + 1];
    --state.runStartCount;
  }
  state.runStarts[state.runStartCount++] = start;
}

// The open end a run that ends at endByte leaves, or false when its end cuts no packet at a sector
// boundary.
bool OpenEndOf(const MtsFragmentItem& run, uint64_t endByte, bool evidence, MtsOpenEnd& out) {
  const uint32_t rest = static_cast<uint32_t>(endByte % 512);
  if (rest > kMtsPacketBytes - 8) return false;
  out = MtsOpenEnd{};
  out.startSector = run.startSector;
  out.endByte = endByte - rest;
  out.rest = rest;
  out.last = run.lastCounters;
  out.arrival = run.lastArrival;
  out.stepLow = run.arrivalStepLow;
  out.stepHigh = run.arrivalStepHigh;
  out.trailingNulls = run.trailingNulls;
  out.evidence = evidence;
  return true;
}

MtsRunStart RunStartOf(const MtsFragmentItem& run, bool evidence) {
  MtsRunStart start;
  start.startSector = run.startSector;
  start.packetOffset = run.packetOffset;
  start.first = run.firstCounters;
  start.arrival = run.firstArrival;
  start.leadingNulls = run.leadingNulls;
  start.evidence = evidence;
  start.recording = run.state == 1;
  return start;
}

// A packet at the start of a sector inside the open run that goes on from an open end just as well:
// the bytes from that sector on may be the open end's file. Neither run's cut is settled (the run
// goes on all the same: its packets go on from its own as well).
void CheckOpenEnds(MtsRunState& state, const uint8_t* packet, uint64_t pos) {
  const uint32_t rest = static_cast<uint32_t>(pos % 512);
  if (rest >= kMtsPacketBytes || packet[4] != kSync) return;
  const int index = MtsPidIndex(static_cast<uint16_t>(((packet[5] << 8) | packet[6]) & 0x1FFF));
  const uint32_t control = (packet[7] >> 4) & 3;
  if (index < 0 || (control != 1 && control != 3)) return;
  const uint64_t boundary = pos - rest;
  for (uint32_t i = 0; i < state.openEndCount;) {
    MtsOpenEnd& end = state.openEnds[i];
    if (boundary > end.endByte && boundary - end.endByte > kMtsOpenEndReach) {
      DropOpenEnd(state, i);  // too far on to be looked for
      continue;
    }
    ++i;
    // The run the cut file went on in is no second place for it.
    if (end.firstPlace == state.run.startSector) continue;
    const int32_t last = end.last[static_cast<size_t>(index)];
    if (boundary > end.endByte && end.rest == rest && last >= 0 && (packet[7] & 0x0F) == ((last + 1) & 0x0F) &&
        (!end.evidence ||
         ArrivalFollows(end.arrival, end.stepLow, end.stepHigh, uint64_t{end.trailingNulls} + 1, ArrivalOf(packet)))) {
      state.run.flags |= kMtsRunUnsure;
      // The run's own packets go on there as well: the packet is a second place whatever was found
      // before.
      end.places = std::max<uint32_t>(end.places, 1);
      NoteGoingOn(state, end, UINT64_MAX);
    }
  }
}

void EmitRun(MtsRunState& state, uint64_t endByte, MtsFragmentSink sink, void* context) {
  MtsFragmentItem& run = state.run;
  ArrivalsBefore(state, endByte);
  MtsOpenEnd end;
  if (OpenEndOf(run, endByte, true, end)) {
    // The runs found before that may hold the cut file's next packets (a file's pieces need not lie
    // in order on the device).
    for (uint32_t i = 0; i < state.runStartCount; ++i) {
      const MtsRunStart& start = state.runStarts[i];
      if (start.startSector != run.startSector && StartGoesOn(end, start)) NoteGoingOn(state, end, start.startSector);
    }
    AddOpenEnd(state, end);
  }
  const uint64_t runBytes = endByte - (run.startSector * 512 + run.packetOffset);
  run.length = run.packetOffset + runBytes;
  run.endSector = run.startSector + run.length / 512 + (run.length % 512 >= 320 ? 1 : 0);
  run.lastReadBytes = static_cast<uint32_t>(runBytes % kMtsPieceBytes);
  sink(context, run);
  run = MtsFragmentItem{};
  BeginArrivals(state);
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
        // and the run ends before them rather than where its counters first break. Where the
        // packets themselves end (no sync byte), nothing said they do not go on: a recording repeats
        // its tables, their counters come round to 0 together, and its last ones may lie a few
        // packets before its end.
        const uint64_t ahead = std::min<uint64_t>(end - pos, uint64_t{kMtsMinRunPackets} * kMtsPacketBytes);
        if (ahead < uint64_t{kMtsMinRunPackets} * kMtsPacketBytes && !final) return false;
        if (ahead >= 2 * kMtsPacketBytes && IsTableOpening(packet + kMtsPacketBytes, kPatPid)) {
          Counters counters = run.lastCounters;
          bool goesOn = true;
          for (uint64_t at = 0; goesOn && ahead - at >= kMtsPacketBytes && packet[at + 4] == kSync;
               at += kMtsPacketBytes)
            goesOn = PacketContinues(packet + at, counters, nullptr, false);
          if (!goesOn) {
            EmitRun(state, pos, sink, context);
            state.searchFrom = pos;
            state.position = pos / 512 * 512;
            continue;
          }
        }
      }
      if (state.openEndCount != 0 && pos % 512 < kMtsPacketBytes) CheckOpenEnds(state, packet, pos);
      const bool checked = IsChecked(packet, run.lastCounters, state.otherCounters);
      const int followed =
          packet[4] == kSync ? MtsPidIndex(static_cast<uint16_t>(((packet[5] << 8) | packet[6]) & 0x1FFF)) : -1;
      // Where the evidence that broke the run was last seen good: a sector boundary after it may be
      // where another stream began. For a PID beyond the followed ones it is not kept: 0, any.
      uint64_t evidence = UINT64_MAX;
      bool goesOn = PacketContinues(packet, run.lastCounters, &run.firstCounters, false);
      if (!goesOn && followed >= 0) evidence = state.seenAt[static_cast<size_t>(followed)];
      if (goesOn && !OtherPidContinues(packet, state.otherCounters)) {
        goesOn = false;
        evidence = 0;
      }
      uint64_t clock = 0;
      bool discontinuity = false;
      const bool hasClock = goesOn && PacketClock(packet, clock, discontinuity);
      if (hasClock && state.haveClock && !discontinuity &&
          (clock % kClockWrap + kClockWrap - state.clock) % kClockWrap > kMaxClockStep) {
        goesOn = false;
        evidence = state.clockAt;
      }
      const int64_t time = goesOn && followed >= 0 ? PacketDecodeTime(packet) : -1;
      if (time >= 0 && state.decodeTime[static_cast<size_t>(followed)] >= 0) {
        const int64_t step = (time - state.decodeTime[static_cast<size_t>(followed)] + kTimeWrap) % kTimeWrap;
        if (step > kTimeWrap / 2 || (followed == kVideoPidIndex && step > kMaxVideoTimeStep)) {
          goesOn = false;
          evidence = state.decodeTimeAt[static_cast<size_t>(followed)];
        }
      }
      if (goesOn) {
        NoteArrival(state, pos, packet);
        if (time >= 0) {
          state.decodeTime[static_cast<size_t>(followed)] = time;
          state.decodeTimeAt[static_cast<size_t>(followed)] = pos;
        }
        if (checked) state.confirmedAt = pos;
        if (followed >= 0) state.seenAt[static_cast<size_t>(followed)] = pos;
        if (discontinuity) state.haveClock = false;
        if (hasClock) {
          state.haveClock = true;
          state.clock = clock % kClockWrap;
          state.clockAt = pos;
        }
        state.position = pos + kMtsPacketBytes;
      } else {
        // Files are cut on whole sectors, and what says that the packets after the last one whose
        // counter went on are still this stream's is their sync bytes alone: when a sector boundary
        // lies between that packet's header and the failing packet, the run ends at the first of
        // its packets that reaches past the latest such boundary. Another stream may have begun
        // there; what lies from the boundary on is searched again.
        uint64_t endAt = pos;
        const uint64_t boundary = (pos + 4) / 512 * 512;
        if (boundary >= state.confirmedAt + 8 && boundary < pos)
          endAt = pos - (pos - boundary) / kMtsPacketBytes * kMtsPacketBytes;
        // When what failed was last seen good before an earlier sector boundary, the other stream
        // may have begun at any of them, its packets going on from this run's by chance.
        const uint64_t cut =
            endAt % 512 <= kMtsPacketBytes - 8 ? endAt / 512 * 512 : (endAt + 511) / 512 * 512;
        if (evidence != UINT64_MAX && (evidence + 8 + 511) / 512 * 512 < cut) run.flags |= kMtsRunUnsure;
        EmitRun(state, endAt, sink, context);
        // Searching again from the sector of the run's end; the packets before it belong to the
        // run just ended and start no other.
        state.searchFrom = endAt;
        state.position = endAt / 512 * 512;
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
      // When a sector boundary lies inside the last good packet of the run just ended, the run's
      // file may have ended there (the run's end was rounded down to it), and the bytes after it
      // are another file's: a run of that file may begin anywhere from the boundary on.
      uint64_t earliest = state.searchFrom;
      if (earliest % 512 != 0 && earliest % 512 <= kMtsPacketBytes - 8) earliest -= earliest % 512;
      bool undecided = false;
      for (const uint32_t a : {0u, 64u, 128u}) {
        if (base + a < earliest || !SyncPattern(sector, a)) continue;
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
        BeginArrivals(state);
        for (uint32_t k = 0; k < kMtsMinRunPackets; ++k)
          NoteArrival(state, base + a + k * kMtsPacketBytes, sector + a + size_t{k} * kMtsPacketBytes);
        const MtsRunStart noted = RunStartOf(run, true);
        // The cut files this run may go on from.
        for (uint32_t i = 0; i < state.openEndCount;) {
          MtsOpenEnd& cut = state.openEnds[i];
          if (base > cut.endByte && base - cut.endByte > kMtsOpenEndReach) {
            DropOpenEnd(state, i);
            continue;
          }
          if (StartGoesOn(cut, noted)) NoteGoingOn(state, cut, run.startSector);
          ++i;
        }
        AddRunStart(state, noted);
        std::memset(state.otherCounters, 0, sizeof state.otherCounters);
        state.position = base + a + kMtsMinRunPackets * kMtsPacketBytes;
        state.confirmedAt = state.position - kMtsPacketBytes;
        state.seenAt.fill(state.confirmedAt);
        state.haveClock = false;
        state.decodeTime.fill(-1);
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

bool MtsArrivalsGoOn(const MtsFragmentItem& before, const MtsFragmentItem& after) {
  if (((before.flags | after.flags) & kMtsRunNoEvidence) != 0) return true;
  return ArrivalGoesOn(before.lastArrival, before.arrivalStepLow, before.arrivalStepHigh, before.trailingNulls,
                       after.firstArrival, after.leadingNulls);
}

bool MtsArrivalsGoOnAfter(const MtsFragmentItem& before, const MtsFragmentItem& after, uint64_t lostPackets) {
  if (((before.flags | after.flags) & kMtsRunNoEvidence) != 0 || before.arrivalStepLow > before.arrivalStepHigh)
    return false;
  if (lostPackets > UINT32_MAX) return false;
  const uint64_t packets = uint64_t{before.trailingNulls} + lostPackets + 1 + after.leadingNulls;
  const uint64_t spread = uint64_t{before.arrivalStepHigh} - before.arrivalStepLow;
  const uint64_t half = spread - spread / 2;  // what each step may stray (ArrivalFollows)
  // A window wider than 1/256 of the clock's range would take a time of any stream too often.
  constexpr uint64_t kWidestWindow = (uint64_t{kArrivalMask} + 1) / 256;
  if (half != 0 && packets > kWidestWindow / half) return false;
  return ArrivalFollows(before.lastArrival, before.arrivalStepLow, before.arrivalStepHigh, packets, after.firstArrival);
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
    BeginArrivals(state);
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

namespace {

// Where the run of an item ends, when the item holds together and begins before `firstByte` (a
// saved scan's item whose length does not fit its sectors is not trusted).
bool RunEndBefore(const MtsFragmentItem& f, uint64_t firstByte, uint64_t& endByte) {
  if (f.startSector >= firstByte / 512 || f.length > UINT64_MAX - f.startSector * 512) return false;
  endByte = f.startSector * 512 + f.length;
  return f.endSector == f.startSector + f.length / 512 + (f.length % 512 >= 320 ? 1 : 0);
}

}  // namespace

void ResumeMtsData(MtsRunState& state, uint64_t firstByte, std::vector<MtsFragmentItem> before) {
  std::sort(before.begin(), before.end(),
            [](const MtsFragmentItem& x, const MtsFragmentItem& y) { return x.startSector < y.startSector; });
  state.run = MtsFragmentItem{};
  BeginArrivals(state);
  state.carryBytes = 0;
  state.haveData = true;
  state.dataEnd = firstByte;
  state.position = firstByte;
  state.searchFrom = 0;
  state.openEndCount = 0;
  state.runStartCount = 0;
  const uint64_t from = firstByte > 2 * kMtsOpenEndReach ? firstByte - 2 * kMtsOpenEndReach : 0;
  std::vector<MtsRunStart> starts;
  for (const MtsFragmentItem& f : before) {
    uint64_t endByte = 0;
    if (!RunEndBefore(f, firstByte, endByte)) continue;
    // Runs follow one another: the last one's end is where the scan was searching from, inside the
    // new data when that run went on into it.
    state.searchFrom = endByte;
    if (endByte > firstByte) state.position = endByte / 512 * 512;
    if (f.startSector * 512 >= from) starts.push_back(RunStartOf(f, (f.flags & kMtsRunNoEvidence) == 0));
  }
  const uint64_t nearFirst = firstByte > kMtsOpenEndReach ? firstByte - kMtsOpenEndReach : 0;
  for (const MtsRunStart& start : starts) {
    if (start.startSector * 512 >= nearFirst) AddRunStart(state, start);
  }
  for (const MtsFragmentItem& f : before) {
    uint64_t endByte = 0;
    MtsOpenEnd end;
    // A cut inside the new data is one of the run that went on into it.
    if (!RunEndBefore(f, firstByte, endByte) || endByte < nearFirst ||
        !OpenEndOf(f, endByte, (f.flags & kMtsRunNoEvidence) == 0, end))
      continue;
    // The places the whole scan had found for the cut before firstByte: the runs that began there,
    // and what the run's flags say of the others.
    for (const MtsRunStart& start : starts) {
      if (start.startSector == f.startSector || !StartGoesOn(end, start)) continue;
      if (++end.places == 1) end.firstPlace = start.startSector;
    }
    if ((f.flags & kMtsRunCutContested) != 0) end.places = std::max<uint32_t>(end.places, 2);
    end.contested = end.places >= 2;
    AddOpenEnd(state, end);
  }
}

uint64_t MtsUndecidedSector(const MtsRunState& state) {
  if (!state.haveData) return UINT64_MAX;
  if (state.run.state != 0) return state.run.startSector;
  // Searching: only a kept sector with a sync byte where a packet may begin can still begin a run.
  const uint64_t carryFirst = state.dataEnd - state.carryBytes;
  for (uint64_t at = std::max(state.position, carryFirst); at < state.dataEnd; at += 512) {
    const uint8_t* sector = state.carry + (at - carryFirst);
    const uint64_t n = state.dataEnd - at;
    for (const uint32_t a : {4u, 68u, 132u}) {
      if (a >= n || sector[a] == kSync) return at / 512;
    }
  }
  return UINT64_MAX;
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

void ApplyMtsContests() {
  MtsScanHits& h = CurrentMtsScanHits();
  for (const MtsScanHits::Contest& c : h.contests) {
    ScanHit* hit = nullptr;
    for (ScanHit& held : h.chunkHits) {
      if (held.start == c.startSector && held.extra) hit = &held;
    }
    if (!hit) hit = FindTableHit(c.startSector, kHitMtsFragment);
    if (!hit) hit = FindTableHit(c.startSector, kHitMtsStart);
    if (hit && hit->extra && CheckedBlockSize(hit->extra) >= sizeof(MtsFragmentItem))
      static_cast<MtsFragmentItem*>(hit->extra)->flags |= c.flags;
  }
  h.contests.clear();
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
    hits.contests.clear();
    item_.type = kHitMtsFragment;
    item_.wanted = kMtsPieceBytes;
    item_.extra = NewMtsRunState();
  }
  ~MtsBlockAddOn() override {
    // A stopped scan keeps no open run; the runs found so far are in the table.
    ApplyMtsContests();
    FlushMtsScanHits();
    FreeMem(item_.extra);
  }
  MtsBlockAddOn(const MtsBlockAddOn&) = delete;
  MtsBlockAddOn& operator=(const MtsBlockAddOn&) = delete;

  void BeginBlock(const ScanBlock&) override {}

  void HandBlock(const ScanBlock& block) override {
    skippedFrom_ = UINT64_MAX;
    uint64_t first = 0, count = 0;
    const bool inRange = ClipToRange(block.firstSector, rangeFirst_, rangeEnd_, first, count);
    if (!started_) {
      item_.start = block.firstSector;
      item_.neededFirst = block.firstSector;
      item_.neededLast = block.firstSector + 768;
      CurrentMtsScanHits().currentChunk = ChunkStartOf(block.firstSector);
      started_ = true;
      // A resumed scan goes on from the runs its saved scan found before.
      if (inRange) ResumeAfterSavedRuns(first);
    }
    if (inRange) {
      ParseFileByType(block.data + (first - block.firstSector) * 512, static_cast<uint32_t>(count * 512), item_,
                      first);
    }
    // The runs found go into the table with the block's hits, so a save of the scan keeps them.
    ApplyMtsContests();
    FlushMtsScanHits();
  }

  void ShowBlock(bool) override {}

  // A block that failed to read (its chunk stays taken, so a resumed scan reads it again) or in
  // which the scan stopped: what it holds ends the open run. A save made now leaves out what the
  // state had not decided before, as it would have before the block.
  void SkipBlock() override {
    auto& state = *static_cast<MtsRunState*>(item_.extra);
    if (skippedFrom_ == UINT64_MAX) skippedFrom_ = MtsUndecidedSector(state);
    FinishMtsData(state, CollectMtsHit, nullptr);
    ApplyMtsContests();
    FlushMtsScanHits();
  }

  // A range read to its end: the run still open ends there.
  void FinishRange(uint64_t) override {
    FinishMtsData(*static_cast<MtsRunState*>(item_.extra), CollectMtsHit, nullptr);
    ApplyMtsContests();
    FlushMtsScanHits();
    skippedFrom_ = UINT64_MAX;
  }

  uint64_t EarliestUnfinished() const override {
    if (skippedFrom_ != UINT64_MAX) return skippedFrom_;
    return MtsUndecidedSector(*static_cast<const MtsRunState*>(item_.extra));
  }

 private:
  // The runs the hit table holds before the first sector (a saved scan's) hand the state what the
  // whole scan would have held there: the last of them, the cuts and run starts within reach.
  // Runs follow one another, so the walk back ends at the first run that ended out of reach.
  void ResumeAfterSavedRuns(uint64_t firstSector) {
    if (firstSector <= rangeFirst_) return;
    std::vector<MtsFragmentItem> before;
    const uint64_t reachSectors = 2 * kMtsOpenEndReach / 512;
    bool done = false;
    for (uint64_t chunk = ChunkStartOf(firstSector - 1);; chunk -= kChunkSectors) {
      VisitHitsStartingIn(std::max(chunk, rangeFirst_), std::min(chunk + kChunkSectors, firstSector) - 1,
                          [&](const ScanHit& hit) {
                            if ((hit.type != kHitMtsStart && hit.type != kHitMtsFragment) || !hit.extra ||
                                CheckedBlockSize(hit.extra) < sizeof(MtsFragmentItem))
                              return;
                            const auto& f = *static_cast<const MtsFragmentItem*>(hit.extra);
                            before.push_back(f);
                            done = done || f.endSector + reachSectors < firstSector;
                          });
      if (done || chunk <= rangeFirst_) break;
    }
    if (!before.empty()) ResumeMtsData(*static_cast<MtsRunState*>(item_.extra), firstSector * 512, std::move(before));
  }

  uint64_t rangeFirst_ = 0, rangeEnd_ = 0;
  CarveItem item_;
  bool started_ = false;
  uint64_t skippedFrom_ = UINT64_MAX;  // what was undecided before the blocks skipped since the last one handled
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
