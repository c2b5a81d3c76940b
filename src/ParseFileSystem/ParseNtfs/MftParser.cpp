#include "ParseFileSystem/ParseNtfs/MftParser.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/DeepScanHits.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

constexpr uint16_t kTagRunList = 39;
constexpr uint16_t kTagWalkBuffer = 899;

// FILE record header (published layout).
constexpr uint32_t kRecUsaOffset = 0x04;
constexpr uint32_t kRecUsaCount = 0x06;
constexpr uint32_t kRecSequence = 0x10;
constexpr uint32_t kRecFirstAttr = 0x14;
constexpr uint32_t kRecAllocatedBytes = 0x1C;
constexpr uint32_t kRecFlags = 0x16;
constexpr uint32_t kRecBaseReference = 0x20;
constexpr uint32_t kRecNumber = 0x2C;
// Where the update sequence array stands in the records of NTFS 3.1.
constexpr uint32_t kDefaultUsaOffset = 0x30;

// Attribute header.
constexpr uint32_t kAttrHeaderMin = 16;
constexpr uint32_t kAttrFlags = 0x0C;
constexpr uint16_t kAttrFlagCompressed = 0x0001;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint32_t kResidentHeader = 0x18;
constexpr uint32_t kNonResidentHeader = 0x40;
constexpr uint32_t kNrStartVcn = 0x10;
constexpr uint32_t kNrLastVcn = 0x18;
constexpr uint32_t kNrCompressionUnit = 0x22;
constexpr uint32_t kNrRunsOffset = 0x20;
constexpr uint32_t kNrDataSize = 0x30;

// $FILE_NAME value.
constexpr uint32_t kFnParent = 0x00;
constexpr uint32_t kFnNameLength = 0x40;
constexpr uint32_t kFnNamespace = 0x41;
constexpr uint32_t kFnName = 0x42;

// A resident value longer than this cannot stand beside a record's standard attributes: 768
// bytes of a 1024-byte record, and as much less than a larger record.
constexpr uint32_t kResidentReserve = kMftRecordBytes - 768;
uint32_t MaxResidentData(uint32_t recordBytes) {
  return std::max(recordBytes, kMftRecordBytes) - kResidentReserve;
}

std::mutex LiveLock;
std::vector<std::pair<uint64_t, uint64_t>> LiveMftExtents;
std::atomic<uint32_t> AttributeListRecords{0};
std::atomic<uint32_t> UnfollowedLists{0};

// The local packed time of an NTFS FILETIME (UTC); 0 (unknown) for 0.
PackedTimestamp PackFileTime(uint64_t fileTime) {
  if (fileTime == 0) return 0;
  const int64_t seconds = static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) -
                          static_cast<int64_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond);
  return TimeToTimestamp(seconds);
}

// The FILE record's name as a repaired checked-heap copy; false when it does not fit the value.
bool TakeName(const uint8_t* value, uint32_t valueLength, char16_t*& out) {
  const uint32_t units = value[kFnNameLength];
  if (valueLength < kFnName || (valueLength - kFnName) / 2 < units) return false;
  char16_t name[256];
  for (uint32_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(LoadLe16(value + kFnName + 2 * i));
  return CopyNameSanitized(name, units, out);
}

// Resident values are never compressed. A non-resident value with the compressed bit holds LZNT1
// units of 2^4 clusters, which the copier decodes; an encrypted one holds EFS ciphertext, and
// other unit sizes are not decoded: neither is the file's content as stored.
uint16_t StoredDataFlags(uint16_t attrFlags, uint8_t compressionUnit) {
  if (attrFlags & kAttrFlagEncrypted) return kFlagUndecodedData;
  if (attrFlags & kAttrFlagCompressed) return compressionUnit == kNtfsCompressionUnitShift ? kFlagCompressedData : kFlagUndecodedData;
  return 0;
}

// The first $DATA's size and run list (or resident flag) into the record.
void SetDataAttribute(const uint8_t* record, uint32_t recordBytes, const MftAttribute& attr, FileRecord& out) {
  if (attr.nonResident) {
    if (attr.length < kNonResidentHeader) return;
    const uint8_t* a = record + attr.offset;
    if (LoadLe64(a + kNrStartVcn) != 0) return;
    out.flags |= StoredDataFlags(LoadLe16(a + kAttrFlags), a[kNrCompressionUnit]);
    out.size = LoadLe64(a + kNrDataSize);
    uint32_t runsOffset = 0;
    uint32_t runsLength = 0;
    if (!NonResidentRuns(record, attr, runsOffset, runsLength)) return;
    if (runsLength == 0 || runsLength >= recordBytes) return;
    out.extra = static_cast<uint8_t*>(AllocMem(runsLength, kTagRunList));
    std::memcpy(out.extra, record + runsOffset, runsLength);
    out.extraBytes = runsLength;
    return;
  }
  out.flags |= kFlagResident;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  if (!ResidentValue(record, attr, valueOffset, valueLength)) return;
  out.size = valueLength > MaxResidentData(recordBytes) ? 0 : valueLength;
}

// Reads record 0 or 1 at the MFT or its mirror and returns the extents of its first $DATA.
bool DataExtentsOfSystemRecord(const DiskHandle& handle, const VolumeRecord& volume, uint32_t number,
                               FileExtentList& out) {
  for (bool mirror : {false, true}) {
    uint64_t lba = 0;
    if (!NtfsMftRecordLba(volume, mirror, number, lba)) continue;
    const uint32_t recordBytes = VolumeMftRecordBytes(volume);
    uint8_t record[kMftRecordMaxBytes];
    if (!ReadOneMftRecord(handle, lba, record, recordBytes)) continue;
    MftAttribute data;
    if (!FindAttribute(record, recordBytes, 0, kAttrData, data)) continue;
    uint32_t runsOffset = 0;
    uint32_t runsLength = 0;
    if (!NonResidentRuns(record, data, runsOffset, runsLength) || runsLength <= 2) continue;
    FileExtentList extents;
    if (!RunsToExtents(runsLength, extents, record + runsOffset)) continue;
    ExtentsToSectors(extents, volume);
    // A heavily fragmented $MFT keeps the rest of its runs in extension records, which lie in the
    // part of the table the base record's own runs already map.
    if (number == kMftRecordMft && HasAttributeList(record, recordBytes)) {
      FileRecord joined;
      uint64_t residentLba = 0;
      FileExtentList all;
      const bool whole = ParseMftRecordWithList(volume, handle, extents, record, lba, joined, residentLba) &&
                         !(joined.flags & kFlagDataUnlocated) && joined.extra &&
                         RunsToExtents(joined.extraBytes, all, joined.extra);
      FreeFileRecord(&joined);
      if (whole) {
        ExtentsToSectors(all, volume);
        extents = std::move(all);
      }
    }
    out = std::move(extents);
    return true;
  }
  return false;
}

// Type id as record building gives it: files by their name, unless the volume is the carved-file
// volume (whose producers set the type themselves).
void SetTypeId(const VolumeRecord& volume, FileRecord& record) {
  if (volume.fsKind != kFsKindCarved && GetRecordKind(record) <= kKindExistingFile && record.name)
    record.typeId = static_cast<uint8_t>(GetTypeIdByFileName(record.name));
}

// Stores a parsed record in its slot (the later of two records with one id wins). False when the
// id lies past the table; the record is then freed.
bool StoreRecord(VolumeRecord& volume, FileRecord& record) {
  if (record.id == 0) record.id = volume.nextId;
  FileRecord* slot = record.id < kRecordIdLimit ? GetOrCreateFileRecordSlot(record.id, volume) : nullptr;
  if (!slot) {
    CountRefusedRecordId(volume, record.id);
    FreeFileRecord(&record);
    return false;
  }
  if (slot->id == record.id || slot->name || slot->extra) FreeFileRecord(slot);
  *slot = record;
  if (record.id >= volume.nextId) volume.nextId = record.id + 1;
  record = FileRecord{};
  return true;
}

// A '$' system-file name in the first 128 records: hidden from the listing when the installation
// asks for it (the readers of $Bitmap, $LogFile and $UsnJrnl read their records directly).
bool IsHiddenMateFile(uint32_t number, const FileRecord& record) {
  return number < 128 && record.name && record.name[0] == u'$';
}

}  // namespace

// ---- Geometry ----

uint64_t NtfsSectorsPerCluster(const uint8_t* bootSector) {
  const uint32_t bytesPerSector = LoadLe16(bootSector + kNtfsBytesPerSectorOffset);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return 0;
  const uint8_t v = bootSector[kNtfsSectorsPerClusterOffset];
  uint64_t spc = 0;
  if (v == 0) return 0;
  if (v <= 0x80) {
    if ((v & (v - 1)) != 0) return 0;
    spc = v;
  } else {
    const uint32_t shift = 256u - v;
    if (shift > 12) return 0;
    spc = uint64_t{1} << shift;
  }
  // Clusters above 2 MiB are not NTFS.
  const uint64_t sectors = spc * (bytesPerSector / 512);
  return sectors > 4096 ? 0 : sectors;
}

uint32_t NtfsMftRecordBytes(const uint8_t* bootSector) {
  const uint8_t v = bootSector[kNtfsClustersPerRecordOffset];
  uint64_t bytes = 0;
  if (v >= 0x80) {
    const uint32_t shift = 256u - v;
    if (shift > 12) return 0;
    bytes = uint64_t{1} << shift;
  } else {
    bytes = uint64_t{v} * NtfsSectorsPerCluster(bootSector) * kSectorSize;
  }
  return bytes == kMftRecordBytes || bytes == kMftRecordMaxBytes ? static_cast<uint32_t>(bytes) : 0;
}

uint32_t VolumeMftRecordBytes(const VolumeRecord& volume) {
  const uint32_t bytes = NtfsMftRecordBytes(volume.bootSector);
  return bytes == 0 ? kMftRecordBytes : bytes;
}

bool NtfsMftRecordLba(const VolumeRecord& volume, bool mirror, uint32_t number, uint64_t& lba) {
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  const uint32_t recordBytes = NtfsMftRecordBytes(volume.bootSector);
  if (spc == 0 || recordBytes == 0) return false;
  const uint64_t cluster = LoadLe64(volume.bootSector + (mirror ? 0x38 : kNtfsMftClusterOffset));
  if (cluster > UINT64_MAX / spc) return false;
  const uint64_t offset = cluster * spc;
  const uint64_t recordOffset = uint64_t{number} * (recordBytes / kSectorSize);
  if (offset > UINT64_MAX - volume.startSector || recordOffset > UINT64_MAX - volume.startSector - offset)
    return false;
  lba = volume.startSector + offset + recordOffset;
  return true;
}

// ---- One FILE record ----

namespace {

uint32_t FixupStrides(uint32_t recordBytes) { return std::min(recordBytes, kMftRecordMaxBytes) / kSectorSize; }

// Where the update sequence array lies: it must hold the sequence number and one word per stride,
// inside the first stride; else where records put it.
uint32_t UpdateSequenceOffset(const uint8_t* record, uint32_t strides) {
  const uint32_t usa = LoadLe16(record + kRecUsaOffset);
  if (usa < 8 || usa + 2 + 2 * strides > kSectorSize - 2 || LoadLe16(record + kRecUsaCount) < strides + 1)
    return kDefaultUsaOffset;
  return usa;
}

}  // namespace

uint32_t ApplyMftFixups(uint8_t* record, uint32_t recordBytes) {
  if (std::memcmp(record, "FILE", 4) != 0) return 0;
  const uint32_t strides = FixupStrides(recordBytes);
  const uint32_t usa = UpdateSequenceOffset(record, strides);
  const uint16_t sequence = LoadLe16(record + usa);
  for (uint32_t i = 0; i < strides; ++i) {
    uint8_t* tail = record + (i + 1) * kSectorSize - 2;
    uint8_t* saved = record + usa + 2 + 2 * i;
    if (LoadLe16(tail) == sequence) {
      tail[0] = saved[0];
      tail[1] = saved[1];
    } else {
      // A sector that the record's last write did not reach (torn by a crash or a failing
      // disk): its end stays as read and its array word is made to differ from it, so the record
      // itself tells its whole sectors from the rest (MftRecordIntactBytes).
      const uint16_t mark = static_cast<uint16_t>(~LoadLe16(tail));
      saved[0] = static_cast<uint8_t>(mark);
      saved[1] = static_cast<uint8_t>(mark >> 8);
    }
  }
  return MftRecordIntactBytes(record, recordBytes);
}

uint32_t MftRecordIntactBytes(const uint8_t* record, uint32_t recordBytes) {
  if (std::memcmp(record, "FILE", 4) != 0) return 0;
  const uint32_t strides = FixupStrides(recordBytes);
  const uint32_t usa = UpdateSequenceOffset(record, strides);
  uint32_t whole = 0;
  while (whole < strides && LoadLe16(record + (whole + 1) * kSectorSize - 2) == LoadLe16(record + usa + 2 + 2 * whole))
    ++whole;
  return whole * kSectorSize;
}

bool ReadMftRecords(uint32_t count, uint8_t* buffer, const DiskHandle& handle, uint64_t lba, uint32_t recordBytes) {
  // One unreadable sector loses its record, not every record of the read after it.
  const bool ok = ReadSectorsSalvaging(handle, buffer, lba, count * (recordBytes / kSectorSize));
  for (uint32_t i = 0; i < count; ++i) ApplyMftFixups(buffer + static_cast<size_t>(i) * recordBytes, recordBytes);
  return ok;
}

bool ReadOneMftRecord(const DiskHandle& handle, uint64_t lba, uint8_t* record, uint32_t recordBytes) {
  uint32_t intact = 0;
  return ReadPartialMftRecord(handle, lba, record, recordBytes, intact) && intact == FixupStrides(recordBytes) * kSectorSize;
}

bool ReadPartialMftRecord(const DiskHandle& handle, uint64_t lba, uint8_t* record, uint32_t recordBytes,
                          uint32_t& intactBytes) {
  intactBytes = 0;
  if (!ReadSectors(handle, record, lba, recordBytes / kSectorSize)) return false;
  intactBytes = ApplyMftFixups(record, recordBytes);
  return intactBytes != 0;
}

uint32_t MftRecordAllocatedBytes(const uint8_t* record) {
  const uint32_t bytes = LoadLe32(record + kRecAllocatedBytes);
  return bytes == kMftRecordBytes || bytes == kMftRecordMaxBytes ? bytes : 0;
}

bool ReadSizedMftRecord(const MftSectorReader& read, uint64_t lba, uint8_t* record, uint32_t& recordBytes,
                        uint32_t* intactBytes) {
  recordBytes = kMftRecordBytes;
  if (!read(record, lba, kMftRecordSectors) || std::memcmp(record, "FILE", 4) != 0) return false;
  // The rest of a larger record follows its first 1024 bytes.
  const uint32_t stated = MftRecordAllocatedBytes(record);
  if (stated > kMftRecordBytes) {
    if (lba > UINT64_MAX - kMftRecordSectors ||
        !read(record + kMftRecordBytes, lba + kMftRecordSectors, (stated - kMftRecordBytes) / kSectorSize))
      return false;
    recordBytes = stated;
  }
  const uint32_t intact = ApplyMftFixups(record, recordBytes);
  if (intactBytes) {
    *intactBytes = intact;
    return intact != 0;
  }
  return intact == FixupStrides(recordBytes) * kSectorSize;
}

bool FindAttribute(const uint8_t* record, uint32_t validBytes, uint32_t from, uint32_t type,
                   MftAttribute& out) {
  const uint32_t end = std::min(validBytes, kMftRecordMaxBytes);
  uint32_t off = LoadLe16(record + kRecFirstAttr);
  // Every attribute is at least 16 bytes long, which bounds the walk.
  for (uint32_t guard = 0; guard < kMftRecordMaxBytes / kAttrHeaderMin; ++guard) {
    if (off < 0x18 || off > end || end - off < kAttrHeaderMin) return false;
    const uint32_t t = LoadLe32(record + off);
    if (t == kAttrEndMarker || t == 0) return false;
    const uint32_t length = LoadLe32(record + off + 4);
    if (length < kAttrHeaderMin || length > end - off) return false;
    if (t == type && off >= from) {
      out.offset = off;
      out.type = t;
      out.length = length;
      out.nonResident = record[off + 8] != 0;
      out.nameLength = record[off + 9];
      return true;
    }
    off += length;
  }
  return false;
}

bool ResidentValue(const uint8_t* record, const MftAttribute& attr, uint32_t& valueOffset,
                   uint32_t& valueLength) {
  if (attr.nonResident || attr.length < kResidentHeader) return false;
  const uint8_t* a = record + attr.offset;
  const uint32_t length = LoadLe32(a + 0x10);
  const uint32_t offset = LoadLe16(a + 0x14);
  if (offset > attr.length || length > attr.length - offset) return false;
  valueOffset = attr.offset + offset;
  valueLength = length;
  return true;
}

bool NonResidentRuns(const uint8_t* record, const MftAttribute& attr, uint32_t& runsOffset,
                     uint32_t& runsLength) {
  if (!attr.nonResident || attr.length < kNonResidentHeader) return false;
  const uint32_t offset = LoadLe16(record + attr.offset + kNrRunsOffset);
  if (offset > attr.length) return false;
  runsOffset = attr.offset + offset;
  runsLength = attr.length - offset;
  return true;
}

namespace {

// Checks the record header and starts `out` from it (id, kind; the flags word in the buffer is
// masked to bits 0-1). False when the record is not a FILE record the table can hold.
bool BeginRecord(uint8_t* record, uint32_t end, FileRecord& out) {
  out = FileRecord{};
  if (end < 0x30 || std::memcmp(record, "FILE", 4) != 0) return false;
  const uint32_t number = LoadLe32(record + kRecNumber);
  if (number >= kRecordIdLimit) return false;
  out.id = number;
  const uint16_t flags = LoadLe16(record + kRecFlags) & 3;
  record[kRecFlags] = static_cast<uint8_t>(flags);
  record[kRecFlags + 1] = 0;
  SetRecordKind(out, flags);
  return true;
}

// One piece of an unnamed $DATA met in the records of a file with an attribute list.
struct DataPiece {
  bool resident = false;
  uint64_t recordLba = 0;   // where a resident value lies
  uint32_t residentSize = 0;
  uint64_t startVcn = 0;
  uint64_t lastVcn = 0;
  uint64_t dataSize = 0;    // meaningful in the piece at VCN 0
  uint16_t attrFlags = 0;
  uint8_t compressionUnit = 0;
  std::vector<uint8_t> runs;
};

// What a walk over the attributes of one record (or of every record of a file) gathers beside the
// FileRecord itself.
struct AttributeWalk {
  bool haveData = false;  // one record: the first unnamed $DATA was taken
  bool failed = false;
  // With an attribute list: every unnamed $DATA piece is collected here instead, and a $DATA met
  // before a name does not fail the record (the name may stand in a later extension record).
  std::vector<DataPiece>* pieces = nullptr;
  uint64_t recordLba = 0;
};

DataPiece PieceOf(const uint8_t* record, const MftAttribute& attr, uint64_t recordLba) {
  DataPiece piece;
  if (!attr.nonResident) {
    uint32_t valueOffset = 0;
    uint32_t valueLength = 0;
    piece.resident = true;
    piece.recordLba = recordLba;
    if (ResidentValue(record, attr, valueOffset, valueLength)) piece.residentSize = valueLength;
    return piece;
  }
  if (attr.length < kNonResidentHeader) return piece;
  const uint8_t* a = record + attr.offset;
  piece.startVcn = LoadLe64(a + kNrStartVcn);
  piece.lastVcn = LoadLe64(a + kNrLastVcn);
  piece.dataSize = LoadLe64(a + kNrDataSize);
  piece.attrFlags = LoadLe16(a + kAttrFlags);
  piece.compressionUnit = a[kNrCompressionUnit];
  uint32_t runsOffset = 0;
  uint32_t runsLength = 0;
  if (NonResidentRuns(record, attr, runsOffset, runsLength)) piece.runs.assign(record + runsOffset, record + runsOffset + runsLength);
  return piece;
}

void WalkAttributes(const uint8_t* record, uint32_t end, FileRecord& out, AttributeWalk& walk, bool baseRecord) {
  bool stop = false;
  uint32_t off = LoadLe16(record + kRecFirstAttr);
  for (uint32_t guard = 0; guard < kMftRecordMaxBytes / kAttrHeaderMin && !walk.failed && !stop; ++guard) {
    if (off < 0x18 || off > end || end - off < kAttrHeaderMin) break;
    const uint32_t type = LoadLe32(record + off);
    if (type == kAttrEndMarker || type == 0) break;
    const uint32_t length = LoadLe32(record + off + 4);
    if (length < kAttrHeaderMin || length > end - off) break;
    MftAttribute attr{off, type, length, record[off + 8] != 0, record[off + 9]};
    uint32_t valueOffset = 0;
    uint32_t valueLength = 0;
    switch (type) {
      case kAttrStandardInformation:
        if (baseRecord && ResidentValue(record, attr, valueOffset, valueLength) && valueLength >= 16) {
          out.created = PackFileTime(LoadLe64(record + valueOffset));
          out.modified = PackFileTime(LoadLe64(record + valueOffset + 8));
        }
        break;
      case kAttrAttributeList:
        if (baseRecord) AttributeListRecords.fetch_add(1, std::memory_order_relaxed);
        break;
      case kAttrFileName: {
        if (!ResidentValue(record, attr, valueOffset, valueLength) || valueLength < kFnName) {
          stop = true;  // a name that does not lie inside the record ends the walk
          break;
        }
        const uint8_t* value = record + valueOffset;
        const uint8_t space = value[kFnNamespace];
        // A Win32 name replaces whatever came before; a POSIX name counts only as the first.
        const bool win32 = space == kNameWin32 || space == kNameWin32AndDos;
        if (!win32 && !(space == kNamePosix && !out.name)) break;
        char16_t* name = nullptr;
        if (!TakeName(value, valueLength, name)) {
          walk.failed = true;
          break;
        }
        FreeMem(out.name);
        out.name = name;
        out.parent = LoadLe32(value + kFnParent);
        break;
      }
      case kAttrData:
        // Named streams are not the file's content.
        if (walk.pieces) {
          if (attr.nameLength == 0) walk.pieces->push_back(PieceOf(record, attr, walk.recordLba));
          break;
        }
        if (!out.name) {
          walk.failed = true;
          break;
        }
        if (!walk.haveData && attr.nameLength == 0) {
          walk.haveData = true;
          SetDataAttribute(record, end, attr, out);
        }
        break;
      default:
        break;
    }
    off += length;
  }
}

}  // namespace

bool ParseMftRecord(uint8_t* record, uint32_t validBytes, FileRecord& out) {
  const uint32_t end = std::min(validBytes, kMftRecordMaxBytes);
  if (!BeginRecord(record, end, out)) return false;
  const uint32_t number = out.id;
  AttributeWalk walk;
  WalkAttributes(record, end, out, walk, true);
  if (walk.failed || !out.name) {
    FreeFileRecord(&out);
    return false;
  }
  if (number == kMftRecordMft && RecordName(out) == u"$MFT") out.id = kLostFolderId;
  return true;
}

// ---- Records with an attribute list ----

uint64_t MftBaseReference(const uint8_t* record) { return LoadLe64(record + kRecBaseReference) & kMftReferenceMask; }

bool HasAttributeList(const uint8_t* record, uint32_t recordBytes) {
  MftAttribute attr;
  return FindAttribute(record, recordBytes, 0, kAttrAttributeList, attr);
}

bool MftRecordLbaInExtents(const FileExtentList& mftExtents, uint64_t number, uint64_t& lba, uint32_t recordBytes) {
  const uint64_t recordSectors = recordBytes / kSectorSize;
  if (number > UINT64_MAX / recordSectors) return false;
  uint64_t sector = number * recordSectors;  // sectors into the MFT's data
  for (const FileExtent& e : mftExtents) {
    if (sector < e.sectorCount) {
      // A record split over two extents, or one in a hole, cannot be read in one piece.
      if (e.sparse || e.sectorCount - sector < recordSectors || e.startSector > UINT64_MAX - sector) return false;
      lba = e.startSector + sector;
      return true;
    }
    sector -= e.sectorCount;
  }
  return false;
}

std::vector<uint8_t> EncodeRunList(const FileExtentList& extents) {
  std::vector<uint8_t> out;
  // The fewest little-endian bytes that hold v as a signed number.
  auto signedBytes = [](int64_t v) {
    uint32_t n = 1;
    while (n < 8 && !(v >= -(int64_t{1} << (8 * n - 1)) && v < (int64_t{1} << (8 * n - 1)))) ++n;
    return n;
  };
  int64_t previous = 0;
  for (const FileExtent& e : extents) {
    if (e.clusterCount == 0 || e.clusterCount > static_cast<uint64_t>(INT64_MAX)) continue;
    const int64_t count = static_cast<int64_t>(e.clusterCount);
    const uint32_t countBytes = signedBytes(count);
    uint32_t deltaBytes = 0;
    int64_t delta = 0;
    if (!e.sparse) {
      delta = static_cast<int64_t>(e.startCluster) - previous;
      deltaBytes = signedBytes(delta);
      previous = static_cast<int64_t>(e.startCluster);
    }
    out.push_back(static_cast<uint8_t>(deltaBytes << 4 | countBytes));
    for (uint32_t i = 0; i < countBytes; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(count) >> (8 * i)));
    for (uint32_t i = 0; i < deltaBytes; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
  }
  out.push_back(0);
  return out;
}

namespace {

constexpr uint16_t kTagAttributeList = 40;
// An attribute list never grows beyond 256 KiB.
constexpr uint64_t kMaxAttributeListBytes = 0x40000;
// Attribute list entry (published layout).
constexpr uint32_t kAlType = 0x00;
constexpr uint32_t kAlLength = 0x04;
constexpr uint32_t kAlNameLength = 0x06;
constexpr uint32_t kAlReference = 0x10;
constexpr uint32_t kAlMinEntry = 0x1A;

// The value of an attribute of the record: resident, or read through its runs with the volume's
// geometry, when its data size is at most maxBytes. False when it cannot be had whole.
bool ReadAttributeValue(const DiskHandle& handle, const VolumeRecord& volume, const uint8_t* record,
                        const MftAttribute& attr, uint64_t maxBytes, std::vector<uint8_t>& out) {
  if (!attr.nonResident) {
    uint32_t valueOffset = 0;
    uint32_t valueLength = 0;
    if (!ResidentValue(record, attr, valueOffset, valueLength) || valueLength > maxBytes) return false;
    out.assign(record + valueOffset, record + valueOffset + valueLength);
    return true;
  }
  if (attr.length < kNonResidentHeader) return false;
  const uint64_t size = LoadLe64(record + attr.offset + kNrDataSize);
  uint32_t runsOffset = 0;
  uint32_t runsLength = 0;
  FileExtentList extents;
  if (size > maxBytes || !NonResidentRuns(record, attr, runsOffset, runsLength) ||
      !RunsToExtents(runsLength, extents, record + runsOffset)) {
    return false;
  }
  ExtentsToSectors(extents, volume);
  out.assign(static_cast<size_t>(size), 0);
  uint64_t done = 0;
  for (const FileExtent& e : extents) {
    if (done >= size) break;
    const uint64_t sectors = std::min<uint64_t>(e.sectorCount, (size - done + kSectorSize - 1) / kSectorSize);
    std::vector<uint8_t> bytes(static_cast<size_t>(sectors) * kSectorSize);
    if (!e.sparse && (e.sectorCount == 0 || !ReadSectors(handle, bytes.data(), e.startSector, static_cast<uint32_t>(sectors))))
      return false;
    const uint64_t take = std::min<uint64_t>(bytes.size(), size - done);
    std::memcpy(out.data() + done, bytes.data(), static_cast<size_t>(take));
    done += take;
  }
  return done == size;
}

// The value of the base record's $ATTRIBUTE_LIST. False when it cannot be had whole.
bool ReadAttributeListValue(const DiskHandle& handle, const VolumeRecord& volume, const uint8_t* record,
                            std::vector<uint8_t>& out) {
  MftAttribute attr;
  if (!FindAttribute(record, VolumeMftRecordBytes(volume), 0, kAttrAttributeList, attr)) return false;
  return ReadAttributeValue(handle, volume, record, attr, kMaxAttributeListBytes, out);
}

struct ListEntry {
  uint32_t type = 0;
  uint8_t nameLength = 0;
  uint64_t record = 0;
  uint16_t sequence = 0;
};

// The entries of a list value; false when an entry does not fit or has an impossible length.
bool ParseAttributeList(const std::vector<uint8_t>& value, std::vector<ListEntry>& entries) {
  const size_t size = value.size();
  size_t off = 0;
  while (size - off >= kAlMinEntry) {
    const uint8_t* e = value.data() + off;
    const uint32_t length = LoadLe16(e + kAlLength);
    if (length < kAlMinEntry || length > size - off) return false;
    const uint64_t reference = LoadLe64(e + kAlReference);
    entries.push_back({LoadLe32(e + kAlType), e[kAlNameLength], reference & kMftReferenceMask,
                       static_cast<uint16_t>(reference >> 48)});
    off += length;
  }
  return !entries.empty();
}

// Whether the extension record belongs to the base record: it names the base (and, for a file in
// use, the base's sequence number) and carries the sequence number the list expects. Freeing a
// record advances its sequence number by one, so a deleted file's records may stand one ahead.
bool ExtensionBelongs(const uint8_t* ext, uint64_t baseNumber, uint16_t baseSequence, uint16_t listSequence,
                      bool inUse) {
  const uint64_t reference = LoadLe64(ext + kRecBaseReference);
  if ((reference & kMftReferenceMask) != baseNumber) return false;
  const uint16_t namedSequence = static_cast<uint16_t>(reference >> 48);
  const uint16_t ownSequence = LoadLe16(ext + kRecSequence);
  auto within = [inUse](uint16_t older, uint16_t newer) {
    return older == newer || (!inUse && static_cast<uint16_t>(older + 1) == newer) ||
           (!inUse && older == 0xFFFF && newer == 1);
  };
  if (namedSequence != 0 && !within(namedSequence, baseSequence)) return false;
  return listSequence == 0 || within(listSequence, ownSequence);
}

// Joins the $DATA pieces in VCN order into one run list in `out`. False when a piece is missing,
// overlaps another or its runs do not cover its VCN range.
bool JoinDataPieces(std::vector<DataPiece>& pieces, uint32_t recordBytes, FileRecord& out, uint64_t& residentLba) {
  if (pieces.size() == 1 && pieces.front().resident) {
    const DataPiece& p = pieces.front();
    out.flags |= kFlagResident;
    out.size = p.residentSize > MaxResidentData(recordBytes) ? 0 : p.residentSize;
    residentLba = p.recordLba;
    return true;
  }
  std::sort(pieces.begin(), pieces.end(), [](const DataPiece& a, const DataPiece& b) { return a.startVcn < b.startVcn; });
  FileExtentList joined;
  uint64_t nextVcn = 0;
  for (const DataPiece& p : pieces) {
    if (p.resident || p.startVcn != nextVcn || p.lastVcn < p.startVcn) return false;
    FileExtentList extents;
    if (!RunsToExtents(static_cast<uint32_t>(p.runs.size()), extents, p.runs.data())) return false;
    uint64_t clusters = 0;
    for (const FileExtent& e : extents) {
      if (e.clusterCount > UINT64_MAX - clusters) return false;
      clusters += e.clusterCount;
    }
    if (clusters != p.lastVcn - p.startVcn + 1) return false;
    joined.insert(joined.end(), extents.begin(), extents.end());
    nextVcn = p.lastVcn + 1;
  }
  const DataPiece& first = pieces.front();
  out.flags |= StoredDataFlags(first.attrFlags, first.compressionUnit);
  out.size = first.dataSize;
  const std::vector<uint8_t> runs = EncodeRunList(joined);
  if (runs.size() > UINT32_MAX) return false;
  out.extra = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(runs.size()), kTagRunList));
  std::memcpy(out.extra, runs.data(), runs.size());
  out.extraBytes = static_cast<uint32_t>(runs.size());
  return true;
}

}  // namespace

bool ParseMftRecordWithList(const VolumeRecord& volume, const DiskHandle& handle, const FileExtentList& mftExtents,
                            uint8_t* record, uint64_t recordLba, FileRecord& out, uint64_t& residentLba) {
  residentLba = recordLba;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  if (!BeginRecord(record, recordBytes, out)) return false;
  const uint64_t baseNumber = LoadLe32(record + kRecNumber);
  const uint16_t baseSequence = LoadLe16(record + kRecSequence);
  const bool inUse = IsExistingRecord(out);
  std::vector<DataPiece> pieces;
  AttributeWalk walk;
  walk.pieces = &pieces;
  walk.recordLba = recordLba;
  WalkAttributes(record, recordBytes, out, walk, true);

  bool followed = false;
  std::vector<uint8_t> value;
  std::vector<ListEntry> entries;
  if (!walk.failed && ReadAttributeListValue(handle, volume, record, value) && ParseAttributeList(value, entries)) {
    followed = true;
    uint32_t dataEntries = 0;
    std::vector<uint64_t> visited{baseNumber};
    uint8_t ext[kMftRecordMaxBytes];
    for (const ListEntry& entry : entries) {
      if (entry.type == kAttrData && entry.nameLength == 0) ++dataEntries;
      if (std::find(visited.begin(), visited.end(), entry.record) != visited.end()) continue;
      visited.push_back(entry.record);
      uint64_t lba = 0;
      if (!MftRecordLbaInExtents(mftExtents, entry.record, lba, recordBytes) ||
          !ReadOneMftRecord(handle, lba, ext, recordBytes) ||
          !ExtensionBelongs(ext, baseNumber, baseSequence, entry.sequence, inUse)) {
        followed = false;
        break;
      }
      walk.recordLba = lba;
      WalkAttributes(ext, recordBytes, out, walk, false);
      if (walk.failed) break;
    }
    if (followed && pieces.size() != dataEntries) followed = false;
  }
  if (!walk.failed && out.name && followed && !pieces.empty() && !JoinDataPieces(pieces, recordBytes, out, residentLba))
    followed = false;
  if (!followed) UnfollowedLists.fetch_add(1, std::memory_order_relaxed);
  if (walk.failed || !out.name) {
    FreeFileRecord(&out);
    return false;
  }
  if (!followed) {
    // Where the data lies is unknown: no size or runs that would pass for the file.
    FreeMem(out.extra);
    out.extra = nullptr;
    out.extraBytes = 0;
    out.size = 0;
    out.flags = static_cast<uint16_t>(out.flags & ~(kFlagResident | kFlagUndecodedData));
    out.flags |= kFlagDataUnlocated;
  }
  if (baseNumber == kMftRecordMft && RecordName(out) == u"$MFT") out.id = kLostFolderId;
  return true;
}

// ---- Run lists ----

std::vector<DecodedRun> DecodeRunList(const uint8_t* bytes, uint32_t length) {
  std::vector<DecodedRun> runs;
  uint32_t pos = 0;
  while (pos < length) {
    const uint8_t header = bytes[pos];
    if (header == 0) break;
    const uint32_t countBytes = header & 0x0F;
    const uint32_t deltaBytes = header >> 4;
    if (countBytes > 8 || deltaBytes > 8) break;
    if (countBytes + deltaBytes > length - pos - 1) break;
    const uint8_t* p = bytes + pos + 1;
    DecodedRun run;
    for (uint32_t i = 0; i < countBytes; ++i) run.count |= uint64_t{p[i]} << (8 * i);
    p += countBytes;
    if (deltaBytes == 0) {
      run.sparse = true;
    } else {
      uint64_t delta = 0;
      for (uint32_t i = 0; i < deltaBytes; ++i) delta |= uint64_t{p[i]} << (8 * i);
      if (deltaBytes < 8 && (p[deltaBytes - 1] & 0x80) != 0) delta |= ~uint64_t{0} << (8 * deltaBytes);
      run.delta = static_cast<int64_t>(delta);
    }
    runs.push_back(run);
    pos += 1 + countBytes + deltaBytes;
  }
  return runs;
}

bool RunsToExtents(uint32_t length, FileExtentList& out, const uint8_t* runs) {
  out.clear();
  uint64_t cluster = 0;
  for (const DecodedRun& run : DecodeRunList(runs, length)) {
    FileExtent e;
    e.clusterCount = run.count;
    if (run.sparse) {
      e.sparse = true;
    } else {
      // A run before cluster 0 or past 2^63 is damage: the list ends there.
      if (run.delta < 0 ? cluster < static_cast<uint64_t>(-(run.delta + 1)) + 1
                        : static_cast<uint64_t>(run.delta) > (UINT64_MAX >> 1) - cluster) {
        break;
      }
      cluster = run.delta < 0 ? cluster - (static_cast<uint64_t>(-(run.delta + 1)) + 1)
                              : cluster + static_cast<uint64_t>(run.delta);
      e.startCluster = cluster;
    }
    // A run of no clusters still moves the position, but holds nothing.
    if (run.count != 0) out.push_back(e);
  }
  return !out.empty();
}

void ExtentsToSectors(FileExtentList& extents, const VolumeRecord& volume) {
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  for (FileExtent& e : extents) {
    if (spc == 0) {
      e.startSector = 0;
      e.sectorCount = 0;
      continue;
    }
    e.sectorCount = e.clusterCount > UINT64_MAX / spc ? UINT64_MAX : e.clusterCount * spc;
    if (e.sparse) {
      e.startSector = 0;
      continue;
    }
    const uint64_t offset = e.startCluster > UINT64_MAX / spc ? UINT64_MAX : e.startCluster * spc;
    e.startSector = offset > UINT64_MAX - volume.startSector ? UINT64_MAX : volume.startSector + offset;
  }
}

bool GetNtfsFileExtents(FileExtentList& out, const VolumeRecord& volume, const FileRecord& record) {
  out.clear();
  if (!record.extra || !RunsToExtents(record.extraBytes, out, record.extra)) return false;
  ExtentsToSectors(out, volume);
  return true;
}

// ---- The $MFT ----

bool GetMftExtents(const DiskHandle& handle, const VolumeRecord& volume, FileExtentList& out) {
  return DataExtentsOfSystemRecord(handle, volume, kMftRecordMft, out);
}

bool GetMftMirrExtents(const DiskHandle& handle, const VolumeRecord& volume, FileExtentList& out) {
  return DataExtentsOfSystemRecord(handle, volume, kMftRecordMftMirr, out);
}

namespace {

constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint32_t kNrInitializedSize = 0x38;
// Every MFT holds at least its 16 system records.
constexpr uint64_t kMinMftRecords = 16;
// The $MFT bitmap is read up to 32 MiB (2^28 records).
constexpr uint64_t kMaxMftBitmapBytes = uint64_t{1} << 25;
// Leftover records cut the live ranges of an MFT into at most this many pieces; past that, the
// leftovers are read as the volume's own (as the whole table was before).
constexpr size_t kMaxLiveRanges = 4096;
constexpr uint16_t kRecFlagInUse = 0x0001;

uint64_t SectorsOf(const FileExtentList& extents) {
  uint64_t sectors = 0;
  for (const FileExtent& e : extents) sectors = e.sectorCount > UINT64_MAX - sectors ? UINT64_MAX : sectors + e.sectorCount;
  return sectors;
}

// A record parsed from the whole sectors of a torn record: it says so, and a file whose data could
// not be taken whole from them (or that names further pieces in other records) has no data that
// may be read.
void MarkTornRecord(const uint8_t* bytes, uint32_t intact, FileRecord& record) {
  record.flags |= kFlagTornRecord;
  if (IsFolderRecord(record)) return;
  const bool dataTaken = (record.flags & kFlagResident) != 0 || record.extra != nullptr;
  if (dataTaken && !HasAttributeList(bytes, intact)) return;
  FreeMem(record.extra);
  record.extra = nullptr;
  record.extraBytes = 0;
  record.size = 0;
  record.flags = static_cast<uint16_t>(record.flags & ~(kFlagResident | kFlagUndecodedData | kFlagCompressedData));
  record.flags |= kFlagDataUnlocated;
}

}  // namespace

bool MftUse::Uses(uint64_t number, const uint8_t* record) const {
  if (number >= records) return false;
  // A record the bitmap has free may be one the volume deleted (its in-use flag cleared with the
  // bit); one that still says it is in use is no record of this MFT.
  if (number / 8 >= bitmap.size()) return true;
  const bool free = (bitmap[number / 8] & (1u << (number % 8))) == 0;
  return !(free && std::memcmp(record, "FILE", 4) == 0 && (LoadLe16(record + kRecFlags) & kRecFlagInUse));
}

MftUse GetMftUse(const DiskHandle& handle, const VolumeRecord& volume, const FileExtentList& mftExtents) {
  MftUse use;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  const uint64_t recordSectors = recordBytes / kSectorSize;
  const uint64_t allocated = SectorsOf(mftExtents) / recordSectors;
  for (bool mirror : {false, true}) {
    uint64_t lba = 0;
    uint8_t record[kMftRecordMaxBytes];
    MftAttribute data;
    if (!NtfsMftRecordLba(volume, mirror, kMftRecordMft, lba) || !ReadOneMftRecord(handle, lba, record, recordBytes) ||
        !FindAttribute(record, recordBytes, 0, kAttrData, data) || !data.nonResident ||
        data.length < kNonResidentHeader || LoadLe64(record + data.offset + kNrStartVcn) != 0) {
      continue;
    }
    const uint64_t dataSize = LoadLe64(record + data.offset + kNrDataSize);
    const uint64_t initialized = LoadLe64(record + data.offset + kNrInitializedSize);
    // Records past the initialised size were never written by this MFT.
    const uint64_t used = std::min(dataSize, initialized) / recordBytes;
    if (used < kMinMftRecords || used > allocated) return use;
    use.records = used;
    MftAttribute bitmap;
    std::vector<uint8_t> bits;
    if (FindAttribute(record, recordBytes, 0, kAttrBitmap, bitmap) &&
        ReadAttributeValue(handle, volume, record, bitmap, kMaxMftBitmapBytes, bits)) {
      use.bitmap = std::move(bits);
    }
    return use;
  }
  return use;
}

FileExtentList FirstSectorsOf(const FileExtentList& extents, uint64_t sectors) {
  FileExtentList out;
  for (const FileExtent& e : extents) {
    if (sectors == 0) break;
    FileExtent part = e;
    if (part.sectorCount > sectors) {
      part.sectorCount = sectors;
      part.clusterCount = 0;  // a part of a cluster run: the sector fields hold it
    }
    sectors -= part.sectorCount;
    out.push_back(part);
  }
  return out;
}

bool TakeMftRecord(MftRecordSink& sink, uint8_t* bytes, uint64_t recordLba, uint16_t& flags) {
  VolumeRecord& volume = sink.volume;
  // Extension records hold attributes of their base record: they are read through its list.
  if (std::memcmp(bytes, "FILE", 4) != 0 || MftBaseReference(bytes) != 0) return false;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  const uint32_t intact = MftRecordIntactBytes(bytes, recordBytes);
  if (intact == 0) return false;
  const bool torn = intact < recordBytes;
  uint64_t residentLba = recordLba;
  FileRecord record;
  // A torn record is read from its whole sectors only, and never through its attribute list: its
  // own part of the list may be of another write than the rest.
  const bool parsed =
      !torn && HasAttributeList(bytes, recordBytes)
          ? ParseMftRecordWithList(volume, sink.handle, sink.mftExtents, bytes, recordLba, record, residentLba)
          : ParseMftRecord(bytes, intact, record);
  if (!parsed) return false;
  if (torn) MarkTornRecord(bytes, intact, record);
  const uint32_t number = LoadLe32(bytes + kRecNumber);
  if (sink.hideMateFiles && IsHiddenMateFile(number, record)) {
    FreeFileRecord(&record);
    return false;
  }
  if (record.flags & kFlagResident) {
    record.location = residentLba;
  } else if (GetRecordKind(record) <= kKindExistingFile && record.extra) {
    FileExtentList runs;
    if (RunsToExtents(record.extraBytes, runs, record.extra)) {
      ExtentsToSectors(runs, volume);
      record.location = runs.front().startSector;
    }
  }
  if (record.id == kLostFolderId) {
    // Id 4 is the lost-files folder: $AttrDef and $MFT get fresh ids after the walk.
    record.id = 0;
    sink.setAside.push_back(record);
    return false;
  }
  SetTypeId(volume, record);
  flags = record.flags;
  return StoreRecord(volume, record);
}

void StoreSetAsideRecords(MftRecordSink& sink, bool keep) {
  for (FileRecord& record : sink.setAside) {
    if (keep) {
      SetTypeId(sink.volume, record);
      record.id = sink.volume.nextId;
      StoreRecord(sink.volume, record);
    } else {
      FreeFileRecord(&record);
    }
  }
  sink.setAside.clear();
}

uint32_t WalkMftRecords(const std::atomic<uint32_t>* state, const DiskHandle& handle, VolumeRecord& volume,
                        const FileExtentList& mftExtents, const MftUse* use,
                        std::vector<std::pair<uint64_t, uint64_t>>* usedRanges) {
  HeapBytes buffer = AllocHeapBytes(kMftChunkSectors * kSectorSize, kTagWalkBuffer);
  MftRecordSink sink{volume, handle, mftExtents, GetBaseCfg(u"NoNtfsMateFile") == u"1", {}};
  AttributeListRecords.store(0);
  UnfollowedLists.store(0);
  uint32_t result = 1;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  const uint32_t recordSectors = recordBytes / kSectorSize;
  const MftUse all;
  const MftUse& uses = use ? *use : all;
  uint64_t number = 0;  // of the next record, counted over the extents (holes included)
  auto noteUsed = [&](uint64_t lba) {
    if (!usedRanges) return;
    if (!usedRanges->empty() && usedRanges->back().first + usedRanges->back().second == lba) {
      usedRanges->back().second += recordSectors;
    } else {
      usedRanges->emplace_back(lba, recordSectors);
    }
  };

  for (const FileExtent& extent : mftExtents) {
    if (ParseStopRequested(state)) {
      result = 0;
      break;
    }
    if (number >= uses.records) break;
    if (extent.sparse) {
      number += extent.sectorCount / recordSectors;
      continue;
    }
    for (uint64_t done = 0; done < extent.sectorCount && result && number < uses.records; done += kMftChunkSectors) {
      if (ParseStopRequested(state)) {
        result = 0;
        break;
      }
      const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kMftChunkSectors, extent.sectorCount - done));
      const uint32_t records = sectors / recordSectors;
      if (records == 0 || extent.startSector > UINT64_MAX - done) break;
      const uint64_t chunkLba = extent.startSector + done;
      // A failed read leaves zeros, whose records fail the "FILE" test.
      ReadMftRecords(records, buffer.get(), handle, chunkLba, recordBytes);
      for (uint32_t i = 0; i < records && number < uses.records; ++i, ++number) {
        uint8_t* bytes = buffer.get() + static_cast<size_t>(i) * recordBytes;
        const uint64_t lba = chunkLba + uint64_t{i} * recordSectors;
        // A leftover of an earlier MFT stays out of this volume: the deep scan rebuilds it.
        if (!uses.Uses(number, bytes) && (!usedRanges || usedRanges->size() < kMaxLiveRanges)) continue;
        noteUsed(lba);
        uint16_t flags = 0;
        if (TakeMftRecord(sink, bytes, lba, flags)) CountFoundItem(flags);
      }
    }
    if (!result) break;
  }

  StoreSetAsideRecords(sink, result != 0);
  if (const uint32_t lost = UnfollowedLists.load()) {
    Trace(U16("NTFS: " + std::to_string(lost) + " of " + std::to_string(AttributeListRecords.load()) +
              " attribute lists could not be followed; those files cannot be copied"));
  }
  return result;
}

uint32_t NtfsParseFileSys(std::atomic<uint32_t>* state, VolumeRecord& volume) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return 0;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return 0;
  FileExtentList mft;
  if (!GetMftExtents(handle.Get(), volume, mft)) return 0;
  const MftUse use = GetMftUse(handle.Get(), volume, mft);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  if (!WalkMftRecords(state, handle.Get(), volume, mft, &use, &used) || ParseStopRequested(state)) {
    // The half-built table was made here, in place: release it.
    MakeTableOwner(volume);
    FreeVolumeRecords(volume);
    for (void*& bucket : volume.buckets) bucket = nullptr;
    volume.nextId = 0;
    return 0;
  }
  if (volume.nextId == 0) return 0;
  // Only what this MFT uses is live: the records past it, or left over in it, are the deep scan's
  // to rebuild (a volume formatted over).
  AddLiveMftRanges(used);
  FileExtentList mirror;
  if (GetMftMirrExtents(handle.Get(), volume, mirror)) {
    // $MFTMirr holds copies of the first four records.
    AddLiveMftExtents(FirstSectorsOf(mirror, 4ull * (VolumeMftRecordBytes(volume) / kSectorSize)));
  }

  LogFileDepthAnalysis(volume);
  AddRootAndLostFolders(volume);
  RebuildChildLists(volume, true);
  SetProgressTexts(GetLangText(u"WaitScanData"), GetLangText(u"RebuildDir"), u"");
  CompactVolume(volume);
  return 1;
}

// ---- Live structures ----

void AddLiveMftRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  {
    std::lock_guard lock(LiveLock);
    for (const auto& range : ranges) {
      for (const auto& known : LiveMftExtents) {
        if (known == range) return;
      }
    }
    LiveMftExtents.insert(LiveMftExtents.end(), ranges.begin(), ranges.end());
  }
  // FILE-record hits of a deep scan that lie in a live table are its records, not lost ones.
  for (const auto& range : ranges) RemoveDeepScanMftHits(range.first, range.second);
}

void AddLiveMftExtents(const FileExtentList& extents) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const FileExtent& e : extents) {
    if (!e.sparse) ranges.emplace_back(e.startSector, e.sectorCount);
  }
  AddLiveMftRanges(ranges);
}

bool FindMftExtentOfSector(uint64_t lba, uint64_t& startSector, uint64_t& sectorCount) {
  std::lock_guard lock(LiveLock);
  for (const auto& e : LiveMftExtents) {
    if (lba >= e.first && lba - e.first < e.second) {
      startSector = e.first;
      sectorCount = e.second;
      return true;
    }
  }
  return false;
}

void ClearMftGroups() {
  std::lock_guard lock(LiveLock);
  LiveMftExtents.clear();
}

std::vector<std::pair<uint64_t, uint64_t>> GetLiveMftExtents() {
  std::lock_guard lock(LiveLock);
  return LiveMftExtents;
}

uint32_t LastWalkAttributeListCount() { return AttributeListRecords.load(); }
uint32_t LastWalkUnfollowedListCount() { return UnfollowedLists.load(); }
