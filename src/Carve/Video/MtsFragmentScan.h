// The deep-scan handler of the MTS editions. It does all the normal handler does (carved files,
// file-system structures, the file systems rebuilt from them) and follows the scanned range as one
// stream of 192-byte
// transport packets (a 4-byte arrival-time header, then a 188-byte MPEG transport packet, as AVCHD
// cameras write them) and cuts it into runs in which the continuity counters of the followed PIDs
// go on without a break. Each run becomes a hit: 207 when it begins a recording, else 208, with an
// MtsFragmentItem as its extra data. After the scan the runs are chained into videos
// (MtsReassembly.h).
//
// A run needs at least 32 good packets (an aligned unit of 6144 bytes); it ends at the first packet
// whose sync byte is missing, whose counter does not continue (of a followed PID, or of any other
// PID seen earlier in the run but the null packets), whose program clock reference goes back or
// leaps more than 150 ms past the run's last one, or whose decoding time goes back from the last
// one of its PID (or, on the video PID, leaps more than a second), or at the latest sector
// boundary behind that
// packet when no counter went on since the boundary, before the tables that open the
// next recording, at a block that does not follow the data before it (a skipped or failed chunk),
// and at the end of the range.
//
// A run is unsure when what ended it was last seen good before an earlier sector boundary (another
// stream may have begun at any of them). A run that ended inside a packet cut at a sector boundary,
// or on one, leaves an open end: its file may go on at a sector whose first packet sits where the
// cut packet's tail needs, whose counters go on from the run's and whose arrival time (the first 4
// bytes of each packet; null packets are passed over) follows the cut packet's by steps like the
// run's. Clips a camera records at once share their packet grid, arrival times and counters at
// equal offsets, so more than one place can go on from a cut: the first place found (a run that
// begins there, before or after the cut, within kMtsOpenEndReach) is taken for the file's next
// piece; from a second on, the cut and every place that goes on from it are contested. A packet at
// a sector boundary inside a later run that goes on from an open end makes that run unsure (its
// bytes from there on may be the cut file's) and contests the cut. What the scan could not settle
// goes with the run's item (MtsFragmentItem.h), and so into a saved scan.
//
// A saved scan is resumed as the whole scan would have gone on: the save leaves out the chunks from
// the one of the open run (or of the undecided bytes) on (EarliestUnfinished), and the resumed scan
// rebuilds what it remembers of the runs before its first block from their items
// (ResumeMtsData).
//
// Threads: everything here runs on the scan's handler thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Carve/Scan/CarveItem.h"
#include "Carve/Video/MtsFragmentItem.h"
#include "Carve/Scan/ScanTypes.h"

constexpr uint32_t kMtsPacketBytes = 192;
constexpr uint32_t kMtsMinRunPackets = 32;
// AVCHD and Blu-ray streams are written in aligned units of 32 packets, and so are ffmpeg's m2ts
// streams: the last unit of a recording is filled up with null packets.
constexpr uint32_t kMtsAlignedUnitBytes = kMtsMinRunPackets * kMtsPacketBytes;
constexpr uint32_t kMtsPieceBytes = 0x60000;  // 2048 packets
// The PIDs whose counters are followed, in the order of the counters of MtsFragmentItem.
constexpr std::array<uint16_t, 4> kMtsPidTable = {0x0000, 0x1011, 0x1100, 0x1200};
// Index of the PID in kMtsPidTable, or -1.
int MtsPidIndex(uint16_t pid);

// The longest stretch of data a decision needs: a run's first unit from the last packet position
// of a sector.
constexpr uint32_t kMtsLookahead = 128 + kMtsMinRunPackets * kMtsPacketBytes;
constexpr uint32_t kMtsCarryBytes = 8192;
static_assert(kMtsCarryBytes >= kMtsLookahead + 512);

// A run whose end cut a packet at a sector boundary (or ended on one): its file may go on elsewhere,
// with a packet `rest` bytes into a sector whose counters go on from `last` and whose arrival time
// follows `arrival` (that of the run's last packet but null packets, `trailingNulls` before the
// cut) by steps like the run's.
struct MtsOpenEnd {
  uint64_t startSector = 0;  // of the cut run
  uint64_t endByte = 0;      // the sector boundary at or before the cut
  uint32_t rest = 0;         // 0, 64 or 128
  std::array<int32_t, 4> last{};
  uint32_t arrival = 0, stepLow = 0, stepHigh = 0, trailingNulls = 0;
  bool evidence = true;      // the arrival times are known (not so for a run of an older saved scan)
  uint32_t places = 0;       // places found that go on from the cut
  uint64_t firstPlace = UINT64_MAX;  // start sector of the run that began at the first, if one did
  bool contested = false;
};
// Runs are at least 6 KiB long: this many end or begin within kMtsOpenEndReach of any byte.
constexpr uint32_t kMtsOpenEnds = 176;
// How far from a cut a place that goes on from it is looked for.
constexpr uint64_t kMtsOpenEndReach = 0x100000;

// Where a recent run began: a cut file whose next piece it may be.
struct MtsRunStart {
  uint64_t startSector = 0;
  uint32_t packetOffset = 0;
  std::array<int32_t, 4> first{};
  uint32_t arrival = 0, leadingNulls = 0;  // of its first packet but null packets
  bool evidence = true;
  bool recording = false;  // it opens a recording: no file goes on in it
};

// The state of the scan's one scanning item: the open run and where the stream goes on.
struct MtsRunState {
  MtsFragmentItem run;          // state 0: searching; 1 or 2: a run is open
  uint64_t position = 0;        // device byte: the next packet of the open run, or the sector to search
  uint64_t dataEnd = 0;         // device byte after the data handed over so far
  uint64_t searchFrom = 0;      // device byte where the last run ended: none begins before it
  uint64_t confirmedAt = 0;     // device byte of the open run's last packet whose counter went on
  std::array<uint64_t, 4> seenAt{};  // device byte of the open run's last packet of each followed PID
  uint64_t clock = 0;           // the open run's last program clock reference (27 MHz), when haveClock
  uint64_t clockAt = 0;         // device byte of its packet
  bool haveClock = false;
  // The open run's last decoding time (90 kHz) of each followed PID, -1 when none was read, and
  // the device byte of its packet.
  std::array<int64_t, 4> decodeTime{};
  std::array<uint64_t, 4> decodeTimeAt{};
  MtsOpenEnd openEnds[kMtsOpenEnds] = {};
  uint32_t openEndCount = 0;
  MtsRunStart runStarts[kMtsOpenEnds] = {};  // in the order they were found, the oldest dropped
  uint32_t runStartCount = 0;
  // What the open run's last packets left of its arrival times (device byte of the packet, the
  // last time but null packets and the null packets since) and whether its streams had ended their
  // PES packets there, for the one its end cuts.
  struct Arrival {
    uint64_t at = UINT64_MAX;
    uint32_t time = 0, nullsSince = 0;
    bool streamsEnd = false;
  };
  Arrival recent[4] = {};
  uint32_t nextRecent = 0;
  bool haveArrival = false;     // the open run holds a packet but null packets, the last at `previousArrival`
  uint32_t previousArrival = 0;
  uint32_t nullsSince = 0;      // the open run's null packets since then (or since its start)
  uint64_t nullsAmidAt = UINT64_MAX;  // device byte of the open run's first packet after a null packet
                                      // that is not one itself (UINT64_MAX: none yet)
  // The open run's PES packets of each followed stream (indexed like kMtsPidTable; the association
  // table's slot stays unused): the bytes still due of one whose header declared its length (-1:
  // not declared, or its header not seen), and whether the stream's last packet ended one (-1: the
  // run carried none of its payload).
  std::array<int64_t, 4> pesDue{};
  std::array<int8_t, 4> pesEnded{};
  bool haveData = false;
  uint32_t carryBytes = 0;      // undecided bytes from `position` up to dataEnd
  uint8_t carry[kMtsCarryBytes] = {};
  // The open run's last counter + 1 of every PID beyond the followed ones (0: not seen yet): a
  // packet of another stream breaks the run even where the followed counters do not tell.
  uint8_t otherCounters[0x2000] = {};
};
// A new zeroed run state on the checked heap (tag 229), released with FreeMem.
MtsRunState* NewMtsRunState();

// Whether the arrival times let the run `after` hold the packets that follow where the run
// `before` was cut: its first packet (past null packets) follows the last one of `before` by steps
// like those `before` took. True where a run kept no arrival times (an older saved scan's) or
// `before` took no step: then they tell nothing.
bool MtsArrivalsGoOn(const MtsFragmentItem& before, const MtsFragmentItem& after);
// Whether the arrival times let the run `after` hold the packets of the stream of `before` from
// `lostPackets` packets after the end of `before` on (the packets between them lost): its first
// packet (past null packets) follows the last one of `before` by as many steps like those `before`
// took. False where a run kept no arrival times, `before` took no step, or the spread of its steps
// over that many packets leaves too wide a window for the times to tell anything.
bool MtsArrivalsGoOnAfter(const MtsFragmentItem& before, const MtsFragmentItem& after, uint64_t lostPackets);

// Where finished runs go.
using MtsFragmentSink = void (*)(void* context, const MtsFragmentItem& fragment);

// Hands the next data of the stream over: `bytes` bytes at device byte firstByte. Data that does
// not follow what came before ends the open run first (FinishMtsData). Every run decided inside the
// data goes to the sink; what cannot be decided yet is kept for the next call.
void FeedMtsData(MtsRunState& state, const uint8_t* data, uint64_t firstByte, uint64_t bytes, MtsFragmentSink sink,
                 void* context);
// The end of the stream (range end, or a gap): the kept bytes are decided with nothing after them,
// and the open run ends at its last good packet. The state is then searching, with no data.
void FinishMtsData(MtsRunState& state, MtsFragmentSink sink, void* context);
// The stream goes on at device byte firstByte (a sector boundary) after `before`, the items of the
// runs the scan found before it (a saved scan's, in any order): the state is made what the whole scan
// would hold there, so FeedMtsData from firstByte finds what it would have found. No run begins
// before the end of the last of them.
void ResumeMtsData(MtsRunState& state, uint64_t firstByte, std::vector<MtsFragmentItem> before);
// The first sector whose bytes the state has not decided yet: the open run's first, or the first of
// the bytes kept for a decision where a run may still begin. UINT64_MAX when all that was handed
// over is decided.
uint64_t MtsUndecidedSector(const MtsRunState& state);

// The checker of the scanning item (type 208): the item's extra is its MtsRunState, and the data is
// the block from firstSector, clipped to the scanned range. Always 3 (the item waits for the next
// block) unless the item has no state (6).
uint32_t ParseMtsRun(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// The runs ParseMtsRun finds: the hits of the current chunk, handed to the hit table when a run
// starts in another chunk and at the end of the scan.
struct MtsScanHits {
  ScanHitList chunkHits;
  uint64_t currentChunk = 0;
  uint32_t fragmentCount = 0;
  // Flags the scan found for runs it had handed over already, by their start sectors; they go to the
  // runs' items (ApplyMtsContests) before anything can read or save them.
  struct Contest {
    uint64_t startSector = 0;
    uint32_t flags = 0;
    bool operator==(const Contest&) const = default;
  };
  std::vector<Contest> contests;
};
MtsScanHits& CurrentMtsScanHits();
// The collected hits into the hit table (their extra data passes to it, or is released).
void FlushMtsScanHits();
// The noted contests onto the items of the runs they name, in the collected hits or the table.
void ApplyMtsContests();

// The handler of the MTS editions: everything the normal handler does, the runs of the stream
// besides (their hits reach the table block by block), then the organisation with the videos.
uint32_t MtsFragmentScanHandThread(ScanState* state);
