#include "Carve/Video/VideoReassembly.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Video/VideoFragmentScan.h"
#include "Carve/Video/VideoPayload.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/RecordBuild.h"

namespace {

constexpr uint16_t kTagVideoPieces = 940;
constexpr uint16_t kTagVideoName = 971;
constexpr uint32_t kMaxAnchorFailures = 50;
constexpr uint32_t kMaxMisses = 15;
// Filler atoms (free, skip, wide, uuid) between a file's ftyp, moov and mdat are walked this far.
constexpr uint64_t kFillerReach = 0x10000;
constexpr uint32_t kMaxFillerAtoms = 256;
constexpr uint32_t kMaxTopLevelAtoms = 4096;
constexpr uint32_t kMaxMoovBytes = 0x2000000;  // the scan takes moov atoms below 32 MiB

bool IsKey16() { return GetSoftCfgKeyNumber() % 100 == 16; }

uint64_t CeilSectors(uint64_t bytes) { return bytes / 512 + (bytes % 512 != 0 ? 1 : 0); }

// ---- Reading through the pieces ----

// A file read through its pieces; past them, through the open last piece (from `openStart`,
// beginning at file offset openAt), unless there is none.
struct PieceMap {
  const std::vector<VideoPiece>* pieces = nullptr;
  bool open = true;
  uint64_t openStart = 0;
  uint64_t openAt = 0;

  // The device byte of file offset x and the bytes from there to the end of its piece.
  bool Locate(uint64_t x, uint64_t& device, uint64_t& room) const {
    uint64_t at = 0;
    for (const VideoPiece& piece : *pieces) {
      const uint64_t bytes = piece.sectorCount * 512;
      if (x >= at && x - at < bytes) {
        device = piece.startSector * 512 + (x - at);
        room = bytes - (x - at);
        return true;
      }
      at += bytes;
    }
    if (!open || x < openAt) return false;
    device = openStart * 512 + (x - openAt);
    room = UINT64_MAX;
    return true;
  }

  bool Read(const DeviceReader& read, uint64_t x, uint8_t* out, uint32_t n) const {
    while (n) {
      uint64_t device = 0, room = 0;
      if (!Locate(x, device, room)) return false;
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(room, n));
      if (!read(device, out, take)) return false;
      x += take;
      out += take;
      n -= take;
    }
    return true;
  }
};

bool IsTableAtom(uint32_t type) {
  static const uint32_t kTopLevel[] = {FourCc("ftyp"), FourCc("moov"), FourCc("mdat"), FourCc("free"),
                                       FourCc("wide"), FourCc("skip"), FourCc("uuid"), FourCc("meta"),
                                       FourCc("udta"), FourCc("pnot"), FourCc("PICT")};
  return std::find(std::begin(kTopLevel), std::end(kTopLevel), type) != std::end(kTopLevel);
}

// Atoms that cameras and muxers put between the ftyp, moov and mdat of a file, and after them.
bool IsFillerAtom(uint32_t type) {
  return type == FourCc("free") || type == FourCc("skip") || type == FourCc("wide") || type == FourCc("uuid");
}

// The end of the filler atoms that lie from `from` on, read by `at` (file offset -> bytes): the
// offset of the first atom that is not one, at most kFillerReach on. `stop` ends the walk early
// (the offset where a known atom begins).
template <typename ReadAt>
uint64_t SkipFillers(const ReadAt& at, uint64_t from, uint64_t stop = UINT64_MAX) {
  uint64_t x = from;
  for (uint32_t n = 0; n < kMaxFillerAtoms && x != stop && x - from < kFillerReach; ++n) {
    uint8_t header[16];
    if (!at(x, header, 8)) break;
    uint64_t size = LoadBe32(header);
    if (!IsFillerAtom(LoadBe32(header + 4))) break;
    if (size == 1) {
      if (!at(x + 8, header + 8, 8)) break;
      size = LoadBe64(header + 8);
    }
    if (size < 8 || size > kFillerReach) break;
    x += size;
  }
  return x;
}

// The file's length: the end of its top-level atoms read through the pieces (an ftyp first, then
// at most one moov and one mdat, both needed). 0 when the walk does not make a file.
uint64_t WalkTopLevelAtoms(const PieceMap& map, const DeviceReader& read) {
  uint64_t x = 0;
  bool moov = false, mdat = false;
  for (uint32_t n = 0; n < kMaxTopLevelAtoms; ++n) {
    uint8_t header[16];
    if (!map.Read(read, x, header, 8)) break;
    uint64_t size = LoadBe32(header);
    const uint32_t type = LoadBe32(header + 4);
    if (n == 0 && type != FourCc("ftyp")) return 0;
    if (!IsTableAtom(type)) break;
    if (size == 1) {
      if (!map.Read(read, x + 8, header + 8, 8)) break;
      size = LoadBe64(header + 8);
      if (size < 16) break;
    } else if (size < 8) {
      break;
    }
    if ((type == FourCc("moov") && moov) || (type == FourCc("mdat") && mdat) || (n > 0 && type == FourCc("ftyp")))
      break;
    moov = moov || type == FourCc("moov");
    mdat = mdat || type == FourCc("mdat");
    if (x > UINT64_MAX - size) return 0;
    x += size;
  }
  return moov && mdat ? x : 0;
}

// Whether the sample's first NAL unit lies at `position`: a length that ends inside the sample and
// a NAL header whose forbidden bit is 0.
bool NalAt(const DeviceReader& read, uint64_t position, uint64_t sampleBytes) {
  uint8_t b[5];
  if (!read(position, b, 5)) return false;
  const uint64_t l = LoadBe32(b);
  return l > 0 && sampleBytes >= 4 && l <= sampleBytes - 4 && (b[4] & 0x80) == 0;
}

// The bytes from `position` to the end of its cluster: a run breaks only there, so they lie in the
// run that holds the position.
uint64_t ClusterRoom(const ClusterGrid& grid, uint64_t position) {
  const uint64_t cl = position >= grid.heapByte ? grid.clusterBytes : 512;
  const uint64_t base = position >= grid.heapByte ? grid.heapByte : 0;
  return cl - ((position - base) & (cl - 1));
}

constexpr size_t kMaxCutPlaces = 8192;

// The file offsets in (low, high] at which both runs stand on the grid, earliest first: on the
// cluster grid, else on the sector grid.
std::vector<uint64_t> GridCuts(uint64_t offOld, uint64_t offNew, uint64_t low, uint64_t high, const ClusterGrid& grid) {
  std::vector<uint64_t> places;
  for (const ClusterGrid& g : {grid, ClusterGrid{}}) {
    const uint64_t cl = g.clusterBytes;
    const uint64_t first = low + 1;
    const uint64_t misalign = (offOld + first - g.heapByte) & (cl - 1);
    for (uint64_t c = first + ((cl - misalign) & (cl - 1)); c <= high && c >= first && places.size() < kMaxCutPlaces;
         c += cl) {
      if (((offNew + c - g.heapByte) & (cl - 1)) == 0) places.push_back(c);
    }
    if (!places.empty() || grid.clusterBytes == 512) break;
  }
  return places;
}

// Where the file leaves the run at offOld for the run at offNew: one of `places` (file offsets in
// (low, high]; the old run holds offset low, the new one high); nullopt when there is none.
// `guessed` is set when the place is not settled.
std::optional<uint64_t> ChooseCut(uint64_t offOld, uint64_t offNew, uint64_t low, uint64_t high,
                                  const std::vector<uint64_t>& places, const CutEvidence& evidence, bool& guessed) {
  if (places.empty()) return std::nullopt;
  if (places.size() == 1) return places.front();
  std::vector<uint64_t> open;
  if (evidence.taken) {
    for (const uint64_t c : places) {
      if (!evidence.taken->Overlaps(offOld + low, offOld + c, evidence.self) &&
          !evidence.taken->Overlaps(offNew + c, offNew + high, evidence.self))
        open.push_back(c);
    }
    if (open.size() == 1) return open.front();
  }
  guessed = true;
  const std::vector<uint64_t>& pool = open.empty() ? places : open;
  char text[128];
  std::snprintf(text, sizeof text, "Video cut in (0x%llx, 0x%llx]: %zu places, %zu open", static_cast<unsigned long long>(low),
                static_cast<unsigned long long>(high), places.size(), open.size());
  Trace(Utf8ToUtf16(text));
  for (const uint64_t c : pool) {
    if (std::binary_search(evidence.starts.begin(), evidence.starts.end(), offOld + c)) return c;
  }
  for (const uint64_t c : pool) {
    const uint64_t at = offNew + c;
    if (at != evidence.ownEnd && std::binary_search(evidence.ends.begin(), evidence.ends.end(), at)) return c;
  }
  return pool.front();
}

bool AddPiece(std::vector<VideoPiece>& pieces, uint64_t cur, uint64_t end, uint64_t deviceSectors) {
  if (end <= cur || end > deviceSectors) return false;
  pieces.push_back(VideoPiece{cur, end - cur});
  return true;
}

}  // namespace

// ---- Candidate sets ----

CandidateSet::CandidateSet(std::vector<uint64_t> positions) : positions_(std::move(positions)) {
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
  removed_.assign(positions_.size(), 0);
  live_ = positions_.size();
  buckets_.resize(512);
  for (size_t i = 0; i < positions_.size(); ++i) buckets_[positions_[i] % 512].push_back(static_cast<uint32_t>(i));
}

size_t CandidateSet::Find(uint64_t value, size_t from) const {
  if (from >= positions_.size()) return npos;
  const auto it = std::lower_bound(positions_.begin() + static_cast<ptrdiff_t>(from), positions_.end(), value);
  if (it == positions_.end() || *it != value) return npos;
  const size_t i = static_cast<size_t>(it - positions_.begin());
  return removed_[i] ? npos : i;
}

size_t CandidateSet::FindSampleAnchor(size_t a, const std::vector<uint64_t>& p) const {
  if (p.size() < 5 || a >= p.size() - 4) return npos;
  for (uint32_t i : buckets_[p[a] % 512]) {
    if (removed_[i]) continue;
    size_t from = i + 1;
    bool all = true;
    for (size_t k = 1; k <= 3 && all; ++k) {
      const size_t found = Find(positions_[i] + (p[a + k] - p[a]), from);
      if (found == npos) {
        all = false;
      } else {
        from = found + 1;
      }
    }
    if (all) return i;
  }
  return npos;
}

void CandidateSet::Remove(const std::vector<uint64_t>& used) {
  for (uint64_t v : used) {
    const size_t i = Find(v, 0);
    if (i != npos) {
      removed_[i] = 1;
      --live_;
    }
  }
}

// ---- Matching ----

bool MatchSamples(const std::vector<uint64_t>& p, const CandidateSet& v, std::vector<uint64_t>& r,
                  std::vector<uint8_t>& matched) {
  r.assign(p.size(), 0);
  matched.assign(p.size(), 0);
  size_t a = 1;  // sample 0 is never matched directly
  uint32_t failures = 0;
  while (a + 6 < p.size()) {
    const size_t anchor = v.FindSampleAnchor(a, p);
    if (anchor == CandidateSet::npos) {
      if (++failures > kMaxAnchorFailures) return false;
      a += 3;
      continue;
    }
    failures = 0;
    r[a] = v.At(anchor);
    matched[a] = 1;
    size_t lastSample = a, lastIndex = anchor, from = anchor + 1;
    uint32_t misses = 0;
    for (size_t e = a + 1; e < p.size(); ++e) {
      const uint64_t expected = v.At(lastIndex) + (p[e] - p[lastSample]);
      const size_t found = v.Find(expected, from);
      if (found != CandidateSet::npos) {
        r[e] = v.At(found);
        matched[e] = 1;
        lastSample = e;
        lastIndex = found;
        from = found + 1;
        misses = 0;
      } else if (++misses >= kMaxMisses) {
        break;
      }
    }
    a = lastSample + 1;
  }
  return true;
}

bool FillMatchEnds(const std::vector<uint64_t>& p, std::vector<uint64_t>& r) {
  size_t n = 0, first = r.size(), last = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == 0) continue;
    ++n;
    first = std::min(first, i);
    last = i;
  }
  if (n == 0 || n < r.size() / 4 || first > 50) return false;
  for (size_t i = 0; i < first; ++i) r[i] = r[first] - (p[first] - p[i]);
  for (size_t i = last + 1; i < r.size(); ++i) r[i] = r[last] + (p[i] - p[last]);
  return true;
}

void FillMatchGaps(std::vector<uint64_t>& r, const std::vector<uint64_t>& p) {
  for (size_t i = 1; i < r.size(); ++i) {
    if (r[i] == 0) r[i] = r[i - 1] + (p[i] - p[i - 1]);
  }
}

// ---- Geometry ----

bool GridFromBootSector(const uint8_t* s, uint64_t partitionStart, ClusterGrid& out) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  const uint64_t base = partitionStart * 512;
  uint64_t cluster = 0, heap = 0;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
    const uint32_t bps = LoadLe16(s + 11);
    const uint32_t v = s[13];
    const uint64_t spc = v > 0x80 ? (v < 0x100 - 25 ? 0 : uint64_t{1} << (0x100 - v)) : v;
    cluster = bps * spc;
    heap = base;
  } else if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
    const uint32_t bpsShift = s[108], spcShift = s[109];
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift) return false;
    cluster = uint64_t{1} << (bpsShift + spcShift);
    heap = base + (uint64_t{LoadLe32(s + 88)} << bpsShift);
  } else if (s[0] == 0xEB || s[0] == 0xE9) {
    const uint32_t bps = LoadLe16(s + 11);
    const uint32_t spc = s[13];
    const uint32_t reserved = LoadLe16(s + 14);
    const uint32_t fats = s[16];
    const uint32_t rootEntries = LoadLe16(s + 17);
    uint64_t fatSize = LoadLe16(s + 22);
    if (fatSize == 0) fatSize = LoadLe32(s + 36);
    if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || spc == 0 || reserved == 0 || fats == 0 ||
        fatSize == 0)
      return false;
    cluster = uint64_t{bps} * spc;
    const uint64_t rootBytes = (uint64_t{rootEntries} * 32 + bps - 1) / bps * bps;
    heap = base + (reserved + fats * fatSize) * bps + rootBytes;
  } else {
    return false;
  }
  if (cluster < 512 || cluster > (uint64_t{1} << 25) || (cluster & (cluster - 1)) != 0) return false;
  out.heapByte = heap;
  out.clusterBytes = cluster;
  return true;
}

namespace {

// The grid of the file system at the range's start, or of the first partition of its table.
ClusterGrid ReadRangeGrid(const DiskHandle& handle, uint64_t rangeStart) {
  ClusterGrid grid;
  uint8_t sector[512];
  if (!ReadSectors(handle, sector, rangeStart, 1)) return grid;
  if (GridFromBootSector(sector, rangeStart, grid)) return grid;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return grid;
  for (uint32_t e = 0; e < 4; ++e) {
    const uint8_t* entry = sector + 446 + 16 * e;
    const uint64_t start = rangeStart + LoadLe32(entry + 8);
    uint8_t boot[512];
    if (entry[4] == 0 || start == rangeStart || !ReadSectors(handle, boot, start, 1)) continue;
    if (GridFromBootSector(boot, start, grid)) return grid;
  }
  return ClusterGrid{};
}

}  // namespace

// ---- What is known to be taken ----

namespace {

// Whether a range of `owner` is another's than `self`'s; every range is when self is no video.
bool Others(uint32_t owner, uint32_t self) { return owner != self || self == kNoVideo; }

}  // namespace

void TakenSpans::Add(uint64_t first, uint64_t end, uint32_t owner) {
  if (end > first) spans_.push_back(Span{first, end, owner});
}

void TakenSpans::Seal() {
  std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  maxEnd_.resize(spans_.size());
  uint64_t most = 0;
  for (size_t i = 0; i < spans_.size(); ++i) maxEnd_[i] = most = std::max(most, spans_[i].end);
}

bool TakenSpans::Overlaps(uint64_t first, uint64_t end, uint32_t self) const {
  if (end <= first) return false;
  // Ranges that begin before `end`, from the last one back while one of them may still reach past
  // `first`.
  size_t i = static_cast<size_t>(std::lower_bound(spans_.begin(), spans_.end(), end,
                                                  [](const Span& s, uint64_t v) { return s.first < v; }) -
                                 spans_.begin());
  while (i-- > 0 && maxEnd_[i] > first) {
    if (spans_[i].end > first && Others(spans_[i].owner, self)) return true;
  }
  return false;
}

uint64_t TakenSpans::FirstTaken(uint64_t first, uint64_t end, uint32_t self) const {
  uint64_t found = end;
  size_t i = static_cast<size_t>(std::lower_bound(spans_.begin(), spans_.end(), end,
                                                  [](const Span& s, uint64_t v) { return s.first < v; }) -
                                 spans_.begin());
  while (i-- > 0 && maxEnd_[i] > first) {
    if (spans_[i].end > first && Others(spans_[i].owner, self)) found = std::min(found, std::max(first, spans_[i].first));
  }
  return found;
}

uint64_t TakenSpans::NextFree(uint64_t at, uint32_t self) const {
  // Each step leaves a range behind for good: at most as many steps as there are ranges.
  for (size_t steps = 0; steps <= spans_.size(); ++steps) {
    uint64_t next = at;
    size_t i = static_cast<size_t>(std::upper_bound(spans_.begin(), spans_.end(), at,
                                                    [](uint64_t v, const Span& s) { return v < s.first; }) -
                                   spans_.begin());
    while (i-- > 0 && maxEnd_[i] > at) {
      if (spans_[i].end > at && Others(spans_[i].owner, self)) next = std::max(next, spans_[i].end);
    }
    if (next == at) return at;
    at = next;
  }
  return at;
}

// ---- Samples where they are thought to lie ----

SampleFit SampleFitsAt(const DeviceReader& read, uint64_t position, uint64_t size, uint64_t readable) {
  // The units are followed on through the bytes after the cluster too, as though the run went on:
  // a chain that ends on the sample's size there is sure all the same; one that breaks there may
  // only have met the run's end.
  uint64_t x = 0;
  // How a chain that breaks counts: as no fit while what broke it was read within the cluster.
  SampleFit broken = SampleFit::kNo;
  for (uint32_t units = 0; units < 256; ++units) {
    if (x == size) return units > 0 ? SampleFit::kSure : SampleFit::kNo;
    if (x > size) return broken;
    if (x >= readable || readable - x < 5) broken = SampleFit::kWeak;
    if (size - x < 5) return broken;
    uint8_t b[5];
    if (!read(position + x, b, 5)) return broken;
    const uint32_t length = LoadBe32(b);
    if (x == 0 && ((b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1))) ||
                   (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)))
      return SampleFit::kWeak;  // a start code or a JPEG picture: nothing to follow
    if (length == 0 || (b[4] & 0x80) != 0) return broken;
    x += 4 + uint64_t{length};
  }
  return SampleFit::kWeak;
}

namespace {

constexpr size_t kMaxPlaceTries = 4096;

SampleFit FitAt(const DeviceReader& read, const ClusterGrid& grid, uint64_t position, uint32_t size) {
  return SampleFitsAt(read, position, size, ClusterRoom(grid, position));
}

}  // namespace

bool PlaceUnfitSamples(const std::vector<uint64_t>& p, const std::vector<uint32_t>& sizes, const CandidateSet& v,
                       const std::vector<uint64_t>& runs, const ClusterGrid& grid, const DeviceReader& read,
                       std::vector<uint64_t>& r, std::vector<uint8_t>& matched) {
  const size_t n = p.size();
  if (sizes.size() != n || r.size() != n || matched.size() != n) return true;  // nothing to tell them by
  std::vector<SampleFit> fit(n);
  for (size_t k = 0; k < n; ++k) fit[k] = FitAt(read, grid, r[k], sizes[k]);
  const uint64_t cl = grid.clusterBytes;
  bool settled = true;
  // Samples in doubt: those that do not fit, and those not found by matching that do not fit for
  // sure (gap filling and the ends put them in a neighbour's run).
  auto doubtful = [&](size_t k) {
    return fit[k] == SampleFit::kNo || (fit[k] == SampleFit::kWeak && !matched[k]);
  };
  for (size_t g = 0; g < n;) {
    if (!doubtful(g)) {
      ++g;
      continue;
    }
    size_t end = g;
    while (end < n && doubtful(end)) ++end;
    // Run offsets under which sample g would stand on its cluster grid offset: where it is now, the
    // known runs, and the candidate starts nearest to where the sample before it lies, outwards.
    std::vector<uint64_t> offsets = runs;
    if (fit[g] != SampleFit::kNo) offsets.push_back(r[g] - p[g]);
    const std::vector<uint32_t>& bucket = v.Bucket(p[g]);
    const uint64_t near = g > 0 ? r[g - 1] : r[g];
    size_t right = static_cast<size_t>(
        std::lower_bound(bucket.begin(), bucket.end(), near, [&](uint32_t i, uint64_t x) { return v.At(i) < x; }) -
        bucket.begin());
    size_t left = right;
    // The bucket holds every residue of the cluster: a bounded number of its starts is looked at.
    for (size_t visits = 0; (left > 0 || right < bucket.size()) && visits < 64 * kMaxPlaceTries &&
                            offsets.size() < runs.size() + 1 + kMaxPlaceTries;
         ++visits) {
      const bool takeRight =
          right < bucket.size() && (left == 0 || v.At(bucket[right]) - near <= near - v.At(bucket[left - 1]));
      const uint32_t i = takeRight ? bucket[right++] : bucket[--left];
      const uint64_t at = v.At(i);
      if (v.Live(i) && ((at - grid.heapByte - p[g]) & (cl - 1)) == 0) offsets.push_back(at - p[g]);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    size_t bestCount = 0, bestSure = 0;
    uint64_t best = 0;
    bool tie = false;
    for (const uint64_t off : offsets) {
      size_t count = 0, sure = 0;
      for (size_t k = g; k < end; ++k) {
        const SampleFit f = FitAt(read, grid, off + p[k], sizes[k]);
        if (f == SampleFit::kNo) break;
        ++count;
        sure += f == SampleFit::kSure;
      }
      if (count == 0 || count < bestCount || (count == bestCount && sure < bestSure)) continue;
      tie = count == bestCount && sure == bestSure;
      if (!tie) {
        bestCount = count;
        bestSure = sure;
        best = off;
      }
    }
    if (bestCount == 0 || tie) settled = false;
    if (bestCount == 0) {
      ++g;
      continue;
    }
    for (size_t k = g; k < g + bestCount; ++k) {
      r[k] = best + p[k];
      if (bestSure) matched[k] = 1;
      fit[k] = SampleFit::kSure;  // settled as far as it can be
    }
    g += bestCount;
  }
  return settled;
}

// ---- Pieces ----

bool BuildVideoFragments(const VideoLayout& layout, const std::vector<uint64_t>& p, const std::vector<uint64_t>& r,
                         const std::vector<uint8_t>& matched, const ClusterGrid& grid, uint64_t deviceSectors,
                         const DeviceReader& read, VideoPieces& out, const CutEvidence& evidence,
                         const std::vector<uint32_t>& sizes) {
  out = VideoPieces{};
  const size_t n = p.size();
  if (n == 0 || r.size() != n || matched.size() != n) return false;
  // off[i]: the device byte at which sample i's run would hold the file's first byte. A run laid
  // before its own file offset (a later piece written in a lower cluster) has an offset below 0:
  // offsets and positions are taken modulo 2^64, so off + file offset is the device byte.
  std::vector<uint64_t> off(n);
  for (size_t i = 0; i < n; ++i) off[i] = r[i] - p[i];
  const uint64_t head = layout.ftypStart * 512;
  std::vector<VideoPiece>& pieces = out.pieces;
  // With the mdat first, the moov follows the data (and any filler atoms after it).
  const bool mdatFirst = !layout.moovFirst;
  const uint64_t mdatAt = layout.mdatPosition - head;  // the mdat's file offset
  const uint64_t dataEnd = mdatAt + layout.mdatSize;
  const bool mdatInFile = mdatFirst && layout.mdatPosition >= head && mdatAt <= UINT64_MAX - layout.mdatSize;
  // The first and the last samples, too few to be found on their own, are placed in the run of
  // the nearest one found. When ftyp and mdat open the file and the moov follows the data, they
  // may stand in the file's first run or in the moov's run instead: the first of them (from the
  // found ones outwards) whose NAL header is missing where the found run would hold it and present
  // where that run would moves it and the rest there.
  if (mdatInFile) {
    size_t first = n, last = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!matched[i]) continue;
      first = std::min(first, i);
      last = i;
    }
    auto bytesOf = [&](size_t e) { return e + 1 < n ? p[e + 1] : dataEnd; };
    // Moves samples [from, to) to the run at `runOff` when sample `e` stands there.
    auto moveTo = [&](size_t e, uint64_t runOff, size_t from, size_t to) {
      if (bytesOf(e) <= p[e] || NalAt(read, off[e] + p[e], bytesOf(e) - p[e])) return false;
      if (NalAt(read, runOff + p[e], bytesOf(e) - p[e])) {
        for (size_t k = from; k < to; ++k) off[k] = runOff;
      }
      return true;
    };
    if (first < n && p[n - 1] < dataEnd) {
      for (size_t e = first; e-- > 0 && off[e] != head;) {
        if (moveTo(e, head, 0, e + 1)) break;
      }
      if (layout.moovPosition >= dataEnd) {
        const uint64_t moovOff = layout.moovPosition - dataEnd;
        for (size_t e = last + 1; e < n && off[e] != moovOff; ++e) {
          if (moveTo(e, moovOff, e, n)) break;
        }
      }
    }
  }
  uint64_t cur = layout.ftypStart;
  if (layout.moovFirst) {
    // The head (ftyp, fillers, moov) may stand apart from the data: where the data does not follow
    // it on the device, and it fills whole sectors (or the edition says heads stand apart).
    const uint64_t headBytes = layout.moovPosition - head + layout.moovSize;
    if (!layout.dataFollowsHead && (IsKey16() || headBytes % 512 == 0)) {
      if (!AddPiece(pieces, layout.ftypStart, layout.ftypStart + headBytes / 512, deviceSectors)) return false;
      cur = layout.mdatStart;
      out.guessed = true;  // where the data begins is the mdat found nearest before the samples
    }
  } else if (off[0] / 512 != layout.ftypStart) {
    // The first samples were not found in the head's run: its first 4 KiB are taken as the head.
    if (!AddPiece(pieces, layout.ftypStart, layout.ftypStart + 8, deviceSectors)) return false;
    cur = (off[0] + 4096) / 512;
    out.guessed = true;
  }

  // Runs: sample j was found in another run than sample j - 1. After the last sample found in the
  // old run, the samples that matching did not find lie in the old run up to some sample s, the
  // rest in the new one: every s under which each of them fits where it would then lie gives the
  // places on the grid between samples s - 1 and s where the cut may be.
  auto fitsAt = [&](size_t k, uint64_t runOff) {
    const uint64_t at = runOff + p[k];
    if (sizes.size() == n) return SampleFitsAt(read, at, sizes[k], ClusterRoom(grid, at)) != SampleFit::kNo;
    return k + 1 >= n || p[k + 1] <= p[k] || NalAt(read, at, p[k + 1] - p[k]);
  };
  size_t runStart = 0;
  for (size_t j = 1; j < n; ++j) {
    if (off[j] == off[j - 1]) continue;
    const uint64_t oldOff = off[j - 1], newOff = off[j];
    size_t a = runStart;
    for (size_t k = runStart; k < j; ++k) {
      if (matched[k]) a = k;
    }
    size_t lastOld = a + 1;  // the samples of (a, lastOld) fit in the old run
    while (lastOld < j && fitsAt(lastOld, oldOff)) ++lastOld;
    size_t firstNew = j;  // those of [firstNew, j) in the new one
    while (firstNew > a + 1 && fitsAt(firstNew - 1, newOff)) --firstNew;
    std::vector<uint64_t> places;
    for (size_t split = std::max(firstNew, a + 1); split <= lastOld; ++split) {
      if (p[split] <= p[split - 1]) continue;  // an empty sample: no place between
      const std::vector<uint64_t> more = GridCuts(oldOff, newOff, p[split - 1], p[split], grid);
      places.insert(places.end(), more.begin(), more.end());
    }
    if (places.empty()) {
      // No split lets every sample fit: the cut is taken after the last sample found, a guess.
      out.guessed = true;
      if (p[a + 1] <= p[a]) return false;
      places = GridCuts(oldOff, newOff, p[a], p[a + 1], grid);
    }
    const std::optional<uint64_t> cut = ChooseCut(oldOff, newOff, p[a], p[j], places, evidence, out.guessed);
    if (!cut) return false;
    if (!AddPiece(pieces, cur, (oldOff + *cut) / 512, deviceSectors)) return false;
    cur = (newOff + *cut) / 512;
    runStart = j;
  }

  // A moov after the data that lies in a run of its own is read from where it was found. Filler
  // atoms after the data are read in the last run as far as they go there.
  if (mdatInFile) {
    const uint64_t lastOff = off[n - 1];
    const uint64_t moovAt = SkipFillers(
        [&](uint64_t x, uint8_t* bytes, uint32_t count) { return read(lastOff + x, bytes, count); }, dataEnd,
        layout.moovPosition - lastOff);
    if (moovAt > p[n - 1] && lastOff + moovAt != layout.moovPosition) {
      const uint64_t moovOff = layout.moovPosition - moovAt;
      const std::optional<uint64_t> cut =
          ChooseCut(lastOff, moovOff, p[n - 1], moovAt, GridCuts(lastOff, moovOff, p[n - 1], moovAt, grid), evidence,
                    out.guessed);
      if (!cut) return false;
      if (!AddPiece(pieces, cur, (lastOff + *cut) / 512, deviceSectors)) return false;
      cur = (moovOff + *cut) / 512;
    }
  }

  // The last run ends with the file, whose length its atoms tell.
  uint64_t before = 0;
  for (const VideoPiece& piece : pieces) before += piece.sectorCount;
  PieceMap map;
  map.pieces = &pieces;
  map.openStart = cur;
  map.openAt = before * 512;
  const uint64_t size = WalkTopLevelAtoms(map, read);
  if (size == 0) return false;
  const uint64_t total = CeilSectors(size);
  if (total <= before || cur > UINT64_MAX - (total - before)) return false;
  if (!AddPiece(pieces, cur, cur + (total - before), deviceSectors)) return false;
  out.size = size;
  return true;
}

// ---- The rebuild ----

namespace {

struct VideoHits {
  std::vector<ScanHit> ftyps, moovs, mdats;
  std::vector<uint64_t> headEnds;  // of each ftyp: the device byte after it and the fillers that follow
  std::vector<uint64_t> v203, v204, v205, v206;
};

void AddPositions(const ScanHit& hit, std::vector<uint64_t>& out) {
  const auto* list = static_cast<const SampleArrayList*>(hit.extra);
  if (!list) return;
  for (const auto& array : list->arrays) {
    if (!array) continue;
    for (uint64_t v : array->values) out.push_back(hit.start * 512 + v);
  }
}

void SplitVideoHits(VideoHits& out) {
  std::vector<ScanHit> all;
  CollectHits(all, false, false);
  for (const ScanHit& hit : all) {
    switch (hit.type) {
      case kHitFtyp:
        out.ftyps.push_back(hit);
        break;
      case kHitMoov:
        if (hit.subCode == kHitSizeKnown && hit.extra) out.moovs.push_back(hit);
        break;
      case kHitMdat:
        if (hit.extra) out.mdats.push_back(hit);
        break;
      case kHitFrameChains:
        if (hit.subCode == kHitSizeKnown) AddPositions(hit, out.v203);
        break;
      case kHitLength20:
        AddPositions(hit, out.v204);
        break;
      case kHitLength2:
        AddPositions(hit, out.v205);
        break;
      case kHitStartCode:
        AddPositions(hit, out.v206);
        break;
      default:
        break;
    }
  }
}

const std::vector<uint64_t>* SamplesOf(const ScanHit& moov) {
  const auto* record = static_cast<const MoovRecord*>(moov.extra);
  if (!record || !record->samples || record->samples->arrays.empty() || !record->samples->arrays[0]) return nullptr;
  return &record->samples->arrays[0]->values;
}

const MdatRecord& MdatOf(const ScanHit& hit) { return *static_cast<const MdatRecord*>(hit.extra); }

// The device byte after the head of a file whose ftyp hit is `f`: the ftyp and the filler atoms
// after it. `stop` ends the walk where a known atom begins.
uint64_t HeadEnd(const DeviceReader& read, const ScanHit& f, uint64_t stop) {
  const uint64_t at = f.start * 512;
  if (f.size < 8 || at > UINT64_MAX - kFillerReach) return at;
  return SkipFillers(read, at + f.size, stop);
}

bool FindHeaderAndMdat(const VideoHits& hits, const ScanHit& moov, const std::vector<uint64_t>& p,
                       const std::vector<uint32_t>& sizes, uint64_t r0, const ClusterGrid& grid,
                       const DeviceReader& read, VideoLayout& layout) {
  const auto* record = static_cast<const MoovRecord*>(moov.extra);
  const ScanHit* h = nullptr;
  const ScanHit* d = nullptr;
  layout = VideoLayout{};
  // ftyp, fillers, moov: the nearest ftyp before the moov whose head ends where the moov begins.
  for (const ScanHit& f : hits.ftyps) {
    const uint64_t at = f.start * 512;
    if (at > record->position || record->position - at > kFillerReach || (h && h->start >= f.start)) continue;
    if (HeadEnd(read, f, record->position) == record->position) h = &f;
  }
  if (h) {
    // Then the mdat: right after the moov, or behind filler atoms.
    layout.moovFirst = true;
    const uint64_t expected = record->position + record->atomSize;
    const uint64_t after = SkipFillers(read, expected);
    for (const ScanHit& m : hits.mdats) {
      if (MdatOf(m).position == expected || MdatOf(m).position == after) {
        d = &m;
        break;
      }
    }
    if (!d && IsKey16()) {
      layout.dataFollowsHead = false;
      for (const ScanHit& m : hits.mdats) {
        const uint64_t at = MdatOf(m).position;
        if (at < r0 && r0 - at < 0x100000) d = &m;
      }
    }
    if (!d) return false;
  } else {
    // ftyp, fillers, mdat; the moov after the data. A head goes with the mdat its walk reaches when
    // that mdat holds the samples. The pair is taken that the first sample, where it lies in the
    // file's first cluster (the head's run), opens for sure; else the one whose moov stands on the
    // cluster grid where the data's end puts it (a moov right after the data); else the one where
    // the first sample puts the file's start; else, as a last resort, the mdat whose size exceeds
    // the last sample's offset the least.
    const size_t n = p.size();
    const uint64_t fileStart = r0 - p[0];
    const uint64_t cl = grid.clusterBytes;
    struct Pair {
      const ScanHit* h;
      const ScanHit* d;
      SampleFit fit;
      bool aligned;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < hits.ftyps.size(); ++i) {
      const ScanHit& f = hits.ftyps[i];
      const uint64_t at = f.start * 512, end = hits.headEnds[i];
      for (const ScanHit& m : hits.mdats) {
        if (MdatOf(m).position != end) continue;
        const uint64_t mdatAt = end - at, size = MdatOf(m).size;
        if (p[0] < mdatAt + 8 || p[n - 1] - mdatAt >= size) break;
        if (!sizes.empty() && p[n - 1] - mdatAt + sizes[n - 1] > size) break;
        SampleFit fit = SampleFit::kWeak;
        if (!sizes.empty() && p[0] < cl) fit = SampleFitsAt(read, at + p[0], sizes[0], cl - p[0]);
        const bool aligned = ((record->position - grid.heapByte - (mdatAt + size)) & (cl - 1)) == 0;
        if (fit != SampleFit::kNo) pairs.push_back(Pair{&f, &m, fit, aligned});
        break;
      }
    }
    // The one pair that passes `test`, else none.
    auto only = [&](auto test) {
      const Pair* found = nullptr;
      for (const Pair& pair : pairs) {
        if (!test(pair)) continue;
        if (found) return static_cast<const Pair*>(nullptr);
        found = &pair;
      }
      return found;
    };
    const Pair* taken = only([](const Pair& x) { return x.fit == SampleFit::kSure; });
    if (!taken) taken = only([](const Pair& x) { return x.fit == SampleFit::kSure && x.aligned; });
    if (!taken) taken = only([](const Pair& x) { return x.aligned; });
    if (!taken && r0 >= p[0] && fileStart % 512 == 0) {
      taken = only([&](const Pair& x) { return x.h->start == fileStart / 512; });
    }
    if (taken) {
      h = taken->h;
      d = taken->d;
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "Computer Mdat lba: 0x%llx", static_cast<unsigned long long>(fileStart / 512));
      Trace(Utf8ToUtf16(text));
      uint64_t best = 0x1000000;
      for (const bool alignedOnly : {true, false}) {
        for (const Pair& pair : pairs) {
          const uint64_t size = MdatOf(*pair.d).size;
          if ((alignedOnly && !pair.aligned) || size <= p[n - 1] || size - p[n - 1] >= best) continue;
          best = size - p[n - 1];
          h = pair.h;
          d = pair.d;
        }
        if (d) break;
      }
      if (!d) return false;
    }
  }
  layout.ftypStart = h->start;
  layout.ftypSize = h->size;
  layout.moovStart = moov.start;
  layout.moovPosition = record->position;
  layout.moovSize = record->atomSize;
  layout.mdatStart = d->start;
  layout.mdatPosition = MdatOf(*d).position;
  layout.mdatSize = MdatOf(*d).size;
  return true;
}

void MakeVideoRecord(VolumeRecord& volume, const VideoPieces& built, uint32_t creation) {
  std::string trace = "FileFrag(LBA,Size): ";
  for (const VideoPiece& piece : built.pieces) {
    char text[48];
    std::snprintf(text, sizeof text, "[0x%x,0x%x]", static_cast<unsigned>(piece.startSector),
                  static_cast<unsigned>(piece.sectorCount));
    trace += text;
  }
  Trace(Utf8ToUtf16(trace));
  FileRecord record;
  record.parent = kTypeMov;
  record.typeId = kTypeMov;
  SetRecordKind(record, kKindExistingFile);
  record.flags |= kFlagFragmentedVideo;
  if (built.guessed) record.flags |= kFlagPlaceGuessed;
  // The file's own length: its pieces end on whole sectors, the file within the last one.
  record.size = built.size;
  record.location = 0;
  record.created = record.modified = creation;
  StoreVideoPieces(record, built.pieces, kTagVideoPieces);
  record.name = CopyNameToHeap(MakeVideoName(built.pieces.front().startSector, creation), kTagVideoName);
  EnsureTypeFolder(volume, kTypeMov);
  if (AddRecord(volume, record, true) == 0) {
    FreeMem(record.name);
    FreeMem(record.extra);
  }
}

// Reads the device in blocks of 64 KiB, the last block kept: the rebuild asks for many small
// pieces of the same places.
class CachedDevice {
 public:
  CachedDevice() {
    const VolumeRecord scanned = ScannedDevice();
    open_ = OpenVolumeDevice(scanned, handle_.Get());
    sectors_ = scanned.diskSectors ? scanned.diskSectors : scanned.startSector + scanned.sectorCount;
    if (open_) grid_ = ReadRangeGrid(handle_.Get(), scanned.startSector);
  }
  uint64_t Sectors() const { return sectors_; }
  const ClusterGrid& Grid() const { return grid_; }
  DeviceReader Reader() {
    return [this](uint64_t position, uint8_t* out, uint32_t n) { return Read(position, out, n); };
  }

 private:
  static constexpr uint64_t kBlockSectors = 128;

  bool Read(uint64_t position, uint8_t* out, uint32_t n) {
    if (!open_ || n == 0) return false;
    const uint64_t first = position / 512;
    const uint64_t count = CeilSectors(position % 512 + n);
    if (count > 0x10000 || first >= sectors_ || count > sectors_ - first) return false;
    if (count > kBlockSectors) {
      std::vector<uint8_t> sectors(static_cast<size_t>(count * 512));
      if (!ReadSectors(handle_.Get(), sectors.data(), first, static_cast<uint32_t>(count))) return false;
      std::memcpy(out, sectors.data() + position % 512, n);
      return true;
    }
    while (n) {
      const uint64_t block = position / 512 / kBlockSectors * kBlockSectors;
      if (block != cached_) {
        const uint64_t take = std::min(kBlockSectors, sectors_ - block);
        block_.resize(static_cast<size_t>(take * 512));
        cached_ = UINT64_MAX;
        if (!ReadSectors(handle_.Get(), block_.data(), block, static_cast<uint32_t>(take))) return false;
        cached_ = block;
      }
      const uint64_t at = position - block * 512;
      if (at >= block_.size()) return false;
      const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(n, block_.size() - at));
      std::memcpy(out, block_.data() + at, part);
      out += part;
      position += part;
      n -= part;
    }
    return true;
  }

  OwnedDiskHandle handle_;
  bool open_ = false;
  uint64_t sectors_ = 0;
  ClusterGrid grid_;
  std::vector<uint8_t> block_;
  uint64_t cached_ = UINT64_MAX;
};

// The sizes of the moov's video samples, read from the moov where it was found: the scan keeps
// only where the samples begin. Empty when the moov no longer reads the same.
std::vector<uint32_t> SampleSizesOf(const MoovRecord& record, const std::vector<uint64_t>& p, const DeviceReader& read) {
  // A saved scan's record may say anything: no moov the scan takes is this large.
  if (record.atomSize > kMaxMoovBytes) return {};
  std::vector<uint8_t> atom(record.atomSize);
  MoovSampleTable table;
  if (atom.size() < 8 || !read(record.position, atom.data(), record.atomSize) ||
      !ParseMoovAtom(atom.data(), atom.size(), table) || table.positions != p)
    return {};
  return table.sizes;
}

// The runs of a video's pieces as file offsets: each sample's device byte through them, and the
// bytes of its cluster there that cannot lie in another run.
void SampleFits(const std::vector<VideoPiece>& pieces, const std::vector<uint64_t>& p, const std::vector<uint32_t>& sizes,
                const ClusterGrid& grid, const DeviceReader& read, std::vector<SampleFit>& fit,
                std::vector<uint64_t>& device) {
  PieceMap map;
  map.pieces = &pieces;
  map.open = false;
  fit.assign(p.size(), SampleFit::kNo);
  device.assign(p.size(), 0);
  for (size_t k = 0; k < p.size(); ++k) {
    uint64_t at = 0, room = 0;
    if (!map.Locate(p[k], at, room)) continue;
    device[k] = at;
    fit[k] = sizes.empty() ? SampleFit::kWeak
                           : SampleFitsAt(read, at, sizes[k], std::min(room, ClusterRoom(grid, at)));
  }
}

bool AnyMisplaced(const std::vector<SampleFit>& fit) {
  return std::find(fit.begin(), fit.end(), SampleFit::kNo) != fit.end();
}

}  // namespace

std::vector<FileSystemFile> CollectFileSystemFiles(const VolumeList& volumes) {
  std::vector<FileSystemFile> files;
  for (const VolumeRecord& volume : volumes) {
    const uint32_t kind = volume.fsKind;
    if (kind != kFsKindFat16 && kind != kFsKindFat32 && kind != kFsKindExfat && kind != kFsKindNtfs) continue;
    for (uint32_t id = 1; id < volume.nextId && id < kRecordIdLimit; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!r || r->id != id || IsFolderRecord(*r) || r->size == 0) continue;
      const bool live = IsExistingRecord(*r);
      // A deleted FAT file's chain is freed: the clusters after its first are a guess.
      if (!live && kind != kFsKindExfat && kind != kFsKindNtfs) continue;
      if (HasUnsureBytes(*r) ||
          (r->flags & (kFlagResident | kFlagDataUnlocated | kFlagUndecodedData | kFlagCompressedData)) != 0)
        continue;
      FileExtentList extents;
      if (!GetFileExtents(extents, volume, id)) continue;
      FileSystemFile file;
      file.size = r->size;
      file.live = live;
      uint64_t left = CeilSectors(r->size);
      bool whole = true;
      for (const FileExtent& e : extents) {
        if (left == 0) break;
        if (e.sparse || e.sectorCount == 0) {
          whole = false;
          break;
        }
        const uint64_t take = std::min(left, e.sectorCount);
        if (!file.runs.empty() && file.runs.back().startSector + file.runs.back().sectorCount == e.startSector) {
          file.runs.back().sectorCount += take;
        } else {
          file.runs.push_back(VideoPiece{e.startSector, take});
        }
        left -= take;
      }
      if (whole && left == 0 && !file.runs.empty()) files.push_back(std::move(file));
    }
  }
  return files;
}

struct VideoRebuild::State {
  struct Video {
    const MoovRecord* record = nullptr;  // not owned: the hit table's
    const std::vector<uint64_t>* p = nullptr;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> r;
    std::vector<uint8_t> matched;
    VideoLayout layout;
    bool placesGuessed = false;  // samples that could not be placed, or not for sure
    uint64_t end = UINT64_MAX;   // the end of its last run, on the grid
    // Device ranges the video's samples prove to be its own: the cluster of each sample that fits
    // where it lies, and the bytes between two such samples of one run.
    std::vector<std::pair<uint64_t, uint64_t>> proven;
    RebuiltVideo built;
  };
  VideoHits hits;
  CachedDevice device;
  DeviceReader read;
  CutEvidence evidence;
  std::vector<Video> videos;
  std::vector<RebuiltVideo> firstPass;

  void Prove(Video& video) {
    const std::vector<uint64_t>& p = *video.p;
    const uint64_t cl = device.Grid().clusterBytes;
    auto clusterOf = [&](uint64_t at) { return at - ((at - device.Grid().heapByte) & (cl - 1)); };
    std::vector<uint8_t> sure(p.size(), 0);
    for (size_t k = 0; k < p.size(); ++k) {
      const SampleFit f = video.sizes.empty() ? SampleFit::kWeak : FitAt(read, device.Grid(), video.r[k], video.sizes[k]);
      sure[k] = f == SampleFit::kSure || (f == SampleFit::kWeak && video.matched[k]);
    }
    for (size_t k = 0; k < p.size(); ++k) {
      if (!sure[k]) continue;
      const uint64_t first = clusterOf(video.r[k]);
      uint64_t end = first + cl;
      // Two sure samples of one run: every cluster from the first to the one before the second.
      if (k + 1 < p.size() && sure[k + 1] && video.r[k + 1] - p[k + 1] == video.r[k] - p[k] && video.r[k + 1] > end)
        end = clusterOf(video.r[k + 1] - 1) + cl;
      if (!video.proven.empty() && video.proven.back().second >= first) {
        video.proven.back().second = std::max(video.proven.back().second, end);
      } else {
        video.proven.emplace_back(first, end);
      }
    }
  }
};

VideoRebuild::VideoRebuild() : state_(std::make_unique<State>()) {
  State& st = *state_;
  SplitVideoHits(st.hits);
  VideoHits& hits = st.hits;
  if (hits.v203.empty() && hits.v204.empty() && hits.v205.empty() && hits.v206.empty()) return;
  CandidateSet sets[] = {CandidateSet(std::move(hits.v203)), CandidateSet(std::move(hits.v206)),
                         CandidateSet(std::move(hits.v205)), CandidateSet(std::move(hits.v204))};
  ProgressBlock progress;
  progress.kind = kProgressVideoRegroup;
  progress.units.total = static_cast<uint32_t>(hits.moovs.size());
  PostProgressBlock(progress);
  std::stable_sort(hits.moovs.begin(), hits.moovs.end(), [](const ScanHit& a, const ScanHit& b) {
    const std::vector<uint64_t>* x = SamplesOf(a);
    const std::vector<uint64_t>* y = SamplesOf(b);
    const uint64_t lx = x && !x->empty() ? x->back() : 0, ly = y && !y->empty() ? y->back() : 0;
    return lx < ly;
  });
  st.read = st.device.Reader();
  const ClusterGrid& grid = st.device.Grid();
  const uint64_t deviceSectors = st.device.Sectors();
  for (const ScanHit& f : hits.ftyps) hits.headEnds.push_back(HeadEnd(st.read, f, UINT64_MAX));

  // Every moov is matched first; its runs are cut once the ends of all the videos are known.
  for (const ScanHit& ftyp : hits.ftyps) st.evidence.starts.push_back(ftyp.start * 512);
  std::sort(st.evidence.starts.begin(), st.evidence.starts.end());
  for (size_t index = 0; index < hits.moovs.size(); ++index) {
    const ScanHit& moov = hits.moovs[index];
    const auto* record = static_cast<const MoovRecord*>(moov.extra);
    const std::vector<uint64_t>* samples = SamplesOf(moov);
    progress.units.done = static_cast<uint32_t>(index);
    PostProgressBlock(progress);
    if (!record || !samples || samples->empty()) continue;
    State::Video m;
    const std::vector<uint64_t>& p = *samples;
    CandidateSet* used = nullptr;
    for (CandidateSet& v : sets) {
      if (v.Size() < p.size() / 2 || v.Size() == 0) continue;
      if (MatchSamples(p, v, m.r, m.matched) && FillMatchEnds(p, m.r)) {
        FillMatchGaps(m.r, p);
        used = &v;
        break;
      }
    }
    if (!used) continue;
    used->Remove(m.r);
    Trace(u"Moov Mdat match!");
    m.record = record;
    m.p = samples;
    m.sizes = SampleSizesOf(*record, p, st.read);
    if (!FindHeaderAndMdat(hits, moov, p, m.sizes, m.r[0], grid, st.read, m.layout)) continue;
    // Samples that do not fit where matching put them (a run too short to be found on its own, the
    // ends of a run) are looked for again, the head's and the moov's runs among the places.
    std::vector<uint64_t> runs = {m.layout.ftypStart * 512};
    if (!m.layout.moovFirst) runs.push_back(m.layout.moovPosition - (m.layout.mdatPosition - runs[0] + m.layout.mdatSize));
    m.placesGuessed = !PlaceUnfitSamples(p, m.sizes, *used, runs, grid, st.read, m.r, m.matched);
    used->Remove(m.r);
    // Where the video ends does not hang on its cuts: its last run ends as far past the run's
    // start as the file is long past the run's first byte.
    VideoPieces built;
    if (!BuildVideoFragments(m.layout, p, m.r, m.matched, grid, deviceSectors, st.read, built, st.evidence, m.sizes)) continue;
    const VideoPiece& last = built.pieces.back();
    const uint64_t end = (last.startSector + last.sectorCount) * 512;
    const uint64_t cl = grid.clusterBytes;
    m.end = end >= grid.heapByte ? end + ((cl - (end - grid.heapByte) % cl) % cl) : end;
    m.built.creation = record->creation;
    st.Prove(m);
    st.videos.push_back(std::move(m));
  }
  for (const State::Video& m : st.videos) st.evidence.ends.push_back(m.end);
  std::sort(st.evidence.ends.begin(), st.evidence.ends.end());
  std::vector<State::Video> kept;
  for (State::Video& m : st.videos) {
    st.evidence.ownEnd = m.end;
    if (!BuildVideoFragments(m.layout, *m.p, m.r, m.matched, grid, deviceSectors, st.read, m.built.built, st.evidence,
                             m.sizes))
      continue;
    std::vector<SampleFit> fit;
    std::vector<uint64_t> at;
    SampleFits(m.built.built.pieces, *m.p, m.sizes, grid, st.read, fit, at);
    m.built.built.guessed = m.built.built.guessed || m.placesGuessed || AnyMisplaced(fit);
    st.firstPass.push_back(m.built);
    kept.push_back(std::move(m));
  }
  st.videos = std::move(kept);
}

VideoRebuild::~VideoRebuild() = default;

const std::vector<RebuiltVideo>& VideoRebuild::FirstPass() const { return state_->firstPass; }

std::vector<RebuiltVideo> VideoRebuild::WithFiles(const std::vector<FileSystemFile>& files) {
  State& st = *state_;
  const ClusterGrid& grid = st.device.Grid();
  std::vector<RebuiltVideo> out;
  // A file that begins where the video does and whose runs put the video's samples where they
  // were found, and every sample where it fits, is the video: its runs are taken as they stand.
  std::unordered_multimap<uint64_t, size_t> fileAt;  // by first sector
  for (size_t f = 0; f < files.size(); ++f) fileAt.emplace(files[f].runs.front().startSector, f);
  std::vector<int> direct(st.videos.size(), -1);
  for (size_t i = 0; i < st.videos.size(); ++i) {
    const State::Video& m = st.videos[i];
    const auto [from, to] = fileAt.equal_range(m.layout.ftypStart);
    for (auto it = from; it != to && direct[i] < 0; ++it) {
      const size_t f = it->second;
      std::vector<SampleFit> fit;
      std::vector<uint64_t> at;
      SampleFits(files[f].runs, *m.p, m.sizes, grid, st.read, fit, at);
      size_t matched = 0, agree = 0;
      for (size_t k = 0; k < at.size(); ++k) {
        if (!m.matched[k]) continue;
        ++matched;
        agree += at[k] == m.r[k];
      }
      if (!AnyMisplaced(fit) && agree * 2 > matched) direct[i] = static_cast<int>(f);
    }
  }
  // What the files and the videos hold, each under its owner.
  TakenSpans taken;
  std::unordered_map<uint64_t, uint32_t> videoAt;  // by first sector
  for (size_t i = 0; i < st.videos.size(); ++i) videoAt.emplace(st.videos[i].layout.ftypStart, static_cast<uint32_t>(i));
  auto ownerAt = [&](uint64_t sector) {
    const auto it = videoAt.find(sector);
    return it == videoAt.end() ? kNoVideo : it->second;
  };
  for (const FileSystemFile& file : files) {
    if (!file.live) continue;
    const uint32_t owner = ownerAt(file.runs.front().startSector);
    for (const VideoPiece& run : file.runs) taken.Add(run.startSector * 512, (run.startSector + run.sectorCount) * 512, owner);
  }
  for (const ScanHit& ftyp : st.hits.ftyps) taken.Add(ftyp.start * 512, ftyp.start * 512 + 512, ownerAt(ftyp.start));
  for (size_t i = 0; i < st.videos.size(); ++i) {
    for (const auto& [first, end] : st.videos[i].proven) taken.Add(first, end, static_cast<uint32_t>(i));
    if (direct[i] >= 0) {
      for (const VideoPiece& run : files[static_cast<size_t>(direct[i])].runs)
        taken.Add(run.startSector * 512, (run.startSector + run.sectorCount) * 512, static_cast<uint32_t>(i));
    }
  }
  taken.Seal();

  CutEvidence evidence = st.evidence;
  evidence.taken = &taken;
  for (size_t i = 0; i < st.videos.size(); ++i) {
    State::Video& m = st.videos[i];
    RebuiltVideo video;
    video.creation = m.built.creation;
    if (direct[i] >= 0) {
      const FileSystemFile& file = files[static_cast<size_t>(direct[i])];
      PieceMap map;
      map.pieces = &file.runs;
      map.open = false;
      const uint64_t size = WalkTopLevelAtoms(map, st.read);
      if (size != 0 && size <= file.size) {
        uint64_t left = CeilSectors(size);
        for (const VideoPiece& run : file.runs) {
          if (left == 0) break;
          video.built.pieces.push_back(VideoPiece{run.startSector, std::min(left, run.sectorCount)});
          left -= video.built.pieces.back().sectorCount;
        }
        video.built.size = size;
        out.push_back(std::move(video));
        continue;
      }
    }
    evidence.ownEnd = m.end;
    evidence.self = static_cast<uint32_t>(i);
    if (!BuildVideoFragments(m.layout, *m.p, m.r, m.matched, grid, st.device.Sectors(), st.read, video.built,
                             evidence, m.sizes))
      video.built = m.built.built;  // as the first pass cut it
    // Runs over what other files hold are not the video's. The file's tail beyond the last sample
    // (the moov's end, most often) goes on where a file system would have gone on: in the next
    // clusters no file holds.
    std::vector<VideoPiece>& pieces = video.built.pieces;
    for (size_t k = 0; k + 1 < pieces.size(); ++k) {
      const VideoPiece& piece = pieces[k];
      if (taken.Overlaps(piece.startSector * 512, (piece.startSector + piece.sectorCount) * 512, evidence.self))
        video.built.guessed = true;
    }
    const uint64_t deviceEnd = st.device.Sectors() * 512;
    for (uint32_t steps = 0; steps < 64; ++steps) {
      VideoPiece& last = pieces.back();
      const uint64_t from = last.startSector * 512, end = (last.startSector + last.sectorCount) * 512;
      const uint64_t clash = taken.FirstTaken(from, end, evidence.self);
      if (clash == end) break;
      video.built.guessed = true;
      const uint64_t left = end - clash;
      const uint64_t resume = taken.NextFree(clash, evidence.self);
      if (clash == from || resume % 512 != 0 || resume > deviceEnd || deviceEnd - resume < left) break;
      last.sectorCount = (clash - from) / 512;
      pieces.push_back(VideoPiece{resume / 512, left / 512});
    }
    std::vector<SampleFit> fit;
    std::vector<uint64_t> at;
    SampleFits(video.built.pieces, *m.p, m.sizes, grid, st.read, fit, at);
    video.built.guessed = video.built.guessed || m.placesGuessed || AnyMisplaced(fit);
    out.push_back(std::move(video));
  }
  return out;
}

void AddVideoRecords(VolumeRecord& volume, const std::vector<RebuiltVideo>& videos) {
  for (const RebuiltVideo& video : videos) MakeVideoRecord(volume, video.built, video.creation);
}

void StoreVideoPieces(FileRecord& record, const std::vector<VideoPiece>& pieces, uint16_t tag) {
  const auto bytes = static_cast<uint32_t>(pieces.size() * sizeof(VideoPiece));
  record.extra = static_cast<uint8_t*>(AllocMem(bytes, tag));
  for (size_t i = 0; i < pieces.size(); ++i) {
    uint8_t* at = record.extra + i * sizeof(VideoPiece);
    for (int b = 0; b < 8; ++b) {
      at[b] = static_cast<uint8_t>(pieces[i].startSector >> (8 * b));
      at[8 + b] = static_cast<uint8_t>(pieces[i].sectorCount >> (8 * b));
    }
  }
  record.extraBytes = static_cast<uint32_t>(pieces.size());
}

VolumeRecord NewVideoFileVolume() {
  SetProgressTexts(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), u"");
  VolumeRecord volume;
  volume.name = GetLangText(u"VideoFile");
  volume.label = volume.name;  // the caption
  volume.fsKind = kFsKindCarved;
  volume.devicePath = ScannedDevice().devicePath;
  volume.nextId = 233;
  AddRootAndLostFolders(volume);
  return volume;
}

uint32_t ReassemVideo(ScanState* state, VolumeList& out) {
  SetProgressTexts(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), u"");
  VideoRebuild rebuild;
  // A rebuilt video stands in for the MP4-family file carved from its first sector: that one is
  // the same file read as one run, which a video in pieces is not.
  for (const RebuiltVideo& video : rebuild.FirstPass()) {
    for (const uint32_t type : kIsoMediaTypes) {
      if (ScanHit* carved = FindTableHit(video.built.pieces.front().startSector, type)) carved->subCode = kHitFailed;
    }
  }
  // Everything the normal organisation finds, the videos among the carved files, cut again with
  // what the parsed volumes say of where files lie.
  HandFoundInfo(state, out);
  if (state && state->load() == kScanStopRequested) {
    FreeResultVolumes(out);
    return 0;
  }
  const std::vector<RebuiltVideo> videos =
      rebuild.FirstPass().empty() ? std::vector<RebuiltVideo>{} : rebuild.WithFiles(CollectFileSystemFiles(out));
  AddVideoRecords(VideoFileVolumeOf(out), videos);
  return 1;
}

VolumeRecord& VideoFileVolumeOf(VolumeList& volumes) {
  size_t carved = volumes.size();
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].fsKind == kFsKindCarved) carved = i;
  }
  if (carved == volumes.size()) volumes.push_back(NewVideoFileVolume());
  VolumeRecord& volume = volumes[carved];
  volume.name = GetLangText(u"VideoFile");
  volume.label = volume.name;
  return volume;
}
