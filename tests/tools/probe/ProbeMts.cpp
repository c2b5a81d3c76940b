// deep --edition MtsVideo ... --list-hits: after the hit lines, every MTS run of the hit table as
// "mts TAB type TAB start sector TAB end sector TAB packet offset TAB first counters TAB last
// counters TAB flags", the counters of the PIDs 0x0000, 0x1011, 0x1100 and 0x1200 comma-separated
// (-1: not seen in the run), the flags what the scan could not settle (MtsFragmentItem.h, in hex).
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsFragmentItem.h"
#include "Probe.h"

namespace {

std::string CounterText(const std::array<int32_t, 4>& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," + std::to_string(c[3]);
}

}  // namespace

void PrintMtsHits() {
  std::vector<ScanHit> hits;
  CollectHits(hits, false, false);
  for (const ScanHit& hit : hits) {
    if ((hit.type != kHitMtsStart && hit.type != kHitMtsFragment) || !hit.extra ||
        CheckedBlockSize(hit.extra) < sizeof(MtsFragmentItem))
      continue;
    const auto& f = *static_cast<const MtsFragmentItem*>(hit.extra);
    std::printf("mts\t%u\t%llu\t%llu\t%u\t%s\t%s\t%x\n", hit.type, static_cast<unsigned long long>(f.startSector),
                static_cast<unsigned long long>(f.endSector), f.packetOffset, CounterText(f.firstCounters).c_str(),
                CounterText(f.lastCounters).c_str(), f.flags);
  }
}
