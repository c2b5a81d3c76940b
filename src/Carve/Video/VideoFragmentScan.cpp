#include "Carve/Video/VideoFragmentScan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/Threads.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsFragmentScan.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "Carve/Scan/SignatureMatch.h"
#include "Carve/Video/VideoPayload.h"
#include "Carve/Video/VideoReassembly.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"

namespace {

constexpr uint32_t kBlockBytes = kChunkSectors * 512;
constexpr uint32_t kFrameChainBytes = 0x1FFFE00;  // 32 MiB - 512
constexpr uint32_t kChainStartWindow = 0x1000000;  // chains start in the first 16 MiB
constexpr uint32_t kMinUnit = 8192;                // unit lengths lie strictly between these
constexpr uint32_t kMaxUnit = 0x200000;
constexpr uint32_t kMoovCandidateLimit = 0x2000000;
constexpr uint16_t kTagShownName = 366;

bool IsUnitLength(uint32_t l) { return l > kMinUnit && l < kMaxUnit; }

// Whether a length-prefixed H.264 NAL unit that may open an access unit, and so a video sample,
// starts at p (5 bytes are read): a length from 2 bytes to below 2 MiB, then a NAL header with the
// forbidden bit clear whose type opens access units: a delimiter (2 bytes long, as cameras and
// encoders put first in every sample), SEI, a sequence parameter set or a coded slice. Small frames
// and samples that interleave with sound make no chains of long units; these starts find them.
bool OpensAccessUnit(const uint8_t* p) {
  const uint32_t length = LoadBe32(p);
  if (length < 2 || length >= kMaxUnit) return false;
  switch (p[4]) {
    case 0x09:  // access unit delimiter
      return length == 2;
    case 0x06:                                   // SEI
    case 0x27: case 0x47: case 0x67:             // sequence parameter set
    case 0x01: case 0x21: case 0x41: case 0x61:  // coded slice
    case 0x25: case 0x45: case 0x65:             // coded slice of an IDR picture
      return true;
    default:
      return false;
  }
}

// One pass over a block. sectorStart(k) is called at every sector start k, then test(k) for every
// k of that sector whose byte may open a sample or unit start (00, then a byte below 0x20, and not
// four zeros) or is the 'm' of a moov or mdat type ('m' then 'o' or 'd'), in ascending order, up
// to the returned end; the bytes from there on are left to the caller. On random data about one
// offset in 2,000 passes, so the block is read 16 bytes at a time, once, and the exact tests run
// on the few that pass.
template <typename SectorStart, typename Test>
uint32_t ScanCandidateBytes(const uint8_t* data, uint32_t size, SectorStart&& sectorStart, Test&& test) {
  if (size < 1024) return 0;
  const uint32_t end = (size - 19) & ~15u;  // the loads reach 3 bytes past each 16
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i m = _mm_set1_epi8('m'), o = _mm_set1_epi8('o'), d = _mm_set1_epi8('d');
  auto load = [data](uint32_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  for (uint32_t sector = 0; sector < end; sector += 512) {
    sectorStart(sector);
    const uint32_t sectorEnd = std::min(end, sector + 512);
    for (uint32_t k = sector; k < sectorEnd; k += 16) {
      const __m128i v0 = load(k), v1 = load(k + 1);
      const __m128i low1 = _mm_cmpeq_epi8(_mm_min_epu8(v1, below), v1);
      uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, zero), low1)));
      const __m128i od1 = _mm_or_si128(_mm_cmpeq_epi8(v1, o), _mm_cmpeq_epi8(v1, d));
      uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, m), od1)));
      if (zeros) {
        // Offsets inside a run of zeros open nothing: skip them here, or a block of zeros would
        // send every offset to the exact tests.
        const __m128i run = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v1, zero), _mm_cmpeq_epi8(load(k + 2), zero)),
                                          _mm_cmpeq_epi8(load(k + 3), zero));
        bits |= zeros & ~static_cast<uint32_t>(_mm_movemask_epi8(run));
      }
      while (bits) {
        test(k + static_cast<uint32_t>(__builtin_ctz(bits)));
        bits &= bits - 1;
      }
    }
  }
#else
  for (uint32_t k = 0; k < end; ++k) {
    if (k % 512 == 0) sectorStart(k);
    const uint8_t* p = data + k;
    if ((p[0] == 0 && p[1] < 0x20 && (p[1] | p[2] | p[3]) != 0) || (p[0] == 'm' && (p[1] == 'o' || p[1] == 'd')))
      test(k);
  }
#endif
  return end;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i LoadWide(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// ScanCandidateBytes 32 bytes at a time, on processors with AVX2: the same offsets in the same
// order.
template <typename SectorStart, typename Test>
__attribute__((target("avx2"))) uint32_t ScanCandidateBytesAvx2(const uint8_t* data, uint32_t size,
                                                                  SectorStart&& sectorStart, Test&& test) {
  if (size < 1024) return 0;
  const uint32_t end = (size - 35) & ~31u;  // the loads reach 3 bytes past each 32
  const __m256i zero = _mm256_setzero_si256();
  const __m256i below = _mm256_set1_epi8(0x1F);
  const __m256i m = _mm256_set1_epi8('m'), o = _mm256_set1_epi8('o'), d = _mm256_set1_epi8('d');
  for (uint32_t sector = 0; sector < end; sector += 512) {
    sectorStart(sector);
    const uint32_t sectorEnd = std::min(end, sector + 512);
    for (uint32_t k = sector; k < sectorEnd; k += 32) {
      const __m256i v0 = LoadWide(data + k), v1 = LoadWide(data + k + 1);
      const __m256i low1 = _mm256_cmpeq_epi8(_mm256_min_epu8(v1, below), v1);
      uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v0, zero), low1)));
      const __m256i od1 = _mm256_or_si256(_mm256_cmpeq_epi8(v1, o), _mm256_cmpeq_epi8(v1, d));
      uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v0, m), od1)));
      if (zeros) {
        const __m256i run = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(v1, zero), _mm256_cmpeq_epi8(LoadWide(data + k + 2), zero)),
            _mm256_cmpeq_epi8(LoadWide(data + k + 3), zero));
        bits |= zeros & ~static_cast<uint32_t>(_mm256_movemask_epi8(run));
      }
      while (bits) {
        test(k + static_cast<uint32_t>(__builtin_ctz(bits)));
        bits &= bits - 1;
      }
    }
  }
  return end;
}
#endif

bool WideCandidateScanSupported() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}
std::atomic<bool> g_wideCandidateScan{WideCandidateScanSupported()};

// Records of the carved-file volume for the block's parsed moov atoms (the photos of the block are
// carved files of their own).
void ShowVideoHits(const ScanHitList& hits) {
  FoundFileStore* store = GetScanStore();
  if (!store) return;
  for (const ScanHit& hit : hits) {
    if (hit.subCode != kHitSizeKnown || hit.type != kHitMoov || !hit.extra) continue;
    const auto* moov = static_cast<const MoovRecord*>(hit.extra);
    FileRecord record;
    SetRecordKind(record, kKindExistingFile);
    record.location = hit.start;
    record.typeId = kTypeMov;
    if (moov->samples && !moov->samples->arrays.empty() && !moov->samples->arrays[0]->values.empty())
      record.size = moov->samples->arrays[0]->values.back();
    record.created = record.modified = moov->creation;
    record.parent = record.typeId;
    record.name = CopyNameToHeap(MakeVideoName(hit.start, moov->creation), kTagShownName);
    if (AddRecordToRawVolume(*store, record) == 0) FreeMem(record.name);
  }
}

// Where an item's bytes lie inside the data, read in place when they are wholly there (the
// pending list serves frame-chain items from the tail buffer); otherwise as ReadCarveItemBytes
// answers. Null with the result 3 or 6 when they cannot be had yet.
const uint8_t* ViewItemBytes(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector,
                             uint32_t& result) {
  if (data && item.wanted != 0 && item.offset % 512 == 0 && item.start >= firstSector &&
      item.start - firstSector <= length / 512) {
    const uint64_t at = (item.start - firstSector) * 512 + item.offset;
    if (at <= length && length - at >= item.wanted) {
      result = kCarveCopied;
      return data + at;
    }
  }
  static thread_local std::vector<uint8_t> scratch;
  if (item.wanted == 0 || item.wanted > kMaxCarveRead) {
    result = kCarveFailed;
    return nullptr;
  }
  scratch.resize(item.wanted);
  result = ReadCarveItemBytes(scratch.data(), item, data, length, firstSector);
  return result == kCarveCopied ? scratch.data() : nullptr;
}

}  // namespace

VideoScanSwitches ReadVideoScanSwitches() {
  VideoScanSwitches s;
  s.frameChains = GetSoftCfg(u"VideoSampleSize") == u"1";
  s.startCodes = GetSoftCfg(u"VideoSample01") == u"1";
  s.lengthTwo = GetSoftCfg(u"VideoSample02") == u"1";
  s.lengthTwenty = GetSoftCfg(u"VideoSample20") == u"1";
  const int key = GetSoftCfgKeyNumber() % 100;
  s.paddedChains = key == 4 || key == 18;
  return s;
}

// ---- Block scanner ----

void VideoBlockScanner::TestAtom(const uint8_t* p, uint64_t blockFirst, uint64_t o, ScanHitList& hits) {
  const uint32_t w = LoadBe32(p);
  if (w == 0) return;
  const uint32_t type = LoadBe32(p + 4);
  const uint64_t start = blockFirst + o / 512;
  if (o % 512 == 0 && w <= 510 && type == FourCc("ftyp")) {
    ScanHit hit;
    hit.type = kHitFtyp;
    hit.start = start;
    hit.size = w;
    hits.push_back(hit);
  } else if (w < kMoovCandidateLimit && type == FourCc("moov")) {
    CarveItem item;
    item.type = kHitMoov;
    item.start = start;
    item.offset = o % 512;
    ParseFileByType(dispatchData_, dispatchLength_, item, dispatchFirst_);
    if (item.result == kCarveNeedsData) AddPendingItem(item);
    ScanHit hit;
    hit.type = kHitMoov;
    hit.subCode = static_cast<uint8_t>(item.result);
    hit.start = start;
    hit.extra = item.result == kCarveNeedsData ? nullptr : item.extra;
    if (item.result != kCarveSizeKnown && hit.extra) {
      FreeVideoPayload(kHitMoov, hit.extra);
      hit.extra = nullptr;
    }
    hits.push_back(hit);
  } else if (type == FourCc("mdat")) {
    auto* record = new MdatRecord;
    record->position = blockFirst * 512 + o;
    record->size = w == 1 ? LoadBe64(p + 8) : w;
    ScanHit hit;
    hit.type = kHitMdat;
    hit.subCode = kHitSizeKnown;
    hit.start = start;
    hit.extra = record;
    hits.push_back(hit);
  }
}

void VideoBlockScanner::TestTail(const uint8_t* next, ScanHitList& straddling) {
  uint8_t joined[kTail + 16] = {};
  std::memcpy(joined, tail_, kTail);
  if (next) std::memcpy(joined + kTail, next, 16);
  for (uint32_t i = 0; i < kTail; ++i) {
    TestAtom(joined + i, tailBlockFirst_, kBlockBytes - kTail + i, straddling);
  }
  tailValid_ = false;
}

void VideoBlockScanner::FindCandidates(const uint8_t* data, VideoBlockCandidates& out) const {
  out.startCodes.clear();
  out.lengthTwo.clear();
  out.lengthTwenty.clear();
  out.accessUnits.clear();
  out.units.clear();
  out.ftypSectors.clear();
  out.atomOffsets.clear();
  // Sample starts and the starts of length-prefixed units all begin with a zero byte: 00 00 01,
  // u32 words of 2, 32, 36 or 40, and unit lengths (00, then a byte below 0x20).
  const bool units = switches_.frameChains;
  const uint32_t zeroEnd = kBlockBytes - 3;  // every start has its 4 bytes in the block
  const uint32_t unitHeaderEnd = kBlockBytes - 4;  // and a NAL header its fifth
  auto testStart = [&](uint32_t o) {
    const uint8_t* p = data + o;
    if (o < unitHeaderEnd && OpensAccessUnit(p)) out.accessUnits.push_back(o);
    if (p[1] != 0) {
      if (units && IsUnitLength(LoadBe32(p))) out.units.push_back(o);
    } else if (p[2] == 1) {
      if (switches_.startCodes) out.startCodes.push_back(o);
    } else if (p[2] == 0) {
      if (p[3] == 2) {
        if (switches_.lengthTwo) out.lengthTwo.push_back(o);
      } else if ((p[3] == 32 || p[3] == 36 || p[3] == 40) && o % 4 == 0) {
        if (switches_.lengthTwenty) out.lengthTwenty.push_back(o);
      }
    } else if (units && IsUnitLength(LoadBe32(p))) {
      out.units.push_back(o);
    }
  };
  // Atom headers: an ftyp only at sector starts; a moov or mdat anywhere, found by the 'm' of its
  // type four bytes into the atom. Headers that run over the block's end are tested with the next
  // block. The pass notes the atom candidates; they are tested after it.
  const uint32_t atomEnd = kBlockBytes - kTail;
  auto sectorStart = [&](uint32_t o) {
    if (data[o + 4] == 'f') out.ftypSectors.push_back(o);
  };
  auto testCandidate = [&](uint32_t k) {
    if (data[k] == 0) {
      if (k < zeroEnd && data[k + 1] < 0x20) testStart(k);
    } else if (k >= 4 && k - 4 < atomEnd) {
      out.atomOffsets.push_back(k - 4);
    }
  };
#if defined(__x86_64__)
  const uint32_t vectorEnd = g_wideCandidateScan.load(std::memory_order_relaxed)
                                 ? ScanCandidateBytesAvx2(data, kBlockBytes, sectorStart, testCandidate)
                                 : ScanCandidateBytes(data, kBlockBytes, sectorStart, testCandidate);
#else
  const uint32_t vectorEnd = ScanCandidateBytes(data, kBlockBytes, sectorStart, testCandidate);
#endif
  for (uint32_t k = vectorEnd; k < kBlockBytes; ++k) {
    if (k % 512 == 0) sectorStart(k);
    if (data[k] == 0 || data[k] == 'm') testCandidate(k);
  }
}

void VideoBlockScanner::TakeCandidates(const uint8_t* data, uint64_t firstSector, VideoBlockCandidates& c,
                                       ScanHitList& hits, ScanHitList& straddling) {
  dispatchData_ = data;
  dispatchLength_ = kBlockBytes;
  dispatchFirst_ = firstSector;
  if (tailValid_) TestTail(tailBlockFirst_ + kChunkSectors == firstSector ? data : nullptr, straddling);
  if (switches_.frameChains) UnitStartCache()[firstSector].swap(c.units);
  for (const uint32_t o : c.ftypSectors) TestAtom(data + o, firstSector, o, hits);
  for (const uint32_t o : c.atomOffsets) TestAtom(data + o, firstSector, o, hits);
  std::memcpy(tail_, data + kBlockBytes - kTail, kTail);
  tailBlockFirst_ = firstSector;
  tailValid_ = true;

  // The 205 list holds the starts of length-prefixed samples: the access units, and with its switch
  // every length word of 2.
  if (!c.accessUnits.empty()) {
    std::vector<uint64_t> both;
    both.reserve(c.lengthTwo.size() + c.accessUnits.size());
    std::set_union(c.lengthTwo.begin(), c.lengthTwo.end(), c.accessUnits.begin(), c.accessUnits.end(),
                   std::back_inserter(both));
    c.lengthTwo.swap(both);
  }
  const std::pair<uint32_t, std::vector<uint64_t>*> sets[] = {
      {kHitLength20, &c.lengthTwenty}, {kHitLength2, &c.lengthTwo}, {kHitStartCode, &c.startCodes}};
  for (const auto& [type, offsets] : sets) {
    if (offsets->empty()) continue;
    std::unique_ptr<SampleArrayList> list;
    AppendSampleArray(list, MakeCountedArray(*offsets, 1));
    ScanHit hit;
    hit.type = static_cast<uint8_t>(type);
    hit.subCode = kHitSizeKnown;
    hit.start = firstSector;
    hit.extra = list.release();
    hits.push_back(hit);
  }
}

void VideoBlockScanner::FinishRange(ScanHitList& straddling) {
  dispatchData_ = nullptr;
  dispatchLength_ = 0;
  dispatchFirst_ = tailBlockFirst_ + kChunkSectors;
  if (tailValid_) TestTail(nullptr, straddling);
}

// ---- Frame chains ----

namespace {

// Appends the units of the plain chain from p: a unit counts when it and its two successors have
// unit lengths and lie in the buffer (4 bytes of length left at the third). True when the chain
// stopped at the buffer's end rather than at a length that is no unit length.
bool LengthChain(const uint8_t* buf, uint64_t size, uint64_t p, std::vector<uint64_t>& chain) {
  for (;;) {
    if (p + 4 > size) return true;
    const uint32_t l1 = LoadBe32(buf + p);
    if (!IsUnitLength(l1)) return false;
    const uint64_t p2 = p + l1 + 4;
    if (p2 + 4 > size) return true;
    const uint32_t l2 = LoadBe32(buf + p2);
    if (!IsUnitLength(l2)) return false;
    const uint64_t p3 = p2 + l2 + 4;
    if (p3 + 4 > size) return true;
    if (!IsUnitLength(LoadBe32(buf + p3))) return false;
    chain.push_back(p);
    p = p2;
  }
}

uint64_t RoundUp8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// The same for units padded to multiples of 8 bytes.
bool PaddedChain(const uint8_t* buf, uint64_t size, uint64_t p, std::vector<uint64_t>& chain) {
  for (;;) {
    if (p + 4 > size) return true;
    const uint32_t l1 = LoadBe32(buf + p);
    if (!IsUnitLength(l1)) return false;
    const uint64_t p2 = p + RoundUp8(uint64_t{l1} + 4);
    if (p2 + 4 > size) return true;
    const uint32_t l2 = LoadBe32(buf + p2);
    if (!IsUnitLength(l2)) return false;
    const uint64_t p3 = p2 + RoundUp8(uint64_t{l2} + 4);
    if (p3 + 4 > size) return true;
    if (!IsUnitLength(LoadBe32(buf + p3))) return false;
    chain.push_back(p);
    p = RoundUp8(p + l1 + 4);
  }
}

}  // namespace

namespace {

// Offsets in [from, to) whose u32 is a unit length (bytes up to to + 3 are read), ascending.
void CollectUnitStarts(const uint8_t* buffer, uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
  for (uint32_t i = from; i < to; ++i) {
    // A unit length below 2 MiB has a zero first byte and a second byte below 0x20.
    const void* zero = std::memchr(buffer + i, 0, to - i);
    if (!zero) break;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - buffer);
    if (buffer[i + 1] >= 0x20) continue;
    if (buffer[i + 1] == 0 && buffer[i + 2] == 0 && buffer[i + 3] == 0) {
      // A run of zeros: no start lies more than two bytes before its end.
      uint32_t j = i + 4;
      while (j < to && buffer[j] == 0) ++j;
      i = j - 3;  // the loop steps to j - 2
      continue;
    }
    if (IsUnitLength(LoadBe32(buffer + i))) out.push_back(i);
  }
}

// The chains from the candidate starts (ascending, each below 16 MiB with 4 bytes in the buffer).
// `settled` (when given) gets the starts that make no chain whatever follows the buffer's end: their
// chains stopped at a length that is no unit length, short of 5 units. A later item whose window
// holds the same bytes need not try them again.
void ChainsFromStarts(const uint8_t* buffer, uint32_t size, bool padded, const std::vector<uint32_t>& starts,
                      std::vector<std::vector<uint64_t>>& chains, std::vector<uint32_t>* settled = nullptr) {
  // Offsets already in a recorded chain start no second one. Starts come in ascending order and a
  // chain's offsets lie at or after its start, so the offsets flagged so far are kept smallest
  // first and those behind the current start are dropped.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> flagged;
  std::vector<uint64_t> chain;
  const size_t count = starts.size();
  for (size_t n = 0; n < count; ++n) {
    // The words a chain test reads lie far apart in a 32 MiB buffer: ask for them ahead.
    if (n + 64 < count) __builtin_prefetch(buffer + starts[n + 64]);
    if (n + 32 < count) {
      const uint32_t ahead = starts[n + 32];
      if (uint64_t{ahead} + 4 <= size) {
        const uint32_t l = LoadBe32(buffer + ahead);
        if (IsUnitLength(l) && uint64_t{ahead} + l + 8 <= size) __builtin_prefetch(buffer + ahead + l + 4);
      }
    }
    const uint32_t i = starts[n];
    while (!flagged.empty() && flagged.top() < i) flagged.pop();
    if (!flagged.empty() && flagged.top() == i) continue;
    chain.clear();
    bool atEnd = LengthChain(buffer, size, i, chain);
    if (chain.size() < 5 && padded) atEnd = PaddedChain(buffer, size, i, chain) || atEnd;
    if (chain.size() < 5) {
      if (settled && !atEnd) settled->push_back(i);
      continue;
    }
    for (uint64_t offset : chain) {
      if (offset < kChainStartWindow) flagged.push(offset);
    }
    chains.push_back(chain);
  }
}

uint32_t ChainStartEnd(uint32_t size) { return std::min(std::min(size, kChainStartWindow), size - std::min<uint32_t>(size, 3)); }

}  // namespace

std::map<uint64_t, std::vector<uint32_t>>& UnitStartCache() {
  static std::map<uint64_t, std::vector<uint32_t>> cache;
  return cache;
}

void FindFrameChains(const uint8_t* buffer, uint32_t size, bool padded, std::vector<std::vector<uint64_t>>& chains) {
  std::vector<uint32_t> starts;
  CollectUnitStarts(buffer, 0, ChainStartEnd(size), starts);
  ChainsFromStarts(buffer, size, padded, starts, chains);
}

uint32_t ParseFrameChainCandidate(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t result = 0;
  const uint8_t* buffer = ViewItemBytes(item, data, length, firstSector, result);
  if (!buffer) return result;
  std::vector<std::vector<uint64_t>> chains;
  const bool padded = ReadVideoScanSwitches().paddedChains;
  // The scanner noted the unit starts of each block as it went: each offset is tested once, not
  // once for every item whose window holds it. Only the last three offsets of a block, whose
  // words reach into the next block, are tested here.
  const uint32_t end = ChainStartEnd(item.wanted);
  auto& cache = UnitStartCache();
  const auto first = cache.find(item.start);
  const auto second = cache.find(item.start + kChunkSectors);
  if (item.offset == 0 && first != cache.end() && (end <= kBlockBytes - 3 || second != cache.end())) {
    std::vector<uint32_t> starts;
    for (uint32_t o : first->second)
      if (o < end) starts.push_back(o);
    CollectUnitStarts(buffer, std::min(end, kBlockBytes - 3), std::min(end, kBlockBytes), starts);
    if (end > kBlockBytes) {
      for (uint32_t o : second->second)
        if (kBlockBytes + o < end) starts.push_back(kBlockBytes + o);
      CollectUnitStarts(buffer, std::min(end, 2 * kBlockBytes - 3), end, starts);
    }
    std::vector<uint32_t> settled;
    ChainsFromStarts(buffer, item.wanted, padded, starts, chains, &settled);
    if (end > kBlockBytes) {
      // The next block's item reads the same bytes further on: the starts of this block's
      // successor that made no chain here make none there either.
      std::vector<uint32_t>& next = second->second;
      auto from = std::lower_bound(settled.begin(), settled.end(), kBlockBytes);
      size_t kept = 0;
      for (const uint32_t o : next) {
        while (from != settled.end() && *from < kBlockBytes + o) ++from;
        if (from != settled.end() && *from == kBlockBytes + o) continue;
        next[kept++] = o;
      }
      next.resize(kept);
    }
  } else {
    FindFrameChains(buffer, item.wanted, padded, chains);
  }
  std::unique_ptr<SampleArrayList> list;
  for (const auto& chain : chains) AppendSampleArray(list, MakeCountedArray(chain, 5));
  if (!list) return kCarveFailed;
  item.extra = list.release();
  return kCarveSizeKnown;
}

void CutFrameChainItemsAtRangeEnd(uint64_t rangeEnd) {
  for (CarveItem& item : PendingItems) {
    if (item.type != kHitFrameChains || item.start >= rangeEnd || item.offset != 0) continue;
    const uint64_t available = (rangeEnd - item.start) * 512;
    if (available >= item.wanted) continue;
    item.wanted = static_cast<uint32_t>(available);
    item.neededFirst = item.start;
    item.neededLast = rangeEnd - 1;
  }
}

// ---- Names ----

std::u16string GetVideoExtension() {
  const std::u16string name = GetSoftCfg(u"LocalName");
  const size_t at = name.find(u"MP4");
  return at != std::u16string::npos && at > 0 ? u"mp4" : u"mov";
}

std::u16string MakeVideoName(uint64_t startSector, uint32_t t) {
  char text[64];
  if (t == 0) {
    // No recording time: named by where it lies, as carved files are.
    std::snprintf(text, sizeof text, "%llx.", static_cast<unsigned long long>(startSector));
    return std::u16string(text, text + std::strlen(text)) + GetVideoExtension();
  }
  std::snprintf(text, sizeof text, "%04u-%02u-%02u_%02u%02u_%X.", (t >> 26) + 1980, (t >> 22) & 15, (t >> 17) & 31,
                (t >> 12) & 31, (t >> 6) & 63, static_cast<unsigned>(startSector & 0xFFFF));
  return std::u16string(text, text + std::strlen(text)) + GetVideoExtension();
}

// ---- Handler ----

namespace {

// An MTS packet (after its 4-byte time code) of the program association table: sync 47, PID 0 with
// the payload start bit, no adaptation field.
SignatureRowResult MtsRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return (s[0] == 0 || s[0] == 1) && SectorWord(s, 4) == SignatureWord(0x47, 0x40, 0, 0x10)
             ? SignatureFound(type, kTypeMts)
             : kRowNo;
}

SignatureRowResult M2tRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\x47\x48\x10\x11\x00\x00\x01", 7) ? SignatureFound(type, kTypeM2t) : kRowNo;
}

// A file-type box at 4, whatever its size word: its brands name the type.
SignatureRowResult FtypRow(const uint8_t* s, uint8_t& type, uint64_t) {
  if (SectorWord(s, 4) != SignatureWord('f', 't', 'y', 'p')) return kRowNo;
  return SignatureFound(type, IsoMediaTypeOfFtyp(s, 512));
}

}  // namespace

void RegisterVideoCarveCheckers() {
  AddSignatureRow(21, {0x00, 0x01}, MtsRow);
  AddSignatureRow(22, {0x47}, M2tRow);
  AddSignatureRowAt(41, 4, {'f'}, FtypRow);
  for (uint32_t type : {uint32_t{kTypeMov}, uint32_t{kType3gp}, uint32_t{kTypeM4a}, uint32_t{kTypeM4v},
                        uint32_t{kTypeMp4}, kHitMdat}) SetCarveChecker(type, GetMp4FileSize);
  for (uint32_t type : {uint32_t{kTypeMov}, uint32_t{kType3gp}, uint32_t{kTypeM4a}, uint32_t{kTypeM4v},
                        uint32_t{kTypeMp4}}) SetCarvedInnerStartCheck(type, QuickTimeInnerStart);
  SetCarveChecker(kHitMoov, ParseMoovCandidate);
  SetCarveChecker(kHitFrameChains, ParseFrameChainCandidate);
  SetCarveChecker(kHitMtsFragment, ParseMtsRun);  // the MTS editions' scanning item
}

namespace {

// The pass over each block's bytes, on a thread of its own while the handler thread classifies the
// block's sectors: the two take about as long, and the scan takes as long as one of them.
class CandidatePass {
 public:
  explicit CandidatePass(const VideoBlockScanner& scanner) : scanner_(scanner), thread_([this] { Run(); }) {}
  ~CandidatePass() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CandidatePass(const CandidatePass&) = delete;
  CandidatePass& operator=(const CandidatePass&) = delete;

  // The block (not owned) stays readable until Wait has returned.
  void Start(const uint8_t* block) {
    {
      std::lock_guard lock(mutex_);
      block_ = block;
      busy_ = true;
    }
    wake_.notify_all();
  }
  VideoBlockCandidates& Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    return candidates_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || block_ != nullptr; });
      if (quit_) return;
      const uint8_t* block = std::exchange(block_, nullptr);
      lock.unlock();
      scanner_.FindCandidates(block, candidates_);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  const VideoBlockScanner& scanner_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const uint8_t* block_ = nullptr;  // guarded by mutex_
  bool busy_ = false;               // guarded by mutex_
  bool quit_ = false;               // guarded by mutex_
  VideoBlockCandidates candidates_;  // the pass's own until Wait returns
  std::thread thread_;
};

// The MP4/MOV edition's work on each block beside the normal handler's (ScanThreads.h).
class VideoBlockAddOn : public BlockAddOn {
 public:
  explicit VideoBlockAddOn(const VideoScanSwitches& switches) : switches_(switches), scanner_(switches) {}

  void BeginBlock(const ScanBlock& block) override {
    pass_.Start(block.data);
    passing_ = true;
  }

  void HandBlock(const ScanBlock& block) override {
    const uint64_t b = block.firstSector;
    ScanHitList hits, straddling;
    passing_ = false;
    skippedFrom_ = UINT64_MAX;
    scanner_.TakeCandidates(block.data, b, pass_.Wait(), hits, straddling);
    if (switches_.frameChains) {
      CarveItem item;
      item.type = kHitFrameChains;
      item.result = kCarveNeedsData;
      item.start = b;
      item.wanted = kFrameChainBytes;
      item.neededFirst = b;
      item.neededLast = b + 0xFFFF;
      AddPendingItem(item);
      ScanHit hit;
      hit.type = kHitFrameChains;
      hit.subCode = kHitFailed;
      hit.start = b;
      hits.push_back(hit);
    }
    // Hits go into the table before the pending items run, so finished items find theirs.
    if (!straddling.empty() && b >= kChunkSectors && lastFirst_ == b - kChunkSectors) {
      if (!InsertBlockHits(b - kChunkSectors, straddling)) FreeScanHits(straddling);
    } else {
      FreeScanHits(straddling);
    }
    std::sort(hits.begin(), hits.end(), [](const ScanHit& x, const ScanHit& y) { return x.start < y.start; });
    shown_.clear();
    if (InsertBlockHits(b, hits)) {
      shown_.swap(hits);  // copies: the table owns their extra data
    } else {
      FreeScanHits(hits);
    }
    // A frame-chain item is served when the third block after its own arrives.
    auto& units = UnitStartCache();
    while (!units.empty() && units.begin()->first + 3 * uint64_t{kChunkSectors} < b) units.erase(units.begin());
    lastFirst_ = b;
  }

  void ShowBlock(bool showWhileScanning) override {
    if (showWhileScanning) ShowVideoHits(shown_);
    shown_.clear();
  }

  void SkipBlock() override {
    if (passing_) pass_.Wait();  // the block is let go next
    passing_ = false;
    // Headers cut by the block's end are not tested with a block that is not the next one; a save
    // made now leaves that block out, so a resumed scan tests them.
    if (skippedFrom_ == UINT64_MAX) skippedFrom_ = scanner_.WaitingBlock();
    scanner_.Reset();
  }

  uint64_t EarliestUnfinished() const override {
    return skippedFrom_ != UINT64_MAX ? skippedFrom_ : scanner_.WaitingBlock();
  }

  void FinishRange(uint64_t rangeEnd) override {
    ScanHitList straddling;
    scanner_.FinishRange(straddling);
    if (straddling.empty() || lastFirst_ == ~uint64_t{0} || !InsertBlockHits(lastFirst_, straddling))
      FreeScanHits(straddling);
    CutFrameChainItemsAtRangeEnd(rangeEnd);
    skippedFrom_ = UINT64_MAX;
  }

 private:
  VideoScanSwitches switches_;
  VideoBlockScanner scanner_;
  CandidatePass pass_{scanner_};
  bool passing_ = false;  // a pass over the current block was started
  uint64_t lastFirst_ = ~uint64_t{0};
  uint64_t skippedFrom_ = UINT64_MAX;  // the block that waited when blocks were skipped since the last one handled
  ScanHitList shown_;  // the last block's own hits as the table holds them (not owned)
};

}  // namespace

uint32_t VideoFragmentScanHandThread(ScanState* state) {
  ThreadBegin(u"VideoFragmentScanHandThread");
  UnitStartCache().clear();
  {
    VideoBlockAddOn addOn(ReadVideoScanSwitches());
    HandBlocksAndOrganize(state, &addOn, ReassemVideo);
  }
  UnitStartCache().clear();
  ThreadEnd(u"VideoFragmentScanHandThread");
  return 0;
}

bool UseWideCandidateScanForTest(bool wide) {
  const bool applied = !wide || WideCandidateScanSupported();
  if (applied) g_wideCandidateScan.store(wide);
  return applied;
}
