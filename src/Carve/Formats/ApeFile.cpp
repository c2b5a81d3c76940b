// Monkey's Audio: from version 3.98 on, the file's descriptor gives the length of every part (the
// descriptor, the header, the seek table, the stored WAV header, the frame data and the WAV
// trailer); APE and ID3v1 tags may follow. Older files say nothing of the length of their frame
// data: they keep the gap rule.
#include <cstring>

#include "Carve/Formats/EndCheckers.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

constexpr int kApePhase = 0;  // state word: 0 descriptor, 1 the tags after the audio
constexpr int kApeTagsWalked = 1;

constexpr uint32_t kApeDescriptor = 52;
constexpr uint32_t kApeFirstVersionWithDescriptor = 3980;
constexpr uint32_t kApeTagFooter = 32;
constexpr uint32_t kApeTagHasHeader = 0x80000000;
constexpr uint32_t kApeTagIsHeader = 0x20000000;
constexpr uint32_t kId3v1Tag = 128;
// An APE tag and an ID3v1 tag; a third tag is not looked for.
constexpr uint32_t kApeMaxTags = 2;
constexpr uint32_t kApeMaxTagSize = 0x1000000;

}  // namespace

uint32_t GetApeFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  if (item.state[kApePhase] == 0) {
    const uint32_t read = ViewItemWindow(w, item, kApeDescriptor, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (LoadLe16(w + 4) < kApeFirstVersionWithDescriptor) return kCarveNoChecker;
    const uint32_t descriptor = LoadLe32(w + 8);
    if (descriptor < kApeDescriptor) return kCarveFailed;
    const uint64_t audio = uint64_t{descriptor} + LoadLe32(w + 12) + LoadLe32(w + 16) + LoadLe32(w + 20) +
                           (uint64_t{LoadLe32(w + 28)} << 32 | LoadLe32(w + 24)) + LoadLe32(w + 32);
    if (audio > kMaxWalkReach) return kCarveFailed;
    item.offset = audio;
    item.state[kApePhase] = 1;
  }
  while (item.state[kApeTagsWalked] < kApeMaxTags) {
    // A tag's first bytes; the audio may also be the last bytes of the data.
    item.wanted = 3;
    uint32_t read = ViewCarveItemBytes(w, item, data, length, firstSector);
    if (read == kCarveNeedsData) return read;
    if (read != kCarveCopied) break;
    uint64_t step = 0;
    if (std::memcmp(w, "TAG", 3) == 0) {
      step = kId3v1Tag;
    } else if (std::memcmp(w, "APE", 3) == 0) {
      read = ViewItemWindow(w, item, kApeTagFooter, data, length, firstSector);
      if (read == kCarveNeedsData) return read;
      if (read == kCarveCopied && std::memcmp(w, "APETAGEX", 8) == 0) {
        // The size counts the items and the footer; a header before them adds 32 bytes.
        const uint32_t size = LoadLe32(w + 12);
        const uint32_t flags = LoadLe32(w + 20);
        if ((flags & kApeTagIsHeader) && size >= kApeTagFooter && size <= kApeMaxTagSize) {
          step = uint64_t{size} + ((flags & kApeTagHasHeader) ? kApeTagFooter : 0);
        }
      }
    }
    if (step == 0) break;
    item.offset += step;
    ++item.state[kApeTagsWalked];
  }
  item.size = item.offset;
  return kCarveSizeKnown;
}

// ---- Registration ----

namespace {

SignatureRowResult ApeRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord('M', 'A', 'C', ' ') ? SignatureFound(type, kTypeApe) : kRowNo;
}

}  // namespace

void RegisterApeFormat() {
  AddSignatureRow(32, {0x4D}, ApeRow);
  SetCarveChecker(kTypeApe, GetApeFileSize);
}
