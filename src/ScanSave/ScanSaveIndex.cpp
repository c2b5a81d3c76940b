#include "ScanSave/ScanSaveIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/ReplaceFile.h"
#include "Base/TimeStamp.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/DiskIdentity.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/SectorIo.h"
#include "ScanSave/ScanSaveFile.h"

std::mutex ScanSaveIndexLock;

namespace {

constexpr char kIndexMagic[8] = {'Q', 'V', 'I', 'D', 'X', '2', 0, 0};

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
  std::vector<uint8_t> bytes(kScanSaveIndexHeaderSize + entries.size() * kScanSaveIndexEntrySize);
  std::copy(std::begin(kIndexMagic), std::end(kIndexMagic), bytes.begin());
  for (size_t i = 0; i < entries.size(); ++i) {
    EncodeScanSaveIndexEntry(entries[i], bytes.data() + kScanSaveIndexHeaderSize + i * kScanSaveIndexEntrySize);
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
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(device, handle.Get())) return 0;
  return IdentityWordOf(ReadDiskIdentity(handle.Get()).serial);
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
  if (entries.size() >= kScanSaveIndexMaxEntries) return 0;
  entries.push_back(entry);
  return WriteScanSaveIndex(entries);
}

uint32_t AppendScanSaveIndexEntry(const std::u16string& datPath) {
  ScanSaveIndexEntry entry;
  BuildScanSaveIndexEntry(datPath, entry);
  std::lock_guard lock(ScanSaveIndexLock);
  return AppendBuiltIndexEntry(entry);
}

uint32_t LoadScanSaveIndexRaw(std::vector<uint8_t>& out) {
  out.clear();
  const int fd = open(ScanSaveOsPath(ScanSaveIdxPath()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  ok = ok && size >= kScanSaveIndexHeaderSize && (size - kScanSaveIndexHeaderSize) % kScanSaveIndexEntrySize == 0 &&
       (size - kScanSaveIndexHeaderSize) / kScanSaveIndexEntrySize <= kScanSaveIndexMaxEntries;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (!ok) out.clear();
  return ok ? 1 : 0;
}

uint32_t DecodeScanSaveIndex(const uint8_t* bytes, size_t size, std::vector<ScanSaveIndexEntry>& out) {
  out.clear();
  if (size < kScanSaveIndexHeaderSize || (size - kScanSaveIndexHeaderSize) % kScanSaveIndexEntrySize != 0) return 0;
  const size_t count = (size - kScanSaveIndexHeaderSize) / kScanSaveIndexEntrySize;
  if (count > kScanSaveIndexMaxEntries) return 0;
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    DecodeScanSaveIndexEntry(bytes + kScanSaveIndexHeaderSize + i * kScanSaveIndexEntrySize, out[i]);
  }
  return 1;
}

uint32_t LoadScanSaveIndex(std::vector<ScanSaveIndexEntry>& out) {
  std::vector<uint8_t> raw;
  if (!LoadScanSaveIndexRaw(raw)) return 0;
  return DecodeScanSaveIndex(raw.data(), raw.size(), out);
}

uint32_t WriteScanSaveIndex(const std::vector<ScanSaveIndexEntry>& entries) {
  if (entries.size() > kScanSaveIndexMaxEntries) return 0;
  const std::vector<uint8_t> bytes = EncodeIndex(entries);
  return ReplaceFile(ScanSaveOsPath(ScanSaveFolderPath()), ScanSaveOsPath(ScanSaveIdxPath()), bytes.data(), bytes.size()) ? 1 : 0;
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
  return EqualNoCase(EntryText(e.description), CutToCodePoints(device.diskModel, 127)) &&
         EqualNoCase(EntryText(e.devicePath), CutToCodePoints(device.devicePath, 127));
}

bool FindIndexEntryForDevice(const std::vector<ScanSaveIndexEntry>& entries, const VolumeRecord& device,
                             uint32_t identity, size_t& index) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (EntryMatchesDevice(entries[i], device, identity)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool FindIndexEntryForDevice(const std::vector<ScanSaveIndexEntry>& entries, size_t& index) {
  const VolumeRecord v = ScannedDevice();
  return FindIndexEntryForDevice(entries, v, ReadDeviceIdentityWord(v), index);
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
                           uint32_t identity);

}  // namespace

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

uint32_t RebindScanSave(size_t index, const VolumeRecord& device, uint32_t identity) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  if (!LoadScanSaveIndex(entries) || index >= entries.size()) return 0;
  return RebindLoadedEntry(entries, index, device, identity);
}

uint32_t RebindScanSaveOf(const std::u16string& datPath, const VolumeRecord& device, uint32_t identity) {
  std::lock_guard lock(ScanSaveIndexLock);
  std::vector<ScanSaveIndexEntry> entries;
  size_t index = 0;
  if (!LoadScanSaveIndex(entries) || !FindIndexEntryByDatPath(entries, datPath, index)) return 0;
  return RebindLoadedEntry(entries, index, device, identity);
}

namespace {

uint32_t RebindLoadedEntry(std::vector<ScanSaveIndexEntry>& entries, size_t index, const VolumeRecord& device,
                           uint32_t identity) {
  std::u16string target;
  MakeScanSavePath(target);
  std::u16string written;
  if (!CopyScanSaveWithNewDesc(device.diskModel, EntryText(entries[index].datPath), target, written)) return 0;
  ScanSaveIndexEntry& e = entries[index];
  PlannedScanRange(device, e.rangeStart, e.rangeLength);
  e.deviceSectors = ScanSaveDiskSectors(device);
  e.identity = identity;
  SetEntryText(e.saveTime, FormatNow());
  SetEntryText(e.deviceName, device.name);
  SetEntryText(e.description, device.diskModel);
  SetEntryText(e.volumePath, device.volumePath);
  SetEntryText(e.devicePath, device.devicePath);
  SetEntryText(e.datPath, written);
  if (!WriteScanSaveIndex(entries)) {
    unlink(ScanSaveOsPath(written).c_str());
    return 0;
  }
  return 1;
}

}  // namespace
