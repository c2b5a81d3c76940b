// NTFS operations around the MFT parser: free space from $Bitmap, reading a file's bytes through
// its record (resident or through its run list), the allocation map of the deep scan, a one-run
// run list for a contiguous file, and the small summaries that the deep scan keeps of FILE-record
// and INDX sectors it finds.
//
// The boot-sector test, the MFT check, the label and the partition records are in NtfsBoot.h.
// Sector numbers are absolute 64-bit LBAs of 512-byte sectors; FILE records are 1024 bytes.
#pragma once

#include <atomic>
#include <cstdint>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseShared.h"

// ---- Free space and file data ----

// Sets volume.freeSectors from $Bitmap (record 6): the clusters whose bit is clear, in sectors.
// False (freeSectors untouched) when $Bitmap cannot be read, or claims more bytes than the
// volume's clusters need.
bool NtfsPartitionSpace(const DiskHandle& handle, VolumeRecord& volume);

// The value of the first unnamed $DATA of a resident file, read from its MFT record on the
// volume's device into out (kMftRecordMaxBytes, zeroed first). False for a size beyond the
// volume's record size or a value that does not lie inside the record.
bool ReadResidentFileData(uint32_t& length, const FileRecord& record, uint8_t* out,
                          const VolumeRecord& volume);

// Reads up to `limit` bytes of the file (never beyond its size) into the checked-heap block
// (copies are clamped to the block). A hole of a sparse file reads as zeros without I/O. A state
// word of 2 stops early. True only when all min(size, limit) bytes were read; bytesRead (may be
// null) gets the count copied.
bool ReadNtfsFileData(void* block, const FileRecord& record, const std::atomic<uint32_t>* state,
                      const VolumeRecord& volume, uint64_t limit, uint64_t* bytesRead = nullptr);

// Reads the MFT record at lba (fix-ups applied; as large as its header says) and copies bytes [offset, offset + count) of its
// first unnamed $DATA's resident value into out. The number of bytes copied; 0 on a failed read,
// without a resident value, or for an offset at or past the value's end.
uint32_t ReadResidentDataAt(void* out, const DiskHandle& handle, uint64_t lba, uint64_t offset, uint32_t count);
// The same with the record's sectors from `read`.
uint32_t ReadResidentDataAt(void* out, const MftSectorReader& read, uint64_t lba, uint64_t offset, uint32_t count);

// ---- The deep scan's allocation map ----

// The deep scan's process-wide allocation map: for an NTFS volume its $Bitmap (bit n, least
// significant first, is cluster n; set = in use). Owned by this module until the deep scan takes
// it over; FreeAllocationMap releases it.
extern uint8_t* AllocationMapBuffer;
extern uint64_t AllocationMapBytes;
void FreeAllocationMap();

// Loads the $Bitmap of the NTFS volume `volume` into the allocation map. True on success; a failed read leaves no
// map (buffer null); a record that cannot be read or parsed leaves the map as it was.
bool LoadNtfsBitmap(const VolumeRecord& volume, const std::atomic<uint32_t>* state);

// The clusters the volume's $Bitmap marks in use, cluster 0 at the volume's start, as many as the
// volume has. False (map empty) when $Bitmap cannot be read.
bool NtfsClustersInUse(const VolumeRecord& volume, ClusterUseMap& map);

// Whether the sector window [first, last] of the volume holds a cluster whose bit is clear. No
// bitmap: true. A window wholly outside the volume: false. Both window ends round down to their
// clusters, so a free cluster that straddles two windows is seen by both. Bits past the bitmap's
// length count as in use.
bool NtfsWindowHasFreeCluster(const VolumeRecord& volume, const uint8_t* bitmap, uint64_t length,
                              uint64_t first, uint64_t last);

// ---- One-run run lists ----

// The run list of a file of `size` bytes lying contiguously from LBA dataStart on a volume that
// starts at partitionStart: one run, padded with zeros to 8 or 16 bytes (outLength). Cluster 0 is
// written with one byte so it cannot be read as a hole. False when dataStart is not on a cluster
// boundary of the volume, size is 0, or the run does not fit in 16 bytes.
bool BuildSingleRun(uint64_t sectorsPerCluster, uint64_t partitionStart, uint64_t dataStart, uint64_t size,
                    uint8_t* out, uint32_t& outLength);
// Replaces the record's run list by the one-run list of its location and size.
bool SetSingleRunData(const VolumeRecord& volume, FileRecord& record);

// ---- Summaries of structure sectors found by the deep scan ----

// What the deep scan keeps of a FILE record it found (the extra data of its hit).
struct MftHitSummary {
  uint32_t parent = 0;        // low 32 bits of the parent reference of the name's $FILE_NAME
  uint32_t recordNumber = 0;
  char16_t* name = nullptr;   // owned, checked heap, terminated, repaired for use in paths
  uint8_t* runList = nullptr; // owned, checked heap: the non-resident $DATA run list
  uint16_t nameLength = 0;    // UTF-16 units
  uint16_t runListLength = 0; // bytes
  uint64_t dataSize = 0;
  uint64_t allocatedSize = 0; // non-resident data only
  // Bits 0-1 the record's flags (in use, directory), bit 2 resident data, bit 3 the record has an
  // $INDEX_ALLOCATION.
  uint8_t flags = 0;
};
constexpr uint8_t kHitFlagInUse = 0x01;
constexpr uint8_t kHitFlagDirectory = 0x02;
constexpr uint8_t kHitFlagResident = 0x04;
constexpr uint8_t kHitFlagIndexAllocation = 0x08;
void FreeMftHitSummary(MftHitSummary& summary);

// Fills the summary of a FILE record (fix-ups applied; its flags word is masked to bits 0-1 in
// place). False (summary owns nothing) without $STANDARD_INFORMATION, without $FILE_NAME or
// without a usable name.
bool FillMftHitSummary(MftHitSummary& summary, uint8_t* record);
// The summary of the FILE record that starts at sector `sectorIndex` of a read block of
// `blockSectors` sectors (LBA hitLba). A record whose second sector lies past the block is read
// again from the volume's device.
bool ReadMftRecord(MftHitSummary& summary, const uint8_t* block, uint32_t blockSectors, uint32_t sectorIndex,
                   uint64_t hitLba, const VolumeRecord& volume);
// The directory an INDX block [block, end) belongs to: the parent reference (low 32 bits) of the
// first index entry with a name. False when no entry gives one.
bool GetIndxOwnerDir(const uint8_t* end, const uint8_t* block, uint32_t& ownerDir);
