#include "ParseFileSystem/ParseFat/FatCopies.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

// The second copy is read in pieces of about this many sectors (a whole number of blocks).
constexpr uint32_t kSecondCopyPieceSectors = 2048;
// BPB_ExtFlags of FAT32 (published FAT layout): bit 7 set means only the copy in bits 0-3 is kept.
constexpr uint32_t kFat32ExtFlagsOffset = 40;
// The chain searches of a volume may take together this many steps per cluster and this many more:
// a volume's live chains are disjoint, so walking each once takes at most a step per cluster, and
// the searches of a damaged volume's chains stay far below the allowance.
constexpr uint64_t kChainStepsPerCluster = 8;
constexpr uint64_t kChainStepsBase = uint64_t{1} << 20;
// The clusters whose look the live-chain choice keeps at most (a few MB).
constexpr size_t kMaxClusterLooks = size_t{1} << 18;
// A search heeds the stop word every this many steps.
constexpr uint64_t kChainStepsBetweenStopChecks = 4096;
// The forks one search keeps track of (about 4 MB with their set); a chain forking more often
// keeps the entries of the blocks chosen.
constexpr size_t kMaxChainForks = size_t{1} << 16;
// The places where both copies lead a folder on that the search of a folder's other way tries both
// at; past them it takes the table's.
constexpr uint64_t kMaxFolderBranches = 64;

// The steps a search walked, taken from the volume's allowance however the search ends.
struct ChargeSteps {
  FatChainSearch& search;
  const uint64_t& steps;
  ~ChargeSteps() { search.stepsLeft -= std::min(steps, search.stepsLeft); }
};

// The bad-cluster mark, below which no value above the last cluster is ever written.
uint32_t BadMark(uint32_t entryBits) { return entryBits == 12 ? 0xFF7 : entryBits == 16 ? 0xFFF7 : 0x0FFFFFF7; }

// How much a block of a table reads like a FAT.
struct BlockLook {
  bool headHolds = false;  // the table's first block only
  bool zero = true;        // every entry of clusters 2 and on is free
  uint32_t impossible = 0;
};

// Whether the other copy's block (theirs) is taken over the named copy's (ours): only where ours
// cannot be a FAT there and theirs can. Entries in use count for nothing: a stale copy holds the
// chains of files deleted since, an older one fewer. namedHeadHolds: the named copy's first block
// starts as a FAT's; where it does not (a zeroed or overwritten start), a block of it that is all
// free is taken as wiped too.
bool TakeTheirs(const BlockLook& ours, const BlockLook& theirs, uint32_t block, bool namedHeadHolds,
                bool otherHeadHolds) {
  if (block == 0 && ours.headHolds != theirs.headHolds) return theirs.headHolds;
  if (ours.impossible != theirs.impossible) return theirs.impossible < ours.impossible;
  return !namedHeadHolds && otherHeadHolds && ours.zero && !theirs.zero;
}

// The look of block `block` of a table whose bytes of that block are at `bytes` (blockBytes long,
// or what is left of the table). A link is impossible when it names the value 1, its own cluster,
// a cluster past the volume, or a cluster that neither copy holds in use (inUse): a chain runs
// over clusters in use only. Bytes that are no FAT (an overwritten copy) link at random, and on a
// volume with free space many of their links fall on free clusters.
template <typename InUse>
BlockLook LookAt(const FatGeometry& g, uint8_t media, const uint8_t* bytes, uint64_t length, uint32_t block,
                 const InUse& inUse) {
  BlockLook look;
  const uint64_t perBlock = uint64_t{FatCopyBlockBytes(g.entryBits)} * 8 / g.entryBits;
  const uint64_t first = uint64_t{block} * perBlock;
  if (block == 0) look.headHolds = FatTableHeadHolds(bytes, length, g.entryBits, media);
  const uint64_t last = uint64_t{g.clusterCount} + 1;
  for (uint64_t k = std::max<uint64_t>(first, 2); k < first + perBlock && k <= last; ++k) {
    uint32_t v = 0;
    if (!ReadFatTableEntry(bytes, length, g.entryBits, static_cast<uint32_t>(k - first), v)) break;
    if (v == 0) continue;
    look.zero = false;
    if (v == 1 || v == k || (v > last && v < BadMark(g.entryBits)) || (v <= last && !inUse(v))) ++look.impossible;
  }
  return look;
}

}  // namespace

uint32_t FatCopyBlockBytes(uint32_t entryBits) { return entryBits == 12 ? 3 * kSectorSize : kSectorSize; }

uint8_t* FatCopyDifferences::Block(uint32_t block) {
  const auto at = std::lower_bound(blocks.begin(), blocks.end(), block);
  if (at == blocks.end() || *at != block) return nullptr;
  return bytes.data() + static_cast<size_t>(at - blocks.begin()) * blockBytes;
}

const uint8_t* FatCopyDifferences::Block(uint32_t block) const {
  return const_cast<FatCopyDifferences*>(this)->Block(block);
}

bool FatCopyDifferences::Entry(uint32_t entryBits, uint64_t tableBytes, uint32_t c, uint32_t& value) const {
  if (blockBytes == 0 || entryBits == 0) return false;
  const uint64_t perBlock = uint64_t{blockBytes} * 8 / entryBits;
  const uint64_t block = c / perBlock;
  if (block > UINT32_MAX) return false;
  const uint8_t* bytes = Block(static_cast<uint32_t>(block));
  if (!bytes) return false;
  const uint64_t offset = block * blockBytes;
  if (offset >= tableBytes) return false;
  const uint64_t length = std::min<uint64_t>(blockBytes, tableBytes - offset);
  return ReadFatTableEntry(bytes, length, entryBits, static_cast<uint32_t>(c - block * perBlock), value);
}

bool FatTableHeadHolds(const uint8_t* table, uint64_t bytes, uint32_t entryBits, uint8_t media) {
  uint32_t e0 = 0, e1 = 0;
  if (!ReadFatTableEntry(table, bytes, entryBits, 0, e0) || !ReadFatTableEntry(table, bytes, entryBits, 1, e1)) {
    return false;
  }
  // Entry 1's top bits are flags on FAT16 (bits 15 and 14) and FAT32 (bits 27 and 26): a volume
  // not cleanly put away, or one with errors, clears them.
  switch (entryBits) {
    case 12: return e0 == (0xF00u | media) && e1 >= 0xFF8;
    case 16: return e0 == (0xFF00u | media) && (e1 | 0xC000) >= 0xFFF8;
    case 32: return e0 == (0x0FFFFF00u | media) && (e1 | 0x0C000000) >= 0x0FFFFFF8;
    default: return false;
  }
}

uint32_t ChooseFatBlocks(const FatGeometry& g, uint8_t media, uint8_t* table, uint64_t tableBytes,
                         FatCopyDifferences& other) {
  const uint32_t blockBytes = other.blockBytes;
  // In use in either copy: a swap of blocks between the copies does not change it.
  const auto inUse = [&](uint64_t c) {
    uint32_t v = 0;
    const auto cluster = static_cast<uint32_t>(c);
    if (ReadFatTableEntry(table, tableBytes, g.entryBits, cluster, v) && v != 0) return true;
    return other.Entry(g.entryBits, tableBytes, cluster, v) && v != 0;
  };
  const bool namedHeadHolds = FatTableHeadHolds(table, tableBytes, g.entryBits, media);
  const uint8_t* otherHead = other.Block(0);
  const bool otherHeadHolds =
      otherHead ? FatTableHeadHolds(otherHead, std::min<uint64_t>(blockBytes, tableBytes), g.entryBits, media)
                : namedHeadHolds;
  uint32_t taken = 0;
  for (size_t i = 0; i < other.blocks.size(); ++i) {
    const uint64_t offset = uint64_t{other.blocks[i]} * blockBytes;
    if (offset >= tableBytes) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(blockBytes, tableBytes - offset));
    uint8_t* held = table + offset;
    uint8_t* theirs = other.bytes.data() + i * blockBytes;
    const BlockLook ours = LookAt(g, media, held, length, other.blocks[i], inUse);
    const BlockLook them = LookAt(g, media, theirs, length, other.blocks[i], inUse);
    if (TakeTheirs(ours, them, other.blocks[i], namedHeadHolds, otherHeadHolds)) {
      std::swap_ranges(held, held + length, theirs);
      ++taken;
    }
  }
  return taken;
}

bool ChooseFatChain(const FatGeometry& g, uint8_t* table, uint64_t tableBytes, const FatCopyDifferences& other,
                    uint32_t first, uint64_t wantClusters, uint64_t maxClusters,
                    const std::function<bool(uint32_t)>& isFolderCluster, FatChainSearch& search) {
  if (!FatClusterInRange(g, first)) return false;
  const uint64_t limit = wantClusters != 0 ? wantClusters : maxClusters;
  if (limit == 0) return false;
  // A cluster where the copies differ is a fork: the table's entry is tried first, then the other's.
  struct Fork {
    uint32_t cluster;
    uint64_t depth;    // clusters of the chain up to and with this one
    uint32_t theirs;   // the other copy's entry
    bool tookTheirs;
  };
  std::vector<Fork> forks;
  std::unordered_set<uint32_t> forkClusters;  // a chain that comes back to a fork loops
  // Every fork's second way walks at most the chain's length again; past this the search gives up.
  const uint64_t budget = std::min(4 * limit + 4096, search.stepsLeft);
  uint64_t steps = 0;
  const ChargeSteps charge{search, steps};

  enum class Verdict { kWhole, kGoOn, kBroken };
  // The link from a chain of `depth` clusters to `next`; viaFork: only one copy names it.
  const auto judge = [&](uint32_t next, uint64_t depth, bool viaFork) {
    if (next >= FatEndOfChainMark(g.entryBits)) {
      return wantClusters == 0 || depth == wantClusters ? Verdict::kWhole : Verdict::kBroken;
    }
    if (!FatClusterInRange(g, next) || depth >= limit) return Verdict::kBroken;
    if (wantClusters == 0 && viaFork && !isFolderCluster(next)) return Verdict::kBroken;
    return Verdict::kGoOn;
  };

  uint32_t c = first;
  uint64_t depth = 1;
  for (;;) {
    // Walk on from c until the chain is whole or broken.
    Verdict verdict = Verdict::kBroken;
    for (;;) {
      if (++steps > budget) return false;
      if (steps % kChainStepsBetweenStopChecks == 0 && ParseStopRequested(search.stop)) return false;
      uint32_t ours = 0, theirs = 0;
      if (!ReadFatTableEntry(table, tableBytes, g.entryBits, c, ours)) break;
      // The other copy offers a second way only where its entry could go on or end a chain: a free
      // or impossible entry (a zeroed or overwritten copy) is no way at all.
      const bool fork = other.Entry(g.entryBits, tableBytes, c, theirs) && theirs != ours &&
                        (theirs >= FatEndOfChainMark(g.entryBits) || FatClusterInRange(g, theirs));
      if (fork) {
        if (!forkClusters.insert(c).second) break;
        // Copies that differ all along a long chain would make the list as long as the chain.
        if (forks.size() >= kMaxChainForks) return false;
        forks.push_back({c, depth, theirs, false});
      }
      verdict = judge(ours, depth, fork);
      if (verdict != Verdict::kGoOn) break;
      c = ours;
      ++depth;
    }
    // Back to the last fork whose other way is untried.
    while (verdict != Verdict::kWhole) {
      while (!forks.empty() && forks.back().tookTheirs) {
        forkClusters.erase(forks.back().cluster);
        forks.pop_back();
      }
      if (forks.empty()) return false;
      Fork& fork = forks.back();
      fork.tookTheirs = true;
      depth = fork.depth;
      verdict = judge(fork.theirs, depth, true);
      if (verdict == Verdict::kGoOn) {
        c = fork.theirs;
        ++depth;
        break;
      }
    }
    if (verdict == Verdict::kWhole) break;
  }
  for (const Fork& fork : forks) {
    if (fork.tookTheirs) WriteFatTableEntry(table, tableBytes, g.entryBits, fork.cluster, fork.theirs);
  }
  return true;
}

std::vector<uint32_t> ExtendFolderChain(const FatGeometry& g, const uint8_t* table, uint64_t tableBytes,
                                        const FatCopyDifferences& other, const std::vector<uint32_t>& chain,
                                        uint64_t maxClusters, const std::function<FatFolderClusterLook(uint32_t)>& look,
                                        FatChainSearch& search) {
  if (chain.empty() || chain.size() >= maxClusters) return {};
  uint32_t ours = 0, theirs = 0;
  const uint32_t last = chain.back();
  if (!ReadFatTableEntry(table, tableBytes, g.entryBits, last, ours) ||
      !other.Entry(g.entryBits, tableBytes, last, theirs) || theirs == ours) {
    return {};
  }
  const FatFolderClusterLook lastLook = look(last);
  if (!lastLook.entries || !lastLook.full) return {};

  std::unordered_set<uint32_t> inChain(chain.begin(), chain.end());
  // Every cluster of a way holds folder entries: the longest reads the most.
  std::vector<uint32_t> way, best;
  // Where both copies go on, the other copy's way is tried after the table's.
  struct Branch {
    size_t length;  // of the way before it
    uint32_t next;
  };
  std::vector<Branch> branches;
  uint32_t branched = 0;
  // Each way is at most maxClusters long, and each branch walks one more.
  const uint64_t budget = std::min((kMaxFolderBranches + 1) * maxClusters + 4096, search.stepsLeft);
  uint64_t steps = 0;
  const ChargeSteps charge{search, steps};

  const auto goesOn = [&](uint32_t next) {
    if (!FatClusterInRange(g, next) || inChain.count(next) != 0) return false;
    const FatFolderClusterLook seen = look(next);
    return seen.entries && !seen.opens;
  };
  // Adds a cluster to the way; false when the folder's entries end in it.
  const auto add = [&](uint32_t next) {
    way.push_back(next);
    inChain.insert(next);
    return look(next).full;
  };
  bool cut = false;  // the steps or the stop word ended the search
  for (bool goOn = true;;) {
    while (goOn && chain.size() + way.size() < maxClusters) {
      if (++steps > budget || (steps % kChainStepsBetweenStopChecks == 0 && ParseStopRequested(search.stop))) {
        cut = true;
        break;
      }
      const uint32_t c = way.empty() ? last : way.back();
      if (!ReadFatTableEntry(table, tableBytes, g.entryBits, c, ours)) break;
      const bool fork = other.Entry(g.entryBits, tableBytes, c, theirs) && theirs != ours;
      const bool oursGoesOn = goesOn(ours);
      if (!fork) {
        // Where the copies agree the folder goes where the table says.
        if (!oursGoesOn) break;
        goOn = add(ours);
        continue;
      }
      const bool theirsGoesOn = goesOn(theirs);
      if (!oursGoesOn && !theirsGoesOn) break;
      if (oursGoesOn && theirsGoesOn && branched < kMaxFolderBranches) {
        ++branched;
        branches.push_back({way.size(), theirs});
      }
      goOn = add(oursGoesOn ? ours : theirs);
    }
    if (cut) break;
    if (way.size() > best.size()) best = way;
    if (branches.empty()) break;
    const Branch branch = branches.back();
    branches.pop_back();
    while (way.size() > branch.length) {
      inChain.erase(way.back());
      way.pop_back();
    }
    goOn = add(branch.next);
  }
  if (cut) return {};
  return best;
}

namespace {

// The choices made, by device, volume and the copies' bytes: a few volumes' worth, the oldest
// forgotten first. The device list and a parse may ask from different threads.
struct CachedChoiceKey {
  std::u16string device;
  uint64_t start = 0;
  uint64_t copies = 0;  // HashCopies
  bool operator==(const CachedChoiceKey&) const = default;
};

struct CachedChoice {
  CachedChoiceKey key;
  FatCopyChoice choice;
  std::vector<uint8_t> chosen;  // the table's bytes of each differing block, as chosen
};

// At most this many volumes, and this many bytes of chosen blocks among them.
constexpr size_t kCachedChoices = 8;
constexpr size_t kCachedChoiceBytes = size_t{64} << 20;
std::mutex CachedChoicesLock;
std::deque<CachedChoice> CachedChoices;

// FNV-1a, eight bytes a step, over the table as read and the other copy's differing blocks. A
// product carries no bit downwards, so each step folds the high half into the low: otherwise two
// words differing in their top bit alone would leave the same hash.
uint64_t HashCopies(const uint8_t* table, uint64_t tableBytes, const FatCopyDifferences& other) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto add = [&h](const uint8_t* bytes, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      h = (h ^ word) * 0x100000001b3ull;
      h ^= h >> 32;
    }
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  };
  add(table, static_cast<size_t>(tableBytes));
  add(reinterpret_cast<const uint8_t*>(other.blocks.data()), other.blocks.size() * sizeof(uint32_t));
  add(other.bytes.data(), other.bytes.size());
  return h;
}

bool FindCachedChoice(const CachedChoiceKey& key, FatCopyChoice& choice, std::vector<uint8_t>& chosen) {
  const std::lock_guard<std::mutex> hold(CachedChoicesLock);
  for (const CachedChoice& c : CachedChoices) {
    if (c.key == key) {
      choice = c.choice;
      chosen = c.chosen;
      return true;
    }
  }
  return false;
}

void KeepCachedChoice(const CachedChoiceKey& key, const FatCopyChoice& choice, std::vector<uint8_t> chosen) {
  if (chosen.size() > kCachedChoiceBytes) return;
  const std::lock_guard<std::mutex> hold(CachedChoicesLock);
  size_t bytes = chosen.size();
  for (const CachedChoice& c : CachedChoices) bytes += c.chosen.size();
  while (!CachedChoices.empty() && (CachedChoices.size() >= kCachedChoices || bytes > kCachedChoiceBytes)) {
    bytes -= CachedChoices.front().chosen.size();
    CachedChoices.pop_front();
  }
  CachedChoices.push_back({key, choice, std::move(chosen)});
}

// Reads the second copy beside the first held in `fat` and keeps where they differ. A sector the
// first copy could not give is taken from the second.
void ReadSecondCopy(std::atomic<uint32_t>* stop, const DiskHandle& handle, const FatGeometry& g, uint8_t* fat,
                    uint32_t sectors, const std::vector<bool>& unreadable, FatCopyDifferences& out) {
  out.blockBytes = FatCopyBlockBytes(g.entryBits);
  const uint32_t blockSectors = out.blockBytes / kSectorSize;
  const uint32_t pieceSectors = kSecondCopyPieceSectors / blockSectors * blockSectors;
  const uint64_t fat2 = g.fat1 + g.fatSectors;
  HeapBytes piece = AllocHeapBytes(pieceSectors * kSectorSize, kTagFatCopy);
  std::vector<bool> pieceRead(pieceSectors);
  for (uint32_t at = 0; at < sectors && !ParseStopRequested(stop); at += pieceSectors) {
    const uint32_t count = std::min(pieceSectors, sectors - at);
    uint8_t* mine = fat + static_cast<size_t>(at) * kSectorSize;
    uint8_t* theirs = piece.get();
    if (ReadSectors(handle, theirs, fat2 + at, count)) {
      std::fill(pieceRead.begin(), pieceRead.end(), true);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        pieceRead[i] = ReadSectors(handle, theirs + size_t{i} * kSectorSize, fat2 + at + i, 1);
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* m = mine + size_t{i} * kSectorSize;
      uint8_t* t = theirs + size_t{i} * kSectorSize;
      if (!pieceRead[i]) {
        std::memcpy(t, m, kSectorSize);  // nothing to choose between
      } else if (!unreadable.empty() && unreadable[at + i]) {
        std::memcpy(m, t, kSectorSize);
      }
    }
    for (uint32_t b = 0; b < count; b += blockSectors) {
      const size_t length = size_t{std::min(blockSectors, count - b)} * kSectorSize;
      const uint8_t* m = mine + size_t{b} * kSectorSize;
      const uint8_t* t = theirs + size_t{b} * kSectorSize;
      if (std::memcmp(m, t, length) == 0) continue;
      out.blocks.push_back((at + b) / blockSectors);
      out.bytes.insert(out.bytes.end(), t, t + length);
      out.bytes.resize(out.blocks.size() * size_t{out.blockBytes}, 0);
    }
  }
}

// The clusters of a chain as read from `first`, taking at each cluster whose entry the copies
// differ on the other copy's entry when `theirsFirst`, else the table's: at most `most` clusters,
// and whether it ends there in the end-of-chain mark (a link out of the volume ends it early, not
// whole; a loop never ends in it, and names its clusters again). Each cluster is a step of the
// volume's allowance.
struct ReadChain {
  std::vector<uint32_t> clusters;
  bool endsInMark = false;
  bool forked = false;  // it passed a cluster where the copies differ
};

void WalkChain(const FatGeometry& g, const uint8_t* table, uint64_t tableBytes, const FatCopyDifferences& other,
               uint32_t first, uint64_t most, bool theirsFirst, FatChainSearch& search, ReadChain& chain) {
  chain.clusters.clear();
  chain.endsInMark = chain.forked = false;
  for (uint32_t c = first; FatClusterInRange(g, c) && chain.clusters.size() < most && search.stepsLeft != 0;) {
    --search.stepsLeft;
    chain.clusters.push_back(c);
    uint32_t next = 0, theirs = 0;
    if (!ReadFatTableEntry(table, tableBytes, g.entryBits, c, next)) return;
    if (other.Entry(g.entryBits, tableBytes, c, theirs) && theirs != next) {
      chain.forked = true;
      if (theirsFirst) next = theirs;
    }
    if (next >= FatEndOfChainMark(g.entryBits)) {
      chain.endsInMark = true;
      return;
    }
    c = next;
  }
}

ReadChain WalkChain(const FatGeometry& g, const uint8_t* table, uint64_t tableBytes, const FatCopyDifferences& other,
                    uint32_t first, uint64_t most, bool theirsFirst, FatChainSearch& search) {
  ReadChain chain;
  WalkChain(g, table, tableBytes, other, first, most, theirsFirst, search, chain);
  return chain;
}

// The runs of consecutive clusters a chain is made of.
size_t Pieces(const std::vector<uint32_t>& chain) {
  size_t pieces = chain.empty() ? 0 : 1;
  for (size_t i = 1; i < chain.size(); ++i) pieces += chain[i] != chain[i - 1] + 1;
  return pieces;
}

// Makes the table read `chain`: each cluster's entry the next cluster, the last's the end-of-chain
// mark (kept as it stands when it is one already).
void WriteChain(const FatGeometry& g, uint8_t* table, uint64_t tableBytes, const ReadChain& chain) {
  const uint32_t endMark = FatEndOfChainMark(g.entryBits);
  for (size_t i = 0; i < chain.clusters.size(); ++i) {
    uint32_t now = 0;
    ReadFatTableEntry(table, tableBytes, g.entryBits, chain.clusters[i], now);
    const bool last = i + 1 == chain.clusters.size();
    if (last ? now >= endMark : now == chain.clusters[i + 1]) continue;
    WriteFatTableEntry(table, tableBytes, g.entryBits, chain.clusters[i], last ? endMark | 7 : chain.clusters[i + 1]);
  }
}

// How many live chains claim each cluster: none, one, or more.
class ClusterClaims {
 public:
  // entries: how many entries the table holds (clusters past them are no chain's).
  explicit ClusterClaims(uint64_t entries) : once_(entries, false), twice_(entries, false) {}
  void Claim(const std::vector<uint32_t>& chain) {
    for (uint32_t c : chain) {
      if (c >= once_.size()) continue;
      if (once_[c]) twice_[c] = true;
      once_[c] = true;
    }
  }
  // No cluster of the chain is claimed by another chain; `own` is the chain that claimed for it.
  bool Free(const std::vector<uint32_t>& chain, const std::unordered_set<uint32_t>& own) const {
    for (uint32_t c : chain) {
      if (c >= once_.size()) return false;
      if (own.count(c) != 0 ? twice_[c] : once_[c]) return false;
    }
    return true;
  }
  bool Claimed(uint64_t c) const { return c < once_.size() && once_[c]; }
  bool ClaimedTwice(uint64_t c) const { return c < twice_.size() && twice_[c]; }
  bool AnyClaimedTwice() const { return std::find(twice_.begin(), twice_.end(), true) != twice_.end(); }

 private:
  std::vector<bool> once_, twice_;
};

// A live file found in the walk: its first cluster and how many clusters its size needs.
struct LiveFile {
  uint32_t first;
  uint64_t clusters;
};

// Whether a live directory entry names a file or folder with a first cluster: not deleted, no
// "." or "..", long-name or label entry, in the shape a FAT writer makes and inside the volume.
bool LiveEntryStart(const uint8_t* e, const FatGeometry& g, uint32_t& start) {
  const bool longName = (e[11] & 0x3F) == kFatAttrLongName;
  if (e[0] == kFatDeletedMark || e[0] == '.' || longName || (e[11] & kFatAttrVolumeLabel)) return false;
  if (!IsFatFileEntryShape(e) || !IsFatEntryInsideVolume(e, g)) return false;
  start = FatEntryStartCluster(e, g);
  return FatClusterInRange(g, start);
}

// Whether a folder's cluster begins with a "." or ".." entry: only a folder's first cluster does
// (its "." entry names it, ".." its parent), never a cluster its entries go on in.
bool OpensWithDotEntry(const uint8_t* e) {
  const size_t dots = e[1] == '.' ? 2 : 1;
  return e[0] == '.' && std::all_of(e + dots, e + 11, [](uint8_t b) { return b == ' '; });
}

// Follows the live tree from the root and chooses each live folder's and file's chain: the
// table's (the copy the volume names) wherever it agrees with the tree, the other copy's where
// only that one does. A folder's chain agrees when it ends in the end-of-chain mark and each of its
// clusters holds folder entries; of two such, the longer where the shorter's last cluster is full
// (its entries go on). Where the chain then ends at a full cluster that the other copy leads on
// (ExtendFolderChain), the folder goes on as far as folder clusters lead, and the files whose
// entries only that way reaches are doubtful. No way goes on into a cluster a folder or file of
// the tree starts at: one that begins with a "." entry, or that an entry read so far (or one of
// the folder's own) names as its first. A file's chain agrees when it is exactly as long as
// the file's size and no other live chain claims its clusters, as the table reads them or as the
// other copy does. Where neither agrees, the entries of both are searched for a whole chain;
// where both do and differ, the table's is kept and its first cluster is doubtful, unless the
// named copy is intact and the other is shown not to be the tree's.
//
// The named copy is intact when it alone gives the tree as walked (no block taken from the other,
// no folder's chain switched), every live file's chain whole at its size, no cluster claimed by
// two live chains and none in use that no live chain claims: what a FAT writer leaves. The other
// copy is shown not to be the tree's when, read alone, it does not give some live chain whole at
// its size or gives two live chains a cluster: a stale copy misses or cuts short what was written
// since (an older one has shorter folders), or runs a file's chain on over the first cluster of a
// file written since. A cluster it holds in use that no live chain reads shows nothing: a file
// deleted since (the copy older) or a file being written (the copy newer). Two copies that both
// give the tree whole (one of them changed in a way that keeps it a FAT of this tree) cannot be
// told apart: the files they give differently stay doubtful.
void ChooseLiveChains(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                      const FatGeometry& g, const FatCopyDifferences& other, FatCopyChoice& choice) {
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * kSectorSize;
  const uint64_t maxFolderClusters = std::max<uint64_t>(1, kMaxFatDirBytes / clusterBytes);
  const uint64_t tableBytes = volume.fatCopyBytes;
  uint8_t* table = volume.fatCopy;
  HeapBytes cluster = AllocHeapBytes(static_cast<uint32_t>(clusterBytes), kTagFatDirBuffer);
  // What each cluster looked at holds, read once (a bounded memory: past it, read again). An
  // all-zero cluster holds no entries: a folder never ends in one it was given.
  std::unordered_map<uint32_t, FatFolderClusterLook> looks;
  const auto lookAt = [&](uint32_t c) {
    if (const auto known = looks.find(c); known != looks.end()) return known->second;
    FatFolderClusterLook look;
    if (ReadSectors(handle, cluster.get(), FatClusterSector(g, c), g.sectorsPerCluster) && cluster.get()[0] != 0 &&
        IsPlausibleDirCluster(cluster.get(), static_cast<uint32_t>(clusterBytes))) {
      look.entries = look.full = true;
      look.opens = OpensWithDotEntry(cluster.get());
      for (uint64_t at = 0; at < clusterBytes; at += kFatDirEntrySize) look.full = look.full && cluster.get()[at] != 0;
    }
    if (looks.size() >= kMaxClusterLooks) looks.clear();
    looks.emplace(c, look);
    return look;
  };
  FatChainSearch search{stop, kChainStepsPerCluster * uint64_t{g.clusterCount} + kChainStepsBase};
  // The first clusters of the chains chosen, which are those of every live entry read so far: a
  // chain is searched once, however many entries claim it.
  std::unordered_set<uint32_t> seen;
  if (g.entryBits == 32) seen.insert(g.rootCluster);
  // Calls each(entry, its first cluster) for the live entries held in `clusters`.
  const auto forLiveEntries = [&](const std::vector<uint32_t>& clusters, const auto& each) {
    for (uint32_t c : clusters) {
      if (ParseStopRequested(stop)) return;
      if (!ReadSectors(handle, cluster.get(), FatClusterSector(g, c), g.sectorsPerCluster)) continue;
      for (uint64_t at = 0; at + kFatDirEntrySize <= clusterBytes; at += kFatDirEntrySize) {
        const uint8_t* e = cluster.get() + at;
        if (e[0] == 0x00) break;
        uint32_t start = 0;
        if (LiveEntryStart(e, g, start)) each(e, start);
      }
    }
  };
  // The first clusters the entries of a folder's clusters name.
  const auto namedIn = [&](const std::vector<uint32_t>& clusters) {
    std::unordered_set<uint32_t> named;
    forLiveEntries(clusters, [&](const uint8_t*, uint32_t start) { named.insert(start); });
    return named;
  };
  // Whether a folder's entries may go on in cluster c: it holds folder entries and no folder or
  // file of the tree starts there (`named`: the first clusters the folder's own entries name).
  const auto continues = [&](uint32_t c, const std::unordered_set<uint32_t>& named) {
    const FatFolderClusterLook look = lookAt(c);
    return look.entries && !look.opens && seen.count(c) == 0 && named.count(c) == 0;
  };
  const auto folderAgrees = [&](const ReadChain& chain, const std::unordered_set<uint32_t>& named, bool& full) {
    if (!chain.endsInMark) return false;
    FatFolderClusterLook look;
    for (size_t i = 0; i < chain.clusters.size(); ++i) {
      if (ParseStopRequested(stop)) return false;
      look = lookAt(chain.clusters[i]);
      if (!look.entries || (i != 0 && !continues(chain.clusters[i], named))) return false;
    }
    full = look.full;
    return true;
  };
  // The folders' clusters read here are this walk's own: the walk that lists the volume reads
  // them again, and a volume only counted in (its free space) leaves the process-wide list alone.
  SortedLbaList visited;
  // Another way at a folder's end never leads into a folder read already.
  const auto lookUnread = [&](uint32_t c, const std::unordered_set<uint32_t>& named) {
    if (visited.Test(FatClusterSector(g, c), false)) return FatFolderClusterLook{};
    FatFolderClusterLook look = lookAt(c);
    look.opens = look.opens || seen.count(c) != 0 || named.count(c) != 0;
    return look;
  };
  // The first clusters of the live files whose entries lie in `clusters`.
  const auto doubtEntriesOf = [&](const std::vector<uint32_t>& clusters) {
    forLiveEntries(clusters, [&](const uint8_t* e, uint32_t start) {
      if (!(e[11] & kFatAttrDirectory) && LoadLe32(e + 28) != 0) choice.doubtful.push_back(start);
    });
  };
  const auto chooseFolder = [&](uint32_t first) {
    const ReadChain ours = WalkChain(g, table, tableBytes, other, first, maxFolderClusters, false, search);
    if (!ours.forked) return;
    const ReadChain theirs = WalkChain(g, table, tableBytes, other, first, maxFolderClusters, true, search);
    const std::unordered_set<uint32_t> ourNamed = namedIn(ours.clusters), theirNamed = namedIn(theirs.clusters);
    bool oursFull = false, theirsFull = false;
    const bool oursAgree = folderAgrees(ours, ourNamed, oursFull);
    const bool theirsAgree = folderAgrees(theirs, theirNamed, theirsFull);
    const bool theirsGoesOn = theirs.clusters.size() > ours.clusters.size() &&
                              std::equal(ours.clusters.begin(), ours.clusters.end(), theirs.clusters.begin());
    const bool takeTheirs = theirsAgree && (!oursAgree || (oursFull && theirsGoesOn));
    ReadChain chosen = takeTheirs ? theirs : ours;
    if (!takeTheirs && !oursAgree && !theirsAgree) {
      ChooseFatChain(g, table, tableBytes, other, first, 0, maxFolderClusters,
                     [&](uint32_t c) { return continues(c, ourNamed); }, search);
      WalkChain(g, table, tableBytes, other, first, maxFolderClusters, false, search, chosen);
      if (chosen.clusters != ours.clusters) ++choice.chainsSwitched;
    }
    // An end mark (or a free entry) of one copy where the other goes on does not end a folder
    // whose last cluster is full. The table is asked before the other copy's chain is written
    // into it: where the named copy goes on past that chain's end, that is one of the ways. A
    // way's own entries may name a cluster further on it as their first: it ends before that.
    const std::unordered_set<uint32_t> named =
        takeTheirs ? theirNamed : chosen.clusters == ours.clusters ? ourNamed : namedIn(chosen.clusters);
    std::vector<uint32_t> added =
        ExtendFolderChain(g, table, tableBytes, other, chosen.clusters, maxFolderClusters,
                          [&](uint32_t c) { return lookUnread(c, named); }, search);
    const std::unordered_set<uint32_t> namedOnTheWay = namedIn(added);
    added.erase(std::find_if(added.begin(), added.end(), [&](uint32_t c) { return namedOnTheWay.count(c) != 0; }),
                added.end());
    chosen.clusters.insert(chosen.clusters.end(), added.begin(), added.end());
    if (takeTheirs || !added.empty()) {
      WriteChain(g, table, tableBytes, chosen);
      ++choice.chainsSwitched;
    }
    if (!added.empty()) {
      doubtEntriesOf(added);
      Trace(U16("FAT copies: the folder at cluster " + std::to_string(first) + " goes on over " +
                std::to_string(added.size()) + " clusters where one copy ends it; the files of their entries are marked"));
    }
  };

  std::vector<uint32_t> folders{0};  // 0: the root
  std::vector<uint32_t> folderChains;  // the first clusters of the live folders
  std::vector<LiveFile> files;
  bool claimedTwice = false;  // two live entries name one first cluster
  std::vector<uint64_t> dirLbas;
  // Past the allowance the chains left keep the blocks chosen.
  while (!folders.empty() && search.stepsLeft != 0 && !ParseStopRequested(stop)) {
    const uint32_t folder = folders.back();
    folders.pop_back();
    const uint32_t first = folder != 0 ? folder : g.entryBits == 32 ? g.rootCluster : 0;
    if (first != 0) {
      chooseFolder(first);
      folderChains.push_back(first);
    }
    HeapBytes buffer;
    const uint32_t bytes = ReadFatDirectory(stop, handle, volume, buffer, folder, dirLbas, 0, &visited);
    for (uint32_t at = 0; at + kFatDirEntrySize <= bytes; at += kFatDirEntrySize) {
      if (ParseStopRequested(stop)) return;
      const uint8_t* e = buffer.get() + at;
      if (e[0] == 0x00) break;
      uint32_t start = 0;
      if (!LiveEntryStart(e, g, start)) continue;
      if (e[11] & kFatAttrDirectory) {
        // The folder tree is at most as large as the volume's clusters.
        if (seen.size() > g.clusterCount) continue;
        if (seen.insert(start).second) {
          folders.push_back(start);
        } else {
          claimedTwice = true;
        }
        continue;
      }
      const uint64_t size = LoadLe32(e + 28);
      if (size == 0) continue;
      if (!seen.insert(start).second) {
        claimedTwice = true;
        continue;
      }
      files.push_back({start, (size + clusterBytes - 1) / clusterBytes});
    }
  }
  const bool treeWhole = folders.empty() && !claimedTwice && search.stepsLeft != 0;

  // Which clusters the live chains claim, as the table reads them or as the other copy does; a
  // file whose chain meets no cluster where the copies differ has no choice to make.
  const uint64_t entries = std::min<uint64_t>(uint64_t{g.clusterCount} + 2, tableBytes * 8 / g.entryBits);
  ClusterClaims claims(entries), theirClaims(entries);
  ReadChain walked, tableWalked;  // lists for the many walks
  // Claims every live chain as one copy reads it; true when each file's chain ends in the mark at
  // its size and each folder's in the mark (read through the other copy: as the table's chosen).
  const auto claimAll = [&](bool theirsFirst, ClusterClaims& into, std::vector<LiveFile>* forked) {
    into = ClusterClaims(entries);
    bool whole = true;
    for (uint32_t first : folderChains) {
      WalkChain(g, table, tableBytes, other, first, maxFolderClusters, theirsFirst, search, walked);
      into.Claim(walked.clusters);
      whole = whole && walked.endsInMark;
      if (theirsFirst && whole && walked.forked) {
        WalkChain(g, table, tableBytes, other, first, maxFolderClusters, false, search, tableWalked);
        whole = walked.clusters == tableWalked.clusters;
      }
    }
    for (const LiveFile& f : files) {
      WalkChain(g, table, tableBytes, other, f.first, f.clusters, theirsFirst, search, walked);
      into.Claim(walked.clusters);
      whole = whole && walked.endsInMark && walked.clusters.size() == f.clusters;
      if (forked && walked.forked) forked->push_back(f);
    }
    return whole;
  };
  // The table as a FAT writer leaves it: no cluster claimed twice, and every cluster in use
  // claimed.
  const auto tableFits = [&] {
    const uint32_t bad = BadMark(g.entryBits);
    for (uint64_t k = 2; k < entries; ++k) {
      if (k % kChainStepsBetweenStopChecks == 0 && ParseStopRequested(stop)) return false;
      uint32_t v = 0;
      if (!ReadFatTableEntry(table, tableBytes, g.entryBits, static_cast<uint32_t>(k), v) || claims.ClaimedTwice(k) ||
          (v != 0 && v != bad && !claims.Claimed(k))) {
        return false;
      }
    }
    return true;
  };
  std::vector<LiveFile> forked;
  const bool tableWhole = claimAll(false, claims, &forked);
  const bool theirsGiveTree = claimAll(true, theirClaims, nullptr) && !theirClaims.AnyClaimedTwice();
  if (treeWhole && choice.blocksFromOther == 0 && choice.chainsSwitched == 0 && tableWhole && tableFits() &&
      !theirsGiveTree && search.stepsLeft != 0 && !ParseStopRequested(stop)) {
    choice.namedIntact = true;
    return;
  }
  // Twice: first the files where exactly one chain agrees, then, with the claims of the chains
  // chosen, the rest.
  for (int round = 0; round < 2 && !forked.empty() && search.stepsLeft != 0 && !ParseStopRequested(stop); ++round) {
    if (round == 1) claimAll(false, claims, nullptr);
    std::vector<LiveFile> undecided;
    for (const LiveFile& f : forked) {
      if (search.stepsLeft == 0 || ParseStopRequested(stop)) return;
      const ReadChain ours = WalkChain(g, table, tableBytes, other, f.first, f.clusters + 1, false, search);
      const ReadChain theirs = WalkChain(g, table, tableBytes, other, f.first, f.clusters + 1, true, search);
      if (ours.clusters == theirs.clusters) continue;
      const std::unordered_set<uint32_t> own(ours.clusters.begin(), ours.clusters.end());
      const std::unordered_set<uint32_t> theirOwn(theirs.clusters.begin(), theirs.clusters.end());
      const auto agrees = [&](const ReadChain& chain, const ClusterClaims& in, const std::unordered_set<uint32_t>& by) {
        return chain.endsInMark && chain.clusters.size() == f.clusters && in.Free(chain.clusters, by);
      };
      // The other copy's chain is judged as the table reads the other files and as that copy
      // does: where two files' chains differ alike in it (their tails swapped), each of its chains
      // only fits beside the other's.
      const bool oursAgree = agrees(ours, claims, own);
      const bool theirsAgree = agrees(theirs, claims, own) || agrees(theirs, theirClaims, theirOwn);
      if (oursAgree != theirsAgree) {
        if (theirsAgree) {
          WriteChain(g, table, tableBytes, theirs);
          ++choice.chainsSwitched;
        }
      } else if (round == 0) {
        undecided.push_back(f);
      } else if (oursAgree) {
        // Two whole chains of the same clusters in another order (sectors of a copy swapped, a
        // misdirected write): a writer lays a file's clusters in runs, so the one in fewer pieces
        // is taken; it is sure only when it is the named copy's. Chains of other clusters leave
        // the file's place to a guess.
        std::vector<uint32_t> ourSet = ours.clusters, theirSet = theirs.clusters;
        std::sort(ourSet.begin(), ourSet.end());
        std::sort(theirSet.begin(), theirSet.end());
        const bool sameClusters = ourSet == theirSet;
        const size_t ourPieces = Pieces(ours.clusters), theirPieces = Pieces(theirs.clusters);
        if (sameClusters && theirPieces < ourPieces) {
          WriteChain(g, table, tableBytes, theirs);
          ++choice.chainsSwitched;
        }
        if (!sameClusters || theirPieces <= ourPieces) choice.doubtful.push_back(f.first);
      } else {
        ChooseFatChain(g, table, tableBytes, other, f.first, f.clusters, 0, [](uint32_t) { return true; }, search);
        if (WalkChain(g, table, tableBytes, other, f.first, f.clusters + 1, false, search).clusters != ours.clusters) {
          ++choice.chainsSwitched;
        }
      }
    }
    forked.swap(undecided);
  }
}

}  // namespace

void ChooseVolumeFatCopy(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                         const std::vector<bool>& unreadable, FatCopyChoice* result) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g) || g.numFats < 2 || !volume.fatCopy || g.clusterCount == 0) return;
  const uint32_t sectors = volume.fatCopyBytes / kSectorSize;
  FatCopyDifferences other;
  ReadSecondCopy(stop, handle, g, volume.fatCopy, sectors, unreadable, other);
  if (other.Empty() || ParseStopRequested(stop)) return;
  uint8_t* table = volume.fatCopy;
  const uint64_t tableBytes = volume.fatCopyBytes;
  // On FAT32 with mirroring off the volume names its active copy; the second is the one read by.
  const uint8_t extFlags = volume.bootSector[kFat32ExtFlagsOffset];
  const bool secondActive = g.entryBits == 32 && (extFlags & 0x80) != 0 && (extFlags & 0x0F) == 1;
  const auto blockAt = [&](size_t i, size_t& length) {
    const uint64_t offset = uint64_t{other.blocks[i]} * other.blockBytes;
    length = offset < tableBytes ? static_cast<size_t>(std::min<uint64_t>(other.blockBytes, tableBytes - offset)) : 0;
    return table + (offset < tableBytes ? offset : 0);
  };
  if (secondActive) {
    for (size_t i = 0; i < other.blocks.size(); ++i) {
      size_t length = 0;
      uint8_t* held = blockAt(i, length);
      std::swap_ranges(held, held + length, other.bytes.data() + i * other.blockBytes);
    }
  }
  // The choice is made once for the copies as they stand: the volume's free space on the device
  // list and its parse read the same table without walking its tree twice.
  const CachedChoiceKey key{volume.devicePath, volume.startSector, HashCopies(table, tableBytes, other)};
  FatCopyChoice choice;
  std::vector<uint8_t> chosen;
  const bool chosenBefore = FindCachedChoice(key, choice, chosen) && chosen.size() == other.bytes.size();
  if (chosenBefore) {
    for (size_t i = 0; i < other.blocks.size(); ++i) {
      size_t length = 0;
      uint8_t* held = blockAt(i, length);
      std::memcpy(held, chosen.data() + i * other.blockBytes, length);
    }
  } else {
    const uint8_t media = volume.bootSector[kFatMediaOffset];
    choice.blocksFromOther = ChooseFatBlocks(g, media, table, tableBytes, other);
    ChooseLiveChains(stop, volume, handle, g, other, choice);
    if (ParseStopRequested(stop)) return;
    chosen.resize(other.bytes.size());
    for (size_t i = 0; i < other.blocks.size(); ++i) {
      size_t length = 0;
      const uint8_t* held = blockAt(i, length);
      std::memcpy(chosen.data() + i * other.blockBytes, held, length);
    }
    KeepCachedChoice(key, choice, std::move(chosen));
  }
  Trace(U16("FAT copies of the volume at sector " + std::to_string(volume.startSector) + " differ in " +
            std::to_string(other.blocks.size()) + " blocks: " + std::to_string(choice.blocksFromOther) +
            " taken from the copy not named (" + (secondActive ? "the first" : "the second") + "), " +
            std::to_string(other.blocks.size() - choice.blocksFromOther) + " from the named; " +
            std::to_string(choice.chainsSwitched) + " chains switched, " + std::to_string(choice.doubtful.size()) +
            " files of doubtful chains" + (choice.namedIntact ? "; the named copy intact" : "") +
            (chosenBefore ? " (as chosen before)" : "")));
  if (result) *result = std::move(choice);
}
