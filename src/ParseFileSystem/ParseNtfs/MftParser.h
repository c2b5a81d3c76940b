// The NTFS master file table: FILE records (fix-ups, attributes, names, times, sizes, first data
// run list), run lists turned into sector extents, and the quick parse that reads a volume's whole
// MFT into its record table, deleted records included.
//
// FILE records are 1024 bytes (2 sectors), or as large as the boot sector says up to 4096 bytes
// (volumes of 4096-byte sectors). Sector numbers are absolute LBAs of 512-byte sectors on the
// device that the volume's devicePath names. Every field of a record is
// read only when it lies inside its attribute and inside the record; every walk is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"

constexpr uint32_t kMftRecordBytes = 1024;
constexpr uint32_t kMftRecordSectors = 2;
// The largest FILE record the parser reads: volumes of 4096-byte sectors keep records of 4096.
constexpr uint32_t kMftRecordMaxBytes = 4096;
// The walk reads the MFT in chunks of this many sectors (4 MiB, 4096 records).
constexpr uint32_t kMftChunkSectors = 8192;

// Attribute types (published NTFS layout).
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEndMarker = 0xFFFFFFFF;

// Compressed $DATA is stored in units of 2^4 clusters.
constexpr uint8_t kNtfsCompressionUnitShift = 4;

// $FILE_NAME namespaces.
constexpr uint8_t kNamePosix = 0;
constexpr uint8_t kNameWin32 = 1;
constexpr uint8_t kNameDos = 2;
constexpr uint8_t kNameWin32AndDos = 3;

// Record numbers of the system files the parser and the volume services read.
constexpr uint32_t kMftRecordMft = 0;
constexpr uint32_t kMftRecordMftMirr = 1;
constexpr uint32_t kMftRecordVolume = 3;
constexpr uint32_t kMftRecordAttrDef = 4;
constexpr uint32_t kMftRecordBitmap = 6;

// ---- Geometry ----

// 512-byte sectors per cluster of the boot sector: bytes per sector / 512 x sectors per cluster
// (a sectors-per-cluster byte above 0x80 means 2^(256 - v)). 0 when the fields make no sense.
uint64_t NtfsSectorsPerCluster(const uint8_t* bootSector);
// The bytes of one FILE record by the boot sector's clusters-per-record byte (above 0x80 a power of
// two, 2^(256 - v); else a count of clusters): 1024 or 4096, else 0.
uint32_t NtfsMftRecordBytes(const uint8_t* bootSector);
// NtfsMftRecordBytes of the volume's boot copy, 1024 when it gives none.
uint32_t VolumeMftRecordBytes(const VolumeRecord& volume);
// The absolute LBA of MFT record `number` at the $MFT (mirror false) or $MFTMirr (mirror true)
// location the boot sector names. False when the numbers overflow or the geometry is invalid.
bool NtfsMftRecordLba(const VolumeRecord& volume, bool mirror, uint32_t number, uint64_t& lba);

// ---- One FILE record ----

// Applies the update sequence to a record of recordBytes in place: each 512-byte stride whose last
// two bytes hold the sequence number gets the word of the update sequence array there. A stride
// that holds another number was not written with the rest of the record (a torn record): it is
// left as read and marked so (MftRecordIntactBytes). Returns MftRecordIntactBytes: 0 without
// "FILE" or when even the first stride is torn.
uint32_t ApplyMftFixups(uint8_t* record, uint32_t recordBytes = kMftRecordBytes);
// After ApplyMftFixups: how many of the record's leading bytes lie in whole strides (recordBytes
// for a whole record). Nothing past them may be read as part of the record.
uint32_t MftRecordIntactBytes(const uint8_t* record, uint32_t recordBytes = kMftRecordBytes);
// Reads n records of recordBytes at lba into buffer (a failed read salvaged around its unreadable
// sectors, whose records stay zero) and applies the fix-ups to each of them, whatever the read's
// result. True when every sector was read.
bool ReadMftRecords(uint32_t count, uint8_t* buffer, const DiskHandle& handle, uint64_t lba,
                    uint32_t recordBytes = kMftRecordBytes);
// Reads one record of recordBytes and applies its fix-ups. False on a failed read, without "FILE"
// or when the record is torn.
bool ReadOneMftRecord(const DiskHandle& handle, uint64_t lba, uint8_t* record, uint32_t recordBytes = kMftRecordBytes);
// The same, keeping a torn record whose first stride is whole: intactBytes gets its whole bytes.
bool ReadPartialMftRecord(const DiskHandle& handle, uint64_t lba, uint8_t* record, uint32_t recordBytes,
                          uint32_t& intactBytes);
// The record size a FILE record's header gives (its allocated bytes): 1024 or 4096, else 0.
uint32_t MftRecordAllocatedBytes(const uint8_t* record);
// Reads the record at lba whatever its size, as its own header gives it (1024 bytes unless it says
// 4096), into a buffer of kMftRecordMaxBytes; recordBytes gets the size. False as
// ReadOneMftRecord (a torn record included), unless intactBytes is given: it then gets the whole
// bytes of a torn record as ReadPartialMftRecord. The sectors come from `read` (out, lba, count).
using MftSectorReader = std::function<bool(uint8_t* out, uint64_t lba, uint32_t count)>;
bool ReadSizedMftRecord(const MftSectorReader& read, uint64_t lba, uint8_t* record, uint32_t& recordBytes,
                        uint32_t* intactBytes = nullptr);

// One attribute of a record, as the bounded walk found it: the whole attribute lies inside the
// record's valid bytes.
struct MftAttribute {
  uint32_t offset = 0;  // from the record's start
  uint32_t type = 0;
  uint32_t length = 0;
  bool nonResident = false;
  uint8_t nameLength = 0;  // of the attribute's own name (named streams)
};
// The attribute at or after `from` (an attribute offset; 0 = the record's first attribute) of
// `type`, or false. The walk stops at the end marker, at type 0, at a length below 16 and at an
// attribute that does not fit inside the first `validBytes` bytes (at most kMftRecordMaxBytes).
bool FindAttribute(const uint8_t* record, uint32_t validBytes, uint32_t from, uint32_t type,
                   MftAttribute& out);
// The value of a resident attribute; false when it is non-resident or its value does not lie
// inside the attribute.
bool ResidentValue(const uint8_t* record, const MftAttribute& attr, uint32_t& valueOffset,
                   uint32_t& valueLength);
// The run list of a non-resident attribute (its offset and length inside the record); false when
// it is resident or its header does not fit.
bool NonResidentRuns(const uint8_t* record, const MftAttribute& attr, uint32_t& runsOffset,
                     uint32_t& runsLength);

// Parses a record (fix-ups applied) into `out` (zeroed first): id = record number, kind from the
// flags (the flags word in the buffer is masked to bits 0-1), times, name (repaired for use in
// paths) and parent of the best $FILE_NAME (Win32 or Win32+DOS over POSIX; DOS-only names fail),
// size and run list of the first unnamed $DATA. Record 0 named "$MFT" gets id 4. True only with a
// name; on false `out` owns nothing.
bool ParseMftRecord(uint8_t* record, uint32_t validBytes, FileRecord& out);

// ---- Records with an attribute list ----

// The low 48 bits of an MFT reference: the record number (the high 16 bits are its sequence).
constexpr uint64_t kMftReferenceMask = 0x0000FFFFFFFFFFFFULL;
// The base record an extension record belongs to (0 for a base record itself).
uint64_t MftBaseReference(const uint8_t* record);
bool HasAttributeList(const uint8_t* record, uint32_t recordBytes = kMftRecordBytes);
// The LBA of record `number` (of recordBytes) through the MFT's extents (in sectors); false when it
// lies past them or is split over two extents.
bool MftRecordLbaInExtents(const FileExtentList& mftExtents, uint64_t number, uint64_t& lba,
                           uint32_t recordBytes = kMftRecordBytes);
// Parses a base record (fix-ups applied, at recordLba) that carries an $ATTRIBUTE_LIST: the list
// (resident or read through its runs, at most 256 KiB) names the extension records, which are read
// through mftExtents and must name this base record and carry the sequence numbers the list
// expects. Names and times are taken from every record; the unnamed
// $DATA pieces are joined in VCN order into one run list in `extra`. A list that cannot be followed
// (unreadable, foreign or missing records, pieces that do not join) leaves the record with
// kFlagDataUnlocated and size 0. residentLba gets the record holding resident data. False (out
// owns nothing) only when no name was found.
bool ParseMftRecordWithList(const VolumeRecord& volume, const DiskHandle& handle, const FileExtentList& mftExtents,
                            uint8_t* record, uint64_t recordLba, FileRecord& out, uint64_t& residentLba);
// A run list (published encoding) of the extents' clusters, ending with a 0 byte.
std::vector<uint8_t> EncodeRunList(const FileExtentList& extents);

// ---- Run lists ----

struct DecodedRun {
  int64_t delta = 0;       // cluster delta from the previous run's start
  uint64_t count = 0;      // clusters
  bool sparse = false;     // no delta field: a hole, no clusters behind it
};
// Decodes a run list (published encoding). Ends at a header byte of 0, at the end of the bytes,
// at a header that claims more bytes than remain, and at a length nibble above 8.
std::vector<DecodedRun> DecodeRunList(const uint8_t* bytes, uint32_t length);
// Decoded runs as extents: startCluster = absolute cluster number (deltas accumulated; holes keep
// the position), clusterCount, sparse. True when at least one extent resulted.
bool RunsToExtents(uint32_t length, FileExtentList& out, const uint8_t* runs);
// Fills the sector fields from the volume's geometry: startSector = startSector of the volume +
// cluster x sectors per cluster, sectorCount = clusters x sectors per cluster (saturated).
void ExtentsToSectors(FileExtentList& extents, const VolumeRecord& volume);
// The sector extents of a non-resident file of an NTFS volume: its run list (`extra`) decoded and
// placed by the volume's geometry. False (out empty) when the record has no runs that decode.
bool GetNtfsFileExtents(FileExtentList& out, const VolumeRecord& volume, const FileRecord& record);

// ---- The $MFT ----

// The data extents of $MFT (record 0), read where the boot sector puts the MFT, else from the
// mirror's copy. False when neither gives a non-resident $DATA with a run list.
bool GetMftExtents(const DiskHandle& handle, const VolumeRecord& volume, FileExtentList& out);
// The same for $MFTMirr (record 1).
bool GetMftMirrExtents(const DiskHandle& handle, const VolumeRecord& volume, FileExtentList& out);

// Where the records of one MFT go as they are read: the volume's table, with the handle and the
// MFT's extents that records with an attribute list are followed through.
struct MftRecordSink {
  VolumeRecord& volume;
  const DiskHandle& handle;
  const FileExtentList& mftExtents;
  bool hideMateFiles = false;  // "NoNtfsMateFile": '$' names of the first 128 records are left out
  // $MFT and record 4 ($AttrDef): id 4 is the lost-files folder, so they wait for fresh ids.
  std::vector<FileRecord> setAside;
};
// Takes one record (fix-ups applied, read at recordLba) into the sink's volume: extension records
// are passed over, a record with an attribute list is followed through the sink's extents. A torn
// record is read from its whole sectors and marked (kFlagTornRecord, and kFlagDataUnlocated when
// its data could not be taken whole).
// location: a resident record's own LBA, a file's first data extent, else 0. True when the record
// was stored under its own number (flags get its flags, for the parse statistics); a record set
// aside, refused or not parsed gives false.
bool TakeMftRecord(MftRecordSink& sink, uint8_t* bytes, uint64_t recordLba, uint16_t& flags);
// Stores the set-aside records under the volume's next ids (keep), or frees them.
void StoreSetAsideRecords(MftRecordSink& sink, bool keep);

// What of its MFT a volume uses: the records below the $MFT's data size (and its initialised size),
// and the $MFT's $BITMAP of the records in use. A record past them, or one that says it is in use
// while the bitmap has it free, is a leftover of an earlier MFT at the same place (a volume
// formatted over): it is not the volume's.
struct MftUse {
  uint64_t records = UINT64_MAX;  // UINT64_MAX: every record of the extents
  std::vector<uint8_t> bitmap;    // empty: not known
  // Whether the record of that number (with that FILE header) is the volume's.
  bool Uses(uint64_t number, const uint8_t* record) const;
};
// The use of the MFT whose extents are given, from $MFT's record (at the MFT, else at the mirror).
// Sizes that make no sense (below 16 records, or past the extents) leave every record used; a
// bitmap that cannot be read leaves the bitmap unknown.
MftUse GetMftUse(const DiskHandle& handle, const VolumeRecord& volume, const FileExtentList& mftExtents);
// The extents cut to their first `sectors` sectors.
FileExtentList FirstSectorsOf(const FileExtentList& extents, uint64_t sectors);

// Reads every record of the MFT extents that `use` gives to the volume (all of them without one)
// into the volume's table. usedRanges (optional) gets the sector ranges of those records, holes
// and leftovers cut out. 1, or 0 when *state became 2.
uint32_t WalkMftRecords(const std::atomic<uint32_t>* state, const DiskHandle& handle, VolumeRecord& volume,
                        const FileExtentList& mftExtents, const MftUse* use = nullptr,
                        std::vector<std::pair<uint64_t, uint64_t>>* usedRanges = nullptr);
// The quick parse of an NTFS volume (read through its own record). 1 when its records were built,
// else 0. A stop request (state 2) frees the half-built table.
uint32_t NtfsParseFileSys(std::atomic<uint32_t>* state, VolumeRecord& volume);

// ---- Live structures of parsed volumes (read by the deep scan) ----

// Appends the extents unless one of them is already listed; the deep scan's FILE-record hits that
// lie inside them are dropped from the hit table (RemoveDeepScanMftHits).
void AddLiveMftExtents(const FileExtentList& extents);
// The same for (start sector, sector count) ranges.
void AddLiveMftRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
bool FindMftExtentOfSector(uint64_t lba, uint64_t& startSector, uint64_t& sectorCount);
void ClearMftGroups();
// Copies of the lists (start sector, sector count).
std::vector<std::pair<uint64_t, uint64_t>> GetLiveMftExtents();

// Records seen by the last walk that carry an $ATTRIBUTE_LIST, and those of them whose list could
// not be followed.
uint32_t LastWalkAttributeListCount();
uint32_t LastWalkUnfollowedListCount();
