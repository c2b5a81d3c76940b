// Builders of 192-byte transport packets and streams for the MTS tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "Carve/Video/MtsFragmentItem.h"
#include "Carve/Video/MtsFragmentScan.h"

namespace mts_test {

using Bytes = std::vector<uint8_t>;

// One packet: arrival header (`arrival`, big-endian), sync, PID, flags and counter, payload filler.
inline void AddPacket(Bytes& out, uint16_t pid, uint8_t counter, bool unitStart = false, uint8_t control = 1,
                      uint32_t arrival = 0x00111111) {
  const size_t at = out.size();
  out.resize(at + kMtsPacketBytes, 0xA5);
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(arrival >> (24 - 8 * i));
  out[at + 4] = 0x47;
  out[at + 5] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  out[at + 6] = static_cast<uint8_t>(pid);
  out[at + 7] = static_cast<uint8_t>((control << 4) | (counter & 0x0F));
}

// A recording-like stream: a PAT every 16 packets, 0x1011 most of the time, 0x1100 every 5th and
// (when `sparse`) 0x1200 every 40th packet, (when `nulls`) null packets in between. Counters go on from `counters`
// (indexed like kMtsPidTable), which hold the next counter of each PID afterwards. Arrival times
// rise by 900 a packet from `arrival`, as a camera's clock does.
struct StreamMaker {
  std::array<uint8_t, 4> counters{};
  bool sparse = true;
  bool nulls = true;
  uint64_t index = 0;
  uint32_t arrival = 0;

  void Add(Bytes& out, uint32_t packets, bool startOfRecording = false) {
    for (uint32_t k = 0; k < packets; ++k, ++index) {
      uint16_t pid = 0x1011;
      if (index % 16 == 0) {
        pid = 0x0000;
      } else if (sparse && index % 40 == 7) {
        pid = 0x1200;
      } else if (index % 5 == 2) {
        pid = 0x1100;
      } else if (nulls && index % 23 == 11) {
        pid = 0x1FFF;
      }
      const int slot = MtsPidIndex(pid);
      const uint8_t counter = slot < 0 ? 0 : counters[static_cast<size_t>(slot)]++;
      AddPacket(out, pid, counter, pid == 0 && startOfRecording && index == 0, 1, arrival & 0x3FFFFFFF);
      arrival += 900;
      if (slot >= 0) counters[static_cast<size_t>(slot)] &= 0x0F;
    }
  }
};

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

struct Collected {
  std::vector<MtsFragmentItem> runs;
  static void Sink(void* context, const MtsFragmentItem& f) { static_cast<Collected*>(context)->runs.push_back(f); }
};

// The contests the scan noted onto the runs they name, as the scan's handler does with its hits.
inline void ApplyContests(std::vector<MtsFragmentItem>& runs) {
  for (const MtsScanHits::Contest& c : CurrentMtsScanHits().contests) {
    for (MtsFragmentItem& r : runs)
      if (r.startSector == c.startSector) r.flags |= c.flags;
  }
  CurrentMtsScanHits().contests.clear();
}

// The runs of a device image fed from byte `first` in pieces of `piece` bytes, then finished.
inline std::vector<MtsFragmentItem> ScanImage(const Bytes& image, uint64_t piece = 1 << 20, uint64_t first = 0) {
  auto* state = new MtsRunState;
  Collected c;
  CurrentMtsScanHits().contests.clear();
  for (uint64_t at = first; at < image.size(); at += piece) {
    const uint64_t n = std::min<uint64_t>(piece, image.size() - at);
    FeedMtsData(*state, image.data() + at, at, n, Collected::Sink, &c);
  }
  FinishMtsData(*state, Collected::Sink, &c);
  delete state;
  ApplyContests(c.runs);
  return c.runs;
}

// The runs of the image fed in blocks of `block` bytes, saved after the first `saved` bytes and
// resumed as the deep scan does: the runs that began before the block of what the state had not
// decided are kept with their items, and the scan goes on from that block on a state rebuilt from
// them. `reread` tells whether a block was read again.
inline std::vector<MtsFragmentItem> ScanResumed(const Bytes& image, uint64_t block, uint64_t saved,
                                                bool* reread = nullptr) {
  auto* state = new MtsRunState;
  Collected c;
  CurrentMtsScanHits().contests.clear();
  for (uint64_t at = 0; at < saved; at += block) {
    FeedMtsData(*state, image.data() + at, at, std::min<uint64_t>(block, image.size() - at), Collected::Sink, &c);
  }
  ApplyContests(c.runs);
  const uint64_t undecided = MtsUndecidedSector(*state);
  const uint64_t from = undecided == UINT64_MAX ? saved : std::min(saved, undecided * 512 / block * block);
  if (reread) *reread = from < saved;
  std::vector<MtsFragmentItem> kept;
  for (const MtsFragmentItem& r : c.runs)
    if (r.startSector * 512 < from) kept.push_back(r);
  *state = MtsRunState{};
  Collected resumed;
  resumed.runs = kept;
  ResumeMtsData(*state, from, kept);
  for (uint64_t at = from; at < image.size(); at += block) {
    FeedMtsData(*state, image.data() + at, at, std::min<uint64_t>(block, image.size() - at), Collected::Sink,
                &resumed);
  }
  FinishMtsData(*state, Collected::Sink, &resumed);
  delete state;
  ApplyContests(resumed.runs);
  return resumed.runs;
}

// The items' file forms in start order, to compare two scans by.
inline std::vector<MtsFragmentItemBytes> ItemBytes(std::vector<MtsFragmentItem> runs) {
  std::sort(runs.begin(), runs.end(), [](const auto& x, const auto& y) { return x.startSector < y.startSector; });
  std::vector<MtsFragmentItemBytes> out;
  for (const MtsFragmentItem& r : runs) out.push_back(WriteMtsFragmentItemBytes(r));
  return out;
}

inline bool Unsure(const MtsFragmentItem& f) { return (f.flags & kMtsRunUnsure) != 0; }

}  // namespace mts_test
