// The scan-save file: a deep scan saved to be resumed later. It holds the device description, the
// chunk state map (one byte per 16384-sector chunk), the scan's cursor and range, and every hit of
// the hit table with the extra data of its type. Little-endian, no padding:
//
//   "QVD2", u32 n, n bytes of description (UTF-16, at most 512 bytes),
//   u32 m, m map bytes (only when m <= 0x800000), u64 cursor, u64 range start, u64 range end,
//   u32 h, then h hits: the 18-byte hit form followed by the extra data of its type.
//
// Files are written beside their final name under a temporary name, flushed, and only then put in
// place, never over an existing file; the index entry follows the file. A file is read into owned
// objects first and checked whole (every count against the bytes left, before anything is
// allocated); only then are its map and hits installed, fitted to the disk being scanned.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanHit.h"
#include "FoundFiles/VolumeRecord.h"
#include "Rebuild/ExfatSummary.h"
#include "ScanSave/ScanSaveStream.h"

struct SampleArrayList;
struct MoovRecord;
struct MdatRecord;

constexpr uint32_t kScanSaveMaxDescriptionBytes = 512;
constexpr uint32_t kScanSaveMaxMapBytes = 0x800000;
constexpr size_t kMftSummaryFileSize = 37;
constexpr size_t kSectorCopyFileSize = 512;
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

// A file read into owned objects. The hits own their extra data until they are installed.
struct LoadedScanSave {
  LoadedScanSave() = default;
  LoadedScanSave(const LoadedScanSave&) = delete;
  LoadedScanSave& operator=(const LoadedScanSave&) = delete;
  ~LoadedScanSave();
  ScanSaveHeader header;
  std::vector<ScanHit> hits;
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
// u32 count and every hit whose type the reader accepts. The job word is tested before each hit: 2
// ends the writing with 0. Progress (kind 8) is posted along the way.
uint32_t WriteScanHits(ScanSaveStream& stream, const std::vector<ScanHit>& hits, const std::atomic<uint32_t>* job);
uint32_t SaveSampleArrays(const SampleArrayList* list, ScanSaveStream& stream);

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
// or more are read past and dropped. A count of 0 gives an empty list.
bool LoadSampleArrays(ScanSaveStream& stream, std::unique_ptr<SampleArrayList>& out);
// The record and its list; null when either cannot be read.
std::unique_ptr<MoovRecord> LoadMoovRecord(ScanSaveStream& stream);
std::unique_ptr<MdatRecord> LoadMdatRecord(ScanSaveStream& stream);
// Header and hits, and nothing after them; 0 when either fails or bytes follow the last hit (out
// then holds nothing).
uint32_t ParseScanSave(ScanSaveStream& stream, const std::atomic<uint32_t>* state, LoadedScanSave& out);
// Fits a loaded scan to a disk of diskSectors sectors: the map gets one byte per chunk of the disk
// (missing chunks 0, extra ones dropped, states other than 0 and 2 become 0); hits past the disk
// or in chunks not done (they are read again) are released; the rest are sorted by start, stably.
void FitLoadedScanToDisk(LoadedScanSave& scan, uint64_t diskSectors);

// Reads the file, fits it to the scanned device's disk and installs the map (RestoreChunkStateMap)
// and the hits (into the hit table) in one step; false, with nothing installed, when the file
// cannot be read or the state word became 2. The scan plan calls it (LoadSavedScan, CarveSeams.h).
bool LoadScanSaveFile(ScanState* state, const std::u16string& path);

// ---- Saving ----

// "<ScanSave folder>/Save_YYYYMMDD_hhmmss.dat" by the local time of now. 1.
uint32_t MakeScanSavePath(std::u16string& out);
// Writes the scan of the scanned device (chunk map, positions, hit table) to path, or to
// "<name>_N.dat" when path exists (out gets the name used). 0 when there is no chunk map, or the
// file cannot be written whole (nothing is left behind), or the job word became 2.
uint32_t WriteScanSaveFile(const std::u16string& path, const std::atomic<uint32_t>* job, std::u16string& written);
// The whole save: the .dat, then its index entry. Ends the job word in 3 or 2. 0.
uint32_t SaveDiskScanDataThread(JobState& job);
// Runs the save behind the progress dialog and waits for the writer; true when it ended in 3. The
// scan threads call it (SaveScanData, CarveSeams.h).
bool StartSaveDiskScanData();

// The saved scan to load for the scan location: its own scan-save path (checked through its index
// entry against the device), else the newest entry of the device when the user takes it ("Use
// SaveData"). 1 with the path, 0 none. The one-argument form asks for the scanned device (the scan
// plan offers it, OfferSavedScan, CarveSeams.h); true with the path.
uint32_t AskUseScanSave(const VolumeRecord& location, std::u16string& path);
bool AskUseScanSave(std::u16string& path);

// Copies a scan-save file with a new description. The source must begin with "QVD2" and hold its
// description whole; the target is written under a temporary name and put in place without
// replacing anything ("_N" added on a clash; written gets the name used). 1 copied, 0 not.
uint32_t CopyScanSaveWithNewDesc(std::u16string_view description, const std::u16string& source,
                                 const std::u16string& target, std::u16string& written);

// The counts a dump shows of a file.
struct ScanSaveSummary {
  ScanSaveHeader header;
  uint32_t stateCounts[256] = {};
  std::vector<ScanHit> hits;  // copies without extra data
};
// Reads a file whole (nothing installed). 0 when it cannot be read.
uint32_t SummariseScanSaveFile(const std::u16string& path, ScanSaveSummary& out);
