// The MTS fragment item: what the MPEG transport-stream scan keeps of a run of packets, the extra
// data of hits 207 and 208 (a plain checked-heap block, released by FreeMem), and its 68-byte file
// form in the scan-save file, little-endian in field order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct MtsFragmentItem {
  uint32_t state = 0;          // 0 searching, 1 in a run that began a recording, 2 another run
  uint64_t startSector = 0;    // sector of the run's first packet
  uint32_t packetOffset = 0;   // byte offset of the first packet in that sector: 0, 64 or 128
  uint64_t length = 0;         // bytes of the run from its first packet
  std::array<int32_t, 4> firstCounters{};  // -1 when not seen
  uint64_t endSector = 0;
  uint32_t lastReadBytes = 0;  // valid bytes in the last 0x60000-byte piece of the run
  std::array<int32_t, 4> lastCounters{};
  // Not in the file form: the run may hold another stream's packets before its end, because what
  // broke it (a counter of a PID last seen, or a clock last read, before an earlier sector boundary)
  // does not say where that stream began. A saved scan read back does not know it.
  bool unsure = false;
};

constexpr uint32_t kHitMtsStart = 207;
constexpr uint32_t kHitMtsFragment = 208;
constexpr size_t kMtsFragmentItemFileSize = 68;
using MtsFragmentItemBytes = std::array<uint8_t, kMtsFragmentItemFileSize>;

MtsFragmentItemBytes WriteMtsFragmentItemBytes(const MtsFragmentItem& item);
// False when fewer than 68 bytes are given.
bool ReadMtsFragmentItemBytes(const uint8_t* bytes, size_t size, MtsFragmentItem& out);
// A new item on the checked heap (tag 256), zeroed.
MtsFragmentItem* NewMtsFragmentItem();
