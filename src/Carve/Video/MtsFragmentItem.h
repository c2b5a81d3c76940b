// The MTS fragment item: what the MPEG transport-stream scan keeps of a run of packets, the extra
// data of hits 207 and 208 (a plain checked-heap block, released by FreeMem), and its file form in
// the scan-save file, little-endian in field order.
//
// The file form has two versions, told apart by the sub-code byte the hit is written with (in
// memory the sub-code stays 6): the first (sub-code 6, 68 bytes) ends with the last counters; the
// second (kMtsItemSecondFormSubCode, 96 bytes) adds what the marks of the rebuilt videos rest on and
// what a resumed scan needs to judge the cuts after it as the whole scan would: u32 flags, then the
// arrival times of the run's first and last packets that are not null packets, the least and
// greatest step between two such packets in a row, and the null packets before the first and after
// the last (a padding's arrival times say nothing).
// An item read from the first form carries kMtsRunNoEvidence: nothing in it settles its run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// What the scan could not settle about a run.
// Its bytes may hold another stream's packets from a sector boundary on: what broke the run was
// last seen good before an earlier boundary, or a packet at a boundary inside it goes on from a
// cut file as well as from the run.
constexpr uint32_t kMtsRunUnsure = 1;
// Its file was cut inside a packet at a sector boundary (or on one), and more than one place on the
// device goes on from the cut: where the file went on is not settled.
constexpr uint32_t kMtsRunCutContested = 2;
// It goes on from a cut file as well as another place does: whose bytes it holds is not settled.
constexpr uint32_t kMtsRunStartContested = 4;
// Read from the first file form, which kept none of the evidence the flags above rest on.
constexpr uint32_t kMtsRunNoEvidence = 8;
constexpr uint32_t kMtsRunUnsettled = kMtsRunUnsure | kMtsRunCutContested | kMtsRunStartContested | kMtsRunNoEvidence;
// Its last packet of each followed stream (0x1011, 0x1100, 0x1200) that it carries ended a PES
// packet: stuffed short of the packet's end, or the last bytes of the length its header declared.
// A stream ends whole that way, and so it does on many a unit boundary inside a recording: alone
// this tells no end.
constexpr uint32_t kMtsRunStreamsEnd = 16;
// It ends as a recording ends: after each followed stream ended a PES packet, null packets alone,
// and no null packet of it comes before another of its packets. A recording is written in whole
// aligned units, its last one filled up with null packets after its streams' last PES packets (as
// ffmpeg writes it too); a stream that has no null packets before them, cut on a unit boundary inside
// the recording, does not end so.
constexpr uint32_t kMtsRunPaddedEnd = 32;
// It holds no null packet: a recording's run that another run follows must not, for the padded end
// of the last to tell where the recording ends.
constexpr uint32_t kMtsRunNoNulls = 64;

struct MtsFragmentItem {
  uint32_t state = 0;          // 0 searching, 1 in a run that began a recording, 2 another run
  uint64_t startSector = 0;    // sector of the run's first packet
  uint32_t packetOffset = 0;   // byte offset of the first packet in that sector: 0, 64 or 128
  uint64_t length = 0;         // bytes of the run from its first packet
  std::array<int32_t, 4> firstCounters{};  // -1 when not seen
  uint64_t endSector = 0;
  uint32_t lastReadBytes = 0;  // valid bytes in the last 0x60000-byte piece of the run
  std::array<int32_t, 4> lastCounters{};
  // The second form's fields.
  uint32_t flags = 0;           // kMtsRun...
  uint32_t firstArrival = 0;    // 30-bit arrival time of the first packet but null packets
  uint32_t lastArrival = 0;     // of the last (at or before the one its end cut)
  uint32_t arrivalStepLow = 0;  // the least and greatest step between two such packets in a row;
  uint32_t arrivalStepHigh = 0; // low above high: none was seen
  uint32_t leadingNulls = 0;    // null packets before the first, and after the last
  uint32_t trailingNulls = 0;
};

constexpr uint32_t kHitMtsStart = 207;
constexpr uint32_t kHitMtsFragment = 208;
constexpr size_t kMtsFragmentItemFileSize = 68;
constexpr size_t kMtsFragmentItemSecondFormSize = 96;
constexpr uint8_t kMtsItemSecondFormSubCode = 0x82;
using MtsFragmentItemBytes = std::array<uint8_t, kMtsFragmentItemSecondFormSize>;

// The second form, 96 bytes.
MtsFragmentItemBytes WriteMtsFragmentItemBytes(const MtsFragmentItem& item);
// The form of `size` bytes: 68 (the first, read with kMtsRunNoEvidence) or 96. False for any other
// size.
bool ReadMtsFragmentItemBytes(const uint8_t* bytes, size_t size, MtsFragmentItem& out);
// A new item on the checked heap (tag 256), zeroed.
MtsFragmentItem* NewMtsFragmentItem();
// Whether the run's place is settled as far as the scan could tell.
inline bool MtsRunSettled(const MtsFragmentItem& item) { return (item.flags & kMtsRunUnsettled) == 0; }
