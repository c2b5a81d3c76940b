#include "ParseFileSystem/ParseFat/FatCopies.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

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
// A search heeds the stop word every this many steps.
constexpr uint64_t kChainStepsBetweenStopChecks = 4096;
// The forks one search keeps track of (about 4 MB with their set); a chain forking more often
// keeps the entries of the blocks chosen.
constexpr size_t kMaxChainForks = size_t{1} << 16;

// The bad-cluster mark, below which no value above the last cluster is ever written.
uint32_t BadMark(uint32_t entryBits) { return entryBits == 12 ? 0xFF7 : entryBits == 16 ? 0xFFF7 : 0x0FFFFFF7; }

// How much a block of a table reads like a FAT. Compared field by field, earlier fields first.
struct BlockLook {
  bool headHolds = false;  // the table's first block only
  uint32_t impossible = 0;
  uint32_t inUse = 0;
};

bool Better(const BlockLook& a, const BlockLook& b) {
  if (a.headHolds != b.headHolds) return a.headHolds;
  if (a.impossible != b.impossible) return a.impossible < b.impossible;
  return a.inUse > b.inUse;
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
    ++look.inUse;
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

void ChooseFatBlocks(const FatGeometry& g, uint8_t media, uint8_t* table, uint64_t tableBytes,
                     FatCopyDifferences& other, bool preferOther) {
  const uint32_t blockBytes = other.blockBytes;
  // In use in either copy: a swap of blocks between the copies does not change it.
  const auto inUse = [&](uint64_t c) {
    uint32_t v = 0;
    const auto cluster = static_cast<uint32_t>(c);
    if (ReadFatTableEntry(table, tableBytes, g.entryBits, cluster, v) && v != 0) return true;
    return other.Entry(g.entryBits, tableBytes, cluster, v) && v != 0;
  };
  for (size_t i = 0; i < other.blocks.size(); ++i) {
    const uint64_t offset = uint64_t{other.blocks[i]} * blockBytes;
    if (offset >= tableBytes) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(blockBytes, tableBytes - offset));
    uint8_t* held = table + offset;
    uint8_t* theirs = other.bytes.data() + i * blockBytes;
    const BlockLook ours = LookAt(g, media, held, length, other.blocks[i], inUse);
    const BlockLook them = LookAt(g, media, theirs, length, other.blocks[i], inUse);
    if (Better(them, ours) || (preferOther && !Better(ours, them))) std::swap_ranges(held, held + length, theirs);
  }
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
  // The steps walked are taken from the volume's allowance however the search ends.
  struct Charge {
    FatChainSearch& search;
    const uint64_t& steps;
    ~Charge() { search.stepsLeft -= std::min(steps, search.stepsLeft); }
  } charge{search, steps};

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

namespace {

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

// Follows the live tree from the root and chooses each live folder's and file's chain.
void ChooseLiveChains(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                      const FatGeometry& g, const FatCopyDifferences& other) {
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * kSectorSize;
  const uint64_t maxFolderClusters = std::max<uint64_t>(1, kMaxFatDirBytes / clusterBytes);
  const uint64_t tableBytes = volume.fatCopyBytes;
  HeapBytes cluster = AllocHeapBytes(static_cast<uint32_t>(clusterBytes), kTagFatDirBuffer);
  const auto isFolderCluster = [&](uint32_t c) {
    return ReadSectors(handle, cluster.get(), FatClusterSector(g, c), g.sectorsPerCluster) &&
           IsPlausibleDirCluster(cluster.get(), static_cast<uint32_t>(clusterBytes));
  };
  FatChainSearch search{stop, kChainStepsPerCluster * uint64_t{g.clusterCount} + kChainStepsBase};
  const auto chooseFolder = [&](uint32_t first) {
    ChooseFatChain(g, volume.fatCopy, tableBytes, other, first, 0, maxFolderClusters, isFolderCluster, search);
  };
  std::vector<uint32_t> folders{0};  // 0: the root
  // The first clusters of the chains chosen: a chain is searched once, however many entries claim it.
  std::unordered_set<uint32_t> seen;
  if (g.entryBits == 32) seen.insert(g.rootCluster);
  std::vector<uint64_t> dirLbas;
  // The folders' clusters read here are this walk's own: the walk that lists the volume reads
  // them again, and a volume only counted in (its free space) leaves the process-wide list alone.
  SortedLbaList visited;
  // Past the allowance the chains left keep the blocks chosen.
  while (!folders.empty() && search.stepsLeft != 0 && !ParseStopRequested(stop)) {
    const uint32_t folder = folders.back();
    folders.pop_back();
    if (folder != 0) chooseFolder(folder);
    else if (g.entryBits == 32) chooseFolder(g.rootCluster);
    HeapBytes buffer;
    const uint32_t bytes = ReadFatDirectory(stop, handle, volume, buffer, folder, dirLbas, 0, &visited);
    for (uint32_t at = 0; at + kFatDirEntrySize <= bytes; at += kFatDirEntrySize) {
      if (ParseStopRequested(stop)) return;
      const uint8_t* e = buffer.get() + at;
      if (e[0] == 0x00) break;
      const bool longName = (e[11] & 0x3F) == kFatAttrLongName;
      if (e[0] == kFatDeletedMark || e[0] == '.' || longName || (e[11] & kFatAttrVolumeLabel)) continue;
      if (!IsFatFileEntryShape(e) || !IsFatEntryInsideVolume(e, g)) continue;
      const uint32_t first = FatEntryStartCluster(e, g);
      if (!FatClusterInRange(g, first)) continue;
      if (e[11] & kFatAttrDirectory) {
        // The folder tree is at most as large as the volume's clusters.
        if (seen.size() <= g.clusterCount && seen.insert(first).second) folders.push_back(first);
        continue;
      }
      const uint64_t size = LoadLe32(e + 28);
      if (size == 0 || !seen.insert(first).second) continue;
      const uint64_t clusters = (size + clusterBytes - 1) / clusterBytes;
      ChooseFatChain(g, volume.fatCopy, tableBytes, other, first, clusters, 0, isFolderCluster, search);
    }
  }
}

}  // namespace

void ChooseVolumeFatCopy(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                         const std::vector<bool>& unreadable) {
  FatGeometry g;
  if (!GetFatGeometry(volume, g) || g.numFats < 2 || !volume.fatCopy || g.clusterCount == 0) return;
  const uint32_t sectors = volume.fatCopyBytes / kSectorSize;
  FatCopyDifferences other;
  ReadSecondCopy(stop, handle, g, volume.fatCopy, sectors, unreadable, other);
  if (other.Empty() || ParseStopRequested(stop)) return;
  const uint8_t media = volume.bootSector[kFatMediaOffset];
  const uint8_t extFlags = volume.bootSector[kFat32ExtFlagsOffset];
  const bool secondActive = g.entryBits == 32 && (extFlags & 0x80) != 0 && (extFlags & 0x0F) == 1;
  ChooseFatBlocks(g, media, volume.fatCopy, volume.fatCopyBytes, other, secondActive);
  ChooseLiveChains(stop, volume, handle, g, other);
}
