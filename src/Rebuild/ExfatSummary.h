// exFAT directory runs found by the deep scan, and what the scan keeps of them.
//
// Every sector that starts a run of exFAT directory entries is a hit of type 231. Its carve
// handler reads the run to its end and condenses it into an ExfatDirSummary: where the run lies,
// which clusters and times its entry sets use, the size of its smallest folders and up to 24
// characteristic entries. The summary travels with the hit in its 352-byte file form (the saved
// scan stores the same bytes).
//
// After the scan RecoverExfatFromHits turns the summaries into files: first those that fit a known
// exFAT volume are walked into it (here), then lost volumes are rebuilt from the rest
// (ExfatRebuiltVolumes.h, with the votes of ExfatGeometryVote.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Base/Progress.h"
#include "Base/TimeStamp.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

// Checked-heap tags.
constexpr uint16_t kTagExfatSummaryBuilder = 14;
constexpr uint16_t kTagExfatSummary = 805;
constexpr uint16_t kTagExfatRunBuffer = 601;

constexpr uint32_t kExfatSummaryMaxEntries = 24;
constexpr uint32_t kExfatSummaryMaxFiles = 18;
constexpr uint32_t kExfatSummaryMaxDeletedFiles = 8;
// The kind of a folder entry (the hit type of exFAT directories); files carry their type id.
constexpr uint8_t kExfatSummaryFolder = 0xE7;
// How the run begins.
constexpr uint32_t kExfatRunOther = 0;
constexpr uint32_t kExfatRunRoot = 1;     // label, allocation bitmap, up-case table
constexpr uint32_t kExfatRunEntrySet = 2; // File, Stream Extension, File Name
// The carve handler reads a run in steps of this many bytes.
constexpr uint32_t kExfatRunStepBytes = 4096;

// The file types whose sets enter a summary: their starts are found by signature with a known
// size, so they can be matched with the scan's hits (jpg, bmp, docx, xlsx, pptx, zip, rar, wav,
// mkv, chm).
extern const std::array<uint32_t, 10> ExfatSummaryFileTypes;
bool IsExfatSummaryFileType(uint32_t typeId);

struct ExfatSummaryEntry {
  uint8_t kind = 0;           // kExfatSummaryFolder or a type id
  uint32_t firstCluster = 0;
  uint32_t size = 0;          // low 32 bits of ValidDataLength
  PackedTimestamp created = 0;
};

struct ExfatDirSummary {
  uint32_t kind = kExfatRunOther;
  uint64_t firstSector = 0;     // absolute on the device
  uint32_t sectorsUsed = 0;     // (entries read + 15) / 16
  PackedTimestamp minTime = 0;  // smallest non-zero creation time
  uint32_t lowestCluster = 0;
  uint32_t highestCluster = 0;
  uint32_t dirSize = 0;         // smallest folder size of 512 x 2^k bytes (k 0..14), 0 when none
  uint32_t dirCount = 0;        // folders of that size
  std::array<ExfatSummaryEntry, kExfatSummaryMaxEntries> entries{};
  uint32_t entryCount = 0;
};
using ExfatSummaryPool = std::vector<ExfatDirSummary>;

// The file form, little-endian: kind u32 at 0, first sector u64 at 4, sectors used u32 at 12,
// minimum time at 16, lowest and highest first cluster at 20 and 24, smallest folder size and its
// count at 28 and 32, 24 entries of 13 bytes from 36 (kind u8, first cluster, size, creation time),
// entry count u32 at 348.
constexpr size_t kExfatDirSummaryFileSize = 352;
constexpr size_t kExfatSummaryEntryFileSize = 13;
using ExfatDirSummaryBytes = std::array<uint8_t, kExfatDirSummaryFileSize>;
ExfatDirSummaryBytes WriteExfatDirSummary(const ExfatDirSummary& summary);
// False for fewer than 352 bytes. An entry count above 24 (damaged saved data) is cut to 24.
bool ReadExfatDirSummary(const uint8_t* bytes, size_t size, ExfatDirSummary& summary);

// One completed entry set into the summary: times and clusters always; a folder whose size is
// 512 x 2^k bytes into the folder size; a file of a summary type while fewer than 18 entries (8
// for deleted files) are held; the entry itself while fewer than 24 are held.
void AddExfatSummaryEntry(ExfatDirSummary& summary, PackedTimestamp created, bool folder, bool deleted,
                          uint32_t firstCluster, uint32_t size, std::u16string_view name);

// The summary of a run as it is read, piece after piece: what was read is never read again.
// Plain data, so the carve handler keeps it in its item between calls.
struct ExfatSummaryBuilder {
  ExfatDirSummary summary;
  uint64_t entriesSeen = 0;
  uint64_t entriesRead = 0;  // entries before the first one that is not a directory entry
  bool ended = false;        // such an entry was met: nothing after it counts
  bool open = false;
  bool folder = false;
  bool deleted = false;
  uint32_t remaining = 0;
  PackedTimestamp created = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  uint8_t firstTypes[3] = {};
  uint32_t nameLength = 0;
  char16_t name[260] = {};
};
void StartExfatSummary(ExfatSummaryBuilder& builder, uint64_t firstSector);
// The next bytes of the run (whole 32-byte entries).
void FeedExfatSummary(ExfatSummaryBuilder& builder, const uint8_t* bytes, size_t length);
// The finished summary (kind and sectors used set).
ExfatDirSummary FinishExfatSummary(const ExfatSummaryBuilder& builder);

// The carve handler of type 231: reads the run at the item's sector 4096 bytes at a time while
// its last sector still holds entry sets and its last entry is not the end mark, up to the exFAT
// directory maximum, then hangs the summary on the item: 5. Otherwise what the read answered: 3
// (the item waits for later data; the summary so far stays in the item) or 6.
uint32_t CarveExfatDirCluster(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// Installs CarveExfatDirCluster as the checker of type 231.
void RegisterExfatDirChecker();

// ---- After the scan ----

// The whole exFAT part of the organisation: the summaries of the hits walked into known volumes,
// then lost volumes rebuilt from the rest and appended to out. 0 when the "ParseFileSys" setting
// is not "1" or no hit carries a summary, else 1.
uint32_t RecoverExfatFromHits(VolumeList& out, ScanState* state, ProgressBlock& progress, const DiskHandle& device,
                              ScanHitList& hits);
// Copies of the summaries of the 231 hits whose run was not walked yet. True when any.
bool CollectExfatSummaries(const ScanHitList& hits, ExfatSummaryPool& pool);
// Removes from the pool every summary whose first sector is that of one in the list.
void RemoveSummaries(ExfatSummaryPool& pool, const ExfatSummaryPool& list);
// Stage 1: the summaries that fit a known exFAT volume are walked into it under placeholders.
void AttachExfatSummaries(VolumeList& volumes, std::atomic<uint32_t>* stop, const DiskHandle& handle,
                          ExfatSummaryPool& pool);
// The summaries on the volume's cluster grid, inside it, within its cluster count and its file
// times (the latest only when not mounted); they leave the pool. True when any.
bool SelectSummariesForVolume(ExfatSummaryPool& pool, const VolumeRecord& volume, bool mounted,
                              ExfatSummaryPool& selection);
// Reads sectorCount sectors at firstSector and records their entry sets under parentId (linked,
// folders walked; bytes that do not begin like a directory add nothing). 0 when the run was walked
// already or a stop was asked for.
uint32_t WalkExfatDirRun(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                         uint64_t firstSector, uint32_t sectorCount, uint32_t parentId);
// Each run walked into the volume under a placeholder folder named by its cluster (with
// rootsUnderRoot a run that begins like a root goes to the root itself), then the placeholders
// whose folder entry was found are merged into it. Runs before the heap and runs walked already
// are passed over.
void WalkSummariesUnderPlaceholders(std::atomic<uint32_t>* stop, const DiskHandle& handle, VolumeRecord& volume,
                                    std::span<const ExfatDirSummary> summaries, bool rootsUnderRoot);
// The cluster grid of a known volume as the summaries are tested against it.
struct ExfatVolumeGrid {
  uint64_t sectorsPerCluster = 0;
  uint64_t heapStart = 0;
  uint64_t end = 0;
  uint64_t clusterBound = 0;
  // Inside the volume's heap and within its cluster count.
  bool Holds(const ExfatDirSummary& s) const {
    return s.firstSector >= heapStart && s.firstSector < end && s.highestCluster <= clusterBound;
  }
};
// False when the volume's cluster shift is 0.
bool GetExfatVolumeGrid(const VolumeRecord& volume, ExfatVolumeGrid& grid);
// The existing-files half of a split pair, which leaves the summaries to its deleted-files half.
bool IsExistingHalfOfSplitPair(const VolumeList& volumes, uint32_t index);
