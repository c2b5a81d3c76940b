// What the file-system parsers share: the stop word, the volume summary over existing files and
// the sorted lists of sectors already read that outlive a parse.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Base/ScanState.h"
#include "FoundFiles/VolumeRecord.h"

// A parse started from the scan's window stops when its state word asks the scan to stop.
inline bool ParseStopRequested(const std::atomic<uint32_t>* stop) {
  return stop && stop->load() == kScanStopRequested;
}

// Over the present existing files (ids 6 and up): the earliest non-zero creation time, the latest
// non-zero creation or modification time, summaryStart = startSector, and summaryEnd = the
// volume's end when wholeVolume is set, else the highest file location.
void SummariseVolumeFiles(VolumeRecord& volume, bool wholeVolume);

// A sorted list of sector numbers without duplicates, safe to use from any thread. It refuses to
// grow past 0x1FFFFFFE elements (traced as "list<T> too long").
class SortedLbaList {
 public:
  bool Contains(uint64_t lba) const;
  // True when lba is listed; when absent and insert is set it is listed (the result stays false).
  bool Test(uint64_t lba, bool insert);
  void Clear();
  // Forgets the sectors of [start, start + count).
  void ClearRange(uint64_t start, uint64_t count);
  uint64_t Size() const;
  // The sectors listed (ascending), and the list set back to such a copy.
  std::vector<uint64_t> Copy() const;
  void Assign(const std::vector<uint64_t>& sorted);

 private:
  mutable std::mutex lock_;
  std::vector<uint64_t> list_;
};
