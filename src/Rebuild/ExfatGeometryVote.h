// Where the cluster heap of a lost exFAT volume begins, voted from its directory summaries.
//
// The hit vote: a file entry of a summary (type, first cluster, size) matched with a deep-scan hit
// of the same type and size says that cluster 0 of the volume lies at the hit's sector less
// first cluster x sectors per cluster (the cluster origin). The folder-link vote, used when the hit
// vote finds nothing: a folder entry of one summary matched with a later summary that may be its
// content. Both end in one resolution that keeps one origin per summary and cuts the summaries
// into runs wherever the origin changes for at least three summaries in a row; a run's heap start
// is its origin plus two clusters.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "Rebuild/ExfatSummary.h"

// A summary entry (summary index, kind, first cluster, size) or a typed hit (type, start sector,
// size), sorted by size to be matched.
struct SizedEntry {
  uint32_t summaryIndex = 0;
  uint8_t type = 0;
  uint64_t startSector = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
};
using SizedEntryList = std::vector<SizedEntry>;

struct HeapVote {
  uint32_t summaryIndex = 0;  // within the range
  uint64_t origin = 0;        // the sector where cluster 0 would lie
  uint32_t count = 0;
};

// One lost volume: summaries first..last, its cluster size and the sector of its cluster 2.
struct GeometryRun {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t heapStart = 0;
  bool byHits = false;  // which vote found it (the probe reports it)
};
using GeometryRunList = std::vector<GeometryRun>;

// The votes of one range: one count per (summary, origin) pair.
class HeapVoteTally {
 public:
  void Add(uint32_t summaryIndex, uint64_t origin);
  bool empty() const { return votes_.empty(); }
  const std::vector<HeapVote>& Votes() const { return votes_; }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.second * 0x9E3779B97F4A7C15ULL ^ k.first);
    }
  };
  std::vector<HeapVote> votes_;
  std::unordered_map<std::pair<uint32_t, uint64_t>, size_t, KeyHash> index_;
};

// The hits of known size whose type is a summary file type, sorted by size. False when none.
bool LoadKnownTypeHits(const ScanHitList& hits, SizedEntryList& out);
// Every entry of every summary of the range, folders included, sorted by size. False when none.
bool CollectSummaryEntries(std::span<const ExfatDirSummary> range, SizedEntryList& out);
// One merge of the two size-sorted lists. True when a vote was cast.
bool MatchEntriesToHits(const SizedEntryList& entries, const SizedEntryList& hits, uint32_t sectorsPerCluster,
                        HeapVoteTally& votes);
// True when at least one vote was cast (runs then hold the resolution).
bool VoteHeapStartByHits(uint32_t sectorsPerCluster, std::span<const ExfatDirSummary> range, const SizedEntryList& hits,
                         GeometryRunList& runs);
// The folder-link vote over a window of the next 7 summaries; progress is posted against the pool.
// With the device the vote reads back what it counts: the sectors inside a run that begin a file
// entry set are folder contents too (small folders lie back to back, and the scan sees one run),
// and the origins are checked by CheckOriginsByReadBack.
bool VoteHeapStartByDirLinks(uint32_t rangeFirst, uint32_t poolSize, std::span<const ExfatDirSummary> range,
                             uint32_t sectorsPerCluster, GeometryRunList& runs, const DiskHandle* device = nullptr);
// The origins with the most votes checked on the disk: the folder entries of the summaries that
// voted for an origin must lead to sectors that begin an entry set or are empty (a new folder's
// zeroed cluster). When some origin holds, the votes of the origins that do not are dropped.
void CheckOriginsByReadBack(std::vector<HeapVote>& votes, std::span<const ExfatDirSummary> range,
                            uint32_t sectorsPerCluster, const DiskHandle& device);

// False when the range is empty, the cluster size is 0 or there is no vote.
bool ResolveHeapVotes(GeometryRunList& runs, uint32_t rangeCount, const std::vector<HeapVote>& votes,
                      uint32_t sectorsPerCluster);
// Per summary, the votes of its highest count (in summary order).
void KeepBestVotes(std::vector<HeapVote>& votes);
// The five origins with the most votes in total, best first.
void TopHeapCandidates(std::vector<uint64_t>& top, const std::vector<HeapVote>& votes);
// Per summary the vote whose origin ranks highest among the top ones; summaries without one are
// left out.
std::vector<HeapVote> ChooseVotePerSummary(const std::vector<HeapVote>& votes, const std::vector<uint64_t>& top);
void BuildGeometryRuns(const std::vector<HeapVote>& chosen, const std::vector<uint64_t>& top, uint32_t rangeCount,
                       uint32_t sectorsPerCluster, GeometryRunList& runs);
