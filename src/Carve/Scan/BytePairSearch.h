// The search for two given bytes one after the other (FF D9 in JPEG data, "PK" in zip data),
// 64 bytes at a time on processors with AVX2, 32 with SSE2, a byte at a time elsewhere; and the
// search for the marker that ends a JPEG's entropy-coded data, as fast.
#pragma once

#include <cstdint>

// The first position i in [from, end - 1) with data[i] == first and data[i + 1] == second, or
// `end` when there is none. No byte at or past `end` is read.
uint64_t FindBytePair(const uint8_t* data, uint64_t from, uint64_t end, uint8_t first, uint8_t second);

// The first position i in [from, end - 1) with data[i] == FF and data[i + 1] neither 00 (a stuffed
// FF), FF (fill) nor D0-D7 (a restart code): in a JPEG's entropy-coded data, the last FF before the
// code of the marker that ends it. `end` when there is none. No byte at or past `end` is read.
uint64_t FindJpegMarker(const uint8_t* data, uint64_t from, uint64_t end);
