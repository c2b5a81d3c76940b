#include "ScanSave/ScanSaveIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <md5.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/ReplaceFile.h"
#include "Base/SizeText.h"
#include "Base/StringHelpers.h"
#include "Base/TimeStamp.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/DiskIdentity.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/UiBridge.h"
#include "Recover/TargetPlace.h"
#include "ScanSave/ScanSaveFile.h"

std::mutex ScanSaveIndexLock;

namespace {

constexpr char kIndexMagic[8] = {'Q', 'V', 'I', 'D', 'X', '3', 0, 0};

// The record size of an index by its header: entries with their checksums after "QVIDX3"; bare
// entries in an index of the earlier form ("QVIDX2"; its header bytes were never checked).
struct IndexLayout {
  size_t record;
  bool checked;
};
IndexLayout LayoutOf(const uint8_t* bytes, size_t size) {
  if (size >= 6 && std::memcmp(bytes, kIndexMagic, 6) == 0) return {kScanSaveIndexRecordSize, true};
  return {kScanSaveIndexEntrySize, false};
}

bool FitsGrid(uint64_t size, size_t record) {
  return size >= kScanSaveIndexHeaderSize && (size - kScanSaveIndexHeaderSize) % record == 0 &&
         (size - kScanSaveIndexHeaderSize) / record <= kScanSaveIndexMaxEntries;
}

uint32_t EntryChecksum(const uint8_t* entryBytes) {
  return static_cast<uint32_t>(crc32(0L, entryBytes, static_cast<uInt>(kScanSaveIndexEntrySize)));
}

// Entry file form.
constexpr size_t kOffScanMode = 0, kOffIdentity = 4, kOffRangeStart = 8, kOffRangeLength = 16,
                 kOffDeviceSectors = 24, kOffReadSuccess = 32, kOffScannedShare = 52, kOffSaveTime = 72,
                 kOffDeviceName = 112, kOffDescription = 368, kOffVolumePath = 624, kOffDevicePath = 880,
                 kOffDeviceKind = 1136, kOffLocationPath = 1140, kOffDatPath = 1660;
static_assert(kOffDatPath + 520 == kScanSaveIndexEntrySize);

template <size_t N>
void PutText(uint8_t* out, const char16_t (&field)[N]) {
  for (size_t i = 0; i < N; ++i) StoreLe16(out + 2 * i, field[i]);
}

template <size_t N>
void GetText(const uint8_t* in, char16_t (&field)[N]) {
  for (size_t i = 0; i < N; ++i) field[i] = static_cast<char16_t>(LoadLe16(in + 2 * i));
  field[N - 1] = 0;  // damaged entries still end inside their field
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::u16string IndexFolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Encodes the entries after the header.
std::vector<uint8_t> EncodeIndex(const std::vector<ScanSaveIndexEntry>& entries) {
  std::vector<uint8_t> bytes(kScanSaveIndexHeaderSize + entries.size() * kScanSaveIndexRecordSize);
  std::copy(std::begin(kIndexMagic), std::end(kIndexMagic), bytes.begin());
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* record = bytes.data() + kScanSaveIndexHeaderSize + i * kScanSaveIndexRecordSize;
    EncodeScanSaveIndexEntry(entries[i], record);
    StoreLe32(record + kScanSaveIndexEntrySize, EntryChecksum(record));
  }
  return bytes;
}

// The index as entries; false when it exists and is invalid. Missing: true, empty, exists false.
bool ReadIndexForChange(std::vector<ScanSaveIndexEntry>& entries, bool& exists) {
  entries.clear();
  struct stat st {};
  exists = lstat(ScanSaveOsPath(ScanSaveIdxPath()).c_str(), &st) == 0;
  if (!exists) return errno == ENOENT;
  return LoadScanSaveIndex(entries) != 0;
}

}  // namespace

void EncodeScanSaveIndexEntry(const ScanSaveIndexEntry& e, uint8_t* out) {
  std::fill(out, out + kScanSaveIndexEntrySize, 0);
  StoreLe32(out + kOffScanMode, e.scanMode);
  StoreLe32(out + kOffIdentity, e.identity);
  StoreLe64(out + kOffRangeStart, e.rangeStart);
  StoreLe64(out + kOffRangeLength, e.rangeLength);
  StoreLe64(out + kOffDeviceSectors, e.deviceSectors);
  PutText(out + kOffReadSuccess, e.readSuccess);
  PutText(out + kOffScannedShare, e.scannedShare);
  PutText(out + kOffSaveTime, e.saveTime);
  PutText(out + kOffDeviceName, e.deviceName);
  PutText(out + kOffDescription, e.description);
  PutText(out + kOffVolumePath, e.volumePath);
  PutText(out + kOffDevicePath, e.devicePath);
  StoreLe32(out + kOffDeviceKind, e.deviceKind);
  PutText(out + kOffLocationPath, e.locationPath);
  PutText(out + kOffDatPath, e.datPath);
}

void DecodeScanSaveIndexEntry(const uint8_t* in, ScanSaveIndexEntry& e) {
  e.scanMode = LoadLe32(in + kOffScanMode);
  e.identity = LoadLe32(in + kOffIdentity);
  e.rangeStart = LoadLe64(in + kOffRangeStart);
  e.rangeLength = LoadLe64(in + kOffRangeLength);
  e.deviceSectors = LoadLe64(in + kOffDeviceSectors);
  GetText(in + kOffReadSuccess, e.readSuccess);
  GetText(in + kOffScannedShare, e.scannedShare);
  GetText(in + kOffSaveTime, e.saveTime);
  GetText(in + kOffDeviceName, e.deviceName);
  GetText(in + kOffDescription, e.description);
  GetText(in + kOffVolumePath, e.volumePath);
  GetText(in + kOffDevicePath, e.devicePath);
  e.deviceKind = LoadLe32(in + kOffDeviceKind);
  GetText(in + kOffLocationPath, e.locationPath);
  GetText(in + kOffDatPath, e.datPath);
}

std::u16string ScanSaveFolderPath() { return GetDataFolder() + u"ScanSave"; }
std::u16string ScanSaveIdxPath() { return ScanSaveFolderPath() + u"/ScanSave.idx"; }

bool EnsureScanSaveFolder() {
  if (!EnsureDataFolder()) return false;
  const std::string folder = ScanSaveOsPath(ScanSaveFolderPath());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::u16string CutToCodePoints(std::u16string_view text, size_t maxUnits) {
  if (text.size() <= maxUnits) return std::u16string(text);
  size_t n = maxUnits;
  // Do not leave the first half of a surrogate pair at the end.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

uint32_t IdentityWordOf(std::string_view serial) {
  if (serial.empty()) return 0;
  uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(serial.data()),
                                             static_cast<uInt>(serial.size())));
  return crc == 0 ? 1 : crc;  // 0 means "no identity"
}

uint32_t ReadDeviceIdentityWord(const VolumeRecord& device) {
  // Opened without waiting: a pipe in a device's or an image's place is refused at once.
  OwnedDiskHandle handle;
  if (!OpenImageFile(device.devicePath, handle.Get())) return 0;
  return IdentityWordOf(ReadDiskIdentity(handle.Get()).serial);
}

bool ContentDigest::Read() const {
  return std::any_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b != 0; });
}

namespace {

// Sectors read at each end of a disk, and at each partition start, for its content digest, and
// how many reads the digest makes in all: the rest of them sample single sectors spread evenly
// over the disk, so another image with the same ends (a rebuilt copy, a card imaged again after
// more damage) is told apart without a pass over the disk.
constexpr uint32_t kDigestEdgeSectors = 128;
constexpr uint32_t kDigestStartSectors = 8;
constexpr uint32_t kDigestGptEntries = 16;

// The partition starts that the first sectors of a disk name: its MBR's four entries, and the
// first GPT entries when a GPT header is at sector 1.
std::vector<uint64_t> NamedPartitionStarts(const uint8_t* head, uint32_t headSectors) {
  std::vector<uint64_t> starts;
  if (headSectors >= 1 && head[510] == 0x55 && head[511] == 0xAA) {
    for (uint32_t i = 0; i < 4; ++i) starts.push_back(ReadTableEntry(head, i).start);
  }
  constexpr uint32_t kGptEntryBytes = 128, kGptEntriesLba = 2;
  if (headSectors >= kGptEntriesLba + kDigestGptEntries * kGptEntryBytes / kSectorSize &&
      std::memcmp(head + kSectorSize, "EFI PART", 8) == 0) {
    for (uint32_t i = 0; i < kDigestGptEntries; ++i) {
      starts.push_back(LoadLe64(head + kGptEntriesLba * kSectorSize + i * kGptEntryBytes + 32));
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

}  // namespace

ContentDigest ReadContentDigest(const DiskHandle& handle, uint64_t bytes,
                                const std::chrono::steady_clock::time_point* deadline, DigestReads* reads,
                                DigestReadSet takenAsNotRead) {
  ContentDigest out;
  DigestReads ignored;
  DigestReads& how = reads ? *reads : ignored;
  how = DigestReads{};
  const uint64_t sectors = bytes / kSectorSize;
  if (sectors == 0) return out;
  bool whole = true;
  uint32_t made = 0, succeeded = 0;
  MD5_CTX md5;
  MD5Init(&md5);
  uint8_t word[8];
  StoreLe64(word, bytes);
  MD5Update(&md5, word, sizeof(word));
  std::vector<uint8_t> buffer(size_t{kDigestEdgeSectors} * kSectorSize);
  // Each stretch is digested with its place. A stretch that does not read, or is taken as not read,
  // is digested as such, never as the zeros the read left: its place, a mark and its length.
  // Returns whether it read.
  constexpr uint8_t kNotRead[8] = {'N', 'O', 'T', ' ', 'R', 'E', 'A', 'D'};
  const auto add = [&](uint64_t lba, uint64_t count) {
    const DigestReadSet bit = DigestReadSet{1} << made++;
    const auto n = static_cast<uint32_t>(std::min(count, sectors - lba));
    std::fill(buffer.begin(), buffer.end(), 0);
    const bool taken = (takenAsNotRead & bit) != 0;
    if (!taken && deadline && (!whole || std::chrono::steady_clock::now() > *deadline)) {
      whole = false;
      return false;
    }
    const bool read = !taken && ReadSectors(handle, buffer.data(), lba, n);
    StoreLe64(word, lba);
    MD5Update(&md5, word, sizeof(word));
    if (read) {
      MD5Update(&md5, buffer.data(), size_t{n} * kSectorSize);
      ++succeeded;
      return true;
    }
    if (!taken) {
      if (!how.failed) how.error = LastReadError.load();
      how.failed = true;
      how.notRead |= bit;
      whole = false;
    }
    MD5Update(&md5, kNotRead, sizeof(kNotRead));
    StoreLe64(word, n);
    MD5Update(&md5, word, sizeof(word));
    return false;
  };
  const auto headSectors = static_cast<uint32_t>(std::min<uint64_t>(kDigestEdgeSectors, sectors));
  // The partition starts come from the head only when it read.
  std::vector<uint64_t> starts;
  if (add(0, headSectors)) starts = NamedPartitionStarts(buffer.data(), headSectors);
  uint32_t ends = 2;  // the two ends
  for (uint64_t start : starts) {
    if (start != 0 && start < sectors) {
      add(start, kDigestStartSectors);
      ++ends;
    }
  }
  const uint32_t spread = kContentDigestReads - ends;
  for (uint32_t i = 1; i <= spread; ++i) {
    // Evenly between the ends (sectors < 2^55, so the product cannot overflow).
    add(sectors * i / (spread + 1), 1);
  }
  add(sectors - headSectors, headSectors);
  MD5Final(out.bytes, &md5);
  if ((deadline && !whole) || succeeded == 0) out = ContentDigest{};
  return out;
}

ScanSourceFacts ReadScanSourceFacts(const VolumeRecord& device, DigestReadSet takenAsNotRead) {
  ScanSourceFacts facts;
  OwnedDiskHandle handle;
  if (!OpenImageFile(device.devicePath, handle.Get())) {
    facts.read = SourceRead::kNotOpened;
    facts.error = LastReadError.load();
    return facts;
  }
  const DiskIdentity identity = ReadDiskIdentity(handle.Get());
  facts.identity = IdentityWordOf(identity.serial);
  // A loop device's "serial" is the path of its file.
  facts.knownByPath = identity.serial.empty() || WholeDiskNameOf(handle.Get()).rfind("loop", 0) == 0;
  DigestReads reads;
  if (facts.knownByPath) {
    facts.digest = ReadContentDigest(handle.Get(), GetDeviceSize(handle.Get()), nullptr, &reads, takenAsNotRead);
    // A device known by its path is told apart by its digest alone: without one nothing is known.
    if (!facts.digest.Read() && !reads.failed) reads.failed = true;
  } else if (device.removable != 0) {
    // A failing disk must not hold the scan's start up; a sector that stopped reading since the
    // save must not make it another disk.
    const auto deadline = std::chrono::steady_clock::now() + kSerialDiskCheckTime;
    facts.digest = ReadContentDigest(handle.Get(), GetDeviceSize(handle.Get()), &deadline, &reads, takenAsNotRead);
  }
  if (facts.digest.Read()) facts.notRead = reads.notRead;
  if (reads.failed) {
    facts.read = SourceRead::kReadFailed;
    facts.error = reads.error != 0 ? reads.error : EIO;
  }
  return facts;
}

void PlannedScanRange(const VolumeRecord& v, uint64_t& rangeStart, uint64_t& rangeLength) {
  rangeStart = ChunkStartOf(v.startSector);
  const uint64_t end = v.sectorCount ? ChunkStartOf(v.startSector + v.sectorCount - 1) : rangeStart;
  rangeLength = end - rangeStart;
}

std::u16string FormatScannedShare(const uint8_t* map, size_t mapLength, uint64_t rangeStart, uint64_t rangeEnd) {
  uint64_t share = 100;
  if (map && mapLength) {
    const uint64_t first = ChunkIndexOf(rangeStart), last = ChunkIndexOf(rangeEnd);
    if (rangeEnd < rangeStart) {
      share = 0;
    } else {
      const uint64_t total = last - first + 1;
      uint64_t done = 0;
      for (uint64_t i = first; i <= last && i < mapLength; ++i) done += map[i] == kChunkDone ? 1 : 0;
      share = done * 100 / total;
    }
  }
  return FormatText(u"%u%%", {FormatArg(static_cast<uint32_t>(share))});
}

void BuildScanSaveIndexEntry(const std::u16string& datPath, ScanSaveIndexEntry& out) {
  out = ScanSaveIndexEntry{};
  const VolumeRecord v = ScannedDevice();
  out.scanMode = v.recoveryMode;
  out.identity = ReadDeviceIdentityWord(v);
  out.rangeStart = ScanRangeStart();
  out.rangeLength = ScanRangeEnd() >= out.rangeStart ? ScanRangeEnd() - out.rangeStart : 0;
  out.deviceSectors = ScanSaveDiskSectors(v);
  const uint32_t all = BlockReadCount.load(), failed = BlockReadFailures.load();
  const uint32_t success = all == 0 || failed > all ? 100 : static_cast<uint32_t>(uint64_t{all - failed} * 100 / all);
  SetEntryText(out.readSuccess, FormatText(u"%u%%", {FormatArg(success)}));
  std::vector<uint8_t> map;
  uint64_t dropFirst = 0, dropEnd = 0;
  CopyChunkStateMapToSave(map, dropFirst, dropEnd);
  SetEntryText(out.scannedShare, FormatScannedShare(map.data(), map.size(), ScanRangeStart(), ScanRangeEnd()));
  SetEntryText(out.saveTime, FormatNow());
  SetEntryText(out.deviceName, v.name);
  SetEntryText(out.description, v.diskModel);
  SetEntryText(out.volumePath, v.volumePath);
  SetEntryText(out.devicePath, v.devicePath);
  out.deviceKind = v.deviceKind;
  SetEntryText(out.locationPath, v.locationPath);
  SetEntryText(out.datPath, datPath);
}

uint32_t AppendBuiltIndexEntry(const ScanSaveIndexEntry& entry) {
  std::vector<ScanSaveIndexEntry> entries;
  bool exists = false;
  if (!ReadIndexForChange(entries, exists)) return 0;
  if (!exists && !EnsureScanSaveFolder()) return 0;
  // A repair of a damaged index on the way has already listed the file from its own trailer.
  size_t same = 0;
  if (FindIndexEntryByDatPath(entries, EntryText(entry.datPath), same)) {
    entries[same] = entry;
  } else {
    if (entries.size() >= kScanSaveIndexMaxEntries) return 0;
    entries.push_back(entry);
  }
  return WriteScanSaveIndex(entries);
}

uint32_t AppendScanSaveIndexEntry(const ScanSaveIndexEntry& entry) {
  std::lock_guard lock(ScanSaveIndexLock);
  return AppendBuiltIndexEntry(entry);
}

namespace {

enum class IndexFile { kValid, kMissing, kDamaged, kUnreadable };

// Reads the index whole when it is valid; a damaged one as far as a valid one could reach (its whole
// entries serve the repair).
IndexFile ReadIndexFile(std::vector<uint8_t>& out) {
  out.clear();
  const std::string path = ScanSaveOsPath(ScanSaveIdxPath());
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? IndexFile::kMissing : IndexFile::kUnreadable;
  // A pipe, a link or a folder in the index's place is damage, never something to open and wait on.
  if (!S_ISREG(st.st_mode)) return IndexFile::kDamaged;
  uint64_t size = 0;
  const int fd = OpenNamedFileForReading(path, size);
  if (fd < 0) return errno == ELOOP || errno == EINVAL ? IndexFile::kDamaged : IndexFile::kUnreadable;
  // A damaged index larger than any valid one is set aside unread.
  constexpr uint64_t kLargest = kScanSaveIndexHeaderSize + kScanSaveIndexMaxEntries * kScanSaveIndexRecordSize;
  out.resize(size <= kLargest ? static_cast<size_t>(size) : 0);
  size_t done = 0;
  bool ok = true;
  while (ok && done < out.size()) {
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) {
    out.clear();
    return IndexFile::kUnreadable;
  }
  return FitsGrid(size, LayoutOf(out.data(), out.size()).record) ? IndexFile::kValid : IndexFile::kDamaged;
}

// Every record of index bytes that is whole and, where the layout has them, passes its checksum;
// false when any record was left out.
bool DecodeSoundEntries(const uint8_t* bytes, size_t size, std::vector<ScanSaveIndexEntry>& out) {
  out.clear();
  if (size < kScanSaveIndexHeaderSize) return false;
  const IndexLayout layout = LayoutOf(bytes, size);
  const size_t whole = std::min<size_t>((size - kScanSaveIndexHeaderSize) / layout.record, kScanSaveIndexMaxEntries);
  bool all = (size - kScanSaveIndexHeaderSize) % layout.record == 0;
  out.reserve(whole);
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* record = bytes + kScanSaveIndexHeaderSize + i * layout.record;
    if (layout.checked && LoadLe32(record + kScanSaveIndexEntrySize) != EntryChecksum(record)) {
      all = false;
      continue;
    }
    DecodeScanSaveIndexEntry(record, out.emplace_back());
  }
  return all;
}

// An index of the earlier form carries no checksums: an entry whose file names its own entry (in
// its trailer) takes that one, so damage to it is not taken for the truth.
void TakeEntriesFromTrailers(std::vector<ScanSaveIndexEntry>& entries) {
  for (ScanSaveIndexEntry& e : entries) {
    const std::u16string dat = EntryText(e.datPath);
    ScanSaveTrailer trailer;
    if (dat.empty() || !PeekScanSaveTrailer(dat, trailer)) continue;
    e = trailer.entry;
    SetEntryText(e.datPath, dat);
  }
}

}  // namespace

uint32_t DecodeScanSaveIndex(const uint8_t* bytes, size_t size, std::vector<ScanSaveIndexEntry>& out) {
  if (!FitsGrid(size, LayoutOf(bytes, size).record) || !DecodeSoundEntries(bytes, size, out)) {
    out.clear();
    return 0;
  }
  return 1;
}

uint32_t LoadScanSaveIndex(std::vector<ScanSaveIndexEntry>& out) {
  std::vector<uint8_t> raw;
  switch (ReadIndexFile(raw)) {
    case IndexFile::kValid:
      // An entry that fails its checksum is damage as an index off its grid is.
      if (!DecodeScanSaveIndex(raw.data(), raw.size(), out)) return RepairScanSaveIndex(raw, out);
      if (!LayoutOf(raw.data(), raw.size()).checked) TakeEntriesFromTrailers(out);
      return 1;
    case IndexFile::kDamaged: return RepairScanSaveIndex(raw, out);
    default: out.clear(); return 0;
  }
}

namespace {

// A root instance working for a desktop user gives the index to the user whose folder holds it, as
// it gives the saved scans: the user's own later saves rewrite it and the list reads it.
void GiveIndexToFolderOwner() {
  const int folder = open(ScanSaveOsPath(ScanSaveFolderPath()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  if (FolderBelongsToDesktopUser(folder)) {
    const int fd = open(ScanSaveOsPath(ScanSaveIdxPath()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      GiveToDesktopUser(fd);
      close(fd);
    }
  }
  close(folder);
}

}  // namespace

uint32_t WriteScanSaveIndex(const std::vector<ScanSaveIndexEntry>& entries) {
  if (entries.size() > kScanSaveIndexMaxEntries) return 0;
  const std::vector<uint8_t> bytes = EncodeIndex(entries);
  if (!ReplaceFile(ScanSaveOsPath(ScanSaveFolderPath()), ScanSaveOsPath(ScanSaveIdxPath()), bytes.data(), bytes.size()))
    return 0;
  GiveIndexToFolderOwner();
  return 1;
}

void SortIndexNewestFirst(std::vector<ScanSaveIndexEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ScanSaveIndexEntry& a, const ScanSaveIndexEntry& b) {
    return EntryText(a.saveTime) > EntryText(b.saveTime);
  });
}

bool EntryMatchesDevice(const ScanSaveIndexEntry& e, const VolumeRecord& device, uint32_t identity) {
  if (e.deviceSectors != ScanSaveDiskSectors(device)) return false;
  uint64_t rangeStart = 0, rangeLength = 0;
  PlannedScanRange(device, rangeStart, rangeLength);
  if (e.rangeStart != rangeStart || e.rangeLength != rangeLength) return false;
  // A disk that names itself is known by that name whatever node it has now.
  if (e.identity != 0 || identity != 0) return e.identity == identity;
  return SamePathNoCase(EntryText(e.description), CutToCodePoints(device.diskModel, 127)) &&
         SamePathNoCase(EntryText(e.devicePath), CutToCodePoints(device.devicePath, 127));
}

std::u16string CheckSavedScanSource(const ScanSaveIndexEntry& entry, const std::vector<VolumeRecord>& devices,
                                    const IdentityReader& identityOf) {
  // A language text followed by a path, one blank between.
  const auto withPath = [](const char16_t* key, const std::u16string& path) { return GetLangText(key) + u" " + path; };
  const std::u16string dat = EntryText(entry.datPath);
  if (!PathExists(dat)) return withPath(u"LoadSSFNoSave", dat);
  if (entry.deviceKind == kDeviceKindFolder || entry.deviceKind == kDeviceKindDesktop ||
      entry.deviceKind == kDeviceKindImageFile) {
    const std::u16string location = EntryText(entry.locationPath);
    if (location.empty() || !PathExists(location)) return withPath(u"LoadSSFNoLocal", location);
    return {};
  }
  for (const VolumeRecord& device : devices) {
    if (EntryMatchesDevice(entry, device, identityOf(device))) return {};
  }
  return GetLangText(u"LoadSSFNoDev");
}

bool IsScanSaveDatPath(std::u16string_view path) {
  if (path.size() <= 7) return false;
  std::u16string upper(path);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  if (upper.find(u"SAVE_") == std::u16string::npos) return false;
  const size_t dot = path.rfind(u'.');
  return dot != std::u16string_view::npos && EqualNoCase(path.substr(dot + 1), u"dat");
}

namespace {

// Whether name is one the save makes: "Save_" ... ".dat", no folder part.
bool IsOwnDatName(std::u16string_view name) {
  return name.size() > 9 && name.substr(0, 5) == u"Save_" && name.substr(name.size() - 4) == u".dat" &&
         name.find(u'/') == std::u16string_view::npos;
}

// Removes the file of a saved scan: 1 removed or already gone, 0 refused or failed.
uint32_t RemoveOwnDatFile(const std::u16string& datPath) {
  if (!IsScanSaveDatPath(datPath) || IndexFolderOf(datPath) != ScanSaveFolderPath()) return 0;
  const std::u16string name = datPath.substr(datPath.rfind(u'/') + 1);
  if (!IsOwnDatName(name)) return 0;
  const int folder = open(ScanSaveOsPath(ScanSaveFolderPath()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT ? 1 : 0;
  struct stat st {};
  uint32_t result = 0;
  const std::string os = ScanSaveOsPath(name);
  if (fstatat(folder, os.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno == ENOENT ? 1 : 0;
  } else if (S_ISREG(st.st_mode)) {
    result = unlinkat(folder, os.c_str(), 0) == 0 || errno == ENOENT ? 1 : 0;
  }
  close(folder);
  return result;
}

}  // namespace

namespace {

// Under ScanSaveIndexLock, with the index as loaded.
uint32_t DeleteLoadedEntry(std::vector<ScanSaveIndexEntry>& entries, size_t index) {
  if (!RemoveOwnDatFile(EntryText(entries[index].datPath))) return 0;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  return WriteScanSaveIndex(entries);
}

uint32_t RebindLoadedEntry(std::vector<ScanSaveIndexEntry>& entries, size_t index, const VolumeRecord& device,
                           uint32_t identity, const std::atomic<uint32_t>* job, std::u16string& why);

// The refusal of a move whose entry the index does not give: 0, with its message.
uint32_t NotListed(std::u16string* why) {
  if (why) *why = GetLangText(u"RebindNotListed");
  return 0;
}

}  // namespace

bool DeviceHoldsScannedRange(const ScanSaveIndexEntry& entry, const VolumeRecord& device) {
  uint64_t rangeStart = 0, rangeLength = 0;
  PlannedScanRange(device, rangeStart, rangeLength);
  return rangeLength >= entry.rangeLength;
}

std::u16string SmallerDeviceText(const ScanSaveIndexEntry& entry, const VolumeRecord& device) {
  // The range runs to the end of its last chunk, or of the device when that came first.
  uint64_t scanned = entry.rangeLength + kChunkSectors;
  if (entry.deviceSectors > entry.rangeStart) scanned = std::min(scanned, entry.deviceSectors - entry.rangeStart);
  return FormatText(GetLangText(u"RebindDeviceTooSmall"),
                    {FormatArg(device.name), FormatArg(FormatSectorsSize(device.sectorCount)),
                     FormatArg(FormatSectorsSize(scanned))});
}

uint32_t RemoveScanSaveFile(const std::u16string& datPath) { return RemoveOwnDatFile(datPath); }

bool FindIndexEntryByDatPath(const std::vector<ScanSaveIndexEntry>& entries, std::u16string_view datPath,
                             size_t& index) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (EntryText(entries[i].datPath) == datPath) {
      index = i;
      return true;
    }
  }
  return false;
}

uint32_t DeleteScanSave(size_t index) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  if (!LoadScanSaveIndex(entries) || index >= entries.size()) return 0;
  return DeleteLoadedEntry(entries, index);
}

uint32_t DeleteScanSaveOf(const std::u16string& datPath) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  size_t index = 0;
  if (!LoadScanSaveIndex(entries) || !FindIndexEntryByDatPath(entries, datPath, index)) return 0;
  return DeleteLoadedEntry(entries, index);
}

uint32_t RebindScanSave(size_t index, const VolumeRecord& device, uint32_t identity,
                        const std::atomic<uint32_t>* job, std::u16string* why) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  if (!LoadScanSaveIndex(entries) || index >= entries.size()) return NotListed(why);
  std::u16string reason;
  const uint32_t done = RebindLoadedEntry(entries, index, device, identity, job, reason);
  if (why) *why = reason;
  return done;
}

uint32_t RebindScanSaveOf(const std::u16string& datPath, const VolumeRecord& device, uint32_t identity,
                          const std::atomic<uint32_t>* job, std::u16string* why) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  size_t index = 0;
  if (!LoadScanSaveIndex(entries) || !FindIndexEntryByDatPath(entries, datPath, index)) return NotListed(why);
  std::u16string reason;
  const uint32_t done = RebindLoadedEntry(entries, index, device, identity, job, reason);
  if (why) *why = reason;
  return done;
}

namespace {

// The message of an error number, EIO for none.
std::u16string ErrorText(int error) {
  char buffer[128];
  return Utf8ToUtf16(strerror_r(error != 0 ? error : EIO, buffer, sizeof buffer));
}

uint32_t RebindLoadedEntry(std::vector<ScanSaveIndexEntry>& entries, size_t index, const VolumeRecord& device,
                           uint32_t identity, const std::atomic<uint32_t>* job, std::u16string& why) {
  // Known from the record: refused before the device is read or a byte is copied.
  if (!DeviceHoldsScannedRange(entries[index], device)) {
    why = SmallerDeviceText(entries[index], device);
    return 0;
  }
  std::u16string target;
  MakeScanSavePath(target);
  ScanSaveIndexEntry e = entries[index];
  PlannedScanRange(device, e.rangeStart, e.rangeLength);
  e.deviceSectors = ScanSaveDiskSectors(device);
  e.identity = identity;
  // The save time stays: the list and the load question tell when the scan was saved, not moved.
  SetEntryText(e.deviceName, device.name);
  SetEntryText(e.description, device.diskModel);
  SetEntryText(e.volumePath, device.volumePath);
  SetEntryText(e.devicePath, device.devicePath);
  SetEntryText(e.datPath, target);
  // The copy is sealed for its new device: its entry, and what that device holds now, as far as
  // every read of it succeeded. A seal made from reads that failed would have the device refuse its
  // own saved scan once it reads again: the move is refused and the saved scan stays as it was.
  const ScanSourceFacts facts = ReadScanSourceFacts(device);
  if (facts.read != SourceRead::kRead) {
    why = FormatText(GetLangText(u"RebindDeviceUnreadable"), {FormatArg(device.name), FormatArg(device.devicePath),
                                                              FormatArg(ErrorText(static_cast<int>(facts.error)))});
    return 0;
  }
  ScanSaveTrailer seal;
  seal.entry = e;
  seal.digest = facts.digest;
  std::u16string written;
  const auto stopped = [job, &why] {
    if (!job || job->load() != kJobStopped) return false;
    why = GetLangText(u"RebindStopped");
    return true;
  };
  const std::u16string source = EntryText(entries[index].datPath);
  ScanCopyFault fault;
  if (stopped()) return 0;
  if (!CopyScanSaveWithNewDesc(device.diskModel, source, target, written, &seal, job, &fault)) {
    if (fault.kind == ScanCopyFault::kStopped) {
      stopped();
    } else if (fault.kind == ScanCopyFault::kSource) {
      why = FormatText(GetLangText(u"RebindSourceUnreadable"), {FormatArg(source)});
    } else {
      why = FormatText(GetLangText(u"RebindCopyNotWritten"), {FormatArg(ScanSaveFolderPath()), FormatArg(ErrorText(fault.error))});
    }
    return 0;
  }
  SetEntryText(e.datPath, written);
  entries[index] = e;
  // Stopped once the copy was made: the copy goes and the entry stays as it was.
  if (stopped()) {
    unlink(ScanSaveOsPath(written).c_str());
    return 0;
  }
  // The copy is checked as its load will check it: a device on which the files the scan found do
  // not begin where it found them holds another disk's content, and the load would refuse the scan
  // there. It is refused now, and the saved scan stays with its own device.
  {
    LoadedScanSave copied;
    if (CheckSavedScan(written, device, facts, copied) == SavedScanVerdict::kOtherContent) {
      why = FormatText(GetLangText(u"RebindNotMatching"), {FormatArg(device.name), FormatArg(device.devicePath)});
      unlink(ScanSaveOsPath(written).c_str());
      return 0;
    }
  }
  errno = 0;
  if (!WriteScanSaveIndex(entries)) {
    why = FormatText(GetLangText(u"RebindIndexNotWritten"), {FormatArg(ScanSaveIdxPath()), FormatArg(ErrorText(errno))});
    unlink(ScanSaveOsPath(written).c_str());
    return 0;
  }
  return 1;
}

}  // namespace

// ---- Repairing a damaged index ----

namespace {

std::mutex RepairNoticeLock;
std::u16string RepairNotice;  // what TellScanSaveIndexRepair shows next; empty: nothing

// "YYYY-MM-DD hh:mm:ss" from a name "Save_YYYYMMDD_hhmmss...", else from the file's time.
std::u16string SaveTimeOf(std::u16string_view name, time_t modified) {
  const auto digits = [&](size_t at, size_t n) {
    if (name.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (name[i] < u'0' || name[i] > u'9') return false;
    }
    return true;
  };
  if (digits(5, 8) && name.size() > 13 && name[13] == u'_' && digits(14, 6)) {
    std::u16string t;
    t += name.substr(5, 4);
    t += u'-';
    t += name.substr(9, 2);
    t += u'-';
    t += name.substr(11, 2);
    t += u' ';
    t += name.substr(14, 2);
    t += u':';
    t += name.substr(16, 2);
    t += u':';
    t += name.substr(18, 2);
    return t;
  }
  std::tm local{};
  localtime_r(&modified, &local);
  return FormatText(u"%04u-%02u-%02u %02u:%02u:%02u",
                    {FormatArg(static_cast<uint32_t>(local.tm_year + 1900)), FormatArg(static_cast<uint32_t>(local.tm_mon + 1)),
                     FormatArg(static_cast<uint32_t>(local.tm_mday)), FormatArg(static_cast<uint32_t>(local.tm_hour)),
                     FormatArg(static_cast<uint32_t>(local.tm_min)), FormatArg(static_cast<uint32_t>(local.tm_sec))});
}

// Whether an entry speaks of the file with this header: the description both carry.
bool AgreesWithHeader(const ScanSaveIndexEntry& entry, const ScanSaveHeader& header) {
  return EntryText(entry.description) == CutToCodePoints(header.description, 127);
}

bool ReadSavedHeader(const std::u16string& datPath, ScanSaveHeader& header, time_t& modified) {
  ScanSaveStream stream;
  if (!ScanFileOpen(stream, datPath, true)) return false;
  struct stat st {};
  modified = fstat(stream.fd, &st) == 0 ? st.st_mtime : 0;
  return ReadScanSaveHeader(stream, header) != 0;
}

void EntryFromHeader(const std::u16string& datPath, const ScanSaveHeader& h, time_t modified, ScanSaveIndexEntry& e) {
  e = ScanSaveIndexEntry{};
  e.rangeStart = h.rangeStart;
  e.rangeLength = h.rangeEnd >= h.rangeStart ? h.rangeEnd - h.rangeStart : 0;
  SetEntryText(e.scannedShare, FormatScannedShare(h.map.data(), h.map.size(), h.rangeStart, h.rangeEnd));
  const size_t slash = datPath.rfind(u'/');
  SetEntryText(e.saveTime, SaveTimeOf(std::u16string_view(datPath).substr(slash + 1), modified));
  SetEntryText(e.deviceName, h.description);
  SetEntryText(e.description, h.description);
  SetEntryText(e.datPath, datPath);
}

// The entry of a saved scan file: the one it carries, else the damaged index's entry of it, else
// one made from its header. False when the file is no saved scan.
bool EntryOfSavedFile(const std::u16string& datPath, const std::vector<ScanSaveIndexEntry>& old, ScanSaveIndexEntry& e) {
  ScanSaveHeader header;
  time_t modified = 0;
  if (!ReadSavedHeader(datPath, header, modified)) return false;
  ScanSaveTrailer trailer;
  if (PeekScanSaveTrailer(datPath, trailer) && AgreesWithHeader(trailer.entry, header)) {
    e = trailer.entry;
    SetEntryText(e.datPath, datPath);
    return true;
  }
  for (const ScanSaveIndexEntry& entry : old) {
    if (EntryText(entry.datPath) == datPath && AgreesWithHeader(entry, header)) {
      e = entry;
      return true;
    }
  }
  EntryFromHeader(datPath, header, modified, e);
  return true;
}

// The names of the saved scan files of the folder, in name order.
std::vector<std::string> SavedFileNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    struct stat st {};
    if (IsOwnDatName(Utf8ToUtf16(name)) && fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Puts a link to the damaged index (or the thing itself, when it cannot be linked) under a free
// name beside it. The name is given back; moved tells which was done.
bool SetIndexAside(const std::string& folder, std::string& aside, bool& moved) {
  const std::string index = ScanSaveOsPath(ScanSaveIdxPath());
  for (uint32_t n = 0; n < 1000; ++n) {
    aside = "ScanSave.idx.damaged";
    if (n != 0) aside.append(".").append(std::to_string(n));
    const std::string target = folder + "/" + aside;
    // A link leaves the damaged index in place until the new one replaces it.
    if (linkat(AT_FDCWD, index.c_str(), AT_FDCWD, target.c_str(), 0) == 0) {
      moved = false;
      return true;
    }
    if (errno == EEXIST) continue;
    if (renameat2(AT_FDCWD, index.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

uint32_t RepairScanSaveIndex(const std::vector<uint8_t>& damaged, std::vector<ScanSaveIndexEntry>& out) {
  out.clear();
  const std::u16string folder16 = ScanSaveFolderPath();
  const std::string folder = ScanSaveOsPath(folder16);
  std::string aside;
  bool moved = false;
  if (!SetIndexAside(folder, aside, moved)) return 0;
  std::vector<ScanSaveIndexEntry> old;
  DecodeSoundEntries(damaged.data(), damaged.size(), old);
  for (const std::string& name : SavedFileNames(folder)) {
    if (out.size() >= kScanSaveIndexMaxEntries) break;
    ScanSaveIndexEntry entry;
    if (EntryOfSavedFile(folder16 + u"/" + Utf8ToUtf16(name), old, entry)) out.push_back(entry);
  }
  // Oldest first, as saves append them.
  std::stable_sort(out.begin(), out.end(), [](const ScanSaveIndexEntry& a, const ScanSaveIndexEntry& b) {
    return EntryText(a.saveTime) < EntryText(b.saveTime);
  });
  const std::string asidePath = folder + "/" + aside;
  if (!WriteScanSaveIndex(out)) {
    // Everything as it was: the damaged index in its place, nothing beside it.
    if (moved) rename(asidePath.c_str(), ScanSaveOsPath(ScanSaveIdxPath()).c_str());
    else unlink(asidePath.c_str());
    out.clear();
    return 0;
  }
  std::lock_guard lock(RepairNoticeLock);
  RepairNotice = FormatText(GetLangCountText(u"ScanSaveIndexRepaired", out.size()),
                            {FormatArg(asidePath), FormatArg(static_cast<uint32_t>(out.size()))});
  return 1;
}

void TellScanSaveIndexRepair() {
  std::u16string text;
  {
    std::lock_guard lock(RepairNoticeLock);
    text.swap(RepairNotice);
  }
  if (!text.empty()) ShowMessage(text);
}
