// The scan-save index: one file ("ScanSave.idx" in the ScanSave folder of the data folder) listing
// every saved scan, so a scan of the same device can offer it and the saved-scan views can list,
// re-bind and delete saved scans. An 8-byte header ("QVIDX3", two zero bytes), then records of
// 2184 bytes: an entry of 2180 bytes (little-endian, texts UTF-16 zero-terminated in their
// fields) and the u32 CRC-32 of those bytes. An index of the earlier form ("QVIDX2", records of
// the bare 2180-byte entry) is read as it stands, each entry whose file names its own entry (in its
// trailer) taking that one, and is written in the new form at its next change.
//
// The index is read whole and replaced whole (temporary file, fsync, rename) under
// ScanSaveIndexLock, so a crash or a full disk leaves the old index as it was.
//
// Which device an entry belongs to: the disk's size in sectors and the CRC-32 of its identity
// (serial number, WWID, or a loop device's backing file) in the entry's reserved word; for disks
// without such an identity (image files) the description and the device path. The scan range
// must match too, so a partition's scan is not offered for another partition of its disk. What a
// path names can change: for a device known only by its path, the saved scan file itself carries
// a digest of what the device held (ScanSaveFile.h), which the offer checks.
//
// An index that is damaged (its length off the record grid, an entry failing its checksum, or not
// a file at all) is set aside as
// "ScanSave.idx.damaged" (".1", ".2"... when taken) and a new one is built from the saved scan
// files in the folder: each sealed file names its own entry; the whole entries of the damaged
// index that pass their checksums serve files saved without one, when their header agrees; any
// other file gets an entry
// from its header alone, listed but bound to no device until it is re-bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"

constexpr size_t kScanSaveIndexHeaderSize = 8;
constexpr size_t kScanSaveIndexEntrySize = 2180;
// An entry in the index: its 2180 bytes and the CRC-32 of them.
constexpr size_t kScanSaveIndexRecordSize = kScanSaveIndexEntrySize + 4;
constexpr size_t kScanSaveIndexMaxEntries = 65536;

struct ScanSaveIndexEntry {
  uint32_t scanMode = 0;       // the recovery mode of the scanned record
  uint32_t identity = 0;       // CRC-32 of the disk's identity, 0 when it has none
  uint64_t rangeStart = 0;     // first chunk start of the scan range (sector)
  uint64_t rangeLength = 0;    // range end minus range start, in sectors
  uint64_t deviceSectors = 0;  // the disk's size
  char16_t readSuccess[10] = {};
  char16_t scannedShare[10] = {};
  char16_t saveTime[20] = {};  // "YYYY-MM-DD hh:mm:ss", local time
  char16_t deviceName[128] = {};
  char16_t description[128] = {};
  char16_t volumePath[128] = {};
  char16_t devicePath[128] = {};
  uint32_t deviceKind = 0;
  char16_t locationPath[260] = {};  // folder or image path of the scan location
  char16_t datPath[260] = {};
};

// The entry's fixed file form.
void EncodeScanSaveIndexEntry(const ScanSaveIndexEntry& entry, uint8_t* out);  // 2180 bytes
// Every text ends at its field's last unit at the latest.
void DecodeScanSaveIndexEntry(const uint8_t* bytes, ScanSaveIndexEntry& out);   // 2180 bytes

// Held around every read-modify-write of the index.
extern std::mutex ScanSaveIndexLock;

std::u16string ScanSaveFolderPath();  // "<data folder>ScanSave"
std::u16string ScanSaveIdxPath();     // "<folder>/ScanSave.idx"
// Creates the data folder and the ScanSave folder (mode 0700) when missing.
bool EnsureScanSaveFolder();

// A text cut to at most maxUnits UTF-16 units without splitting a surrogate pair.
std::u16string CutToCodePoints(std::u16string_view text, size_t maxUnits);
// Copies a text into an entry field (cut on a code-point boundary, terminated, zero-filled).
template <size_t N>
void SetEntryText(char16_t (&field)[N], std::u16string_view text) {
  const std::u16string cut = CutToCodePoints(text, N - 1);
  size_t i = 0;
  for (; i < cut.size(); ++i) field[i] = cut[i];
  for (; i < N; ++i) field[i] = 0;
}
template <size_t N>
std::u16string EntryText(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// The identity word of a disk: CRC-32 of its serial (0 stays for "none").
uint32_t IdentityWordOf(std::string_view serial);
// The identity word of the disk behind a record's device (0 when it cannot be opened or names none).
uint32_t ReadDeviceIdentityWord(const VolumeRecord& device);

// An MD5 digest of what a disk holds, read in kContentDigestReads reads: its size, its first 128
// sectors (partition tables, a volume's boot sector and backups), 8 sectors at each partition start
// the MBR and the first 16 GPT entries name (at most 20), its last 128 sectors, and single sectors
// spread evenly over the whole disk in the reads left. All zero: not read. Saves sealed by the
// first trailer form (ScanSaveFile.h) carry a digest of the ends and partition starts alone, which
// cannot be compared with this one.
constexpr uint32_t kContentDigestReads = 64;
struct ContentDigest {
  uint8_t bytes[16] = {};
  bool Read() const;
  bool operator==(const ContentDigest&) const = default;
};

// A set of the digest's reads: bit i is its i-th read, in the order it makes them (the head first,
// the last sectors last). The reads are the same for the same disk whose head reads alike, or whose
// head is in the set on both sides.
using DigestReadSet = uint64_t;
static_assert(kContentDigestReads == 64, "one bit of a DigestReadSet for each read");

// How the reads of a digest went: whether one of them failed (not one left out at a deadline), the
// error of the first that did, and which of them failed.
struct DigestReads {
  bool failed = false;
  uint32_t error = 0;
  DigestReadSet notRead = 0;
};
// The digest (above) of an open disk or image of `bytes` bytes. A read that fails is digested as
// not read (its place and a mark), never as the zeros it left in the buffer: the same disk with the
// same unreadable spots gives the same digest, and no disk whose reads fail passes for one that
// holds zeros there. The reads in `takenAsNotRead` are digested so without being made (those that
// failed when a digest to compare with this one was taken: both then cover the same places), and
// are not counted as failed. A digest of which no read succeeded holds nothing of the disk and
// comes back not read. Unless deadline is null, it is kept only when every sector of it read and
// the reads did not run past the deadline (a failing disk must not hold a scan's start up);
// otherwise it comes back not read. `reads` (may be null) tells whether a read failed.
ContentDigest ReadContentDigest(const DiskHandle& handle, uint64_t bytes,
                                const std::chrono::steady_clock::time_point* deadline = nullptr,
                                DigestReads* reads = nullptr, DigestReadSet takenAsNotRead = 0);
// How long the content of a disk known by its serial is read for each check of a saved scan
// against it: the digest, and again the first sectors of the carved hits.
constexpr std::chrono::seconds kSerialDiskCheckTime{10};

// How the reads made for the facts of a device went: all of them succeeded, the device did not open,
// or one of them failed. A digest read with a failed read may still be compared (the same disk
// failing at the same places digests alike, and one that reads whole again digests alike once the
// same places are taken as not read), but a difference between places of which one did not read
// tells nothing of what the disk holds. A save seals it with the reads that failed; a move of a
// saved scan refuses it.
enum class SourceRead { kRead, kNotOpened, kReadFailed };

// What the offer and the save need to know of a device, read in one go without waiting on it.
struct ScanSourceFacts {
  uint32_t identity = 0;     // ReadDeviceIdentityWord
  bool knownByPath = true;   // an image file, a loop device or a disk without a serial of its own
  // Read for a device known by its path, and for a USB disk known by a serial (a card reader or a
  // bridge may report its own serial for every card behind it) within kSerialDiskCheckTime and
  // only whole; not read when the device does not open.
  ContentDigest digest;
  // The reads of the digest that failed, which it holds as not read; none when it is not read.
  DigestReadSet notRead = 0;
  SourceRead read = SourceRead::kRead;
  uint32_t error = 0;  // the error number of the open or read that failed
};
// `takenAsNotRead`: reads of the digest taken as not read without being made (ReadContentDigest).
ScanSourceFacts ReadScanSourceFacts(const VolumeRecord& device, DigestReadSet takenAsNotRead = 0);

// The range the scan plan makes for a record: the chunk start of its first sector and the
// distance to the chunk start of its last one.
void PlannedScanRange(const VolumeRecord& v, uint64_t& rangeStart, uint64_t& rangeLength);

// "%u%%" of the chunks from rangeStart's through rangeEnd's (both included) that are done; chunks
// past the map count as not done. 100 without a map, 0 for an empty range.
std::u16string FormatScannedShare(const uint8_t* map, size_t mapLength, uint64_t rangeStart, uint64_t rangeEnd);
// The entry of a save of the scanned device now, with the deep scan's globals.
void BuildScanSaveIndexEntry(const std::u16string& datPath, ScanSaveIndexEntry& out);
// Appends a save's entry (BuildScanSaveIndexEntry; the folder made when missing). 0 when the index
// is unreadable, damaged beyond repair, holds the maximum number of entries, or cannot be written.
uint32_t AppendScanSaveIndexEntry(const ScanSaveIndexEntry& entry);
// The same for callers that hold ScanSaveIndexLock themselves.
uint32_t AppendBuiltIndexEntry(const ScanSaveIndexEntry& entry);

// Checks raw index bytes (a length of 8 + k x 2184, or 8 + k x 2180 for the earlier form, with k at
// most 65,536) and decodes them; 0 as well when an entry fails its checksum.
uint32_t DecodeScanSaveIndex(const uint8_t* bytes, size_t size, std::vector<ScanSaveIndexEntry>& out);
// The entries of the index; a damaged index is repaired first (RepairScanSaveIndex). 0 when there
// is no index, it cannot be read, or it could not be repaired. Under ScanSaveIndexLock.
uint32_t LoadScanSaveIndex(std::vector<ScanSaveIndexEntry>& out);
// Sets the damaged index aside and writes a new one built from the saved scan files in the
// folder; `damaged` is what the index held (its whole entries are used where their files agree).
// Leaves the notice that TellScanSaveIndexRepair shows. 0 when it could not be set aside or the
// new one could not be written (the damaged index then stays in place). Under ScanSaveIndexLock.
uint32_t RepairScanSaveIndex(const std::vector<uint8_t>& damaged, std::vector<ScanSaveIndexEntry>& out);
// Shows, once, that the index was repaired (what the last repair left); nothing when none was.
// Call it without holding ScanSaveIndexLock: the message waits for the user.
void TellScanSaveIndexRepair();
// Replaces the index with these entries; 0 when it could not be written.
uint32_t WriteScanSaveIndex(const std::vector<ScanSaveIndexEntry>& entries);
// Newest first by the save-time text; entries of one time keep their order.
void SortIndexNewestFirst(std::vector<ScanSaveIndexEntry>& entries);

// Whether the entry belongs to this device (record and identity word).
bool EntryMatchesDevice(const ScanSaveIndexEntry& entry, const VolumeRecord& device, uint32_t identity);
// The identity word of a device's disk (ReadDeviceIdentityWord unless a test gives its own).
using IdentityReader = std::function<uint32_t(const VolumeRecord& device)>;
// Why a saved scan cannot be loaded, as the message to show; empty when it can: its file is
// missing ("LoadSSFNoSave" and the path), the folder or image it scanned is gone ("LoadSSFNoLocal"
// and the path), or none of the devices is its device by the identity rule of the index
// ("LoadSSFNoDev"). The saved-scan list asks it of the devices it shows, a scan that starts from a
// saved scan of the device it starts on.
std::u16string CheckSavedScanSource(const ScanSaveIndexEntry& entry, const std::vector<VolumeRecord>& devices,
                                    const IdentityReader& identityOf);

// Longer than 7 units, "SAVE_" in it (upper-cased), extension "dat" (lower-cased).
bool IsScanSaveDatPath(std::u16string_view path);
// Deletes entry i and its file. The file is deleted only when it is a regular file named
// "Save_*.dat" directly in the ScanSave folder (links and anything else stay); an entry whose file
// is already gone is removed. 1 deleted, 0 nothing changed.
uint32_t DeleteScanSave(size_t index);
// Whether the device holds as many sectors as the saved scan covered: a scan moved onto a smaller
// device would offer hits and chunks past its end. Known from the record alone, without a read.
bool DeviceHoldsScannedRange(const ScanSaveIndexEntry& entry, const VolumeRecord& device);
// The message that refuses a move onto a device too small for the saved scan: both sizes.
std::u16string SmallerDeviceText(const ScanSaveIndexEntry& entry, const VolumeRecord& device);
// Re-binds entry i to another device: a copy of its file with the device's description first,
// then the entry rewritten (range, size, texts, identity, new path); its save time stays the time
// the scan was saved. The old file stays. 0, with the index unchanged and no copy left, when the
// device is smaller than the scanned range (refused before anything is read or copied), when the
// device does not open or a read of it for the seal fails (ReadScanSourceFacts), when either step
// fails, or when the job word (may be null) reads 2 before the index is rewritten;
// `why` (may be null) then gets the message that says which and why. It reads the device and
// copies the whole file: from a window, run it behind the progress dialog (RunProgressJob) with
// the job's word.
uint32_t RebindScanSave(size_t index, const VolumeRecord& device, uint32_t identity,
                        const std::atomic<uint32_t>* job = nullptr, std::u16string* why = nullptr);
// The same for the entry whose .dat path is datPath, looked up in the index as it is now (so an
// entry is found whatever was deleted before it). 0 when no entry has that path.
uint32_t DeleteScanSaveOf(const std::u16string& datPath);
uint32_t RebindScanSaveOf(const std::u16string& datPath, const VolumeRecord& device, uint32_t identity,
                          const std::atomic<uint32_t>* job = nullptr, std::u16string* why = nullptr);
// The position of the first entry whose .dat path is datPath.
bool FindIndexEntryByDatPath(const std::vector<ScanSaveIndexEntry>& entries, std::u16string_view datPath,
                             size_t& index);
// Deletes a saved scan's file by the rule of DeleteScanSave without touching the index: 1 removed
// or already gone, 0 refused (not a "Save_*.dat" regular file in the ScanSave folder) or failed.
uint32_t RemoveScanSaveFile(const std::u16string& datPath);
