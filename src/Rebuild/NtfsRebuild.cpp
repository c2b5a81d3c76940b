/*
 * Rebuilds lost NTFS volumes from the MFT file-record hits that the deep scan finds. A run is a
 * stretch of hits whose sector distance is twice their record-number distance, so they sit where
 * one MFT keeps its 2-sector records. Each run gets a volume start and a cluster size, then its
 * records are read and parsed into a volume record. During the scan, chunks with hits wait in
 * ChunkList; a chunk without hits takes out the contiguous node runs beside it once their outer
 * neighbours are closed too, and those hits, filtered against live MFT extents, become volumes in
 * the scan store. After the scan, FindFileByFragFileSys first rebuilds records found at a live
 * volume's MFT place, then votes a start for each long enough run from index blocks that list a
 * directory's children, falling back to the default MFT position.
 */
#include "Rebuild/NtfsRebuild.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Carve/Scan/AfterScan.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

// Checked-heap tags of the rebuild's read buffers.
constexpr uint16_t kTagRunRecords = 1693;
constexpr uint16_t kTagIndxBlock = 1694;

// Records read at once while a volume is built (4 MiB).
constexpr uint32_t kRunReadSectors = 8192;
// Samples of the cluster-size vote.
constexpr size_t kMaxClusterSamples = 4096;
// Below this many samples the vote takes the largest size that fits every sample.
constexpr uint64_t kManySamples = 128;
// Children of a directory whose index block can list them all in one block.
constexpr size_t kMinVoteChildren = 3;
// PartitionStartVote only uses a directory with 3 to 30 in-use children, both bounds included; one
// with more or fewer casts no vote.
constexpr size_t kMaxVoteChildren = 30;
// Index blocks read per directory while voting (hits may name one owner many times).
constexpr size_t kMaxIndxPerDirectory = 64;
// Index blocks: the usual size, and the bounds of a size an $INDEX_ROOT may give.
constexpr uint32_t kIndxBlockBytes = 4096;
// IndexBlockSize accepts only a power of two between these bounds; any other size it reads falls
// back to kIndxBlockBytes.
constexpr uint32_t kMinIndxBlockBytes = 512;
constexpr uint32_t kMaxIndxBlockBytes = 65536;
// The attribute type looked up in a directory's record to read its index block size.
constexpr uint32_t kAttrIndexRoot = 0x90;
// The chunk list holds at most this many nodes.
constexpr size_t kMaxChunkNodes = 0x7FFFFFE;

// ---- The chunk list (handler thread only) ----

using ChunkNodes = std::multimap<uint64_t, MftHitInfos>;
// Keyed by each chunk's first sector, so nodes of neighbouring chunks are kChunkSectors apart. A
// multimap keeps both nodes when the same chunk is added twice, and erasing a node range removes
// both.
ChunkNodes ChunkList;

// ---- Notes ----

std::mutex NtfsNotesLock;
// One note for each volume that BuildNtfsVolumeFromRun built; NtfsRebuildNotes hands out a copy
// taken under the same lock.
std::vector<NtfsRebuildNote> NtfsNotes;

void AddNote(const NtfsRebuildNote& note) {
  std::lock_guard lock(NtfsNotesLock);
  NtfsNotes.push_back(note);
}

// A hit without a summary keeps only its LBA and has summary false; NextMftRun traces such hits
// and never starts or extends a run with them.
MftHitInfo InfoOf(const ScanHit& hit) {
  MftHitInfo info;
  info.lba = hit.start;
  if (const auto* s = static_cast<const MftHitSummary*>(hit.extra)) {
    info.parent = s->parent;
    info.record = s->recordNumber;
    info.dataSize = s->dataSize;
    info.allocatedSize = s->allocatedSize;
    info.runListLength = s->runListLength;
    info.flags = s->flags;
    info.summary = true;
  }
  return info;
}

void TraceMissingSummary() {
  TraceSourceLine(u"Pointer error ********************************", u"ParseFileSystem\\ParseNtfs\\ParseNtfs",
                  __LINE__);
}

// Whether hit b keeps the run rule of a run starting at a: the sector distance is twice the
// record distance (both signed 64-bit, so hits terabytes apart never join).
bool KeepsRun(const MftHitInfo& a, const MftHitInfo& b) {
  // The unsigned difference is cast to signed, so a hit before a gives a negative distance.
  // Example: a at sector 1000 with record 10 and b at sector 1004 with record 12 keep the rule,
  // since 4 == 2 x 2.
  const int64_t sectors = static_cast<int64_t>(b.lba - a.lba);
  const int64_t records = static_cast<int64_t>(b.record) - static_cast<int64_t>(a.record);
  return sectors == 2 * records;
}

// Rounds a sector count up to a power of two up to 512; larger counts stay as they are.
uint64_t RoundSlackSectors(uint64_t sectors) {
  // Examples: 3 sectors become 4, 5 become 8, 0 becomes 1, and 600 stays 600.
  for (uint64_t p = 1; p <= 512; p <<= 1) {
    if (sectors <= p) return p;
  }
  return sectors;
}

// The boot-sector byte for sectors per cluster (powers of two up to 4096 sectors).
uint8_t SpcByte(uint32_t spc) {
  // Up to 128 the byte is the count itself. Above that it is 256 minus log2 of the count, so 4096
  // = 2^12 gives 244. A count that is not a power of two takes the next higher shift.
  if (spc <= 0x80) return static_cast<uint8_t>(spc);
  uint32_t shift = 0;
  while ((uint32_t{1} << shift) < spc) ++shift;
  return static_cast<uint8_t>(256 - shift);
}

// Powers of two from 1 to 4096 sectors; zero and every other count are rejected.
bool IsNtfsClusterSectors(uint64_t spc) { return spc != 0 && spc <= 4096 && (spc & (spc - 1)) == 0; }

// Applies an index block's update sequence in place: the last two bytes of each of its sectors
// come from the array at the offset the header names. False when the array does not fit.
bool ApplyIndxFixups(uint8_t* block, uint32_t size) {
  // The count includes the sequence number itself, so count - 1 sectors are patched. Both the
  // array and the last patched sector must lie inside the block. Example: a 4096-byte block with
  // count 9 gets bytes 510-511, 1022-1023, ..., 4094-4095 from offset + 2 onward.
  const uint32_t offset = LoadLe16(block + 4);
  const uint32_t count = LoadLe16(block + 6);
  if (count < 2 || uint64_t{offset} + 2ull * count > size || (count - 1) * 512ull > size) return false;
  for (uint32_t i = 1; i < count; ++i) std::memcpy(block + i * 512 - 2, block + offset + 2 * i, 2);
  return true;
}

// The index block size a directory's $INDEX_ROOT names, else 4096.
uint32_t IndexBlockSize(const uint8_t* record) {
  MftAttribute root;
  uint32_t valueOffset = 0, valueLength = 0;
  if (!FindAttribute(record, kMftRecordBytes, 0, kAttrIndexRoot, root) ||
      !ResidentValue(record, root, valueOffset, valueLength) || valueLength < 12) {
    return kIndxBlockBytes;
  }
  // The index block size is the 32-bit field at offset 8 of the $INDEX_ROOT value; the check that
  // the value is at least 12 bytes long keeps that read inside it.
  const uint32_t size = LoadLe32(record + valueOffset + 8);
  if (size < kMinIndxBlockBytes || size > kMaxIndxBlockBytes || (size & (size - 1)) != 0) return kIndxBlockBytes;
  return size;
}

// The first cluster of the directory's $INDEX_ALLOCATION (record re-read at its LBA).
bool IndexAllocationCluster(const DiskHandle& handle, uint64_t lba, uint64_t& cluster, uint32_t& blockSize) {
  uint8_t record[kMftRecordBytes];
  // A hit carries only its summary, so the full record is read again to find its runs and its
  // $INDEX_ROOT.
  if (!ReadOneMftRecord(handle, lba, record)) return false;
  MftAttribute attr;
  uint32_t runsOffset = 0, runsLength = 0;
  if (!FindAttribute(record, kMftRecordBytes, 0, kAttrIndexAllocation, attr) ||
      !NonResidentRuns(record, attr, runsOffset, runsLength)) {
    return false;
  }
  FileExtentList extents;
  // A sparse first extent has no cluster to place, so the directory gets no vote.
  if (!RunsToExtents(runsLength, extents, record + runsOffset) || extents.front().sparse) return false;
  cluster = extents.front().startCluster;
  blockSize = IndexBlockSize(record);
  return true;
}

// Whether the index block at lba lists every child.
bool IndxListsAll(const DiskHandle& handle, uint64_t lba, uint32_t blockSize, const std::vector<uint32_t>& children) {
  HeapBytes block = AllocHeapBytes(blockSize, kTagIndxBlock);
  // The block is zeroed first, so bytes past a short read never hold leftovers from an earlier
  // allocation.
  std::memset(block.get(), 0, blockSize);
  if (!ReadSectors(handle, block.get(), lba, blockSize / kSectorSize)) return false;
  // The records are sorted so that each child costs one binary search. Every child must appear:
  // because the directory has at most kMaxVoteChildren children, one block can name them all, and
  // such a block is taken as this directory's.
  std::vector<uint32_t> listed = IndxBlockRecords(block.get(), blockSize);
  std::sort(listed.begin(), listed.end());
  for (uint32_t child : children) {
    if (!std::binary_search(listed.begin(), listed.end(), child)) return false;
  }
  return true;
}

// The volume record gets only the boot-sector fields the NTFS parser reads: bytes per sector at
// 0x0B, the cluster byte at 0x0D and the field at 0x28. The size stays unknown until
// BuildNtfsVolumeFromRun sets a known one.
VolumeRecord MakeRebuiltVolume(const std::u16string& path, uint64_t start, uint32_t spc) {
  VolumeRecord v;
  v.startSector = start;
  v.sectorCount = kUnknownSectorCount;
  v.fsKind = kFsKindNtfs;
  v.tableEntryKind = 3;
  v.devicePath = path;
  StoreLe16(v.bootSector + 0x0B, kSectorSize);
  v.bootSector[0x0D] = SpcByte(spc);
  StoreLe64(v.bootSector + 0x28, kUnknownSectorCount * kSectorSize);
  return v;
}

// Files whose runs reach outside the volume's sectors cannot be placed on them: they are left out,
// never read from another volume's sectors.
void LeaveOutFilesOutside(VolumeRecord& volume) {
  // The end is exclusive. Each extent must start inside the volume, and its length is compared
  // with the sectors left before the end, so the sum never overflows. Example: start 2048 and 1000
  // sectors give end 3048; an extent of 60 sectors at 3000 is longer than the 48 sectors left, so
  // the file is left out.
  const uint64_t end = volume.startSector + volume.sectorCount;
  uint32_t left = 0;
  // Ids run from 1 up to nextId, capped at kRecordIdLimit. Folders, resident files and records
  // without runs are never left out.
  for (uint32_t id = 1; id < volume.nextId && id < kRecordIdLimit; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (!r || IsFolderRecord(*r) || (r->flags & kFlagResident) || !r->extra) continue;
    FileExtentList extents;
    if (!RunsToExtents(r->extraBytes, extents, r->extra)) continue;
    ExtentsToSectors(extents, volume);
    const bool inside = std::all_of(extents.begin(), extents.end(), [&](const FileExtent& e) {
      return e.sparse || (e.startSector >= volume.startSector && e.startSector < end && e.sectorCount <= end - e.startSector);
    });
    if (inside) continue;
    FreeFileRecord(r);
    ++left;
  }
  if (left != 0) {
    Trace(U16("NTFS rebuild: " + std::to_string(left) + " files of the volume at sector " +
              std::to_string(volume.startSector) + " left out: their data would lie outside it"));
  }
}

FoundFileStore* StoreOfScan() { return GetScanStore(); }

uint32_t StoreVolumeCount(FoundFileStore& store) {
  // The volume count is read under the store's read lock, because other threads add volumes to the
  // store.
  StoreReadLock lock(store.StoreLock);
  return store.volumeCount;
}

// The run of nodes [first, last] (inclusive) of the chunk list, their hits joined and filtered.
bool TakeNodeRun(ChunkNodes::iterator first, ChunkNodes::iterator last, MftHitInfos& out) {
  // The nodes are erased before filtering, so a run that the filter empties is gone from the list
  // all the same. The hits are joined in key order.
  out.clear();
  auto end = std::next(last);
  for (auto it = first; it != end; ++it) out.insert(out.end(), it->second.begin(), it->second.end());
  ChunkList.erase(first, end);
  FilterGroupHits(out);
  return !out.empty();
}

// Whether the chunk starting at `chunk` no longer holds the run open: outside the scan range,
// without a state entry, or read.
bool ChunkClosesRun(int64_t chunk) {
  // A negative chunk lies before sector 0. A chunk that is not yet read, and is inside the scan
  // range, may still bring hits that extend the run, so it keeps the run open.
  if (chunk < 0) return true;
  const uint64_t c = static_cast<uint64_t>(chunk);
  if (c < ScanRangeStart() || c > ScanRangeEnd()) return true;
  const uint8_t state = ChunkState(ChunkIndexOf(c));
  return state == kChunkOutsideMap || state == kChunkDone;
}

}  // namespace

// ---- Hits ----

void CollectMftHitInfos(const ScanHitList& hits, MftHitInfos& out) {
  // The hits keep scan order; only file-record hits are taken, with or without a summary.
  out.clear();
  for (const ScanHit& hit : hits) {
    if (hit.type == kStructureFileRecord) out.push_back(InfoOf(hit));
  }
}

void CollectIndxHitInfos(const ScanHitList& hits, std::vector<IndxHitInfo>& out) {
  out.clear();
  for (const ScanHit& hit : hits) {
    if (hit.type == kStructureIndx) out.push_back({hit.start, static_cast<uint32_t>(hit.size)});
  }
}

// ---- Runs ----

bool NextMftRun(const MftHitInfos& hits, size_t& position, size_t& first, size_t& end) {
  // The run found is [first, end) and holds at least kMinRunSpan + 1 hits, because the check is on
  // last - a. When too few hits are left, position goes to the end, so the caller's loop stops.
  const size_t n = hits.size();
  if (n < kMinRunSpan || position >= n || n - position < kMinRunSpan) {
    position = n;
    return false;
  }
  size_t a = position;
  while (a < n) {
    if (!hits[a].summary) {
      TraceMissingSummary();
      ++a;
      continue;
    }
    size_t j = a + 1;
    while (j < n) {
      if (!hits[j].summary) {
        TraceMissingSummary();
        break;
      }
      if (!KeepsRun(hits[a], hits[j])) break;
      ++j;
    }
    const size_t last = j - 1;
    if (last - a >= kMinRunSpan) {
      first = a;
      end = j;
      position = j;
      return true;
    }
    // Restarting after the failed stretch loses no run: a hit that keeps the rule with a keeps it
    // with every later member, and the hit that broke it with a breaks it with each of them too.
    a = last > a ? last + 1 : a + 1;
  }
  position = n;
  return false;
}

// ---- Votes ----

uint32_t ClusterSizeVote(const MftHitInfo* run, size_t count) {
  // Only in-use records with a run list are sampled, at most kMaxClusterSamples of them.
  std::map<uint64_t, uint64_t> histogram;  // size in bytes -> count
  std::vector<uint64_t> allocations;
  for (size_t i = 0; i < count && allocations.size() < kMaxClusterSamples; ++i) {
    const MftHitInfo& h = run[i];
    if ((h.flags & 3) != kHitFlagInUse || h.runListLength == 0) continue;
    const uint64_t a = h.allocatedSize, s = h.dataSize;
    // The allocation is kept before the slack filter, so even a record whose slack casts no vote
    // still limits which sizes fitsAll accepts.
    allocations.push_back(a);
    if (a < 512 || a % 512 != 0 || a <= s || s == 0) continue;
    // The slack is the whole sectors between the data end and the allocation end, plus one sector
    // for the partial last sector. Example: allocated 8192 and data 5000 give 3072 + 512 = 3584
    // bytes, which is 7 sectors, rounded up to 8, so one vote for 4096.
    const uint64_t d = ((a - s) & ~uint64_t{511}) + (s % 512 ? 512 : 0);
    if (d < 512) continue;
    ++histogram[RoundSlackSectors(d / 512) * 512];
  }
  // A cluster size divides every allocation: a compressed or sparse file's slack (whole
  // compression units) cannot outvote the clusters every other file is made of.
  auto fitsAll = [&](uint64_t size) {
    if (!IsNtfsClusterSectors(size / 512)) return false;
    for (uint64_t a : allocations) {
      if (a % size != 0) return false;
    }
    return true;
  };
  uint64_t total = 0;
  for (const auto& [size, n] : histogram) total += n;
  uint64_t largestFit = 0;
  for (auto it = histogram.rbegin(); it != histogram.rend(); ++it) {
    if (fitsAll(it->first)) {
      largestFit = it->first;
      break;
    }
  }
  if (largestFit == 0) return 0;
  // With fewer than 128 votes, the largest size that divides every allocation wins at once.
  if (total < kManySamples) return static_cast<uint32_t>(largestFit / 512);
  // With many votes, the largest size holding at least 5% of them that fits every allocation wins.
  // Example: 1000 votes need 50, so a larger fitting size with only 20 votes loses to a smaller
  // fitting one with 60. When no size reaches 5%, the largest fitting size wins.
  const uint64_t needed = total * 5 / 100;
  for (auto it = histogram.rbegin(); it != histogram.rend(); ++it) {
    if (it->second >= needed && fitsAll(it->first)) return static_cast<uint32_t>(it->first / 512);
  }
  return static_cast<uint32_t>(largestFit / 512);
}

bool StartVote::Add(uint64_t candidate, uint64_t& decided) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.start == candidate; });
  if (it == entries_.end()) {
    entries_.push_back({1, candidate});
  } else {
    ++it->votes;
  }
  ++votes_;
  // The leader is the start with the most votes; on a tie the larger start leads.
  const Entry lead = *std::max_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.votes != b.votes ? a.votes < b.votes : a.start < b.start;
  });
  // The vote ends when the first three votes all agree, from the fifth vote on once the leader
  // holds three, or after ten votes whatever the spread. Example: A, B, A, A is not yet decided; a
  // fifth vote of C decides A.
  const bool done = (votes_ == 3 && lead.votes == 3) || (votes_ >= 5 && lead.votes >= 3) || votes_ >= 10;
  if (done) decided = lead.start;
  return done;
}

std::vector<uint32_t> IndxBlockRecords(uint8_t* block, uint32_t size) {
  std::vector<uint32_t> out;
  // The fixups are applied in place, which is why the block is not const; callers must not use the
  // raw sectors afterwards.
  if (size < 0x40 || std::memcmp(block, "INDX", 4) != 0 || !ApplyIndxFixups(block, size)) return out;
  // The 32-bit field at 0x18 gives the first entry's offset counted from 0x18.
  uint64_t pos = 0x18 + uint64_t{LoadLe32(block + 0x18)};
  // An entry is read up to its key's namespace byte (0x51); lengths below 16 end the walk (a
  // length of 0 would never move on).
  while (pos + 0x52 <= size) {
    const uint8_t* e = block + pos;
    const uint16_t flags = LoadLe16(e + 12);
    // Flags above 1 end the walk, so an entry with such flags is never read. The first 4 bytes of
    // each entry give the record number; a record listed under two names appears twice.
    if (flags > 1) break;
    if (e[0x51] <= 3) out.push_back(LoadLe32(e));
    const uint16_t length = LoadLe16(e + 8);
    if (length < 0x10) break;
    pos += length;
  }
  return out;
}

bool PartitionStartVote(const DiskHandle& handle, const std::vector<IndxHitInfo>& indx, const MftHitInfo* run,
                        size_t count, uint64_t& start, uint32_t& spc) {
  // spc is set even when the start vote fails, and FindFileByFragFileSys falls back on it; zero
  // ends the vote, because no start can be placed without it.
  spc = ClusterSizeVote(run, count);
  if (spc == 0) return false;
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;
  for (size_t i = 0; i < count; ++i) {
    if (run[i].flags & kHitFlagInUse) children[run[i].parent].push_back(run[i].record);
  }
  std::unordered_map<uint32_t, std::vector<uint64_t>> blocksOf;
  for (const IndxHitInfo& h : indx) {
    std::vector<uint64_t>& list = blocksOf[h.owner];
    // Only the first kMaxIndxPerDirectory index hits of each owner are kept, so a directory named
    // by many hits costs a bounded number of reads.
    if (list.size() < kMaxIndxPerDirectory) list.push_back(h.lba);
  }
  StartVote vote;
  for (size_t i = 0; i < count; ++i) {
    const MftHitInfo& dir = run[i];
    const uint8_t wanted = kHitFlagInUse | kHitFlagDirectory | kHitFlagIndexAllocation;
    if ((dir.flags & wanted) != wanted) continue;
    auto kids = children.find(dir.record);
    if (kids == children.end() || kids->second.size() < kMinVoteChildren || kids->second.size() > kMaxVoteChildren)
      continue;
    auto blocks = blocksOf.find(dir.record);
    if (blocks == blocksOf.end()) continue;
    uint64_t cluster = 0;
    uint32_t blockSize = 0;
    if (!IndexAllocationCluster(handle, dir.lba, cluster, blockSize)) continue;
    // The guard keeps cluster x spc from wrapping.
    if (cluster > UINT64_MAX / spc) continue;
    const uint64_t offset = cluster * spc;
    for (uint64_t lba : blocks->second) {
      if (!IndxListsAll(handle, lba, blockSize, kids->second)) continue;
      // Only the first block that lists every child is used, so each directory casts at most one
      // vote. Example: cluster 100 and spc 8 put the block 800 sectors into the volume, so a block
      // at sector 2,000,800 votes for start 2,000,000. A block before that offset casts no vote.
      if (lba >= offset && vote.Add(lba - offset, start)) return true;
      break;
    }
  }
  return false;
}

// ---- Volumes ----

bool BuildNtfsVolumeFromRun(const DiskHandle& handle, VolumeList& out, ProgressBlock& stats, const std::u16string& path,
                            const MftHitInfo* run, size_t count, uint64_t start, uint32_t spc, NtfsRebuildHow how,
                            uint64_t sectors) {
  // kUnknownSectorCount as sectors means the size is not known; only a known size is written into
  // the volume and used to leave out files.
  if (count == 0 || !IsNtfsClusterSectors(spc) || sectors == 0) return false;
  VolumeRecord volume = MakeRebuiltVolume(path, start, spc);
  if (sectors != kUnknownSectorCount) {
    volume.sectorCount = sectors;
    StoreLe64(volume.bootSector + 0x28, sectors);
  }
  // Records with an attribute list find their extension records where this MFT would hold them.
  FileExtentList mft;
  // Record 0 lies 2 x record sectors before the first hit, and the extent covers every record
  // through the run's last. Example: record 5 at sector 10,010 puts the MFT at 10,000. When the
  // first hit lies too close to sector 0, no extent is given.
  const uint64_t zero = 2ull * run[0].record;
  if (run[0].lba >= zero) {
    FileExtent e;
    e.startSector = run[0].lba - zero;
    e.sectorCount = 2ull * (uint64_t{run[count - 1].record} + 1);
    mft.push_back(e);
  }
  MftRecordSink sink{volume, handle, mft, GetBaseCfg(u"NoNtfsMateFile") == u"1", {}};
  HeapBytes buffer = AllocHeapBytes(kRunReadSectors * kSectorSize, kTagRunRecords);
  size_t i = 0;
  while (i < count) {
    // The hits that fit one read from this one on (the run rule keeps them 2-sector aligned).
    const uint64_t base = run[i].lba;
    size_t j = i + 1;
    while (j < count && run[j].lba > base && run[j].lba - base + kMftRecordSectors <= kRunReadSectors) ++j;
    // Example: hits at sectors 1000, 1002 and 1010 read (1010 - 1000) / 2 + 1 = 6 records, and the
    // hit at 1010 is record index 5 in the buffer.
    const uint32_t records = static_cast<uint32_t>((run[j - 1].lba - base) / kMftRecordSectors + 1);
    std::memset(buffer.get(), 0, size_t{records} * kMftRecordBytes);
    ReadMftRecords(records, buffer.get(), handle, base);  // a failed read leaves zeros
    for (size_t k = i; k < j; ++k) {
      const uint64_t index = (run[k].lba - base) / kMftRecordSectors;
      uint16_t flags = 0;
      if (TakeMftRecord(sink, buffer.get() + index * kMftRecordBytes, run[k].lba, flags)) {
        CountFoundItemInto(stats, flags);
      }
    }
    i = j;
  }
  // The records set aside while parsing are stored before the size check, so files outside the
  // volume are dropped from them as well.
  StoreSetAsideRecords(sink, true);
  if (sectors != kUnknownSectorCount) LeaveOutFilesOutside(volume);
  // No record was taken: the volume's records are freed and nothing is added or noted.
  if (volume.nextId == 0) {
    FreeVolumeRecords(volume);
    return false;
  }
  AddRootAndLostFolders(volume);
  RebuildChildLists(volume, true);
  CompactVolume(volume);
  out.push_back(std::move(volume));
  AddNote({start, spc, static_cast<uint32_t>(count), run[0].lba, how});
  return true;
}

bool BuildDefaultNtfsVolume(const std::u16string& path, const MftHitInfo* run, size_t count, VolumeList& out,
                            ProgressBlock& stats) {
  if (count == 0) return false;
  // The start is placed so that record 0 lies kDefaultMftSector sectors into the volume. Example:
  // record 4 at sector L gives start L - 8 - kDefaultMftSector; a run too close to sector 0 for
  // that builds nothing.
  const uint64_t before = 2ull * run[0].record + kDefaultMftSector;
  if (run[0].lba < before) return false;
  uint32_t spc = ClusterSizeVote(run, count);
  if (spc == 0) spc = kDefaultNtfsSpc;
  const uint64_t start = run[0].lba - before;
  VolumeRecord device = MakeRebuiltVolume(path, start, spc);
  OwnedDiskHandle handle;
  // The device is opened at the guessed volume, and the OwnedDiskHandle closes it when this call
  // returns.
  if (!OpenVolumeDevice(device, handle.Get())) return false;
  return BuildNtfsVolumeFromRun(handle.Get(), out, stats, path, run, count, start, spc, NtfsRebuildHow::Scan);
}

bool BuildNtfsVolumesFromHits(const MftHitInfos& hits, const std::u16string& path, uint32_t maximum,
                              VolumeList& out) {
  ProgressBlock stats{};
  stats.kind = kProgressParse;
  size_t position = 0, first = 0, end = 0;
  uint32_t built = 0;
  while (position < hits.size() && built < maximum) {
    if (!NextMftRun(hits, position, first, end)) break;
    // A run shorter than kMinScanRunHits is skipped, but position has already moved past it, so
    // the search goes on after it.
    if (end - first < kMinScanRunHits) continue;
    if (BuildDefaultNtfsVolume(path, hits.data() + first, end - first, out, stats)) ++built;
  }
  return built > 0;
}

uint32_t BuildVolumesFromGroup(const MftHitInfos& hits, ScanState* state) {
  FoundFileStore* store = StoreOfScan();
  if (!store) return 0;
  const uint32_t n = StoreVolumeCount(*store);
  // The store becomes harder to add to as it fills: past 10 volumes a group needs at least 1024
  // hits, past 20 at least 10240, and a full store takes none.
  if ((n > 10 && hits.size() < 1024) || (n > 20 && hits.size() < 10240) || n >= kMaxStoreVolumes) return 0;
  VolumeList built;
  // The cap is the room left in the store, so the built volumes cannot overfill it.
  BuildNtfsVolumesFromHits(hits, ScannedDevice().devicePath, kMaxStoreVolumes - n, built);
  uint32_t added = 0;
  for (VolumeRecord& v : built) added += AddVolumeToStore(v, *store, state, true);
  FreeVolumeList(built);
  return added;
}

// ---- During the scan ----

void AddMftChunk(uint64_t chunk, const ScanHitList& hits) {
  // Past kMaxChunkNodes nodes, a chunk's hits are dropped instead of kept.
  if (ChunkList.size() >= kMaxChunkNodes) return;
  MftHitInfos infos;
  CollectMftHitInfos(hits, infos);
  ChunkList.emplace(chunk, std::move(infos));  // after any equal start: arrival order is kept
}

bool RegroupBackward(uint64_t chunk, MftHitInfos& out) {
  // An empty chunk at or before the first node has no node behind it.
  if (ChunkList.empty() || chunk == 0 || chunk < ChunkList.begin()->first) return false;
  auto last = ChunkList.find(chunk - kChunkSectors);
  if (last == ChunkList.end()) return false;
  auto first = last;
  while (first != ChunkList.begin()) {
    auto previous = std::prev(first);
    if (previous->first + kChunkSectors != first->first) break;
    first = previous;
  }
  // The signed subtraction lets a run starting at sector 0 see chunk -kChunkSectors, which always
  // closes it. Example: nodes at S, S + K and S + 2K with K = kChunkSectors, and an empty chunk at
  // S + 3K, are taken only when chunk S - K is closed.
  if (!ChunkClosesRun(static_cast<int64_t>(first->first) - kChunkSectors)) return false;
  return TakeNodeRun(first, last, out);
}

bool RegroupForward(uint64_t chunk, MftHitInfos& out) {
  // An empty chunk at or past the last node has no node ahead of it.
  if (ChunkList.empty() || chunk >= std::prev(ChunkList.end())->first) return false;
  auto first = ChunkList.find(chunk + kChunkSectors);
  if (first == ChunkList.end()) return false;
  auto last = first;
  for (auto next = std::next(last); next != ChunkList.end() && next->first == last->first + kChunkSectors; ++next)
    last = next;
  if (!ChunkClosesRun(static_cast<int64_t>(last->first + kChunkSectors))) return false;
  return TakeNodeRun(first, last, out);
}

void FilterGroupHits(MftHitInfos& hits) {
  if (hits.empty()) return;
  const auto [low, high] = std::minmax_element(hits.begin(), hits.end(),
                                               [](const MftHitInfo& a, const MftHitInfo& b) { return a.lba < b.lba; });
  const uint64_t first = low->lba, last = high->lba;
  for (const auto& [start, count] : GetLiveMftExtents()) {
    // Extents that lie wholly outside the hits' sector span are skipped without a pass over the
    // hits; each extent covers [start, start + count).
    if (start > last || start + count <= first) continue;
    hits.erase(std::remove_if(hits.begin(), hits.end(),
                              [&](const MftHitInfo& h) { return h.lba >= start && h.lba - start < count; }),
               hits.end());
  }
}

void ClearMftChunkList() { ChunkList.clear(); }

void ProcessMftHitChunk(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst, const ScanHitList& hits) {
  // Hits from a folder scan location never feed the chunk list.
  if (IsFolderScanLocation(ScannedDevice())) return;
  if (mftHitCount > 0) {
    // A chunk with hits only waits here; volumes are built when an empty chunk closes a run.
    AddMftChunk(blockFirst, hits);
    return;
  }
  MftHitInfos group;
  // TakeNodeRun clears group before filling it, so the same list serves both directions.
  if (RegroupBackward(blockFirst, group)) BuildVolumesFromGroup(group, state);
  if (RegroupForward(blockFirst, group)) BuildVolumesFromGroup(group, state);
}

// ---- Priority chunks ----

bool MftRunPartitionStart(const ScanHit* run, size_t count, uint64_t& start) {
  if (count < 2) return false;
  const auto* mirror = static_cast<const MftHitSummary*>(run[1].extra);
  if (!mirror) return false;
  uint64_t spc = 0;
  // The record read through run[1] gives the cluster size: with more than 4096 bytes of data, its
  // size in sectors is the cluster; otherwise 8 sectors are shared by its first run's clusters.
  // Example: one cluster gives 8, and four clusters give 2.
  if (mirror->dataSize > 4096) {
    spc = mirror->dataSize / 512;
  } else {
    const std::vector<DecodedRun> runs = DecodeRunList(mirror->runList, mirror->runListLength);
    if (runs.empty() || runs.front().count == 0) return false;
    spc = 8 / runs.front().count;
  }
  if (spc == 0) return false;
  size_t chosen = 0;
  // With 8 or more sectors per cluster, record 0 is used when the run holds more than spc / 2
  // hits, else record 1. Below 8, more than 4 hits take record 0, exactly 4 take record 1, and
  // fewer give no start.
  if (spc >= 8) {
    chosen = count > spc / 2 ? 0 : 1;
  } else if (count > 4) {
    chosen = 0;
  } else if (count == 4) {
    chosen = 1;
  } else {
    return false;
  }
  const auto* record = static_cast<const MftHitSummary*>(run[chosen].extra);
  if (!record) return false;
  FileExtentList extents;
  if (!RunsToExtents(record->runListLength, extents, record->runList)) return false;
  const uint64_t cluster = extents.front().startCluster;
  // Both checks keep spc x cluster from wrapping and the start from falling below sector 0.
  if (cluster != 0 && spc > UINT64_MAX / cluster) return false;
  if (spc * cluster > run[0].start) return false;
  start = run[0].start - spc * cluster;
  return true;
}

void AddNtfsPartitionsFromMftHits(const ScanHitList& hits) {
  std::vector<const ScanHit*> files;
  for (const ScanHit& hit : hits) {
    if (hit.type == kStructureFileRecord && hit.extra) files.push_back(&hit);
  }
  if (files.size() <= 3) return;
  size_t i = 0;
  while (i < files.size()) {
    size_t j = i + 1;
    while (j < files.size() && files[j]->start == files[i]->start + 2ull * (j - i)) ++j;
    const size_t count = j - i;
    if (count > 3) {
      const auto* first = static_cast<const MftHitSummary*>(files[i]->extra);
      // A group starting at a record named $MFT is placed from that record's runs; any other group
      // is placed where its record 0 would lie, when that is above sector 0.
      const bool isMft = first->name && std::u16string_view(first->name) == u"$MFT";
      if (isMft) {
        std::vector<ScanHit> run;
        for (size_t k = i; k < j; ++k) run.push_back(*files[k]);
        uint64_t start = 0;
        if (MftRunPartitionStart(run.data(), run.size(), start)) QueuePriorityChunk(start);
      } else {
        const uint64_t zero = 2ull * first->recordNumber;
        if (zero < files[i]->start) QueuePriorityChunk(files[i]->start - zero);
      }
    }
    i = j;
  }
}

void RecoverFromLooseFileHits(ScanState* state) {
  ScanHitList hits;
  HitsToList(hits, true);
  MftHitInfos loose;
  uint64_t extentStart = 0, extentCount = 0;
  for (const ScanHit& hit : hits) {
    if (hit.type != kStructureFileRecord) continue;
    // The last extent found is kept, so hits inside the same MFT extent skip the lookup.
    if (hit.start >= extentStart && hit.start - extentStart < extentCount) continue;
    if (FindMftExtentOfSector(hit.start, extentStart, extentCount)) continue;
    loose.push_back(InfoOf(hit));
  }
  if (!loose.empty()) BuildVolumesFromGroup(loose, state);
}

// ---- Volumes formatted over ----

namespace {

// Directories whose index places are looked at while a geometry is checked.
constexpr uint32_t kMaxIndexPlaceChecks = 16;

// Only NTFS volumes with a known size, a cluster size and records of kMftRecordBytes can have
// records placed at their MFT's position.
bool IsOwnedVolume(const VolumeRecord& v) {
  return v.fsKind == kFsKindNtfs && v.sectorCount != 0 && v.sectorCount != kUnknownSectorCount &&
         NtfsSectorsPerCluster(v.bootSector) != 0 && VolumeMftRecordBytes(v) == kMftRecordBytes;
}

// The records are sampled as in ClusterSizeVote; a record without an allocation that is a multiple
// of the cluster size ends the check.
bool AllocationsFit(const MftHitInfo* run, size_t count, uint64_t clusterBytes) {
  for (size_t i = 0; i < count; ++i) {
    const MftHitInfo& h = run[i];
    if ((h.flags & 3) != kHitFlagInUse || h.runListLength == 0) continue;
    if (h.allocatedSize % clusterBytes != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<LiveNtfsVolume> LiveNtfsVolumesOf(const VolumeList& volumes, const DiskHandle& handle) {
  std::vector<LiveNtfsVolume> live;
  for (const VolumeRecord& v : volumes) {
    if (!IsOwnedVolume(v)) continue;
    LiveNtfsVolume one;
    one.start = v.startSector;
    one.sectors = v.sectorCount;
    one.spc = static_cast<uint32_t>(NtfsSectorsPerCluster(v.bootSector));
    // A volume whose MFT extents cannot be read, or whose first extent is sparse, has no place for
    // hits and is skipped.
    if (!GetMftExtents(handle, v, one.mft) || one.mft.front().sparse) continue;
    // The same start with the same MFT first sector counts once, so two records of one volume do
    // not rebuild it twice.
    const bool known = std::any_of(live.begin(), live.end(), [&](const LiveNtfsVolume& l) {
      return l.start == one.start && l.mft.front().startSector == one.mft.front().startSector;
    });
    if (!known) live.push_back(std::move(one));
  }
  return live;
}

bool LiesAtLiveMftPlace(const MftHitInfo& hit, const LiveNtfsVolume& live) {
  // A hit must lie inside the live volume. One that lies at the sector where the live MFT's
  // extents put its record number belongs to that MFT's place.
  if (!hit.summary || live.mft.empty() || hit.lba < live.start || hit.lba - live.start >= live.sectors) return false;
  uint64_t place = 0;
  if (MftRecordLbaInExtents(live.mft, hit.record, place)) return place == hit.lba;
  // Past the live MFT's extents: an earlier MFT that ran on from the same first sector.
  const uint64_t first = live.mft.front().startSector;
  return hit.lba >= first && hit.lba - first == 2ull * hit.record;
}

uint32_t FormattedOverClusterSize(const MftHitInfo* run, size_t count, uint32_t liveSpc) {
  const uint32_t voted = ClusterSizeVote(run, count);
  // The live cluster size is kept when the vote fails, or when the vote is not larger and every
  // sampled allocation is a multiple of the live cluster. Example: live 8 and voted 4, with all
  // allocations multiples of 4096, keep 8; a vote of 16 wins.
  if (voted == 0 || (voted <= liveSpc && AllocationsFit(run, count, uint64_t{liveSpc} * kSectorSize))) return liveSpc;
  return voted;
}

void CheckIndexPlaces(const DiskHandle& handle, const MftHitInfo* run, size_t count, uint64_t start, uint32_t spc,
                      uint32_t& confirmed, uint32_t& refuted) {
  confirmed = refuted = 0;
  std::unordered_map<uint32_t, uint32_t> parentOf;
  // emplace keeps the first parent seen when a record number appears twice.
  for (size_t i = 0; i < count; ++i) parentOf.emplace(run[i].record, run[i].parent);
  const uint8_t wanted = kHitFlagInUse | kHitFlagDirectory | kHitFlagIndexAllocation;
  for (size_t i = 0; i < count && confirmed + refuted < kMaxIndexPlaceChecks; ++i) {
    const MftHitInfo& dir = run[i];
    if ((dir.flags & wanted) != wanted) continue;
    uint64_t cluster = 0;
    uint32_t blockSize = 0;
    if (!IndexAllocationCluster(handle, dir.lba, cluster, blockSize)) continue;
    bool listsChild = false;
    // An index block that would lie past the end of the sector range, or that cannot be read,
    // lists no child and counts against the geometry.
    if (cluster <= (UINT64_MAX - start) / spc) {
      HeapBytes block = AllocHeapBytes(blockSize, kTagIndxBlock);
      std::memset(block.get(), 0, blockSize);
      if (ReadSectors(handle, block.get(), start + cluster * spc, blockSize / kSectorSize)) {
        for (uint32_t child : IndxBlockRecords(block.get(), blockSize)) {
          const auto it = parentOf.find(child);
          // A single child whose parent is this directory confirms the place.
          listsChild |= it != parentOf.end() && it->second == dir.record;
        }
      }
    }
    ++(listsChild ? confirmed : refuted);
  }
}

uint32_t RebuildFormattedOver(const DiskHandle& handle, const std::u16string& path, MftHitInfos& files, VolumeList& out,
                              ProgressBlock& stats) {
  // The live volumes are found before any volume is added, so volumes built here never become live
  // places themselves.
  const std::vector<LiveNtfsVolume> live = LiveNtfsVolumesOf(out, handle);
  uint32_t built = 0;
  for (const LiveNtfsVolume& volume : live) {
    MftHitInfos run;
    for (const MftHitInfo& hit : files) {
      if (LiesAtLiveMftPlace(hit, volume)) run.push_back(hit);
    }
    if (run.empty()) continue;
    const uint32_t spc = FormattedOverClusterSize(run.data(), run.size(), volume.spc);
    uint32_t confirmed = 0, refuted = 0;
    CheckIndexPlaces(handle, run.data(), run.size(), volume.start, spc, confirmed, refuted);
    // A tie passes: with no directory checked (0 against 0), the volume is still built.
    if (refuted > confirmed) {
      // Not certain: the hits stay for the rebuild of lost MFTs, which votes a place of its own.
      Trace(U16("NTFS rebuild: " + std::to_string(run.size()) + " records at the MFT of the volume at sector " +
                std::to_string(volume.start) + " left out: its index blocks do not stand where " +
                std::to_string(spc) + " sectors per cluster put them"));
      continue;
    }
    // The taken hits leave files, so the search for lost MFT runs below does not build them a
    // second time.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const MftHitInfo& hit) { return LiesAtLiveMftPlace(hit, volume); }),
                files.end());
    if (BuildNtfsVolumeFromRun(handle, out, stats, path, run.data(), run.size(), volume.start, spc,
                               NtfsRebuildHow::Formatted, volume.sectors)) {
      ++built;
    }
  }
  return built;
}

// ---- After the scan ----

uint32_t FindFileByFragFileSys(ScanHitList& hits, const DiskHandle& device, const VolumeRecord& scanned,
                               VolumeList& out) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  SetProgressTexts(GetLangText(u"PrepairRecoverFile"), GetLangText(u"FindFileByFragFileSys"), u"");
  ProgressBlock stats{};
  stats.kind = kProgressParse;
  MftHitInfos files;
  std::vector<IndxHitInfo> indx;
  CollectMftHitInfos(hits, files);
  CollectIndxHitInfos(hits, indx);
  // Records an MFT in a live volume's place keeps past what the volume uses come first, whatever
  // their number.
  uint32_t added = RebuildFormattedOver(device, scanned.devicePath, files, out, stats);
  // Fewer than 10 remaining hits cannot make a lost MFT run.
  if (files.size() < 10) return added;
  size_t position = 0, first = 0, end = 0;
  while (position < files.size()) {
    if (!NextMftRun(files, position, first, end)) break;
    // The run length needed grows with the volumes already in out, 50 for each, between 128 and
    // 1024. Example: 4 volumes need 200, 0 need 128, and 30 need 1024. Since out grows inside the
    // loop, later runs must be longer.
    const uint64_t needed = std::max<uint64_t>(128, std::min<uint64_t>(1024, 50ull * out.size()));
    const size_t count = end - first;
    if (count < needed) continue;
    const MftHitInfo* run = files.data() + first;
    uint64_t start = 0;
    uint32_t spc = 0;
    NtfsRebuildHow how = NtfsRebuildHow::Vote;
    if (!PartitionStartVote(device, indx, run, count, start, spc)) {
      // The default start, with the voted cluster size: $MFT lies at sector 0x600000 whatever the
      // cluster size.
      const uint64_t before = 2ull * run[0].record + kDefaultMftSector;
      if (run[0].lba < before) continue;
      start = run[0].lba - before;
      // The cluster size of the failed vote is kept when it found one; only a vote of zero takes
      // kDefaultNtfsSpc.
      if (spc == 0) spc = kDefaultNtfsSpc;
      how = NtfsRebuildHow::Default;
    }
    if (BuildNtfsVolumeFromRun(device, out, stats, scanned.devicePath, run, count, start, spc, how)) ++added;
  }
  return added;
}

// ---- Notes ----

std::vector<NtfsRebuildNote> NtfsRebuildNotes() {
  std::lock_guard lock(NtfsNotesLock);
  return NtfsNotes;
}

void ClearNtfsRebuildNotes() {
  std::lock_guard lock(NtfsNotesLock);
  NtfsNotes.clear();
}

const char* NtfsRebuildHowName(NtfsRebuildHow how) {
  switch (how) {
    case NtfsRebuildHow::Vote: return "vote";
    case NtfsRebuildHow::Default: return "default";
    case NtfsRebuildHow::Formatted: return "formatted";
    // Every other value, NtfsRebuildHow::Scan among them, is named "mft".
    default: return "mft";
  }
}
