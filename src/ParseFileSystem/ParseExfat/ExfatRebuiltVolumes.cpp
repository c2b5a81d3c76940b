/*
 * Rebuilds exFAT volumes whose boot sectors are lost, using a pool of found folder summaries, and
 * appends the rebuilt volumes to the volume list. Stage 2 groups the pool into ranges by the
 * folder cluster size that most summaries vote for. It then finds each range's heap start and
 * cluster size as geometry runs, by typed file hits or else by folder links, stretches the runs to
 * cover the whole pool, and builds one volume per run. Stage 3 gives any summaries still left to
 * known exFAT volumes whose cluster grid holds them. Each built volume adds a note to one list
 * shared by every call, which is read and cleared through ExfatRebuildNotes and
 * ClearExfatRebuildNotes.
 */
#include "ParseFileSystem/ParseExfat/ExfatRebuiltVolumes.h"

#include <algorithm>
#include <mutex>

#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/RecycleBin.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"

namespace {

// A folder size whose count reaches this is taken as a cluster size at once.
constexpr uint64_t kDecisiveSizeVotes = 10;
// A lost volume's length is not known.
constexpr uint64_t kUnknownVolumeSectors = uint64_t{1} << 48;
// The largest sectors-per-cluster shift that a rebuilt boot sector can take.
constexpr uint32_t kMaxRebuiltClusterShift = 20;

// Every access to Notes, whether adding, copying or clearing, takes this lock.
std::mutex NotesLock;
std::vector<ExfatRebuildNote> Notes;

void AddNote(const ExfatRebuildNote& note) {
  std::lock_guard lock(NotesLock);
  Notes.push_back(note);
}

// An image's byte size divided by kSectorSize, or else the last LBA plus one; 0 when neither is
// known. For example, an image of 1048576 bytes gives 2048 sectors of 512 bytes.
uint64_t DeviceSectors(const DiskHandle& handle) {
  if (handle.imageSize != 0) return handle.imageSize / kSectorSize;
  return handle.lastLba == 0 ? 0 : handle.lastLba + 1;
}

// Duplicate directories are merged before the child lists are rebuilt, so each list is made from
// the merged tree.
void WalkSummariesIntoVolume(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& v,
                             std::span<const ExfatDirSummary> summaries, bool rootsUnderRoot) {
  WalkSummariesUnderPlaceholders(stop, handle, v, summaries, rootsUnderRoot);
  MergeDuplicateDirectories(v);
  RebuildChildLists(v, true);
}

}  // namespace

// Returns a copy taken under the lock, so notes added later do not change the caller's list.
std::vector<ExfatRebuildNote> ExfatRebuildNotes() {
  std::lock_guard lock(NotesLock);
  return Notes;
}

void ClearExfatRebuildNotes() {
  std::lock_guard lock(NotesLock);
  Notes.clear();
}

// Any value other than kByHits and kByLinks, kKnown included, gives "known".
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
  // Each step needs the output of the one before it. An empty pool, no folder size, or no heap
  // start found ends the stage with the pool untouched.
  SizeRangeList ranges;
  if (!SplitSummariesBySize(pool, ranges)) return;
  GeometryRunList runs;
  if (!FindLostExfatGeometry(pool, ranges, hits, runs)) return;
  AdjustGeometryRuns(runs, pool);
  BuildLostExfatVolumes(stop, handle, pool, runs, volumes);
}

// Adds count to the size's total, opening an entry on its first vote. Returns true once the total
// reaches kDecisiveSizeVotes: a size at 7 that gets 3 more reaches 10 and decides at once.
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

// Reads the summaries from `from` on, skipping those without a folder size. The first size whose
// total reaches the decisive count wins, with reached set. Otherwise the size with the largest
// total wins; on a tie the earliest wins, since only a larger total replaces it. Returns false
// when no summary from there on has a size.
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

// The first range starts at summary 0 with the size chosen over the whole pool, kept as sectors
// per cluster (32768 bytes gives 64 with 512-byte sectors). ExtendSizeRange then fills in its
// votes and last index and opens any later ranges.
bool SplitSummariesBySize(const ExfatSummaryPool& pool, SizeRangeList& ranges) {
  ranges.clear();
  uint32_t size = 0;
  bool reached = false;
  if (pool.empty() || !ChooseDirClusterSize(pool, 0, size, reached)) return false;
  ranges.push_back({0, 0, size / kSectorSize, 0});
  ExtendSizeRange(pool, 0, size, ranges);
  return true;
}

// Counts each summary of the current size into the last range. A summary of another size opens a
// new range only after the current size has been seen, and only if the vote from that summary on
// decides at once for exactly its size; otherwise it is skipped. Example: three summaries of 4096,
// then one of 8192 counting 12 folders, reaches 12 votes, so a 16-sector range starts there.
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

// For each well-formed range, votes on heap starts over the range and the summaries after it. Each
// run found is marked with the vote that found it; returns true when any range gave a run.
bool FindLostExfatGeometry(const ExfatSummaryPool& pool, const SizeRangeList& ranges, const ScanHitList& hits,
                           GeometryRunList& runs) {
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
    // The vote reaches to the summary before the next range's first, or to the pool's end for the
    // last range. The max keeps it from ending before the range's own last summary.
    if (i + 1 < ranges.size()) voteEnd = std::max(r.last, ranges[i + 1].first - 1);
    const std::span<const ExfatDirSummary> range(pool.data() + r.first, voteEnd - r.first + 1);
    GeometryRunList found;
    // The hit vote is tried first; when it finds nothing, the link vote runs on a cleared list.
    bool byHits = !typed.empty() && VoteHeapStartByHits(r.sectorsPerCluster, range, typed, found);
    if (!byHits) {
      found.clear();
      VoteHeapStartByDirLinks(r.first, static_cast<uint32_t>(pool.size()), range, r.sectorsPerCluster, found);
    }
    for (GeometryRun& run : found) {
      // The votes give indexes inside the span, so adding the range's first makes them index the
      // pool.
      run.first += r.first;
      run.last += r.first;
      run.byHits = byHits;
      runs.push_back(run);
    }
  }
  return !runs.empty();
}

// Makes the runs cover the pool without gaps. The first run starts at 0 and the last ends at the
// pool's end. Each gap between two runs goes to the earlier run, except that from the first gap
// summary whose first sector lies past the later run's heap start, the rest goes to the later run.
// Example: runs 0-9 and 15-20 with heap start 1000; if summary 12 starts at sector 1200, the runs
// become 0-11 and 12-20.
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
  // Each run is walked against the walked-folder list as it stood before this stage, so one run's
  // folders do not hide another's. The processed summaries are marked walked and removed from the
  // pool only after every run is built.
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
  // The shift is the floor of log2 of the sectors per cluster, at most kMaxRebuiltClusterShift: 64
  // gives 6 and 48 gives 5.
  uint8_t shift = 0;
  while (shift < kMaxRebuiltClusterShift && (uint32_t{1} << (shift + 1)) <= run.sectorsPerCluster) ++shift;
  if (run.sectorsPerCluster >= (uint32_t{1} << kMaxRebuiltClusterShift)) shift = 0;
  // A bytes-per-sector shift of 9 means 512-byte sectors. The heap offset is 0 because the volume
  // starts at its heap.
  v.bootSector[kExfatBytesPerSectorShiftOffset] = 9;
  v.bootSector[kExfatSectorsPerClusterShiftOffset] = shift;
  StoreLe32(v.bootSector + kExfatClusterHeapOffset, 0);
  const uint64_t deviceSectors = DeviceSectors(handle);
  // Counts the clusters from the heap start to the device's end: 1,000,000 device sectors with the
  // heap at 200,000 and shift 6 give 12,500. The count is 0 when the device size is unknown or the
  // heap lies past it, and is capped at 0xFFFFFFF5, the most an exFAT volume holds.
  const uint64_t clusters = deviceSectors > run.heapStart ? (deviceSectors - run.heapStart) >> shift : 0;
  StoreLe32(v.bootSector + kExfatClusterCountOffset, static_cast<uint32_t>(std::min<uint64_t>(clusters, 0xFFFFFFF5)));
  // CurrentVolume's device path, when set, is used in place of the handle's path.
  v.devicePath = CurrentVolume.devicePath.empty() ? handle.path : CurrentVolume.devicePath;
  AddRootAndLostFolders(v);
  WalkSummariesIntoVolume(stop, handle, v, summaries, true);
  FixRecycleBin(v);
  // The note holds the heap start, the sectors per cluster, stage 2, how the geometry was found,
  // and how many summaries were built in.
  AddNote({run.heapStart, uint32_t{1} << shift, 2, run.byHits ? ExfatRebuildNote::kByHits : ExfatRebuildNote::kByLinks,
           static_cast<uint32_t>(summaries.size())});
  volumes.push_back(std::move(v));
}

// ---- Stage 3 ----

bool IsNewExfatGeometry(std::vector<KnownExfatGeometry>& known, const VolumeRecord& volume) {
  // Two geometries are the same when the start sector, heap offset and cluster shift all match.
  // Only the first volume with a given geometry gathers summaries, because it takes the matching
  // ones out of the pool.
  const ExfatBootValues b = DecodeExfatBoot(volume.bootSector);
  const KnownExfatGeometry g{volume.startSector, b.clusterHeapOffset, b.sectorsPerClusterShift};
  if (std::find(known.begin(), known.end(), g) != known.end()) return false;
  known.push_back(g);
  return true;
}

// Takes the summaries that lie on the volume's cluster grid and whose first sector has not been
// walked, and removes them from the pool so no later volume takes them. Returns false when the
// grid cannot be had or no summary matches.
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
    // Only volumes read as exFAT are sources: rebuilt volumes carry their own kind, and a half of
    // a split pair is skipped.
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
  // The noted heap start is absolute (the known volume's start plus its heap offset), with stage 3
  // and the kKnown way.
  AddNote({v.startSector + b.clusterHeapOffset, uint32_t{1} << b.sectorsPerClusterShift, 3, ExfatRebuildNote::kKnown,
           static_cast<uint32_t>(summaries.size())});
  volumes.push_back(std::move(v));
}
