// File-end checkers of pictures, audio and archives whose format says where the file ends: PNG
// (44: chunks to IEND), GIF (45: blocks to the trailer), PSD (47: sections and the merged
// image), MIDI (57: the header's count of tracks), Ogg (55: pages to the end of the last open
// stream), APE (56: the descriptor's lengths and the tags after them), 7z (60: the signature
// header's end header), Microsoft cabinets (84: the header's length), Fujifilm RAF (144: the parts
// the header places) and Java classes (148: the class structure). Each follows the convention of
// CarveItem.h and FormatWalk.h; where a form of the format does not say where it ends (old APE
// files, InstallShield cabinets, ZIP-compressed PSD images, Mach-O binaries that share the class
// signature) the checker answers 0 and the gap rule sizes the file.
#pragma once

#include <cstdint>

#include "Carve/Scan/CarveItem.h"

uint32_t GetPngFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
// Whether a file that begins inside the PNG of `size` bytes from sector `start` is its own: it is
// when the chunk it begins in has a CRC that holds; otherwise the PNG's own bytes end before it
// (kForeignCut). What cannot be read from the device is kForeign.
InnerStart PngInnerStart(const DiskHandle& device, uint64_t start, uint64_t size, const ScanHit& inner);
uint32_t GetGifFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetPsdFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetMidiFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetOggFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetApeFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetSevenZipFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetCabFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetRafFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
uint32_t GetClassFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector);
