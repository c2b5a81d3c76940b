// MP3 files that begin with an ID3v2 tag: the tag, then MPEG audio frames, APE and ID3v1 tags,
// walked one unit at a time to the first bytes that are none of them.
#include <algorithm>
#include <cstring>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/MediaCheckers.h"
#include "DiskAccess/LeBytes.h"

namespace {

// State words.
constexpr int kPhase = 0;   // 0 before the ID3v2 tag, 1 after it, 2 after the first APE tag
constexpr int kWalked = 1;  // frames and tags walked

constexpr uint32_t kId3Header = 10;
constexpr uint32_t kMaxId3Tag = 0xA00000;
// How much of the tag is searched for artist and title.
constexpr uint32_t kTagWindow = 65536;
constexpr uint8_t kFlagFooter = 0x10;  // v2.4: a 10-byte footer follows the tag
constexpr uint32_t kApeHeader = 32;
constexpr uint32_t kId3v1Size = 128;
// Fewer units than this after the tag are not taken for an MP3 file.
constexpr uint32_t kMinUnits = 10;

// Bitrates in kbit/s by bitrate index; index 0 (free format) and 15 are not accepted.
constexpr uint16_t kBitrateV1[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
};
constexpr uint16_t kBitrateV2[3][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layer III
};
// Sample rates by version (MPEG-1, MPEG-2, MPEG-2.5) and sample-rate index.
constexpr uint32_t kSampleRate[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

}  // namespace

bool ParseMpegAudioHeader(const uint8_t* b, uint32_t& frameLength) {
  frameLength = 0;
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const uint32_t versionBits = (b[1] >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  const uint32_t layerBits = (b[1] >> 1) & 3;    // 0 reserved, 1 layer III, 2 layer II, 3 layer I
  const uint32_t bitrateIndex = b[2] >> 4;
  const uint32_t rateIndex = (b[2] >> 2) & 3;
  const uint32_t padding = (b[2] >> 1) & 1;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 3 || bitrateIndex == 0 || bitrateIndex == 15) return false;
  const uint32_t version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;
  const uint32_t layer = 3 - layerBits;  // 0 layer I, 1 layer II, 2 layer III
  const uint32_t bitrate = (version == 0 ? kBitrateV1 : kBitrateV2)[layer][bitrateIndex] * 1000u;
  const uint32_t rate = kSampleRate[version][rateIndex];
  if (layer == 0) {
    frameLength = (12 * bitrate / rate + padding) * 4;
  } else {
    const uint32_t factor = layer == 2 && version != 0 ? 72 : 144;
    frameLength = factor * bitrate / rate + padding;
  }
  return true;
}

uint32_t WalkMpegAudioUnits(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  if (item.state[kPhase] == 0) item.state[kPhase] = 1;
  const uint8_t* w = nullptr;
  for (;;) {
    uint32_t read = ViewItemWindow(w, item, 4, data, length, firstSector);
    if (read != kCarveCopied) return read;
    uint64_t step = 0;
    uint32_t frameLength = 0;
    if (std::memcmp(w, "APET", 4) == 0) {
      read = ViewItemWindow(w, item, kApeHeader / 2, data, length, firstSector);
      if (read != kCarveCopied) return read;
      if (std::memcmp(w, "APETAGEX", 8) == 0) {
        // The first APE item says the tag's size without its header: the walk lands on the
        // footer, which is stepped over as 32 bytes of its own.
        step = item.state[kPhase] == 1 ? LoadLe32(w + 12) : kApeHeader;
        item.state[kPhase] = 2;
      }
    } else if (std::memcmp(w, "TAG", 3) == 0) {
      step = kId3v1Size;
    } else if (ParseMpegAudioHeader(w, frameLength)) {
      step = frameLength;
    }
    if (step == 0) break;
    if (item.state[kWalked] < UINT32_MAX) ++item.state[kWalked];
    item.offset += step;
  }
  if (item.state[kWalked] <= kMinUnits) return kCarveFailed;
  item.size = item.offset;
  return kCarveSizeKnown;
}

uint32_t GetMp3FileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  const uint8_t* w = nullptr;
  if (item.state[kPhase] == 0) {
    uint32_t read = ViewItemWindow(w, item, kId3Header, data, length, firstSector);
    if (read != kCarveCopied) return read;
    if (std::memcmp(w, "ID3", 3) != 0 || w[3] < 2 || w[3] > 4) return kCarveFailed;
    if ((w[6] | w[7] | w[8] | w[9]) & 0x80) return kCarveFailed;
    const uint32_t tagSize = static_cast<uint32_t>(w[6]) << 21 | static_cast<uint32_t>(w[7]) << 14 |
                             static_cast<uint32_t>(w[8]) << 7 | w[9];
    if (tagSize > kMaxId3Tag) return kCarveFailed;
    const bool footer = w[3] == 4 && (w[5] & kFlagFooter);
    read = ViewItemWindow(w, item, std::min(tagSize + kId3Header, kTagWindow), data, length, firstSector);
    if (read != kCarveCopied) return read;
    std::u16string artist;
    std::u16string title;
    if (!item.extra && ReadId3Tags(artist, title, w, item.wanted, tagSize)) {
      item.extra = MakeCarvedFileInfo(artist, u"", title, u"");
    }
    item.offset += uint64_t{tagSize} + kId3Header + (footer ? kId3Header : 0);
    item.state[kPhase] = 1;
  }
  return WalkMpegAudioUnits(item, data, length, firstSector);
}

// ---- Registration ----

namespace {

// An ID3v2.2 to 2.4 tag.
SignatureRowResult Mp3Row(const uint8_t* s, uint8_t& type, uint64_t) {
  return s[0] == 'I' && s[1] == 'D' && s[2] == '3' && s[3] >= 2 && s[3] <= 4 ? SignatureFound(type, kTypeMp3) : kRowNo;
}

}  // namespace

void RegisterMp3Format() {
  AddSignatureRow(27, {0x49}, Mp3Row);
  SetCarveChecker(kTypeMp3, GetMp3FileSize);
}
