#include "Carve/Video/MtsReassembly.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Video/MtsFragmentScan.h"
#include "Carve/Video/VideoReassembly.h"
#include "FoundFiles/RecordBuild.h"

namespace {

constexpr uint16_t kTagMtsPieces = 74;
constexpr uint16_t kTagMtsName = 106;
constexpr size_t kNone = ~size_t{0};
constexpr int kVideoPid = 1;  // 0x1011 in the PID table

using Counters = std::array<int32_t, 4>;

// Counters as the join reads them: anything but 0..15 (a damaged saved scan) counts as not seen.
Counters Clean(const std::array<int32_t, 4>& c) {
  Counters out;
  for (size_t i = 0; i < 4; ++i) out[i] = c[i] >= 0 && c[i] <= 15 ? c[i] : -1;
  return out;
}

// Whether `after` (first counters of what follows) goes on from `before` (last counters of what
// comes first): every PID seen on both sides one up, the video PID and at least one more among them.
bool Continues(const Counters& before, const Counters& after) {
  int compared = 0;
  bool video = false;
  for (size_t i = 0; i < 4; ++i) {
    if (before[i] < 0 || after[i] < 0) continue;
    if (after[i] != ((before[i] + 1) & 0x0F)) return false;
    ++compared;
    video = video || i == kVideoPid;
  }
  return video && compared >= 2;
}

uint32_t Key(int32_t a, int32_t b, int32_t c) {
  return static_cast<uint32_t>((a + 1) + 17 * ((b + 1) + 17 * (c + 1)));
}

// Runs by one side's counters of the PIDs 0x0000, 0x1011 and 0x1100, in list order.
class CounterIndex {
 public:
  void Add(const Counters& c, size_t index) { buckets_[Key(c[0], c[1], c[2])].push_back(index); }

  // The earliest unused run whose indexed counters may match `want` (a value wanted per PID, -1
  // for any) and that `fits`.
  template <typename Fits>
  size_t Earliest(const Counters& want, const std::vector<uint8_t>& used, Fits fits) {
    if (want[kVideoPid] < 0) return kNone;
    size_t best = kNone;
    auto options = [](int32_t w, std::array<int32_t, 17>& out) {
      if (w < 0) {
        for (int32_t v = -1; v < 16; ++v) out[static_cast<size_t>(v + 1)] = v;
        return size_t{17};
      }
      out[0] = w;
      out[1] = -1;
      return size_t{2};
    };
    std::array<int32_t, 17> first{}, third{};
    const size_t nFirst = options(want[0], first), nThird = options(want[2], third);
    for (size_t i = 0; i < nFirst; ++i) {
      for (size_t k = 0; k < nThird; ++k) {
        const auto it = buckets_.find(Key(first[i], want[kVideoPid], third[k]));
        if (it == buckets_.end()) continue;
        std::vector<size_t>& bucket = it->second;
        // Used runs at the front are dropped for good; the bucket is in list order.
        size_t drop = 0;
        while (drop < bucket.size() && used[bucket[drop]]) ++drop;
        if (drop) bucket.erase(bucket.begin(), bucket.begin() + static_cast<ptrdiff_t>(drop));
        for (const size_t index : bucket) {
          if (index >= best) break;
          if (!used[index] && fits(index)) {
            best = index;
            break;
          }
        }
      }
    }
    return best;
  }

 private:
  std::unordered_map<uint32_t, std::vector<size_t>> buckets_;
};

// Where a run's packets end: the device byte of the packet that ended it. UINT64_MAX for an item
// whose length does not fit its sectors (a damaged saved scan).
uint64_t RunEndByte(const MtsFragmentItem& f) {
  if (f.startSector > UINT64_MAX / 512 || f.length > UINT64_MAX - f.startSector * 512) return UINT64_MAX;
  const uint64_t end = f.startSector * 512 + f.length;
  const uint64_t rest = f.length % 512;
  if (f.endSector != f.startSector + f.length / 512 + (rest >= 320 ? 1 : 0)) return UINT64_MAX;
  return end;
}

// Files are cut on whole sectors. A run ends at the first packet that does not go on; when a
// sector boundary lies behind the header of the last good packet, the stream may have left the
// file there and the packet's tail may be another file's. Its distance back from the run's end;
// 0 when no sector boundary lies there.
uint64_t CrossedBoundary(uint64_t end) {
  const uint64_t rest = end % 512;
  return rest != 0 && rest <= kMtsPacketBytes - 8 ? rest : 0;
}

// Whether the cut between two runs of a chain is settled: the first run's packets broke off just
// past a sector boundary (or on one), the next run's first packet sits as far into its first
// sector as the broken packet's tail needs, and its arrival time follows the broken packet's as
// the next packet's would, so the stream goes on across the cut packet by packet. Clips recorded
// at once share their packet grid and PIDs and their counters meet by chance; where the true
// continuation is gone, the arrival times alone may tell that another clip follows.
bool CutSettled(const MtsFragmentItem& before, const MtsFragmentItem& after) {
  const uint64_t end = RunEndByte(before);
  if (end == UINT64_MAX || after.state == 1) return false;
  const uint64_t rest = end % 512;
  return (rest == 0 || CrossedBoundary(end) != 0) && after.packetOffset == rest && MtsArrivalsGoOn(before, after);
}

// Whether a chain of `size` bytes holds its recording to the end: from the tables that open it, in
// whole aligned units, to the null packets that fill its last unit after each of its streams ended
// a PES packet, in a stream without null packets before them. A chain short of that stops before
// its end, its other bytes gone or lying where nothing joins them to it: it is not the whole file.
// Streams end a PES packet together on many a unit boundary inside a recording; null packets there
// come only in a stream that writes them anywhere, whose end cannot be told, and which is marked.
bool ReachesItsEnd(const std::vector<const MtsFragmentItem*>& chain, uint64_t size) {
  if (chain.empty() || chain.front()->state != 1 || size % kMtsAlignedUnitBytes != 0) return false;
  if ((chain.back()->flags & kMtsRunPaddedEnd) == 0) return false;
  return std::all_of(chain.begin(), chain.end() - 1,
                     [](const MtsFragmentItem* f) { return (f->flags & kMtsRunNoNulls) != 0; });
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

std::vector<std::vector<size_t>> ChainMtsFragments(const std::vector<MtsFragmentItem>& list) {
  const size_t n = list.size();
  std::vector<Counters> firsts(n), lasts(n);
  std::vector<uint8_t> used(n, 0);
  CounterIndex byFirst, byLast;
  std::vector<size_t> zeroStarts;  // runs whose counters of 0x0000, 0x1011 and 0x1100 open at 0
  for (size_t i = 0; i < n; ++i) {
    firsts[i] = Clean(list[i].firstCounters);
    lasts[i] = Clean(list[i].lastCounters);
    byFirst.Add(firsts[i], i);
    byLast.Add(lasts[i], i);
    if (firsts[i][0] == 0 && firsts[i][1] == 0 && firsts[i][2] == 0) zeroStarts.push_back(i);
  }
  const auto isStart = [&](size_t i) { return list[i].state == 1; };

  std::vector<std::vector<size_t>> chains;
  size_t nextAny = 0, nextZero = 0;
  for (;;) {
    while (nextZero < zeroStarts.size() && used[zeroStarts[nextZero]]) ++nextZero;
    while (nextAny < n && used[nextAny]) ++nextAny;
    if (nextAny == n) break;
    const size_t head = nextZero < zeroStarts.size() ? zeroStarts[nextZero] : nextAny;
    used[head] = 1;
    std::vector<size_t> front{head}, back;  // front in reverse play order
    Counters chainFirst = firsts[head], chainLast = lasts[head];
    for (;;) {
      const size_t first = front.back(), last = back.empty() ? head : back.back();
      Counters wantBefore, wantAfter;
      for (size_t i = 0; i < 4; ++i) {
        wantBefore[i] = chainFirst[i] < 0 ? -1 : (chainFirst[i] + 15) & 0x0F;
        wantAfter[i] = chainLast[i] < 0 ? -1 : (chainLast[i] + 1) & 0x0F;
      }
      // Runs whose counters go on are taken first where the cut between them is settled too:
      // recordings written at once share their PIDs, and their counters meet by chance.
      size_t before = kNone, after = kNone;
      for (const bool settled : {true, false}) {
        if (!isStart(first)) {
          before = byLast.Earliest(wantBefore, used, [&](size_t i) {
            return Continues(lasts[i], chainFirst) && (!settled || CutSettled(list[i], list[first]));
          });
        }
        after = byFirst.Earliest(wantAfter, used, [&](size_t i) {
          return !isStart(i) && Continues(chainLast, firsts[i]) && (!settled || CutSettled(list[last], list[i]));
        });
        if (before != kNone || after != kNone) break;
      }
      if (before == kNone && after == kNone) break;
      if (before != kNone && (after == kNone || before <= after)) {
        used[before] = 1;
        front.push_back(before);
        for (size_t i = 0; i < 4; ++i)
          if (firsts[before][i] >= 0) chainFirst[i] = firsts[before][i];
      } else {
        used[after] = 1;
        back.push_back(after);
        for (size_t i = 0; i < 4; ++i)
          if (lasts[after][i] >= 0) chainLast[i] = lasts[after][i];
      }
    }
    std::vector<size_t> chain(front.rbegin(), front.rend());
    chain.insert(chain.end(), back.begin(), back.end());
    chains.push_back(std::move(chain));
  }
  return chains;
}

bool MakeMtsRecord(const std::vector<const MtsFragmentItem*>& chain, FileRecord& out) {
  if (chain.empty() || chain.front()->packetOffset >= 512) return false;
  std::vector<VideoPiece> pieces;
  uint64_t sectors = 0;
  for (const MtsFragmentItem* f : chain) {
    if (f->endSector <= f->startSector) return false;
    const uint64_t count = f->endSector - f->startSector;
    if (count > (UINT64_MAX / 512 - sectors)) return false;
    sectors += count;
    pieces.push_back(VideoPiece{f->startSector, count});
  }
  // The video ends with its last packet, not with the sector the end was rounded to: rounded down
  // it would lose the packet's bytes in that sector, rounded up it would show what follows them.
  bool guessed = false;
  uint64_t tail = 0;  // bytes of the last piece's sectors after the last packet
  const MtsFragmentItem& last = *chain.back();
  const uint64_t end = RunEndByte(last);
  if (end == UINT64_MAX) {
    guessed = true;
  } else {
    const uint64_t lastSectors = (end + 511) / 512 - last.startSector;
    sectors = sectors - pieces.back().sectorCount + lastSectors;
    pieces.back().sectorCount = lastSectors;
    tail = lastSectors * 512 - (end - last.startSector * 512);
    guessed = CrossedBoundary(end) != 0;
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) guessed = guessed || !CutSettled(*chain[i], *chain[i + 1]);
  for (const MtsFragmentItem* f : chain) guessed = guessed || !MtsRunSettled(*f);
  if (sectors * 512 < uint64_t{chain.front()->packetOffset} + tail + 1) return false;
  const uint64_t size = sectors * 512 - chain.front()->packetOffset - tail;
  // A file that stops before its stream's end is not the whole recording either.
  guessed = guessed || !ReachesItsEnd(chain, size);
  FileRecord record;
  record.parent = kMtsVideoTypeId;
  record.typeId = kMtsVideoTypeId;
  SetRecordKind(record, kKindExistingFile);
  record.flags |= kFlagFragmentedVideo;
  // A cut the packets do not settle may have taken another stream's bytes; a file cut short is not
  // the recording whole.
  if (guessed) record.flags |= kFlagPlaceGuessed;
  record.size = size;
  // The copier reads the file from this byte of its first sector on.
  record.filesBelow = chain.front()->packetOffset;
  StoreVideoPieces(record, pieces, kTagMtsPieces);
  record.name = CopyNameToHeap(Utf8ToUtf16(Hex(chain.front()->startSector) + ".mts"), kTagMtsName);
  out = record;
  return true;
}

namespace {

struct MadeVideo {
  std::vector<const MtsFragmentItem*> chain;
  FileRecord record;
  bool kept = false;
};

// Device byte of a run's first packet; UINT64_MAX when it does not fit (a damaged saved scan).
uint64_t RunStartByte(const MtsFragmentItem& f) {
  if (f.startSector > (UINT64_MAX - f.packetOffset) / 512) return UINT64_MAX;
  return f.startSector * 512 + f.packetOffset;
}

// A video that stops before its end may have the rest of its clip on the device after the files
// written over the clip since: a run that lies a whole number of packets past the video's end, on
// the grid of its packets, whose first arrival time follows the video's last by as many steps. Such
// a rest becomes a video of its own whatever its size (it too stops short of its clip, so it is
// marked), and a rest after it is looked for in turn.
void KeepRestsOfCutClips(std::vector<MadeVideo>& made) {
  std::multimap<uint64_t, const MtsFragmentItem*> cuts;  // by the device byte where each video's packets end
  auto noteCut = [&](const MadeVideo& m) {
    const uint64_t end = RunEndByte(*m.chain.back());
    if (end != UINT64_MAX && !ReachesItsEnd(m.chain, m.record.size)) cuts.emplace(end, m.chain.back());
  };
  std::vector<std::pair<uint64_t, size_t>> candidates;  // dropped chains by the byte of their first packet
  for (size_t i = 0; i < made.size(); ++i) {
    if (made[i].kept) {
      noteCut(made[i]);
    } else {
      const uint64_t start = RunStartByte(*made[i].chain.front());
      if (start != UINT64_MAX) candidates.emplace_back(start, i);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [start, index] : candidates) {
    const MtsFragmentItem& first = *made[index].chain.front();
    // The nearest ends before the chain first; at most as many as the scan keeps cuts open.
    auto it = cuts.upper_bound(start);
    for (uint32_t looked = 0; it != cuts.begin() && looked < kMtsOpenEnds; ++looked) {
      --it;
      const uint64_t gap = start - it->first;
      if (gap > kMtsRestReach) break;
      if (gap % kMtsPacketBytes == 0 && MtsArrivalsGoOnAfter(*it->second, first, gap / kMtsPacketBytes)) {
        made[index].kept = true;
        break;
      }
    }
    if (made[index].kept) noteCut(made[index]);
  }
}

}  // namespace

uint32_t JoinMtsFragments(const std::vector<MtsFragmentItem>& list, VolumeRecord& volume) {
  std::vector<MadeVideo> made;
  for (const std::vector<size_t>& indexes : ChainMtsFragments(list)) {
    MadeVideo video;
    for (const size_t i : indexes) {
      const MtsFragmentItem& f = list[i];
      video.chain.push_back(&f);
      Trace(Utf8ToUtf16("MTS fragment " + Hex(f.startSector) + "-" + Hex(f.endSector) + " +" +
                        std::to_string(f.packetOffset) + (f.state == 1 ? " start" : "")));
    }
    Trace(u"----");
    if (!MakeMtsRecord(video.chain, video.record)) continue;
    video.kept = video.record.size > kMinMtsVideoBytes || video.chain.front()->state == 1;
    made.push_back(std::move(video));
  }
  KeepRestsOfCutClips(made);
  uint32_t added = 0;
  for (MadeVideo& video : made) {
    FileRecord& record = video.record;
    if (video.kept) {
      EnsureTypeFolder(volume, kMtsVideoTypeId);
      if (AddRecord(volume, record, true) != 0) {
        ++added;
        continue;
      }
    }
    FreeMem(record.name);
    FreeMem(record.extra);
  }
  return added;
}

uint32_t ReassemMts(ScanState* state, VolumeList& out) {
  SetProgressTexts(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), u"");
  std::vector<ScanHit> hits;
  CollectHits(hits, false, false);
  std::vector<MtsFragmentItem> list;
  for (const ScanHit& hit : hits) {
    // A loaded scan may hold hits of other kinds; only the runs carry a fragment item.
    if ((hit.type != kHitMtsStart && hit.type != kHitMtsFragment) || !hit.extra ||
        CheckedBlockSize(hit.extra) < sizeof(MtsFragmentItem))
      continue;
    list.push_back(*static_cast<const MtsFragmentItem*>(hit.extra));
  }
  // Everything the normal organisation finds, the videos among the carved files.
  HandFoundInfo(state, out);
  if (state && state->load() == kScanStopRequested) {
    FreeResultVolumes(out);
    return 0;
  }
  VolumeRecord& volume = VideoFileVolumeOf(out);
  JoinMtsFragments(list, volume);
  return 1;
}
