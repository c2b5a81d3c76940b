// MIDI files: the "MThd" header chunk, whose track count says how many "MTrk" chunks follow; every
// chunk is a four-letter type and a big-endian 32-bit length. Chunks of other types may stand
// between the tracks and are stepped over. The file ends with its last track.
#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State words.
constexpr int kMidiTracksLeft = 0;  // 0 before the header is read
constexpr int kMidiTracksWalked = 1;

constexpr uint32_t kMidiChunkHeader = 8;
constexpr uint32_t kMidiHeaderData = 6;  // format, track count, division
constexpr uint32_t kMidiMaxHeaderData = 256;

bool IsChunkTypeText(const uint8_t* t) {
  for (int i = 0; i < 4; ++i) {
    if (t[i] < 0x20 || t[i] > 0x7E) return false;
  }
  return true;
}

}  // namespace

uint32_t GetMidiFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  uint32_t& left = item.state[kMidiTracksLeft];
  uint32_t& walked = item.state[kMidiTracksWalked];
  const uint8_t* w = nullptr;
  if (left == 0) {
    const uint32_t read = ViewItemWindow(w, item, kMidiChunkHeader + kMidiHeaderData, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t headerData = LoadBe32(w + 4);
    const uint32_t format = LoadBe16(w + 8);
    left = LoadBe16(w + 10);
    if (headerData < kMidiHeaderData || headerData > kMidiMaxHeaderData || format > 2 || left == 0) {
      return kCarveFailed;
    }
    item.offset = kMidiChunkHeader + headerData;
  }
  for (;;) {
    if (item.offset > kMaxWalkReach) return EndBrokenWalk(item, walked, 0);
    const uint32_t read = ViewItemWindow(w, item, kMidiChunkHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (!IsChunkTypeText(w)) return EndBrokenWalk(item, walked, 0);
    item.offset += kMidiChunkHeader + uint64_t{LoadBe32(w + 4)};
    if (std::memcmp(w, "MTrk", 4) != 0) continue;
    ++walked;
    if (--left == 0) {
      item.size = item.offset;
      return kCarveSizeKnown;
    }
  }
}

// ---- Registration ----

namespace {

SignatureRowResult MidiRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'T', 'h', 'd') ? SignatureFound(type, kTypeMidi) : kRowNo;
}

}  // namespace

void RegisterMidiFormat() {
  AddSignatureRow(28, {0x4D}, MidiRow);
  SetCarveChecker(kTypeMidi, GetMidiFileSize);
}
