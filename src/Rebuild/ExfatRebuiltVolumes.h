// Lost exFAT volumes rebuilt from the directory summaries that no known volume took.
//
// Stage 2 splits the summary pool (in sector order) into ranges that agree on a folder size, taken
// as the cluster size, votes where each range's cluster heap begins (ExfatGeometryVote.h) and
// builds one volume of fsKind 16 per geometry run: its startSector is the heap start (the sector
// of cluster 2, at any position on the disk), its boot-sector copy says 512-byte sectors, the
// cluster size and as many clusters as the device holds after the heap. Stage 3 gives what is
// still left inside a known exFAT volume a rebuilt volume with that volume's geometry.
//
// Every directory run becomes a placeholder folder "DirNNNNNNNN" (its cluster number) with the
// run's entry sets below it; placeholders whose folder entry is found elsewhere are merged into it.
// A rebuilt volume has no FAT: files and folders are read contiguously from their first cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Rebuild/ExfatGeometryVote.h"
#include "Rebuild/ExfatSummary.h"

struct SizeRange {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t votes = 0;
};
using SizeRangeList = std::vector<SizeRange>;

// Folder size -> accumulated folder count, in the order the sizes were first met.
using DirSizeVotes = std::vector<std::pair<uint32_t, uint64_t>>;

// What the rebuild did with one volume it built, for the probe and the trace.
struct ExfatRebuildNote {
  uint64_t heapStart = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t stage = 0;          // 2 or 3
  enum How { kByHits, kByLinks, kKnown } how = kKnown;
  uint32_t summaries = 0;
};
std::vector<ExfatRebuildNote> ExfatRebuildNotes();
void ClearExfatRebuildNotes();
const char* ExfatRebuildHowName(ExfatRebuildNote::How how);

// ---- Stage 2 ----

// hits: the scan's hits (the typed ones vote for heap starts).
void RebuildLostExfatVolumes(ExfatSummaryPool& pool, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                             const ScanHitList& hits, VolumeList& volumes);
// The first folder size whose count reaches 10 from index `from` on (reached set), else the size
// with the largest count. False when no summary from there has a folder size.
bool ChooseDirClusterSize(const ExfatSummaryPool& pool, uint32_t from, uint32_t& size, bool& reached);
// True when that size's total has reached 10.
bool AddDirSizeVote(DirSizeVotes& votes, uint32_t size, uint64_t count);
bool SplitSummariesBySize(const ExfatSummaryPool& pool, SizeRangeList& ranges);
void ExtendSizeRange(const ExfatSummaryPool& pool, uint32_t from, uint32_t size, SizeRangeList& ranges);
// With the device the folder-link vote reads back what it counts (VoteHeapStartByDirLinks).
bool FindLostExfatGeometry(const ExfatSummaryPool& pool, const SizeRangeList& ranges, const ScanHitList& hits,
                           GeometryRunList& runs, const DiskHandle* device = nullptr);
// The first run starts at the pool's start, the last ends at its end; a run that follows a gap
// takes back the gap's summaries that lie beyond its heap start. Runs never share a summary.
void AdjustGeometryRuns(GeometryRunList& runs, const ExfatSummaryPool& pool);
void BuildLostExfatVolumes(std::atomic<uint32_t>* stop, const DiskHandle& handle, ExfatSummaryPool& pool,
                           const GeometryRunList& runs, VolumeList& volumes);
void BuildExfatVolumeFromRun(std::atomic<uint32_t>* stop, const DiskHandle& handle, const GeometryRun& run,
                             std::span<const ExfatDirSummary> summaries, VolumeList& volumes);

// ---- Stage 3 ----

void RebuildExfatWithKnownGeometry(ExfatSummaryPool& pool, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                                   VolumeList& volumes);
using KnownExfatGeometry = std::tuple<uint64_t, uint32_t, uint8_t>;  // start, heap offset, cluster shift
bool IsNewExfatGeometry(std::vector<KnownExfatGeometry>& known, const VolumeRecord& volume);
bool SelectSummariesForGeometry(ExfatSummaryPool& pool, const VolumeRecord& volume, ExfatSummaryPool& selection);
void BuildExfatVolumeFromKnown(std::atomic<uint32_t>* stop, const DiskHandle& handle, const VolumeRecord& known,
                               std::span<const ExfatDirSummary> summaries, VolumeList& volumes);
