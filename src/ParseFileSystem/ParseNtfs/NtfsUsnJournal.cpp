/*
 * Reads the NTFS change journal from disk and turns its deletions into records that sit alongside
 * the log's. ReadJournalPieces finds the record named "$UsnJrnl", maps its $J run list to sector
 * pieces, and passes each allocated piece to a callback in buffer-sized chunks, the last run
 * first. WalkUsnJournalChunk steps through each chunk one page-bounded record at a time.
 * ParseUsnJournalChunk keeps version 2 file-delete records as UsnDeleteItems that own their names.
 * SortUsnItems, FlagUsnDirectories and MergeUsnItemsIntoLog then order them, mark likely folders
 * and slot them into the log-derived list before the log's own USN records.
 */
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "DiskAccess/HeapBytes.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"

namespace {

constexpr uint16_t kTagUsnBuffer = 143;
constexpr uint16_t kTagUsnName = 204;

// USN_RECORD_V2 (published layout).
constexpr uint32_t kUsnRecordLength = 0;
constexpr uint32_t kUsnMajorVersion = 4;
constexpr uint32_t kUsnReason = 40;
constexpr uint32_t kUsnNameOffset = 58;
constexpr uint32_t kUsnV2Header = 62;
constexpr uint32_t kUsnMaxRecord = 580;
// USN_RECORD_V3 and V4: 128-bit references at 8 and 24, USN at 40; V3 reason at 56, name length
// and offset at 72 and 74; V4 reason at 48.
constexpr uint32_t kUsnV3Usn = 40;
constexpr uint32_t kUsnV3Reason = 56;
constexpr uint32_t kUsnV3NameLength = 72;
constexpr uint32_t kUsnV3NameOffset = 74;
constexpr uint32_t kUsnV4Reason = 48;
constexpr uint32_t kUsnV4MinRecord = 64;

constexpr uint64_t kJournalPage = 4096;
// SortUsnItems keeps at most this many items and frees the names of the rest.
constexpr uint32_t kMaxSortedItems = 4493897;

// The low 32 bits name an MFT record; the high 32 bits hold the record number's top 16 bits
// (zero here) and a small sequence number.
bool IsPlausibleFileReference(uint64_t reference) {
  const uint32_t low = static_cast<uint32_t>(reference);
  const uint32_t high = static_cast<uint32_t>(reference >> 32);
  // The sequence number sits in bits 48 and up, so it may be at most 0x20. Example: record 0x123
  // with sequence 3 gives high 0x30000 and passes; sequence 0x21 gives high 0x210000 and fails.
  return low <= 0x800000 && high <= 0x200000 && (high & 0xFFFF) == 0;
}

// This always moves forward, even from a page boundary: 4096 and 4100 both give 8192.
uint64_t NextPage(uint64_t streamOffset) { return (streamOffset / kJournalPage + 1) * kJournalPage; }

// A version 3 or 4 record that stays inside its page: stepped over by its length.
bool SkipNewerRecord(const uint8_t* r, uint64_t inPage, uint64_t available, UsnRecordView& view) {
  const uint32_t length = LoadLe32(r + kUsnRecordLength);
  const uint16_t major = LoadLe16(r + kUsnMajorVersion);
  // The length must be a multiple of 8 and at least 64, and must fit both the bytes left in the
  // chunk and the rest of the page. This guarantees that the caller's step moves forward.
  if ((major != 3 && major != 4) || length < kUsnV4MinRecord || length % 8 != 0 || length > available ||
      length > kJournalPage - inPage) {
    return false;
  }
  view.majorVersion = major;
  view.fileReference = LoadLe64(r + kUsnFileRef);
  view.parentReference = LoadLe64(r + 24);
  view.usn = LoadLe64(r + kUsnV3Usn);
  if (major == 4) {
    view.reason = LoadLe32(r + kUsnV4Reason);
    return true;
  }
  // A version 3 record needs its name length and name offset fields (bytes 72 to 75) inside the
  // record.
  if (length < kUsnV3NameOffset + 2) return false;
  view.reason = LoadLe32(r + kUsnV3Reason);
  const uint32_t nameBytes = LoadLe16(r + kUsnV3NameLength);
  const uint32_t nameOffset = LoadLe16(r + kUsnV3NameOffset);
  // A name that would run past the record's end is not set here.
  if (nameOffset <= length && nameBytes <= length - nameOffset) {
    view.name = r + nameOffset;
    view.nameUnits = nameBytes / 2;
  }
  return true;
}

// The $J stream of the journal's MFT record: its data size and its run list as extents.
struct JournalStream {
  uint64_t dataSize = 0;
  uint64_t clusterBytes = 0;
  FileExtentList extents;  // sectors absolute; clusterCount per run
};

bool FindJournalStream(const DiskHandle& handle, const VolumeRecord& volume, uint32_t number, JournalStream& out) {
  FileExtentList mft;
  uint64_t lba = 0;
  const uint32_t recordBytes = VolumeMftRecordBytes(volume);
  uint8_t record[kMftRecordMaxBytes];
  if (!GetMftExtents(handle, volume, mft) || !MftRecordLbaInExtents(mft, number, lba, recordBytes) ||
      !ReadOneMftRecord(handle, lba, record, recordBytes)) {
    return false;
  }
  MftAttribute attr;
  uint32_t from = 0;
  // The guard caps the number of attributes visited, so a FindAttribute that does not move forward
  // cannot loop forever.
  for (uint32_t guard = 0; guard < recordBytes / 16 && FindAttribute(record, recordBytes, from, kAttrData, attr);
       ++guard) {
    from = attr.offset + attr.length;
    // Only a two-character, non-resident $DATA attribute can be the $J stream.
    if (attr.nameLength != 2 || !attr.nonResident || attr.length < 0x40) continue;
    const uint8_t* a = record + attr.offset;
    const uint32_t nameOffset = LoadLe16(a + 0x0A);
    // The name must lie inside the attribute, with room for its two UTF-16 units.
    if (nameOffset > attr.length || attr.length - nameOffset < 4) continue;
    if (LoadLe16(a + nameOffset) != u'$' || LoadLe16(a + nameOffset + 2) != u'J') continue;
    // Only the first piece of the stream (starting VCN 0) is described by this record.
    if (LoadLe64(a + 0x10) != 0) return false;
    uint32_t runsOffset = 0;
    uint32_t runsLength = 0;
    if (!NonResidentRuns(record, attr, runsOffset, runsLength)) return false;
    if (!RunsToExtents(runsLength, out.extents, record + runsOffset)) return false;
    ExtentsToSectors(out.extents, volume);
    // Offset 0x30 of a non-resident attribute header is the stream's real data size, which is
    // smaller than the allocated size.
    out.dataSize = LoadLe64(a + 0x30);
    // A boot sector that reports zero sectors per cluster makes the lookup fail.
    out.clusterBytes = NtfsSectorsPerCluster(volume.bootSector) * kSectorSize;
    return out.clusterBytes != 0;
  }
  return false;
}

// The first present record named exactly "$UsnJrnl".
bool FindJournalRecord(const VolumeRecord& volume, uint32_t& number) {
  // Ids run from 1 below nextId; the first record with a matching name wins.
  for (uint32_t id = 1; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (r && RecordName(*r) == u"$UsnJrnl") {
      number = id;
      return true;
    }
  }
  return false;
}

// Reads the allocated runs of $J, the last run first, and hands each piece (at most 64 MiB, with
// its stream offset) to `parse`. Holes are never read. False without a journal of more than 1024
// bytes.
bool ReadJournalPieces(const VolumeRecord& volume,
                       const std::function<void(const uint8_t*, uint64_t, uint64_t)>& parse) {
  uint32_t number = 0;
  if (!FindJournalRecord(volume, number)) return false;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(volume, handle.Get())) return false;
  JournalStream stream;
  if (!FindJournalStream(handle.Get(), volume, number, stream) || stream.dataSize <= 1024) return false;

  struct Piece {
    uint64_t streamOffset;
    uint64_t startSector;
    uint64_t bytes;
  };
  std::vector<Piece> pieces;
  uint64_t vcnBytes = 0;
  uint64_t largest = 0;
  for (const FileExtent& e : stream.extents) {
    // This stops before vcnBytes or the run's byte count could overflow, so later runs are
    // dropped.
    if (e.clusterCount > (UINT64_MAX - vcnBytes) / stream.clusterBytes) break;
    const uint64_t runBytes = e.clusterCount * stream.clusterBytes;
    // Sparse runs and runs past the data size are skipped, and the tail run is trimmed. Example:
    // 10 clusters of 4096 bytes at offset 0 with a data size of 30000 give a 30000-byte piece.
    if (!e.sparse && vcnBytes < stream.dataSize) {
      const uint64_t bytes = std::min(runBytes, stream.dataSize - vcnBytes);
      pieces.push_back({vcnBytes, e.startSector, bytes});
      largest = std::max(largest, bytes);
    }
    vcnBytes += runBytes;
  }
  if (pieces.empty()) return false;
  // The buffer is the largest piece rounded up to whole sectors and capped at kUsnChunkBytes; a
  // largest piece of 30000 bytes gives 30208. Since bufferBytes is a multiple of 512, each `done`
  // starts on a sector.
  const uint32_t bufferBytes = static_cast<uint32_t>(std::min<uint64_t>(kUsnChunkBytes, (largest + 511) & ~uint64_t{511}));
  HeapBytes buffer = AllocHeapBytes(bufferBytes, kTagUsnBuffer);
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
    for (uint64_t done = 0; done < p->bytes; done += bufferBytes) {
      const uint64_t n = std::min<uint64_t>(bufferBytes, p->bytes - done);
      // The read rounds up to whole sectors (30000 bytes read 59 sectors), but the callback is
      // told only n bytes.
      const uint64_t sectors = (n + kSectorSize - 1) / kSectorSize;
      if (p->startSector > UINT64_MAX - done / kSectorSize) break;
      // An unreadable piece is passed over; the rest of the journal still counts.
      if (!ReadSectors(handle.Get(), buffer.get(), p->startSector + done / kSectorSize, static_cast<uint32_t>(sectors)))
        continue;
      parse(buffer.get(), n, p->streamOffset + done);
    }
  }
  return true;
}

}  // namespace

void FreeUsnItems(UsnItemList& items) {
  for (UsnDeleteItem& item : items) FreeMem(item.name);
  items.clear();
}

void WalkUsnJournalChunk(const uint8_t* data, uint64_t length, uint64_t baseOffset,
                         const std::function<void(const UsnRecordView&)>& visit) {
  uint64_t a = 0;
  // At least one full version 2 header (62 bytes) must remain before a record is tried.
  while (a < length && length - a > kUsnV2Header) {
    const uint64_t inPage = (baseOffset + a) % kJournalPage;
    // A header that would cross the page end is skipped to the next page. Example: at in-page
    // offset 4050, 4050 + 62 exceeds 4096, so a grows by 46.
    if (inPage + kUsnV2Header > kJournalPage) {
      a += kJournalPage - inPage;
      continue;
    }
    const uint8_t* r = data + a;
    const uint32_t recordLength = LoadLe32(r + kUsnRecordLength);
    const uint32_t nameBytes = LoadLe16(r + kUsnNameLength);
    const uint16_t major = LoadLe16(r + kUsnMajorVersion);
    UsnRecordView view;
    view.offset = baseOffset + a;
    // Besides the layout checks, recordLength is at least 60 here, so each accepted record moves a
    // forward.
    if (major == 2 && recordLength >= nameBytes + kUsnName && recordLength <= kUsnMaxRecord &&
        (nameBytes & ~1u) <= kUsnMaxNameBytes && LoadLe16(r + kUsnNameOffset) == kUsnName &&
        recordLength <= length - a && IsPlausibleFileReference(LoadLe64(r + kUsnFileRef)) &&
        IsPlausibleFileReference(LoadLe64(r + kUsnParentRef))) {
      view.majorVersion = 2;
      view.fileReference = LoadLe64(r + kUsnFileRef);
      view.parentReference = LoadLe64(r + kUsnParentRef);
      view.usn = LoadLe64(r + kUsnUsn);
      view.reason = LoadLe32(r + kUsnReason);
      view.name = r + kUsnName;
      view.nameUnits = nameBytes / 2;
      visit(view);
      a += recordLength;
      continue;
    }
    if (SkipNewerRecord(r, inPage, length - a, view)) {
      visit(view);
      a += LoadLe32(r + kUsnRecordLength);
      continue;
    }
    // Damage or the zeros after the page's last record: go on at the next page.
    a = NextPage(baseOffset + a) - baseOffset;
  }
}

// Returns true only when this chunk added at least one item.
bool ParseUsnJournalChunk(const uint8_t* data, uint64_t length, UsnItemList& items, uint64_t baseOffset) {
  const size_t before = items.size();
  WalkUsnJournalChunk(data, length, baseOffset, [&](const UsnRecordView& v) {
    // Only version 2 records with the delete reason become items.
    if (v.majorVersion != 2 || !(v.reason & kUsnReasonFileDelete)) return;
    std::vector<char16_t> units(v.nameUnits);
    for (uint32_t i = 0; i < v.nameUnits; ++i) units[i] = static_cast<char16_t>(LoadLe16(v.name + 2 * i));
    UsnDeleteItem item;
    // A record whose name cannot be copied is dropped.
    if (!CopyNameSanitized(units.data(), v.nameUnits, item.name)) return;
    // The low 32 bits of each reference are the record number.
    item.recordNumber = static_cast<uint32_t>(v.fileReference);
    item.parent = static_cast<uint32_t>(v.parentReference);
    item.usn = v.usn;
    items.push_back(item);
  });
  return items.size() > before;
}

bool ReadUsnJournal(const VolumeRecord& volume, UsnItemList& items) {
  // The result of ReadJournalPieces is ignored; success means that some item was found.
  ReadJournalPieces(volume, [&](const uint8_t* data, uint64_t length, uint64_t offset) {
    // Reads shorter than one journal page carry nothing usable.
    if (length >= kJournalPage) ParseUsnJournalChunk(data, length, items, offset);
  });
  return !items.empty();
}

// This returns the read's success, which can be true even when no record was visited.
bool ReadUsnJournalRecords(const VolumeRecord& volume, const std::function<void(const UsnRecordView&)>& visit) {
  return ReadJournalPieces(volume, [&](const uint8_t* data, uint64_t length, uint64_t offset) {
    WalkUsnJournalChunk(data, length, offset, visit);
  });
}

void SortUsnItems(UsnItemList& items) {
  if (items.size() > kMaxSortedItems) {
    for (size_t i = kMaxSortedItems; i < items.size(); ++i) FreeMem(items[i].name);
    items.resize(kMaxSortedItems);
  }
  // The stable sort keeps the read order among equal USNs, so the loop below keeps the first of
  // each USN.
  std::stable_sort(items.begin(), items.end(), [](const UsnDeleteItem& a, const UsnDeleteItem& b) { return a.usn < b.usn; });
  UsnItemList kept;
  kept.reserve(items.size());
  for (UsnDeleteItem& item : items) {
    // Since the list is sorted, this drops every repeated USN and frees that item's name.
    if (!kept.empty() && item.usn <= kept.back().usn) {
      FreeMem(item.name);
      continue;
    }
    kept.push_back(item);
  }
  items = std::move(kept);
}

// Items are taken in order. Each item's parent joins the set, and an item whose record number was
// already seen as a parent is a folder and leaves the set; otherwise a name without a dot marks a
// folder. Because the parent is inserted first, an item that is its own parent is also flagged.
void FlagUsnDirectories(UsnItemList& items) {
  std::unordered_set<uint32_t> parents;
  for (UsnDeleteItem& item : items) {
    parents.insert(item.parent);
    if (parents.erase(item.recordNumber)) {
      item.directory = 1;
    } else {
      const std::u16string_view name = item.name ? std::u16string_view(item.name) : std::u16string_view();
      item.directory = name.find(u'.') == std::u16string_view::npos ? 1 : 0;
    }
  }
}

void MergeUsnItemsIntoLog(UsnItemList& items, LogDerivedList& list) {
  FlagUsnDirectories(items);
  LogDerivedList merged;
  merged.reserve(list.size() + items.size());
  size_t cursor = 0;
  for (LogDerivedRecord& e : list) {
    // Each of the log's USN records takes the unconsumed journal items whose USN is at or below
    // its own; items after the last such record are never merged.
    if (e.kind == kLogKindUsnRecord && cursor < items.size() && items[cursor].usn <= e.usn) {
      size_t end = cursor;
      while (end < items.size() && items[end].usn <= e.usn) ++end;
      const uint64_t m = end - cursor - 1;
      // The group's items get the LSNs just below the log record's, in order: with 3 items (m = 2)
      // and an lsn of 100, they get 97, 98 and 99. When the lsn is not above m, the group yields
      // nothing.
      if (e.lsn > m) {
        for (size_t p = 0; cursor + p < end; ++p) {
          const UsnDeleteItem& item = items[cursor + p];
          // An item with the log record's own USN is skipped but still uses its LSN slot.
          if (item.usn >= e.usn) continue;
          LogDerivedRecord j;
          j.kind = kLogKindJournalDelete;
          j.recordNumber = j.file.id = item.recordNumber;
          j.parent = j.file.parent = item.parent;
          j.usn = item.usn;
          j.lsn = e.lsn - m - 1 + p;
          SetRecordKind(j.file, item.directory ? kKindDeletedFolder : kKindDeletedFile);
          if (item.name) j.file.name = CopyNameToHeap(item.name, kTagUsnName);
          merged.push_back(j);
        }
      }
      // The cursor moves past the group whether or not any record was added, so no item is used
      // twice.
      cursor = end;
    }
    merged.push_back(e);
  }
  list = std::move(merged);
}
