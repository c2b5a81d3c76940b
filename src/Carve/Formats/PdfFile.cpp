// PDF documents: a document ends with "%%EOF" and its line end. An incremental update appends
// objects, a cross-reference section and another "%%EOF" right after that end, so the checker
// reads on past every end that is followed by more of the document ("N G obj" or "xref", maybe
// after comment lines) and stops at the first end that is not. A PDF in whose reach no "%%EOF" turns up (cut off, or
// overwritten) keeps the end the gap to the next file gives it; so does one that reaches another
// PDF's first sector first.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/SectorIo.h"

namespace {

// State words.
constexpr int kPhase = 0;  // 0 looking for "%%EOF" from the offset, 1 looking at what follows one

constexpr std::string_view kEndMarker = "%%EOF";
// The bytes looked at after an end: its line end, blanks and comment lines (some writers repeat
// the header there), then the start of an update.
constexpr uint32_t kLookAhead = 256;
// A search reads to the end of a chunk (the deep scan's block) at a time, at least this much.
constexpr uint64_t kWindowChunk = uint64_t{kBlockSectors} * kSectorSize;
constexpr uint64_t kMinWindow = 4096;

bool IsPdfBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Whether text[0..n) (after an end and its blanks) starts more of the document: an object
// ("12 0 obj") or a cross-reference section ("xref").
bool StartsUpdate(const uint8_t* text, size_t n) {
  size_t i = 0;
  if (n >= 4 && std::memcmp(text, "xref", 4) == 0) return true;
  for (int number = 0; number < 2; ++number) {
    const size_t digits = i;
    while (i < n && i - digits < 10 && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits || i >= n || text[i] != ' ') return false;
    while (i < n && text[i] == ' ') ++i;
  }
  return n - i >= 3 && std::memcmp(text + i, "obj", 3) == 0;
}

// The end found so far (a complete document), or no end known.
uint32_t EndHere(CarveItem& item) { return item.size ? kCarveSizeKnown : kCarveNoChecker; }

}  // namespace

uint32_t GetPdfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  for (;;) {
    const uint8_t* w = nullptr;
    if (item.state[kPhase] == 1) {
      const uint32_t read = ViewItemWindow(w, item, kLookAhead, data, length, firstSector);
      if (read != kCarveCopied) return read == kCarveNeedsData ? read : EndHere(item);
      const uint32_t lineEnd = w[0] == '\r' ? (w[1] == '\n' ? 2 : 1) : w[0] == '\n' ? 1 : 0;
      item.size = item.offset + lineEnd;
      uint32_t i = lineEnd;
      for (;;) {
        while (i < kLookAhead && IsPdfBlank(w[i])) ++i;
        if (i == kLookAhead || w[i] != '%') break;
        while (i < kLookAhead && w[i] != '\r' && w[i] != '\n') ++i;
      }
      if (!StartsUpdate(w + i, kLookAhead - i)) return kCarveSizeKnown;
      item.offset = item.size;
      item.state[kPhase] = 0;
      continue;
    }
    if (item.offset >= kMaxWalkReach) return EndHere(item);
    // From the offset to the end of its chunk, or of the data when that ends first: the block
    // being scanned serves what it holds at once, and the end of the scan range is searched too.
    // The next window starts 4 bytes before this one ends, for a marker across the edge.
    const uint64_t at = item.start * kSectorSize + item.offset;
    const uint64_t dataFirst = firstSector * kSectorSize, dataEnd = dataFirst + length;
    uint64_t window = kWindowChunk - at % kWindowChunk;
    if (window < kMinWindow) window += kWindowChunk;
    if (at >= dataFirst && at < dataEnd && dataEnd - at >= kEndMarker.size()) window = std::min(window, dataEnd - at);
    const uint32_t read = ViewItemWindow(w, item, static_cast<uint32_t>(window), data, length, firstSector);
    if (read != kCarveCopied) return read == kCarveNeedsData ? read : EndHere(item);
    const auto* hit = static_cast<const uint8_t*>(memmem(w, window, kEndMarker.data(), kEndMarker.size()));
    const uint64_t found = hit ? static_cast<uint64_t>(hit - w) : window;
    // Another PDF's first sector before the end: this document's end is not in reach.
    for (uint64_t s = (item.offset + kSectorSize - 1) / kSectorSize * kSectorSize; s < item.offset + found;
         s += kSectorSize) {
      if (s != 0 && s - item.offset + 5 <= window && std::memcmp(w + (s - item.offset), "%PDF-", 5) == 0) {
        return EndHere(item);
      }
    }
    if (hit) {
      item.offset += found + kEndMarker.size();
      item.state[kPhase] = 1;
      continue;
    }
    item.offset += window - (kEndMarker.size() - 1);
  }
}

// ---- Registration ----

namespace {

SignatureRowResult PdfRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "%PDF-1.", 7) ? SignatureFound(type, kTypePdf) : kRowNo;
}

}  // namespace

void RegisterPdfFormat() {
  AddSignatureRow(7, {0x25}, PdfRow);
  SetCarveChecker(kTypePdf, GetPdfFileSize);
}
