/*
 * Turns carved scan hits into file records of the found-file store's carved-file volume, and packs
 * the metadata texts that name them. A file's texts live in a CarveFileInfo block, which
 * ReadDocumentInfo builds through the per-type document readers. BuildCarvedName joins those texts
 * with the hex start and extension, and AddCarvedRecord files the record under its type folder.
 * ShowBlockHits, ShowCompletedItem and ShowRemainingHits choose which table hits are shown during
 * and after a scan, marking each table copy as shown so that no hit is listed twice. The document
 * readers sit in a 256-slot atomic table that start-up fills and worker threads read.
 */
#include "Carve/Scan/CarvedRecords.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"

namespace {

// Cap in UTF-8 bytes on a whole carved name, hex start and extension included; BuildCarvedName
// trims only the metadata part to meet it.
constexpr size_t kMaxNameUtf8 = 255;

// Installed once at start-up by the document formats, read by the handler and preview threads.
std::array<std::atomic<DocumentReader>, 256> g_documentReaders{};

std::u16string_view UpToNul(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

std::u16string_view TrimLeadingBlanks(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  return text;
}

// Cut to at most `units` units, never between the two units of a surrogate pair.
std::u16string_view CutUnits(std::u16string_view text, size_t units) {
  if (text.size() <= units) return text;
  // A high surrogate at the cut would lose its low half, so it goes too. For example, cutting 40
  // units to 31 when unit 30 is a high surrogate keeps 30 units.
  if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
  return text.substr(0, units);
}

void PutText(char16_t* slot, size_t capacity, std::u16string_view text) {
  // One unit is held back for the terminator, so a 32-unit slot takes at most 31 units of text.
  text = CutUnits(text, capacity - 1);
  std::copy(text.begin(), text.end(), slot);
  slot[text.size()] = 0;
}

std::u16string_view SlotText(const char16_t* slot, size_t capacity) {
  return UpToNul(std::u16string_view(slot, capacity));
}

void StoreText(uint8_t* out, const char16_t* slot, size_t capacity) {
  // All capacity units are written, those after the terminator too, low byte first. A 32-unit slot
  // fills 64 bytes and a 64-unit slot 128, which places the texts at 0, 64, 128 and 256, for 280
  // bytes in all.
  for (size_t i = 0; i < capacity; ++i) {
    out[2 * i] = static_cast<uint8_t>(slot[i]);
    out[2 * i + 1] = static_cast<uint8_t>(slot[i] >> 8);
  }
}

void LoadText(const uint8_t* in, char16_t* slot, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i) slot[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  // The last unit is forced to zero, so file bytes without a terminator still give a terminated
  // text.
  slot[capacity - 1] = 0;
}

bool HasInfoName(uint32_t type) {
  return type == kTypeDoc || type == kTypeDocx || type == kTypeXlsx || type == kTypeXls || type == kTypePptx ||
         type == kTypePpt || type == kTypeMp3 || IsPhotoType(type);
}

// The bytes a unit takes in UTF-8: 'A' takes 1, U+00E9 takes 2, U+4E2D takes 3. A surrogate unit
// counts 3 on its own.
size_t Utf8Length(char16_t c) { return c < 0x80 ? 1 : (c < 0x800 ? 2 : 3); }

// The type folder a carved record goes under.
uint32_t CarvedParentFolder(uint32_t type) {
  if (type == kTypeDoc || type == kTypeDocx) return kTypeFolderWord;
  if (type == kTypeXlsx || type == kTypeXls) return kTypeFolderExcel;
  if (type == kTypePptx || type == kTypePpt) return kTypeFolderPowerPoint;
  return type;
}

// Whether the catalogue knows the type (spare ids have no folder and no real extension).
bool IsCatalogueType(uint32_t type) {
  std::u16string name;
  // A failed lookup and the catalogue's placeholder name "***" both count as unknown.
  return GetTypeName(type, name) && name != u"***";
}

bool ShowAllTypes() { return GetSoftCfg(u"ShowAllFile") == u"1"; }

}  // namespace

CarvedFileInfoBytes WriteCarvedFileInfo(const CarvedFileInfo& info) {
  CarvedFileInfoBytes out{};
  StoreText(out.data(), info.t1, 32);
  StoreText(out.data() + 64, info.t2, 32);
  StoreText(out.data() + 128, info.t3, 64);
  StoreText(out.data() + 256, info.t4, 12);
  return out;
}

CarvedFileInfo* ReadCarvedFileInfo(const uint8_t* bytes, size_t size) {
  // Fewer than 280 bytes cannot hold all four texts, so nothing is allocated. The block returned
  // otherwise belongs to the caller.
  if (!bytes || size < kCarvedFileInfoFileSize) return nullptr;
  auto* info = static_cast<CarvedFileInfo*>(AllocMem(sizeof(CarvedFileInfo), kTagCarvedFileInfo));
  LoadText(bytes, info->t1, 32);
  LoadText(bytes + 64, info->t2, 32);
  LoadText(bytes + 128, info->t3, 64);
  LoadText(bytes + 256, info->t4, 12);
  return info;
}

CarvedFileInfo* MakeCarvedFileInfo(std::u16string_view t1, std::u16string_view t2, std::u16string_view t3,
                                   std::u16string_view t4) {
  t1 = TrimLeadingBlanks(UpToNul(t1));
  t2 = TrimLeadingBlanks(UpToNul(t2));
  t3 = TrimLeadingBlanks(UpToNul(t3));
  t4 = TrimLeadingBlanks(UpToNul(t4));
  // When all four texts are empty after trimming, there is no block at all; AttachDocumentInfo
  // then stores null as the item's extra.
  if (t1.empty() && t2.empty() && t3.empty() && t4.empty()) return nullptr;
  // T2's text is copied into T1 but also stays in T2's own slot.
  if (t1.empty()) t1 = t2;
  auto* info = static_cast<CarvedFileInfo*>(AllocMem(sizeof(CarvedFileInfo), kTagCarvedFileInfo));
  PutText(info->t1, 32, t1);
  PutText(info->t2, 32, t2);
  PutText(info->t3, 64, t3);
  // The date is cut to 10 units first, and PutText's 11-unit capacity then leaves room for its
  // terminator.
  PutText(info->t4, 11, CutUnits(t4, 10));
  return info;
}

bool BuildCarvedName(uint32_t type, std::u16string& out, uint64_t start, const CarvedFileInfo* info) {
  if (type == kTypeExe) return false;
  char hex[20];
  // Lowercase hex of the start followed by a dot: start 6699 gives "1a2b.". Sixteen digits, the
  // dot and the NUL fit in 20 bytes.
  std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(start));
  std::u16string base(hex, hex + std::strlen(hex));
  std::u16string extension;
  if (!GetTypeName(type, extension) || extension == u"***") {
    // Spare ids (other RIFF forms among them) have no extension of their own.
    extension = type == kTypeRiff ? u"riff" : u"bin";
  }
  base += extension;
  // Types without metadata names, and hits without info, keep just the tail, for example
  // "1a2b.jpg".
  if (!HasInfoName(type) || !info) {
    out = base;
    return true;
  }
  std::u16string name;
  // The order is T1, T2, T4, T3, and each non-empty part gets its own "__". A document named
  // through ReadDocumentInfo thus reads "person__date__words__1a2b.<ext>".
  for (std::u16string_view part : {SlotText(info->t1, 32), SlotText(info->t2, 32), SlotText(info->t4, 12),
                                   TrimLeadingBlanks(SlotText(info->t3, 64))}) {
    if (part.empty()) continue;
    name += part;
    name += u"__";
  }
  for (char16_t& c : name) {
    if (!IsLegalFileNameChar(c)) c = u'_';
  }
  // Every unit is now ASCII or a CJK ideograph; the tail is ASCII.
  size_t bytes = base.size();
  size_t keep = 0;
  while (keep < name.size() && bytes + Utf8Length(name[keep]) <= kMaxNameUtf8) bytes += Utf8Length(name[keep++]);
  name.resize(keep);
  out = name + base;
  return true;
}

std::u16string CleanNameText(std::u16string_view text) {
  // Only the units before any NUL are looked at, and at most the first 128 of them, however long
  // the text is.
  text = UpToNul(text).substr(0, std::min<size_t>(UpToNul(text).size(), 128));
  std::u16string out;
  for (char16_t c : text) {
    if (out.size() >= 48) break;
    // A blank right after a blank is dropped, so runs shrink to one blank; a single leading blank
    // is still kept.
    if (c == u' ' && !out.empty() && out.back() == u' ') continue;
    out += (c == u' ' || IsLegalFileNameChar(c)) ? c : u'_';
  }
  return out;
}

void AddCarvedRecord(VolumeRecord& volume, uint32_t type, uint64_t start, uint64_t size, void* info,
                     uint16_t marks) {
  if (type == kTypeMov) {
    // Consecutive MOV hits with the same start give one record. The last MOV start is shared
    // through an atomic, and a MOV with another start replaces it.
    if (start == LastCarvedMovStart.load()) return;
    LastCarvedMovStart.store(start);
  }
  std::u16string name;
  // Only exe fails here, so exe hits never become records.
  if (!BuildCarvedName(type, name, start, static_cast<const CarvedFileInfo*>(info))) return;
  FileRecord record;
  record.typeId = static_cast<uint8_t>(type);
  SetRecordKind(record, kKindExistingFile);
  record.location = start;
  record.size = size;
  // A deep scan may carve millions of files: their names go into the volume's pool.
  record.name = volume.namePool.Add(name);
  // Of the caller's marks, only kFlagPlaceGuessed is kept. The pooled-name flag records that the
  // name lives in the volume's pool.
  record.flags = static_cast<uint16_t>(record.flags | kFlagPooledName | (marks & kFlagPlaceGuessed));
  uint32_t parent = CarvedParentFolder(type);
  // Office types share one folder per application; every other catalogue type is filed under a
  // folder whose id is its own type id.
  if (IsCatalogueType(parent)) {
    EnsureTypeFolder(volume, parent);
  } else {
    // A type the catalogue does not list goes to the folder of other files.
    parent = kCategoryOther;
    if (!FindFileRecord(volume, parent)) {
      std::vector<FileCategoryRecord> categories;
      GetFileCategories(categories, 1);
      // The folder takes its name from the category list when the list has an entry at that index;
      // otherwise it is named "Other".
      AddFolderRecord(kRootFolderId, parent, categories.size() > parent ? categories[parent].name : u"Other",
                      true, kKindExistingFolder, volume);
    }
  }
  record.parent = parent;
  // A refused record's name stays in the pool until the volume goes.
  AddRecord(volume, record, true);
}

uint16_t CarvedRecordMarks(const ScanHit& hit) { return hit.unsure || hit.cut ? kFlagPlaceGuessed : 0; }

void AddCarvedRecordsFromHits(const std::vector<ScanHit>& hits, VolumeRecord& volume) {
  for (const ScanHit& hit : hits) {
    // Hits still waiting for data, and hits whose carve failed, have no file to list.
    if (!IsFileHitType(hit.type) || hit.subCode == kCarveNeedsData || hit.subCode == kCarveFailed) continue;
    AddCarvedRecord(volume, hit.type, hit.start, hit.size, hit.extra, CarvedRecordMarks(hit));
  }
}

bool FilterEnabledHits(const std::vector<ScanHit>& hits, std::vector<ScanHit>& out) {
  out.clear();
  const TypeEditionFacts facts = ReadTypeEditionFacts();
  for (const ScanHit& hit : hits) {
    if (IsTypeEnabledFor(hit.type, facts)) out.push_back(hit);
  }
  return !out.empty();
}

void AddCarvedFilesFromHits(const std::vector<ScanHit>& hits, FoundFileStore& store) {
  std::vector<ScanHit> enabled;
  const std::vector<ScanHit>* chosen = &hits;
  // chosen points at either the caller's list or the filtered copy, and that copy must outlive the
  // edit call below.
  if (!ShowAllTypes()) {
    FilterEnabledHits(hits, enabled);
    chosen = &enabled;
  }
  EditCarvedVolume(
      store, [&](VolumeRecord& carved) { AddCarvedRecordsFromHits(*chosen, carved); }, CarvedNotice::kWhenGrown);
}

void InstallCarvedRecordAdder() {
  SetCarvedRecordAdder(
      [](uint32_t type, VolumeRecord& volume, uint64_t start, uint64_t size, void* extra, uint16_t marks) {
        AddCarvedRecord(volume, type, start, size, extra, marks);
      });
}

void ShowBlockHits(const ScanHitList& hits, uint64_t chunkStart) {
  FoundFileStore* store = GetScanStore();
  if (hits.empty() || !store) return;
  const VolumeRecord volume = ScannedDevice();
  // The sum saturates: a volume whose start plus count would wrap ends at UINT64_MAX.
  const uint64_t volumeEnd = volume.startSector > UINT64_MAX - volume.sectorCount
                                 ? UINT64_MAX
                                 : volume.startSector + volume.sectorCount;
  std::vector<ScanHit> shown;
  shown.reserve(hits.size() + 2);
  ScanHit neighbour;
  const uint64_t bucket = chunkStart / kChunkSectors;
  // The previous neighbour is sought only when bucket - 1 cannot wrap and the chunk starts past
  // the volume start. If that hit was held back by the previous block's pop_back, it gets sized
  // against this block's first hit and shown now.
  if (chunkStart >= kChunkSectors && chunkStart > volume.startSector && FindLastHitBefore(neighbour, bucket - 1) &&
      neighbour.start >= volume.startSector) {
    shown.push_back(neighbour);
  }
  // The block's own hits as the table holds them now (with their shown marks).
  for (const ScanHit& hit : hits) {
    const ScanHit* held = FindTableHit(hit.start, hit.type);
    shown.push_back(held ? *held : hit);
  }
  // This check keeps the sum from overflowing, and the next neighbour is sought only while the
  // chunk's end lies inside the volume.
  if (chunkStart <= UINT64_MAX - kChunkSectors && chunkStart + kChunkSectors < volumeEnd &&
      FindFirstHitFrom(bucket + 1, neighbour) && neighbour.start >= volume.startSector) {
    shown.push_back(neighbour);
  }
  // Files of a parsed file system are listed there already.
  for (ScanHit& hit : shown) {
    // Retyped hits keep their place in the list but, no longer being file hits, are never shown.
    if (IsFileHitType(hit.type) && IsKnownStart(hit.start)) hit.type = kHitTypeNone;
  }
  FillMissingHitSizes(shown, volume);
  // The last entry is dropped after sizing. It is either the next neighbour, shown with its own
  // block, or, when there is none, this block's last hit, whose size waits on a hit not yet found.
  // hits is non-empty here, so shown is too.
  shown.pop_back();
  std::vector<ScanHit> fresh;
  for (const ScanHit& hit : shown) {
    if (hit.shown || !IsFileHitType(hit.type) || hit.subCode == kCarveNeedsData || hit.subCode == kCarveFailed)
      continue;
    fresh.push_back(hit);
    // The table copy is marked, so this hit is skipped when it turns up again as a neighbour or in
    // ShowRemainingHits.
    if (ScanHit* held = FindTableHit(hit.start, hit.type)) held->shown = true;
  }
  if (!fresh.empty()) AddCarvedFilesFromHits(fresh, *store);
}

void CollectSizedHits(const VolumeRecord& volume, ScanHitList& out) {
  out.clear();
  const uint64_t end = volume.startSector > UINT64_MAX - volume.sectorCount ? UINT64_MAX
                                                                             : volume.startSector + volume.sectorCount;
  // Filtered in place: the table may hold millions of hits, and a second copy of them all would
  // come on top of the scan's peak.
  CollectHits(out, false, false);
  // Only hits starting in [startSector, end) stay. A volume at sector 2048 with 1000 sectors keeps
  // starts 2048 to 3047.
  std::erase_if(out, [&](const ScanHit& hit) { return hit.start < volume.startSector || hit.start >= end; });
  FillMissingHitSizes(out, volume);
  // The last file hit has no following hit for the gap rule, so SizeHitByGap sizes it against the
  // volume end.
  if (!out.empty() && IsFileHitType(out.back().type) && out.back().size == 0) {
    SizeHitByGap(out, out.size() - 1, volume);
  }
}

void ShowRemainingHits(const VolumeRecord& volume) {
  FoundFileStore* store = GetScanStore();
  if (!store) return;
  ScanHitList sized;
  CollectSizedHits(volume, sized);
  ScanHitList fresh;
  for (const ScanHit& hit : sized) {
    // Unlike ShowBlockHits, hits with known starts are skipped here directly, because sizing is
    // already done.
    if (hit.shown || !IsFileHitType(hit.type) || hit.subCode == kCarveNeedsData || hit.subCode == kCarveFailed ||
        IsKnownStart(hit.start))
      continue;
    fresh.push_back(hit);
    if (ScanHit* held = FindTableHit(hit.start, hit.type)) held->shown = true;
  }
  if (!fresh.empty()) AddCarvedFilesFromHits(fresh, *store);
}

void ShowCompletedItem(const CarveItem& item) {
  FoundFileStore* store = GetScanStore();
  if (item.result != kCarveSizeKnown || !store || !IsFileHitType(item.type)) return;
  if (!ShowAllTypes() && !IsTypeEnabled(item.type)) return;
  // The hit may still carry the checker's first type (a RIFF form found later).
  ScanHit found;
  // The hit is looked up by start alone. An already-shown hit adds nothing; when no hit exists,
  // the item is still shown.
  if (FindHitByStart(found, item.start)) {
    if (found.shown) return;
    if (ScanHit* held = FindTableHit(found.start, found.type)) held->shown = true;
  }
  // An end found by searching on is weighed against the hits found inside it so far: those of the
  // chunks before and of the block just scanned, which the table holds by now.
  ScanHit sized;
  sized.type = static_cast<uint8_t>(item.type);
  sized.subCode = kHitSizeKnown;
  sized.start = item.start;
  sized.size = item.size;
  sized.cut = item.cut;
  // The record takes its size and marks from the hit after SizeFinishedFileHit has worked on it,
  // not from the item.
  SizeFinishedFileHit(sized, ScannedDevice());
  AddCarvedFileAndNotify(item.type, item.extra, *store, item.start, sized.size, CarvedRecordMarks(sized));
}

void SetDocumentReader(uint32_t type, DocumentReader reader) {
  // Types of 256 and above have no slot and are ignored.
  if (type < g_documentReaders.size()) g_documentReaders[type].store(reader);
}

bool HasDocumentReaders(uint32_t type) {
  return type < g_documentReaders.size() && g_documentReaders[type].load() != nullptr;
}

void ReadDocument(const uint8_t* data, uint32_t type, uint32_t size, bool sized, DocumentReading& reading) {
  // A 1023-byte document yields only metadata; from 1024 bytes the first words are asked for too.
  reading.wantText = size >= 1024;
  reading.sized = sized;
  DocumentReader reader = type < g_documentReaders.size() ? g_documentReaders[type].load() : nullptr;
  // Without data or without a reader, nothing beyond wantText and sized is set.
  if (data && reader) reader(data, size, type, reading);
}

CarvedFileInfo* ReadDocumentInfo(const uint8_t* data, uint32_t type, uint32_t size, bool sized) {
  DocumentReading reading;
  ReadDocument(data, type, size, sized, reading);
  const std::u16string content = reading.hasText ? CleanNameText(reading.text) : std::u16string();
  const DocumentFacts& facts = reading.facts;
  // The last modifier wins over the author, and the modified date over the created one, each only
  // when its text is non-empty before any NUL.
  const std::u16string& person = !UpToNul(facts.lastModifiedBy).empty() ? facts.lastModifiedBy : facts.author;
  const std::u16string& when = !UpToNul(facts.modified).empty() ? facts.modified : facts.created;
  // T2 stays empty, so the carved name reads person, date, then words.
  return MakeCarvedFileInfo(person, u"", content, when);
}

void AttachDocumentInfo(const uint8_t* data, CarveItem& item, uint32_t size, bool sized) {
  CarvedFileInfo* info = ReadDocumentInfo(data, item.type, size, sized);
  // The previous extra data is freed before the new block, possibly null, takes its place; the
  // item owns whatever it holds.
  FreeMem(item.extra);
  item.extra = info;
}
