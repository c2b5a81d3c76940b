/*
 * Turns the bytes of $LogFile into LogDerivedRecords. Unless the config value NoParseLsn is "1",
 * LogFileDepthAnalysis reads record 2's data and the extents of $Bitmap, and ParseLogFileBuffer
 * runs a fixed chain over them. That chain applies page fixups, extracts records with kept redo
 * operations from RCRD pages (carrying records that run into the next page), and sorts by LSN
 * without zero or repeated LSNs. It then sanitises the records, merges bitmap records split at a
 * cluster boundary, decodes each by redo operation, and gives cluster-bitmap records the number of
 * their MFT record. The result goes to ApplyLogFileAnalysis.
 */
#include "ParseFileSystem/ParseNtfs/NtfsLogFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TimeStamp.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsDepthAnalysis.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

// Allocation tags handed to the heap helpers for the log buffer, item copies, mapping pairs and
// built runs.
constexpr uint16_t kTagLogBuffer = 82;
constexpr uint16_t kTagLogItem = 266;
constexpr uint16_t kTagMappingPairs = 457;
constexpr uint16_t kTagBitmapRun = 773;
constexpr uint16_t kTagBitmapRunCopy = 774;

// RCRD page header (published layout).
constexpr uint32_t kPageUsaOffset = 4;
constexpr uint32_t kPageUsaCount = 6;
constexpr uint32_t kPageLastLsn = 8;
constexpr uint32_t kPageNextRecordOffset = 24;
constexpr uint32_t kPageLastEndLsn = 32;
// One sequence value plus one saved word for each of the kPageSectors sectors.
constexpr uint32_t kPageUsaEntries = 9;
constexpr uint32_t kPageSectors = 8;

// Log record header and client data.
constexpr uint32_t kRecThisLsn = 0;
constexpr uint32_t kRecPreviousLsn = 8;
constexpr uint32_t kRecUndoNextLsn = 16;
constexpr uint32_t kRecClientDataLength = 24;
constexpr uint32_t kRecRedoOp = 48;
constexpr uint32_t kRecUndoOp = 50;
constexpr uint32_t kRecRedoOffset = 52;
constexpr uint32_t kRecRedoLength = 54;
constexpr uint32_t kRecUndoOffset = 56;
constexpr uint32_t kRecUndoLength = 58;
constexpr uint32_t kRecRecordOffset = 64;
constexpr uint32_t kRecAttributeOffset = 66;
constexpr uint32_t kRecClusterBlockOffset = 68;
constexpr uint32_t kRecTargetVcn = 72;
constexpr uint32_t kRecFirstLcn = 80;
// Redo and undo data start at 48 + their offset, the usual offset being 40.
constexpr uint32_t kRecDataBase = 48;
constexpr uint32_t kUsualDataOffset = 40;

// LSNs above this are damage.
constexpr uint64_t kMaxPlausibleLsn = 0x00FFEEEE11112222ULL;
// Item copies longer than this are refused by SanitiseLogRecord.
constexpr uint32_t kMaxLogRecordCopy = 8192;
// Progress is shown when the count of records still to parse is a multiple of this.
constexpr uint32_t kProgressStep = 367;

// USN_RECORD_V2 as the log carries it.
constexpr uint32_t kUsnMajor = 4;

// An index entry with its $FILE_NAME key.
constexpr uint32_t kIeFileRef = 0;
// The $FILE_NAME key follows the entry's 16-byte header, so these are the key's own offsets plus
// 16.
constexpr uint32_t kIeParent = 16;
constexpr uint32_t kIeCreated = 24;
constexpr uint32_t kIeModified = 32;
constexpr uint32_t kIeDataSize = 64;
constexpr uint32_t kIeAttributes = 72;
constexpr uint32_t kIeNameLength = 80;
constexpr uint32_t kIeNameSpace = 81;
constexpr uint32_t kIeName = 82;
constexpr uint32_t kIeDirectoryAttribute = 0x10000000;

// The state word handed to the data reader: never the stop value.
const std::atomic<uint32_t> NoStop{0};

// Only records with one of these redo operations are copied out of the pages; ParseLogRecord
// decodes each of them.
bool IsKeptRedoOperation(uint16_t op) {
  switch (op) {
    case kLogOpInitializeFileRecordSegment:
    case kLogOpDeallocateFileRecordSegment:
    case kLogOpUpdateResidentValue:
    case kLogOpUpdateNonresidentValue:
    case kLogOpUpdateMappingPairs:
    case kLogOpSetNewAttributeSizes:
    case kLogOpAddIndexEntryRoot:
    case kLogOpDeleteIndexEntryRoot:
    case kLogOpAddIndexEntryAllocation:
    case kLogOpDeleteIndexEntryAllocation:
    case kLogOpSetBitsInNonresidentBitMap:
    case kLogOpClearBitsInNonresidentBitMap:
      return true;
    default:
      return false;
  }
}

uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The local packed time of a FILETIME (UTC); 0 for 0.
PackedTimestamp FileTimeToLocalTimestamp(uint64_t fileTime) {
  // FILETIME counts 100 ns ticks from 1601; dividing and subtracting the Unix epoch in whole
  // seconds gives Unix seconds, dropping the fraction.
  if (fileTime == 0) return 0;
  const int64_t seconds = static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) -
                          static_cast<int64_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond);
  return TimeToTimestamp(seconds);
}

uint32_t Saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// The MFT record a record addresses: target VCN (low 32 bits) x cluster bytes / 1024 + cluster
// block offset / 2.
uint32_t MftRecordNumberOf(const uint8_t* record, const LogParseContext& context) {
  // Only the low 32 bits of the VCN are read and the result saturates. Example: VCN 3 with
  // 4096-byte clusters and block offset 4 gives 12 + 2 = 14.
  const uint64_t vcn = LoadLe32(record + kRecTargetVcn);
  return Saturate32(vcn * context.clusterBytes / kMftRecordBytes + LoadLe16(record + kRecClusterBlockOffset) / 2);
}

// The redo or undo data of a sanitised record (it lies inside the copy).
struct LogData {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};
// These lengths stay inside the record only because SanitiseLogRecord has zeroed any part that
// would reach past it.
LogData RedoData(const uint8_t* record) {
  return {record + kRecDataBase + LoadLe16(record + kRecRedoOffset), LoadLe16(record + kRecRedoLength)};
}
LogData UndoData(const uint8_t* record) {
  return {record + kRecDataBase + LoadLe16(record + kRecUndoOffset), LoadLe16(record + kRecUndoLength)};
}
bool HasNonZeroByte(const LogData& d) {
  return std::any_of(d.bytes, d.bytes + d.length, [](uint8_t b) { return b != 0; });
}

bool TakeLogName(const uint8_t* units, uint32_t count, FileRecord& file) {
  // Units are read little-endian whatever their alignment; on failure the previous name stays.
  std::vector<char16_t> name(count);
  for (uint32_t i = 0; i < count; ++i) name[i] = static_cast<char16_t>(LoadLe16(units + 2 * i));
  char16_t* copy = nullptr;
  if (!CopyNameSanitized(name.data(), count, copy)) return false;
  FreeMem(file.name);
  file.name = copy;
  return true;
}

// ---- Builders: one record into the derived record (false refuses) ----

bool LogInitRecordToDerived(const uint8_t* record, LogDerivedRecord& d) {
  const LogData redo = RedoData(record);
  // The record image may be shorter than a FILE record: it is parsed from a zeroed full-size copy.
  uint8_t image[kMftRecordBytes] = {};
  const uint32_t n = std::min(redo.length, kMftRecordBytes);
  std::memcpy(image, redo.bytes, n);
  if (!ParseMftRecord(image, n, d.file)) return false;
  d.kind = kLogKindInitRecord;
  return true;
}

bool LogResidentTimesToDerived(const uint8_t* record, const LogParseContext& context, LogDerivedRecord& d) {
  const LogData redo = RedoData(record);
  // One record offset and two attribute offsets are accepted: at the first the redo data holds the
  // created then the modified time, at the other only the modified time.
  if (LoadLe16(record + kRecRecordOffset) != 56 || redo.length < 16) return false;
  const uint16_t attributeOffset = LoadLe16(record + kRecAttributeOffset);
  if (attributeOffset == 24) {
    d.file.created = FileTimeToLocalTimestamp(LoadLe64(redo.bytes));
    d.file.modified = FileTimeToLocalTimestamp(LoadLe64(redo.bytes + 8));
  } else if (attributeOffset == 32) {
    d.file.modified = FileTimeToLocalTimestamp(LoadLe64(redo.bytes));
  } else {
    return false;
  }
  d.kind = kLogKindTimes;
  d.file.id = MftRecordNumberOf(record, context);
  return true;
}

bool LogUsnRecordToDerived(const uint8_t* record, LogDerivedRecord& d) {
  const LogData redo = RedoData(record);
  // Major version 2 is required, and the name must be non-empty, within kUsnMaxNameBytes and
  // inside the redo data; an odd byte count loses its last byte when halved into units. Only the
  // low 32 bits of each reference are kept.
  if (redo.length <= 61) return false;
  const uint32_t nameBytes = LoadLe16(redo.bytes + kUsnNameLength);
  if (LoadLe16(redo.bytes + kUsnMajor) != 2 || nameBytes == 0 || nameBytes > kUsnMaxNameBytes ||
      redo.length < nameBytes + kUsnName) {
    return false;
  }
  if (!TakeLogName(redo.bytes + kUsnName, nameBytes / 2, d.file)) return false;
  d.kind = kLogKindUsnRecord;
  d.file.id = LoadLe32(redo.bytes + kUsnFileRef);
  d.file.parent = LoadLe32(redo.bytes + kUsnParentRef);
  d.usn = LoadLe64(redo.bytes + kUsnUsn);
  return true;
}

bool LogMappingPairsToDerived(const uint8_t* record, const LogParseContext& context, LogDerivedRecord& d) {
  LogData data = RedoData(record);
  // The redo data is used when it is 1 to 63 bytes and not all zero, else the undo data under the
  // same test.
  auto usable = [](const LogData& x) { return x.length >= 1 && x.length <= 63 && HasNonZeroByte(x); };
  if (!usable(data)) data = UndoData(record);
  if (!usable(data)) return false;
  d.kind = kLogKindMappingPairs;
  d.file.id = MftRecordNumberOf(record, context);
  d.file.extra = static_cast<uint8_t*>(AllocMem(data.length, kTagMappingPairs));
  std::memcpy(d.file.extra, data.bytes, data.length);
  d.file.extraBytes = data.length;
  return true;
}

bool LogAttributeSizesToDerived(const uint8_t* record, const LogParseContext& context, LogDerivedRecord& d) {
  LogData data = RedoData(record);
  // Only a 24-byte part that is not all zero is accepted; the size is the 64-bit value at byte 16.
  auto usable = [](const LogData& x) { return x.length == 24 && HasNonZeroByte(x); };
  if (!usable(data)) data = UndoData(record);
  if (!usable(data)) return false;
  d.kind = kLogKindSizes;
  d.file.id = MftRecordNumberOf(record, context);
  d.file.size = LoadLe64(data.bytes + 16);
  return true;
}

bool LogIndexEntryToDerived(const LogData& data, uint32_t kind, LogDerivedRecord& d) {
  // The length byte counts UTF-16 units: 5 units need at least 82 + 10 = 92 bytes. Deletes pass
  // their undo data, which holds the removed entry.
  if (data.length < kIeName) return false;
  const uint32_t nameUnits = data.bytes[kIeNameLength];
  if (nameUnits == 0 || data.length < 2 * nameUnits + kIeName) return false;
  if (!TakeLogName(data.bytes + kIeName, nameUnits, d.file)) return false;
  d.kind = kind;
  d.file.id = LoadLe32(data.bytes + kIeFileRef);
  d.file.parent = LoadLe32(data.bytes + kIeParent);
  d.file.created = FileTimeToLocalTimestamp(LoadLe64(data.bytes + kIeCreated));
  d.file.modified = FileTimeToLocalTimestamp(LoadLe64(data.bytes + kIeModified));
  d.file.size = LoadLe64(data.bytes + kIeDataSize);
  SetRecordKind(d.file, (LoadLe32(data.bytes + kIeAttributes) & kIeDirectoryAttribute) ? kKindDeletedFolder
                                                                                       : kKindDeletedFile);
  d.nameSpace = data.bytes[kIeNameSpace];
  return true;
}

// More than one bit always counts as the volume bitmap; a single bit counts only when sector lcn x
// spc + 1 lies in a non-sparse $Bitmap extent, e.g. LCN 100 with 8-sector clusters gives 801.
// Otherwise it is the MFT bitmap.
bool IsVolumeBitmapTarget(const LogParseContext& context, uint32_t bits, uint64_t lcn) {
  if (bits > 1) return true;
  const uint64_t spc = context.clusterBytes / kSectorSize;
  const uint64_t sector = lcn * spc + 1;
  for (const FileExtent& e : context.bitmapExtents) {
    if (!e.sparse && sector >= e.startSector && sector - e.startSector < e.sectorCount) return true;
  }
  return false;
}

bool LogBitmapRangeToDerived(const uint8_t* record, const LogParseContext& context, uint32_t kind,
                             LogDerivedRecord& d) {
  // In the MFT bitmap the bit number is a record number: with 4096-byte clusters a cluster holds
  // 32768 bits, so VCN 1 and first bit 10 give record 32778. In the volume bitmap the same sum is
  // a cluster, and the entry gets one run of bits clusters from sector cluster x spc.
  const LogData redo = RedoData(record);
  if (redo.length < 8 || context.clusterBytes < kSectorSize) return false;
  const uint64_t firstBit = LoadLe32(redo.bytes);
  const uint32_t bits = LoadLe32(redo.bytes + 4);
  const uint64_t vcn = LoadLe32(record + kRecTargetVcn);
  const uint64_t bitsPerCluster = uint64_t{context.clusterBytes} * 8;
  const uint64_t spc = context.clusterBytes / kSectorSize;
  if (!IsVolumeBitmapTarget(context, bits, LoadLe32(record + kRecFirstLcn))) {
    d.kind = kind == kLogKindClustersSet ? kLogKindMftBitSet : kLogKindMftBitCleared;
    d.file.id = Saturate32(vcn * bitsPerCluster + firstBit);
    return true;
  }
  const uint64_t cluster = firstBit + vcn * bitsPerCluster;
  uint8_t runs[16];
  uint32_t runsLength = 0;
  if (!BuildSingleRun(spc, 0, cluster * spc, uint64_t{bits} * context.clusterBytes, runs, runsLength)) return false;
  d.kind = kind;
  d.file.extra = static_cast<uint8_t*>(AllocMem(runsLength, kTagBitmapRun));
  MemCopyChecked(d.file.extra, runs, runsLength, kTagBitmapRunCopy);
  d.file.extraBytes = runsLength;
  d.bitCount = bits;
  d.file.location = cluster * spc;
  return true;
}

// The bitmap range {first bit, number of bits} of a sanitised record with redo length >= 8.
bool BitmapRange(const LogItem& item, uint32_t& firstBit, uint32_t& bits) {
  const LogData redo = RedoData(item.bytes);
  if (redo.length < 8) return false;
  firstBit = LoadLe32(redo.bytes);
  bits = LoadLe32(redo.bytes + 4);
  return true;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Item b continues item a's bitmap range across a VCN: b takes a's start and bits.
bool MergeBitmapItems(const LogItem& a, LogItem& b, const LogParseContext& context) {
  // b continues a only with the same bitmap operation, b starting at bit 0 of a later VCN and a
  // ending exactly there. Example at 32768 bits per cluster: a at VCN 2, first bit 32000, 768 bits
  // ends at 1 x 32768, so b at VCN 3 with 100 bits becomes VCN 2, first bit 32000, 868 bits, with
  // a's first LCN.
  const uint16_t opA = LoadLe16(a.bytes + kRecRedoOp);
  const uint16_t opB = LoadLe16(b.bytes + kRecRedoOp);
  if (opA != opB || (opA != kLogOpSetBitsInNonresidentBitMap && opA != kLogOpClearBitsInNonresidentBitMap)) return false;
  uint32_t firstA = 0, bitsA = 0, firstB = 0, bitsB = 0;
  if (!BitmapRange(a, firstA, bitsA) || !BitmapRange(b, firstB, bitsB) || firstB != 0) return false;
  const uint64_t vcnA = LoadLe64(a.bytes + kRecTargetVcn);
  const uint64_t vcnB = LoadLe64(b.bytes + kRecTargetVcn);
  if (vcnA >= vcnB) return false;
  const uint64_t bitsPerCluster = uint64_t{context.clusterBytes} * 8;
  const uint64_t end = uint64_t{firstA} + bitsA;
  if (bitsPerCluster == 0 || end % bitsPerCluster != 0 || vcnB - vcnA > UINT64_MAX / bitsPerCluster ||
      end != (vcnB - vcnA) * bitsPerCluster) {
    return false;
  }
  const uint64_t merged = uint64_t{bitsA} + bitsB;
  if (merged > UINT32_MAX) return false;
  std::memcpy(b.bytes + kRecTargetVcn, a.bytes + kRecTargetVcn, 8);
  std::memcpy(b.bytes + kRecFirstLcn, a.bytes + kRecFirstLcn, 8);
  uint8_t* redo = b.bytes + kRecDataBase + LoadLe16(b.bytes + kRecRedoOffset);
  StoreLe32(redo, firstA);
  StoreLe32(redo + 4, static_cast<uint32_t>(merged));
  return true;
}

bool IsBitmapKind(uint32_t kind) { return kind == kLogKindClustersSet || kind == kLogKindClustersCleared; }
// Kinds whose record number names the file a nearby cluster change belongs to.
bool IsOwnerKind(uint32_t kind) {
  return kind == kLogKindIndexAdd || kind == kLogKindIndexDelete || kind == kLogKindSizes ||
         kind == kLogKindMappingPairs;
}

}  // namespace

// ---- Lists and context ----

void FreeLogItems(LogItemList& items) {
  for (LogItem& item : items) FreeMem(item.bytes);
  items.clear();
}

void InitLogParseContext(LogParseContext& context, uint32_t clusterBytes, const FileExtentList& bitmapExtents) {
  context.clusterBytes = clusterBytes;
  context.bitmapExtents = bitmapExtents;
}

void FreeLogParseContext(LogParseContext& context) { context = LogParseContext{}; }

void FreeLogDerivedRecords(LogDerivedList& list) {
  for (LogDerivedRecord& d : list) {
    FreeMem(d.file.name);
    FreeMem(d.file.extra);
    d.file.name = nullptr;
    d.file.extra = nullptr;
  }
  list.clear();
}

// ---- Pages ----

void ApplyLogPageFixups(uint8_t* buffer, uint64_t byteSize) {
  // A whole page with one of the four signatures is fixed only when its array lies in the first
  // sector, has the expected count and every sector ends with the sequence value; then each
  // sector's last word gets its saved word back. Other pages stay as read.
  for (uint64_t at = 0; byteSize - at >= kLogPageBytes; at += kLogPageBytes) {
    uint8_t* page = buffer + at;
    if (std::memcmp(page, "RSTR", 4) != 0 && std::memcmp(page, "RCRD", 4) != 0 && std::memcmp(page, "CHKD", 4) != 0 &&
        std::memcmp(page, "BAAD", 4) != 0) {
      continue;
    }
    const uint32_t usa = LoadLe16(page + kPageUsaOffset);
    if (usa >= 512 || LoadLe16(page + kPageUsaCount) != kPageUsaEntries) continue;
    const uint16_t sequence = LoadLe16(page + usa);
    bool matches = true;
    for (uint32_t i = 0; i < kPageSectors && matches; ++i) matches = LoadLe16(page + (i + 1) * kSectorSize - 2) == sequence;
    if (!matches) continue;
    for (uint32_t i = 0; i < kPageSectors; ++i) {
      uint8_t* tail = page + (i + 1) * kSectorSize - 2;
      tail[0] = page[usa + 2 + 2 * i];
      tail[1] = page[usa + 3 + 2 * i];
    }
  }
}

// Two shapes are accepted: ops below 256, redo at the usual offset and undo either there too or
// right after the redo data rounded to 8 (redo length 20 puts undo at 64); or redo op 1, undo op
// 0, redo offset 0 and both back links zero.
bool IsPlausibleLogRecordHeader(const uint8_t* record) {
  const uint16_t redoOp = LoadLe16(record + kRecRedoOp);
  const uint16_t undoOp = LoadLe16(record + kRecUndoOp);
  const uint16_t redoOffset = LoadLe16(record + kRecRedoOffset);
  const uint16_t undoOffset = LoadLe16(record + kRecUndoOffset);
  if (redoOp < 256 && undoOp < 256 && redoOffset == kUsualDataOffset &&
      (undoOffset == kUsualDataOffset + RoundUp8(LoadLe16(record + kRecRedoLength)) || undoOffset == kUsualDataOffset)) {
    return true;
  }
  return redoOp == 1 && undoOp == 0 && redoOffset == 0 && LoadLe64(record + kRecPreviousLsn) == 0 &&
         LoadLe64(record + kRecUndoNextLsn) == 0;
}

// The size is both parts plus kLogRecordMinBytes when undo directly follows redo, else the undo
// end plus 48, rounded to 8: redo at 40 with 20 bytes and undo at 64 with 12 give 124, so 128. The
// follower must be plausible and link back here or have no back link.
bool CheckLogRecordChain(const uint8_t* page, uint32_t length, uint32_t at) {
  if (at > length || length - at < kLogRecordMinBytes) return false;
  const uint8_t* r = page + at;
  const uint64_t redoOffset = LoadLe16(r + kRecRedoOffset);
  const uint64_t redoLength = LoadLe16(r + kRecRedoLength);
  const uint64_t undoOffset = LoadLe16(r + kRecUndoOffset);
  const uint64_t undoLength = LoadLe16(r + kRecUndoLength);
  const uint64_t size = RoundUp8(redoOffset + redoLength == undoOffset ? redoLength + undoLength + kLogRecordMinBytes
                                                                       : undoOffset + undoLength + kRecDataBase);
  // The follower's header must lie inside the page to be read.
  const uint64_t next = uint64_t{at} + size;
  if (next + kLogRecordMinBytes > length) return false;
  const uint8_t* n = page + next;
  if (!IsPlausibleLogRecordHeader(n)) return false;
  const uint64_t previous = LoadLe64(n + kRecPreviousLsn);
  return previous == 0 || previous == LoadLe64(r + kRecThisLsn);
}

bool ResyncLogRecord(const uint8_t* page, uint32_t length, uint32_t pos, uint32_t& found) {
  // Tries each 8-byte step, stopping 264 bytes short of the end; found changes only on success,
  // and callers pass pos as both so the walk jumps to the header found.
  for (uint64_t at = pos; at + 264 < length; at += 8) {
    if (IsPlausibleLogRecordHeader(page + at) && CheckLogRecordChain(page, length, static_cast<uint32_t>(at))) {
      found = static_cast<uint32_t>(at);
      return true;
    }
  }
  return false;
}

// The buffer may be stitched: header, then carry bytes from the previous page, then this page's
// body, its length the page size plus the carry. Buffers of 152 bytes or less are skipped.
void ScanRcrdPage(uint32_t pageNumber, const uint8_t* page, uint32_t length, uint32_t carry, LogItemList& items) {
  uint32_t pos = kLogPageHeaderBytes;
  if (length <= 152) return;
  const uint64_t lastLsn = LoadLe64(page + kPageLastLsn);
  const uint64_t lastEndLsn = LoadLe64(page + kPageLastEndLsn);
  const uint64_t pageStart = uint64_t{pageNumber} * kLogPageBytes;
  while (uint64_t{pos} + kLogRecordMinBytes < length) {
    if (!IsPlausibleLogRecordHeader(page + pos) && !ResyncLogRecord(page, length, pos, pos)) return;
    const uint8_t* r = page + pos;
    // A record among the carried bytes began in the previous page.
    const uint64_t offset = pos < kLogPageHeaderBytes + carry ? pageStart - carry + (pos - kLogPageHeaderBytes)
                                                              : pageStart + pos - carry;
    const uint32_t remaining = length - pos;
    const uint64_t recordBytes = uint64_t{LoadLe32(r + kRecClientDataLength)} + kRecDataBase;
    const uint64_t lsn = LoadLe64(r + kRecThisLsn);
    // An item copies every byte to the end of the buffer, not only the record, and is kept only
    // when the record fits in them.
    if (remaining > kLogRecordMinBytes && remaining >= recordBytes && remaining < carry + kLogPageBytes &&
        IsKeptRedoOperation(LoadLe16(r + kRecRedoOp))) {
      LogItem item;
      item.offset = Saturate32(offset);
      item.lsn = lsn;
      item.length = remaining;
      item.bytes = static_cast<uint8_t*>(AllocMem(remaining, kTagLogItem));
      std::memcpy(item.bytes, r, remaining);
      items.push_back(item);
    }
    // Past the last-end record, when the page's last LSN lies beyond it, the rest runs into the
    // next page and is read there from the carry.
    if (lastLsn > lastEndLsn && lsn == lastEndLsn) return;
    // The record's length comes from the page: it must fit what remains, and the walk always moves.
    if (recordBytes > remaining) return;
    pos += static_cast<uint32_t>(std::max<uint64_t>(recordBytes, 8));
  }
}

void ScanRcrdPageWithCarry(uint32_t pageNumber, const uint8_t* page, LogCarry& carry, LogItemList& items) {
  // The carry is stitched in only when shorter than a page. After the scan, when the last record
  // runs past the page and starts at the next-record offset with the last LSN, its tail becomes
  // the carry for the following page.
  if (carry.length > 0 && carry.length < kLogPageBytes) {
    const uint32_t c = carry.length;
    HeapBytes stitched = AllocHeapBytes(2 * kLogPageBytes, kTagLogItem);
    std::memcpy(stitched.get(), page, kLogPageHeaderBytes);
    std::memcpy(stitched.get() + kLogPageHeaderBytes, carry.bytes, c);
    std::memcpy(stitched.get() + kLogPageHeaderBytes + c, page + kLogPageHeaderBytes, kLogPageBytes - kLogPageHeaderBytes);
    carry.length = 0;
    ScanRcrdPage(pageNumber, stitched.get(), c + kLogPageBytes, c, items);
  } else {
    carry.length = 0;
    ScanRcrdPage(pageNumber, page, kLogPageBytes, 0, items);
  }
  const uint64_t lastLsn = LoadLe64(page + kPageLastLsn);
  const uint32_t next = LoadLe16(page + kPageNextRecordOffset);
  if (lastLsn > LoadLe64(page + kPageLastEndLsn) && next >= kLogPageHeaderBytes && next + 8 <= kLogPageBytes &&
      LoadLe64(page + next) == lastLsn) {
    carry.length = kLogPageBytes - next;
    std::memcpy(carry.bytes, page + next, carry.length);
  }
}

void ExtractLogRecords(const uint8_t* buffer, uint64_t byteSize, LogItemList& items) {
  LogCarry carry;
  // Bytes past the last whole page are not read.
  const uint64_t pages = byteSize / kLogPageBytes;
  for (uint64_t p = 0; p < pages; ++p) {
    const uint8_t* page = buffer + p * kLogPageBytes;
    if (std::memcmp(page, "RCRD", 4) != 0) {
      carry.length = 0;  // a record never continues across another kind of page
      continue;
    }
    ScanRcrdPageWithCarry(static_cast<uint32_t>(p), page, carry, items);
  }
}

void SortLogItemsByLsn(LogItemList& items) {
  // Stable, so among records sharing an LSN the first extracted stays; records with LSN 0 and
  // later repeats are freed.
  std::stable_sort(items.begin(), items.end(), [](const LogItem& a, const LogItem& b) { return a.lsn < b.lsn; });
  LogItemList kept;
  kept.reserve(items.size());
  for (LogItem& item : items) {
    if (item.lsn == 0 || (!kept.empty() && kept.back().lsn == item.lsn)) {
      FreeMem(item.bytes);
      continue;
    }
    kept.push_back(item);
  }
  items = std::move(kept);
}

bool SanitiseLogRecord(uint32_t length, uint8_t* record) {
  // Copies too short, too long or shorter than their own record are refused; LSNs above
  // kMaxPlausibleLsn become 0. Example: client length 72 gives recordBytes 120; redo at 40 with 50
  // bytes ends at 90 inside it, but with a 130-byte copy 48 + 90 = 138 lies past it, so the redo
  // length is zeroed.
  if (length < kLogRecordMinBytes || length > kMaxLogRecordCopy) return false;
  const uint64_t recordBytes = uint64_t{LoadLe32(record + kRecClientDataLength)} + kRecDataBase;
  if (length < recordBytes) return false;
  if (LoadLe64(record + kRecThisLsn) > kMaxPlausibleLsn) std::memset(record + kRecThisLsn, 0, 8);
  if (LoadLe64(record + kRecPreviousLsn) > kMaxPlausibleLsn) std::memset(record + kRecPreviousLsn, 0, 8);
  // Redo and undo data lie at 48 + their offset: a part must end inside the record and the copy.
  for (uint32_t field : {kRecRedoOffset, kRecUndoOffset}) {
    const uint64_t offset = LoadLe16(record + field);
    const uint64_t size = LoadLe16(record + field + 2);
    if (offset + size > recordBytes || kRecDataBase + offset + size > length) {
      record[field + 2] = 0;
      record[field + 3] = 0;
    }
  }
  return true;
}

void FilterAndMergeLogItems(LogItemList& items, const LogParseContext& context) {
  // Failing items are freed. An item that continues the last kept bitmap item replaces it, so
  // records crossing several clusters collapse into one with the summed bit count.
  LogItemList kept;
  kept.reserve(items.size());
  for (LogItem& item : items) {
    if (!SanitiseLogRecord(item.length, item.bytes)) {
      FreeMem(item.bytes);
      continue;
    }
    if (!kept.empty() && MergeBitmapItems(kept.back(), item, context)) {
      FreeMem(kept.back().bytes);
      kept.back() = item;
      continue;
    }
    kept.push_back(item);
  }
  items = std::move(kept);
}

void ParseLogRecord(uint32_t length, uint8_t* record, const LogParseContext& context, uint32_t offset,
                    LogDerivedList& out) {
  // Offsets beyond a page are refused too; refused or undecodable records add nothing and free
  // whatever a builder allocated.
  if (length <= kLogRecordMinBytes || length < uint64_t{LoadLe32(record + kRecClientDataLength)} + kRecDataBase ||
      LoadLe16(record + kRecRedoOffset) > kLogPageBytes || LoadLe16(record + kRecUndoOffset) > kLogPageBytes) {
    return;
  }
  LogDerivedRecord d;
  bool made = false;
  switch (LoadLe16(record + kRecRedoOp)) {
    case kLogOpInitializeFileRecordSegment:
      made = LogInitRecordToDerived(record, d);
      break;
    case kLogOpDeallocateFileRecordSegment:
      d.kind = kLogKindFreeRecord;
      d.file.id = MftRecordNumberOf(record, context);
      made = true;
      break;
    case kLogOpUpdateResidentValue:
      made = LogResidentTimesToDerived(record, context, d);
      break;
    case kLogOpUpdateNonresidentValue:
      made = LogUsnRecordToDerived(record, d);
      break;
    case kLogOpUpdateMappingPairs:
      made = LogMappingPairsToDerived(record, context, d);
      break;
    case kLogOpSetNewAttributeSizes:
      made = LogAttributeSizesToDerived(record, context, d);
      break;
    case kLogOpAddIndexEntryRoot:
    case kLogOpAddIndexEntryAllocation:
      made = LogIndexEntryToDerived(RedoData(record), kLogKindIndexAdd, d);
      break;
    case kLogOpDeleteIndexEntryRoot:
    case kLogOpDeleteIndexEntryAllocation:
      made = LogIndexEntryToDerived(UndoData(record), kLogKindIndexDelete, d);
      break;
    case kLogOpSetBitsInNonresidentBitMap:
      made = LogBitmapRangeToDerived(record, context, kLogKindClustersSet, d);
      break;
    case kLogOpClearBitsInNonresidentBitMap:
      made = LogBitmapRangeToDerived(record, context, kLogKindClustersCleared, d);
      break;
    default:
      break;
  }
  if (!made) {
    FreeMem(d.file.name);
    FreeMem(d.file.extra);
    return;
  }
  // attributeOffset is what AppendRunData later uses to place run bytes.
  d.logOffset = offset;
  d.recordNumber = d.file.id;
  d.parent = d.file.parent;
  d.lsn = LoadLe64(record + kRecThisLsn);
  d.previousLsn = LoadLe64(record + kRecPreviousLsn);
  d.attributeOffset = LoadLe16(record + kRecAttributeOffset);
  out.push_back(d);
}

void ReportDepthAnalysisProgress(uint32_t index, uint32_t count) {
  // Example: with 1000 items it reports at indices 266 and 633, showing 26% and 63%.
  if (count == 0 || (count - index) % kProgressStep != 0) return;
  const uint32_t percent = static_cast<uint32_t>(uint64_t{index} * 100 / count);
  SetProgressTexts(GetLangText(u"WaitScanData"), FormatText(u"%s  %d%%", {GetLangText(u"DepthAnalysis"), percent}), u"");
}

void ParseLogItems(LogItemList& items, const LogParseContext& context, LogDerivedList& out) {
  const uint32_t n = static_cast<uint32_t>(items.size());
  for (uint32_t i = 0; i < n; ++i) {
    ReportDepthAnalysisProgress(i, n);
    LogItem& item = items[i];
    if (SanitiseLogRecord(item.length, item.bytes)) ParseLogRecord(item.length, item.bytes, context, item.offset, out);
  }
}

void AssignBitmapRecordNumbers(LogDerivedList& r) {
  const size_t count = r.size();
  // The list is in LSN order. Each cluster-bitmap record after the first and before the last four
  // seeks an owner: the record two or three later that links back to it, else the next one, each
  // only when of an owner kind; a chain of delete, delete, add names the middle record instead.
  // With an owner, the record and the linked bitmap records just before it take its number;
  // without, an MFT bit change just before a matching cluster change lends its number.
  for (size_t i = 1; i + 4 < count; ++i) {
    if (!IsBitmapKind(r[i].kind)) continue;
    bool haveOwner = false;
    uint32_t owner = 0;
    if (r[i + 2].previousLsn == r[i].lsn && IsOwnerKind(r[i + 2].kind)) {
      owner = r[i + 2].recordNumber;
      haveOwner = true;
    } else if (r[i + 3].previousLsn == r[i].lsn && IsOwnerKind(r[i + 3].kind)) {
      owner = r[i + 3].recordNumber;
      haveOwner = true;
    } else if (IsOwnerKind(r[i + 1].kind)) {
      owner = r[i + 1].recordNumber;
      haveOwner = true;
    }
    // A rename pattern: two deletes and an add of one record, each following the one before it.
    if (r[i + 1].recordNumber == r[i + 3].recordNumber && r[i + 1].kind == kLogKindIndexDelete &&
        r[i + 2].kind == kLogKindIndexDelete && r[i + 3].kind == kLogKindIndexAdd &&
        r[i + 1].previousLsn == r[i].lsn && r[i + 2].previousLsn == r[i + 1].lsn &&
        r[i + 3].previousLsn == r[i + 2].lsn) {
      owner = r[i + 2].recordNumber;
      haveOwner = true;
    }
    if (haveOwner) {
      // Walks back from i while records are bitmap kinds and each links to the one after it.
      for (size_t l = i + 1; l-- > 0;) {
        if (!IsBitmapKind(r[l].kind) || (l < i && r[l + 1].previousLsn != r[l].lsn)) break;
        r[l].recordNumber = owner;
        r[l].file.id = owner;
      }
    } else if ((r[i - 1].kind == kLogKindMftBitSet && r[i].kind == kLogKindClustersSet) ||
               (r[i - 1].kind == kLogKindMftBitCleared && r[i].kind == kLogKindClustersCleared)) {
      r[i].recordNumber = r[i - 1].recordNumber;
      r[i].file.id = r[i - 1].recordNumber;
    }
  }
}

void ParseLogFileBuffer(uint64_t byteSize, uint8_t* buffer, uint32_t clusterBytes,
                        const FileExtentList& bitmapExtents, LogDerivedList& out) {
  // Fixups change the buffer in place and are skipped below kLogFileMinBytes.
  if (byteSize >= kLogFileMinBytes) ApplyLogPageFixups(buffer, byteSize);
  LogItemList items;
  ExtractLogRecords(buffer, byteSize, items);
  SortLogItemsByLsn(items);
  LogParseContext context;
  InitLogParseContext(context, clusterBytes, bitmapExtents);
  FilterAndMergeLogItems(items, context);
  ParseLogItems(items, context, out);
  AssignBitmapRecordNumbers(out);
  FreeLogParseContext(context);
  FreeLogItems(items);
}

// ---- The volume ----

bool ReadLogFileData(const VolumeRecord& volume, uint64_t& byteSize, uint8_t*& buffer) {
  // Outputs are cleared first, so failure leaves null and 0. Record 2 must be named $LogFile and
  // lie within the size bounds; on success the caller frees the buffer.
  buffer = nullptr;
  byteSize = 0;
  if (volume.nextId <= 2) return false;
  const FileRecord* log = FindFileRecord(volume, 2);
  if (!log || RecordName(*log) != u"$LogFile" || log->size < kLogFileMinBytes || log->size > kLogFileMaxBytes) {
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(log->size);
  // Written from the start, read page by page: a large table like the record buckets.
  auto* block = static_cast<uint8_t*>(AllocMemHugePages(size + kLogPageBytes, kTagLogBuffer));
  if (!ReadNtfsFileData(block, *log, &NoStop, volume, size)) {
    FreeMem(block);
    return false;
  }
  buffer = block;
  byteSize = size;
  return true;
}

bool GetVolumeBitmapExtents(const VolumeRecord& volume, FileExtentList& out) {
  const FileRecord* bitmap = FindFileRecord(volume, kMftRecordBitmap);
  if (!bitmap || RecordName(*bitmap) != u"$Bitmap") return false;
  if (!GetFileExtents(out, volume, kMftRecordBitmap)) return false;
  for (FileExtent& e : out) {
    // Made relative to the volume's start so IsVolumeBitmapTarget can compare with LCN x spc; an
    // extent at or before the start stays as it is.
    if (e.startSector > volume.startSector) e.startSector -= volume.startSector;
  }
  return true;
}

bool ReadLogFileRecords(const VolumeRecord& volume, LogDerivedList& out) {
  uint64_t size = 0;
  uint8_t* buffer = nullptr;
  if (!ReadLogFileData(volume, size, buffer)) return false;
  FileExtentList bitmap;
  if (!GetVolumeBitmapExtents(volume, bitmap)) {
    FreeMem(buffer);
    return false;
  }
  // The buffer is freed whatever the parse gives; true only when at least one derived record came
  // out.
  const uint64_t clusterBytes = NtfsSectorsPerCluster(volume.bootSector) * kSectorSize;
  ParseLogFileBuffer(size, buffer, Saturate32(clusterBytes), bitmap, out);
  FreeMem(buffer);
  return !out.empty();
}

void LogFileDepthAnalysis(VolumeRecord& volume) {
  // The list is freed and its capacity released whether or not anything was read.
  if (GetBaseCfg(u"NoParseLsn") == u"1") return;
  LogDerivedList list;
  if (ReadLogFileRecords(volume, list)) ApplyLogFileAnalysis(list, volume);
  FreeLogDerivedRecords(list);
  list.shrink_to_fit();
}
