/*
 * Reads NTFS volume structures through the volume's device: the $Bitmap (for free space, a
 * cluster-use map, or a process-wide allocation map), a file's data from its resident value or its
 * run list, resident data at an offset, one-run run lists built for a known start and size,
 * summaries of MFT records found while scanning, and the directory that owns an INDX block. Most
 * readers go through ReadBitmapRecord and then ReadNtfsFileData, which picks the resident or the
 * run-list path from the record's flags. The only shared state is AllocationMapBuffer and
 * AllocationMapBytes, filled by LoadNtfsBitmap and emptied by FreeAllocationMap.
 */
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

#include <algorithm>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "Base/SortRange.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseShared.h"

// The whole $Bitmap of the last volume passed to LoadNtfsBitmap, from AllocMem; null with
// AllocationMapBytes at 0 when no map is held.
uint8_t* AllocationMapBuffer = nullptr;
uint64_t AllocationMapBytes = 0;

namespace {

// Tags handed to the checked heap's allocations and copies, one per call site.
constexpr uint16_t kTagResidentCopy = 1159;
constexpr uint16_t kTagFileDataBuffer = 1171;
constexpr uint16_t kTagFileDataCopy = 1225;
constexpr uint16_t kTagBitmapData = 1560;
constexpr uint16_t kTagAllocationMap = 2365;
constexpr uint16_t kTagSingleRun = 213;
constexpr uint16_t kTagHitRecord = 383;
constexpr uint16_t kTagHitRunList = 80;
// Sectors per device read of non-resident data; also the size of the fallback buffer (4 MiB at
// 512-byte sectors).
constexpr uint32_t kPieceSectorsData = 8192;

// The resident value of the record's first unnamed $DATA (offset and length inside the record).
bool FirstDataValue(const uint8_t* record, uint32_t recordBytes, uint32_t& valueOffset, uint32_t& valueLength) {
  MftAttribute attr;
  uint32_t from = 0;
  // Named $DATA streams are passed over; `from` moves past each one so the next search finds the
  // following $DATA attribute.
  while (FindAttribute(record, recordBytes, from, kAttrData, attr)) {
    if (attr.nameLength == 0) return ResidentValue(record, attr, valueOffset, valueLength);
    from = attr.offset + attr.length;
  }
  return false;
}

// The volume's clusters (the boot sector's total sectors over its own sectors per cluster) and
// 512-byte sectors per cluster; false for a geometry that makes no sense.
bool VolumeClusters(const VolumeRecord& volume, uint64_t& clusters, uint64_t& spc) {
  spc = NtfsSectorsPerCluster(volume.bootSector);
  // Device sectors in 512-byte units, e.g. 8 for 4096-byte sectors, 1 for 512; a value under 512
  // gives 0 and is refused below.
  const uint64_t deviceSectorUnits = LoadLe16(volume.bootSector + kNtfsBytesPerSectorOffset) / kSectorSize;
  if (spc == 0 || deviceSectorUnits == 0) return false;
  // The boot sector's own sectors per cluster, since its total-sectors field counts device
  // sectors: with 4096-byte sectors and spc 8 (4 KiB clusters), rawSpc is 1 and 1,000,000 total
  // sectors make 1,000,000 clusters.
  const uint64_t rawSpc = spc / deviceSectorUnits;
  clusters = LoadLe64(volume.bootSector + kNtfsTotalSectorsOffset) / rawSpc;
  return clusters != 0;
}

// The largest $Bitmap the volume's clusters can need: one bit per cluster, in 8-byte words.
uint64_t MaxBitmapBytes(uint64_t clusters) { return ((clusters + 63) / 64) * 8; }

// Reads and parses $Bitmap's record; false when it is missing, unnamed data is absent, or it
// claims more than the clusters need.
bool ReadBitmapRecord(const DiskHandle& handle, const VolumeRecord& volume, FileRecord& record) {
  uint64_t lba = 0;
  if (!NtfsMftRecordLba(volume, false, kMftRecordBitmap, lba)) return false;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  uint8_t bytes[kMftRecordMaxBytes];
  if (!ReadOneMftRecord(handle, lba, bytes, recordBytes)) return false;
  if (!ParseMftRecord(bytes, recordBytes, record)) return false;
  // Kept so a later resident read (ReadResidentFileData) can find the record again on the device.
  record.location = lba;
  uint64_t clusters = 0;
  uint64_t spc = 0;
  // A size of 0 or one larger than one bit per cluster allows is refused, which also bounds the
  // later 32-bit casts of record.size.
  if (!VolumeClusters(volume, clusters, spc) || record.size == 0 || record.size > MaxBitmapBytes(clusters)) {
    FreeFileRecord(&record);
    return false;
  }
  return true;
}

// Counts the set bits among the first `bits` bits.
uint64_t CountSetBitsOf(const uint8_t* bytes, uint64_t length, uint64_t bits) {
  // Only bytes both present and fully inside `bits` are counted whole; a shorter buffer limits the
  // count to its own length.
  const uint64_t whole = std::min(length, bits / 8);
  uint64_t count = CountSetBits(bytes, whole);
  if (whole < length && bits % 8 != 0) {
    // The partial byte keeps its low bits % 8 bits: for bits = 20 and 4 bytes, bytes 0 and 1 count
    // whole and byte 2 is masked with 0x0F.
    const uint8_t last = static_cast<uint8_t>(bytes[whole] & ((1u << (bits % 8)) - 1));
    count += CountSetBits(&last, 1);
  }
  return count;
}

// The fewest bytes that hold the value as a positive signed little-endian number: 0 needs none,
// and a top byte of 0x80 or more needs one byte more so it does not read as negative.
uint32_t SignedByteLength(uint64_t value) {
  uint32_t n = 0;
  for (uint64_t rest = value; rest != 0; rest >>= 8) ++n;
  // E.g. 0x7F needs 1 byte, 0x80 needs 2 (0x80 00), 0x1234 needs 2, and 0 needs none.
  if (n != 0 && (value >> (8 * (n - 1))) >= 0x80) ++n;
  return n;
}

}  // namespace

// ---- Free space and file data ----

bool NtfsPartitionSpace(const DiskHandle& handle, VolumeRecord& volume) {
  FileRecord record;
  if (!ReadBitmapRecord(handle, volume, record)) return false;
  uint64_t clusters = 0;
  uint64_t spc = 0;
  // ReadBitmapRecord already succeeded with this geometry, so the result is not checked again.
  VolumeClusters(volume, clusters, spc);
  const uint32_t bytes = static_cast<uint32_t>(record.size);
  HeapBytes data = AllocHeapBytes(bytes, kTagBitmapData);
  uint64_t read = 0;
  const bool ok = ReadNtfsFileData(data.get(), record, nullptr, volume, bytes, &read);
  FreeFileRecord(&record);
  if (!ok) return false;
  // Bits past the volume's last cluster are not counted; the min keeps `clusters - used` from
  // wrapping.
  const uint64_t used = std::min(CountSetBitsOf(data.get(), bytes, clusters), clusters);
  // In 512-byte sectors: 1000 clusters with 400 used and spc 8 give 4800 free sectors.
  volume.freeSectors = (clusters - used) * spc;
  return true;
}

// `out` must hold kMftRecordMaxBytes, all of which is zeroed before the value is copied in. Fails
// when the size cannot fit a record, the device cannot be opened, or no non-empty unnamed $DATA
// value lies in the record's intact sectors.
bool ReadResidentFileData(uint32_t& length, const FileRecord& record, uint8_t* out, const VolumeRecord& volume) {
  length = 0;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  if (record.size > recordBytes) return false;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return false;
  uint8_t bytes[kMftRecordMaxBytes];
  // A torn record's value is read when it lies whole in its whole sectors.
  uint32_t intact = 0;
  // `intact` is the number of leading bytes whose sectors passed their fixups; only those are
  // searched for the value.
  if (!ReadPartialMftRecord(handle.Get(), record.location, bytes, recordBytes, intact)) return false;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  if (!FirstDataValue(bytes, intact, valueOffset, valueLength) || valueLength == 0) return false;
  std::memset(out, 0, kMftRecordMaxBytes);
  std::memcpy(out, bytes + valueOffset, valueLength);
  length = valueLength;
  return true;
}

// Copies up to min(file size, limit, block capacity) bytes into the checked block and is true only
// when all of them were copied; bytesRead, when given, reports the bytes placed even on failure.
// `state` lets a stop request end the read early, which counts as failure.
bool ReadNtfsFileData(void* block, const FileRecord& record, const std::atomic<uint32_t>* state,
                      const VolumeRecord& volume, uint64_t limit, uint64_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  const uint64_t want = std::min({record.size, limit, uint64_t{CheckedBlockSize(block)}});
  if (record.flags & kFlagResident) {
    uint8_t value[kMftRecordMaxBytes];
    uint32_t length = 0;
    if (!ReadResidentFileData(length, record, value, volume)) return false;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, want));
    if (n) MemCopyChecked(block, value, n, kTagResidentCopy);
    if (bytesRead) *bytesRead = n;
    // A resident value shorter than the wanted length is copied but reported as failure.
    return n == want;
  }
  FileExtentList extents;
  // record.extra holds the run list; extents come out in clusters and are turned into device
  // sectors next.
  if (!record.extra || !RunsToExtents(record.extraBytes, extents, record.extra)) return false;
  ExtentsToSectors(extents, volume);
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return false;
  // Whole sectors that fit in the block are read straight into it (a large file is not copied
  // twice); only a last piece that would run past the block's end goes through a buffer.
  const uint64_t blockBytes = CheckedBlockSize(block);
  HeapBytes buffer;

  uint64_t done = 0;
  bool failed = false;
  for (const FileExtent& e : extents) {
    if (done >= want || failed) break;
    // Sectors still needed, rounded up: 1000 bytes left need 2 sectors, so a long extent is not
    // read past the file's end.
    const uint64_t needed = (want - done + kSectorSize - 1) / kSectorSize;
    const uint64_t sectors = std::min(e.sectorCount, needed);
    for (uint64_t at = 0; at < sectors && !failed; at += kPieceSectorsData) {
      if (ParseStopRequested(state)) {
        failed = true;
        break;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPieceSectorsData, sectors - at));
      const size_t bytes = static_cast<size_t>(n) * kSectorSize;
      const uint32_t copy = static_cast<uint32_t>(std::min<uint64_t>(bytes, want - done));
      // E.g. want 5000 in a 5000-byte block and 10 sectors to read: bytes is 5120, which does not
      // fit, so the piece goes through the buffer and only 5000 bytes are copied.
      const bool inPlace = done + bytes <= blockBytes;
      // The buffer is allocated once, on the first piece that does not fit, and reused after.
      if (!inPlace && !buffer) buffer = AllocHeapBytes(kPieceSectorsData * kSectorSize, kTagFileDataBuffer);
      uint8_t* target = inPlace ? static_cast<uint8_t*>(block) + done : buffer.get();
      // Holes in a sparse file read as zeros without touching the device.
      if (e.sparse) {
        std::memset(target, 0, bytes);
      } else if (e.startSector > UINT64_MAX - at || !ReadSectors(handle.Get(), target, e.startSector + at, n)) {
        // Past `done` the block keeps zeros, as when nothing was read.
        if (inPlace) std::memset(target, 0, bytes);
        failed = true;
        break;
      }
      if (!inPlace) {
        MemCopyCheckedAt(block, static_cast<uint32_t>(done), buffer.get(), copy, kTagFileDataCopy);
      } else if (copy < bytes) {
        std::memset(target + copy, 0, bytes - copy);  // the last sector's bytes past the file's end
      }
      done += copy;
    }
  }
  // `done` counts bytes placed in the block, so a failed or stopped read still reports how far it
  // got.
  if (bytesRead) *bytesRead = done;
  return done == want;
}

uint32_t ReadResidentDataAt(void* out, const DiskHandle& handle, uint64_t lba, uint64_t offset, uint32_t count) {
  // Adapts a plain device handle to the sector-reader form of the function below.
  return ReadResidentDataAt(
      out, [&](uint8_t* to, uint64_t at, uint32_t sectors) { return ReadSectors(handle, to, at, sectors); }, lba,
      offset, count);
}

// Returns how many bytes were copied to `out`: 0 when the record or its value cannot be read or
// `offset` is at or past the value's end, otherwise at most `count`. A 100-byte value read at
// offset 90 for 50 bytes gives 10.
uint32_t ReadResidentDataAt(void* out, const MftSectorReader& read, uint64_t lba, uint64_t offset, uint32_t count) {
  // The record's own header gives its size: the caller may not know the volume.
  uint8_t bytes[kMftRecordMaxBytes];
  uint32_t recordBytes = 0;
  uint32_t intact = 0;
  if (!ReadSizedMftRecord(read, lba, bytes, recordBytes, &intact)) return 0;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  if (!FirstDataValue(bytes, intact, valueOffset, valueLength) || valueLength == 0) return 0;
  if (offset >= valueLength) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, valueLength - offset));
  std::memcpy(out, bytes + valueOffset + offset, n);
  return n;
}

// ---- The allocation map ----

void FreeAllocationMap() {
  FreeMem(AllocationMapBuffer);
  AllocationMapBuffer = nullptr;
  AllocationMapBytes = 0;
}

// A previous map is kept when the device or $Bitmap record cannot be read, but dropped before the
// new read; a failed data read leaves no map at all.
bool LoadNtfsBitmap(const VolumeRecord& volume, const std::atomic<uint32_t>* state) {
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return false;
  FileRecord record;
  if (!ReadBitmapRecord(handle.Get(), volume, record)) return false;
  FreeAllocationMap();
  AllocationMapBytes = record.size;
  // The size was bounded by the volume's clusters in ReadBitmapRecord.
  AllocationMapBuffer = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(record.size), kTagAllocationMap));
  const bool ok = ReadNtfsFileData(AllocationMapBuffer, record, state, volume, record.size);
  FreeFileRecord(&record);
  if (!ok) {
    FreeAllocationMap();
    return false;
  }
  return true;
}

bool NtfsClustersInUse(const VolumeRecord& volume, ClusterUseMap& map) {
  // Emptied first so every failure below leaves an empty map.
  map.Reset(0, 0);
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return false;
  FileRecord record;
  if (!ReadBitmapRecord(handle.Get(), volume, record)) return false;
  uint64_t clusters = 0;
  uint64_t spc = 0;
  VolumeClusters(volume, clusters, spc);
  // Keeps the size within 32 bits for the cast and allocation below.
  if (record.size > UINT32_MAX - kSectorSize) {
    FreeFileRecord(&record);
    return false;
  }
  const uint32_t bytes = static_cast<uint32_t>(record.size);
  HeapBytes data = AllocHeapBytes(bytes, kTagBitmapData);
  const bool ok = ReadNtfsFileData(data.get(), record, nullptr, volume, bytes);
  FreeFileRecord(&record);
  if (!ok) return false;
  // The map covers the volume's clusters, or fewer when the bitmap holds fewer bits.
  map.Assign(0, data.get(), std::min<uint64_t>(clusters, uint64_t{bytes} * 8));
  return true;
}

// Tells whether any cluster touched by the sector range [first, last] is clear in the bitmap. With
// no bitmap it answers true; a range outside the partition, or wholly past the bitmap's bits,
// answers false.
bool NtfsWindowHasFreeCluster(const VolumeRecord& volume, const uint8_t* bitmap, uint64_t length,
                              uint64_t first, uint64_t last) {
  if (!bitmap || length == 0) return true;
  if (volume.sectorCount == 0 || first > last) return false;
  const uint64_t p = volume.startSector;
  // The partition's last sector, held at UINT64_MAX when the sum would overflow.
  const uint64_t e = volume.sectorCount - 1 > UINT64_MAX - p ? UINT64_MAX : p + volume.sectorCount - 1;
  if (last < p || first > e) return false;
  first = std::max(first, p);
  last = std::min(last, e);
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  if (spc == 0) return true;
  // Clusters relative to the partition start: with start 2048, spc 8 and sectors 2064..2088, c0 is
  // 2 and c1 is 5.
  const uint64_t c0 = (first - p) / spc;
  uint64_t c1 = (last - p) / spc;
  const uint64_t bits = length > UINT64_MAX / 8 ? UINT64_MAX : length * 8;
  if (c0 >= bits) return false;
  // Clusters past the bitmap's last bit are not examined.
  c1 = std::min(c1, bits - 1);
  for (uint64_t c = c0; c <= c1; ++c) {
    // Whole in-use bytes are passed over at once.
    if (c % 8 == 0 && c + 7 <= c1 && bitmap[c / 8] == 0xFF) {
      c += 7;
      continue;
    }
    // A clear bit marks a free cluster.
    if ((bitmap[c / 8] & (1u << (c % 8))) == 0) return true;
  }
  return false;
}

// ---- One-run run lists ----

bool BuildSingleRun(uint64_t sectorsPerCluster, uint64_t partitionStart, uint64_t dataStart, uint64_t size,
                    uint8_t* out, uint32_t& outLength) {
  // Writes one NTFS run (header byte, length field, cluster field) for data that starts on a
  // cluster boundary and runs `size` bytes, zero-padded to 8 or 16 bytes so a zero byte ends the
  // list. `out` must hold 16 bytes.
  if (sectorsPerCluster == 0 || dataStart < partitionStart || size == 0) return false;
  if ((dataStart - partitionStart) % sectorsPerCluster != 0) return false;
  const uint64_t cluster = (dataStart - partitionStart) / sectorsPerCluster;
  const uint64_t clusterBytes = sectorsPerCluster * kSectorSize;
  // Clusters rounded up: 10000 bytes with 4096-byte clusters make 3.
  const uint64_t count = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
  const uint32_t countLength = SignedByteLength(count);
  uint32_t clusterLength = SignedByteLength(cluster);
  // A run without a cluster field is a hole: cluster 0 is written with one byte.
  if (clusterLength == 0) clusterLength = 1;
  if (countLength > 8 || clusterLength > 8) return false;
  const uint32_t total = 1 + countLength + clusterLength;
  // The fields take at most 17 bytes; 16 or 17 leave no room for the ending zero within 16 and are
  // refused.
  const uint32_t length = total < 8 ? 8 : total < 16 ? 16 : 0;
  if (length == 0) return false;
  std::memset(out, 0, length);
  // High nibble is the cluster field's length, low nibble the count's: spc 8, start 2048, data at
  // 2848 and size 10000 give cluster 100, count 3, bytes 11 03 64 then five zeros.
  out[0] = static_cast<uint8_t>(clusterLength * 16 + countLength);
  for (uint32_t i = 0; i < countLength; ++i) out[1 + i] = static_cast<uint8_t>(i < 8 ? count >> (8 * i) : 0);
  for (uint32_t i = 0; i < clusterLength; ++i)
    out[1 + countLength + i] = static_cast<uint8_t>(i < 8 ? cluster >> (8 * i) : 0);
  outLength = length;
  return true;
}

bool SetSingleRunData(const VolumeRecord& volume, FileRecord& record) {
  uint8_t runs[16];
  uint32_t length = 0;
  if (!BuildSingleRun(NtfsSectorsPerCluster(volume.bootSector), volume.startSector, record.location, record.size,
                      runs, length)) {
    return false;
  }
  auto* copy = static_cast<uint8_t*>(AllocMem(length, kTagSingleRun));
  std::memcpy(copy, runs, length);
  FreeMem(record.extra);
  record.extra = copy;
  record.extraBytes = length;
  return true;
}

// ---- Structure summaries ----

void FreeMftHitSummary(MftHitSummary& summary) {
  FreeMem(summary.name);
  FreeMem(summary.runList);
  summary = MftHitSummary{};
}

// Fills the summary from a 1024-byte record whose fixups are already applied, and rewrites the
// record's flag bytes at 0x16 and 0x17 to keep only the in-use and directory bits. Fails without
// the "FILE" signature, a $STANDARD_INFORMATION, or a usable $FILE_NAME.
bool FillMftHitSummary(MftHitSummary& summary, uint8_t* record) {
  summary = MftHitSummary{};
  if (std::memcmp(record, "FILE", 4) != 0) return false;
  const uint8_t flags = record[0x16] & 3;
  record[0x16] = flags;
  record[0x17] = 0;
  summary.flags = flags;
  summary.recordNumber = LoadLe32(record + 0x2C);

  MftAttribute attr;
  if (!FindAttribute(record, kMftRecordBytes, 0, kAttrStandardInformation, attr)) return false;
  MftAttribute name;
  if (!FindAttribute(record, kMftRecordBytes, 0, kAttrFileName, name)) return false;
  bool named = false;
  // The search restarts at the first $FILE_NAME so it is examined in the loop; `from` then moves
  // past each one.
  uint32_t from = name.offset;
  while (!named && FindAttribute(record, kMftRecordBytes, from, kAttrFileName, name)) {
    from = name.offset + name.length;
    uint32_t valueOffset = 0;
    uint32_t valueLength = 0;
    if (!ResidentValue(record, name, valueOffset, valueLength) || valueLength < 0x42) break;
    const uint8_t* value = record + valueOffset;
    // Low 32 bits of the parent reference; each name examined overwrites it, so the summary holds
    // the parent of the last one read.
    summary.parent = LoadLe32(value);
    const uint32_t units = value[0x40];
    const uint8_t space = value[0x41];
    // DOS-only short names, empty names and unknown namespaces are skipped in favour of a later
    // $FILE_NAME.
    if (units == 0 || space == kNameDos || space > kNameWin32AndDos) continue;
    // The name must lie inside the value; units is at most 255, so it fits `text`.
    if ((valueLength - 0x42) / 2 < units) break;
    char16_t text[256];
    for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadLe16(value + 0x42 + 2 * i));
    if (!CopyNameSanitized(text, units, summary.name)) break;
    summary.nameLength = static_cast<uint16_t>(units);
    named = true;
  }
  if (!named) return false;

  // $DATA is looked for only after the chosen name.
  if (FindAttribute(record, kMftRecordBytes, from, kAttrData, attr)) {
    if (attr.nonResident && attr.length >= 0x40) {
      const uint8_t* a = record + attr.offset;
      summary.allocatedSize = LoadLe64(a + 0x28);
      summary.dataSize = LoadLe64(a + 0x30);
      uint32_t runsOffset = 0;
      uint32_t runsLength = 0;
      // The run list is kept only when it is 1 to 1023 bytes long, which also fits its 16-bit
      // length.
      if (NonResidentRuns(record, attr, runsOffset, runsLength) && runsLength >= 1 && runsLength <= 1023) {
        summary.runList = static_cast<uint8_t*>(AllocMem(runsLength, kTagHitRunList));
        std::memcpy(summary.runList, record + runsOffset, runsLength);
        summary.runListLength = static_cast<uint16_t>(runsLength);
      }
      // A data size above both the allocated size and 32 bits keeps only its low 32 bits.
      if (summary.dataSize > summary.allocatedSize && summary.dataSize > UINT32_MAX)
        summary.dataSize &= UINT32_MAX;
    } else if (!attr.nonResident) {
      summary.flags |= kHitFlagResident;
      uint32_t valueOffset = 0;
      uint32_t valueLength = 0;
      if (ResidentValue(record, attr, valueOffset, valueLength) && valueLength < kMftRecordBytes)
        summary.dataSize = valueLength;
    }
  }
  // The index-allocation flag is looked for from the record's start.
  if (FindAttribute(record, kMftRecordBytes, 0, kAttrIndexAllocation, attr)) summary.flags |= kHitFlagIndexAllocation;
  return true;
}

// The hit's record is taken from the scanned block when its sectors lie there, otherwise read from
// the device. With 16 block sectors, index 15 and two sectors per record, only one sector is in
// the block, so it is read again.
bool ReadMftRecord(MftHitSummary& summary, const uint8_t* block, uint32_t blockSectors, uint32_t sectorIndex,
                   uint64_t hitLba, const VolumeRecord& volume) {
  summary = MftHitSummary{};
  HeapBytes record = AllocHeapBytes(kMftRecordBytes, kTagHitRecord);
  if (sectorIndex < blockSectors && blockSectors - sectorIndex >= kMftRecordSectors) {
    std::memcpy(record.get(), block + static_cast<size_t>(sectorIndex) * kSectorSize, kMftRecordBytes);
    // A torn record gives no summary: its name or runs may lie in a sector of another write.
    if (ApplyMftFixups(record.get()) != kMftRecordBytes) return false;
  } else {
    // The record's second half lies in the next block: read it again from the device.
    OwnedDiskHandle handle;
    if (!OpenVolumeDevice(volume, handle.Get())) return false;
    if (!ReadOneMftRecord(handle.Get(), hitLba, record.get())) return false;
  }
  return FillMftHitSummary(summary, record.get());
}

bool GetIndxOwnerDir(const uint8_t* end, const uint8_t* block, uint32_t& ownerDir) {
  if (!end || !block || end <= block) return false;
  const size_t size = static_cast<size_t>(end - block);
  if (size < 0x1C) return false;
  // The entries' offset is stored at 0x18 and counts from the index header there.
  const uint64_t first = 0x18 + uint64_t{LoadLe32(block + 0x18)};
  // Entry fields read: length (8), flags (12), parent (16), name length (0x50), namespace (0x51).
  constexpr size_t kEntryFieldsEnd = 0x52;
  uint64_t at = first;
  // Each step moves at least one byte, and the guard bounds the walk at size / 16 + 1 entries.
  for (size_t guard = 0; guard < size / 16 + 1; ++guard) {
    if (at > size || size - at < kEntryFieldsEnd) return false;
    const uint8_t* entry = block + at;
    const uint16_t flags = LoadLe16(entry + 12);
    // Any flags other than 0 or 1 are taken as data that is not an index entry.
    if (flags != 0 && flags != 1) return false;
    // The first entry with a real namespace and a non-empty name gives its parent, the directory
    // owning the block.
    if (entry[0x51] <= kNameWin32AndDos && entry[0x50] > 0) {
      ownerDir = LoadLe32(entry + 16);
      return true;
    }
    const uint16_t length = LoadLe16(entry + 8);
    // A zero length would never advance, so the walk stops.
    if (length == 0) return false;
    at += length;
  }
  return false;
}
