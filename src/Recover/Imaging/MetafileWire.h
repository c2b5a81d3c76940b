// What the imaging kit and its metafile drawer (the program unearth-metafile) agree on: the kinds
// of metafile, the bounds of one drawing, the drawer's exit codes and the header it writes before
// the pixels. Header only: the drawer links nothing of the engine.
//
// The drawer's output: 16 bytes, "UMF1", u32 width, u32 height, u32 width ^ height ^ 0x55AA55AA
// (all little-endian), then width x height RGBA pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/resource.h>

enum class MetafileKind { kNone, kWmf, kEmf };

// WMF: the placeable header's key, or a plain header (type 1 or 2, 9 words, version 1.0 or 3.0).
// EMF: a header record (type 1) of at least 88 bytes whose signature at 40 is " EMF".
inline MetafileKind MetafileKindOf(const uint8_t* b, size_t n) {
  if (b == nullptr) return MetafileKind::kNone;
  if (n >= 22 && b[0] == 0xD7 && b[1] == 0xCD && b[2] == 0xC6 && b[3] == 0x9A) return MetafileKind::kWmf;
  if (n >= 18 && (b[0] == 1 || b[0] == 2) && b[1] == 0 && b[2] == 9 && b[3] == 0 && (b[4] == 0 && (b[5] == 1 || b[5] == 3)))
    return MetafileKind::kWmf;
  if (n >= 88 && b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 0 && std::memcmp(b + 40, " EMF", 4) == 0) {
    const uint32_t size = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
    if (size >= 88 && size <= n) return MetafileKind::kEmf;
  }
  return MetafileKind::kNone;
}

// The drawer's file name, beside the program.
constexpr const char* kMetafileDrawerName = "unearth-metafile";

// Bounds of one drawing.
constexpr size_t kMetafileMaxInput = size_t{32} << 20;  // bytes of metafile handed over
constexpr uint32_t kMetafileMaxSide = 2048;             // pixels, either side of the picture
constexpr rlim_t kMetafileMaxCpuSeconds = 120;          // the most CPU time a drawing is given
constexpr rlim_t kMetafileAddressSpace = rlim_t{1} << 30;
constexpr uint32_t kMetafileHeaderBytes = 16;

// The drawer's exit codes.
constexpr int kMetafileExitDrawn = 0;
constexpr int kMetafileExitUndrawable = 3;  // not a metafile it can draw, or damaged
constexpr int kMetafileExitSetup = 4;       // wrong arguments, or a limit or the confinement could not be set

inline void EncodeMetafileHeader(uint32_t width, uint32_t height, uint8_t* out) {
  std::memcpy(out, "UMF1", 4);
  const uint32_t values[3] = {width, height, width ^ height ^ 0x55AA55AAu};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) out[4 + 4 * i + k] = static_cast<uint8_t>(values[i] >> (8 * k));
}

// False for a header that is not the drawer's, or whose sizes are 0 or over maxSide.
inline bool DecodeMetafileHeader(const uint8_t* in, uint32_t maxSide, uint32_t& width, uint32_t& height) {
  if (std::memcmp(in, "UMF1", 4) != 0) return false;
  uint32_t values[3];
  for (int i = 0; i < 3; ++i)
    values[i] = in[4 + 4 * i] | in[5 + 4 * i] << 8 | in[6 + 4 * i] << 16 | uint32_t{in[7 + 4 * i]} << 24;
  if ((values[0] ^ values[1] ^ 0x55AA55AAu) != values[2]) return false;
  if (values[0] == 0 || values[1] == 0 || values[0] > maxSide || values[1] > maxSide) return false;
  width = values[0];
  height = values[1];
  return true;
}
