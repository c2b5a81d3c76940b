// RAR archives of the formats 1.5 to 4.x as the deep scan meets them: the file-end checker that
// walks the block headers to the end block, and the content listing that the preview shows.
//
// Block header (little-endian, offsets from the block): 0 u16 header CRC, 2 u8 type, 3 u16 flags,
// 5 u16 header size, 7 u32 added size when flag 0x8000 is set (a file's packed size). A file header
// (0x74) adds 11 u32 unpacked size, 20 u16 DOS time, 22 u16 DOS date, 26 u16 name size, 32 the
// name; with flag 0x100 the high words of the packed and unpacked sizes stand at 32 and 36 and the
// name follows at 40.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Carve/Scan/CarveItem.h"

// File-end checker of type 62: 5 with the size at the end block (type 0x7B of 7 bytes), 6 at a
// block type that is not walked, 3 waiting for data.
uint32_t GetRarFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);

// The DOS date and time of a file header as a normalised local calendar time (day 0 is the last
// day of the month before).
std::tm DosDateTimeToTime(uint16_t date, uint16_t time);

// Adds the listing line of the file header at `header` ("57%     2024-05-01 13:45   name") when
// the header and its name lie inside the `available` bytes. Entries with flag 0x100, of 0 bytes,
// or with names over 260 bytes get no line.
void FormatRarEntry(const uint8_t* header, size_t available, std::u16string& text);

// The "ZipDetail" title and a line per file entry, at most 8192 units. Always true.
bool BuildRarDetail(const uint8_t* bytes, uint32_t length, std::u16string& text);
