/*
 * Holds the shared pieces of the walking and text checkers. EndBrokenWalk ends a walk that broke
 * off. ViewFileStart shows a file from byte 0, sized by how many whole sectors the current data
 * holds from the item's start. GetTextFileSize joins these: it views the file from its start,
 * finds the text end with FindTextEnd, looks for a trailer, and widens the view by 1 MiB per round
 * until the end is settled or 32 MiB is reached.
 */
#include "Carve/Formats/FormatWalk.h"

#include <algorithm>

#include "Carve/Scan/SignatureMatch.h"

// With minUnits 0, a walk that broke before any unit fails, and one unit walked is enough to cut
// there.
uint32_t EndBrokenWalk(CarveItem& item, uint32_t walked, uint32_t minUnits) {
  if (walked <= minUnits) return kCarveFailed;
  item.size = item.offset;
  return kCarveSizeKnown;
}

uint32_t ViewFileStart(const uint8_t*& view, uint64_t& viewed, CarveItem& item, uint64_t atLeast, uint64_t cap,
                       const uint8_t* data, uint32_t length, uint64_t firstSector) {
  view = nullptr;
  viewed = 0;
  // Whole sectors only; for example, 4096 bytes of data with the item two sectors in gives 3072
  // available bytes.
  if (atLeast > cap || cap > kMaxCarveRead) return kCarveFailed;
  const uint64_t dataSectors = length / 512;
  uint64_t available = 0;
  if (item.start >= firstSector && item.start - firstSector < dataSectors) {
    available = (dataSectors - (item.start - firstSector)) * 512;
  }
  // When the item lies outside this data, available is 0 and the view is atLeast bytes, or 1 byte
  // so there is always something to read.
  const uint64_t wanted = std::max<uint64_t>({atLeast, std::min(available, cap), 1});
  item.offset = 0;
  item.wanted = static_cast<uint32_t>(wanted);
  const uint32_t read = ViewCarveItemBytes(view, item, data, length, firstSector);
  if (read == kCarveCopied) viewed = wanted;
  return read;
}

namespace {

bool IsTextCharacter(uint32_t c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

uint64_t FindTextEnd(const uint8_t* text, uint64_t viewed, uint64_t from, uint64_t startSector, uint32_t unitWidth) {
  const uint64_t width = unitWidth == 2 ? 2 : 1;
  // UTF-16 is read in whole units, so an odd start is moved back to its unit's first byte.
  uint64_t at = from - from % width;
  while (at < viewed) {
    // To the next sector edge: the bytes of this sector, then the look at the next sector's start.
    const uint64_t edge = std::min(viewed, (at / 512 + 1) * 512);
    for (; at + width <= edge; at += width) {
      const uint32_t c = width == 2 ? static_cast<uint32_t>(text[at] | text[at + 1] << 8) : text[at];
      if (!IsTextCharacter(c)) return at;
    }
    if (edge == viewed) break;
    // A partial next sector can't be tested for a hit yet, so the text counts as going on.
    if (viewed - edge < 512) return viewed;  // that sector is not in view yet
    if (SectorStartsHit(text + edge, startSector + edge / 512)) return edge;
  }
  return viewed;
}

uint64_t AfterLineEnd(const uint8_t* text, uint64_t end, uint64_t at) {
  if (at < end && text[at] == '\r') ++at;
  if (at < end && text[at] == '\n') ++at;
  return at;
}

namespace {

constexpr int kTextWanted = 0;               // state word
constexpr uint64_t kTextGrowth = 0x100000;   // 1 MiB more per round while the text goes on

}  // namespace

uint32_t GetTextFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector,
                         TextTrailerFinder trailer) {
  for (;;) {
    const uint8_t* text = nullptr;
    uint64_t viewed = 0;
    const uint32_t read = ViewFileStart(text, viewed, item, item.state[kTextWanted], kMaxViewedUnit, data, length,
                                        firstSector);
    if (read != kCarveCopied) return read;
    // Only a leading FF FE byte-order mark selects UTF-16.
    const bool utf16 = viewed >= 2 && text[0] == 0xFF && text[1] == 0xFE;
    const uint64_t textEnd = FindTextEnd(text, viewed, 0, item.start, utf16 ? 2 : 1);
    const uint64_t end = trailer && !utf16 ? trailer(text, textEnd) : 0;
    // A trailer at the very end of the view may still have its line end after it.
    const bool settled = textEnd < viewed || (end != 0 && viewed - end >= 2);
    // At 32 MiB an unsettled text ends at the trailer found; with no trailer it is left to the gap
    // rule.
    if (settled || viewed == kMaxViewedUnit) {
      item.size = end ? end : textEnd;
      if (!settled && !end) {
        item.size = 0;
        return kCarveNoChecker;  // not followed to its end
      }
      return kCarveSizeKnown;
    }
    // For example, an unsettled 1 MiB view asks for 2 MiB next round, never more than 32 MiB.
    item.state[kTextWanted] = static_cast<uint32_t>(std::min<uint64_t>(viewed + kTextGrowth, kMaxViewedUnit));
  }
}
