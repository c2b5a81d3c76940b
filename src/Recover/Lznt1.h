// LZNT1, the compression of NTFS compressed files (published format): a compression unit is a
// sequence of chunks, each standing for 4 KiB of the file. A chunk starts with a 16-bit header:
// bits 0-11 are the chunk's stored length minus 3 (header included), bit 15 says whether it is
// compressed; a header of 0 ends the unit. A compressed chunk is a series of groups: one flag byte,
// then eight items, each a literal byte (flag bit 0) or a 16-bit back reference (flag bit 1) whose
// split between distance and length depends on how far into the chunk the output stands.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kLznt1ChunkBytes = 4096;

// Decodes one compression unit of `inputBytes` stored bytes into `output` (outputBytes, a
// multiple of 4 KiB: the unit's size). Chunk i lands at i x 4 KiB; what no chunk covers stays zero
// (output is zeroed first). False when a chunk runs past the input or past the output, or a back
// reference points before its chunk's start: the unit is damaged.
bool DecodeLznt1Unit(const uint8_t* input, size_t inputBytes, uint8_t* output, size_t outputBytes);
