/*
 * Estimates where the cluster heap of a lost exFAT volume starts by letting directory summaries
 * vote for a cluster origin: the sector that cluster 0 would occupy. Votes come from two sources.
 * One pairs summary file entries with typed scan hits of equal size. The other pairs folder
 * entries with nearby runs that begin a file entry set, optionally read back from the device.
 * CheckOriginsByReadBack can prune origins on disk, then ResolveHeapVotes keeps the best votes per
 * summary, ranks origins and cuts the summaries into GeometryRun entries. All votes are stored as
 * (summary index, origin, count) in a HeapVoteTally.
 */
#include "Rebuild/ExfatGeometryVote.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "DiskAccess/LeBytes.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"

namespace {

// The folder-link vote looks at the first 9 entries of a summary and the next 7 summaries.
constexpr uint32_t kLinkEntries = 9;
constexpr uint32_t kLinkWindow = 8;
// Only this many best-totalled origins compete in ChooseVotePerSummary; a summary whose votes all
// name other origins is dropped from run building.
constexpr size_t kTopOrigins = 5;
// Read-back bounds: sectors read inside the runs (in all), sectors inside one run, origins checked
// and folder entries checked per origin.
constexpr uint64_t kInsideReadBudget = 1u << 17;
// Caps one read at 64 sectors, so a long run contributes only the start of its body as inside
// targets.
constexpr uint32_t kInsideRunSectors = 64;
constexpr size_t kCheckedOrigins = 64;
constexpr size_t kCheckedLinks = 64;
// Roots whose up-case table is looked for, and the largest table read.
constexpr size_t kMaxCheckedRoots = 4;
// 128 KiB is 256 sectors, the largest read UpcaseFitsOrigin makes per table.
constexpr uint64_t kMaxUpcaseBytes = 128 * 1024;

// A sector inside a run that begins a file entry set: the possible start of another folder.
struct LinkTarget {
  uint64_t sector = 0;
  // Earliest non-zero file timestamp found in that sector, or 0 when no file entry carries one.
  PackedTimestamp minTime = 0;
};

bool BeginsFileEntrySet(const uint8_t* s) { return (s[0] == 0x85 || s[0] == 0x05) && IsExfatEntrySet(0, s); }

// Scans every 32-byte slot of the sector, but only slots whose type byte BeginsFileEntrySet also
// accepts, taking the 32-bit time at offset 8.
PackedTimestamp EarliestFileTime(const uint8_t* s) {
  PackedTimestamp earliest = 0;
  for (uint32_t at = 0; at < kSectorSize; at += 32) {
    if (s[at] != 0x85 && s[at] != 0x05) continue;
    const PackedTimestamp t = PackExfatTime(LoadLe32(s + at + 8));
    if (t != 0 && (earliest == 0 || t < earliest)) earliest = t;
  }
  return earliest;
}

// Per summary, the sectors after its first that begin a file entry set.
std::vector<std::vector<LinkTarget>> FindTargetsInsideRuns(std::span<const ExfatDirSummary> range,
                                                           const DiskHandle& device) {
  std::vector<std::vector<LinkTarget>> inside(range.size());
  std::vector<uint8_t> buffer(size_t{kInsideRunSectors} * kSectorSize);
  uint64_t budget = kInsideReadBudget;
  for (size_t i = 0; i < range.size() && budget > 0; ++i) {
    const ExfatDirSummary& s = range[i];
    // A run of one sector has no inside, and the overflow guard keeps firstSector + 1 + count from
    // wrapping.
    if (s.sectorsUsed < 2 || s.firstSector > UINT64_MAX - kInsideRunSectors - 1) continue;
    // Example: sectorsUsed 10 with budget left reads 9 sectors after the first. Once the budget
    // hits 0 the outer loop stops and later summaries get no inside targets.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({s.sectorsUsed - 1, kInsideRunSectors, budget}));
    budget -= count;
    // A failed read still spends its budget and leaves that summary without targets.
    if (!ReadSectors(device, buffer.data(), s.firstSector + 1, count)) continue;
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* sector = buffer.data() + size_t{k} * kSectorSize;
      if (BeginsFileEntrySet(sector)) inside[i].push_back({s.firstSector + 1 + k, EarliestFileTime(sector)});
    }
  }
  return inside;
}

// What a folder entry finds where an origin puts its first cluster.
enum class LinkLanding { kUnknown, kDirectory, kEmpty, kOther };

class SectorLandings {
 public:
  explicit SectorLandings(const DiskHandle& device) : device_(device) {}
  LinkLanding At(uint64_t sector) {
    // The entry is created as kUnknown before the read, so a failed read stays cached as kUnknown
    // and the sector is never read again.
    const auto [it, inserted] = seen_.try_emplace(sector, LinkLanding::kUnknown);
    if (!inserted) return it->second;
    uint8_t bytes[kSectorSize];
    if (!ReadSectors(device_, bytes, sector, 1)) return it->second;
    if (BeginsFileEntrySet(bytes)) {
      it->second = LinkLanding::kDirectory;
    } else if (bytes[0] == 0) {
      it->second = LinkLanding::kEmpty;  // an end mark first: the folder holds nothing
    } else {
      it->second = LinkLanding::kOther;
    }
    return it->second;
  }

 private:
  // Held by reference: the object must not outlive the device handle it was built with.
  const DiskHandle& device_;
  std::unordered_map<uint64_t, LinkLanding> seen_;
};

void SortBySize(SizedEntryList& list) {
  // Stable, so entries of equal size keep their collection order, which MatchEntriesToHits then
  // walks.
  std::stable_sort(list.begin(), list.end(), [](const SizedEntry& a, const SizedEntry& b) { return a.size < b.size; });
}

void PostLinkProgress(uint32_t done, uint32_t poolSize, uint32_t& lastPercent) {
  if (poolSize == 0) return;
  // Widened to 64 bits before multiplying so done * 100 cannot overflow. Posting only on a change
  // of whole percent keeps UI updates to about a hundred per pool.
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
  // index_ maps each (summary, origin) pair to its slot in votes_, so repeats only raise a count
  // and votes_ keeps first-seen order.
  const auto [it, inserted] = index_.try_emplace({summaryIndex, origin}, votes_.size());
  if (inserted) {
    votes_.push_back({summaryIndex, origin, 1});
  } else {
    ++votes_[it->second].count;
  }
}

bool LoadKnownTypeHits(const ScanHitList& hits, SizedEntryList& out) {
  out.clear();
  for (const ScanHit& hit : hits) {
    // Only hits whose size is known and whose type a summary entry can carry take part; all others
    // could never match by size.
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
    // Entries past kExfatSummaryMaxEntries are not stored in a summary, so entryCount is clamped
    // to it.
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
  // Both lists are sorted by size ascending, so h only moves forward. Each entry then scans just
  // the group of hits with its own size, starting at h, without consuming it, so equal-size
  // entries all see that group.
  size_t h = 0;
  for (const SizedEntry& e : entries) {
    while (h < hits.size() && hits[h].size < e.size) ++h;
    for (size_t k = h; k < hits.size() && hits[k].size == e.size; ++k) {
      if (hits[k].type != e.type) continue;
      const uint64_t offset = uint64_t{e.firstCluster} * sectorsPerCluster;
      // The origin is hit sector minus firstCluster * sectorsPerCluster. Example: hit at 10240,
      // cluster 5, 64 sectors per cluster gives origin 9920. A result of 0 or less is not voted.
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
                             uint32_t sectorsPerCluster, GeometryRunList& runs, const DiskHandle* device) {
  HeapVoteTally votes;
  const uint32_t n = static_cast<uint32_t>(range.size());
  std::vector<std::vector<LinkTarget>> inside;
  // Inside targets need a device to read and a non-zero cluster size to be usable by the distance
  // test below.
  if (device && sectorsPerCluster != 0) inside = FindTargetsInsideRuns(range, *device);
  uint32_t lastPercent = UINT32_MAX;
  for (uint32_t i = 0; i < n; ++i) {
    // Progress is measured by the summary's index in the whole pool, so consecutive ranges
    // continue one bar.
    PostLinkProgress(rangeFirst + i, poolSize, lastPercent);
    const ExfatDirSummary& s = range[i];
    const uint32_t entries = std::min({s.entryCount, kLinkEntries, kExfatSummaryMaxEntries});
    for (uint32_t j = 0; j < entries; ++j) {
      const ExfatSummaryEntry& folder = s.entries[j];
      if (folder.kind != kExfatSummaryFolder) continue;
      const uint64_t offset = uint64_t{folder.firstCluster} * sectorsPerCluster;
      auto vote = [&](uint64_t sector, PackedTimestamp minTime) {
        // Two folder starts of one heap lie a whole number of clusters apart, so a candidate at
        // any other distance is discarded.
        const uint64_t distance = sector > s.firstSector ? sector - s.firstSector : s.firstSector - sector;
        if (sectorsPerCluster == 0 || distance % sectorsPerCluster != 0) return;
        // A folder cannot be younger than the files inside it. A target with minTime 0 only passes
        // folders whose created time is also 0.
        if (folder.created > minTime) return;
        if (sector > offset) votes.Add(i, sector - offset);
      };
      // The folder's content is looked for among the next summaries: a window of fixed width,
      // so the vote stays linear in the number of summaries.
      for (uint32_t k = i; k < std::min(i + kLinkWindow, n); ++k) {
        const ExfatDirSummary& content = range[k];
        if (!inside.empty()) {
          // Inside targets of the summary's own run (k == i) count too, since back-to-back small
          // folders appear as a single run.
          for (const LinkTarget& t : inside[k]) vote(t.sector, t.minTime);
        }
        // The summary's own start and runs that are not entry sets are never offered as a folder's
        // content.
        if (k == i || content.kind != kExfatRunEntrySet || content.firstSector == s.firstSector) continue;
        vote(content.firstSector, content.minTime);
      }
    }
  }
  std::vector<HeapVote> tally = votes.Votes();
  // Read-back pruning happens before resolution, so dropped origins neither rank nor cut runs.
  if (device) CheckOriginsByReadBack(tally, range, sectorsPerCluster, *device);
  return ResolveHeapVotes(runs, n, tally, sectorsPerCluster);
}

namespace {

// The up-case table entry of a run that begins like a root (label, bitmap, up-case table).
struct UpcaseLink {
  uint32_t firstCluster = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;
};

bool ReadUpcaseLinks(std::span<const ExfatDirSummary> range, const DiskHandle& device, std::vector<UpcaseLink>& out) {
  out.clear();
  for (const ExfatDirSummary& s : range) {
    // At most four root runs are inspected, each only through its first sector.
    if (s.kind != kExfatRunRoot || out.size() >= kMaxCheckedRoots) continue;
    uint8_t bytes[kSectorSize];
    if (!ReadSectors(device, bytes, s.firstSector, 1)) continue;
    for (uint32_t at = 0; at < kSectorSize; at += 32) {
      // Only the first up-case entry of the sector is used: the break below ends the scan whether
      // or not its values pass.
      if (bytes[at] != kExfatEntryUpcase) continue;
      const uint64_t length = LoadLe64(bytes + at + 24);
      const uint32_t cluster = LoadLe32(bytes + at + 20);
      // Fields follow the exFAT up-case table entry: checksum at 4, first cluster at 20, data
      // length at 24. Cluster 0 or 1, an empty table or one over 128 KiB is ignored.
      if (cluster >= 2 && length != 0 && length <= kMaxUpcaseBytes) {
        out.push_back({cluster, static_cast<uint32_t>(length), LoadLe32(bytes + at + 4)});
      }
      break;
    }
  }
  return !out.empty();
}

uint32_t UpcaseChecksum(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  // Rotate the 32-bit sum right by one bit, then add the byte; the order of bytes matters.
  for (uint32_t i = 0; i < length; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
  return sum;
}

// A root's up-case table lies, with its checksum, where the origin puts its first cluster.
bool UpcaseFitsOrigin(const std::vector<UpcaseLink>& upcases, uint64_t origin, uint32_t sectorsPerCluster,
                      const DiskHandle& device) {
  std::vector<uint8_t> table;
  for (const UpcaseLink& u : upcases) {
    const uint64_t offset = uint64_t{u.firstCluster} * sectorsPerCluster;
    if (offset > UINT64_MAX - origin) continue;
    // Rounded up to whole sectors, while the checksum covers only length bytes, so padding never
    // affects it. Example: 5836 bytes read as 12 sectors.
    const uint32_t sectors = (u.length + kSectorSize - 1) / kSectorSize;
    table.assign(size_t{sectors} * kSectorSize, 0);
    if (!ReadSectors(device, table.data(), origin + offset, sectors)) continue;
    // One root whose table checks out is enough to confirm the origin.
    if (UpcaseChecksum(table.data(), u.length) == u.checksum) return true;
  }
  return false;
}

}  // namespace

void CheckOriginsByReadBack(std::vector<HeapVote>& votes, std::span<const ExfatDirSummary> range,
                            uint32_t sectorsPerCluster, const DiskHandle& device) {
  if (votes.empty() || sectorsPerCluster == 0) return;
  std::map<uint64_t, uint64_t> totals;
  // Per origin, the first and the last summary that voted for it.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> voters;
  for (const HeapVote& v : votes) {
    totals[v.origin] += v.count;
    // try_emplace seeds first and last with the first vote's summary; later votes only widen the
    // span.
    const auto [it, inserted] = voters.try_emplace(v.origin, v.summaryIndex, v.summaryIndex);
    it->second.first = std::min(it->second.first, v.summaryIndex);
    it->second.second = std::max(it->second.second, v.summaryIndex);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranked(totals.begin(), totals.end());
  // totals is ordered by origin and the sort is stable, so equal totals stay lowest origin first.
  // Only the top 64 are read back.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > kCheckedOrigins) ranked.resize(kCheckedOrigins);
  auto keepOnly = [&votes](const std::unordered_set<uint64_t>& kept) {
    votes.erase(std::remove_if(votes.begin(), votes.end(), [&](const HeapVote& v) { return kept.count(v.origin) == 0; }),
                votes.end());
  };
  // A root whose up-case table the origin finds decides.
  std::vector<UpcaseLink> upcases;
  std::unordered_set<uint64_t> confirmed;
  if (ReadUpcaseLinks(range, device, upcases)) {
    for (const auto& [origin, total] : ranked) {
      if (UpcaseFitsOrigin(upcases, origin, sectorsPerCluster, device)) confirmed.insert(origin);
    }
  }
  if (!confirmed.empty()) {
    // A checksum match outranks every other test: all votes for unconfirmed origins are dropped
    // and landings are not examined.
    keepOnly(confirmed);
    return;
  }
  // Otherwise the origins whose folders lead elsewhere more often than to folders lose their
  // votes, when some origin holds.
  SectorLandings landings(device);
  std::unordered_set<uint64_t> holding;
  for (const auto& [origin, total] : ranked) {
    // The folder entries of the summaries from the first to the last that voted for the origin.
    const auto [firstVoter, lastVoter] = voters[origin];
    uint32_t directories = 0, others = 0;
    size_t links = 0;
    for (uint32_t i = firstVoter; i <= lastVoter && i < range.size() && links < kCheckedLinks; ++i) {
      const ExfatDirSummary& s = range[i];
      for (uint32_t j = 0; j < std::min(s.entryCount, kExfatSummaryMaxEntries) && links < kCheckedLinks; ++j) {
        const ExfatSummaryEntry& folder = s.entries[j];
        if (folder.kind != kExfatSummaryFolder || folder.firstCluster < 2) continue;
        const uint64_t offset = uint64_t{folder.firstCluster} * sectorsPerCluster;
        if (offset > UINT64_MAX - origin) continue;
        ++links;
        // Landings are cached across origins, so origins sharing a target sector read it once.
        // kEmpty and kUnknown count neither way.
        const LinkLanding landing = landings.At(origin + offset);
        if (landing == LinkLanding::kDirectory) ++directories;
        if (landing == LinkLanding::kOther) ++others;
      }
    }
    // Strictly more folder landings than other landings is required; an origin with no checked
    // links never holds.
    if (directories > others) holding.insert(origin);
  }
  // When no origin holds, the votes are left unchanged rather than emptied.
  if (!holding.empty()) keepOnly(holding);
}

// ---- Resolution ----

void KeepBestVotes(std::vector<HeapVote>& votes) {
  std::stable_sort(votes.begin(), votes.end(), [](const HeapVote& a, const HeapVote& b) {
    if (a.summaryIndex != b.summaryIndex) return a.summaryIndex < b.summaryIndex;
    return a.count > b.count;
  });
  std::vector<HeapVote> kept;
  for (size_t i = 0; i < votes.size(); ++i) {
    // The first vote of each summary is always kept, so kept.back() then holds that summary's top
    // count. Example: counts 5, 5, 3 keep both 5s and drop the 3.
    if (i > 0 && votes[i].summaryIndex == votes[i - 1].summaryIndex && votes[i].count < kept.back().count) continue;
    kept.push_back(votes[i]);
  }
  votes = std::move(kept);
}

void TopHeapCandidates(std::vector<uint64_t>& top, const std::vector<HeapVote>& votes) {
  std::map<uint64_t, uint64_t> totals;
  // An origin's total sums only the kept best votes, not all votes cast.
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
    // Origins are tried in rank order, so a summary tied between two origins takes the
    // better-ranked one.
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
  // Clusters are numbered from 2, so the heap begins two clusters after the origin.
  const uint64_t twoClusters = uint64_t{2} * sectorsPerCluster;
  const size_t before = runs.size();
  if (chosen.size() >= 3) {
    uint64_t current = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
      const HeapVote& w = chosen[i];
      if (w.origin == current) {
        if (runs.size() > before) runs.back().last = w.summaryIndex;
      } else if (i + 2 < chosen.size() && chosen[i + 1].origin == w.origin && chosen[i + 2].origin == w.origin) {
        // The first run is widened to begin at summary 0. Later runs begin at their first vote,
        // and the previous run keeps the last summary that voted for it, so gaps may remain
        // between runs.
        runs.push_back({runs.size() == before ? 0 : w.summaryIndex, w.summaryIndex, sectorsPerCluster,
                        w.origin + twoClusters, false});
        current = w.origin;
      }
    }
  }
  if (runs.size() == before) {
    // With no three-in-a-row run, the whole range gets the best-ranked origin.
    runs.push_back({0, rangeCount - 1, sectorsPerCluster, top[0] + twoClusters, false});
  } else {
    // The last run always stretches to the range's end, covering summaries that chose nothing.
    runs.back().last = rangeCount - 1;
  }
}

bool ResolveHeapVotes(GeometryRunList& runs, uint32_t rangeCount, const std::vector<HeapVote>& votes,
                      uint32_t sectorsPerCluster) {
  if (rangeCount == 0 || sectorsPerCluster == 0 || votes.empty()) return false;
  // The caller's votes stay untouched; pruning and sorting work on a copy.
  std::vector<HeapVote> kept = votes;
  KeepBestVotes(kept);
  std::vector<uint64_t> top;
  TopHeapCandidates(top, kept);
  BuildGeometryRuns(ChooseVotePerSummary(kept, top), top, rangeCount, sectorsPerCluster, runs);
  return true;
}
