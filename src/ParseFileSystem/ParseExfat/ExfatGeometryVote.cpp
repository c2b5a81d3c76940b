/*
 * Estimates where the exFAT cluster heap starts for a range of directory summaries by voting. A
 * vote pairs a summary's index in the range with an origin, the sector where cluster 0 would lie.
 * Votes arise when an entry's size and type match a deep-scan hit of known size, or when a folder
 * entry's first cluster lines up with an entry-set summary a few places later. ResolveHeapVotes
 * keeps each summary's strongest votes, ranks origins by total, and picks one origin per summary.
 * It then turns stretches of agreeing summaries into geometry runs whose heap start is the origin
 * plus two clusters.
 */
#include "ParseFileSystem/ParseExfat/ExfatGeometryVote.h"

#include <algorithm>
#include <map>
#include <string>

#include "Base/LanguageTable.h"
#include "Base/Progress.h"

namespace {

// The folder-link vote looks at the first 9 entries of a summary and the next 7 summaries.
constexpr uint32_t kLinkEntries = 9;
constexpr uint32_t kLinkWindow = 8;
// At most five origins are ranked; a summary whose votes name none of them gets no chosen vote.
constexpr size_t kTopOrigins = 5;

void SortBySize(SizedEntryList& list) {
  std::stable_sort(list.begin(), list.end(), [](const SizedEntry& a, const SizedEntry& b) { return a.size < b.size; });
}

void PostLinkProgress(uint32_t done, uint32_t poolSize, uint32_t& lastPercent) {
  if (poolSize == 0) return;
  // Multiplying in 64 bits keeps done * 100 from overflowing. The text is posted only when the
  // whole percent changes, and lastPercent starting at UINT32_MAX makes the first call post.
  const uint32_t percent = static_cast<uint32_t>(uint64_t{done} * 100 / poolSize);
  if (percent == lastPercent) return;
  lastPercent = percent;
  const std::string number = std::to_string(percent);
  SetProgressTexts(GetLangText(u"WaitParsing"),
                   GetLangText(u"ParsingProgress") + u":  " + std::u16string(number.begin(), number.end()) + u"%",
                   u"");
}

}  // namespace

void HeapVoteTally::Add(uint32_t summaryIndex, uint64_t origin) {
  // index_ maps each (summary, origin) pair to its slot in votes_, so a repeat only raises the
  // count, and votes_ keeps first-seen order.
  const auto [it, inserted] = index_.try_emplace({summaryIndex, origin}, votes_.size());
  if (inserted) {
    votes_.push_back({summaryIndex, origin, 1});
  } else {
    ++votes_[it->second].count;
  }
}

void AddHeapVote(HeapVoteTally& votes, uint32_t summaryIndex, uint64_t origin) { votes.Add(summaryIndex, origin); }

bool LoadKnownTypeHits(const ScanHitList& hits, SizedEntryList& out) {
  out.clear();
  for (const ScanHit& hit : hits) {
    if (hit.subCode != kHitSizeKnown || !IsExfatSummaryFileType(hit.type)) continue;
    SizedEntry e;
    e.type = hit.type;
    e.startSector = hit.start;
    e.size = static_cast<uint32_t>(hit.size);
    out.push_back(e);
  }
  SortBySize(out);
  return !out.empty();
}

bool CollectSummaryEntries(std::span<const ExfatDirSummary> range, SizedEntryList& out) {
  out.clear();
  for (uint32_t i = 0; i < range.size(); ++i) {
    const ExfatDirSummary& s = range[i];
    for (uint32_t k = 0; k < std::min(s.entryCount, kExfatSummaryMaxEntries); ++k) {
      SizedEntry e;
      e.summaryIndex = i;
      e.type = s.entries[k].kind;
      e.firstCluster = s.entries[k].firstCluster;
      e.size = s.entries[k].size;
      out.push_back(e);
    }
  }
  SortBySize(out);
  return !out.empty();
}

bool MatchEntriesToHits(const SizedEntryList& entries, const SizedEntryList& hits, uint32_t sectorsPerCluster,
                        HeapVoteTally& votes) {
  size_t h = 0;
  for (const SizedEntry& e : entries) {
    while (h < hits.size() && hits[h].size < e.size) ++h;
    for (size_t k = h; k < hits.size() && hits[k].size == e.size; ++k) {
      if (hits[k].type != e.type) continue;
      const uint64_t offset = uint64_t{e.firstCluster} * sectorsPerCluster;
      // Example: with 8 sectors per cluster, first cluster 10 and a hit at sector 1000 vote for
      // origin 920, a heap start of 936. A hit at or below the offset casts no vote, so no origin
      // is ever 0.
      if (hits[k].startSector > offset) votes.Add(e.summaryIndex, hits[k].startSector - offset);
    }
  }
  return !votes.empty();
}

bool VoteHeapStartByHits(uint32_t sectorsPerCluster, std::span<const ExfatDirSummary> range, const SizedEntryList& hits,
                         GeometryRunList& runs) {
  SizedEntryList entries;
  if (!CollectSummaryEntries(range, entries)) return false;
  HeapVoteTally votes;
  if (!MatchEntriesToHits(entries, hits, sectorsPerCluster, votes)) return false;
  ResolveHeapVotes(runs, static_cast<uint32_t>(range.size()), votes.Votes(), sectorsPerCluster);
  return true;
}

bool VoteHeapStartByDirLinks(uint32_t rangeFirst, uint32_t poolSize, std::span<const ExfatDirSummary> range,
                             uint32_t sectorsPerCluster, GeometryRunList& runs) {
  HeapVoteTally votes;
  const uint32_t n = static_cast<uint32_t>(range.size());
  uint32_t lastPercent = UINT32_MAX;
  for (uint32_t i = 0; i < n; ++i) {
    PostLinkProgress(rangeFirst + i, poolSize, lastPercent);
    const ExfatDirSummary& s = range[i];
    const uint32_t entries = std::min({s.entryCount, kLinkEntries, kExfatSummaryMaxEntries});
    for (uint32_t j = 0; j < entries; ++j) {
      const ExfatSummaryEntry& folder = s.entries[j];
      if (folder.kind != kExfatSummaryFolder) continue;
      // The folder's content is looked for among the next summaries: a window of fixed width,
      // so the vote stays linear in the number of summaries.
      for (uint32_t k = i + 1; k < std::min(i + kLinkWindow, n); ++k) {
        const ExfatDirSummary& content = range[k];
        if (content.kind != kExfatRunEntrySet || content.firstSector == s.firstSector) continue;
        const uint64_t distance = content.firstSector > s.firstSector ? content.firstSector - s.firstSector
                                                                       : s.firstSector - content.firstSector;
        // The folder's cluster and the content must lie a whole number of clusters apart, and the
        // folder may not have been created after the content's earliest time.
        if (sectorsPerCluster == 0 || distance % sectorsPerCluster != 0) continue;
        if (folder.created > content.minTime) continue;
        const uint64_t offset = uint64_t{folder.firstCluster} * sectorsPerCluster;
        if (content.firstSector > offset) votes.Add(i, content.firstSector - offset);
      }
    }
  }
  return ResolveHeapVotes(runs, n, votes.Votes(), sectorsPerCluster);
}

// ---- Resolution ----

void KeepBestVotes(std::vector<HeapVote>& votes) {
  std::stable_sort(votes.begin(), votes.end(), [](const HeapVote& a, const HeapVote& b) {
    if (a.summaryIndex != b.summaryIndex) return a.summaryIndex < b.summaryIndex;
    return a.count > b.count;
  });
  std::vector<HeapVote> kept;
  for (size_t i = 0; i < votes.size(); ++i) {
    // After sorting, each summary's votes run from most to fewest counts; all votes tied at the
    // top count are kept and the rest dropped.
    if (i > 0 && votes[i].summaryIndex == votes[i - 1].summaryIndex && votes[i].count < kept.back().count) continue;
    kept.push_back(votes[i]);
  }
  votes = std::move(kept);
}

void TopHeapCandidates(std::vector<uint64_t>& top, const std::vector<HeapVote>& votes) {
  std::map<uint64_t, uint64_t> totals;
  for (const HeapVote& v : votes) totals[v.origin] += v.count;
  std::vector<std::pair<uint64_t, uint64_t>> ranked(totals.begin(), totals.end());
  // Equal totals rank by origin, lowest first, so the answer does not depend on the vote order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  top.clear();
  for (size_t i = 0; i < ranked.size() && i < kTopOrigins; ++i) top.push_back(ranked[i].first);
}

std::vector<HeapVote> ChooseVotePerSummary(const std::vector<HeapVote>& votes, const std::vector<uint64_t>& top) {
  std::vector<HeapVote> chosen;
  for (size_t i = 0; i < votes.size();) {
    size_t end = i;
    while (end < votes.size() && votes[end].summaryIndex == votes[i].summaryIndex) ++end;
    bool found = false;
    // Origins are tried in rank order, so the summary gets its vote for the best-ranked origin it
    // names.
    for (uint64_t origin : top) {
      for (size_t k = i; k < end && !found; ++k) {
        if (votes[k].origin == origin) {
          chosen.push_back(votes[k]);
          found = true;
        }
      }
      if (found) break;
    }
    i = end;
  }
  return chosen;
}

void BuildGeometryRuns(const std::vector<HeapVote>& chosen, const std::vector<uint64_t>& top, uint32_t rangeCount,
                       uint32_t sectorsPerCluster, GeometryRunList& runs) {
  if (chosen.empty() || top.empty() || rangeCount == 0) return;
  const uint64_t twoClusters = uint64_t{2} * sectorsPerCluster;
  const size_t before = runs.size();
  // A new run starts only when an origin is named by three chosen votes in a row, and other votes
  // leave the current run as it is. current starts at 0, which never matches, since no origin is
  // 0.
  if (chosen.size() >= 3) {
    uint64_t current = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
      const HeapVote& w = chosen[i];
      if (w.origin == current) {
        if (runs.size() > before) runs.back().last = w.summaryIndex;
      } else if (i + 2 < chosen.size() && chosen[i + 1].origin == w.origin && chosen[i + 2].origin == w.origin) {
        // The first run of this call begins at summary 0, and later ones at the summary of their
        // first vote.
        runs.push_back({runs.size() == before ? 0 : w.summaryIndex, w.summaryIndex, sectorsPerCluster,
                        w.origin + twoClusters, false});
        current = w.origin;
      }
    }
  }
  if (runs.size() == before) {
    // With fewer than three chosen votes or no confirmed origin, one run covers the whole range at
    // the top origin; otherwise the last run stretches to the range's end. Example: origins
    // A,A,A,B,B,B,A give a run of A up to the third vote's summary and a run of B from the fourth
    // to the end.
    runs.push_back({0, rangeCount - 1, sectorsPerCluster, top[0] + twoClusters, false});
  } else {
    runs.back().last = rangeCount - 1;
  }
}

bool ResolveHeapVotes(GeometryRunList& runs, uint32_t rangeCount, const std::vector<HeapVote>& votes,
                      uint32_t sectorsPerCluster) {
  if (rangeCount == 0 || sectorsPerCluster == 0 || votes.empty()) return false;
  // Works on a copy, so the caller's votes stay as they were; on false, runs is left untouched.
  std::vector<HeapVote> kept = votes;
  KeepBestVotes(kept);
  std::vector<uint64_t> top;
  TopHeapCandidates(top, kept);
  BuildGeometryRuns(ChooseVotePerSummary(kept, top), top, rangeCount, sectorsPerCluster, runs);
  return true;
}
