#include "ParseFileSystem/ParseShared.h"

#include <algorithm>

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
    if (r->created != 0 && (earliest == 0 || r->created < earliest)) earliest = r->created;
    latest = std::max({latest, r->created, r->modified});
    highest = std::max(highest, r->location);
  }
  volume.earliestTime = earliest;
  volume.latestTime = latest;
  volume.summaryStart = volume.startSector;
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
  if (!list_.empty() && list_.back() >= lba) {
    at = std::lower_bound(list_.begin(), list_.end(), lba);
    if (*at == lba) return true;
  }
  if (insert) {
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

uint64_t SortedLbaList::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return list_.size();
}
