// The MP4/MOV rebuild after a video scan: for every parsed moov atom it knows the file offset of
// each video sample; it finds the device positions where those samples begin among the candidate
// sample starts the scan gathered, derives the runs of sectors that make up the file, finds the
// file's ftyp and mdat, and adds a record whose data is the list of runs (VideoPiece). The videos
// join the volume of carved files of the normal organisation, named "VideoFile".
//
// Threads: the scan's handler thread, after the reader has ended.
#pragma once

#include <cstdint>
#include <functional>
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
  uint64_t size = 0;  // bytes of the file, from its top-level atoms
};
// What is known of the neighbours of a video's runs, as device bytes (sorted): where other files
// begin (ftyp atoms), and where the last runs of the other videos end, rounded up to the grid.
// A file system fills a free gap before it moves on, so a run of a fragmented video tends to end
// where another file begins and to begin where another file ended; a cut that lies on such a
// boundary is taken before the earliest one the samples allow.
struct CutEvidence {
  std::vector<uint64_t> starts, ends;
  uint64_t ownEnd = UINT64_MAX;  // the video's own end among `ends`, passed over
};
// A video put together again.
struct RebuiltVideo {
  VideoPieces built;
  uint32_t creation = 0;  // PackedTimestamp of its moov
};
// The videos of the hit table's parsed moov atoms, in the order they were matched.
std::vector<RebuiltVideo> RebuildVideosFromHits();
// Their records (type 67, fragmented-video flag, named by MakeVideoName) in the volume.
void AddVideoRecords(VolumeRecord& volume, const std::vector<RebuiltVideo>& videos);
// The runs of one video from its sample positions. False when the pieces would not make the
// file: a run of no sectors, a run off the device, a walk over the atoms that fails, or counts
// that do not add up to the file's size.
bool BuildVideoFragments(const VideoLayout& layout, const std::vector<uint64_t>& p, const std::vector<uint64_t>& r,
                         const std::vector<uint8_t>& matched, const ClusterGrid& grid, uint64_t deviceSectors,
                         const DeviceReader& read, VideoPieces& out, const CutEvidence& evidence = {});
