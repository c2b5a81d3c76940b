#include "Rebuild/ExfatRebuiltVolumes.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <unordered_set>

#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

// A folder size whose count reaches this is taken as a cluster size at once.
constexpr uint64_t kDecisiveSizeVotes = 10;
// A lost volume's length is not known.
constexpr uint64_t kUnknownVolumeSectors = uint64_t{1} << 48;
constexpr uint32_t kMaxRebuiltClusterShift = 20;

std::mutex ExfatNotesLock;
std::vector<ExfatRebuildNote> ExfatNotes;

void AddNote(const ExfatRebuildNote& note) {
  std::lock_guard lock(ExfatNotesLock);
  ExfatNotes.push_back(note);
}

uint64_t DeviceSectors(const DiskHandle& handle) {
  if (handle.imageSize != 0) return handle.imageSize / kSectorSize;
  return handle.lastLba == 0 ? 0 : handle.lastLba + 1;
}

// The FAT of a lost volume often outlives its boot regions, somewhere before the heap. It is
// looked for backwards from the heap, this far at most, a piece at a time.
constexpr uint64_t kFatSearchSectors = uint64_t{1} << 18;
constexpr uint32_t kFatSearchPiece = 2048;
constexpr uint32_t kFatEntryEnd = 0xFFFFFFFF;

bool BeginsFatTable(const uint8_t* s) {
  return LoadLe32(s) == 0xFFFFFFF8 && LoadLe32(s + 4) == 0xFFFFFFFF;
}

bool BeginsDirectoryEntry(uint8_t type) {
  return type == 0x81 || type == 0x82 || type == 0x83 || type == 0x03 || type == 0x85 || type == 0x05 ||
         type == 0xC0 || type == 0x40 || type == 0xC1 || type == 0x41;
}

// The chain of rootCluster in the FAT at fatStart, while every next cluster begins with directory
// entries (a FAT that is not the volume's own soon leads elsewhere). Empty when the entry is
// neither the end nor such a cluster.
std::vector<uint32_t> FollowRootChain(const DiskHandle& handle, uint64_t fatStart, uint64_t heapStart,
                                      uint32_t sectorsPerCluster, uint32_t rootCluster, uint32_t clusterCount) {
  std::vector<uint32_t> chain{rootCluster};
  std::unordered_set<uint32_t> seen{rootCluster};
  const uint64_t maxClusters = kMaxExfatDirBytes / (uint64_t{sectorsPerCluster} * kSectorSize);
  uint8_t fat[kSectorSize], sector[kSectorSize];
  uint64_t fatSectorHeld = UINT64_MAX;
  for (uint32_t c = rootCluster; chain.size() < maxClusters;) {
    const uint64_t at = fatStart + uint64_t{c} * 4 / kSectorSize;
    if (at >= heapStart) return {};
    if (at != fatSectorHeld) {
      if (!ReadSectors(handle, fat, at, 1)) return {};
      fatSectorHeld = at;
    }
    const uint32_t next = LoadLe32(fat + (uint64_t{c} * 4) % kSectorSize);
    if (next == kFatEntryEnd) return chain;
    if (next < 2 || next > uint64_t{clusterCount} + 1 || !seen.insert(next).second) return {};
    if (!ReadSectors(handle, sector, heapStart + uint64_t{next - 2} * sectorsPerCluster, 1) ||
        !BeginsDirectoryEntry(sector[0])) {
      return {};
    }
    chain.push_back(next);
    c = next;
  }
  return chain;
}

// The root's cluster chain from the nearest FAT before the heap that holds it, and where that FAT
// begins. Empty when none.
std::vector<uint32_t> FindRootChainInLostFat(const DiskHandle& handle, uint64_t heapStart, uint32_t sectorsPerCluster,
                                             uint32_t rootCluster, uint32_t clusterCount, uint64_t& fatStart) {
  std::vector<uint8_t> piece(size_t{kFatSearchPiece} * kSectorSize);
  const uint64_t lowest = heapStart > kFatSearchSectors ? heapStart - kFatSearchSectors : 0;
  for (uint64_t end = heapStart; end > lowest;) {
    const uint64_t first = end - std::min<uint64_t>(kFatSearchPiece, end - lowest);
    const uint32_t count = static_cast<uint32_t>(end - first);
    if (ReadSectors(handle, piece.data(), first, count)) {
      for (uint32_t k = count; k-- > 0;) {
        if (!BeginsFatTable(piece.data() + size_t{k} * kSectorSize)) continue;
        std::vector<uint32_t> chain =
            FollowRootChain(handle, first + k, heapStart, sectorsPerCluster, rootCluster, clusterCount);
        if (chain.empty()) continue;
        fatStart = first + k;
        return chain;
      }
    }
    end = first;
  }
  return {};
}

// A root run walked with the rest of its chain, found in a surviving FAT: a root that grew while
// folders were made lies in pieces between them. The pieces are marked walked. A FAT that chains
// the root over more than one cluster is the volume's own: its folders and files follow it too.
void WalkRootChainFromLostFat(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& v,
                              std::span<const ExfatDirSummary> summaries, uint64_t heapStart,
                              uint32_t sectorsPerCluster, uint32_t clusterCount) {
  const ExfatDirSummary* root = nullptr;
  for (const ExfatDirSummary& s : summaries) {
    if (s.kind == kExfatRunRoot && s.firstSector >= heapStart && (s.firstSector - heapStart) % sectorsPerCluster == 0 &&
        !TestExfatDirLbaWalked(s.firstSector)) {
      root = &s;
      break;
    }
  }
  if (!root || (root->firstSector - heapStart) / sectorsPerCluster + 2 > clusterCount + uint64_t{1}) return;
  const auto rootCluster = static_cast<uint32_t>((root->firstSector - heapStart) / sectorsPerCluster + 2);
  uint64_t fatStart = 0;
  const std::vector<uint32_t> chain =
      FindRootChainInLostFat(handle, heapStart, sectorsPerCluster, rootCluster, clusterCount, fatStart);
  if (chain.size() < 2) return;
  LoadExfatFatAt(v, handle, fatStart, heapStart - fatStart, clusterCount);
  // The root's allocation bitmap tells the chains of live files from stale entries.
  StoreLe32(v.bootSector + kExfatRootClusterOffset, rootCluster);
  LoadExfatBitmap(v, handle);
  const size_t clusterBytes = size_t{sectorsPerCluster} * kSectorSize;
  std::vector<uint8_t> bytes(chain.size() * clusterBytes);
  for (size_t i = 0; i < chain.size(); ++i) {
    const uint64_t sector = heapStart + uint64_t{chain[i] - 2} * sectorsPerCluster;
    ReadSectors(handle, bytes.data() + i * clusterBytes, sector, sectorsPerCluster);  // a failed read leaves zeros
    AddExfatDirLba(sector);
    if (ParseStopRequested(stop)) return;
  }
  ParseExfatDirEntries(stop, handle, v, bytes.data(), bytes.size(), kRootFolderId, true);
}

// The live files whose clusters follow the FAT over more than one cluster: without the volume's
// FAT their bytes are not known past their first cluster.
std::vector<FileRecord*> ChainedFiles(VolumeRecord& v, uint64_t clusterBytes, uint32_t clusterCount) {
  std::vector<FileRecord*> files;
  for (uint32_t id = kRootFolderId + 1; id < v.nextId; ++id) {
    FileRecord* r = FindFileRecord(v, id);
    if (!r || r->id != id || !r->name || GetRecordKind(*r) != kKindExistingFile) continue;
    if ((r->flags & kFlagFragmentedVideo) == 0 || r->size <= clusterBytes) continue;
    if (r->extraBytes < 2 || r->extraBytes > uint64_t{clusterCount} + 1) continue;
    files.push_back(r);
  }
  return files;
}

// Whether the chain of the file in the FAT at fatStart covers its size exactly and ends there,
// each link inside the heap (read a FAT sector at a time, held in `held`).
bool ChainFitsFile(const DiskHandle& handle, uint64_t fatStart, uint64_t heapStart, const FileRecord& file,
                   uint64_t clusterBytes, uint32_t clusterCount, std::pair<uint64_t, std::vector<uint8_t>>& held) {
  const uint64_t wanted = file.size / clusterBytes + (file.size % clusterBytes != 0);
  // A chain longer than the heap has clusters runs in a circle: no size from an entry makes the
  // walk longer than that.
  if (wanted > clusterCount) return false;
  uint32_t c = file.extraBytes;
  for (uint64_t n = 1;; ++n) {
    const uint64_t at = fatStart + uint64_t{c} * 4 / kSectorSize;
    if (at >= heapStart) return false;
    if (held.first != at) {
      held.second.assign(kSectorSize, 0);
      if (!ReadSectors(handle, held.second.data(), at, 1)) return false;
      held.first = at;
    }
    const uint32_t next = LoadLe32(held.second.data() + (uint64_t{c} * 4) % kSectorSize);
    if (n == wanted) return next == kFatEntryEnd;
    if (next < 2 || next > uint64_t{clusterCount} + 1) return false;
    c = next;
  }
}

// A rebuilt volume's FAT-chained files spanning several clusters need its FAT. It is looked for
// before the heap: the first table whose chains of those files cover their sizes and end there,
// for most of them (two agreements to each disagreement, a stale folder's file may not fit), is
// the volume's own. Without one, those files are read as contiguous clusters and marked as placed
// by a guess.
void LoadFatOfChainedFiles(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& v,
                           uint64_t heapStart, uint32_t sectorsPerCluster, uint32_t clusterCount) {
  if (v.fatCopy) return;
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kSectorSize;
  const std::vector<FileRecord*> files = ChainedFiles(v, clusterBytes, clusterCount);
  if (files.empty()) return;
  constexpr size_t kMaxWitnesses = 64;
  const std::span<FileRecord* const> witnesses(files.data(), std::min(files.size(), kMaxWitnesses));
  std::vector<uint8_t> piece(size_t{kFatSearchPiece} * kSectorSize);
  const uint64_t lowest = heapStart > kFatSearchSectors ? heapStart - kFatSearchSectors : 0;
  uint64_t found = 0;
  for (uint64_t end = heapStart; end > lowest && found == 0 && !ParseStopRequested(stop);) {
    const uint64_t first = end - std::min<uint64_t>(kFatSearchPiece, end - lowest);
    const uint32_t count = static_cast<uint32_t>(end - first);
    if (ReadSectors(handle, piece.data(), first, count)) {
      for (uint32_t k = count; k-- > 0 && found == 0;) {
        if (!BeginsFatTable(piece.data() + size_t{k} * kSectorSize)) continue;
        uint32_t agree = 0, disagree = 0;
        std::pair<uint64_t, std::vector<uint8_t>> held{UINT64_MAX, {}};
        for (const FileRecord* f : witnesses) {
          (ChainFitsFile(handle, first + k, heapStart, *f, clusterBytes, clusterCount, held) ? agree : disagree) += 1;
        }
        if (agree > 0 && agree >= 2 * disagree) found = first + k;
      }
    }
    end = first;
  }
  if (found != 0) {
    LoadExfatFatAt(v, handle, found, heapStart - found, clusterCount);
    return;
  }
  for (FileRecord* f : files) f->flags |= kFlagPlaceGuessed;
  Trace(u"Rebuilt exFAT volume at sector " + U16(std::to_string(heapStart)) + u": no FAT found for " +
        U16(std::to_string(files.size())) + u" FAT-chained files; they are read as contiguous clusters");
}

void WalkSummariesIntoVolume(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& v,
                             std::span<const ExfatDirSummary> summaries, bool rootsUnderRoot) {
  WalkSummariesUnderPlaceholders(stop, handle, v, summaries, rootsUnderRoot);
  MergeDuplicateDirectories(v);
  RebuildChildLists(v, true);
}

}  // namespace

std::vector<ExfatRebuildNote> ExfatRebuildNotes() {
  std::lock_guard lock(ExfatNotesLock);
  return ExfatNotes;
}

void ClearExfatRebuildNotes() {
  std::lock_guard lock(ExfatNotesLock);
  ExfatNotes.clear();
}

const char* ExfatRebuildHowName(ExfatRebuildNote::How how) {
  switch (how) {
    case ExfatRebuildNote::kByHits: return "hits";
    case ExfatRebuildNote::kByLinks: return "links";
    default: return "known";
  }
}

// ---- Stage 2 ----

void RebuildLostExfatVolumes(ExfatSummaryPool& pool, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                             const ScanHitList& hits, VolumeList& volumes) {
  SizeRangeList ranges;
  if (!SplitSummariesBySize(pool, ranges)) return;
  GeometryRunList runs;
  if (!FindLostExfatGeometry(pool, ranges, hits, runs, &handle)) return;
  AdjustGeometryRuns(runs, pool);
  BuildLostExfatVolumes(stop, handle, pool, runs, volumes);
}

bool AddDirSizeVote(DirSizeVotes& votes, uint32_t size, uint64_t count) {
  for (auto& [s, total] : votes) {
    if (s == size) {
      total += count;
      return total >= kDecisiveSizeVotes;
    }
  }
  votes.emplace_back(size, count);
  return count >= kDecisiveSizeVotes;
}

bool ChooseDirClusterSize(const ExfatSummaryPool& pool, uint32_t from, uint32_t& size, bool& reached) {
  DirSizeVotes votes;
  reached = false;
  for (size_t i = from; i < pool.size(); ++i) {
    if (pool[i].dirSize == 0) continue;
    if (AddDirSizeVote(votes, pool[i].dirSize, pool[i].dirCount)) {
      size = pool[i].dirSize;
      reached = true;
      return true;
    }
  }
  if (votes.empty()) return false;
  size_t best = 0;
  for (size_t i = 1; i < votes.size(); ++i) {
    if (votes[i].second > votes[best].second) best = i;
  }
  size = votes[best].first;
  return true;
}

bool SplitSummariesBySize(const ExfatSummaryPool& pool, SizeRangeList& ranges) {
  ranges.clear();
  uint32_t size = 0;
  bool reached = false;
  if (pool.empty() || !ChooseDirClusterSize(pool, 0, size, reached)) return false;
  ranges.push_back({0, 0, size / kSectorSize, 0});
  ExtendSizeRange(pool, 0, size, ranges);
  return true;
}

void ExtendSizeRange(const ExfatSummaryPool& pool, uint32_t from, uint32_t size, SizeRangeList& ranges) {
  bool seen = false;
  for (uint32_t i = from; i < pool.size(); ++i) {
    const uint32_t s = pool[i].dirSize;
    if (s == 0) continue;
    if (s != size) {
      if (!seen) continue;  // before the range's first summary of its size
      uint32_t voted = 0;
      bool reached = false;
      if (!ChooseDirClusterSize(pool, i, voted, reached) || !reached || voted != s) continue;
      ranges.push_back({i, i, s / kSectorSize, 0});
      size = s;
    }
    seen = true;
    ranges.back().votes += pool[i].dirCount;
    ranges.back().last = i;
  }
}

bool FindLostExfatGeometry(const ExfatSummaryPool& pool, const SizeRangeList& ranges, const ScanHitList& hits,
                           GeometryRunList& runs, const DiskHandle* device) {
  runs.clear();
  // Without typed hits the hit vote casts no vote, and the folder-link vote still can.
  SizedEntryList typed;
  LoadKnownTypeHits(hits, typed);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const SizeRange& r = ranges[i];
    if (r.first > r.last || r.last >= pool.size() || r.sectorsPerCluster == 0) continue;
    // The runs after a range's last folder-sized summary are mostly the content of its folders:
    // they take part in the vote (up to the next range), as the built volume takes them anyway.
    uint32_t voteEnd = static_cast<uint32_t>(pool.size() - 1);
    if (i + 1 < ranges.size()) voteEnd = std::max(r.last, ranges[i + 1].first - 1);
    const std::span<const ExfatDirSummary> range(pool.data() + r.first, voteEnd - r.first + 1);
    GeometryRunList found;
    bool byHits = !typed.empty() && VoteHeapStartByHits(r.sectorsPerCluster, range, typed, found);
    if (!byHits) {
      found.clear();
      VoteHeapStartByDirLinks(r.first, static_cast<uint32_t>(pool.size()), range, r.sectorsPerCluster, found, device);
    }
    for (GeometryRun& run : found) {
      run.first += r.first;
      run.last += r.first;
      run.byHits = byHits;
      runs.push_back(run);
    }
  }
  return !runs.empty();
}

void AdjustGeometryRuns(GeometryRunList& runs, const ExfatSummaryPool& pool) {
  if (runs.empty() || pool.empty()) return;
  const uint32_t n = static_cast<uint32_t>(pool.size());
  runs.front().first = 0;
  runs.back().last = n - 1;
  for (size_t i = 1; i < runs.size(); ++i) {
    GeometryRun& previous = runs[i - 1];
    GeometryRun& run = runs[i];
    if (run.first == 0) continue;
    const uint32_t formerLast = previous.last;
    previous.last = run.first - 1;
    for (uint32_t k = formerLast + 1; k < run.first; ++k) {
      if (pool[k].firstSector > run.heapStart) {
        run.first = k;
        break;
      }
    }
    // The summaries taken back belong to this run only.
    if (run.first <= previous.last && run.first > previous.first) previous.last = run.first - 1;
  }
}

void BuildLostExfatVolumes(std::atomic<uint32_t>* stop, const DiskHandle& handle, ExfatSummaryPool& pool,
                           const GeometryRunList& runs, VolumeList& volumes) {
  const std::vector<uint64_t> walked = CopyExfatDirLbaList();
  ExfatSummaryPool processed;
  for (const GeometryRun& run : runs) {
    if (run.first > run.last || run.last >= pool.size()) continue;
    RestoreExfatDirLbaList(walked);
    const std::span<const ExfatDirSummary> summaries(pool.data() + run.first, run.last - run.first + 1);
    BuildExfatVolumeFromRun(stop, handle, run, summaries, volumes);
    processed.insert(processed.end(), summaries.begin(), summaries.end());
  }
  for (const ExfatDirSummary& s : processed) AddExfatDirLba(s.firstSector);
  RemoveSummaries(pool, processed);
}

void BuildExfatVolumeFromRun(std::atomic<uint32_t>* stop, const DiskHandle& handle, const GeometryRun& run,
                             std::span<const ExfatDirSummary> summaries, VolumeList& volumes) {
  VolumeRecord v;
  v.fsKind = kFsKindRebuiltExfat;
  // The heap start is the volume's start, so it may lie anywhere on the disk (past 2^32 too).
  v.startSector = run.heapStart;
  v.sectorCount = kUnknownVolumeSectors;
  uint8_t shift = 0;
  while (shift < kMaxRebuiltClusterShift && (uint32_t{1} << (shift + 1)) <= run.sectorsPerCluster) ++shift;
  if (run.sectorsPerCluster >= (uint32_t{1} << kMaxRebuiltClusterShift)) shift = 0;
  v.bootSector[kExfatBytesPerSectorShiftOffset] = 9;
  v.bootSector[kExfatSectorsPerClusterShiftOffset] = shift;
  StoreLe32(v.bootSector + kExfatClusterHeapOffset, 0);
  const uint64_t deviceSectors = DeviceSectors(handle);
  const uint64_t clusters = deviceSectors > run.heapStart ? (deviceSectors - run.heapStart) >> shift : 0;
  StoreLe32(v.bootSector + kExfatClusterCountOffset, static_cast<uint32_t>(std::min<uint64_t>(clusters, 0xFFFFFFF5)));
  v.devicePath = handle.path;
  AddRootAndLostFolders(v);
  WalkRootChainFromLostFat(stop, handle, v, summaries, run.heapStart, uint32_t{1} << shift,
                           static_cast<uint32_t>(std::min<uint64_t>(clusters, 0xFFFFFFF5)));
  WalkSummariesIntoVolume(stop, handle, v, summaries, true);
  LoadFatOfChainedFiles(stop, handle, v, run.heapStart, uint32_t{1} << shift,
                        static_cast<uint32_t>(std::min<uint64_t>(clusters, 0xFFFFFFF5)));
  RepairRecycleBin(v);
  AddNote({run.heapStart, uint32_t{1} << shift, 2, run.byHits ? ExfatRebuildNote::kByHits : ExfatRebuildNote::kByLinks,
           static_cast<uint32_t>(summaries.size())});
  volumes.push_back(std::move(v));
}

// ---- Stage 3 ----

bool IsNewExfatGeometry(std::vector<KnownExfatGeometry>& known, const VolumeRecord& volume) {
  const ExfatBootValues b = DecodeExfatBoot(volume.bootSector);
  const KnownExfatGeometry g{volume.startSector, b.clusterHeapOffset, b.sectorsPerClusterShift};
  if (std::find(known.begin(), known.end(), g) != known.end()) return false;
  known.push_back(g);
  return true;
}

bool SelectSummariesForGeometry(ExfatSummaryPool& pool, const VolumeRecord& volume, ExfatSummaryPool& selection) {
  selection.clear();
  ExfatVolumeGrid grid;
  if (!GetExfatVolumeGrid(volume, grid)) return false;
  for (const ExfatDirSummary& s : pool) {
    if (grid.Holds(s) && !TestExfatDirLbaWalked(s.firstSector)) selection.push_back(s);
  }
  RemoveSummaries(pool, selection);
  return !selection.empty();
}

void RebuildExfatWithKnownGeometry(ExfatSummaryPool& pool, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                                   VolumeList& volumes) {
  std::vector<KnownExfatGeometry> known;
  // Volumes appended meanwhile are visited too (they are rebuilt ones and skipped).
  for (uint32_t i = 0; i < volumes.size() && !pool.empty(); ++i) {
    if (volumes[i].fsKind != kFsKindExfat || IsExistingHalfOfSplitPair(volumes, i)) continue;
    if (!IsNewExfatGeometry(known, volumes[i])) continue;
    ExfatSummaryPool selection;
    if (!SelectSummariesForGeometry(pool, volumes[i], selection)) continue;
    // The list grows while the volume is built: the known volume is copied first.
    VolumeRecord source;
    source.startSector = volumes[i].startSector;
    source.sectorCount = volumes[i].sectorCount;
    std::copy(std::begin(volumes[i].bootSector), std::end(volumes[i].bootSector), std::begin(source.bootSector));
    source.devicePath = volumes[i].devicePath;
    BuildExfatVolumeFromKnown(stop, handle, source, selection, volumes);
  }
}

void BuildExfatVolumeFromKnown(std::atomic<uint32_t>* stop, const DiskHandle& handle, const VolumeRecord& known,
                               std::span<const ExfatDirSummary> summaries, VolumeList& volumes) {
  VolumeRecord v;
  v.fsKind = kFsKindRebuiltExfat;
  v.startSector = known.startSector;
  v.sectorCount = known.sectorCount;
  std::copy(std::begin(known.bootSector), std::end(known.bootSector), std::begin(v.bootSector));
  v.devicePath = known.devicePath;
  AddRootAndLostFolders(v);
  WalkSummariesIntoVolume(stop, handle, v, summaries, false);
  const ExfatBootValues b = DecodeExfatBoot(v.bootSector);
  AddNote({v.startSector + b.clusterHeapOffset, uint32_t{1} << b.sectorsPerClusterShift, 3, ExfatRebuildNote::kKnown,
           static_cast<uint32_t>(summaries.size())});
  volumes.push_back(std::move(v));
}
