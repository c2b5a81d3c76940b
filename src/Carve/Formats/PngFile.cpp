// PNG pictures: the eight-byte signature, then chunks (a big-endian 32-bit data length, a type of
// four letters, the data, and a CRC-32 of type and data) from IHDR to IEND. The file ends with
// IEND's CRC. Every chunk is checked against its CRC, so a chunk that runs into another file's
// clusters (the PNG's rest lies elsewhere, or another file was written over its middle) ends the
// walk before it: the PNG is cut there and marked, as is one whose walk breaks off before IEND.
//
// Chunk lengths come from the disk: a chunk larger than one look (32 MiB) is followed only where it
// is image data (IDAT, or an animation's fdAT) no larger than the image of its IHDR can need stored
// uncompressed, and its CRC is taken over parts of it; any other chunk that large breaks the walk, so
// a stray length of 2^31 - 1 costs no read of gigabytes.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/CarvedFileBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kPngChunksWalked = 0;
constexpr int kPngImageBound = 1;  // the most image data one chunk may hold (from IHDR)
constexpr int kPngPartsSize = 2;   // the data size of the chunk checked in parts (0: none)
constexpr int kPngPartsDone = 3;   // bytes of its type and data taken into the CRC so far
constexpr int kPngPartsCrc = 4;    // their CRC

constexpr uint32_t kPngSignature = 8;
constexpr uint32_t kPngChunkFrame = 12;       // length, type and CRC around the data
constexpr uint32_t kPngMaxChunk = 0x7FFFFFFF;  // the format's limit of a chunk's data
constexpr uint32_t kPngHeaderData = 13;       // IHDR's data
constexpr uint32_t kMaxLookedChunk = kMaxViewedUnit - kPngChunkFrame;
constexpr uint32_t kMaxInnerChunks = 1u << 20;  // chunks the inner-start check walks

bool IsChunkTypeLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsChunkType(const uint8_t* t) {
  return IsChunkTypeLetter(t[0]) && IsChunkTypeLetter(t[1]) && IsChunkTypeLetter(t[2]) && IsChunkTypeLetter(t[3]);
}
bool IsImageData(const uint8_t* t) { return std::memcmp(t, "IDAT", 4) == 0 || std::memcmp(t, "fdAT", 4) == 0; }

// The most zlib data the image of an IHDR (its 13 data bytes) can need: every filtered row (a filter
// byte each; Adam7's seven passes add at most two bytes to each of their rows) in stored blocks of
// 65535 bytes with 5 bytes around each, and the zlib frame; at most the walk's reach.
uint32_t ImageDataBound(const uint8_t* ihdr) {
  const uint64_t width = LoadBe32(ihdr);
  const uint64_t height = LoadBe32(ihdr + 4);
  static constexpr uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t channels = ihdr[9] < 7 && kChannels[ihdr[9]] ? kChannels[ihdr[9]] : 4;
  const uint64_t bits = channels * std::min<uint8_t>(std::max<uint8_t>(ihdr[8], 1), 16);
  const uint64_t rowBytes = (width * bits + 7) / 8 + 1;
  constexpr uint64_t kCap = kMaxWalkReach;
  if (height != 0 && rowBytes > kCap / height) return static_cast<uint32_t>(kCap);
  uint64_t raw = rowBytes * height;
  if (ihdr[12] != 0) raw += 4 * height + 16;
  const uint64_t stored = raw + 5 * (raw / 65535 + 1) + 6;
  return static_cast<uint32_t>(std::min(stored, kCap));
}

// The walk broke off at the item's offset: the PNG's own bytes end there. A PNG whose IHDR is whole
// is one, however little of it is left.
uint32_t EndPngWalk(CarveItem& item, uint32_t walked) {
  const uint32_t result = EndBrokenWalk(item, walked, 0);
  if (result == kCarveSizeKnown) item.cut = true;
  return result;
}

// The CRC of the chunk at the item's offset whose `dataSize` bytes are too many for one look, taken
// over parts of 32 MiB as the data comes: 1 with `good` set, 3 while a part waits (the parts done
// are kept), 6.
uint32_t CheckChunkInParts(CarveItem& item, uint32_t dataSize, bool& good, const uint8_t* data, uint32_t length,
                           uint64_t firstSector) {
  const uint64_t chunkAt = item.offset;
  const uint64_t covered = uint64_t{dataSize} + 4;  // the type and the data
  uint32_t& done = item.state[kPngPartsDone];
  uint32_t& crc = item.state[kPngPartsCrc];
  if (done == 0) crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  const uint8_t* w = nullptr;
  while (done < covered) {
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(covered - done, kMaxViewedUnit));
    item.offset = chunkAt + 4 + done;
    const uint32_t read = ViewItemWindow(w, item, part, data, length, firstSector);
    item.offset = chunkAt;
    if (read != kCarveCopied) return read;
    crc = static_cast<uint32_t>(crc32(crc, w, part));
    done += part;
  }
  item.offset = chunkAt + 4 + covered;
  const uint32_t read = ViewItemWindow(w, item, 4, data, length, firstSector);
  item.offset = chunkAt;
  if (read != kCarveCopied) return read;
  good = crc == LoadBe32(w);
  return kCarveCopied;
}

}  // namespace

uint32_t GetPngFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& walked = item.state[kPngChunksWalked];
  if (item.offset == 0) item.offset = kPngSignature;
  for (;;) {
    const uint8_t* w = nullptr;
    uint32_t dataSize = item.state[kPngPartsSize];
    bool whole = true;
    bool end = false;
    if (dataSize == 0) {
      if (item.offset > kMaxWalkReach) return EndPngWalk(item, walked);
      uint32_t read = ViewItemWindow(w, item, 8, data, length, firstSector);
      if (read != kCarveCopied) return read;
      dataSize = LoadBe32(w);
      whole = dataSize <= kPngMaxChunk && IsChunkType(w + 4);
      if (walked == 0 && (std::memcmp(w + 4, "IHDR", 4) != 0 || dataSize != kPngHeaderData)) return kCarveFailed;
      end = std::memcmp(w + 4, "IEND", 4) == 0;
      // A chunk past the walk's reach, or one too large to look at whole that is not image data the
      // header's image can need, ends the PNG's own bytes before it.
      if (whole && kMaxWalkReach - item.offset < uint64_t{dataSize} + kPngChunkFrame) whole = false;
      if (whole && dataSize > kMaxLookedChunk) {
        whole = IsImageData(w + 4) && dataSize <= item.state[kPngImageBound];
        if (whole) {
          item.state[kPngPartsSize] = dataSize;
          item.state[kPngPartsDone] = 0;
        }
      }
      if (whole && dataSize <= kMaxLookedChunk) {
        read = ViewItemWindow(w, item, dataSize + kPngChunkFrame, data, length, firstSector);
        if (read == kCarveNeedsData) return read;
        whole = read == kCarveCopied && crc32(0, w + 4, dataSize + 4) == LoadBe32(w + 8 + dataSize);
        if (whole && walked == 0) item.state[kPngImageBound] = ImageDataBound(w + 8);
      }
    }
    if (whole && item.state[kPngPartsSize] != 0) {
      const uint32_t read = CheckChunkInParts(item, dataSize, whole, data, length, firstSector);
      if (read == kCarveNeedsData) return read;
      item.state[kPngPartsSize] = 0;
      whole = whole && read == kCarveCopied;
    }
    if (!whole) return EndPngWalk(item, walked);
    item.offset += uint64_t{dataSize} + kPngChunkFrame;
    if (walked < UINT32_MAX) ++walked;
    if (end) {
      item.size = item.offset;
      return kCarveSizeKnown;
    }
  }
}

// ---- Starts inside a PNG ----

// A PNG holds no other file of its own right, but its chunks may hold bytes that look like one: an
// EXIF thumbnail (eXIf), a content credential's thumbnail, compressed image data that happens to
// begin with a signature. The CRC of the chunk the start lies in tells them apart from a file
// written over the PNG: a chunk whose CRC holds is the PNG's own whatever it looks like; one whose
// CRC fails, or a chain of chunks that breaks or ends before the start, leaves the start outside the
// PNG's own bytes.
InnerStart PngInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner) {
  if (inner.start <= start || inner.start - start > size / 512) return InnerStart::kOwn;
  const uint64_t offset = (inner.start - start) * 512;
  if (offset >= size) return InnerStart::kOwn;  // not inside
  CarvedFileBytes bytes(device, start, size);
  uint64_t at = kPngSignature;
  for (uint32_t chunks = 0; chunks < kMaxInnerChunks; ++chunks) {
    if (size - at < kPngChunkFrame) return InnerStart::kForeignCut;  // the chunks do not reach the start
    const uint8_t* head = bytes.At(at, 8);
    if (!head) return InnerStart::kForeign;
    const uint32_t dataSize = LoadBe32(head);
    if (dataSize > kPngMaxChunk || !IsChunkType(head + 4)) return InnerStart::kForeignCut;
    const bool last = std::memcmp(head + 4, "IEND", 4) == 0;
    const uint64_t next = at + kPngChunkFrame + dataSize;
    if (next > size) return InnerStart::kForeignCut;
    if (next <= offset) {
      if (last) return InnerStart::kForeignCut;  // past the PNG's end
      at = next;
      continue;
    }
    // The chunk the start lies in: its CRC over its type and data, a window's half at a time.
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    for (uint64_t p = at + 4; p < next - 4;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(next - 4 - p, CarvedFileBytes::kWindowBytes / 2));
      const uint8_t* d = bytes.At(p, n);
      if (!d) return InnerStart::kForeign;
      crc = static_cast<uint32_t>(crc32(crc, d, n));
      p += n;
    }
    const uint8_t* stored = bytes.At(next - 4, 4);
    if (!stored) return InnerStart::kForeign;
    return crc == LoadBe32(stored) ? InnerStart::kOwn : InnerStart::kForeignCut;
  }
  return InnerStart::kForeign;  // more chunks than any PNG's: not told
}

// ---- Registration ----

namespace {

SignatureRowResult PngRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\x89PNG\r\n\x1A\n", 8) ? SignatureFound(type, kTypePng) : kRowNo;
}

}  // namespace

void RegisterPngFormat() {
  AddSignatureRow(13, {0x89}, PngRow);
  SetCarveChecker(kTypePng, GetPngFileSize);
  SetCarvedInnerStartCheck(kTypePng, PngInnerStart);
}
