// The MP4/MOV rebuild after a video scan: for every parsed moov atom it knows the file offset of
// each video sample; it finds the device positions where those samples begin among the candidate
// sample starts the scan gathered, derives the runs of sectors that make up the file, finds the
// file's ftyp and mdat, and adds a record whose data is the list of runs (VideoPiece). The videos
// join the volume of carved files of the normal organisation, named "VideoFile". Where a parsed
// volume still holds a video's file (a live one, or a deleted one whose chain or run list is kept)
// its runs are taken from there; the others are cut with what the volumes' live files and the
// other videos hold, and a video whose bytes the evidence does not settle is marked "place
// guessed" (kFlagPlaceGuessed), never shown as whole.
//
// Threads: the scan's handler thread, after the reader has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/VolumeRecord.h"

struct MoovRecord;
struct MdatRecord;

// The organisation of an MP4/MOV scan: the volumes the normal organisation gives (HandFoundInfo),
// the rebuilt videos in its volume of carved files, which takes the name "VideoFile". A rebuilt
// video stands in for the MP4-family file carved from its first sector. 0 when the scan was
// stopped meanwhile (out is then empty), else 1.
uint32_t ReassemVideo(ScanState* state, VolumeList& out);
// The empty "VideoFile" volume of the rebuild (root and lost folders), with the stage's progress
// texts posted.
VolumeRecord NewVideoFileVolume();
// The volume of carved files among the organisation's volumes, named "VideoFile" now; a new empty
// one is appended when there is none.
VolumeRecord& VideoFileVolumeOf(VolumeList& volumes);
// The record's pieces as its extra data: VideoPiece records, little-endian, on the checked heap.
void StoreVideoPieces(FileRecord& record, const std::vector<VideoPiece>& pieces, uint16_t tag);

// ---- The steps, over plain data (the tests drive them directly) ----

// Candidate sample starts, sorted without duplicates; positions taken by a rebuilt video are
// removed so no later moov can use them. Lookups by position mod 512 go through buckets.
class CandidateSet {
 public:
  explicit CandidateSet(std::vector<uint64_t> positions);
  size_t Size() const { return live_; }
  // Index of the first live position equal to `value` at or after index `from`; npos when none.
  size_t Find(uint64_t value, size_t from) const;
  uint64_t At(size_t i) const { return positions_[i]; }
  // The anchor for sample a: a live candidate whose offsets to the next three samples' positions
  // are candidates too. npos when none (or a >= |P| - 4).
  size_t FindSampleAnchor(size_t a, const std::vector<uint64_t>& p) const;
  void Remove(const std::vector<uint64_t>& used);
  // Indexes of the positions v with v mod 512 == rest (below 512), ascending; some may be removed.
  const std::vector<uint32_t>& Bucket(uint64_t rest) const { return buckets_[rest % 512]; }
  bool Live(size_t i) const { return removed_[i] == 0; }
  static constexpr size_t npos = ~size_t{0};

 private:
  std::vector<uint64_t> positions_;
  std::vector<uint8_t> removed_;
  std::vector<std::vector<uint32_t>> buckets_;  // indexes by position mod 512, ascending
  size_t live_ = 0;
};

// Fills r (device position of each sample, 0 unknown) and matched; false when 51 anchors in a
// row were not found.
bool MatchSamples(const std::vector<uint64_t>& p, const CandidateSet& v, std::vector<uint64_t>& r,
                  std::vector<uint8_t>& matched);
// False when fewer than a quarter were found or the first found lies beyond sample 50; otherwise
// the samples before the first and after the last found are placed in their runs.
bool FillMatchEnds(const std::vector<uint64_t>& p, std::vector<uint64_t>& r);
void FillMatchGaps(std::vector<uint64_t>& r, const std::vector<uint64_t>& p);

// Where runs may break on the device: the cluster grid of the file system holding the range
// (heap start and cluster size from its boot sector), else the sector grid.
struct ClusterGrid {
  uint64_t heapByte = 0;
  uint64_t clusterBytes = 512;
};
// The grid of a FAT, exFAT or NTFS boot sector at partitionStart; false for other sectors.
bool GridFromBootSector(const uint8_t* sector, uint64_t partitionStart, ClusterGrid& out);

// Reads n bytes at a device byte position; false when they cannot be read.
using DeviceReader = std::function<bool(uint64_t position, uint8_t* out, uint32_t n)>;

// Where a video's top-level atoms were found. The head is the ftyp and the filler atoms (free,
// skip, wide, uuid) after it; then either the moov (and the data after it and any fillers), or the
// mdat, the moov following the data.
struct VideoLayout {
  uint64_t ftypStart = 0;  // sector of the ftyp hit
  uint64_t ftypSize = 0;
  uint64_t moovStart = 0;  // sector of the moov hit
  uint64_t moovPosition = 0;
  uint64_t moovSize = 0;
  uint64_t mdatStart = 0;  // sector of the mdat hit
  uint64_t mdatPosition = 0;
  uint64_t mdatSize = 0;
  bool moovFirst = false;       // the moov follows the head; else the mdat does
  bool dataFollowsHead = true;  // moov first: the mdat was found right after the moov (and fillers)
};
struct VideoPieces {
  std::vector<VideoPiece> pieces;
  uint64_t size = 0;     // bytes of the file, from its top-level atoms
  bool guessed = false;  // a cut between runs, or where a sample lies, that the evidence does not settle
};

// Device byte ranges known to hold a file: the live files of the parsed volumes, the sectors where
// files begin (ftyp atoms), the clusters that hold a video's samples where the samples prove it.
// Each range names the video it belongs to (kNoVideo for other files), so a video passes over its
// own when its cuts are judged (a `self` of kNoVideo passes over none).
constexpr uint32_t kNoVideo = UINT32_MAX;
class TakenSpans {
 public:
  void Add(uint64_t first, uint64_t end, uint32_t owner);
  // Sorts the ranges; Overlaps is asked only after it.
  void Seal();
  // Whether [first, end) meets a range of an owner other than `self`.
  bool Overlaps(uint64_t first, uint64_t end, uint32_t self) const;
  // The first byte of [first, end) in a range of another owner than `self`; end when none is.
  uint64_t FirstTaken(uint64_t first, uint64_t end, uint32_t self) const;
  // The first byte from `at` on that no range of another owner than `self` holds.
  uint64_t NextFree(uint64_t at, uint32_t self) const;
  bool Empty() const { return spans_.empty(); }

 private:
  struct Span {
    uint64_t first, end;
    uint32_t owner;
  };
  std::vector<Span> spans_;
  std::vector<uint64_t> maxEnd_;  // the largest end among spans_[0..i]
};

// What is known of the neighbours of a video's runs. A cut between two runs is settled when, of
// the places on the grid the samples leave open, exactly one keeps both runs off the ranges other
// files hold. Otherwise it stays a guess, taken where the file system would most likely have cut:
// a file system fills a free gap before it moves on, so a run tends to end where another file
// begins (`starts`, device bytes of ftyp atoms) and to begin where another video ended (`ends`, the
// last runs of the other videos rounded up to the grid); else the earliest place.
struct CutEvidence {
  std::vector<uint64_t> starts, ends;
  uint64_t ownEnd = UINT64_MAX;       // the video's own end among `ends`, passed over
  const TakenSpans* taken = nullptr;  // not owned; null: nothing is known to be taken
  uint32_t self = kNoVideo;
};
// A video put together again.
struct RebuiltVideo {
  VideoPieces built;
  uint32_t creation = 0;  // PackedTimestamp of its moov
};

// Where a file of a parsed volume lies: its runs from the first and its size. Files whose place
// the volume holds are evidence for the videos: the live ones, and deleted ones whose chain or run
// list the volume still keeps (exFAT, NTFS).
struct FileSystemFile {
  std::vector<VideoPiece> runs;
  uint64_t size = 0;
  bool live = false;
};
// Those files of the volumes (deleted FAT files, whose chains are freed, and files marked as
// unsure are left out).
std::vector<FileSystemFile> CollectFileSystemFiles(const VolumeList& volumes);

// The videos of the hit table's parsed moov atoms. The first pass (no files given) matches every
// moov and builds its runs; with the files of the parsed volumes, a video that a file's runs hold
// sample for sample takes them, and the others are cut again with what the files and the other
// videos hold.
class VideoRebuild {
 public:
  VideoRebuild();
  ~VideoRebuild();
  VideoRebuild(const VideoRebuild&) = delete;
  VideoRebuild& operator=(const VideoRebuild&) = delete;
  // The videos matched, in the order they were matched (the first pass).
  const std::vector<RebuiltVideo>& FirstPass() const;
  // Every video again with what the files say.
  std::vector<RebuiltVideo> WithFiles(const std::vector<FileSystemFile>& files);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Their records (type 67, fragmented-video flag, named by MakeVideoName, marked "place guessed"
// when their bytes may not all be their own) in the volume.
void AddVideoRecords(VolumeRecord& volume, const std::vector<RebuiltVideo>& videos);

// How a sample's first bytes fit its size where it is thought to lie: the length-prefixed units
// from its start must add up to its size as far as they can be read within its cluster (the part
// that cannot lie in another run). A start code or a JPEG start cannot be followed: a weak fit.
enum class SampleFit { kNo, kWeak, kSure };
SampleFit SampleFitsAt(const DeviceReader& read, uint64_t position, uint64_t size, uint64_t readable);
// Samples that do not fit where matching and gap filling put them are looked for again, group by
// group: among the candidate starts on the sample's grid offset (and `runs`, offsets of runs known
// otherwise: the head's, the moov's), the run offset under which most of the group's samples in a
// row fit takes them. False when a group stayed unplaced or its place was ambiguous.
bool PlaceUnfitSamples(const std::vector<uint64_t>& p, const std::vector<uint32_t>& sizes, const CandidateSet& v,
                       const std::vector<uint64_t>& runs, const ClusterGrid& grid, const DeviceReader& read,
                       std::vector<uint64_t>& r, std::vector<uint8_t>& matched);

// The runs of one video from its sample positions (and, when known, its samples' sizes, by which
// the samples matching did not find are told to lie in one run or the next). False when the
// pieces would not make the file: a run of no sectors, a run off the device, a walk over the atoms
// that fails, or counts that do not add up to the file's size.
bool BuildVideoFragments(const VideoLayout& layout, const std::vector<uint64_t>& p, const std::vector<uint64_t>& r,
                         const std::vector<uint8_t>& matched, const ClusterGrid& grid, uint64_t deviceSectors,
                         const DeviceReader& read, VideoPieces& out, const CutEvidence& evidence = {},
                         const std::vector<uint32_t>& sizes = {});
