/*
 * Summarises a volume's existing files, keeps a mutex-guarded sorted vector of sector numbers, and
 * holds a two-level cluster bitmap. ClusterUseMap stores one bit per cluster in used_ and one
 * coarse bit per fully used 64-bit word in full_. Reset or Assign sizes it, SetUsed fills it, and
 * Finish rebuilds full_ afterwards. Without Finish, NextFree still answers correctly but checks
 * word by word. Clusters outside [first_, first_ + count_) read as free.
 */
#include "ParseFileSystem/ParseShared.h"

#include <algorithm>
#include <bit>

#include "Base/Trace.h"

namespace {

constexpr size_t kMaxListedLbas = 0x1FFFFFFE;

}  // namespace

void SummariseVolumeFiles(VolumeRecord& volume, bool wholeVolume) {
  uint32_t earliest = 0;
  uint32_t latest = 0;
  uint64_t highest = 0;
  for (uint32_t id = 6; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r || GetRecordKind(*r) != kKindExistingFile) continue;
    // A time of 0 is treated as unset: earliest starts at 0 meaning none seen yet, and a file with
    // created 0 never lowers it.
    if (r->created != 0 && (earliest == 0 || r->created < earliest)) earliest = r->created;
    latest = std::max({latest, r->created, r->modified});
    highest = std::max(highest, r->location);
  }
  volume.earliestTime = earliest;
  volume.latestTime = latest;
  volume.summaryStart = volume.startSector;
  // Without wholeVolume, the end is the highest file location, which stays 0 when no existing file
  // is found.
  volume.summaryEnd = wholeVolume ? volume.startSector + volume.sectorCount : highest;
}

bool SortedLbaList::Contains(uint64_t lba) const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::binary_search(list_.begin(), list_.end(), lba);
}

bool SortedLbaList::Test(uint64_t lba, bool insert) {
  std::lock_guard<std::mutex> lock(lock_);
  // Sectors mostly arrive in ascending order: appending is the fast path.
  auto at = list_.end();
  // A value above the last element is appended without a search; otherwise back() >= lba
  // guarantees lower_bound stops before end, so *at can be dereferenced.
  if (!list_.empty() && list_.back() >= lba) {
    at = std::lower_bound(list_.begin(), list_.end(), lba);
    if (*at == lba) return true;
  }
  if (insert) {
    // At the cap the sector is not listed, and the result is still false, as for a newly inserted
    // one.
    if (list_.size() >= kMaxListedLbas) {
      Trace(u"list<T> too long");
      return false;
    }
    list_.insert(at, lba);
  }
  return false;
}

void SortedLbaList::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  list_.clear();
  list_.shrink_to_fit();
}

void SortedLbaList::ClearRange(uint64_t start, uint64_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  // The end clamps instead of wrapping; start 10 with count 5 erases 10 through 14.
  const uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
  list_.erase(std::lower_bound(list_.begin(), list_.end(), start), std::lower_bound(list_.begin(), list_.end(), end));
}

std::vector<uint64_t> SortedLbaList::Copy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return list_;
}

void SortedLbaList::Assign(const std::vector<uint64_t>& sorted) {
  std::lock_guard<std::mutex> lock(lock_);
  list_ = sorted;
}

// ---- ClusterUseMap ----

void ClusterUseMap::Reset(uint64_t first, uint64_t count) {
  first_ = first;
  count_ = count;
  // Rounds up to whole words: 100 clusters take 2 words.
  used_.assign((count + 63) / 64, 0);
  full_.clear();
}

void ClusterUseMap::SetUsed(uint64_t c) {
  if (c < first_ || c - first_ >= count_) return;
  const uint64_t i = c - first_;
  used_[i / 64] |= uint64_t{1} << (i % 64);
}

void ClusterUseMap::Assign(uint64_t first, const uint8_t* bits, uint64_t count) {
  Reset(first, count);
  const uint64_t bytes = (count + 7) / 8;
  for (uint64_t w = 0; w < used_.size(); ++w) {
    uint64_t word = 0;
    // Packs up to 8 bitmap bytes little-endian into each word; the last word reads only the bytes
    // that remain.
    for (uint64_t b = 0; b < 8 && w * 8 + b < bytes; ++b) word |= uint64_t{bits[w * 8 + b]} << (8 * b);
    used_[w] = word;
  }
  // The bits past count are free.
  if (count % 64 != 0) used_.back() &= (uint64_t{1} << (count % 64)) - 1;
  Finish();
}

void ClusterUseMap::Finish() {
  full_.assign((used_.size() + 63) / 64, 0);
  for (size_t w = 0; w < used_.size(); ++w) {
    if (used_[w] == ~uint64_t{0}) full_[w / 64] |= uint64_t{1} << (w % 64);
  }
}

bool ClusterUseMap::IsUsed(uint64_t c) const {
  if (c < first_ || c - first_ >= count_) return false;
  const uint64_t i = c - first_;
  return (used_[i / 64] >> (i % 64)) & 1;
}

namespace {

// The bits [from, to) of word w of a bit vector, as a mask.
uint64_t BitsOfWord(uint64_t w, uint64_t from, uint64_t to) {
  const uint64_t lo = std::max(from, w * 64) - w * 64;
  const uint64_t hi = std::min(to, w * 64 + 64) - w * 64;
  // hi == 64 is handled apart because shifting a 64-bit value by 64 is undefined; w 1, from 70, to
  // 130 gives bits 6 to 63.
  const uint64_t upper = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  return upper & ~((uint64_t{1} << lo) - 1);
}

}  // namespace

bool ClusterUseMap::AnyUsed(uint64_t c, uint64_t n) const {
  if (n == 0 || count_ == 0) return false;
  const uint64_t end = n > UINT64_MAX - c ? UINT64_MAX : c + n;
  const uint64_t from = std::max(c, first_) - first_;
  // from and to are bit indices relative to first_, clipped to the map, so a range partly outside
  // tests only its inside part.
  const uint64_t to = std::min(end, first_ + count_) - first_;
  if (end <= first_ || from >= to) return false;
  for (uint64_t w = from / 64; w <= (to - 1) / 64; ++w) {
    if (used_[w] & BitsOfWord(w, from, to)) return true;
  }
  return false;
}

bool ClusterUseMap::AllUsed(uint64_t c, uint64_t n) const {
  // The last test is written as a subtraction so that a large n cannot overflow c - first_ + n.
  if (n == 0 || c < first_ || c - first_ >= count_ || n > count_ - (c - first_)) return false;
  const uint64_t from = c - first_;
  const uint64_t to = from + n;
  for (uint64_t w = from / 64; w <= (to - 1) / 64; ++w) {
    const uint64_t mask = BitsOfWord(w, from, to);
    if ((used_[w] & mask) != mask) return false;
  }
  return true;
}

uint64_t ClusterUseMap::NextFree(uint64_t c) const {
  if (c < first_ || c - first_ >= count_) return c;
  const uint64_t i = c - first_;
  uint64_t w = i / 64;
  // Free bits of the word at and after i; the bits past the map's end are free too.
  uint64_t free = ~used_[w] & ~((uint64_t{1} << (i % 64)) - 1);
  if (free == 0) {
    // The next word that is not wholly in use, 64 words (4096 clusters) per coarse bit.
    ++w;
    for (;;) {
      if (w >= used_.size()) return first_ + count_;
      const uint64_t coarse = w / 64 < full_.size() ? full_[w / 64] : 0;  // no coarse bits before Finish
      const uint64_t notFull = ~coarse & ~((uint64_t{1} << (w % 64)) - 1);
      if (notFull != 0) {
        w = (w / 64) * 64 + static_cast<uint64_t>(std::countr_zero(notFull));
        break;
      }
      // Jumps to the first word of the next 64-word group once every word in this one is full.
      w = (w / 64 + 1) * 64;
    }
    if (w >= used_.size()) return first_ + count_;
    free = ~used_[w];
  }
  // A free bit in the last word past count_ would point beyond the map, so the result is clamped
  // to its end.
  return std::min(first_ + count_, first_ + w * 64 + static_cast<uint64_t>(std::countr_zero(free)));
}
