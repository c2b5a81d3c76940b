#include "Carve/Scan/HitTable.h"

#include <algorithm>
#include <iterator>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"

HitTable ScanHitTable;

namespace {

std::vector<ScanHit>* Bucket(uint64_t index) {
  if (index >= ScanHitTable.buckets.size()) return nullptr;
  return ScanHitTable.buckets[index].get();
}

std::vector<ScanHit>& MakeBucket(uint64_t index) {
  auto& slot = ScanHitTable.buckets[index];
  if (!slot) slot = std::make_unique<std::vector<ScanHit>>();
  return *slot;
}

void ReleaseHits(const std::vector<ScanHit>& hits, size_t from) {
  for (size_t i = from; i < hits.size(); ++i) {
    ScanHit copy = hits[i];
    FreeHitExtra(copy);
  }
}

// One chunk's group of loaded hits to the table (released when the table has no such chunk).
void HandOver(uint64_t chunk, std::vector<ScanHit>& group) {
  if (!InsertBlockHits(chunk * kChunkSectors, group)) ReleaseHits(group, 0);
  group.clear();
}

bool InVolume(const ScanHit& hit, const VolumeRecord& v) {
  return hit.start >= v.startSector && hit.start - v.startSector < v.sectorCount;
}

template <typename Keep, typename Sink>
void WalkHits(Keep keep, Sink sink) {
  for (const auto& bucket : ScanHitTable.buckets) {
    if (!bucket) continue;
    for (const ScanHit& hit : *bucket) {
      if (keep(hit)) sink(hit);
    }
  }
}

// The kept hits copied into a block of their exact number: the scan's end and the organisation
// copy a table of millions of hits, where growing by doubling would hold up to three times the
// copy at once. `keep` must give the same answer on both walks.
template <typename Keep>
void CopyHits(std::vector<ScanHit>& out, Keep keep) {
  out.clear();
  size_t count = 0;
  WalkHits(keep, [&](const ScanHit&) { ++count; });
  out.reserve(count);
  WalkHits(keep, [&](const ScanHit& h) { out.push_back(h); });
}

}  // namespace

void ClearHitTable() {
  for (auto& bucket : ScanHitTable.buckets) {
    if (!bucket) continue;
    for (ScanHit& hit : *bucket) FreeHitExtra(hit);
  }
  ScanHitTable.buckets.clear();
  ScanHitTable.buckets.shrink_to_fit();
}

bool AllocHitTable(uint64_t diskSectors) {
  ClearHitTable();
  const uint64_t count = diskSectors / kChunkSectors + (diskSectors % kChunkSectors ? 1 : 0);
  if (count == 0) return false;
  ScanHitTable.buckets.resize(count);
  return true;
}

bool InsertBlockHits(uint64_t chunkStart, ScanHitList& hits) {
  const uint64_t index = chunkStart / kChunkSectors;
  if (index >= ScanHitTable.buckets.size()) return false;
  if (hits.empty()) return true;
  auto byStart = [](const ScanHit& x, const ScanHit& y) { return x.start < y.start; };
  std::vector<ScanHit> incoming(hits);
  std::stable_sort(incoming.begin(), incoming.end(), byStart);
  std::vector<ScanHit>& bucket = MakeBucket(index);
  if (bucket.empty()) {
    bucket.swap(incoming);
    return true;
  }
  std::vector<ScanHit> merged;
  merged.reserve(bucket.size() + incoming.size());
  std::merge(bucket.begin(), bucket.end(), incoming.begin(), incoming.end(), std::back_inserter(merged), byStart);
  bucket.swap(merged);
  return true;
}

void UpdateOrInsertHit(const CarveItem& item) {
  const uint64_t index = item.start / kChunkSectors;
  if (index >= ScanHitTable.buckets.size()) return;
  std::vector<ScanHit>* bucket = Bucket(index);
  if (bucket) {
    for (ScanHit& hit : *bucket) {
      if (hit.start != item.start) continue;
      // A video item and a file or structure of the same sector are two hits: each item finds
      // only its own.
      if ((IsVideoItemType(hit.type) || IsVideoItemType(item.type)) && hit.type != item.type) continue;
      if (item.type == 201 || item.type == 203) {
        hit.subCode = static_cast<uint8_t>(item.result);
        hit.extra = item.extra;
        return;
      }
      hit.type = static_cast<uint8_t>(item.type);
      hit.subCode = static_cast<uint8_t>(item.result);
      hit.size = item.size;
      hit.cut = item.result == kCarveSizeKnown && item.cut;
      const bool infoType = item.type == kTypeDoc || item.type == kTypeDocx || item.type == kTypeXlsx ||
                            item.type == kTypeXls || item.type == kTypePptx || item.type == kTypePpt ||
                            item.type == kTypeMp3 || IsPhotoType(item.type);
      if (infoType && item.extra && hit.extra != item.extra) {
        FreeMem(hit.extra);
        hit.extra = item.extra;
      }
      return;
    }
  }
  if (!IsStructureHitType(item.type)) return;
  // A structure finished through the pending list has no hit yet (it was kept only once its
  // checker knew its end); its chunk may have had no other hit.
  ScanHit fresh;
  fresh.type = static_cast<uint8_t>(item.type);
  fresh.subCode = static_cast<uint8_t>(item.result);
  fresh.start = item.start;
  fresh.size = item.size;
  fresh.cut = item.result == kCarveSizeKnown && item.cut;
  fresh.extra = item.result == kCarveSizeKnown ? item.extra : nullptr;  // the hit owns it from here
  std::vector<ScanHit>& target = MakeBucket(index);
  auto at = std::upper_bound(target.begin(), target.end(), item.start,
                             [](uint64_t s, const ScanHit& h) { return s < h.start; });
  target.insert(at, fresh);
}

void RemoveMftHitsInRange(uint64_t start, uint64_t count) {
  if (count == 0) return;
  const uint64_t end = start > UINT64_MAX - count ? UINT64_MAX : start + count;
  const uint64_t first = start / kChunkSectors;
  const uint64_t last = std::min<uint64_t>(end / kChunkSectors, ScanHitTable.buckets.size() - 1);
  if (ScanHitTable.buckets.empty()) return;
  for (uint64_t b = first; b <= last; ++b) {
    std::vector<ScanHit>* bucket = Bucket(b);
    if (!bucket) continue;
    auto drop = std::remove_if(bucket->begin(), bucket->end(), [&](ScanHit& hit) {
      if (hit.type != 224 || hit.start < start || hit.start >= end) return false;
      FreeHitExtra(hit);
      return true;
    });
    bucket->erase(drop, bucket->end());
    if (bucket->empty()) ScanHitTable.buckets[b].reset();
  }
}

uint32_t LoadHitsIntoTable(std::vector<ScanHit>& hits, const std::atomic<uint32_t>* state) {
  std::vector<ScanHit> group;
  uint64_t groupChunk = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (state && state->load(std::memory_order_relaxed) == kScanStopRequested) {
      HandOver(groupChunk, group);
      ReleaseHits(hits, i);
      hits.clear();
      return 0;
    }
    const uint64_t chunk = hits[i].start / kChunkSectors;
    if (!group.empty() && chunk != groupChunk) HandOver(groupChunk, group);
    groupChunk = chunk;
    group.push_back(hits[i]);
  }
  HandOver(groupChunk, group);
  hits.clear();
  return 1;
}

void CollectHits(std::vector<ScanHit>& out, bool structuresOnly, bool volumeOnly) {
  const VolumeRecord v = ScannedDevice();
  CopyHits(out, [&](const ScanHit& h) { return (!structuresOnly || h.type > 219) && (!volumeOnly || InVolume(h, v)); });
}

void HitsToList(ScanHitList& out, bool volumeOnly) {
  const VolumeRecord v = ScannedDevice();
  CopyHits(out, [&](const ScanHit& h) { return !volumeOnly || InVolume(h, v); });
}

void CollectVolumeHits(const VolumeRecord& v, std::vector<ScanHit>& out) {
  const bool aligned = IsOptionOn(GetScanSettings().ClusterAlignedStarts);
  const uint64_t end = v.startSector > UINT64_MAX - v.sectorCount ? UINT64_MAX : v.startSector + v.sectorCount;
  CopyHits(out, [&](const ScanHit& h) {
    if (h.start < v.startSector || h.start > end) return false;
    if (h.type > 176) return true;
    return IsClusterAligned(v, h.start, aligned);
  });
}

// Buckets are kept in start order, so a start is found by halving.
ScanHit* FindTableHit(uint64_t start, uint32_t type) {
  std::vector<ScanHit>* bucket = Bucket(start / kChunkSectors);
  if (!bucket) return nullptr;
  auto at = std::lower_bound(bucket->begin(), bucket->end(), start,
                             [](const ScanHit& h, uint64_t s) { return h.start < s; });
  for (; at != bucket->end() && at->start == start; ++at) {
    if (at->type == type) return &*at;
  }
  return nullptr;
}

// The sizing asks this of every sized file whose format weighs the starts inside it: a bucket is
// entered by halving, not read from its first hit.
void VisitHitsStartingIn(uint64_t first, uint64_t last, const std::function<void(const ScanHit&)>& visit) {
  const uint64_t lastBucket = std::min<uint64_t>(last >> kChunkShift, ScanHitTable.buckets.size());
  for (uint64_t b = first >> kChunkShift; b <= lastBucket && b < ScanHitTable.buckets.size(); ++b) {
    const auto& bucket = ScanHitTable.buckets[b];
    if (!bucket) continue;
    auto at = std::lower_bound(bucket->begin(), bucket->end(), first,
                               [](const ScanHit& h, uint64_t s) { return h.start < s; });
    for (; at != bucket->end() && at->start <= last; ++at) visit(*at);
  }
}

bool FindHitByStart(ScanHit& out, uint64_t start) {
  std::vector<ScanHit>* bucket = Bucket(start / kChunkSectors);
  if (!bucket) return false;
  auto at = std::lower_bound(bucket->begin(), bucket->end(), start,
                             [](const ScanHit& h, uint64_t s) { return h.start < s; });
  for (; at != bucket->end() && at->start == start; ++at) {
    if (IsVideoItemType(at->type)) continue;
    out = *at;
    return true;
  }
  return false;
}

bool FindLastHitBefore(ScanHit& out, uint64_t bucket) {
  if (ScanHitTable.buckets.empty()) return false;
  for (uint64_t b = std::min<uint64_t>(bucket, ScanHitTable.buckets.size() - 1) + 1; b-- > 0;) {
    const std::vector<ScanHit>* hits = Bucket(b);
    if (!hits) continue;
    for (auto it = hits->rbegin(); it != hits->rend(); ++it) {
      if (IsVideoItemType(it->type)) continue;
      out = *it;
      return true;
    }
  }
  return false;
}

bool FindFirstHitFrom(uint64_t bucket, ScanHit& out) {
  for (uint64_t b = bucket; b < ScanHitTable.buckets.size(); ++b) {
    const std::vector<ScanHit>* hits = Bucket(b);
    if (!hits) continue;
    for (const ScanHit& hit : *hits) {
      if (IsVideoItemType(hit.type)) continue;
      out = hit;
      return true;
    }
  }
  return false;
}

namespace {

// The sizing passes over the video items that lie between files.
bool IsSizingNeighbour(const ScanHit& h) { return h.type < 177 || h.type > 220; }

// The gap from hit i to the next file or structure hit that `passOver` does not pass over.
template <typename PassOver>
uint64_t GapToNextHitPast(const std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume,
                          const PassOver& passOver) {
  const uint64_t start = hits[i].start;
  for (size_t j = i + 1; j < hits.size(); ++j) {
    if (!IsSizingNeighbour(hits[j]) || passOver(hits[j])) continue;
    if (hits[j].start <= start) return 0;
    return std::min(hits[j].start - start, kMaxGapSectors) * 512;
  }
  const uint64_t end = volume.startSector > UINT64_MAX - volume.sectorCount
                           ? UINT64_MAX
                           : volume.startSector + volume.sectorCount;
  if (end <= start) return 0;
  return std::min(end - start, kMaxGapSectors) * 512;
}

// The first sector after the hit's bytes.
uint64_t EndSectorOf(const ScanHit& hit) {
  const uint64_t sectors = hit.size / 512 + (hit.size % 512 != 0 ? 1 : 0);
  return hit.start > UINT64_MAX - sectors ? UINT64_MAX : hit.start + sectors;
}

// The scanned device for the formats' checks, opened when one first asks.
class WitnessDevice {
 public:
  explicit WitnessDevice(const VolumeRecord& volume) : volume_(volume) {}
  bool EndIsOwn(CarvedEndWitness witness, const ScanHit& hit) {
    return Open() && witness(device_.Get(), hit.start, hit.size);
  }
  // What cannot be read counts as a file's head: a file may begin there.
  bool BeginsFile(CarvedHeadCheck check, const ScanHit& inner) { return !Open() || check(device_.Get(), inner.start); }
  // What cannot be read is foreign.
  InnerStart Weigh(CarvedInnerStartCheck check, const ScanHit& hit, const ScanHit& inner) {
    return Open() ? check(device_.Get(), hit.start, hit.size, inner) : InnerStart::kForeign;
  }

 private:
  bool Open() {
    if (!tried_) {
      tried_ = true;
      OpenVolumeDevice(volume_, device_.Get());
    }
    return device_.Get().IsOpen();
  }
  const VolumeRecord& volume_;
  OwnedDiskHandle device_;
  bool tried_ = false;
};

// Whether the file hit `inner` stands where a file begins: its type's head check says so, or its
// type has none (a file whose own check failed still began there, and its rest lies elsewhere).
bool BeginsFile(const ScanHit& inner, WitnessDevice& device) {
  const CarvedHeadCheck check = CarvedHeadCheckOf(inner.type);
  return !check || device.BeginsFile(check, inner);
}

// Hit i, a sized file whose format weighs the starts inside it (an inner-start check, an end
// witness or both), against the hits that begin strictly inside it, in the list or in the scan's
// table (a block's hits and their neighbours need not be every hit inside it). Each file hit that
// stands where a file begins is asked of the format, in start order, until one is foreign: its
// own part passes; a foreign file marks it (its bytes may be the other file's), and where the
// format says its own bytes end at that start, it is cut there too.
//
// A file whose checker found its end by searching on for it (its type has a witness) may have run
// past the end of its own bytes into another file's remains: the end stays only where the witness
// finds it the file's own. An end not borne out gives the gap to the next hit, marked, for its
// rest is missing. Hits of its own type inside are its own parts (the search stops at the first
// sector of another file of its type, so one before its end is a part of it: a PDF update with a
// header line of its own), and any structure inside marks it.
void WeighInnerStarts(std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume, WitnessDevice& device,
                      std::vector<ScanHit>& inner) {
  ScanHit& hit = hits[i];
  const CarvedEndWitness witness = CarvedEndWitnessOf(hit.type);
  const CarvedInnerStartCheck check = CarvedInnerStartCheckOf(hit.type);
  if (!witness && !check) return;
  const uint64_t end = EndSectorOf(hit);
  if (witness) {
    const auto ownPart = [&](const ScanHit& h) { return h.type == hit.type && h.start > hit.start && h.start < end; };
    const uint64_t gap = GapToNextHitPast(hits, i, volume, ownPart);
    if (gap == 0 || hit.size <= gap) return;
    if (!device.EndIsOwn(witness, hit)) {
      hit.size = gap;
      hit.unsure = true;
      return;
    }
  }
  inner.clear();
  const auto take = [&](const ScanHit& h) {
    if (h.start > hit.start && h.start < end && IsSizingNeighbour(h)) inner.push_back(h);
  };
  for (size_t j = i + 1; j < hits.size() && hits[j].start < end; ++j) take(hits[j]);
  VisitHitsStartingIn(hit.start + 1, end - 1, take);
  if (inner.empty()) return;
  std::sort(inner.begin(), inner.end(), [](const ScanHit& x, const ScanHit& y) {
    return x.start != y.start ? x.start < y.start : x.type < y.type;
  });
  for (size_t k = 0; k < inner.size(); ++k) {
    const ScanHit& h = inner[k];
    // The list's hits are mostly the table's too: each is asked once.
    if (k > 0 && inner[k - 1].start == h.start && inner[k - 1].type == h.type) continue;
    InnerStart answer = InnerStart::kForeign;
    if (IsFileHitType(h.type)) {
      if (!BeginsFile(h, device)) continue;
      if (check) answer = device.Weigh(check, hit, h);
      else if (h.type == hit.type) answer = InnerStart::kOwn;
    } else if (!witness) {
      continue;
    }
    if (answer == InnerStart::kOwn) continue;
    hit.unsure = true;
    if (answer == InnerStart::kForeignCut) hit.size = std::min(hit.size, (h.start - hit.start) * 512);
    return;
  }
}
}  // namespace

uint64_t GapToNextHit(const std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume) {
  return GapToNextHitPast(hits, i, volume, [](const ScanHit&) { return false; });
}

void SizeHitByGap(std::vector<ScanHit>& hits, size_t i, const VolumeRecord& volume) {
  ScanHit& hit = hits[i];
  hit.size = GapToNextHit(hits, i, volume);
  // A checker that could not find the file's end (the data ran out before it, or it searched for an
  // end marker and found none): the file may run on past the gap, or the gap may hold what is not
  // its own. Without a checker the gap is all that is known of any file of the type.
  hit.unsure = hit.cut || (hit.subCode == kCarveNoChecker &&
                           (HasCarveChecker(hit.type) || CarvedEndWitnessOf(hit.type) != nullptr));
}

void FillMissingHitSizes(std::vector<ScanHit>& hits, const VolumeRecord& volume) {
  const bool clamp = IsAllocationMapMode(ScannedDevice().recoveryMode);
  WitnessDevice device(volume);
  std::vector<ScanHit> inner;
  for (size_t i = 0; i + 1 < hits.size(); ++i) {
    ScanHit& hit = hits[i];
    if (!IsFileHitType(hit.type)) continue;
    hit.unsure = hit.cut;
    if (hit.size == 0) {
      SizeHitByGap(hits, i, volume);
    } else {
      WeighInnerStarts(hits, i, volume, device, inner);
    }
    if (clamp) {
      uint64_t size = hit.size;
      if (ClampToFreeRun(volume, hit.start, hit.size, size) && size < hit.size) hit.size = size;
    }
  }
}

void SizeFinishedFileHit(ScanHit& hit, const VolumeRecord& volume) {
  hit.unsure = hit.cut;
  if (!IsFileHitType(hit.type) || hit.size == 0) return;
  if (!CarvedEndWitnessOf(hit.type) && !CarvedInnerStartCheckOf(hit.type)) return;
  // The hits inside it as the list whose first one it is: a witness's gap is to the next of them.
  std::vector<ScanHit> inside = {hit};
  VisitHitsStartingIn(hit.start + 1, EndSectorOf(hit) - 1, [&](const ScanHit& h) { inside.push_back(h); });
  WitnessDevice device(volume);
  std::vector<ScanHit> inner;
  WeighInnerStarts(inside, 0, volume, device, inner);
  hit.size = inside[0].size;
  hit.unsure = inside[0].unsure;
}
