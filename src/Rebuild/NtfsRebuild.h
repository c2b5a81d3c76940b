// Lost NTFS volumes rebuilt from the FILE records (and index blocks) a deep scan finds outside every
// parsed volume. A run of FILE hits whose sector distance is twice their record-number distance is
// one MFT; its records become the files of a synthetic NTFS volume (fsKind 12, tableEntryKind 3,
// size unknown) whose start and cluster size are voted from the hits, or taken from the default
// geometry ($MFT at sector 0x600000 of the partition) when the vote fails.
//
// Four entries, all called by the deep scan:
//   - ProcessMftHitChunk, per block while the scan runs: blocks with FILE hits wait in the chunk
//     list; a block without FILE hits that closes a run of such blocks whose outer neighbours are
//     read rebuilds the run's volumes at once into the store;
//   - AddNtfsPartitionsFromMftHits, per block in priority mode: queues the chunk where the
//     partition (or its MFT) most likely starts;
//   - FindFileByFragFileSys, once after the scan: the volumes of every run of the scan's FILE hits;
//   - RecoverFromLooseFileHits, once when a scan starts: the volumes of the FILE hits already in
//     the hit table (a resumed scan).
//
// Threads: the chunk list belongs to the scan's handler thread (ProcessMftHitChunk); it is emptied
// when a scan starts and when it ends, before and after the handler runs. Volumes reach the store
// through AddVolumeToStore, which takes the store's exclusive lock. The chunk state map is read
// through its atomics. The rebuild notes are guarded by their own lock.
//
// Hits are hostile: every read is bounded by the run it serves, every walk by the block it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"

// Default geometry: 4 KiB clusters and $MFT at sector 0x600000 of the partition.
constexpr uint64_t kDefaultMftSector = 0x600000;
constexpr uint32_t kDefaultNtfsSpc = 8;

// Runs shorter than this make no volume while the scan runs.
constexpr size_t kMinScanRunHits = 256;
// A run needs its last hit at least this many hits after its first.
constexpr size_t kMinRunSpan = 50;
// The store holds at most this many volumes (its fixed slots included) after a rebuild while
// scanning; more hits are asked of a group once it holds more than 10 or 20.
constexpr uint32_t kMaxStoreVolumes = 50;

// What the rebuild keeps of a FILE-record hit: its LBA and the fields of its summary it votes with.
struct MftHitInfo {
  uint64_t lba = 0;
  uint32_t parent = 0;
  uint32_t record = 0;
  uint64_t dataSize = 0;
  uint64_t allocatedSize = 0;
  uint16_t runListLength = 0;
  uint8_t flags = 0;     // the summary's flags (in use, directory, resident, index allocation)
  bool summary = false;  // false: the hit carried no summary
};
using MftHitInfos = std::vector<MftHitInfo>;

// The FILE hits (type 224) of the list, in order.
void CollectMftHitInfos(const ScanHitList& hits, MftHitInfos& out);

// ---- Runs ----

// The next run at or after `position`: [first, end) of hits keeping the run rule (sector distance =
// 2 x record distance, signed 64-bit), at least 51 hits. position moves past the run, or to the end
// when no run is left. Hits without a summary are traced and start or join no run.
bool NextMftRun(const MftHitInfos& hits, size_t& position, size_t& first, size_t& end);

// ---- Votes ----

// Sectors per cluster voted from the allocation slack of the run's in-use files with a run list;
// 0 when no sample counts. A size wins only when it divides every sample's allocated size.
uint32_t ClusterSizeVote(const MftHitInfo* run, size_t count);

// The partition-start vote: entries of (votes, candidate start), decided after the 3rd vote when
// all three agree, from the 5th when the leading start has 3 votes, from the 10th outright; the
// leading start is the most voted, the higher start on a tie.
class StartVote {
 public:
  // Adds a vote; true with the decided start once the rule decides.
  bool Add(uint64_t candidate, uint64_t& decided);
  uint32_t Votes() const { return votes_; }

 private:
  struct Entry {
    uint64_t votes = 0;
    uint64_t start = 0;
  };
  std::vector<Entry> entries_;
  uint32_t votes_ = 0;
};

// The record numbers an index block lists (one block of `size` bytes read at its first sector;
// fix-ups are applied in place). Empty without "INDX" or with fix-ups that do not fit.
std::vector<uint32_t> IndxBlockRecords(uint8_t* block, uint32_t size);

// One INDX hit: its LBA and the directory that owns the block.
struct IndxHitInfo {
  uint64_t lba = 0;
  uint32_t owner = 0;
};
void CollectIndxHitInfos(const ScanHitList& hits, std::vector<IndxHitInfo>& out);

// Start and cluster size of the run's partition, from the cluster-size vote and the index blocks
// of directories with 3 to 30 children. spc is the voted size even when the start vote fails
// (false); 0 when the cluster-size vote failed too.
bool PartitionStartVote(const DiskHandle& handle, const std::vector<IndxHitInfo>& indx, const MftHitInfo* run,
                        size_t count, uint64_t& start, uint32_t& spc);

// ---- Volumes ----

// How a rebuilt volume's geometry was found. Formatted: the records of an earlier MFT at a live
// volume's own MFT place (a volume formatted over), on that volume's sectors.
enum class NtfsRebuildHow { Vote, Default, Scan, Formatted };

// A rebuilt volume with the given start and cluster size on the device at `path`: every record of
// the run read through `handle`, the root and lost-files folders, the tree. Appended to out; false
// when no record could be taken (nothing is appended). With a known sector count, a file whose data
// would lie outside [start, start + sectors) is left out (and traced): it cannot be placed.
bool BuildNtfsVolumeFromRun(const DiskHandle& handle, VolumeList& out, ProgressBlock& stats, const std::u16string& path,
                            const MftHitInfo* run, size_t count, uint64_t start, uint32_t spc, NtfsRebuildHow how,
                            uint64_t sectors = kUnknownSectorCount);

// ---- Volumes formatted over ----

// Where a live NTFS volume (parsed, of 1 KiB records) lies and where its MFT's records are.
struct LiveNtfsVolume {
  uint64_t start = 0;
  uint64_t sectors = 0;
  uint32_t spc = 0;
  FileExtentList mft;  // its $MFT's extents, in sectors
};
// The live NTFS volumes among the result volumes (each once), their MFT extents read through handle.
std::vector<LiveNtfsVolume> LiveNtfsVolumesOf(const VolumeList& volumes, const DiskHandle& handle);
// Whether the hit lies where an MFT in the live volume's place keeps record `hit.record`: at that
// record's place in the live $MFT's extents, or that far from the live MFT's first sector.
bool LiesAtLiveMftPlace(const MftHitInfo& hit, const LiveNtfsVolume& live);
// The cluster size of an earlier volume in the live one's place: the live size unless the run's
// files say otherwise (their slack votes a larger size, or their allocations do not fit the live
// clusters).
uint32_t FormattedOverClusterSize(const MftHitInfo* run, size_t count, uint32_t liveSpc);
// Directories of the run whose index blocks, placed with this geometry, hold "INDX" listing a child
// of theirs (confirmed) or not (refuted); at most 16 directories are looked at.
void CheckIndexPlaces(const DiskHandle& handle, const MftHitInfo* run, size_t count, uint64_t start, uint32_t spc,
                      uint32_t& confirmed, uint32_t& refuted);
// The volumes of the FILE hits that lie at a live volume's MFT place but that its $MFT does not use
// (past its data size, or free in its bitmap while marked in use): the files of a volume formatted
// over, rebuilt on the live volume's sectors, beside it. The hits used are taken out of files. The
// number of volumes appended to out.
uint32_t RebuildFormattedOver(const DiskHandle& handle, const std::u16string& path, MftHitInfos& files, VolumeList& out,
                              ProgressBlock& stats);
// The volume of a run with the default start (first LBA - 2r - 0x600000) and the run's voted
// cluster size (8 sectors when that fails), the device opened by its path. Nothing when the first
// LBA lies below 2r + 0x600000 or the device cannot be opened.
bool BuildDefaultNtfsVolume(const std::u16string& path, const MftHitInfo* run, size_t count, VolumeList& out,
                            ProgressBlock& stats);
// The volumes of every run of at least 256 hits, at most `maximum` of them.
bool BuildNtfsVolumesFromHits(const MftHitInfos& hits, const std::u16string& path, uint32_t maximum,
                              VolumeList& out);
// The store limits, then the volumes of the hits added to the scan's store. The number added.
uint32_t BuildVolumesFromGroup(const MftHitInfos& hits, ScanState* state);

// ---- The chunk list ----

// Stores a node for the block at `chunk` with its FILE hits (copied).
void AddMftChunk(uint64_t chunk, const ScanHitList& hits);
// The hits of the complete run of nodes that ends right before chunk K (backward) or starts right
// after it (forward), its nodes removed and its hits filtered; false when there is none (yet).
bool RegroupBackward(uint64_t chunk, MftHitInfos& out);
bool RegroupForward(uint64_t chunk, MftHitInfos& out);
// Drops the hits inside an MFT extent of a parsed volume.
void FilterGroupHits(MftHitInfos& hits);
void ClearMftChunkList();

// ---- The deep scan's entries (see the top; installed in the scan by InstallEngineSeams) ----

void ProcessMftHitChunk(ScanState* state, uint32_t mftHitCount, uint64_t blockFirst, const ScanHitList& hits);
void AddNtfsPartitionsFromMftHits(const ScanHitList& hits);
void RecoverFromLooseFileHits(ScanState* state);
uint32_t FindFileByFragFileSys(ScanHitList& hits, const DiskHandle& device, const VolumeRecord& scanned,
                               VolumeList& out);

// ---- Priority chunks ----

// The partition start of a run of consecutive records beginning with "$MFT" in a block, from the
// $MFTMirr record's size or run list and the chosen record's first cluster. False when it cannot
// be told.
bool MftRunPartitionStart(const ScanHit* run, size_t count, uint64_t& start);

// ---- Notes for the command-line probe ----

struct NtfsRebuildNote {
  uint64_t start = 0;
  uint32_t spc = 0;
  uint32_t hits = 0;
  uint64_t first = 0;
  NtfsRebuildHow how = NtfsRebuildHow::Vote;
};
std::vector<NtfsRebuildNote> NtfsRebuildNotes();
void ClearNtfsRebuildNotes();
const char* NtfsRebuildHowName(NtfsRebuildHow how);
