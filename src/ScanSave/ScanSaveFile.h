// The scan-save file: a deep scan saved to be resumed later. It holds the device description, the
// chunk state map (one byte per 16384-sector chunk), the scan's cursor and range, and every hit of
// the hit table with the extra data of its type. Little-endian, no padding:
//
//   "QVD2", u32 n, n bytes of description (UTF-16, at most 512 bytes),
//   u32 m, m map bytes (only when m <= 0x800000), u64 cursor, u64 range start, u64 range end,
//   u32 h, then h hits: the 18-byte hit form followed by the extra data of its type (an MTS item
//   in its second form, and a moov whose sample offsets pass 4 GiB with its arrays in the wide
//   form, each named by the hit's sub-code byte: MtsFragmentItem.h, VideoPayload.h; a file hit
//   whose checker cut it, ScanHit::cut, has the sub-code kCutFileSubCode there),
//   then the trailer (files saved by earlier versions end with the last hit and have none):
//   "QVDT", u32 trailer length (2220), u32 trailer version (2), 16 bytes of the scanned disk's
//   content digest, the 2180-byte index entry the save was listed under, u64 length of the file
//   before the trailer, u32 CRC-32 of every byte before it.
//   A save made while some reads of the digest failed is sealed by the form of version 3 (length
//   2228): after the digest, the u64 set of its reads that failed (bit i its i-th read,
//   ScanSaveIndex.h), which it holds as not read, so that the disk can be digested alike once it
//   reads whole again. Every other save keeps the form of version 2.
//   The first trailer form (version 1) lacks the version word (length 2216) and its digest covers
//   the disk's ends and partition starts alone: such a save cannot be checked against an image.
//   Whatever its form, a trailer starts with "QVDT" and its length and ends with the CRC-32.
//
// Files are written beside their final name under a temporary name, flushed, and only then put in
// place, never over an existing file; the index entry follows the file. A file is read into owned
// objects first and checked whole (every count against the bytes left, before anything is
// allocated; the checksum when it has one); only then are its map and hits installed, fitted to
// the disk being scanned, and only the hits that hold: each of a type the catalogue knows, its
// extra data of the kind its type calls for, and lying on the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanHit.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/VolumeRecord.h"
#include "Rebuild/ExfatSummary.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSave/ScanSaveStream.h"

struct SampleArrayList;
struct MoovRecord;
struct MdatRecord;

constexpr uint32_t kScanSaveMaxDescriptionBytes = 512;
constexpr uint32_t kScanSaveMaxMapBytes = 0x800000;
constexpr size_t kMftSummaryFileSize = 37;
constexpr size_t kSectorCopyFileSize = 512;
// The sub-code byte in the file of a sized file hit (sub-code 5) whose checker found its structure
// broken off at its size (ScanHit::cut); loaded, it is 5 again with `cut` set. Files saved before
// it was kept hold 5 for such a hit, loaded as a whole file's.
constexpr uint8_t kCutFileSubCode = 0x85;
// Paths longer than this many UTF-16 units do not fit the index and refuse a save.
constexpr size_t kScanSaveMaxPathUnits = 259;

// A saved scan's path as the file functions take it.
inline std::string ScanSaveOsPath(const std::u16string& path) { return Utf16NameToUtf8(path); }
// The sectors of the disk a volume lies on, as far as the volume knows them.
inline uint64_t ScanSaveDiskSectors(const VolumeRecord& v) {
  return v.diskSectors != 0 ? v.diskSectors : v.startSector + v.sectorCount;
}

// What a scan-save file holds besides its hits.
struct ScanSaveHeader {
  std::u16string description;
  uint32_t mapBytes = 0;  // m as written
  std::vector<uint8_t> map;  // empty when m was over the limit
  uint64_t cursor = 0;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
};

// What the trailer of a file holds besides its checksum.
constexpr size_t kScanSaveTrailerSize = 2220;
constexpr size_t kScanSaveFirstTrailerSize = 2216;
constexpr size_t kScanSaveNotReadTrailerSize = 2228;
constexpr uint32_t kScanSaveTrailerVersion = 2;
constexpr uint32_t kScanSaveNotReadTrailerVersion = 3;
struct ScanSaveTrailer {
  // The form: 1 the first, whose digest is of another kind; 2 the present one; 3 the present one
  // with the reads that failed, in which a trailer whose notRead is not empty is always written.
  uint32_t version = kScanSaveTrailerVersion;
  ContentDigest digest;       // of the scanned disk when the scan started (ReadScanSourceFacts)
  DigestReadSet notRead = 0;  // the reads of the digest that failed (ScanSourceFacts)
  ScanSaveIndexEntry entry;   // the index entry of the save, so a damaged index can be rebuilt
};

// Why a saved scan cannot be used, as far as the file tells it.
enum class SavedScanFault {
  kNone,
  kCutShort,      // it ends early: its length falls short of what it holds, or its trailer is cut
  kDamaged,       // its checksum fails, or its trailer is no trailer
  kImpossible,    // its checksum holds (or it has none), but what it holds cannot be: a count or a
                  // length past its end, a value out of range
  kOtherVersion,  // its trailer is of a form or version this one does not read
  kStopped,       // the scan's state word asked for a stop while it was read
};

// A file read into owned objects. The hits own their extra data until they are installed.
struct LoadedScanSave {
  LoadedScanSave() = default;
  LoadedScanSave(const LoadedScanSave&) = delete;
  LoadedScanSave& operator=(const LoadedScanSave&) = delete;
  ~LoadedScanSave();
  ScanSaveHeader header;
  std::vector<ScanHit> hits;
  bool sealed = false;  // it had a trailer and its checksum held
  ScanSaveTrailer trailer;
};

// A loaded scan holding more damaged hits than this is refused whole: damage that wide is not a
// stray bit, and what else it changed cannot be told.
constexpr uint32_t kMostDamagedHits = 4;

// What fitting a loaded scan to the disk left out.
struct ScanSaveFit {
  uint32_t dropped = 0;  // hits that did not hold or lay outside the disk (said to the user)
  uint32_t damaged = 0;  // of them, those that a sound file cannot hold (they count to the refusal)
};

// Whether the reader accepts the hit type: files 36 to 176, video items 200 to 208, structures
// 221 to 232 and the retyped 234.
bool IsSavedHitType(uint32_t type);

// ---- Writing ----

// The description as written: cut to 256 units on a code-point boundary.
std::u16string ScanSaveDescription(std::u16string_view text);
uint32_t WriteScanSaveHeader(ScanSaveStream& stream, const ScanSaveHeader& header);
// One hit: the 18-byte form, then its extra data. A payload the type calls for but the hit lacks
// is written as zeros.
uint32_t WriteScanHit(ScanSaveStream& stream, const ScanHit& hit);
// A list, in the wide form (u64 values) or not.
uint32_t SaveSampleArrays(const SampleArrayList* list, ScanSaveStream& stream, bool wide);
// The trailer, ending with the stream's checksum of everything written before it.
uint32_t WriteScanSaveTrailer(ScanSaveStream& stream, const ScanSaveTrailer& trailer);
// A whole file: the header, u32 count and every hit of the hit table whose type the reader
// accepts, in bucket order, but those starting in [dropFirst, dropEnd), then the trailer. The job
// word is tested before each hit: 2 ends the writing with 0. Progress (kind 8) is posted along
// the way.
uint32_t WriteScanSaveStream(ScanSaveStream& stream, const ScanSaveHeader& header, const ScanSaveTrailer& trailer,
                             const std::atomic<uint32_t>* job, uint64_t dropFirst = 0, uint64_t dropEnd = 0);

// ---- Reading ----

// 0 when the magic is not "QVD", n is odd or over 512, or the file ends early.
uint32_t ReadScanSaveHeader(ScanSaveStream& stream, ScanSaveHeader& out);
// One hit with new extra data it owns; 0 (nothing owned) for an unknown type, a bad flag byte, a
// count that the bytes left cannot hold, or an early end.
uint32_t ReadScanHit(ScanSaveStream& stream, ScanHit& out);
// The count and every hit; 0 when the state word becomes 2 or a hit cannot be read (the hits
// read so far stay in out, owned).
uint32_t ReadScanHits(ScanSaveStream& stream, const std::atomic<uint32_t>* state, std::vector<ScanHit>& out);
// False (out empty) when the list cannot be read: a count the bytes left cannot hold, or an array
// whose block would take 8 MiB or more (the writer never writes one). Arrays of 0x100000 values
// or more are read past and dropped. A count of 0 gives an empty list. `wide`: u64 values.
bool LoadSampleArrays(ScanSaveStream& stream, std::unique_ptr<SampleArrayList>& out, bool wide);
// The record and its list (`wide`: in the wide form); null when either cannot be read.
std::unique_ptr<MoovRecord> LoadMoovRecord(ScanSaveStream& stream, bool wide);
std::unique_ptr<MdatRecord> LoadMdatRecord(ScanSaveStream& stream);
// The trailer at the stream's position, which must be the end of the hits: its length, the length
// of what came before it and its checksum must hold, and its form must be one this version reads
// (a trailer of another form whose checksum holds: kOtherVersion).
SavedScanFault ReadScanSaveTrailer(ScanSaveStream& stream, ScanSaveTrailer& out);
// The trailer of a file as it stands, without reading the file through (its checksum is not
// tested): false for a file saved without one, or one that cannot be read.
bool PeekScanSaveTrailer(const std::u16string& path, ScanSaveTrailer& out);
// Header, hits and the trailer if there is one; out then holds nothing unless the result is kNone.
// A file that ends before its hits do is cut short unless a trailer stands at its end (then its
// length is whole and what did not read is damage); what follows the last hit must be a trailer
// whose checksum holds.
SavedScanFault ReadSavedScan(ScanSaveStream& stream, const std::atomic<uint32_t>* state, LoadedScanSave& out);
// ReadSavedScan as 1 (kNone) or 0.
uint32_t ParseScanSave(ScanSaveStream& stream, const std::atomic<uint32_t>* state, LoadedScanSave& out);
// Whether a loaded hit holds together: a type the catalogue (or the scan's own items and
// structures) knows, and extra data that fits its type and its place. `types` is the catalogue
// (GetFileTypes with all slots).
bool LoadedHitHolds(const ScanHit& hit, const std::vector<FileTypeRecord>& types);
// Whether the hit lies on a disk of diskSectors sectors: its start, and its end for hits whose
// size is a byte count.
bool HitLiesOnDisk(const ScanHit& hit, uint64_t diskSectors);
// Fits a loaded scan to a disk of diskSectors sectors: the map gets one byte per chunk of the disk
// (missing chunks 0, extra ones dropped, states other than 0 and 2 become 0); hits that do not
// hold or lie outside the disk are released and counted, those in chunks not done (they are read
// again) released; the rest are sorted by start, stably. A hit outside the disk counts as damaged
// unless the save's own map covers it and is longer than the disk's (a save re-bound to a smaller
// disk). Needs the catalogue (InitTypeNames).
ScanSaveFit FitLoadedScanToDisk(LoadedScanSave& scan, uint64_t diskSectors);

// Reads the file (or takes what the offer read and checked of it), fits it to the scanned device's
// disk and installs the map (RestoreChunkStateMap) and the hits (into the hit table) in one step,
// then says once how many hits were left out; false, with nothing installed, when the file cannot
// be read, its checksum fails, more than kMostDamagedHits hits are damaged, or the state word
// became 2. The scan plan calls it
// (LoadSavedScan, CarveSeams.h).
bool LoadScanSaveFile(ScanState* state, const std::u16string& path);

// ---- Saving ----

// "<ScanSave folder>/Save_YYYYMMDD_hhmmss.dat" by the local time of now. 1.
uint32_t MakeScanSavePath(std::u16string& out);
// Writes the scan of the scanned device (chunk map, positions, hit table) to path, or to
// "<name>_N.dat" when path exists (out gets the name used), sealed with its index entry (given to
// entryOut, its .dat path the one written) and the disk's content digest as read when the scan
// started, with the reads of it that failed. 0 when there is no chunk map, or the file cannot be
// written whole (nothing is left behind), or the job word became 2.
uint32_t WriteScanSaveFile(const std::u16string& path, const std::atomic<uint32_t>* job, std::u16string& written,
                           ScanSaveIndexEntry* entryOut = nullptr);
// The whole save: the .dat, then its index entry. Ends the job word in 3 or 2. 0.
uint32_t SaveDiskScanDataThread(JobState& job);
// Runs the save behind the progress dialog and waits for the writer; true when it ended in 3. The
// scan threads call it (SaveScanData, CarveSeams.h).
bool StartSaveDiskScanData();

// The saved scan to load for the scan location: its own scan-save path (checked through its index
// entry against the device), else the newest entry of the device when the user takes it ("Use
// SaveData"). 1 with the path, 0 none. The file is read whole and checked before it is offered
// (CheckSavedScan); one that does not pass is not offered, and the user is told why, once. What
// was checked is what LoadScanSaveFile installs. The facts of the location read here are kept for
// a save of this scan (the scan plan offers it for the scanned device, OfferSavedScan, CarveSeams.h).
uint32_t AskUseScanSave(const VolumeRecord& location, std::u16string& path);

// What a saved scan is to the device it is offered for.
enum class SavedScanVerdict {
  kUsable,
  kMissing,       // no such file
  kCutShort,      // SavedScanFault::kCutShort
  kDamaged,       // SavedScanFault::kDamaged
  kImpossible,    // SavedScanFault::kImpossible
  kOtherVersion,  // of another form; or, for a device known by its path, saved without the digest
                  // this version compares (no trailer, or the first trailer form)
  kOtherContent,  // the device holds other content: its digest differs, or a carved hit's first
                  // sector no longer starts a file
  kUnchecked,     // the device cannot be read to compare
  kStopped,
};
// Reads the file whole into out and checks it against the device: for a device known by its path
// (an image file, a loop device, a disk without a serial), the digest sealed in the file must equal
// the device's (facts; for a save made while some reads of the digest failed, the device's digest
// read again with those reads taken as not read; one that differs while a read of the device
// failed leaves the file unchecked, never other content, and so does a digest sealed not read: the
// device did not open, or none of its reads succeeded) and the first sector of up to kCheckedHitSectors carved hits, chosen evenly
// across the list, must still start a file by the carving catalogue's signature rows. A disk with
// a serial of its own is known by it, but a card reader or a bridge may report its own serial for
// every card behind it: such a disk is looked at within kSerialDiskCheckTime a check, its digest
// compared where the save and now both have one read whole, and then most of the hits checked
// (that read) must still start their files (a disk in use since may have lost some of them).
SavedScanVerdict CheckSavedScan(const std::u16string& datPath, const VolumeRecord& device, const ScanSourceFacts& facts,
                                LoadedScanSave& out);
constexpr size_t kCheckedHitSectors = 256;
// The hit check of CheckSavedScan on the device as it is: one read of one sector per hit checked;
// a sector that does not read is passed over. Every hit checked must hold, or with mostMustHold more
// of them hold than not; with a deadline, the hits checked until it passed decide.
SavedScanVerdict FileHitsHoldSignatures(const VolumeRecord& device, const std::vector<ScanHit>& hits,
                                        bool mostMustHold = false,
                                        const std::chrono::steady_clock::time_point* deadline = nullptr);
// The facts of the scanned device as read when its scan started (AskUseScanSave), or read now
// when that scan did not ask.
ScanSourceFacts ScanStartFacts(const VolumeRecord& device);

// Copies a scan-save file with a new description. The source must begin with "QVD2" and hold its
// description whole, and its checksum must hold when it has one; the target is written under a
// temporary name and put in place without replacing anything ("_N" added on a clash; written gets
// the name used). The copy is sealed with `trailer` when one is given (a save re-bound to another
// device), else with the source's own trailer when it has one. 1 copied, 0 not. With a job word, the
// copy posts its share done as progress texts and gives up (0, nothing left) once the word reads 2.
// `fault` (may be null) tells a failure's side: the source that does not read whole or qualify,
// the copy that could not be written (with its error number), or the stop.
struct ScanCopyFault {
  enum Kind { kNone, kSource, kTarget, kStopped };
  Kind kind = kNone;
  int error = 0;  // for kTarget; 0 when not known
};
uint32_t CopyScanSaveWithNewDesc(std::u16string_view description, const std::u16string& source,
                                 const std::u16string& target, std::u16string& written,
                                 const ScanSaveTrailer* trailer = nullptr,
                                 const std::atomic<uint32_t>* job = nullptr, ScanCopyFault* fault = nullptr);

// The counts a dump shows of a file.
struct ScanSaveSummary {
  ScanSaveHeader header;
  bool sealed = false;
  uint32_t stateCounts[256] = {};
  std::vector<ScanHit> hits;  // copies without extra data
};
// Reads a file whole (nothing installed). 0 when it cannot be read.
uint32_t SummariseScanSaveFile(const std::u16string& path, ScanSaveSummary& out);
