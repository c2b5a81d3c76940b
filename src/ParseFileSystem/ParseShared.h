// What the file-system parsers share: the stop word, the volume summary over existing files, the
// sorted lists of sectors already read that outlive a parse, and a map of the clusters in use.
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
  // The sectors listed (ascending), and the list set back to such a copy.
  std::vector<uint64_t> Copy() const;
  void Assign(const std::vector<uint64_t>& sorted);

 private:
  mutable std::mutex lock_;
  std::vector<uint64_t> list_;
};

// Which clusters of a volume are in use: one bit per cluster number from `first`, and one bit per
// 64 clusters telling that all of them are, so that a walk over a long stretch of clusters in use
// passes it 4096 clusters at a time. Clusters outside the map count as free.
class ClusterUseMap {
 public:
  // count clusters numbered first .. first + count - 1, all free.
  void Reset(uint64_t first, uint64_t count);
  void SetUsed(uint64_t c);
  // count clusters from first whose bits lie in `bits` (bit i of byte i / 8, least significant
  // first: the layout of exFAT's and NTFS's allocation bitmaps), coarse bits built.
  void Assign(uint64_t first, const uint8_t* bits, uint64_t count);
  // Once every cluster in use is set: builds the coarse bits NextFree uses.
  void Finish();
  uint64_t First() const { return first_; }
  uint64_t Count() const { return count_; }
  bool IsUsed(uint64_t c) const;
  // Whether a cluster of [c, c + n) is in use (clusters outside the map are not).
  bool AnyUsed(uint64_t c, uint64_t n) const;
  // Whether every cluster of [c, c + n) is in use; false when part of it lies outside the map.
  bool AllUsed(uint64_t c, uint64_t n) const;
  // The first cluster at or after c that is free: c itself when it is free or outside the map,
  // else the end of the run of clusters in use that holds it (First() + Count() at most).
  uint64_t NextFree(uint64_t c) const;

 private:
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  std::vector<uint64_t> used_;  // bit i: cluster first + i
  std::vector<uint64_t> full_;  // bit w: used_[w] has every bit set
};
