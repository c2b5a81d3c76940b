// ID3v2 tags at the start of MP3 files: artist and title for the carved file's name.
//
// Tag layout: "ID3", version, revision, flags, 28-bit synchsafe size (header not counted), then an
// optional extended header (flag 0x40 in v2.3 and v2.4) and the frames. v2.2 frames have 3-letter
// ids and 6-byte headers (24-bit size); v2.3 frames 10-byte headers with a 32-bit size; v2.4
// the same with a synchsafe size.
#include <algorithm>
#include <cstring>

#include "Base/AnsiText.h"
#include "Base/TextConvert.h"
#include "Carve/Formats/BeBytes.h"
#include "Carve/Formats/MediaCheckers.h"

namespace {

constexpr size_t kTagHeader = 10;
constexpr uint8_t kFlagExtendedHeader = 0x40;

// A 28-bit synchsafe number: four bytes below 0x80. False when a byte has its top bit set.
bool LoadSynchsafe(const uint8_t* p, uint32_t& value) {
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return false;
  value = static_cast<uint32_t>(p[0]) << 21 | static_cast<uint32_t>(p[1]) << 14 |
          static_cast<uint32_t>(p[2]) << 7 | p[3];
  return true;
}

// UTF-16 little-endian units up to the first NUL unit.
std::u16string DecodeUtf16Le(const uint8_t* p, size_t bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t unit = static_cast<char16_t>(p[i] | p[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace

bool ReadId3TextFrame(uint32_t frameSize, const uint8_t* body, std::u16string& text) {
  text.clear();
  if (!body || frameSize < 2 || frameSize > 259) return false;
  switch (body[0]) {
    case 0:
      text = DecodeAnsiText(body + 1, frameSize - 1);
      break;
    case 1:
      // UTF-16 with a byte-order mark; only the little-endian form is read.
      if (frameSize > 3 && body[1] == 0xFF && body[2] == 0xFE) text = DecodeUtf16Le(body + 3, frameSize - 3);
      break;
    case 3: {
      const auto* utf8 = reinterpret_cast<const char*>(body + 1);
      text = Utf8ToUtf16(std::string_view(utf8, strnlen(utf8, frameSize - 1)));
      break;
    }
    default:
      break;
  }
  return !text.empty();
}

bool ReadId3Tags(std::u16string& artist, std::u16string& title, const uint8_t* d, size_t n, uint64_t tagSize) {
  artist.clear();
  title.clear();
  if (!d || n < kTagHeader || std::memcmp(d, "ID3", 3) != 0) return false;
  const uint8_t version = d[3];
  if (version < 2 || version > 4) return false;
  const uint8_t flags = d[5];
  // Frames lie inside the tag and inside what we were given.
  const uint64_t end = std::min<uint64_t>(n, kTagHeader + std::min<uint64_t>(tagSize, n));
  uint64_t b = kTagHeader;
  if (flags & kFlagExtendedHeader) {
    // In v2.2 the flag means a compressed tag, which is not read.
    if (version == 2 || end - b < 4) return false;
    uint32_t extended = 0;
    if (version == 4) {
      if (!LoadSynchsafe(d + b, extended)) return false;  // counts its own size field
    } else {
      extended = LoadBe32(d + b);
      if (extended > UINT32_MAX - 4) return false;
      extended += 4;  // v2.3 leaves its own size field out
    }
    if (extended > end - b) return false;
    b += extended;
  }
  const uint64_t headerSize = version == 2 ? 6 : 10;
  const size_t idLength = version == 2 ? 3 : 4;
  while (end - b >= headerSize) {
    const uint8_t* frame = d + b;
    if (frame[0] == 0) break;  // padding
    uint32_t size = 0;
    if (version == 2) {
      size = LoadBe24(frame + 3);
    } else if (version == 3) {
      size = LoadBe32(frame + 4);
    } else if (!LoadSynchsafe(frame + 4, size)) {
      break;
    }
    if (size == 0) break;
    const uint64_t body = b + headerSize;
    if (size > end - body) break;  // runs past the tag or the data
    if (std::memcmp(frame, version == 2 ? "TP1" : "TPE1", idLength) == 0) {
      ReadId3TextFrame(size, d + body, artist);
    } else if (std::memcmp(frame, version == 2 ? "TT2" : "TIT2", idLength) == 0) {
      ReadId3TextFrame(size, d + body, title);
    }
    b = body + size;
  }
  return !artist.empty() || !title.empty();
}
