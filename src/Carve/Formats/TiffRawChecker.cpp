// The TIFF and camera-RAW file-end checker. A TIFF file has no end marker: its length is the
// farthest byte that any of its directories, their values, strips, tiles or embedded JPEG
// previews reach. Camera RAW formats (CR2, NEF, PEF, ARW/SR2, ORF, DNG, MEF) are TIFF-structured;
// the make text names the RAW type.
#include <algorithm>
#include <string_view>
#include <vector>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/PhotoCheckers.h"
#include "Carve/Formats/TiffFields.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

constexpr uint32_t kTiffLookBytes = 0x3800000;  // 56 MiB
constexpr uint64_t kMinRawBytes = 0x200000;     // 2 MiB
constexpr uint32_t kMaxIfdEntries = 512;
constexpr uint32_t kMaxSubIfds = 512;
constexpr uint32_t kMaxIfdDepth = 8;
// Far more directories than any camera writes; it bounds the work crafted data can cause.
constexpr size_t kMaxIfds = 1024;
constexpr int kByteOrder = 0;  // state word: 1 big-endian

struct IfdWalker {
  const uint8_t* tiff;
  uint64_t size;
  bool bigEndian;
  TiffWalk& walk;
  std::vector<uint64_t> visited;

  void Reach(uint64_t end) { walk.farEnd = std::max(walk.farEnd, end); }
  bool Visit(uint64_t offset) {
    if (visited.size() >= kMaxIfds) return false;
    if (std::find(visited.begin(), visited.end(), offset) != visited.end()) return false;
    visited.push_back(offset);
    return true;
  }
  void WalkTiffIfds(uint64_t offset, uint32_t depth);
  void ReadTiffIfd(uint64_t offset, uint32_t count, uint32_t depth);
};

void IfdWalker::WalkTiffIfds(uint64_t offset, uint32_t depth) {
  if (depth > kMaxIfdDepth) return;
  while (offset < size && size - offset >= 2 && Visit(offset)) {
    const uint32_t count = LoadTiff16(tiff + offset, bigEndian);
    if (count < 1 || count > kMaxIfdEntries) return;
    const uint64_t tableEnd = offset + 2 + uint64_t{count} * kTiffEntryBytes;
    if (tableEnd > size) return;
    Reach(tableEnd);
    ReadTiffIfd(offset, count, depth);
    if (size - tableEnd < 4) return;
    // The next-IFD field belongs to the directory: writers that put the directory last end the
    // file with it.
    Reach(tableEnd + 4);
    const uint64_t next = LoadTiff32(tiff + tableEnd, bigEndian);
    // Only forward: a chain pointing back would loop.
    if (next == 0 || next <= tableEnd) return;
    offset = next;
  }
}

void IfdWalker::ReadTiffIfd(uint64_t offset, uint32_t count, uint32_t depth) {
  // The element index of the last strip, tile or embedded JPEG; its byte count is read at the same
  // index of the counts that follow.
  int64_t index = -1;
  uint64_t dataAt = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const TiffEntry e = DecodeTiffEntry(tiff, offset + 2 + uint64_t{i} * kTiffEntryBytes, bigEndian);
    if (!e.inEntry) {
      if (e.valueAt > size || size - e.valueAt < e.bytes) return;
      Reach(e.valueAt + e.bytes);
    }
    switch (e.tag) {
      case kTagMake:
        walk.texts.make = ReadTiffText(tiff, size, e);
        break;
      case kTagModel:
        walk.texts.model = ReadTiffText(tiff, size, e);
        break;
      case kTagDateTime:
      case kTagDateTimeOriginal:
        walk.texts.date = ReadTiffText(tiff, size, e);
        break;
      case kTagStripOffsets:
      case kTagJpegInterchange:
      case kTagTileOffsets: {
        uint32_t value = 0;
        const bool readable = e.count > 0 && ReadTiffElement(tiff, size, e, e.count - 1, bigEndian, value);
        index = readable ? int64_t{e.count} - 1 : -1;
        dataAt = readable ? value : 0;
        break;
      }
      case kTagStripByteCounts:
      case kTagJpegInterchangeLength:
      case kTagTileByteCounts: {
        uint32_t value = 0;
        if (index >= 0 && ReadTiffElement(tiff, size, e, static_cast<uint64_t>(index), bigEndian, value)) Reach(dataAt + value);
        break;
      }
      case kTagSubIfds:
      case kTagExifIfd:
        if (e.count < 1 || e.count > kMaxSubIfds) break;
        for (uint32_t k = 0; k < e.count; ++k) {
          uint32_t sub = 0;
          if (!ReadTiffElement(tiff, size, e, k, bigEndian, sub)) break;
          WalkTiffIfds(sub, depth + 1);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

void WalkTiffIfds(const uint8_t* tiff, uint64_t size, uint64_t offset, bool bigEndian, TiffWalk& walk) {
  IfdWalker walker{tiff, size, bigEndian, walk, {}};
  walker.WalkTiffIfds(offset, 0);
}

uint32_t MakerToRawType(std::u16string_view make) {
  static constexpr struct {
    std::u16string_view word;
    uint32_t type;
  } kMakers[] = {
      {u"Canon", kTypeCr2},     {u"NIKON", kTypeNef},      {u"PENTAX", kTypePef},
      {u"SONY", kTypeSr2},      {u"OLYMPUS", kTypeOrf},    {u"Panasonic", kTypeRaw},
      {u"Hasselblad", kTypeRaw}, {u"SAMSUNG", kTypeDng},   {u"Mamiya", kTypeMef},
  };
  for (const auto& maker : kMakers) {
    if (make.find(maker.word) != std::u16string_view::npos) return maker.type;
  }
  return kTypeRaw;
}

uint32_t GetTiffRawFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  item.offset = 0;
  item.wanted = kTiffLookBytes;
  const uint8_t* tiff = nullptr;
  const uint32_t read = ViewCarveItemBytes(tiff, item, data, length, firstSector);
  if (read != kCarveCopied) return read;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    item.state[kByteOrder] = 1;
  } else if (tiff[0] == 'I' && tiff[1] == 'I') {
    item.state[kByteOrder] = 0;
  }
  const bool bigEndian = item.state[kByteOrder] != 0;
  TiffWalk walk;
  WalkTiffIfds(tiff, kTiffLookBytes, LoadTiff32(tiff + 4, bigEndian), bigEndian, walk);
  if (walk.farEnd < kMinRawBytes) return kCarveFailed;
  item.size = walk.farEnd;
  item.type = MakerToRawType(walk.texts.make);
  item.extra = MakeCarvedFileInfo(walk.texts.make, walk.texts.model, u"", walk.texts.date);
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// Both byte orders of the TIFF header, and the Olympus (IIRO) and Panasonic (IIU) forms.
SignatureRowResult TiffRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord('I', 'I', 0x2A, 0) || w0 == SignatureWord('M', 'M', 0, 0x2A) ||
                 w0 == SignatureWord('I', 'I', 'R', 'O') || w0 == SignatureWord('I', 'I', 'U', 0)
             ? SignatureFound(type, kTypeTiff)
             : kRowNo;
}

}  // namespace

void RegisterTiffFormat() {
  AddSignatureRow(25, {0x49, 0x4D}, TiffRow);
  SetCarveChecker(kTypeTiff, GetTiffRawFileSize);
}
