#include "Carve/Formats/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "Base/AnsiText.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextEncoding.h"
#include "Base/TimeStamp.h"
#include "Base/ZipMemory.h"
#include "Carve/Formats/CarvedFileBytes.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/BlockDocumentReading.h"
#include "Carve/Scan/BytePairSearch.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/RarArchive.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Formats/ZipDirectory.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

constexpr uint32_t kSigEnd = 0x06054B50;
constexpr uint32_t kSigZip64End = 0x06064B50;
constexpr uint32_t kSigZip64Locator = 0x07064B50;
constexpr uint32_t kSigDescriptor = 0x08074B50;

// End of central directory (4.3.16).
constexpr size_t kEndCommentLength = 20;
constexpr uint16_t kZip64ExtraId = 1;
constexpr uint16_t kStoredMethod = 0;
constexpr uint16_t kDeflatedMethod = 8;

// How far back from its window an archive's start may lie and still be kept in the tail buffer
// with the window (7 chunks: start and window then lie in at most 8).
constexpr uint64_t kKeepStartSectors = 7 * 16384;
// No archive on a disk is walked further than this.
constexpr uint64_t kMaxZipWalk = 0x1000000000;  // 64 GiB

bool IsSignaturePair(uint8_t a, uint8_t b) {
  return (a == 7 && b == 8) || (a == 3 && b == 4) || (a == 1 && b == 2) || (a == 6 && b == 6) ||
         (a == 5 && b == 6);
}

// The zip-based Office documents get their document info from their own bytes.
bool IsOoxmlType(uint32_t type) { return type == kTypeDocx || type == kTypeXlsx || type == kTypePptx; }

// The zip64 extended information (id 1) of a header's extra field: the values whose 32-bit fields
// hold 0xFFFFFFFF stand there, each present only then, in the order uncompressed size, compressed
// size, local header offset. `wanted` names for each whether it is there and where it goes. False
// when the field is missing or short.
bool ReadZip64Values(const uint8_t* extra, size_t extraLength,
                     std::initializer_list<std::pair<bool, uint64_t*>> wanted) {
  size_t at = 0;
  while (extraLength - at >= 4) {
    const uint16_t id = LoadLe16(extra + at);
    const uint16_t size = LoadLe16(extra + at + 2);
    at += 4;
    if (size > extraLength - at) return false;
    if (id == kZip64ExtraId) {
      size_t field = 0;
      for (const auto& [there, value] : wanted) {
        if (!there) continue;
        if (size - field < 8) return false;
        if (value) *value = LoadLe64(extra + at + field);
        field += 8;
      }
      return true;
    }
    at += size;
  }
  return false;
}

// The compressed size of a local header whose field holds 0xFFFFFFFF.
bool ReadZip64Compressed(const uint8_t* extra, size_t extraLength, bool uncompressedThere, uint64_t& compressed) {
  return ReadZip64Values(extra, extraLength, {{uncompressedThere, nullptr}, {true, &compressed}});
}

ZipRecordStep LocalHeaderStep(const uint8_t* p, size_t available) {
  ZipRecordStep step;
  if (available < kZipLocalSize) {
    step.kind = ZipRecordStep::kTruncated;
    step.length = kZipLocalSize;
    return step;
  }
  const uint16_t flags = LoadLe16(p + kZipLocalFlags);
  uint64_t compressed = LoadLe32(p + kZipLocalCompressed);
  const uint32_t uncompressed = LoadLe32(p + kZipLocalUncompressed);
  const size_t nameLength = LoadLe16(p + kZipLocalNameLength);
  const size_t extraLength = LoadLe16(p + kZipLocalExtraLength);
  const size_t headerLength = kZipLocalSize + nameLength + extraLength;
  if (compressed == 0xFFFFFFFF) {
    if (available < headerLength) {
      step.kind = ZipRecordStep::kTruncated;
      step.length = headerLength;
      return step;
    }
    // Without its zip64 field the size is taken as it stands; the walk then fails or resyncs.
    ReadZip64Compressed(p + kZipLocalSize + nameLength, extraLength, uncompressed == 0xFFFFFFFF, compressed);
  }
  step.kind = ZipRecordStep::kRecord;
  step.localHeader = true;
  step.length = headerLength + compressed;  // at most 2^64 - 1 + 131101: checked by the walks
  if (compressed > UINT64_MAX - headerLength) step.length = UINT64_MAX;
  step.searchAfter = (flags & kZipFlagDataDescriptor) != 0 && compressed == 0;
  return step;
}

// A data descriptor holds 32-bit sizes (16 bytes with its signature) or zip64 ones (24): the one
// after which a record signature follows.
uint64_t DescriptorLength(const uint8_t* p, size_t available) {
  auto signatureAt = [&](size_t at) {
    return available >= at + 4 && p[at] == 'P' && p[at + 1] == 'K' && IsSignaturePair(p[at + 2], p[at + 3]);
  };
  if (!signatureAt(16) && signatureAt(24)) return 24;
  return 16;
}

// The walk of GetZipSize over data that may lie beyond what the item's data holds.
void AdvanceItem(CarveItem& item, uint64_t step, bool& tooFar) {
  tooFar = step == 0 || item.offset > kMaxZipWalk || step > kMaxZipWalk - item.offset;
  if (!tooFar) item.offset += step;
}

}  // namespace

size_t FindZipRecordSignature(const uint8_t* p, size_t n) {
  if (n < 4) return n;
  // "PK" where two more bytes follow it inside [p, p + n).
  const size_t end = n - 2;
  for (size_t i = FindBytePair(p, 0, end, 'P', 'K'); i < end; i = FindBytePair(p, i + 1, end, 'P', 'K')) {
    if (IsSignaturePair(p[i + 2], p[i + 3])) return i;
  }
  return n;
}

ZipRecordStep ReadZipRecord(const uint8_t* p, size_t available) {
  ZipRecordStep step;
  if (available < 4) {
    step.kind = ZipRecordStep::kTruncated;
    step.length = 4;
    return step;
  }
  const uint32_t signature = LoadLe32(p);
  auto need = [&](size_t bytes) {
    step.kind = ZipRecordStep::kTruncated;
    step.length = bytes;
    return step;
  };
  switch (signature) {
    case kZipSigLocal:
      return LocalHeaderStep(p, available);
    case kZipSigCentral:
      if (available < kZipCentralSize) return need(kZipCentralSize);
      step.kind = ZipRecordStep::kRecord;
      step.length = kZipCentralSize + uint64_t{LoadLe16(p + kZipCentralNameLength)} + LoadLe16(p + 30) +
                    LoadLe16(p + 32);
      return step;
    case kSigEnd:
      if (available < kZipEndSize) return need(kZipEndSize);
      step.kind = ZipRecordStep::kEnd;
      step.length = kZipEndSize + LoadLe16(p + kEndCommentLength);
      return step;
    case kSigZip64End: {
      // Its size field counts the bytes after itself.
      if (available < 12) return need(12);
      const uint64_t rest = LoadLe64(p + 4);
      step.kind = ZipRecordStep::kRecord;
      step.length = rest > UINT64_MAX - 12 ? UINT64_MAX : rest + 12;
      return step;
    }
    case kSigZip64Locator:
      step.kind = ZipRecordStep::kRecord;
      step.length = 20;
      return step;
    case kSigDescriptor:
      step.kind = ZipRecordStep::kRecord;
      step.length = DescriptorLength(p, available);
      return step;
    default:
      break;
  }
  // Not a record: on to the next "PK" within the window.
  const size_t limit = std::min<size_t>(available, kZipWindow - 1);
  for (size_t i = 0; i + 1 < limit; ++i) {
    if (p[i] == 'P' && p[i + 1] == 'K') {
      step.kind = ZipRecordStep::kRecord;
      step.length = i == 0 ? 4 : i;
      return step;
    }
  }
  step.kind = ZipRecordStep::kNotZip;
  return step;
}

void ClassifyZipEntry(const uint8_t* header, size_t available, CarveItem& item) {
  uint32_t& counter = item.state[kZipEntryCounter];
  if (counter > 128) return;
  ++counter;
  if (available < kZipLocalSize) return;
  const size_t nameLength = LoadLe16(header + kZipLocalNameLength);
  if (nameLength > available - kZipLocalSize) return;  // longer than any name looked for
  const std::string_view name(reinterpret_cast<const char*>(header + kZipLocalSize), nameLength);
  if (name == "content/riffData.cdr" || name == "content/dataFileList.dat") {
    if (item.state[kZipLinksSeen]) {
      item.type = kTypeCdr;
    } else {
      item.state[name == "content/riffData.cdr" ? kZipRiffDataSeen : kZipDataFileListSeen] = 1;
    }
  } else if (name == "links.xml" || name == "META-INF/links.xml") {
    if (item.state[kZipDataFileListSeen] || item.state[kZipRiffDataSeen]) {
      item.type = kTypeCdr;
    } else {
      item.state[kZipLinksSeen] = 1;
    }
  }
  if (name == "word/_rels/document.xml.rels") {
    item.type = kTypeDocx;
  } else if (name == "xl/_rels/workbook.xml.rels") {
    item.type = kTypeXlsx;
  } else if (name == "ppt/_rels/presentation.xml.rels") {
    item.type = kTypePptx;
  }
}

uint32_t GetZipSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  for (;;) {
    item.wanted = kZipWindow;
    const uint8_t* window = nullptr;
    uint32_t read = ViewCarveItemBytes(window, item, data, length, firstSector);
    if (read != kCarveCopied) return read;
    bool tooFar = false;
    if (item.state[kZipSearching]) {
      // The entry's sizes follow its data: on to the next record, window by window (windows
      // overlap by 3 bytes so that no signature is cut).
      const size_t at = FindZipRecordSignature(window, kZipWindow);
      if (at == kZipWindow) {
        AdvanceItem(item, kZipWindow - 3, tooFar);
        if (tooFar) return kCarveFailed;
        continue;
      }
      item.state[kZipSearching] = 0;
      if (at != 0) {
        AdvanceItem(item, at, tooFar);
        if (tooFar) return kCarveFailed;
        continue;
      }
    }
    ZipRecordStep step = ReadZipRecord(window, kZipWindow);
    if (step.kind == ZipRecordStep::kTruncated) {
      // A local header whose names and extra fields run past the window.
      if (step.length <= kZipWindow || step.length > kMaxCarveRead) return kCarveFailed;
      item.wanted = static_cast<uint32_t>(step.length);
      read = ViewCarveItemBytes(window, item, data, length, firstSector);
      if (read != kCarveCopied) return read;
      step = ReadZipRecord(window, item.wanted);
      if (step.kind == ZipRecordStep::kTruncated) return kCarveFailed;
      item.wanted = kZipWindow;
    }
    switch (step.kind) {
      case ZipRecordStep::kNotZip:
      case ZipRecordStep::kTruncated:
        return kCarveFailed;
      case ZipRecordStep::kEnd:
        AdvanceItem(item, step.length, tooFar);
        if (tooFar) return kCarveFailed;
        item.size = item.offset;
        return kCarveSizeKnown;
      case ZipRecordStep::kRecord:
        if (step.localHeader && item.type == kTypeZip) ClassifyZipEntry(window, kZipWindow, item);
        AdvanceItem(item, step.length, tooFar);
        if (tooFar) return kCarveFailed;
        if (step.searchAfter) item.state[kZipSearching] = 1;
        break;
    }
  }
}

uint32_t GetZipFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint32_t result = GetZipSize(item, data, length, firstSector);
  if (result == kCarveSizeKnown && IsOoxmlType(item.type) && item.start >= firstSector) {
    const uint64_t from = (item.start - firstSector) * 512;
    if (from <= length && item.size <= length - from) {
      const uint8_t* document = data + from;
      const auto size = static_cast<uint32_t>(item.size);
      if (!ReadDocumentInfoLater(document, item, size)) AttachDocumentInfo(document, item, size, true);
    }
  } else if (result == kCarveNeedsData) {
    // Keep the sectors from the archive's start while they fit the tail buffer with the window, so
    // that a document is in memory whole when its end is found; a larger archive waits only for
    // its next window.
    if (item.neededLast >= item.start && item.neededLast - item.start < kKeepStartSectors) {
      item.neededFirst = item.start;
    }
  }
  return result;
}

uint32_t IsCompleteZip(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return kCarveFailed;
  if (length < 512) return kCarveNeedsData;
  uint64_t position = 0;
  bool searching = false;
  for (;;) {
    if (position >= length) return position - length <= 0x10000000 ? kCarveNeedsData : kCarveFailed;
    const uint8_t* p = bytes + position;
    const size_t left = length - position;
    if (searching) {
      const size_t at = FindZipRecordSignature(p, left);
      if (at == left) return kCarveNeedsData;
      position += at;
      searching = false;
      continue;
    }
    const ZipRecordStep step = ReadZipRecord(p, left);
    switch (step.kind) {
      case ZipRecordStep::kNotZip:
        return kCarveFailed;
      case ZipRecordStep::kTruncated:
        return kCarveNeedsData;
      case ZipRecordStep::kEnd:
        return kCarveSizeKnown;
      case ZipRecordStep::kRecord:
        if (step.length == 0 || step.length > UINT64_MAX - position) return kCarveFailed;
        position += step.length;
        searching = step.searchAfter;
        break;
    }
  }
}

bool CollectXmlText(const uint8_t* bytes, size_t n, std::string& out) {
  out.clear();
  if (!bytes || n == 0) return false;
  n = std::min<size_t>(n, kXmlTextLimit);
  // Only the marks move the text's ends, so the walk goes from mark to mark.
  auto next = [&](const uint8_t* from, uint8_t mark) {
    return static_cast<const uint8_t*>(std::memchr(from, mark, static_cast<size_t>(bytes + n - from)));
  };
  const uint8_t* open = next(bytes, '<');
  const uint8_t* close = next(bytes, '>');
  int64_t s = 0;
  int64_t e = 0;
  while (open || close) {
    const bool isClose = close && (!open || close < open);
    const uint8_t* at = isClose ? close : open;
    const int64_t i = at - bytes;
    if (isClose) {
      s = i + 1;
      close = next(at + 1, '>');
    } else {
      e = i - 1;
      open = next(at + 1, '<');
    }
    if (s >= 0 && e > s) {
      out.append(reinterpret_cast<const char*>(bytes + s), static_cast<size_t>(e - s + 1));
      s = e = -1;
    }
  }
  return !out.empty();
}

namespace {

constexpr uint32_t kSlideNumbers = 128;
constexpr std::string_view kFirstSlide = "ppt/slides/slide1.xml";
constexpr std::string_view kCorePart = "docProps/core.xml";

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return fold(x) == fold(y);
         });
}

// The number of "ppt/slides/slide<n>.xml" (letters in any case, n below 128 written without
// leading zeros), or -1 for any other name.
int SlideNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() < kPrefix.size() + 1 + kSuffix.size() || name.size() > kPrefix.size() + 3 + kSuffix.size())
    return -1;
  if (!SameLetters(name.substr(0, kPrefix.size()), kPrefix) ||
      !SameLetters(name.substr(name.size() - kSuffix.size()), kSuffix))
    return -1;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 1 && digits[0] == '0') return -1;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number < static_cast<int>(kSlideNumbers) ? number : -1;
}

// Where an entry a reader wants lies: a minizip position, or (read in place) its directory entry's
// offset in pos_in_zip_directory.
struct ZipEntrySlot {
  bool found = false;
  unz64_file_pos at{};
};

// The entries a reader wants of one archive, found in one walk of its central directory: the
// first entry of each name (letters in any case, names compared as C strings, as a lookup by
// name finds it) and, when asked, of each slide name.
struct ZipEntryLookup {
  static constexpr size_t kMaxNames = 2;
  std::string_view names[kMaxNames];
  size_t nameCount = 0;
  bool slides = false;
  ZipEntrySlot named[kMaxNames];
  ZipEntrySlot slide[kSlideNumbers];

  void Want(std::string_view name) {
    if (name == kFirstSlide) {
      slides = true;
    } else if (nameCount < kMaxNames) {
      names[nameCount++] = name;
    }
  }
  // The slot of an entry of a wanted name not found before; null for any other entry.
  ZipEntrySlot* Match(std::string_view entry) {
    for (size_t i = 0; i < nameCount; ++i)
      if (!named[i].found && SameLetters(entry, names[i])) return &named[i];
    if (!slides) return nullptr;
    const int number = SlideNumber(entry);
    return number >= 0 && !slide[number].found ? &slide[number] : nullptr;
  }
  // Once every name is found the walk can stop, unless it gathers slides.
  bool WantsMore() const {
    return slides || !std::all_of(named, named + nameCount, [](const ZipEntrySlot& s) { return s.found; });
  }
  const ZipEntrySlot* Named(std::string_view name) const {
    for (size_t i = 0; i < nameCount; ++i)
      if (names[i] == name) return &named[i];
    return nullptr;
  }
};

void FindZipEntries(unzFile zip, ZipEntryLookup& lookup) {
  for (int err = unzGoToFirstFile(zip); err == UNZ_OK && lookup.WantsMore(); err = unzGoToNextFile(zip)) {
    char name[kZipLookupNameBytes + 1] = {};
    if (unzGetCurrentFileInfo64(zip, nullptr, name, kZipLookupNameBytes, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // Names compare as C strings: up to their first NUL.
    if (ZipEntrySlot* slot = lookup.Match(std::string_view(name, strnlen(name, kZipLookupNameBytes))))
      slot->found = unzGetFilePos64(zip, &slot->at) == UNZ_OK;
  }
}

// Reads up to `limit` bytes of the entry in a found slot, through minizip or in place.
using ZipSlotReader = ZipDirectory::Read (*)(const void* archive, const ZipEntrySlot& slot, uint32_t limit,
                                             std::vector<uint8_t>& out);

ZipDirectory::Read ReadSlotThroughMinizip(const void* archive, const ZipEntrySlot& slot, uint32_t limit,
                                          std::vector<uint8_t>& out) {
  const unzFile zip = const_cast<void*>(archive);
  const bool read = unzGoToFilePos64(zip, &slot.at) == UNZ_OK && ReadCurrentZipEntryPrefix(zip, limit, out);
  return read ? ZipDirectory::Read::kData : ZipDirectory::Read::kNothing;
}

ZipDirectory::Read ReadSlotInPlace(const void* archive, const ZipEntrySlot& slot, uint32_t limit,
                                   std::vector<uint8_t>& out) {
  return static_cast<const ZipDirectory*>(archive)->ReadPrefix(slot.at.pos_in_zip_directory, limit, out);
}

// A part found by the lookup, at most kXmlTextLimit bytes of it; "ppt/slides/slide1.xml" stands
// for the slides 0 to 127 joined in number order while they fit below 0x4000 bytes. kUnsure as
// soon as a read in place is.
ZipDirectory::Read ReadFoundPart(ZipSlotReader reader, const void* archive, const ZipEntryLookup& lookup,
                                 std::string_view name, std::vector<uint8_t>& out) {
  using Read = ZipDirectory::Read;
  out.clear();
  if (name != kFirstSlide) {
    const ZipEntrySlot* slot = lookup.Named(name);
    return slot && slot->found ? reader(archive, *slot, kXmlTextLimit, out) : Read::kNothing;
  }
  std::vector<uint8_t> slide;
  for (const ZipEntrySlot& slot : lookup.slide) {
    if (!slot.found) continue;
    // A slide of 0x4000 bytes or more never fits, so no more of it is read.
    const Read r = reader(archive, slot, kSlideTextLimit, slide);
    if (r == Read::kUnsure) return r;
    if (r == Read::kData && out.size() + slide.size() < kSlideTextLimit) out.insert(out.end(), slide.begin(), slide.end());
  }
  return out.empty() ? Read::kNothing : Read::kData;
}

std::string_view OoxmlTextPart(uint32_t type) {
  return type == kTypeXlsx ? "xl/sharedStrings.xml" : type == kTypePptx ? kFirstSlide : "word/document.xml";
}

// The text of a document's text part: its XML text, leading line breaks removed, cut to
// kPreviewTextUnits units.
bool OoxmlTextFromXml(const std::vector<uint8_t>& xml, std::u16string& text) {
  std::string collected;
  if (!CollectXmlText(xml.data(), xml.size(), collected)) return false;
  std::u16string decoded = Utf8ToCString(collected.data(), collected.size());
  const size_t first = decoded.find_first_not_of(u"\r\n");
  decoded.erase(0, first == std::u16string::npos ? decoded.size() : first);
  if (decoded.size() > kPreviewTextUnits) decoded.resize(kPreviewTextUnits);
  text = std::move(decoded);
  return true;
}

// Each element's opening tag (its attributes and namespace declarations aside) and the text up
// to the next tag; declarations, comments and closing tags are passed over.
void ParseCoreProps(const std::vector<uint8_t>& xml, DocumentFacts& facts) {
  const std::string_view part(reinterpret_cast<const char*>(xml.data()), xml.size());
  size_t at = 0;
  while (at < part.size()) {
    const size_t open = part.find('<', at);
    if (open == std::string_view::npos) break;
    const size_t close = part.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view tag = part.substr(open + 1, close - open - 1);
    at = close + 1;
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!') continue;
    const bool selfClosing = tag.back() == '/';
    const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    std::string_view value;
    if (!selfClosing) {
      const size_t end = part.find('<', at);
      if (end == std::string_view::npos) break;
      value = part.substr(at, end - at);
      at = end;
    }
    std::u16string* target = nullptr;
    bool isTime = false;
    if (name == "dc:creator") {
      target = &facts.author;
    } else if (name == "cp:lastModifiedBy") {
      target = &facts.lastModifiedBy;
    } else if (name == "dcterms:created") {
      target = &facts.created;
      isTime = true;
    } else if (name == "dcterms:modified") {
      target = &facts.modified;
      isTime = true;
    }
    if (!target) continue;
    const std::u16string decoded = Utf8ToCString(value.data(), value.size());
    *target = isTime ? IsoUtcToLocalText(decoded) : decoded;
  }
}

// The text part (when wanted) and the core properties of a document through one reader of its
// entries. False, with nothing kept, as soon as a read in place is unsure.
bool ReadOoxmlParts(ZipSlotReader reader, const void* archive, const ZipEntryLookup& lookup, uint32_t type,
                    bool wantText, DocumentReading& reading) {
  using Read = ZipDirectory::Read;
  std::vector<uint8_t> text;
  std::vector<uint8_t> core;
  const Read textRead = wantText ? ReadFoundPart(reader, archive, lookup, OoxmlTextPart(type), text) : Read::kNothing;
  if (textRead == Read::kUnsure) return false;
  const Read coreRead = ReadFoundPart(reader, archive, lookup, kCorePart, core);
  if (coreRead == Read::kUnsure) return false;
  if (textRead == Read::kData) reading.hasText = OoxmlTextFromXml(text, reading.text);
  if (coreRead == Read::kData) ParseCoreProps(core, reading.facts);
  return true;
}

// A docx, xlsx or pptx: its first words and its core properties from one walk of its central
// directory, read in place where that holds no doubt, else through one opening by minizip. The
// text wants the archive whole; one its checker sized was walked to its end record already.
void ReadOoxmlDocument(const uint8_t* data, uint32_t size, uint32_t type, DocumentReading& reading) {
  if (!data || size == 0) return;
  const bool wantText = reading.wantText && (reading.sized || IsCompleteZip(data, size) == kCarveSizeKnown);
  auto lookupFor = [&](ZipEntryLookup& lookup) {
    if (wantText) lookup.Want(OoxmlTextPart(type));
    lookup.Want(kCorePart);
  };
  {
    ZipEntryLookup lookup;
    lookupFor(lookup);
    ZipDirectory directory;
    const auto visit = [&](std::string_view name, uint64_t header) {
      if (ZipEntrySlot* slot = lookup.Match(name)) {
        slot->found = true;
        slot->at.pos_in_zip_directory = header;
      }
      return lookup.WantsMore();
    };
    if (directory.Open(data, size) && directory.Walk(visit) &&
        ReadOoxmlParts(ReadSlotInPlace, &directory, lookup, type, wantText, reading))
      return;
  }
  MemZipArchive archive(data, size);
  unzFile zip = archive.File();
  if (!zip) return;
  ZipEntryLookup lookup;
  lookupFor(lookup);
  FindZipEntries(zip, lookup);
  ReadOoxmlParts(ReadSlotThroughMinizip, zip, lookup, type, wantText, reading);
}

}  // namespace

bool ReadZipPart(const uint8_t* bytes, size_t length, std::string_view name, std::vector<uint8_t>& out) {
  out.clear();
  if (!bytes || length == 0) return false;
  MemZipArchive archive(bytes, length);
  if (!archive.File()) return false;
  if (name != kFirstSlide) return ReadZipEntryPrefix(archive.File(), name, kXmlTextLimit, out);
  ZipEntryLookup lookup;
  lookup.Want(name);
  FindZipEntries(archive.File(), lookup);
  return ReadFoundPart(ReadSlotThroughMinizip, archive.File(), lookup, name, out) == ZipDirectory::Read::kData;
}

namespace {

// One listing line of an entry: the compressed share, the entry's date and its name.
void AppendZipLine(std::u16string& text, uint64_t percent, const tm_unz& date, std::u16string_view name) {
  const char* format = percent < 10    ? "%u%%      %04u-%02u-%02u %02u:%02u   %s\r\n"
                       : percent < 100 ? "%u%%     %04u-%02u-%02u %02u:%02u   %s\r\n"
                                       : "%u%%    %04u-%02u-%02u %02u:%02u   %s\r\n";
  text += FormatText(format, {percent, date.tm_year, date.tm_mon + 1, date.tm_mday, date.tm_hour, date.tm_min, name});
}

bool ListZipEntries(unzFile zip, std::u16string& text) {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return false;
  text = GetLangText(u"ZipDetail") + u"\r\n";
  for (uint64_t i = 0; i < global.number_entry && text.size() <= kListingUnits; ++i) {
    unz_file_info64 info{};
    char name[260];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    if (info.uncompressed_size != 0) {
      const auto percent = static_cast<uint64_t>(static_cast<unsigned __int128>(info.compressed_size) * 100 /
                                                 info.uncompressed_size);
      if (percent != 0) {
        const size_t nameLength = std::min<size_t>(info.size_filename, sizeof name);
        AppendZipLine(text, percent, info.tmu_date, DecodeAnsiText(name, nameLength));
      }
    }
    if (i + 1 < global.number_entry && unzGoToNextFile(zip) != UNZ_OK) break;
  }
  return true;
}

bool OoxmlPreviewText(const uint8_t* data, uint32_t length, uint32_t type, std::u16string& text) {
  return ReadOoxmlText(data, length, type, text);
}

bool ZipPreviewText(const uint8_t* data, uint32_t length, uint32_t /*type*/, std::u16string& text) {
  return BuildZipDetail(data, length, text);
}

}  // namespace

void CutListing(std::u16string& text) {
  if (text.size() <= kListingUnits) return;
  size_t keep = kListingUnits;
  // Never end between the two units of a surrogate pair.
  if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  text.resize(keep);
}

bool BuildZipDetail(const uint8_t* bytes, uint32_t length, std::u16string& text) {
  text.clear();
  if (!bytes || length == 0) return false;
  MemZipArchive archive(bytes, length);
  if (!archive.File()) return false;
  if (!ListZipEntries(archive.File(), text)) return false;
  CutListing(text);
  return true;
}

// ---- Starts inside an archive ----
//
// A file whose start lies inside an archive is the archive's own when it lies in a member that
// the central directory vouches for: the member's local header where the directory says, its
// sizes and name as the directory gives them, and its bytes (inflated when deflated) of the CRC-32
// the directory names. Anything else is foreign: a start between members or in the directory,
// a member that fails, a directory that does not lie where its end record says (an archive whose
// first fragment is followed by another file: the carved span holds that file and the offsets no
// longer agree), and whatever cannot be checked within the bounds below.

namespace {

// End records searched for back from the archive's end: its comment is at most 65535 bytes, and a
// zip64 locator of 20 bytes lies right before it.
constexpr uint64_t kEndSearched = kZipEndSize + 0xFFFF + 20;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
// A central directory larger than this (some 200,000 members) is not read: starts inside such an
// archive are foreign.
constexpr uint64_t kMaxCheckedDirectory = 16 << 20;
// A member whose stored bytes exceed this is not read to its CRC: a start inside it is foreign.
// Memory stays bounded whatever the size (the bytes stream through); the bound keeps a chance
// signature inside a video of gigabytes from holding the scan for the time of reading it.
constexpr uint64_t kMaxCheckedMember = uint64_t{512} << 20;
constexpr size_t kCheckPiece = 256 * 1024;

enum class MemberCheck : uint8_t { kUnknown, kOwn, kForeign };

struct ZipMember {
  uint64_t local = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t end = 0;  // the first byte after its data and descriptor, once checked
  uint32_t crc = 0;
  uint32_t nameCrc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t nameLength = 0;
  bool zip64 = false;  // sizes or offset came from the zip64 field
  MemberCheck check = MemberCheck::kUnknown;
};

// What one thread learnt of the last archive it was asked about.
struct ZipMembersRead {
  CarvedFileKey key;
  bool valid = false;      // the key names an archive read
  bool readable = false;   // its directory was read
  uint64_t directory = 0;  // where the directory begins
  std::vector<ZipMember> members;  // by local header position
};

thread_local ZipMembersRead t_zipMembers;

uint32_t Crc32Of(const uint8_t* bytes, size_t n, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(n)));
}

// The values of a directory or local header that its zip64 field holds; false when one needed is
// missing.
bool ReadZip64Fields(const uint8_t* extra, size_t length, ZipMember& m, bool uncompressedWanted,
                     bool compressedWanted, bool offsetWanted) {
  if (!uncompressedWanted && !compressedWanted && !offsetWanted) return true;
  m.zip64 = true;
  return ReadZip64Values(extra, length, {{uncompressedWanted, &m.uncompressed}, {compressedWanted, &m.compressed},
                                         {offsetWanted, &m.local}});
}

// The end record that ends the archive exactly where its size does, and the directory's place
// and entry count, from the zip64 end record where the end record defers to it. The directory
// must end where the end records begin: bytes before it or inside the archive's span that its
// offsets do not count mean the archive is not as it was written.
bool FindZipDirectory(CarvedFileBytes& file, uint64_t& directory, uint64_t& directorySize, uint64_t& entries) {
  const uint64_t size = file.Size();
  if (size < kZipEndSize) return false;
  const uint64_t from = size > kEndSearched ? size - kEndSearched : 0;
  std::vector<uint8_t> tail;
  if (!file.Read(from, static_cast<size_t>(size - from), tail)) return false;
  const size_t n = tail.size();
  size_t end = n;
  for (size_t at = n - kZipEndSize + 1; at-- > 0;) {
    const uint8_t* p = tail.data() + at;
    if (LoadLe32(p) == kSigEnd && kZipEndSize + LoadLe16(p + kEndCommentLength) == n - at) {
      end = at;
      break;
    }
  }
  if (end == n) return false;
  const uint8_t* e = tail.data() + end;
  const uint64_t endAt = from + end;
  entries = LoadLe16(e + kZipEndEntries);
  directorySize = LoadLe32(e + kZipEndDirectorySize);
  directory = LoadLe32(e + kZipEndDirectoryOffset);
  uint64_t directoryEnd = endAt;
  const bool deferred = LoadLe16(e + kZipEndEntriesHere) == 0xFFFF || entries == 0xFFFF ||
                        directorySize == 0xFFFFFFFF || directory == 0xFFFFFFFF;
  const uint8_t* locator = end >= kZip64LocatorSize ? e - kZip64LocatorSize : nullptr;
  if (deferred && (!locator || LoadLe32(locator) != kSigZip64Locator)) {
    // zip writing zip64 to a pipe leaves the directory's offset at 0xFFFFFFFF without the zip64
    // records: the directory then lies right before the end record, where its size puts it.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directorySize > endAt ||
        LoadLe16(e + kZipEndDisk) != 0 || LoadLe16(e + kZipEndDirectoryDisk) != 0 ||
        LoadLe16(e + kZipEndEntriesHere) != entries)
      return false;
    directory = endAt - directorySize;
  } else if (deferred) {
    if (LoadLe32(locator + 4) != 0 || LoadLe32(locator + 16) > 1) return false;
    const uint64_t zip64End = LoadLe64(locator + 8);
    uint8_t record[kZip64EndSize];
    if (zip64End > endAt - kZip64LocatorSize || endAt - kZip64LocatorSize - zip64End < kZip64EndSize ||
        !file.Read(zip64End, record, sizeof record) || LoadLe32(record) != kSigZip64End)
      return false;
    if (LoadLe32(record + 16) != 0 || LoadLe32(record + 20) != 0 || LoadLe64(record + 24) != LoadLe64(record + 32))
      return false;
    entries = LoadLe64(record + 32);
    directorySize = LoadLe64(record + 40);
    directory = LoadLe64(record + 48);
    directoryEnd = zip64End;
  } else if (LoadLe16(e + kZipEndDisk) != 0 || LoadLe16(e + kZipEndDirectoryDisk) != 0 ||
             LoadLe16(e + kZipEndEntriesHere) != entries) {
    return false;
  }
  return directory <= directoryEnd && directoryEnd - directory == directorySize;
}

// Reads the archive's directory into `read`. False when it is not as FindZipDirectory wants it,
// larger than kMaxCheckedDirectory, or its entries do not fill it exactly.
bool ReadZipMembers(CarvedFileBytes& file, ZipMembersRead& read) {
  uint64_t directory = 0;
  uint64_t directorySize = 0;
  uint64_t entries = 0;
  if (!FindZipDirectory(file, directory, directorySize, entries)) return false;
  if (directorySize > kMaxCheckedDirectory || entries > directorySize / kZipCentralSize) return false;
  std::vector<uint8_t> bytes;
  if (!file.Read(directory, static_cast<size_t>(directorySize), bytes)) return false;
  read.directory = directory;
  read.members.clear();
  read.members.reserve(static_cast<size_t>(entries));
  size_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (bytes.size() - at < kZipCentralSize) return false;
    const uint8_t* c = bytes.data() + at;
    if (LoadLe32(c) != kZipSigCentral) return false;
    const size_t nameLength = LoadLe16(c + kZipCentralNameLength);
    const size_t extraLength = LoadLe16(c + kZipCentralExtraLength);
    const size_t commentLength = LoadLe16(c + kZipCentralCommentLength);
    const size_t length = kZipCentralSize + nameLength + extraLength + commentLength;
    if (bytes.size() - at < length) return false;
    ZipMember m;
    m.flags = LoadLe16(c + kZipCentralFlags);
    m.method = LoadLe16(c + kZipCentralMethod);
    m.crc = LoadLe32(c + kZipCentralCrc);
    m.compressed = LoadLe32(c + kZipCentralCompressed);
    m.uncompressed = LoadLe32(c + kZipCentralUncompressed);
    m.local = LoadLe32(c + kZipCentralLocalOffset);
    m.nameLength = static_cast<uint16_t>(nameLength);
    m.nameCrc = Crc32Of(c + kZipCentralSize, nameLength);
    if (!ReadZip64Fields(c + kZipCentralSize + nameLength, extraLength, m, m.uncompressed == 0xFFFFFFFF,
                         m.compressed == 0xFFFFFFFF, m.local == 0xFFFFFFFF))
      return false;
    // A member of another disk, or one that begins in the directory, is not this archive's.
    const uint16_t disk = LoadLe16(c + kZipCentralDisk);
    if ((disk != 0 && disk != 0xFFFF) || m.local >= directory) return false;
    read.members.push_back(m);
    at += length;
  }
  if (at != bytes.size()) return false;
  std::sort(read.members.begin(), read.members.end(),
            [](const ZipMember& a, const ZipMember& b) { return a.local < b.local; });
  return true;
}

// The CRC-32 of the member's bytes as stored (method 0) or inflated (method 8), read in pieces.
bool MemberCrcMatches(CarvedFileBytes& file, uint64_t data, const ZipMember& m) {
  std::vector<uint8_t> in(kCheckPiece);
  uint32_t crc = 0;
  if (m.method == kStoredMethod) {
    if (m.compressed != m.uncompressed) return false;
    for (uint64_t done = 0; done < m.compressed;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(kCheckPiece, m.compressed - done));
      if (!file.Read(data + done, in.data(), take)) return false;
      crc = Crc32Of(in.data(), take, crc);
      done += take;
    }
    return crc == m.crc;
  }
  if (m.method != kDeflatedMethod) return false;
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> out(kCheckPiece);
  uint64_t read = 0;
  uint64_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      if (read == m.compressed) break;  // the stream wants more than the member holds
      const size_t take = static_cast<size_t>(std::min<uint64_t>(kCheckPiece, m.compressed - read));
      if (!file.Read(data + read, in.data(), take)) break;
      read += take;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(take);
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = out.size() - zs.avail_out;
    crc = Crc32Of(out.data(), got, crc);
    produced += got;
    if (produced > m.uncompressed) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && read == m.compressed;
  inflateEnd(&zs);
  return whole && produced == m.uncompressed && crc == m.crc;
}

// Checks member i once: its local header, its place before the next member and its bytes.
MemberCheck CheckZipMember(CarvedFileBytes& file, ZipMembersRead& read, size_t i) {
  ZipMember& m = read.members[i];
  if (m.check != MemberCheck::kUnknown) return m.check;
  m.check = MemberCheck::kForeign;
  const uint64_t next = i + 1 < read.members.size() ? read.members[i + 1].local : read.directory;
  uint8_t header[kZipLocalSize];
  if ((m.flags & 1) || m.compressed > kMaxCheckedMember || !file.Read(m.local, header, sizeof header)) return m.check;
  const uint16_t flags = LoadLe16(header + kZipLocalFlags);
  const size_t nameLength = LoadLe16(header + kZipLocalNameLength);
  const size_t extraLength = LoadLe16(header + kZipLocalExtraLength);
  if (LoadLe32(header) != kZipSigLocal || LoadLe16(header + kZipLocalMethod) != m.method ||
      nameLength != m.nameLength || (flags & 1))
    return m.check;
  std::vector<uint8_t> nameAndExtra;
  if (!file.Read(m.local + kZipLocalSize, nameLength + extraLength, nameAndExtra) ||
      Crc32Of(nameAndExtra.data(), nameLength) != m.nameCrc)
    return m.check;
  const bool descriptor = (flags & kZipFlagDataDescriptor) != 0;
  bool localZip64 = false;
  if (!descriptor) {
    ZipMember local;
    local.uncompressed = LoadLe32(header + kZipLocalUncompressed);
    local.compressed = LoadLe32(header + kZipLocalCompressed);
    const bool wide = local.uncompressed == 0xFFFFFFFF || local.compressed == 0xFFFFFFFF;
    // A local zip64 field holds both sizes when it is there.
    if (wide && !ReadZip64Fields(nameAndExtra.data() + nameLength, extraLength, local, true, true, false))
      return m.check;
    localZip64 = wide;
    if (LoadLe32(header + kZipLocalCrc) != m.crc || local.compressed != m.compressed ||
        local.uncompressed != m.uncompressed)
      return m.check;
  }
  const uint64_t data = m.local + kZipLocalSize + nameLength + extraLength;
  if (data > next || next - data < m.compressed) return m.check;
  uint64_t end = data + m.compressed;
  if (descriptor) {
    // CRC and sizes after the data, with or without their signature, sizes of 8 bytes in zip64.
    uint8_t after[24] = {};
    const size_t have = static_cast<size_t>(std::min<uint64_t>(sizeof after, next - end));
    if (have < 12 || !file.Read(end, after, have)) return m.check;
    const bool signature = LoadLe32(after) == kSigDescriptor;
    const size_t length = (signature ? 4 : 0) + 4 + (m.zip64 || localZip64 ? 16 : 8);
    if (length > have || LoadLe32(after + (signature ? 4 : 0)) != m.crc) return m.check;
    end += length;
  }
  if (!MemberCrcMatches(file, data, m)) return m.check;
  m.end = end;
  m.check = MemberCheck::kOwn;
  return m.check;
}

InnerStart ZipInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner) {
  if (size == 0 || inner.start <= start || size > kMaxZipWalk || inner.start - start > (size - 1) / 512)
    return InnerStart::kForeign;
  CarvedFileBytes file(device, start, size);
  CarvedFileKey key;
  if (!MakeCarvedFileKey(device, start, file, key)) return InnerStart::kForeign;
  ZipMembersRead& read = t_zipMembers;
  if (!read.valid || !(read.key == key)) {
    read.valid = false;
    read.key = key;
    read.members.clear();
    read.readable = ReadZipMembers(file, read);
    if (!read.readable) read.members = {};
    read.valid = true;
  }
  if (!read.readable) return InnerStart::kForeign;
  const uint64_t offset = (inner.start - start) * 512;
  if (offset >= read.directory) return InnerStart::kForeign;
  const auto after = std::upper_bound(read.members.begin(), read.members.end(), offset,
                                      [](uint64_t at, const ZipMember& m) { return at < m.local; });
  if (after == read.members.begin()) return InnerStart::kForeign;
  const size_t i = static_cast<size_t>(after - read.members.begin()) - 1;
  if (CheckZipMember(file, read, i) != MemberCheck::kOwn || offset >= read.members[i].end) return InnerStart::kForeign;
  return InnerStart::kOwn;
}

}  // namespace

namespace {

// A local file header.
SignatureRowResult ZipRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('P', 'K', 3, 4) ? SignatureFound(type, kTypeZip) : kRowNo;
}

}  // namespace

void RegisterZipFormat() {
  AddSignatureRow(34, {0x50}, ZipRow);
  for (uint32_t type : {kTypeDocx, kTypeXlsx, kTypeZip, kTypePptx, kTypeCdr}) SetCarveChecker(type, GetZipFileSize);
  for (uint32_t type : {kTypeDocx, kTypeXlsx, kTypePptx}) {
    SetPreviewTextReader(type, OoxmlPreviewText);
    SetDocumentReader(type, ReadOoxmlDocument);
  }
  SetPreviewTextReader(kTypeZip, ZipPreviewText);
  for (uint32_t type : {kTypeDocx, kTypeXlsx, kTypeZip, kTypePptx, kTypeCdr})
    SetCarvedInnerStartCheck(type, ZipInnerStart);
}
