// RealMedia: chunks of a 4-letter id and a big-endian 32-bit size that covers the chunk header.
#include <cstring>

#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

// State word: 0 until the DATA chunk, 1 at it, then one more for each known chunk after it.
constexpr int kChunkCounter = 0;

constexpr uint32_t kChunkHeader = 8;
constexpr const char* kKnownIds = ".RMFPROPCONTMDPRDATAINDX";

bool IsKnownChunk(const uint8_t* id) {
  for (const char* known = kKnownIds; *known; known += 4) {
    if (std::memcmp(id, known, 4) == 0) return true;
  }
  return false;
}

}  // namespace

uint32_t GetRealMediaFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  for (;;) {
    const uint8_t* w = nullptr;
    const uint32_t read = ViewItemWindow(w, item, kChunkHeader, data, length, firstSector);
    if (read != kCarveCopied) return read;
    const uint32_t size = LoadBe32(w + 4);
    if (size == 0 || !IsKnownChunk(w)) break;
    uint32_t& counter = item.state[kChunkCounter];
    if (counter != 0 && counter < UINT32_MAX) ++counter;
    if (std::memcmp(w, "DATA", 4) == 0) counter = 1;
    item.offset += size;
  }
  // Only a known chunk after the data confirms where the data ends.
  if (item.state[kChunkCounter] <= 1) return kCarveFailed;
  item.size = item.offset;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

// RealAudio: ".ra" and the marker FD, then the high byte 00 of the big-endian version.
SignatureRowResult RealAudioRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('.', 'r', 'a', 0xFD) && s[4] == 0 ? SignatureFound(type, kTypeRam) : kRowNo;
}

SignatureRowResult RealMediaRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('.', 'R', 'M', 'F') ? SignatureFound(type, kTypeRmvb) : kRowNo;
}

}  // namespace

void RegisterRealMediaFormat() {
  AddSignatureRow(38, {0x2E}, RealAudioRow);
  AddSignatureRow(39, {0x2E}, RealMediaRow);
  SetCarveChecker(kTypeRmvb, GetRealMediaFileSize);
}
