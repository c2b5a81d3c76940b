#include "Recover/Lznt1.h"

#include <cstring>

#include "DiskAccess/LeBytes.h"

namespace {

constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkLengthMask = 0x0FFF;

// One compressed chunk of `length` bytes (header excluded) into out (at most 4 KiB).
bool DecodeChunk(const uint8_t* in, size_t length, uint8_t* out, size_t room) {
  size_t at = 0;   // input position
  size_t pos = 0;  // output position within the chunk
  while (at < length) {
    const uint8_t flags = in[at++];
    for (uint32_t bit = 0; bit < 8 && at < length; ++bit) {
      if ((flags & (1u << bit)) == 0) {
        if (pos >= room) return false;
        out[pos++] = in[at++];
        continue;
      }
      if (length - at < 2 || pos == 0) return false;
      const uint16_t token = LoadLe16(in + at);
      at += 2;
      // The farther into the chunk, the more bits the distance takes: 4 at the start, 12 at most.
      uint32_t lengthBits = 12;
      for (size_t p = pos - 1; p >= 0x10; p >>= 1) --lengthBits;
      const size_t distance = (static_cast<size_t>(token) >> lengthBits) + 1;
      const size_t count = (token & ((1u << lengthBits) - 1)) + 3;
      if (distance > pos || count > room - pos) return false;
      // Byte by byte: a reference may overlap what it writes.
      for (size_t i = 0; i < count; ++i, ++pos) out[pos] = out[pos - distance];
    }
  }
  return true;
}

}  // namespace

bool DecodeLznt1Unit(const uint8_t* input, size_t inputBytes, uint8_t* output, size_t outputBytes) {
  std::memset(output, 0, outputBytes);
  size_t at = 0;
  for (size_t chunk = 0; at + 2 <= inputBytes; ++chunk) {
    const uint16_t header = LoadLe16(input + at);
    if (header == 0) return true;
    const size_t stored = (header & kChunkLengthMask) + 1u;
    at += 2;
    if (stored > inputBytes - at || chunk >= outputBytes / kLznt1ChunkBytes) return false;
    uint8_t* out = output + chunk * kLznt1ChunkBytes;
    if (header & kChunkCompressed) {
      if (!DecodeChunk(input + at, stored, out, kLznt1ChunkBytes)) return false;
    } else {
      // A chunk stored as it is holds its 4 KiB (the last one of a file may hold fewer).
      if (stored > kLznt1ChunkBytes) return false;
      std::memcpy(out, input + at, stored);
    }
    at += stored;
  }
  return true;
}
