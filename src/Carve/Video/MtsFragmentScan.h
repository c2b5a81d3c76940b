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
// stream may have begun at any of them). A run that ended inside a packet cut at a sector boundary
// waits for the run of its file's next packet; when, before such a run began, a packet at a sector
// boundary inside a later run goes on from it as well, that later run is unsure and the cut one is
// contested (MtsScanHits).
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

// A run that ended inside a packet cut at a sector boundary: its file goes on elsewhere, with a
// packet `rest` bytes into a sector whose counters go on from `last`.
struct MtsOpenEnd {
  uint64_t startSector = 0;
  uint64_t endByte = 0;
  uint32_t rest = 0;
  std::array<int32_t, 4> last{};
};
constexpr uint32_t kMtsOpenEnds = 8;
// How far past its end an open end is looked for.
constexpr uint64_t kMtsOpenEndReach = 0x100000;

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
  // How the last runs began (packet offset, first counters): a cut file whose next run was found
  // before it waits for nothing.
  struct RunStart {
    uint32_t packetOffset = 0;
    std::array<int32_t, 4> first{};
  };
  RunStart runStarts[32] = {};
  uint32_t runStartCount = 0, nextRunStart = 0;
  bool haveData = false;
  uint32_t carryBytes = 0;      // undecided bytes from `position` up to dataEnd
  uint8_t carry[kMtsCarryBytes] = {};
  // The open run's last counter + 1 of every PID beyond the followed ones (0: not seen yet): a
  // packet of another stream breaks the run even where the followed counters do not tell.
  uint8_t otherCounters[0x2000] = {};
};
// A new zeroed run state on the checked heap (tag 229), released with FreeMem.
MtsRunState* NewMtsRunState();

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
  // Start sectors of runs whose file may go on where another run went on instead: packets of
  // streams written at once can match header for header, so which run the bytes there belong to
  // is not settled. Not saved with the hits.
  std::vector<uint64_t> contestedStarts;
};
MtsScanHits& CurrentMtsScanHits();
// The collected hits into the hit table (their extra data passes to it, or is released).
void FlushMtsScanHits();

// The handler of the MTS editions: everything the normal handler does, the runs of the stream
// besides (their hits reach the table block by block), then the organisation with the videos.
uint32_t MtsFragmentScanHandThread(ScanState* state);
