// PDF documents: a document ends with "%%EOF" and its line end. An incremental update appends
// objects, a cross-reference section and another "%%EOF" right after that end, so the checker
// reads on past every end that is followed by more of the document ("N G obj" or "xref", maybe
// after comment lines) and stops at the first end that is not. A PDF in whose reach no "%%EOF" turns up (cut off, or
// overwritten) keeps the end the gap to the next file gives it, marked as not whole; so does one
// that reaches another PDF's first sector first.
//
// The search passes over the first sectors of files of other types, so the end it finds may lie
// past a file that begins inside the document (an "MZ" or a photo's header in a stream's bytes, or
// a file written over the document's middle), and may even be the end of another document's
// remains. The hit sizing asks the witness below whether the end is the document's own: the
// "startxref" before it must name an offset, counted from this document's first byte, where a
// cross-reference section begins. It asks the document too of each file that begins inside it:
// only an update's header and a photo whose data an image stream of its own begins with are its
// own; any other file marks it.
//
// Some writers (Pillow's append among them) begin an update with a header line of its own
// ("%PDF-1.4"), straight after the end or after padding (white space, NUL bytes, comment lines)
// that puts it on the first sector start after that end; there the matcher takes it for another
// document. Such a header goes on with the document only when the update's cross-reference
// section names, as /Prev, the section that the document's "startxref" before that end named: the
// search reads on to the update's end to see. The section is a table with a trailer ("trailer" and
// its dictionary) or a cross-reference stream (an object whose dictionary is of /Type /XRef, which
// may stand anywhere in the update); only its own dictionary's /Prev counts, not the /Prev of an
// outline item or of any other object. The checker of the hit at such a header sees the same from
// the other side (the end and "startxref" in the bytes before its first sector) and fails: an
// update is no document of its own. A document of its own right after an end names no section
// before it, so the two stay two. While the search reads on through such a header, the first
// sector start where another file begins ends it at the document's end: a document reaches no
// farther than the next file found (the hit table cuts it there), so an update that runs into one
// cannot make it whole, and a document of its own cut off before its end is not followed through
// whatever comes after it.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "Carve/Scan/SignatureMatch.h"
#include "DiskAccess/SectorIo.h"

namespace {

// State words.
constexpr int kPhase = 0;     // 0 looking for "%%EOF" from the offset, 1 looking at what follows one
constexpr int kLastXref = 1;  // 1 + the "startxref" value before the last end found; 0 none read
constexpr int kHeaderAt = 2;  // 1 + the offset of a header right after an end, waiting for its /Prev; 0 none
constexpr int kPrevSeen = 3;  // 1 + the /Prev of the last cross-reference section since that header; 0 none
constexpr int kSearchedTo = 4;  // the offset up to which the end of the data was searched; 0 none

constexpr std::string_view kEndMarker = "%%EOF";
constexpr std::string_view kHeader = "%PDF-";
// The bytes looked at after an end: its line end, blanks and comment lines (some writers repeat
// the header there), then the start of an update.
constexpr uint32_t kLookAhead = 256;
// A cross-reference section's dictionary is read only within this many bytes from its "<<" (and,
// for a stream, from the "obj" before its /Type). It holds a few entries, but a stream's /Index
// lists every run of objects the update changed, and /Prev may stand before or after it.
constexpr size_t kMaxSectionDictionary = 64 * 1024;
// Of each kind of section (trailer, stream), only the last few candidates of a window are read,
// so that text full of "trailer" or "/Type /XRef" costs no more than a few dictionaries.
constexpr size_t kSectionCandidates = 4;
// Comment lines between the "startxref" number and "%%EOF" are passed over up to this many bytes.
constexpr size_t kMaxCommentRun = 256;
// How far before a hit's first sector the end of a revision is looked for: the padding before
// the header (less than a sector), the end, the comment lines before it and the "startxref" line.
constexpr uint64_t kBehind = 1024;
// Consecutive windows share this many bytes, so that an end marker, the "startxref" line before it
// and a cross-reference section's dictionary across a window's edge are each seen whole in one
// window.
constexpr uint32_t kOverlap = 2 * kMaxSectionDictionary + 64;
// A search reads to the end of a chunk (the deep scan's block) at a time, at least this much.
constexpr uint64_t kWindowChunk = uint64_t{kBlockSectors} * kSectorSize;
constexpr uint64_t kMinWindow = kOverlap + 4096;

bool IsPdfBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// Whether text[0..n) is padding between an end and an update's own header: PDF white space (NUL
// included) and comment lines. A comment may run on into the header. An update without a header
// of its own is not looked for past NUL bytes: those follow a document's end as slack.
bool IsPadding(const uint8_t* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '%') {
      while (i + 1 < n && !IsLineEnd(text[i + 1])) ++i;
    } else if (!IsPdfBlank(text[i]) && text[i] != 0) {
      return false;
    }
  }
  return true;
}

// The first sector start at or after `offset` (offsets count from the document's first byte,
// which starts a sector).
uint64_t SectorStartFrom(uint64_t offset) { return (offset + kSectorSize - 1) / kSectorSize * kSectorSize; }

// Whether text[0..n) (after an end and its blanks) starts more of the document: an object
// ("12 0 obj") or a cross-reference section ("xref").
bool StartsUpdate(const uint8_t* text, size_t n) {
  size_t i = 0;
  if (n >= 4 && std::memcmp(text, "xref", 4) == 0) return true;
  for (int number = 0; number < 2; ++number) {
    const size_t digits = i;
    while (i < n && i - digits < 10 && IsDigit(text[i])) ++i;
    if (i == digits || i >= n || text[i] != ' ') return false;
    while (i < n && text[i] == ' ') ++i;
  }
  return n - i >= 3 && std::memcmp(text + i, "obj", 3) == 0;
}

// A decimal number of at most 10 digits as 1 + its value (0 for none, or one past 32 bits: no
// offset in reach of a walk).
uint32_t NumberPlusOne(const uint8_t* digits, size_t n) {
  if (n == 0 || n > 10) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (digits[i] - '0');
  return value < UINT32_MAX ? static_cast<uint32_t>(value + 1) : 0;
}

// 1 + the number of the "startxref" line that text[0..end) ends with (blanks, and comment lines of
// at most kMaxCommentRun bytes in all, after it allowed); 0 when it does not.
uint32_t StartXrefBefore(const uint8_t* text, size_t end) {
  constexpr std::string_view kKeyword = "startxref";
  const size_t floor = end > kMaxCommentRun ? end - kMaxCommentRun : 0;
  size_t i = end;
  for (;;) {
    while (i > 0 && IsPdfBlank(text[i - 1])) --i;
    // A comment in the line that ends here ends the line where it begins.
    size_t line = i;
    while (line > floor && !IsLineEnd(text[line - 1])) --line;
    const auto* comment = static_cast<const uint8_t*>(memchr(text + line, '%', i - line));
    if (!comment) break;
    i = static_cast<size_t>(comment - text);
    if (i <= floor) return 0;
  }
  const size_t digitsEnd = i;
  while (i > 0 && IsDigit(text[i - 1])) --i;
  const size_t digits = i;
  while (i > 0 && IsPdfBlank(text[i - 1])) --i;
  if (i == digits || i < kKeyword.size() || std::memcmp(text + i - kKeyword.size(), kKeyword.data(), kKeyword.size()) != 0) {
    return 0;
  }
  return NumberPlusOne(text + digits, digitsEnd - digits);
}

// PDF delimiters end a name or a number.
bool IsPdfDelimiter(uint8_t c) {
  return IsPdfBlank(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

// Whether text[at..n) starts with `word` followed by a delimiter (or the end of the text).
bool WordAt(const uint8_t* text, size_t n, size_t at, std::string_view word) {
  return at <= n && n - at >= word.size() && std::memcmp(text + at, word.data(), word.size()) == 0 &&
         (n - at == word.size() || IsPdfDelimiter(text[at + word.size()]));
}

// Calls visit(at, next) for every place `word` stands as a word in text[0..n), with `next` the
// first byte after it and the blanks that follow.
template <typename Visit>
void ForEachWord(const uint8_t* text, size_t n, std::string_view word, const Visit& visit) {
  for (size_t at = 0; at < n;) {
    const auto* hit = static_cast<const uint8_t*>(memmem(text + at, n - at, word.data(), word.size()));
    if (!hit) return;
    const size_t t = static_cast<size_t>(hit - text);
    at = t + word.size();
    if (!WordAt(text, n, t, word)) continue;
    size_t next = at;
    while (next < n && IsPdfBlank(text[next])) ++next;
    visit(t, next);
  }
}

// The dictionary whose "<<" stands at text[at]: the offset just past its ">>"; 0 when it does not
// end within kMaxSectionDictionary bytes inside text[0..n). Strings are passed over, so that a ">>"
// or a key in them counts for nothing. Each name that stands in the dictionary itself (not in one
// inside it) is handed to key(its offset, the read's limit), which returns the offset the read
// goes on from (past the name at least).
template <typename Key>
size_t ReadDictionary(const uint8_t* text, size_t n, size_t at, const Key& key) {
  const size_t limit = std::min(n, at + kMaxSectionDictionary);
  uint32_t depth = 0;
  for (size_t i = at; i < limit;) {
    const uint8_t c = text[i];
    if (c == '<' && i + 1 < limit && text[i + 1] == '<') {
      ++depth;
      i += 2;
    } else if (c == '>' && i + 1 < limit && text[i + 1] == '>') {
      if (depth == 0) return 0;
      i += 2;
      if (--depth == 0) return i;
    } else if (c == '<') {
      while (i < limit && text[i] != '>') ++i;  // a hex string
      ++i;
    } else if (c == '(') {
      uint32_t open = 0;
      for (; i < limit; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '(') {
          ++open;
        } else if (text[i] == ')' && --open == 0) {
          break;
        }
      }
      ++i;
    } else if (c == '/' && depth == 1) {
      i = std::max(i + 1, key(i, limit));
    } else {
      ++i;
    }
  }
  return 0;
}

// ReadDictionary, with `prev` := 1 + the dictionary's own /Prev (0 when it has none).
size_t ReadSectionDictionary(const uint8_t* text, size_t n, size_t at, uint32_t& prev) {
  prev = 0;
  return ReadDictionary(text, n, at, [&](size_t i, size_t limit) {
    if (!WordAt(text, limit, i, "/Prev")) return i + 1;
    size_t d = i + 5;
    while (d < limit && IsPdfBlank(text[d])) ++d;
    const size_t digits = d;
    while (d < limit && IsDigit(text[d])) ++d;
    if (d < limit && IsPdfDelimiter(text[d])) prev = NumberPlusOne(text + digits, d - digits);
    return d;
  });
}

// The last few places (at most kSectionCandidates, in order) where `word` stands as a word in
// text[0..n) and `accept` (its place, the first byte after it and its blanks) holds.
struct Candidates {
  size_t at[kSectionCandidates] = {};
  size_t next[kSectionCandidates] = {};
  size_t count = 0;  // all that were seen; the last kSectionCandidates of them are kept
};
template <typename Accept>
Candidates LastWords(const uint8_t* text, size_t n, std::string_view word, const Accept& accept) {
  Candidates found;
  ForEachWord(text, n, word, [&](size_t t, size_t d) {
    if (!accept(t, d)) return;
    found.at[found.count % kSectionCandidates] = t;
    found.next[found.count % kSectionCandidates] = d;
    ++found.count;
  });
  return found;
}

// The last cross-reference section wholly inside text[0..n): a trailer's dictionary, or the
// dictionary of a stream object of /Type /XRef. `prev` := 1 + its /Prev (0 when it names none);
// false when none is read. Of each kind only the last few candidates are read, the latest first.
bool LastSectionPrev(const uint8_t* text, size_t n, uint32_t& prev) {
  bool found = false;
  size_t lastAt = 0;
  const auto isDictionary = [&](size_t at) { return at + 1 < n && text[at] == '<' && text[at + 1] == '<'; };
  const Candidates trailers = LastWords(text, n, "trailer", [&](size_t, size_t d) { return isDictionary(d); });
  for (size_t k = 0; k < std::min(trailers.count, kSectionCandidates); ++k) {
    const size_t slot = (trailers.count - 1 - k) % kSectionCandidates;
    uint32_t value = 0;
    if (ReadSectionDictionary(text, n, trailers.next[slot], value) != 0) {
      found = true;
      lastAt = trailers.at[slot];
      prev = value;
      break;
    }
  }
  // A stream's dictionary: "/Type /XRef" inside the dictionary that follows the nearest "obj"
  // before it.
  const Candidates streams = LastWords(text, n, "/Type", [&](size_t, size_t v) { return WordAt(text, n, v, "/XRef"); });
  for (size_t k = 0; k < std::min(streams.count, kSectionCandidates); ++k) {
    const size_t slot = (streams.count - 1 - k) % kSectionCandidates;
    const size_t t = streams.at[slot];
    if (found && t < lastAt) break;
    const size_t from = t > kMaxSectionDictionary ? t - kMaxSectionDictionary : 0;
    size_t o = t;
    while (o > from && !(o >= 3 && std::memcmp(text + o - 3, "obj", 3) == 0)) --o;
    if (o <= from) continue;
    while (o < t && IsPdfBlank(text[o])) ++o;
    uint32_t value = 0;
    if (o + 1 < t && isDictionary(o) && ReadSectionDictionary(text, n, o, value) > streams.next[slot]) {
      if (!found || o > lastAt) prev = value;
      found = true;
      break;
    }
  }
  return found;
}

// The last "%%EOF" in text[0..n), or null.
const uint8_t* LastEndMarker(const uint8_t* text, size_t n) {
  const uint8_t* marker = nullptr;
  for (const uint8_t* from = text;;) {
    const size_t left = static_cast<size_t>(text + n - from);
    const auto* hit = static_cast<const uint8_t*>(memmem(from, left, kEndMarker.data(), kEndMarker.size()));
    if (!hit) return marker;
    marker = hit;
    from = hit + 1;
  }
}

// The end found so far (a complete document), or no end known.
uint32_t EndHere(CarveItem& item) { return item.size ? kCarveSizeKnown : kCarveNoChecker; }

// Before the first search of the item's own hit: when the bytes before its first sector (in the
// data) end a document's revision, with only padding after that end and no sector start between,
// its header may begin an update of that document.
void LookBehindStart(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  if (item.start <= firstSector || item.start - firstSector > length / kSectorSize) return;
  const uint64_t before = (item.start - firstSector) * kSectorSize;
  const size_t behind = static_cast<size_t>(std::min(kBehind, before));
  const uint8_t* text = data + (before - behind);
  const uint8_t* marker = LastEndMarker(text, behind);
  if (!marker) return;
  const size_t at = static_cast<size_t>(marker - text);
  size_t end = at + kEndMarker.size();
  if (end < behind && text[end] == '\r') ++end;
  if (end < behind && text[end] == '\n') ++end;
  if (behind - end >= kSectorSize || !IsPadding(text + end, behind - end)) return;
  const uint32_t xref = StartXrefBefore(text, at);
  if (xref == 0) return;
  item.state[kLastXref] = xref;
  item.state[kHeaderAt] = 1;
}

}  // namespace

uint32_t GetPdfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  if (item.state[kPhase] == 0 && item.offset == 0 && item.state[kHeaderAt] == 0) {
    LookBehindStart(item, data, length, firstSector);
  }
  for (;;) {
    const uint8_t* w = nullptr;
    if (item.state[kPhase] == 1) {
      uint32_t read = ViewItemWindow(w, item, kLookAhead, data, length, firstSector);
      if (read != kCarveCopied) return read == kCarveNeedsData ? read : EndHere(item);
      const uint32_t lineEnd = w[0] == '\r' ? (w[1] == '\n' ? 2 : 1) : w[0] == '\n' ? 1 : 0;
      item.size = item.offset + lineEnd;
      uint32_t i = lineEnd;
      for (;;) {
        while (i < kLookAhead && IsPdfBlank(w[i])) ++i;
        if (i == kLookAhead || w[i] != '%') break;
        while (i < kLookAhead && !IsLineEnd(w[i])) ++i;
      }
      if (!StartsUpdate(w + i, kLookAhead - i)) {
        // An update with a header of its own may follow on the first sector start after padding.
        // The padding is read whole only when the look-ahead held nothing else.
        if (item.state[kLastXref] == 0) return kCarveSizeKnown;
        const uint64_t header = SectorStartFrom(item.size);
        const uint64_t wanted = header - item.offset + kHeader.size();
        if (wanted > kLookAhead) {
          if (!IsPadding(w + lineEnd, kLookAhead - lineEnd)) return kCarveSizeKnown;
          read = ViewItemWindow(w, item, static_cast<uint32_t>(wanted), data, length, firstSector);
          if (read != kCarveCopied) return read == kCarveNeedsData ? read : EndHere(item);
        }
        if (!IsPadding(w + lineEnd, header - item.size) ||
            std::memcmp(w + (header - item.offset), kHeader.data(), kHeader.size()) != 0) {
          return kCarveSizeKnown;
        }
      }
      item.offset = item.size;
      item.state[kPhase] = 0;
      continue;
    }
    if (item.offset >= kMaxWalkReach) return EndHere(item);
    // From the offset to the end of its chunk, or of the data when that ends first and was not
    // searched yet: the block being scanned serves what it holds at once, and the end of the scan
    // range is searched too. Then the search waits for the chunk.
    const uint64_t at = item.start * kSectorSize + item.offset;
    const uint64_t dataFirst = firstSector * kSectorSize, dataEnd = dataFirst + length;
    uint64_t window = kWindowChunk - at % kWindowChunk;
    if (window < kMinWindow) window += kWindowChunk;
    const bool toDataEnd = at >= dataFirst && at < dataEnd && dataEnd - at < window &&
                           item.offset + (dataEnd - at) > item.state[kSearchedTo];
    if (toDataEnd) window = dataEnd - at;
    const uint32_t read = ViewItemWindow(w, item, static_cast<uint32_t>(window), data, length, firstSector);
    if (read != kCarveCopied) return read == kCarveNeedsData ? read : EndHere(item);
    const auto* hit = static_cast<const uint8_t*>(memmem(w, window, kEndMarker.data(), kEndMarker.size()));
    const uint64_t found = hit ? static_cast<uint64_t>(hit - w) : window;
    // Another PDF's first sector before the end: this document's end is not in reach, unless the
    // header stands on the first sector start after this document's last end (only padding
    // between), where an update may begin: then the update's own end decides, unless another
    // file begins on a sector start first.
    for (uint64_t s = SectorStartFrom(item.offset); s < item.offset + found; s += kSectorSize) {
      if (s == 0) continue;
      const uint8_t* sector = w + (s - item.offset);
      if (s - item.offset + kHeader.size() > window || std::memcmp(sector, kHeader.data(), kHeader.size()) != 0) {
        const bool inUpdate = item.state[kHeaderAt] > 1 && s >= item.state[kHeaderAt];
        if (inUpdate && s - item.offset + kSectorSize <= window && SectorStartsHit(sector, item.start + s / kSectorSize)) {
          return EndHere(item);
        }
        continue;
      }
      if (item.state[kHeaderAt] == s + 1) continue;
      const bool afterEnd = item.size != 0 && item.state[kLastXref] != 0 && item.state[kHeaderAt] == 0 &&
                            item.size >= item.offset && SectorStartFrom(item.size) == s &&
                            IsPadding(w + (item.size - item.offset), s - item.size);
      if (!afterEnd) return EndHere(item);
      item.state[kHeaderAt] = static_cast<uint32_t>(s + 1);
      item.state[kPrevSeen] = 0;
    }
    if (item.state[kHeaderAt] != 0) {
      uint32_t prev = 0;
      if (LastSectionPrev(w, found, prev)) item.state[kPrevSeen] = prev;
    }
    if (hit) {
      if (item.state[kHeaderAt] != 0) {
        const bool update = item.state[kPrevSeen] != 0 && item.state[kPrevSeen] == item.state[kLastXref];
        const bool ownHeader = item.state[kHeaderAt] == 1;
        item.state[kHeaderAt] = 0;
        if (ownHeader && update) return kCarveFailed;
        if (!ownHeader && !update) return EndHere(item);
      }
      item.state[kLastXref] = StartXrefBefore(w, found);
      item.state[kPrevSeen] = 0;
      item.offset += found + kEndMarker.size();
      item.state[kPhase] = 1;
      continue;
    }
    if (toDataEnd) {
      item.state[kSearchedTo] = static_cast<uint32_t>(item.offset + window);
      if (window <= kOverlap) continue;
    }
    item.offset += window - kOverlap;
  }
}

// ---- The end's witness ----

namespace {

// Whether the document of `size` bytes from sector `start` of the device ends with a revision of
// its own: the "startxref" before its last "%%EOF" names an offset inside it where a cross-reference
// section begins ("xref", or the stream object "N G obj"). The end of another document (an older
// one's remains after this one was cut short) names an offset counted from that document's first
// byte, where this one holds no section.
bool PdfEndIsItsOwn(const DiskHandle& device, uint64_t start, uint64_t size) {
  if (size <= kEndMarker.size() || size > kMaxWalkReach) return false;
  // The end marker, its line end and the "startxref" line before it lie in the last kBehind bytes.
  const uint64_t from = size > kBehind ? size - kBehind : 0;
  const uint64_t first = from / kSectorSize;
  const uint32_t sectors = static_cast<uint32_t>((size - 1) / kSectorSize - first + 1);
  uint8_t tail[kBehind + 2 * kSectorSize];
  static_assert(sizeof(tail) >= (kBehind / kSectorSize + 2) * kSectorSize);
  if (start > UINT64_MAX - (first + sectors) || !ReadSectors(device, tail, start + first, sectors)) return false;
  const uint8_t* text = tail + (from - first * kSectorSize);
  const size_t n = static_cast<size_t>(size - from);
  const uint8_t* marker = LastEndMarker(text, n);
  if (!marker) return false;
  const uint32_t xref = StartXrefBefore(text, static_cast<size_t>(marker - text));
  if (xref == 0 || xref - 1 >= size) return false;
  const uint64_t section = xref - 1;
  // "N G obj" of the largest numbers fits in 32 bytes.
  constexpr size_t kLook = 32;
  const size_t within = static_cast<size_t>(section % kSectorSize);
  const uint32_t count = within + kLook > kSectorSize ? 2 : 1;
  uint8_t bytes[2 * kSectorSize];
  if (!ReadSectors(device, bytes, start + section / kSectorSize, count)) return false;
  return StartsUpdate(bytes + within, static_cast<size_t>(std::min<uint64_t>(kLook, size - section)));
}

// ---- The starts inside a document ----

// How far before a start inside a document the head of the image stream whose data may begin there
// is read: "N G obj", the stream's dictionary (a few entries; an indexed colour space's palette
// written in it as a string takes up to 1.5 KiB) and the "stream" line.
constexpr uint32_t kImageHeadSectors = 16;

// Whether text[0..n) ends with the head of an image stream whose data `filter` decodes first: the
// "stream" keyword and its line end, before it (after blanks) the end of the dictionary that follows
// the object's "obj", and in that dictionary /Filter naming `filter`, alone or first in an array.
// A dictionary that does not lie whole in the text is none.
bool EndsWithImageStreamHead(const uint8_t* text, size_t n, std::string_view filter) {
  constexpr std::string_view kStream = "stream";
  size_t e = n;
  if (e > 0 && text[e - 1] == '\n') --e;
  if (e > 0 && text[e - 1] == '\r') --e;
  if (e == n || e < kStream.size() || std::memcmp(text + e - kStream.size(), kStream.data(), kStream.size()) != 0) {
    return false;
  }
  size_t dictionaryEnd = e - kStream.size();
  while (dictionaryEnd > 0 && IsPdfBlank(text[dictionaryEnd - 1])) --dictionaryEnd;
  if (dictionaryEnd < 2 || text[dictionaryEnd - 1] != '>' || text[dictionaryEnd - 2] != '>') return false;
  // "N G obj" right before a dictionary; "endobj" is passed over. The nearest is the stream's own
  // unless a string in its dictionary holds another: the last few are read, the nearest first.
  const Candidates objects = LastWords(text, dictionaryEnd, "obj", [&](size_t t, size_t d) {
    return t > 0 && IsPdfBlank(text[t - 1]) && d + 1 < dictionaryEnd && text[d] == '<' && text[d + 1] == '<';
  });
  for (size_t k = 0; k < std::min(objects.count, kSectionCandidates); ++k) {
    const size_t slot = (objects.count - 1 - k) % kSectionCandidates;
    bool named = false;
    const size_t end = ReadDictionary(text, dictionaryEnd, objects.next[slot], [&](size_t i, size_t limit) {
      if (!WordAt(text, limit, i, "/Filter")) return i + 1;
      size_t v = i + 7;
      while (v < limit && IsPdfBlank(text[v])) ++v;
      if (v < limit && text[v] == '[') ++v;
      while (v < limit && IsPdfBlank(text[v])) ++v;
      named = WordAt(text, limit, v, filter);
      return v;
    });
    if (end == dictionaryEnd) return named;
  }
  return false;
}

// Whether the start of `inner` inside the document of `size` bytes from sector `start` is its own.
// Another document's header is the header of its own update: the checker's search for the end
// stops at the first sector of any other. A photo is its own where one of its image streams'
// data begins: the bytes before it end that stream's head, whose dictionary names the photo's
// format as its first filter (/DCTDecode for JPEG, /JPXDecode for JPEG 2000); a scanned page's
// photo often begins on a sector start. Anything else that begins a file inside it is foreign:
// the document is marked, and keeps the end its witness bore out.
InnerStart PdfInnerStart(const DiskHandle& device, uint64_t start, uint64_t, const ScanHit& inner) {
  if (inner.type == kTypePdf) return InnerStart::kOwn;
  const std::string_view filter = inner.type == kTypeJpeg  ? std::string_view("/DCTDecode")
                                  : inner.type == kTypeJp2 ? std::string_view("/JPXDecode")
                                                           : std::string_view();
  if (filter.empty() || inner.start <= start) return InnerStart::kForeign;
  const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kImageHeadSectors, inner.start - start));
  uint8_t head[kImageHeadSectors * kSectorSize];
  if (!ReadSectors(device, head, inner.start - sectors, sectors)) return InnerStart::kForeign;
  return EndsWithImageStreamHead(head, size_t{sectors} * kSectorSize, filter) ? InnerStart::kOwn : InnerStart::kForeign;
}

}  // namespace

// ---- Registration ----

namespace {

SignatureRowResult PdfRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "%PDF-1.", 7) ? SignatureFound(type, kTypePdf) : kRowNo;
}

}  // namespace

void RegisterPdfFormat() {
  AddSignatureRow(7, {0x25}, PdfRow);
  SetCarveChecker(kTypePdf, GetPdfFileSize);
  SetCarvedEndWitness(kTypePdf, PdfEndIsItsOwn);
  SetCarvedInnerStartCheck(kTypePdf, PdfInnerStart);
}
