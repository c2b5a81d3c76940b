#include "Carve/Video/VideoReassembly.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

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

bool IsKey16() { return GetSoftCfgKeyNumber() % 100 == 16; }

uint64_t CeilSectors(uint64_t bytes) { return bytes / 512 + (bytes % 512 != 0 ? 1 : 0); }

// ---- Reading through the pieces ----

struct PieceMap {
  const std::vector<VideoPiece>* pieces = nullptr;
  uint64_t openStart = 0;  // sector of the open last piece, which begins at file offset openAt
  uint64_t openAt = 0;

  bool Read(const DeviceReader& read, uint64_t x, uint8_t* out, uint32_t n) const {
    while (n) {
      uint64_t device = 0;
      uint64_t room = 0;
      uint64_t at = 0;
      bool found = false;
      for (const VideoPiece& piece : *pieces) {
        const uint64_t bytes = piece.sectorCount * 512;
        if (x >= at && x - at < bytes) {
          device = piece.startSector * 512 + (x - at);
          room = bytes - (x - at);
          found = true;
          break;
        }
        at += bytes;
      }
      if (!found) {
        if (x < openAt) return false;
        device = openStart * 512 + (x - openAt);
        room = n;
      }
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

// The earliest file offset in (low, high] at which both runs stand on the grid; nullopt when none.
std::optional<uint64_t> GridCut(uint64_t offOld, uint64_t offNew, uint64_t low, uint64_t high, const ClusterGrid& g,
                                uint32_t& candidates) {
  candidates = 0;
  const uint64_t cl = g.clusterBytes;
  const uint64_t first = low + 1;
  const uint64_t misalign = (offOld + first - g.heapByte) & (cl - 1);
  uint64_t c = first + ((cl - misalign) & (cl - 1));
  std::optional<uint64_t> earliest;
  for (; c <= high && c >= first; c += cl) {
    if (((offNew + c - g.heapByte) & (cl - 1)) != 0) continue;
    ++candidates;
    if (!earliest) earliest = c;
  }
  return earliest;
}

// A cut in (low, high] that puts a position of `at` at the edge of a run standing at `base`, with
// both runs on the grid; nullopt when none does. base + c is the device byte of file offset c in
// the run: a run that lies before its file offset has a base below 0 (taken modulo 2^64).
std::optional<uint64_t> CutAtEvidence(const std::vector<uint64_t>& at, uint64_t skip, uint64_t base, uint64_t offOld,
                                      uint64_t offNew, uint64_t low, uint64_t high, const ClusterGrid& g) {
  const uint64_t from = base + low + 1, to = base + high;
  if (to < from) return std::nullopt;  // the run would wrap around the device
  const uint64_t cl = g.clusterBytes;
  for (auto x = std::lower_bound(at.begin(), at.end(), from); x != at.end() && *x <= to; ++x) {
    const uint64_t c = *x - base;
    if (*x == skip || ((offOld + c - g.heapByte) & (cl - 1)) != 0 || ((offNew + c - g.heapByte) & (cl - 1)) != 0)
      continue;
    return c;
  }
  return std::nullopt;
}

std::optional<uint64_t> ChooseCut(uint64_t offOld, uint64_t offNew, uint64_t low, uint64_t high,
                                  const ClusterGrid& grid, const CutEvidence& evidence) {
  uint32_t candidates = 0;
  ClusterGrid used = grid;
  std::optional<uint64_t> cut = GridCut(offOld, offNew, low, high, used, candidates);
  if (!cut && grid.clusterBytes != 512) {
    used = ClusterGrid{};
    cut = GridCut(offOld, offNew, low, high, used, candidates);
  }
  if (candidates > 1) {
    // The samples leave the cut open: the old run ending where another file begins, else the
    // new one beginning where another video ended, settles it.
    if (auto c = CutAtEvidence(evidence.starts, UINT64_MAX, offOld, offOld, offNew, low, high, used)) return c;
    if (auto c = CutAtEvidence(evidence.ends, evidence.ownEnd, offNew, offOld, offNew, low, high, used)) return c;
  }
  if (candidates != 1) {
    char text[128];
    std::snprintf(text, sizeof text, "Video cut in (0x%llx, 0x%llx]: %u candidates", static_cast<unsigned long long>(low),
                  static_cast<unsigned long long>(high), candidates);
    Trace(Utf8ToUtf16(text));
  }
  return cut;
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

// ---- Pieces ----

bool BuildVideoFragments(const VideoLayout& layout, const std::vector<uint64_t>& p, const std::vector<uint64_t>& r,
                         const std::vector<uint8_t>& matched, const ClusterGrid& grid, uint64_t deviceSectors,
                         const DeviceReader& read, VideoPieces& out, const CutEvidence& evidence) {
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
    }
  } else if (off[0] / 512 != layout.ftypStart) {
    if (!AddPiece(pieces, layout.ftypStart, layout.ftypStart + 8, deviceSectors)) return false;
    cur = (off[0] + 4096) / 512;
  }

  // Runs: sample j was found in another run than sample j - 1. The last sample still in the old
  // run is found by its NAL header there; the run ends on the grid between its start and the next.
  size_t runStart = 0;
  for (size_t j = 1; j < n; ++j) {
    if (off[j] == off[j - 1]) continue;
    const uint64_t oldOff = off[j - 1], newOff = off[j];
    size_t last = runStart;
    for (size_t k = runStart; k < j; ++k) {
      if (matched[k]) last = k;
    }
    while (last + 1 < j && p[last + 2] > p[last + 1] && NalAt(read, oldOff + p[last + 1], p[last + 2] - p[last + 1]))
      ++last;
    if (p[last + 1] <= p[last]) return false;
    const std::optional<uint64_t> cut = ChooseCut(oldOff, newOff, p[last], p[last + 1], grid, evidence);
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
      const std::optional<uint64_t> cut = ChooseCut(lastOff, moovOff, p[n - 1], moovAt, grid, evidence);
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

bool FindHeaderAndMdat(const VideoHits& hits, const ScanHit& moov, uint64_t p0, uint64_t r0,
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
    // ftyp, fillers, mdat from where the first sample puts the file's start; the moov after the data.
    const uint64_t fileStart = r0 - p0;
    if (r0 >= p0 && fileStart % 512 == 0) {
      for (const ScanHit& f : hits.ftyps) {
        if (f.start != fileStart / 512) continue;
        const uint64_t end = HeadEnd(read, f, UINT64_MAX);
        for (const ScanHit& m : hits.mdats) {
          if (MdatOf(m).position == end) {
            h = &f;
            d = &m;
            break;
          }
        }
        break;
      }
    }
    if (!d) {
      char text[64];
      std::snprintf(text, sizeof text, "Computer Mdat lba: 0x%llx", static_cast<unsigned long long>(fileStart / 512));
      Trace(Utf8ToUtf16(text));
      const std::vector<uint64_t>* samples = SamplesOf(moov);
      const uint64_t lastSample = samples && !samples->empty() ? samples->back() : 0;
      uint64_t best = 0x1000000;
      for (const ScanHit& m : hits.mdats) {
        const uint64_t size = MdatOf(m).size;
        const uint64_t at = MdatOf(m).position;
        if (size <= lastSample || size - lastSample >= best) continue;
        for (const ScanHit& f : hits.ftyps) {
          if (f.start * 512 > at || at - f.start * 512 > kFillerReach || HeadEnd(read, f, at) != at) continue;
          best = size - lastSample;
          h = &f;
          d = &m;
        }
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

}  // namespace

std::vector<RebuiltVideo> RebuildVideosFromHits() {
  std::vector<RebuiltVideo> videos;
  VideoHits hits;
  SplitVideoHits(hits);
  if (hits.v203.empty() && hits.v204.empty() && hits.v205.empty() && hits.v206.empty()) return videos;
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

  const VolumeRecord scanned = ScannedDevice();
  OwnedDiskHandle handle;
  const bool open = OpenVolumeDevice(scanned, handle.Get());
  const uint64_t deviceSectors =
      scanned.diskSectors ? scanned.diskSectors : scanned.startSector + scanned.sectorCount;
  const ClusterGrid grid = open ? ReadRangeGrid(handle.Get(), scanned.startSector) : ClusterGrid{};
  std::vector<uint8_t> sectors;
  const DeviceReader read = [&](uint64_t position, uint8_t* out, uint32_t n) {
    if (!open || n == 0) return false;
    const uint64_t first = position / 512;
    const uint64_t count = CeilSectors(position % 512 + n);
    if (count > 0x10000 || first >= deviceSectors || count > deviceSectors - first) return false;
    sectors.resize(static_cast<size_t>(count * 512));
    if (!ReadSectors(handle.Get(), sectors.data(), first, static_cast<uint32_t>(count))) return false;
    std::memcpy(out, sectors.data() + position % 512, n);
    return true;
  };

  // Every moov is matched first; its runs are cut once the ends of all the videos are known.
  struct Matched {
    std::vector<uint64_t> r;
    std::vector<uint8_t> matched;
    const std::vector<uint64_t>* p = nullptr;
    VideoLayout layout;
    uint32_t creation = 0;
    uint64_t end = UINT64_MAX;
  };
  std::vector<Matched> found;
  CutEvidence evidence;
  for (const ScanHit& ftyp : hits.ftyps) evidence.starts.push_back(ftyp.start * 512);
  std::sort(evidence.starts.begin(), evidence.starts.end());
  for (size_t index = 0; index < hits.moovs.size(); ++index) {
    const ScanHit& moov = hits.moovs[index];
    const auto* record = static_cast<const MoovRecord*>(moov.extra);
    const std::vector<uint64_t>* samples = SamplesOf(moov);
    progress.units.done = static_cast<uint32_t>(index);
    PostProgressBlock(progress);
    if (!record || !samples || samples->empty()) continue;
    Matched m;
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
    if (!FindHeaderAndMdat(hits, moov, p[0], m.r[0], read, m.layout)) continue;
    // Where the video ends does not hang on its cuts: its last run ends as far past the run's
    // start as the file is long past the run's first byte.
    VideoPieces built;
    if (!BuildVideoFragments(m.layout, p, m.r, m.matched, grid, deviceSectors, read, built, evidence)) continue;
    const VideoPiece& last = built.pieces.back();
    const uint64_t end = (last.startSector + last.sectorCount) * 512;
    const uint64_t cl = grid.clusterBytes;
    m.end = end >= grid.heapByte ? end + ((cl - (end - grid.heapByte) % cl) % cl) : end;
    m.p = samples;
    m.creation = record->creation;
    found.push_back(std::move(m));
  }
  for (const Matched& m : found) evidence.ends.push_back(m.end);
  std::sort(evidence.ends.begin(), evidence.ends.end());
  for (const Matched& m : found) {
    evidence.ownEnd = m.end;
    RebuiltVideo video;
    if (!BuildVideoFragments(m.layout, *m.p, m.r, m.matched, grid, deviceSectors, read, video.built, evidence)) continue;
    video.creation = m.creation;
    videos.push_back(std::move(video));
  }
  return videos;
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
  const std::vector<RebuiltVideo> videos = RebuildVideosFromHits();
  // A rebuilt video stands in for the MP4-family file carved from its first sector: that one is
  // the same file read as one run, which a video in pieces is not.
  for (const RebuiltVideo& video : videos) {
    for (const uint32_t type : kIsoMediaTypes) {
      if (ScanHit* carved = FindTableHit(video.built.pieces.front().startSector, type)) carved->subCode = kHitFailed;
    }
  }
  // Everything the normal organisation finds, the videos among the carved files.
  HandFoundInfo(state, out);
  if (state && state->load() == kScanStopRequested) {
    FreeResultVolumes(out);
    return 0;
  }
  size_t carved = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].fsKind == kFsKindCarved) carved = i;
  }
  if (carved == out.size()) out.push_back(NewVideoFileVolume());
  VolumeRecord& volume = out[carved];
  volume.name = GetLangText(u"VideoFile");
  volume.label = volume.name;
  AddVideoRecords(volume, videos);
  return 1;
}
